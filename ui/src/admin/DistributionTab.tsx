// The "Distribution" tab of the administration panel: links that copy files
// matching path patterns from a source project into a target project when
// they are published. Every link of the server is listed; links are created,
// switched on and off, deleted (after a question) and published, and each
// shows the pending changes of its next publication and its history.
import { ArrowRight, Check, CheckCircle2, FileEdit, History, Lock, Plus, Power, RefreshCw, Send, Trash2, X } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { Button, ErrorBox, ErrorText, INPUT_CLASS, Modal, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, usePendingRows, useTarget, useTargetState } from '../lib/use_target'
import { date_time_text } from '../lib/format'
import { invoke_command, invoke_command_with, type CommandArgs, type CommandReply, type DirectCommand } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import type { AdminRepoInfo } from './types'

/** The fields of a project (an active repository of the panel's list) this tab reads. */
export type DistributionProject = Pick<AdminRepoInfo, 'id' | 'name'>

export interface DistributionLinkInfo {
  id: number
  source_repo_id: number
  source_repo_name: string
  target_repo_id: number
  target_repo_name: string
  path_patterns: string[]
  is_active: boolean
  created_by: string
  created_at: string
  updated_at: string
  last_publish_at?: string | null
}

export interface PendingDistFile {
  path: string
  source_revision: number
  status: string
}

export interface DistributionStatusInfo {
  total_pending: number
  pending_files: PendingDistFile[]
}

export interface DistHistoryEntry {
  id: number
  files_updated: number
  files_skipped: number
  published_by: string
  created_at: string
}

export interface PublishDistResult {
  source_files_found: number
  files_updated: number
  files_skipped_locked: number
  files_unchanged: number
}

/** The patterns of the dialog's text: one per line, trimmed, blank lines dropped. */
export function parse_patterns(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
}

export function publish_dist_text(r: PublishDistResult): string {
  return `Published: ${String(r.source_files_found)} source files found, ${String(r.files_updated)} updated, ${String(r.files_skipped_locked)} skipped (locked), ${String(r.files_unchanged)} unchanged`
}

const ICON_BUTTON =
  'rounded-md p-1.5 text-ink-3 hover:bg-subtle hover:text-ink aria-pressed:bg-subtle aria-pressed:text-accent-dim dark:aria-pressed:text-accent disabled:cursor-not-allowed disabled:opacity-40'

/**
 * A panel under one link at a time, filled by `command` for that link. The
 * link whose panel is open is the panel's target: the reply of a panel closed
 * or moved to another link meanwhile is dropped, and a failure closes the
 * panel with its text in the tab's error box.
 */
function useLinkPanel<T>(command: (linkId: number) => Promise<T>, report: (text: string) => void) {
  const [openFor, setOpenFor] = useState<number | null>(null)
  const target = useTarget(openFor)
  const [reply, setReply] = useTargetState<T | null>(target, null)
  const ask = useRef(command)
  ask.current = command

  const fetch = useCallback(async () => {
    if (openFor === null) return
    try {
      setReply(await target.guard(ask.current(openFor)))
    } catch (failure) {
      report(command_error_text(failure))
      setOpenFor(null)
    }
  }, [openFor, target, setReply, report])

  useEffect(() => {
    void fetch()
  }, [fetch])

  const latest = useRef({ openFor, fetch })
  latest.current = { openFor, fetch }

  return {
    openFor,
    shown: (linkId: number): T | null => (openFor === linkId ? reply : null),
    toggle: (linkId: number) => {
      if (openFor === linkId) {
        setOpenFor(null)
        return
      }
      setOpenFor(linkId)
      report('')
    },
    /** Asks again for the link's panel when it is open. */
    refresh: (linkId: number) => (latest.current.openFor === linkId ? latest.current.fetch() : Promise.resolve()),
  }
}

export function DistributionTab({ projects }: { projects: readonly DistributionProject[] }) {
  const fetch = useCallback(() => invoke_command('list_distribution_links', { repoId: null }), [])
  const { data, loading, error, setError, reload: load } = useLoad(fetch)
  const links = Array.isArray(data) ? data : []
  const [success, setSuccess] = useState('')
  const [dialogOpen, setDialogOpen] = useState(false)
  const [chosenSource, setSourceId] = useState(0)
  const [chosenTarget, setTargetId] = useState(0)
  // The choices are kept from one opening of the dialog to the next, but only
  // while the projects are listed: a project that left the list (deactivated)
  // is neither shown nor sent.
  const listed = (id: number) => (projects.some((p) => p.id === id) ? id : 0)
  const sourceId = listed(chosenSource)
  const targetId = listed(chosenTarget)
  const [patterns, setPatterns] = useState('')
  // A creation answers for the dialog it was made from: once that is closed,
  // its reply neither closes nor empties the one opened since.
  const dialogShown = useTarget(dialogOpen)
  const { pending: creating, run: createOnce } = usePending(dialogShown)
  // The dialog's own error box shows what went wrong in it: a creation that
  // fails after its dialog was closed shows on the tab's line only.
  const [dialogError, setDialogError] = useTargetState(dialogShown, '')
  const switching = usePendingRows<number>()
  const publishing = usePendingRows<number>()
  const [deleting, setDeleting] = useState<DistributionLinkInfo | null>(null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(deleting)
  const view = useTarget()
  const pending = useLinkPanel((linkId) => invoke_command('distribution_status', { linkId }), setError)
  const history = useLinkPanel((linkId) => invoke_command('distribution_history', { linkId }), setError)

  /** A change: the error of the action before goes, a failure shows its text, a success reloads the list. */
  const change = async <K extends DirectCommand>(
    name: K,
    args: CommandArgs<K>,
    done?: (reply: CommandReply<K>) => void,
    failed: (text: string) => void = setError,
  ): Promise<boolean> => {
    setError('')
    try {
      const reply = await view.guard(invoke_command_with(name, args))
      done?.(reply)
      void load()
      return true
    } catch (failure) {
      failed(command_error_text(failure))
      return false
    }
  }

  const create = () =>
    createOnce(async () => {
      const fail = (text: string) => {
        setError(text)
        setDialogError(text)
      }
      setError('')
      setDialogError('')
      if (sourceId === 0 || targetId === 0 || patterns.trim() === '') {
        fail('All fields are required')
        return
      }
      const pathPatterns = parse_patterns(patterns)
      if (pathPatterns.length === 0) {
        fail('At least one path pattern is required')
        return
      }
      await change(
        'create_distribution_link',
        { sourceRepoId: sourceId, targetRepoId: targetId, pathPatterns },
        () => {
          if (dialogShown.isCurrent()) {
            setDialogOpen(false)
            setPatterns('')
          }
          setSuccess('Distribution link created')
        },
        fail,
      )
    })

  const publish = (link: DistributionLinkInfo) =>
    publishing.run(link.id, async () => {
      const ok = await change('publish_distribution', { linkId: link.id }, (result) => setSuccess(publish_dist_text(result)))
      // What was pending has been published: the link's open panels show the server's new answer.
      if (ok) {
        void pending.refresh(link.id)
        void history.refresh(link.id)
      }
    })

  const confirmDelete = async () => {
    if (deleting === null) return
    const ok = await change('delete_distribution_link', { linkId: deleting.id })
    if (ok && question.isCurrent()) setDeleting(null)
  }

  return (
    <div className="flex flex-col gap-4">
      <header className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="text-lg font-semibold text-ink">Content Distribution</h2>
          <p className="text-sm text-ink-3">Push plugins and content packs from a source project to target projects.</p>
        </div>
        <button type="button" aria-label="Refresh" title="Refresh" className={ICON_BUTTON} disabled={loading} onClick={() => void load()}>
          <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
        </button>
        <Button className="px-3 py-1.5 text-sm" onClick={() => setDialogOpen(true)}>
          <Plus className="h-4 w-4" /> New Link
        </Button>
      </header>

      {error !== '' && <MessageBox tone="error" text={error} onClose={() => setError('')} />}
      {success !== '' && <MessageBox tone="success" text={success} onClose={() => setSuccess('')} />}

      {loading ? (
        <div role="status" aria-label="Loading" className="flex justify-center py-10 text-accent">
          <Spinner className="h-6 w-6" />
        </div>
      ) : links.length === 0 ? (
        <p className="rounded-xl border border-dashed border-line px-6 py-10 text-center text-sm text-ink-3">
          No distribution links configured. Create one to start pushing content between projects.
        </p>
      ) : (
        <ul aria-label="Distribution links" className="flex flex-col gap-3">
          {links.map((link) => (
            <li key={link.id} aria-label={`${link.source_repo_name} to ${link.target_repo_name}`} className="rounded-xl border border-line bg-surface p-4">
              <div className="flex items-center gap-3">
                <div className="flex min-w-0 flex-1 flex-wrap items-center gap-2 text-sm font-semibold text-ink">
                  <span>{link.source_repo_name}</span>
                  <ArrowRight aria-label="to" className="h-4 w-4 text-accent-dim dark:text-accent" />
                  <span>{link.target_repo_name}</span>
                  {!link.is_active && <span className="rounded bg-subtle px-1.5 py-0.5 text-xs font-medium text-ink-3">Inactive</span>}
                </div>
                <button type="button" title="Show pending files" aria-label="Show pending files" aria-pressed={pending.openFor === link.id} className={ICON_BUTTON} onClick={() => void pending.toggle(link.id)}>
                  <FileEdit className="h-4 w-4" />
                </button>
                <button type="button" title="Publish history" aria-label="Publish history" aria-pressed={history.openFor === link.id} className={ICON_BUTTON} onClick={() => void history.toggle(link.id)}>
                  <History className="h-4 w-4" />
                </button>
                <Button className="px-3 py-1.5 text-xs" disabled={publishing.isPending(link.id) || !link.is_active} onClick={() => void publish(link)}>
                  {publishing.isPending(link.id) ? <Spinner className="h-3.5 w-3.5" /> : <Send className="h-3.5 w-3.5" />} Publish
                </Button>
                <button
                  type="button"
                  title={link.is_active ? 'Deactivate' : 'Activate'}
                  aria-label={link.is_active ? 'Deactivate' : 'Activate'}
                  className={`${ICON_BUTTON} ${link.is_active ? 'text-success' : ''}`}
                  disabled={switching.isPending(link.id)}
                  onClick={() => void switching.run(link.id, () => change('update_distribution_link', { linkId: link.id, pathPatterns: null, isActive: !link.is_active }))}
                >
                  <Power className="h-4 w-4" />
                </button>
                <button type="button" title="Delete link" aria-label="Delete link" className={`${ICON_BUTTON} hover:text-danger`} onClick={() => setDeleting(link)}>
                  <Trash2 className="h-4 w-4" />
                </button>
              </div>
              <div className="mt-2 flex flex-wrap gap-1.5">
                {link.path_patterns.map((pattern, i) => (
                  <code key={i} className="rounded bg-subtle px-1.5 py-0.5 font-mono text-xs text-ink-2">
                    {pattern}
                  </code>
                ))}
              </div>
              <p className="mt-2 text-xs text-ink-3">
                Created by {link.created_by}
                {link.last_publish_at && ` · Last published ${date_time_text(link.last_publish_at)}`}
              </p>
              {pending.openFor === link.id && <PendingPanel status={pending.shown(link.id)} />}
              {history.openFor === link.id && <HistoryPanel entries={history.shown(link.id)} />}
            </li>
          ))}
        </ul>
      )}

      {dialogOpen && (
        <NewLinkDialog
          projects={projects}
          sourceId={sourceId}
          targetId={targetId}
          patterns={patterns}
          creating={creating}
          error={dialogError}
          onSource={(id) => {
            setSourceId(id)
            // A project is never linked to itself: a target the source now names is dropped.
            if (id === targetId) setTargetId(0)
          }}
          onTarget={setTargetId}
          onPatterns={setPatterns}
          onCreate={() => void create()}
          onClose={() => setDialogOpen(false)}
        />
      )}

      <ConfirmDialog
        isOpen={deleting !== null}
        title="Delete distribution link"
        message={
          deleting === null
            ? ''
            : `The link from ${deleting.source_repo_name} to ${deleting.target_repo_name} and its publish history will be deleted. Files already published to ${deleting.target_repo_name} stay there.`
        }
        confirmText="Delete"
        destructive
        onConfirm={confirmDelete}
        onCancel={() => setDeleting(null)}
      />
    </div>
  )
}

function MessageBox({ tone, text, onClose }: { tone: 'error' | 'success'; text: string; onClose: () => void }) {
  const look = tone === 'error' ? 'border-danger/40 bg-danger/10 text-danger' : 'border-success/40 bg-success/10 text-success'
  return (
    <div role={tone === 'error' ? 'alert' : 'status'} className={`flex items-start gap-2 rounded-md border px-3 py-2 text-sm ${look}`}>
      {tone === 'success' && <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" />}
      <span className="min-w-0 flex-1 break-words">
        <ErrorText text={text} />
      </span>
      <button type="button" aria-label="Dismiss" onClick={onClose}>
        <X className="h-4 w-4" />
      </button>
    </div>
  )
}

function PendingPanel({ status }: { status: DistributionStatusInfo | null }) {
  return (
    <section aria-label="Pending files" className="mt-3 rounded-md border border-line-subtle bg-page/50 p-3">
      {status === null ? (
        <Spinner />
      ) : (
        <>
          <h3 className="mb-2 text-sm font-semibold text-ink">Pending Files ({status.total_pending})</h3>
          {status.pending_files.length === 0 ? (
            <p className="text-sm text-ink-3">All files are up to date.</p>
          ) : (
            <ul className="max-h-60 overflow-y-auto">
              {status.pending_files.map((file, i) => (
                <li key={i} className="flex items-center gap-2 py-0.5 text-xs">
                  {file.status === 'locked' ? (
                    <Lock aria-label="locked" className="h-3.5 w-3.5 shrink-0 text-warning" />
                  ) : file.status === 'new' ? (
                    <Plus aria-label="new" className="h-3.5 w-3.5 shrink-0 text-success" />
                  ) : (
                    <FileEdit aria-label="changed" className="h-3.5 w-3.5 shrink-0 text-accent-dim dark:text-accent" />
                  )}
                  <span className="min-w-0 flex-1 truncate font-mono text-ink" title={file.path}>
                    {file.path}
                  </span>
                  <span className="shrink-0 text-ink-3">rev {file.source_revision}</span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  )
}

function HistoryPanel({ entries }: { entries: DistHistoryEntry[] | null }) {
  return (
    <section aria-label="Publish history" className="mt-3 rounded-md border border-line-subtle bg-page/50 p-3">
      {entries === null ? (
        <Spinner />
      ) : (
        <>
          <h3 className="mb-2 text-sm font-semibold text-ink">Publish History</h3>
          {!Array.isArray(entries) || entries.length === 0 ? (
            <p className="text-sm text-ink-3">No publications yet.</p>
          ) : (
            <ul>
              {entries.map((entry) => (
                <li key={entry.id} className="flex items-center gap-2 py-0.5 text-xs">
                  <Check className="h-3.5 w-3.5 shrink-0 text-success" />
                  <span className="flex-1 text-ink">
                    {entry.files_updated} updated, {entry.files_skipped} skipped
                  </span>
                  <span className="text-ink-3">
                    {entry.published_by} · {date_time_text(entry.created_at)}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  )
}

const FIELD_LABEL = 'text-xs font-medium uppercase tracking-wide text-ink-2'

function ProjectField(props: {
  id: string
  title: string
  placeholder: string
  projects: readonly DistributionProject[]
  value: number
  onChange: (id: number) => void
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={props.id} className={FIELD_LABEL}>
        {props.title}
      </label>
      <select id={props.id} className={INPUT_CLASS} value={props.value} onChange={(e) => props.onChange(Number(e.target.value))}>
        <option value={0}>{props.placeholder}</option>
        {props.projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </div>
  )
}

function NewLinkDialog(props: {
  projects: readonly DistributionProject[]
  sourceId: number
  targetId: number
  patterns: string
  creating: boolean
  error: string
  onSource: (id: number) => void
  onTarget: (id: number) => void
  onPatterns: (text: string) => void
  onCreate: () => void
  onClose: () => void
}) {
  return (
    // Its own overlay: a click beside the box does not close it, only its buttons do.
    <Modal label="New Distribution Link" onEscape={props.onClose} box="w-full max-w-lg rounded-xl border">
        <header className="flex items-center border-b border-line-subtle px-5 py-3">
          <h2 className="flex-1 text-lg font-semibold">New Distribution Link</h2>
          <button type="button" aria-label="Close" onClick={props.onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X className="h-5 w-5" />
          </button>
        </header>
        <div className="flex flex-col gap-3 p-5">
          {props.error !== '' && <ErrorBox>{props.error}</ErrorBox>}
          <ProjectField
            id="dist-source"
            title="Source Repository"
            placeholder="Select source..."
            projects={props.projects}
            value={props.sourceId}
            onChange={props.onSource}
          />
          <ProjectField
            id="dist-target"
            title="Target Repository"
            placeholder="Select target..."
            projects={props.projects.filter((p) => p.id !== props.sourceId)}
            value={props.targetId}
            onChange={props.onTarget}
          />
          <div className="flex flex-col gap-1.5">
            <label htmlFor="dist-patterns" className={FIELD_LABEL}>
              Path Patterns <span className="normal-case text-ink-3">(one per line)</span>
            </label>
            <textarea
              id="dist-patterns"
              rows={4}
              className={`${INPUT_CLASS} font-mono`}
              placeholder={'Plugins/MyPlugin/\nContent/SharedAssets/'}
              value={props.patterns}
              onChange={(e) => props.onPatterns(e.target.value)}
            />
          </div>
        </div>
        <div className="flex justify-end gap-2 border-t border-line-subtle px-5 py-3">
          <Button tone="secondary" onClick={props.onClose}>
            Cancel
          </Button>
          <Button disabled={props.creating} onClick={props.onCreate}>
            {props.creating && <Spinner />} Create Link
          </Button>
        </div>
    </Modal>
  )
}
