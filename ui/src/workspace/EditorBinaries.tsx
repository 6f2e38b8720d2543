// Precompiled editor binaries on the workspace screen: the install tried
// before a post-sync compile, the banner of binaries that wait for the
// editor to close (with Retry), the manual "Publish Editor Binaries", and the
// console lines of the binaries events. The engine tools own the console and
// hand in the tab shown; every call names its tab.
import { RefreshCw, Upload, X } from 'lucide-react'
import { useCallback, useRef, useState, type MutableRefObject } from 'react'
import { Button } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useBackendEvent } from '../shell/useBackendEvent'
import type { BuildConsole, BuildFlags } from './build_console'
import { RunCalledOff, type CheckinRuns, type RunOfTab } from './checkin_runs'
import { build_called_off_text, has_engine } from './engine'
import { still_on, type EngineDeps } from './engine_deps'
import {
  post_sync_binaries,
  progress_line,
  retry_outcome,
  UPLOAD_FAILED_NOTICE,
  type BinariesProgress,
} from './editor_binaries'
import type { ProjectInfo } from './types'
import { is_stale } from './workspace_channel'
import { in_workspace } from './workspace_core'

export const BINARIES_BANNER_TEXT = 'Editor binaries ready - close Unreal Editor to apply'

export type EditorBinaries = ReturnType<typeof useEditorBinaries>

/** What the banner and the menu item read of the engine tools. */
export interface BinariesTools {
  info: ProjectInfo | null
  build: BuildFlags
  binaries: EditorBinaries
}

export function useEditorBinaries(output: BuildConsole, latest: MutableRefObject<EngineDeps>, chooseEnginePath: () => Promise<void>, runs: CheckinRuns) {
  const [installing, setInstalling] = useState(false)
  const [retrying, setRetrying] = useState(false)
  const [publishing, setPublishing] = useState(false)
  const [banner, setBanner] = useState<string | null>(null)
  const retryRunning = useRef(false)
  const publishRunning = useRef(false)
  const lastUpload = useRef('')
  const lastInstall = useRef('')

  useBackendEvent<{ message?: string }>('binaries-upload-failed', (payload) => {
    // The notice below is what the user sees; the backend's own text goes to the log for the details.
    console.warn('binaries-upload-failed:', payload.message)
    // The event names no workspace: it is told where the user is.
    const shown = latest.current.activeWorkspace()
    latest.current.setNotice(shown, { type: 'error', text: UPLOAD_FAILED_NOTICE })
  })
  useBackendEvent<BinariesProgress>('binaries-upload-progress', (payload) => {
    const line = progress_line('upload', payload, lastUpload.current)
    if (line === null) return
    lastUpload.current = payload.phase
    output.append(line)
  })
  useBackendEvent<BinariesProgress>('binaries-install-progress', (payload) => {
    const line = progress_line('install', payload, lastInstall.current)
    if (line === null) return
    lastInstall.current = payload.phase
    output.append(line)
    // Files are fetched or replaced: the console shows how far it got.
    if (payload.phase === 'downloading' || payload.phase === 'installing') output.show(true)
  })

  /**
   * The post-sync build's binaries step for tab `workspace`, sent through
   * that build's run of the tab (`run`: its close's call-off is passed on);
   * true when nothing must be compiled.
   */
  const tryPrecompiled = useCallback(
    async (workspace: string, run: RunOfTab): Promise<boolean> => {
      if (output.get().running) return false
      setInstalling(true)
      try {
        const reply = await run.send('build', () => in_workspace(workspace, 'try_install_editor_binaries'))
        const outcome = post_sync_binaries(reply)
        setBanner(outcome.banner === 'show' ? workspace : null)
        output.append(...outcome.lines)
        if (outcome.buildBanner !== null) {
          output.setFailed(false)
          output.setBanner(outcome.buildBanner)
        }
        return outcome.stop
      } catch (failure) {
        if (failure instanceof RunCalledOff) throw failure
        return false
      } finally {
        setInstalling(false)
      }
    },
    [output],
  )

  const retry = async () => {
    // The banner names the tab whose binaries wait: the retry is that tab's.
    const workspace = banner
    if (retryRunning.current || workspace === null) return
    if (output.get().running) {
      latest.current.setNotice(workspace, { type: 'error', text: 'A build is running: wait for it to finish, then retry the binaries install.' })
      return
    }
    retryRunning.current = true
    setRetrying(true)
    setInstalling(true)
    // A run of its tab from the press: the tab's close names it, and calls it off until it is sent.
    const run = runs.enter(workspace, 'build')
    const name = latest.current.tabLabel(workspace)
    try {
      const outcome = retry_outcome(await run.send('build', () => in_workspace(workspace, 'try_install_editor_binaries')))
      if (!outcome.keepBanner) setBanner(null)
      if (outcome.notice !== null) latest.current.setNotice(workspace, outcome.notice)
    } catch (failure) {
      const text = failure instanceof RunCalledOff ? build_called_off_text(name, failure.why) : command_error_text(failure)
      latest.current.setNotice(workspace, { type: 'error', text })
    } finally {
      run.end()
      retryRunning.current = false
      setRetrying(false)
      setInstalling(false)
    }
  }

  /** Compile, then publish the binaries for the server's newest code commit. */
  const publish = async () => {
    if (publishRunning.current || installing || output.get().running) return
    if (!has_engine(latest.current.projectInfo)) return chooseEnginePath()
    const tab = latest.current.activeWorkspace()
    if (tab === null) return
    const onTab = still_on(latest, tab)
    publishRunning.current = true
    setPublishing(true)
    output.start(['--- Compiling before publishing editor binaries... ---'], latest.current.tabLabel(tab))
    let compiled = false
    try {
      const code = Number(await in_workspace(tab, 'compile_project'))
      if (output.get().cancelled) {
        output.setRunning(false)
        latest.current.setNotice(tab, { type: 'error', text: 'Build stopped - editor binaries not published.' })
        return
      }
      if (code !== 0) {
        output.setRunning(false)
        latest.current.setNotice(tab, { type: 'error', text: 'Compilation failed - editor binaries not published. Fix errors and try again.' })
        return
      }
      compiled = true
      output.append('', '--- Compilation OK, publishing editor binaries... ---')
      onTab()
      const text = await in_workspace(tab, 'publish_editor_binaries_manual')
      latest.current.setNotice(tab, { type: 'success', text: String(text) })
    } catch (failure) {
      const text = command_error_text(failure)
      if (!compiled) output.fail(text)
      else {
        output.append('', `Editor binaries publish failed: ${text}`)
        // Stopped because another tab was shown: the console says why, and that is no news for the tab's notice.
        if (!is_stale(failure)) latest.current.setNotice(tab, { type: 'error', text })
      }
    } finally {
      output.setRunning(false)
      publishRunning.current = false
      setPublishing(false)
    }
  }

  return { installing, retrying, publishing, banner, setBanner, tryPrecompiled, retry, publish }
}

/** Under the toolbar while the active tab's binaries wait for the editor to close. */
export function BinariesBanner({ tools, activeWorkspace }: { tools: BinariesTools; activeWorkspace: string | null }) {
  const { binaries } = tools
  if (binaries.banner === null || binaries.banner !== activeWorkspace || tools.info === null) return null
  return (
    <div role="status" aria-label="Editor binaries" className="mx-3 mt-2 flex items-center gap-3 rounded-md border border-warning/50 bg-warning/10 px-3 py-2 text-sm text-warning">
      <span className="flex-1">{BINARIES_BANNER_TEXT}</span>
      <Button tone="secondary" className="px-2.5 py-1 text-xs" disabled={binaries.retrying} onClick={() => void binaries.retry()}>
        <RefreshCw className={`h-3.5 w-3.5 ${binaries.retrying ? 'animate-spin' : ''}`} /> {binaries.retrying ? 'Applying...' : 'Retry'}
      </Button>
      <button type="button" aria-label="Dismiss editor binaries" onClick={() => binaries.setBanner(null)}>
        <X className="h-4 w-4" />
      </button>
    </div>
  )
}

/** The "More actions" entry of a C++ project. */
export function PublishBinariesItem({ tools, onChosen, className }: { tools: BinariesTools; onChosen: () => void; className: string }) {
  if (tools.info?.is_cpp !== true) return null
  const { binaries } = tools
  return (
    <button
      type="button"
      role="menuitem"
      className={className}
      title="Compile, then publish the editor binaries for the latest code commit"
      disabled={tools.build.running || binaries.installing || binaries.publishing}
      onClick={() => {
        onChosen()
        void binaries.publish()
      }}
    >
      <span className="inline-flex items-center gap-1.5">
        <Upload className="h-3.5 w-3.5" /> Publish Editor Binaries
      </span>
    </button>
  )
}
