// Every file of the selected project as a tree, deleted ones on request, with
// obliteration of the ticked files: removed for good on the server with all
// their revisions, chunks and locks, batch by batch under a progress bar.
// Files hidden by the filter stay ticked and are obliterated too, so the
// question before it counts them apart.
import { ChevronDown, ChevronRight, File, Folder, FolderOpen, Trash2 } from 'lucide-react'
import { useCallback, useMemo, useRef, useState } from 'react'
import { Button, COMPACT_INPUT_CLASS, Spinner, SuccessBox } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { format_bytes } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import { ConfirmDialog } from './AdminModal'
import { build_project_tree, filter_files, hidden_selected, tick_folder, tick_state, tree_rows } from './project_tree'
import type { ObliterateProgress, RepoFile } from './records'
import { ErrorLine, LoadingRow, RefreshButton, TickBox } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState } from '../lib/use_target'

export function obliterate_question(n: number, hidden: number, filter: string): string {
  const base = `Permanently delete ${String(n)} file(s) with ALL their revisions, chunks, and locks? This action cannot be undone.`
  if (hidden === 0) return base
  return `${base}\n${String(hidden)} of the ${String(n)} selected file(s) are hidden by the filter "${filter}" and will be obliterated too.`
}

function ProgressBox({ progress, selectedCount }: { progress: ObliterateProgress | null; selectedCount: number }) {
  const percent = progress && progress.total_files > 0 ? Math.round((progress.files_processed / progress.total_files) * 100) : 0
  return (
    <div role="status" aria-label="Obliteration progress" className="flex flex-col gap-2 rounded-lg border border-danger/40 bg-danger/5 p-3 text-sm">
      <div className="flex items-center gap-2 text-ink">
        <Spinner />
        <span className="flex-1">
          {progress
            ? `Obliterating batch ${String(progress.batch)}/${String(progress.total_batches)}...`
            : `Obliterating ${String(selectedCount)} file(s)...`}
        </span>
        {progress && (
          <span className="text-ink-3">
            {progress.files_deleted} files, {progress.revisions_deleted} revisions deleted
          </span>
        )}
      </div>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-2 overflow-hidden rounded-full bg-subtle"
      >
        <div className="h-full bg-danger transition-[width]" style={{ width: `${String(percent)}%` }} />
      </div>
      <span className="text-xs text-ink-3">
        {progress ? `${String(progress.files_processed)} / ${String(progress.total_files)} files (${String(percent)}%)` : `0 / ${String(selectedCount)} files (0%)`}
      </span>
    </div>
  )
}

export function FilesBrowser({ projectId }: { projectId: number }) {
  const [showDeleted, setShowDeleted] = useState(false)
  // Ticks, open folders, texts and the question belong to the project and the
  // list shown: a change of either starts them afresh, and nothing is ticked
  // until the new list is shown.
  const target = useTarget(projectId, showDeleted)
  const [selected, setSelected] = useTargetState<ReadonlySet<string>>(target, () => new Set())
  const fetch = useCallback(async () => {
    setSelected(new Set())
    return invoke_command('admin_list_repository_files', { repoId: projectId, includeDeleted: showDeleted })
  }, [projectId, showDeleted, setSelected])
  const { data, loading, error, setError, reload } = useLoad(fetch, { target })
  const [success, setSuccess] = useTargetState(target, '')
  const [filter, setFilter] = useState('')
  const [expanded, setExpanded] = useTargetState<ReadonlySet<string>>(target, () => new Set())
  const [confirming, setConfirming] = useTargetState(target, false)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(confirming)
  const [progress, setProgress] = useTargetState<ObliterateProgress | null>(target, null)
  const { pending: running, run } = usePending(target)
  const runningRef = useRef(false)
  runningRef.current = running

  // Subscribed for as long as the view is shown, so the subscription is in
  // place before any obliteration starts; payloads count only during one.
  useBackendEvent<ObliterateProgress>('obliterate-progress', (payload) => {
    if (runningRef.current) setProgress(payload)
  })

  const files = useMemo(() => data ?? [], [data])
  const shown = useMemo(() => filter_files(files, filter), [files, filter])
  const tree = useMemo(() => build_project_tree(shown), [shown])
  const rows = useMemo(() => tree_rows(tree, expanded), [tree, expanded])
  const hidden = hidden_selected(selected, shown)
  // Only paths of the list shown are ever sent, however they came to be ticked.
  const ticked = loading ? [] : files.filter((f) => selected.has(f.path)).map((f) => f.path)

  const toggleFile = (path: string) =>
    setSelected((sel) => {
      const next = new Set(sel)
      if (!next.delete(path)) next.add(path)
      return next
    })

  const toggleAll = () => setSelected((sel) => (sel.size === tree.below.length ? new Set() : new Set(tree.below)))

  const toggleExpanded = (path: string) =>
    setExpanded((open) => {
      const next = new Set(open)
      if (!next.delete(path)) next.add(path)
      return next
    })

  const obliterate = () =>
    run(async () => {
      if (ticked.length === 0) return
      setProgress(null)
      setError('')
      setSuccess('')
      try {
        const r = await target.guard(invoke_command('admin_obliterate_files', { repoId: projectId, paths: ticked }))
        if (question.isCurrent()) setConfirming(false)
        setSuccess(`Obliterated ${String(r.files_deleted)} file(s), ${String(r.revisions_deleted)} revision(s), ${String(r.chunks_deleted)} chunk(s)`)
        void reload()
      } catch (failure) {
        setError(command_error_text(failure))
      } finally {
        setProgress(null)
      }
    })

  const n = ticked.length
  return (
    <div className="flex flex-col gap-4">
      <ErrorLine text={error} />
      {success !== '' && <SuccessBox>{success}</SuccessBox>}
      <div className="flex flex-wrap items-center gap-3">
        <input
          aria-label="Filter paths"
          placeholder="Filter paths..."
          className={`${COMPACT_INPUT_CLASS} w-64`}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <label className="flex items-center gap-1.5 text-sm text-ink-2">
          <input type="checkbox" checked={showDeleted} disabled={running} onChange={(e) => setShowDeleted(e.target.checked)} />
          Show deleted
        </label>
        <RefreshButton loading={loading} onClick={() => void reload()} />
        <Button tone="danger" className="ml-auto" disabled={n === 0} onClick={() => setConfirming(true)}>
          <Trash2 className="h-4 w-4" /> Obliterate ({n})
        </Button>
      </div>
      {running && <ProgressBox progress={progress} selectedCount={n} />}
      {loading ? (
        <LoadingRow />
      ) : (
        <div role="tree" aria-label="Project files" aria-multiselectable className="flex flex-col rounded-lg border border-line-subtle text-sm">
          <div className="flex items-center gap-2 border-b border-line px-3 py-2 text-xs font-medium uppercase tracking-wide text-ink-3">
            <TickBox className="shrink-0 accent-[rgb(var(--danger))]" state={tick_state(tree.below, selected)} label="Select all" onChange={toggleAll} />
            <span className="flex-1">Name</span>
            <span className="w-16 text-right">Rev</span>
            <span className="w-20 text-right">Size</span>
          </div>
          {rows.length === 0 ? (
            <p className="p-6 text-center text-ink-3">{files.length === 0 ? 'No files in this repository' : 'No files match the filter'}</p>
          ) : (
            rows.map((row) => {
              if (row.folder) {
                const f = row.folder
                const open = expanded.has(f.path)
                return (
                  <div
                    key={`d:${f.path}`}
                    role="treeitem"
                    aria-expanded={open}
                    aria-label={f.path}
                    data-testid="folder-row"
                    tabIndex={0}
                    onClick={() => toggleExpanded(f.path)}
                    onKeyDown={(e) => {
                      if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return
                      e.preventDefault()
                      toggleExpanded(f.path)
                    }}
                    className="flex cursor-pointer items-center gap-2 border-b border-line-subtle px-3 py-1.5 hover:bg-subtle"
                  >
                    <TickBox className="shrink-0 accent-[rgb(var(--danger))]" state={tick_state(f.below, selected)} label={`Select ${f.path}`} onChange={() => setSelected((sel) => tick_folder(sel, f.below))} />
                    <span className="flex flex-1 items-center gap-1.5" style={{ paddingLeft: `${String(row.depth * 20)}px` }}>
                      {open ? <ChevronDown className="h-4 w-4 text-ink-3" /> : <ChevronRight className="h-4 w-4 text-ink-3" />}
                      {open ? <FolderOpen className="h-4 w-4 text-accent" /> : <Folder className="h-4 w-4 text-accent" />}
                      <span className="text-ink">{f.name}</span>
                      <span className="text-xs text-ink-3">{f.below.length}</span>
                    </span>
                  </div>
                )
              }
              const file = row.file as RepoFile
              const ticked = selected.has(file.path)
              return (
                <div
                  key={`f:${file.path}`}
                  role="treeitem"
                  aria-selected={ticked}
                  aria-label={file.path}
                  data-testid="file-row"
                  className={`flex items-center gap-2 border-b border-line-subtle px-3 py-1.5 ${ticked ? 'bg-danger/10' : ''}`}
                >
                  <TickBox className="shrink-0 accent-[rgb(var(--danger))]" state={ticked ? 'all' : 'none'} label={`Select ${file.path}`} onChange={() => toggleFile(file.path)} />
                  <span className="flex min-w-0 flex-1 items-center gap-1.5" style={{ paddingLeft: `${String(row.depth * 20 + 20)}px` }}>
                    <File aria-label={file.is_deleted ? 'deleted file' : 'file'} className={`h-4 w-4 shrink-0 ${file.is_deleted ? 'text-danger' : 'text-ink-3'}`} />
                    <span className="truncate text-ink">{file.path.slice(file.path.lastIndexOf('/') + 1)}</span>
                    {file.is_deleted && <span className="rounded bg-danger/15 px-1.5 text-xs text-danger">deleted</span>}
                  </span>
                  <span className="w-16 text-right text-ink-3">#{file.current_revision ?? 0}</span>
                  <span className="w-20 text-right text-ink-3">{format_bytes(file.file_size)}</span>
                </div>
              )
            })
          )}
        </div>
      )}
      {/* A count only of a list on screen: none under the spinner, none after a failed load. */}
      {!loading && data !== undefined && (
        <p className="text-xs text-ink-3">
          {shown.length} file(s)
          {filter !== '' && ` (filtered from ${String(files.length)})`}
        </p>
      )}
      <ConfirmDialog
        isOpen={confirming}
        title="Obliterate Files"
        message={obliterate_question(n, hidden, filter)}
        confirmText={running ? 'Obliterating...' : 'Obliterate'}
        destructive
        onConfirm={obliterate}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}
