// Publishing a packaged build of the workspace's project for internal
// playtesting: the toolbar button, the dialog that picks the packaged
// configuration and names the version, the progress modal with its cancel, and
// the toast with the result. The dialog publishes the workspace shown when it
// opened (its calls name it); the screen mounts the button and the layers.
// The result shows on the tab shown when the publish ends, as closing its tab
// meanwhile is told: its own, or another (naming its workspace there).
import { CheckCircle2, Rocket, Upload, X, XCircle } from 'lucide-react'
import { useCallback, useRef, useState } from 'react'
import { Button, ErrorText, INPUT_CLASS, Modal, Spinner, WarningBox } from '../components/controls'
import { is_cancel_text, type BuildProgress, type PublishBuildResult } from '../games/builds'
import { command_error_text } from '../lib/errors'
import { count_text, format_bytes } from '../lib/format'
import { request_cancel } from '../shell/cancel'
import { useTarget, useTargetState, type Target } from '../lib/use_target'
import { useBackendEvent } from '../shell/useBackendEvent'
import { CheckinRuns, RunCalledOff, type CalledOff } from './checkin_runs'
import { InCorner, type Corner } from './corner'
import { Bar, TransferDialog } from './TransferDialogs'
import type { ResultMessage } from './types'
import { in_workspace } from './workspace_core'

export interface PublishDeps {
  /** The workspace shown, read when the dialog opens: the one it publishes. */
  workspace: () => string | null
  /** The tab shown: the result toast is of the publication that ended on it, and goes with it. */
  target?: Target
  /** The tab shown now (null: none), to which the toast speaks of another workspace by name. */
  shown?: string | null
  /** A workspace's name as its tab showed it. */
  label?: (id: string) => string
  /** The runs of the tabs, which their closes read (none given: the hook's own). */
  runs?: CheckinRuns
}

/** A publication's result, of the workspace it published (and that workspace's name). */
interface PublishResult extends ResultMessage {
  workspace: string
  name: string
}

export type PublishBuild = ReturnType<typeof usePublishBuild>

export function publish_success_text(result: PublishBuildResult, config: string): string {
  return `Published ${result.version} (${result.platform}/${config}) - ${count_text(result.file_count)} files, ${format_bytes(result.total_size)}`
}

export function publish_failure_text(text: string): string {
  return is_cancel_text(text) ? 'Publish cancelled' : `Publish failed: ${text}`
}

/**
 * Why a publish sent nothing: its tab's close called it off before it began
 * (pressed while the close was asked or answered), the tab closed, or a
 * deletion of its workspace begun that failed (the tab left open).
 */
export function publish_called_off_text(why: CalledOff): string {
  return why === 'closed'
    ? 'Nothing was published: closing its tab called the publish off before it began.'
    : 'Nothing was published: deleting its workspace was begun before the publish began, and failed. Publish again.'
}

/** What the progress modal shows of the last progress (none before the first event). */
export function publish_progress_view(p: BuildProgress | null) {
  const phase = p?.phase || 'scanning'
  const totalFiles = p?.total_files ?? 0
  const index = p?.current_file_index ?? 0
  const totalBytes = p?.total_bytes ?? 0
  const processed = p?.bytes_processed ?? 0
  let fraction = 0.05
  if (totalBytes > 0) fraction = processed / totalBytes
  else if (totalFiles > 0) fraction = index / totalFiles
  return {
    step: phase.charAt(0).toUpperCase() + phase.slice(1) + (totalFiles > 0 && phase !== 'publishing' ? ` ${count_text(index + 1)} / ${count_text(totalFiles)}` : ''),
    file: p?.current_file || null,
    fraction,
    amount: totalBytes > 0 ? `${format_bytes(processed)} / ${format_bytes(totalBytes)}` : null,
    percent: totalBytes > 0 ? `${String(Math.round((processed / totalBytes) * 100))}%` : null,
  }
}

export function usePublishBuild(deps: PublishDeps) {
  const latest = useRef(deps)
  latest.current = deps
  const [dialogOpen, setDialogOpen] = useState(false)
  const [configs, setConfigs] = useState<string[]>([])
  const [configsLoading, setConfigsLoading] = useState(false)
  // Remembered while the screen is shown, from one publication to the next.
  const [config, setConfig] = useState('Shipping')
  const [version, setVersion] = useState('')
  const [notes, setNotes] = useState('')
  const [publishing, setPublishing] = useState(false)
  const [cancelRequested, setCancelRequested] = useState(false)
  const [progress, setProgress] = useState<BuildProgress | null>(null)
  // The workspace the dialog was opened for, and the one whose publish runs (its Cancel names it).
  const openedFor = useRef<string | null>(null)
  const publishingFor = useRef<string | null>(null)
  // A publish is a run of its tab from the press to its end: closing its tab asks first.
  const [ownRuns] = useState(() => new CheckinRuns())
  const runs = deps.runs ?? ownRuns
  const own = useTarget()
  const [toast, setToast] = useTargetState<PublishResult | null>(deps.target ?? own, null)
  // The toast of the tab shown at each render: a publication's end shows on
  // the tab shown when it ends, also after the tab it began on was closed.
  const toastOfShown = useRef(setToast)
  toastOfShown.current = setToast
  const chosen = useRef(config)
  chosen.current = config

  useBackendEvent<BuildProgress>('publish-build-progress', setProgress)

  const open = useCallback(async () => {
    const id = latest.current.workspace()
    if (id === null) return
    openedFor.current = id
    setVersion('')
    setNotes('')
    setToast(null)
    setConfigs([])
    setDialogOpen(true)
    setConfigsLoading(true)
    try {
      const found = await in_workspace(id, 'list_packaged_configs')
      const list = Array.isArray(found) ? found.filter((c) => typeof c === 'string') : []
      setConfigs(list)
      if (list[0] !== undefined && !list.includes(chosen.current)) setConfig(list[0])
    } catch {
      // No packaged build can be offered: the dialog says so.
    }
    setConfigsLoading(false)
  }, [setToast])

  const publish = async () => {
    const trimmed = version.trim()
    const id = openedFor.current
    if (id === null) return
    // Its name taken now: its tab may be closed by the end.
    const name = latest.current.label?.(id) ?? ''
    const told = (message: ResultMessage) => ({ ...message, workspace: id, name })
    if (trimmed === '') {
      setToast(told({ type: 'error', text: 'Version is required' }))
      return
    }
    const releaseNotes = notes.trim()
    const publishedConfig = config
    publishingFor.current = id
    const run = runs.enter(id, 'publish-start')
    setPublishing(true)
    setCancelRequested(false)
    setToast(null)
    setProgress(null)
    setDialogOpen(false)
    try {
      const result = await run.send('publish', () =>
        in_workspace(id, 'publish_build', {
          config: publishedConfig,
          version: trimmed,
          releaseNotes: releaseNotes === '' ? null : releaseNotes,
        }),
      )
      toastOfShown.current(told({ type: 'success', text: publish_success_text(result, publishedConfig) }))
    } catch (failure) {
      const text = failure instanceof RunCalledOff ? publish_called_off_text(failure.why) : publish_failure_text(command_error_text(failure))
      toastOfShown.current(told({ type: 'error', text }))
    } finally {
      run.end()
    }
    setPublishing(false)
    setCancelRequested(false)
    setProgress(null)
  }

  const cancel = () => {
    if (cancelRequested) return
    setCancelRequested(true)
    // Not queued behind the workspace's calls: a cancel must not wait for them.
    // Named: the tab shown by then may be another workspace's.
    const id = publishingFor.current
    request_cancel('cancel_publish_build', id === null ? {} : { workspaceId: id })
  }

  return {
    dialogOpen,
    closeDialog: () => setDialogOpen(false),
    configs,
    configsLoading,
    config,
    setConfig,
    version,
    setVersion,
    notes,
    setNotes,
    publishing,
    cancelRequested,
    progress,
    // Named when shown on another tab than its workspace's (that tab was closed).
    toast: toast === null || toast.workspace === deps.shown || toast.name === '' ? toast : { ...toast, text: `${toast.name}: ${toast.text}` },
    dismissToast: () => setToast(null),
    open,
    publish,
    cancel,
  }
}

/** The toolbar's "Publish Build". */
export function PublishBuildButton({ publish, buildRunning }: { publish: PublishBuild; buildRunning: boolean }) {
  return (
    <Button
      tone="secondary"
      className="whitespace-nowrap px-2.5 py-1.5 text-xs"
      title="Publish a packaged build for internal playtesting"
      disabled={buildRunning || publish.publishing}
      onClick={() => void publish.open()}
    >
      <Rocket className="h-3.5 w-3.5" /> Publish Build
    </Button>
  )
}

/** The dialog, the progress modal and the result toast, as they are due. */
export function PublishBuildLayers({ publish, corner }: { publish: PublishBuild; corner?: Corner }) {
  return (
    <>
      {publish.dialogOpen && <PublishDialog publish={publish} />}
      {publish.publishing && <PublishProgress publish={publish} />}
      {publish.toast !== null && (
        <InCorner corner={corner}>
          <div
            role={publish.toast.type === 'success' ? 'status' : 'alert'}
            aria-label="Publish result"
            className={`pointer-events-auto flex max-w-md items-start gap-2 rounded-md border bg-surface px-4 py-3 text-sm shadow-2xl ${
              publish.toast.type === 'success' ? 'border-success/50 text-success' : 'border-danger/50 text-danger'
            }`}
          >
            {publish.toast.type === 'success' ? <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" /> : <XCircle className="mt-0.5 h-4 w-4 shrink-0" />}
            <span className="min-w-0 flex-1 break-words">
              <ErrorText text={publish.toast.text} />
            </span>
            <button type="button" aria-label="Dismiss" className="text-ink-3 hover:text-ink" onClick={publish.dismissToast}>
              <X className="h-4 w-4" />
            </button>
          </div>
        </InCorner>
      )}
    </>
  )
}

function PublishDialog({ publish }: { publish: PublishBuild }) {
  const label = 'text-xs font-medium uppercase tracking-wide text-ink-2'
  const canPublish = publish.version.trim() !== '' && publish.configs.length > 0
  let choice
  if (publish.configsLoading)
    choice = (
      <p role="status" aria-label="Looking for packaged builds" className="flex items-center gap-2 text-sm text-ink-3">
        <Spinner /> Looking for packaged builds...
      </p>
    )
  else if (publish.configs.length === 0) choice = <WarningBox>No packaged build found under Packages/. Run “Package Game” first.</WarningBox>
  else
    choice = (
      <select id="publish-config" className={INPUT_CLASS} value={publish.config} onChange={(e) => publish.setConfig(e.target.value)}>
        {publish.configs.map((c) => (
          <option key={c}>{c}</option>
        ))}
      </select>
    )
  return (
    // The version and notes outlive the dialog, so Escape loses nothing.
    <Modal label="Publish Build" onEscape={publish.closeDialog}>
      <form
        onSubmit={(e) => {
          e.preventDefault()
          // Enter in the version field: an empty version is told rather than ignored.
          if (publish.configs.length > 0) void publish.publish()
        }}
      >
        <h2 className="mb-1 text-lg font-semibold">Publish Build</h2>
        <p className="mb-4 text-sm text-ink-3">Uploads files from Packages/{publish.config}/ and registers a build for internal playtesting.</p>
        <div className="flex flex-col gap-3">
          <div className="flex flex-col gap-1.5">
            <label htmlFor="publish-config" className={label}>
              Configuration
            </label>
            {choice}
          </div>
          <div className="flex flex-col gap-1.5">
            <label htmlFor="publish-version" className={label}>
              Version <span className="text-danger">*</span>
            </label>
            <input
              id="publish-version"
              autoFocus
              className={INPUT_CLASS}
              placeholder="e.g. 0.1.0 or 2026-04-25-rc1"
              value={publish.version}
              onChange={(e) => publish.setVersion(e.target.value)}
            />
          </div>
          <div className="flex flex-col gap-1.5">
            <label htmlFor="publish-notes" className={label}>
              Release notes <span className="normal-case text-ink-3">(optional)</span>
            </label>
            <textarea
              id="publish-notes"
              rows={4}
              className={INPUT_CLASS}
              placeholder="What's in this build?"
              value={publish.notes}
              onChange={(e) => publish.setNotes(e.target.value)}
            />
          </div>
        </div>
        <div className="mt-5 flex justify-end gap-2">
          <Button tone="secondary" onClick={publish.closeDialog}>
            Cancel
          </Button>
          <Button type="submit" disabled={!canPublish}>
            <Upload className="h-4 w-4" /> Publish
          </Button>
        </div>
      </form>
    </Modal>
  )
}

function PublishProgress({ publish }: { publish: PublishBuild }) {
  const view = publish_progress_view(publish.progress)
  return (
    <TransferDialog
      label="Publishing Build..."
      title="Publishing Build..."
      cancelText={publish.cancelRequested ? 'Cancelling…' : 'Cancel'}
      cancelDisabled={publish.cancelRequested}
      bodyHeight="h-21"
      onCancel={publish.cancel}
    >
      <div className="flex flex-col gap-2 text-sm text-ink-2">
        <p className="flex items-center gap-2">
          <Spinner /> <span className="truncate">{view.step}</span>
        </p>
        {view.file !== null && <p className="truncate font-mono text-xs text-ink-3">{view.file}</p>}
        <Bar fraction={view.fraction} />
        {view.amount !== null && (
          <p className="flex justify-between gap-3 whitespace-nowrap text-xs text-ink-3">
            <span>{view.amount}</span>
            <span>{view.percent}</span>
          </p>
        )}
      </div>
    </TransferDialog>
  )
}
