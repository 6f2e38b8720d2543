// The editor binaries' decisions as plain functions: what an install reply
// means for the post-sync build and for a retry from the banner, and the
// console line of a progress event.
import type { ResultMessage } from './types'

/** The reply of `try_install_editor_binaries`. */
export interface BinariesInstallResult {
  status: string
  commit_hash: string | null
  message: string | null
}

/** A "binaries-upload-progress" or "binaries-install-progress" payload. */
export interface BinariesProgress {
  phase: string
  current: number
  total: number
}

export const short_hash = (hash: string | null | undefined) => (hash ?? '').slice(0, 8)

const status_text = (reply: BinariesInstallResult) =>
  reply.message !== null && reply.message !== undefined && reply.message !== '' ? `${reply.status}: ${reply.message}` : reply.status

/** What the post-sync build does with an install reply. */
export interface PostSyncBinaries {
  /** Lines for the console. */
  lines: string[]
  /** True: nothing is compiled. */
  stop: boolean
  /** 'show': the banner names the workspace; 'clear': it goes. */
  banner: 'show' | 'clear'
  /** The build banner, when the install makes one. */
  buildBanner: ResultMessage | null
}

export function post_sync_binaries(reply: BinariesInstallResult): PostSyncBinaries {
  const hash = short_hash(reply.commit_hash)
  switch (reply.status) {
    case 'installed':
      return {
        lines: [`--- Precompiled editor binaries ${hash} - compile skipped ---`],
        stop: true,
        banner: 'clear',
        buildBanner: { type: 'success', text: `Precompiled editor binaries ${hash} installed - compile skipped` },
      }
    case 'up_to_date':
      return { lines: [`--- Precompiled editor binaries ${hash} up to date - compile skipped ---`], stop: true, banner: 'clear', buildBanner: null }
    case 'needs_ue_closed':
      return { lines: ['--- Editor binaries ready - close Unreal Editor to apply (compile skipped) ---'], stop: true, banner: 'show', buildBanner: null }
    default:
      return { lines: [`--- Precompiled binaries not used (${status_text(reply)}) ---`], stop: false, banner: 'clear', buildBanner: null }
  }
}

/** What a retry from the banner does: the notice, and whether the banner stays. */
export function retry_outcome(reply: BinariesInstallResult): { notice: ResultMessage | null; keepBanner: boolean } {
  switch (reply.status) {
    case 'installed':
      return { notice: { type: 'success', text: `Editor binaries ${short_hash(reply.commit_hash)} installed.` }, keepBanner: false }
    case 'up_to_date':
      return { notice: { type: 'success', text: 'Editor binaries already up to date.' }, keepBanner: false }
    case 'needs_ue_closed':
      return { notice: null, keepBanner: true }
    default:
      return { notice: { type: 'error', text: `Editor binaries not applied (${status_text(reply)})` }, keepBanner: false }
  }
}

/** The console line of a progress event, or null when its phase is the last one seen. */
export function progress_line(kind: 'upload' | 'install', event: BinariesProgress, lastPhase: string): string | null {
  if (event.phase === lastPhase) return null
  const count = Number(event.total) > 0 ? ` (${String(event.total)} files)` : ''
  return kind === 'upload' ? `--- Editor binaries: ${event.phase}${count} ---` : `--- Editor binaries install: ${event.phase}${count} ---`
}

export const UPLOAD_FAILED_NOTICE = 'Binaries upload failed: artists will compile locally for this commit'
