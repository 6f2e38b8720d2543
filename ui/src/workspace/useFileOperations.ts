// The active tab's file operations and transfers: check out, revert, marks for
// deletion, dismissals and changelists, the check-in (after the engine's
// compile gate) and the sync with its force-sync question, and the progress of
// uploads and downloads.
import { useRef, useState } from 'react'
import { command_error_text } from '../lib/errors'
import { invoke_command, invoke_command_with, type CommandArgs } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import type { useEngineTools } from './EngineTools'
import { checkin_gate, has_engine } from './engine'
import { consent_to, type Consent } from './consent'
import type { NoticeMessage } from './Notice'
import { checkin_failure_text, checkin_success_text, has_code, is_code_file, is_pending, sync_notice_text, sync_notice_type } from './pending'
import type { ConsentQuestion, DownloadProgress, FileEntry, ProjectInfo, StampedPath, SyncResult, UploadProgress } from './types'
import { NO_REPOSITORY, type WorkspaceCore } from './workspace_core'
import { is_stale } from './workspace_channel'

export const UPLOAD_PROGRESS_GAP_MS = 250

const SYNC_RUNNING = 'A sync of this workspace is already running.'
const SYNC_WHILE_LOADING = 'The workspace is still loading its files: sync once they are listed.'

/**
 * The download progress the screen shows: that of the active tab's sync, or
 * that of a download of no open tab (a clone, whose tab comes with its end).
 * Another tab's sync goes on behind, its progress kept for its tab.
 */
export function shown_download(
  downloads: ReadonlyMap<string, DownloadProgress>,
  active: string | null,
  tabs: ReadonlyMap<string, unknown>,
): DownloadProgress | null {
  if (active !== null) {
    const own = downloads.get(active)
    if (own !== undefined) return own
  }
  for (const [workspace, progress] of downloads) if (!tabs.has(workspace)) return progress
  return null
}

type ChangelistCommand = 'create_changelist' | 'rename_changelist' | 'delete_changelist' | 'move_files_to_changelist'

/** A sync the user called off at its confirmation: the caller skips what would follow. */
export class SyncDeclined extends Error {
  constructor() {
    super('Sync declined')
  }
}

/** The Force Sync question on screen: the tab it was asked for, its files (none: all), and where the answer goes. */
export interface ForceSyncQuestion {
  id: string
  paths: string[]
  answer: (yes: boolean) => void
}

/** The files a sync of tab `id` kept because they changed there, with what stood at each then. */
interface KeptOffer {
  id: string
  paths: string[]
  stamps: StampedPath[]
}

export interface FileOperationsDeps {
  projectInfo: ProjectInfo | null
  engine: ReturnType<typeof useEngineTools>
  setNotice: (message: NoticeMessage) => void
  detectProject: (id: string) => void
  refreshTab: (id: string) => Promise<void>
}

export function useFileOperations({ store, channel, forTab }: WorkspaceCore, deps: FileOperationsDeps) {
  const { projectInfo, engine, setNotice, detectProject, refreshTab } = deps
  const [checkingIn, setCheckingIn] = useState(false)
  const [uploadingTab, setUploadingTab] = useState<string | null>(null)
  const [uploadProgress, setUploadProgress] = useState<UploadProgress | null>(null)
  const uploadApplied = useRef(0)
  // The workspace whose check-in runs, or null. The window hands events to
  // the page apart from replies, so progress sent before the end of a
  // check-in can come after its reply: taken then, it would bring back a
  // busy state that nothing is left to end.
  const uploadRunning = useRef<string | null>(null)
  // Each download's progress under the workspace it names ('' for none): a
  // tab shows its own sync's, never another tab's.
  const [downloads, setDownloads] = useState<ReadonlyMap<string, DownloadProgress>>(() => new Map())
  const selectedPaths = useRef<string[]>([])
  // Its answer settles a promise, so a second press before the redraw changes nothing.
  const [forceSync, setForceSync] = useState<ForceSyncQuestion | null>(null)
  // A forced sync is being checked or asked about: another press meanwhile is ignored.
  const asking = useRef(false)
  // The tabs whose sync runs: a Force Sync or a file Sync meanwhile sends no second one.
  const syncing = useRef(new Set<string>())
  // The files a sync of tab `id` kept because they changed there; the ref is
  // what an answer takes, so a second press before the redraw finds nothing.
  const [keptOffer, setKeptOffer] = useState<KeptOffer | null>(null)
  const keptRef = useRef<KeptOffer | null>(null)

  useBackendEvent<UploadProgress>('upload-progress', (p) => {
    if (uploadRunning.current === null) return
    const now = performance.now()
    if (p.phase === 'uploading' && now - uploadApplied.current < UPLOAD_PROGRESS_GAP_MS) return
    uploadApplied.current = now
    setUploadProgress(p)
    if (p.workspace_id) setUploadingTab(p.workspace_id)
  })

  const dropDownload = (workspace: string) =>
    setDownloads((shown) => {
      if (!shown.has(workspace)) return shown
      const next = new Map(shown)
      next.delete(workspace)
      return next
    })

  useBackendEvent<DownloadProgress>('download-progress', (p) => {
    const workspace = p.workspace_id ?? ''
    if (p.phase === 'done') {
      dropDownload(workspace)
      const id = store.get().active
      if (id !== null) detectProject(id)
    } else setDownloads((shown) => new Map(shown).set(workspace, p))
  })

  // File operations of the active tab.
  const withActive = () => {
    const id = store.get().active
    if (id === null) throw new Error(NO_REPOSITORY)
    return id
  }

  const rewrite = (id: string, paths: readonly string[], fields: Partial<FileEntry>) => {
    const wanted = new Set(paths)
    store.update(id, (t) => ({ files: t.files.map((f) => (wanted.has(f.path) ? { ...f, ...fields } : f)) }))
  }

  const checkout = async (paths: string[]) => {
    const id = withActive()
    await forTab(id, 'checkout_files', { paths })
    rewrite(id, paths, { is_locked: true, locked_by: null, status: 'locked' })
  }

  const revert = async (paths: string[]) => {
    const id = withActive()
    await forTab(id, 'revert_files', { paths })
    // The copy stays as it is: an edit reverted is still the user's edit, and lists as modified.
    rewrite(id, paths, { is_locked: false, locked_by: null, status: 'tracked' })
  }

  const markDeleted = (paths: string[]) => {
    const id = store.get().active
    if (id !== null) store.update(id, (t) => ({ deletedPaths: new Set([...t.deletedPaths, ...paths]) }))
  }

  const undoDelete = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => {
      const next = new Set(t.deletedPaths)
      for (const p of paths) next.delete(p)
      return { deletedPaths: next }
    })
  }

  const dismiss = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => ({ dismissedPaths: new Set([...t.dismissedPaths, ...paths]) }))
    const all = [...(store.tab(id)?.dismissedPaths ?? [])]
    // The paths leave the pending list at once; a failed save only means they come back when the tab is loaded again.
    forTab(id, 'set_dismissed_paths', { paths: all }).catch(() => undefined)
  }

  const changelistCall = async <K extends ChangelistCommand>(name: K, args: CommandArgs<K>) => {
    const id = withActive()
    const reply = await channel.forTab(id, () => invoke_command_with(name, args))
    try {
      store.update(id, { changelists: await forTab(id, 'get_changelists') })
    } catch (failure) {
      if (!is_stale(failure)) throw failure
      // Another tab was shown before the lists could be read: the tab loads again when it is shown again.
      store.update(id, { dataLoaded: false })
    }
    return reply
  }

  const checkin = async (paths: string[], message: string) => {
    const id = withActive()
    const tab = store.tab(id)
    if (tab === undefined) return
    const deleted = tab.deletedPaths
    const toCheckIn = paths.filter((p) => !deleted.has(p))
    const toDelete = paths.filter((p) => deleted.has(p))
    const chosen = new Set(paths)
    const codeSubmit = has_code(toCheckIn)
    const partial =
      has_code(toDelete) ||
      tab.files.some((f) => !chosen.has(f.path) && is_code_file(f.path) && is_pending(f, deleted, tab.dismissedPaths))
    const gate = checkin_gate(projectInfo, codeSubmit)
    if (gate === 'needs_engine' && projectInfo !== null) {
      store.update(id, { checkinResult: { type: 'error', text: 'Unreal Engine path required: code submits must build first.' } })
      const answer = await engine.promptEnginePath(projectInfo, 'compile')
      if (typeof answer === 'object' && has_engine(answer))
        store.update(id, { checkinResult: { type: 'success', text: 'Engine path set. Submit again to compile and check in.' } })
      return
    }
    let compiledOk = false
    if (gate === 'compile') {
      const outcome = await engine.compileBeforeCheckin(partial)
      if (!outcome.proceed) {
        store.update(id, { checkinResult: { type: 'error', text: outcome.error } })
        return
      }
      compiledOk = outcome.compiledOk
    }
    uploadRunning.current = id
    setCheckingIn(true)
    setUploadingTab(id)
    setUploadProgress(null)
    uploadApplied.current = 0
    store.update(id, { checkinResult: null })
    try {
      await channel.startFor(id, () =>
        invoke_command('checkin_files', { paths: toCheckIn, message, deletePaths: toDelete, compiledOk }),
      )
      const gone = new Set(toDelete)
      const done = new Set(toCheckIn)
      store.update(id, (t) => {
        const left = new Set(t.deletedPaths)
        for (const p of toDelete) left.delete(p)
        return {
          files: t.files
            .filter((f) => !gone.has(f.path))
            .map((f) => (done.has(f.path) ? { ...f, is_locked: false, locked_by: null, status: 'tracked', sync_status: 'synced', modified: false } : f)),
          deletedPaths: left,
          checkinResult: { type: 'success', text: checkin_success_text(toCheckIn.length, toDelete.length) },
        }
      })
      void refreshTab(id)
    } catch (failure) {
      store.update(id, { checkinResult: { type: 'error', text: checkin_failure_text(command_error_text(failure)) } })
      throw failure
    } finally {
      uploadRunning.current = null
      setCheckingIn(false)
      setUploadProgress(null)
      setUploadingTab(null)
    }
  }

  /** A sync of tab `id`; `consent`: the user's yes to the files at risk (sent only when there are any). */
  const syncTab = async (id: string | null, paths: string[] | null, force: boolean, consent: Consent = {}) => {
    const tab = store.tab(id)
    if (id === null || tab === undefined) return
    // A press that starts nothing says so, rather than seem to have been lost.
    if (tab.isLoading || syncing.current.has(id)) {
      setNotice({ type: 'error', text: tab.isLoading ? SYNC_WHILE_LOADING : SYNC_RUNNING })
      return
    }
    store.update(id, { isSyncingServer: true })
    let result: SyncResult
    syncing.current.add(id)
    try {
      result = await channel.startFor(id, () => invoke_command('sync_files', { paths, force, ...consent }))
    } catch (failure) {
      store.update(id, { isSyncingServer: false })
      // The notice and the build speak of the tab shown: another shown since gets nothing of this sync.
      if (store.get().active === id) setNotice({ type: 'error', text: command_error_text(failure) })
      return
    } finally {
      syncing.current.delete(id)
      // A cancelled or failed download sends no "done": its progress goes with the sync.
      dropDownload(id)
    }
    await refreshTab(id)
    if (store.get().active !== id) return
    setNotice({ type: sync_notice_type(result), text: sync_notice_text(result, force) })
    const kept = result.kept ?? []
    if (kept.length > 0) {
      keptRef.current = { id, paths: kept, stamps: result.kept_stamps ?? [] }
      setKeptOffer(keptRef.current)
    }
    if (result.downloaded > 0 && has_code(result.downloaded_paths ?? [])) await engine.runPostSyncBuild('codesync')
    else if (projectInfo === null) detectProject(id)
  }

  const sync = (paths: string[] | null, force: boolean) => syncTab(store.get().active, paths, force)

  // A forced sync of tab `id` (of `paths`, or of the whole workspace when
  // none) asks the backend first which files it would cost the user: it
  // names them from the workspace and the server's locks (the rows the page
  // holds may be partial or stale), with what stood at each, and the yes
  // sends those stamps back, so that a file saved again while the question
  // is on screen is not replaced. `always`: the question is shown even when
  // nothing is at risk ("Force Sync" from the menu); otherwise ("Sync" and
  // "Download" of selected files) only when something is.
  const forcedSync = async (id: string, paths: string[], always: boolean) => {
    if (asking.current) return
    asking.current = true
    let question: ConsentQuestion
    try {
      question = await forTab(id, 'sync_paths_at_risk', { paths })
      if (always || question.paths.length > 0) {
        const yes = await new Promise<boolean>((answer) => setForceSync({ id, paths, answer }))
        if (!yes) throw new SyncDeclined()
      }
    } catch (failure) {
      if (!(failure instanceof SyncDeclined)) setNotice({ type: 'error', text: command_error_text(failure) })
      throw failure
    } finally {
      asking.current = false
    }
    // The question was about this tab's files; another tab shown meanwhile syncs nothing of them.
    if (store.get().active !== id) return
    await syncTab(id, paths.length > 0 ? paths : null, true, consent_to(question.paths, question.stamps))
  }

  const syncSelected = async (paths: string[]) => {
    const id = store.get().active
    if (id === null || store.tab(id) === undefined) return
    await forcedSync(id, paths, false)
  }

  const askForceSync = () => {
    const id = store.get().active
    if (id === null || store.tab(id) === undefined) return
    // A no or a failure (already said) ends it.
    forcedSync(id, [...selectedPaths.current], true).catch(() => undefined)
  }

  // "Replace them" agrees to lose the local changes of exactly the kept files
  // as the sync found them; checked-out files and locks stay as they are.
  const answerKept = (replace: boolean) => {
    const offer = keptRef.current
    keptRef.current = null
    setKeptOffer(null)
    if (offer === null || !replace || store.get().active !== offer.id) return
    void syncTab(offer.id, offer.paths, false, consent_to(offer.paths, offer.stamps))
  }

  const answerForceSync = (yes: boolean) => {
    setForceSync(null)
    forceSync?.answer(yes)
  }

  return {
    checkout,
    revert,
    markDeleted,
    undoDelete,
    dismiss,
    changelistCall,
    checkin,
    sync,
    syncSelected,
    /** The file list's selection, for "Force Sync" from the toolbar. */
    selectedPaths,
    askForceSync,
    answerForceSync,
    forceSync,
    /** The files the last sync of a tab kept, for the offer to replace them. */
    keptOffer,
    answerKept,
    checkingIn,
    uploadingTab,
    uploadProgress,
    /** The downloads under way, by the workspace each names (`shown_download` picks the one to show). */
    downloads,
  }
}
