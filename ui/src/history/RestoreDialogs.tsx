// The workspace screen's history dialog of a file or folder, the progress of
// a commit's restore, and the question asked before a restore would write
// over files the user has checked out or modified.
import { ChevronDown, ChevronRight, Download, History, X } from 'lucide-react'
import { Button, Modal, Spinner } from '../components/controls'
import { count_text, files_count, format_bytes } from '../lib/format'
import { FileProgress, OverwriteQuestion, percent_text, TransferDialog } from '../workspace/TransferDialogs'
import type { HistoryEntry, HistoryFileEntry, ResultMessage } from '../workspace/types'
import { date_time_or_raw, last_segment, short_hash } from './history_text'

export interface CommitProgress {
  current: number
  total: number
  path: string
}

export interface HistoryDialogState {
  path: string
  isFolder: boolean
  entries: HistoryEntry[]
  loading: boolean
  expanded: ReadonlySet<string>
  /** What the last Get from this dialog did: the dialog covers the screen's own notice. */
  result?: ResultMessage | null
}

/** A folder's history: the commits that touched a path under it, each with only those files. */
export function folder_history(entries: readonly HistoryEntry[], folder: string): HistoryEntry[] {
  if (folder === '') return [...entries]
  const prefix = `${folder}/`
  return entries
    .map((h) => ({ ...h, files: h.files.filter((f) => f.path.startsWith(prefix)) }))
    .filter((h) => h.files.length > 0)
}

export function HistoryDialog({
  dialog,
  revisionBusy,
  commitBusy,
  onToggle,
  onClose,
  onGetRevision,
  onGetCommitFiles,
}: {
  dialog: HistoryDialogState
  revisionBusy: boolean
  commitBusy: boolean
  onToggle: (hash: string) => void
  onClose: () => void
  onGetRevision: (path: string, revision: number) => void
  onGetCommitFiles: (hash: string, files: HistoryFileEntry[]) => void
}) {
  const { path, isFolder } = dialog
  const title = isFolder ? path || 'All files' : last_segment(path)
  // Held at the top rather than centred: a commit opened or closed changes
  // the dialog's height, and its header stays where the pointer left it.
  return (
    <Modal label="History" onEscape={onClose} place="top" box="flex max-h-[85vh] w-full max-w-3xl flex-col overflow-hidden rounded-xl border">
        <header className="flex items-start gap-3 border-b border-line-subtle px-5 py-4">
          <History className="mt-0.5 h-5 w-5 shrink-0 text-accent" />
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-lg font-semibold">History: {title}</h2>
            {path !== '' && <p className="truncate font-mono text-xs text-ink-3">{isFolder ? `${path}/` : path}</p>}
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X className="h-5 w-5" />
          </button>
        </header>
        <div className="flex-1 overflow-y-auto p-3">
          {dialog.loading ? (
            <p className="flex justify-center p-6">
              <Spinner className="h-6 w-6" />
            </p>
          ) : dialog.entries.length === 0 ? (
            <p className="p-6 text-center text-sm text-ink-3">No history found.</p>
          ) : (
            <ul className="flex flex-col gap-2">
              {dialog.entries.map((h) => {
                const open = dialog.expanded.has(h.commit_hash)
                const n = h.files.length
                return (
                  <li key={h.commit_hash} className="rounded-md border border-line-subtle bg-page">
                    <div
                      role="button"
                      tabIndex={0}
                      aria-expanded={open}
                      onClick={() => onToggle(h.commit_hash)}
                      onKeyDown={(e) => {
                        // Keys pressed on "Get all" inside the header are the button's own.
                        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return
                        e.preventDefault()
                        onToggle(h.commit_hash)
                      }}
                      className="flex cursor-pointer items-center gap-2 px-3 py-2 text-sm hover:bg-subtle"
                    >
                      {open ? <ChevronDown className="h-4 w-4 text-ink-3" /> : <ChevronRight className="h-4 w-4 text-ink-3" />}
                      <div className="min-w-0 flex-1">
                        <p className="truncate text-ink">{h.message || '(no message)'}</p>
                        <p className="text-xs text-ink-3">
                          {h.author} · {date_time_or_raw(h.created_at)} · {files_count(n)} ·{' '}
                          <span className="font-mono">{short_hash(h.commit_hash)}</span>
                        </p>
                      </div>
                      <Button
                        tone="secondary"
                        className="px-2.5 py-1 text-xs"
                        // No tooltip while a restore runs: it would stay over the progress the restore shows.
                        title={revisionBusy || commitBusy ? undefined : `Get all ${files_count(n)} from this commit`}
                        disabled={revisionBusy || commitBusy}
                        onClick={(e) => {
                          e.stopPropagation()
                          onGetCommitFiles(h.commit_hash, h.files)
                        }}
                      >
                        <Download className="h-3.5 w-3.5" /> Get all
                      </Button>
                    </div>
                    {open && (
                      <ul className="border-t border-line-subtle px-3 py-1">
                        {h.files.map((f) => (
                          <li key={f.path} className="flex items-center gap-3 py-1 text-xs">
                            <span className="min-w-0 flex-1 truncate font-mono text-ink-2">{f.path}</span>
                            <span className="text-ink-3">{format_bytes(f.file_size)}</span>
                            <span className="font-mono text-ink-3">r{f.revision_number}</span>
                            <Button
                              tone="secondary"
                              className="px-2 py-0.5 text-xs"
                              aria-label={`Get r${String(f.revision_number)} of ${f.path}`}
                              disabled={revisionBusy}
                              onClick={() => onGetRevision(f.path, f.revision_number)}
                            >
                              {revisionBusy ? <Spinner className="h-3 w-3" /> : <Download className="h-3 w-3" />} Get
                            </Button>
                          </li>
                        ))}
                      </ul>
                    )}
                  </li>
                )
              })}
            </ul>
          )}
        </div>
        {/* Under the list, so that nothing above it moves when it comes. */}
        {dialog.result && (
          <p
            role={dialog.result.type === 'success' ? 'status' : 'alert'}
            className={`border-t border-line-subtle px-5 py-2 text-sm ${dialog.result.type === 'success' ? 'text-success' : 'text-danger'}`}
          >
            {dialog.result.text}
          </p>
        )}
    </Modal>
  )
}

export function RestoreProgressDialog({ progress, onCancel }: { progress: CommitProgress; onCancel: () => void }) {
  const { current, total } = progress
  return (
    <TransferDialog label="Restoring Files..." title="Restoring Files..." onCancel={onCancel}>
      <FileProgress file={`File ${count_text(current)}/${count_text(total)}: ${last_segment(progress.path)}`} fraction={total > 0 ? current / total : 0}>
        <span>
          {count_text(current)}/{count_text(total)} files
        </span>
        <span>{percent_text(current, total)}</span>
      </FileProgress>
    </TransferDialog>
  )
}

/** One revision of a file being restored: no figures come for it, but a slow server can be left. */
export function RevisionRestoreDialog({ path, revision, onCancel }: { path: string; revision: number; onCancel: () => void }) {
  return (
    <TransferDialog label="Restoring File..." title="Restoring File..." onCancel={onCancel}>
      <p className="flex items-center gap-2 text-sm text-ink-2">
        <Spinner /> <span className="truncate">{`r${String(revision)} of ${last_segment(path)}`}</span>
      </p>
    </TransferDialog>
  )
}

/** Asked before a restore would replace files the user has checked out or edited. */
export function RestoreOverwriteDialog({
  paths,
  workspace,
  onCancel,
  onConfirm,
}: {
  paths: readonly string[]
  workspace: string
  onCancel: () => void
  onConfirm: () => void
}) {
  const n = paths.length
  return (
    <OverwriteQuestion
      label="Overwrite local changes?"
      title="Overwrite local changes?"
      workspace={workspace}
      confirmText="Restore anyway"
      wide
      onCancel={onCancel}
      onConfirm={onConfirm}
    >
      <p className="text-sm text-ink-2">
        {n === 1 ? 'This file is' : `These ${count_text(n)} files are`} checked out or modified. Restoring replaces {n === 1 ? 'its' : 'their'} local
        content:
      </p>
      <ul aria-label="Files to overwrite" className="mt-2 max-h-48 overflow-y-auto rounded border border-line-subtle bg-page p-2 font-mono text-xs text-ink">
        {paths.map((p) => (
          <li key={p} className="truncate">
            {p}
          </li>
        ))}
      </ul>
    </OverwriteQuestion>
  )
}
