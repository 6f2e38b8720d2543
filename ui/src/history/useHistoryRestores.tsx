// The workspace screen's history of a path and its three restores: one file
// at one revision, a commit's files, and the whole project as of a commit.
// A restore that would write over files the user has checked out or modified
// names them and waits for a yes; other files are restored without a question.
import { useCallback, useRef, useState, type ReactNode } from 'react'
import { command_error_text } from '../lib/errors'
import { request_cancel } from '../shell/cancel'
import type { CommandCallArgs, CommandName, CommandReply } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import { paths_at_risk } from '../workspace/file_tree'
import type { WorkspaceTabState } from '../workspace/tab_store'
import type { HistoryFileEntry, ResultMessage } from '../workspace/types'
import { last_segment, short_hash } from './history_text'
import { folder_history, HistoryDialog, RestoreOverwriteDialog, RestoreProgressDialog, type CommitProgress, type HistoryDialogState } from './RestoreDialogs'

export interface RestoreHost {
  /** The active tab, read when an operation starts. */
  activeTab: () => WorkspaceTabState | undefined
  /** A call the backend answers for its current workspace, made for tab `id`. */
  call: <K extends CommandName>(id: string, name: K, ...args: CommandCallArgs<K>) => Promise<CommandReply<K>>
  report: (id: string, result: ResultMessage) => void
  refresh: (id: string) => Promise<void>
}

export interface HistoryRestores {
  showHistory: (path: string, isFolder: boolean) => void
  restoreRevision: (path: string, revision: number) => Promise<void>
  getCommitFiles: (hash: string, files: HistoryFileEntry[]) => Promise<void>
  getSnapshot: (hash: string) => Promise<void>
  /** A revision or commit restore runs. */
  isDownloading: boolean
  /** The history dialog, the progress and the overwrite question, to be drawn by the screen. */
  layers: ReactNode
}

type ProgressPayload = Partial<CommitProgress> & { done?: boolean }

export function useHistoryRestores(host: RestoreHost): HistoryRestores {
  const [dialog, setDialog] = useState<HistoryDialogState | null>(null)
  const [revisionBusy, setRevisionBusy] = useState(false)
  const [progress, setProgress] = useState<CommitProgress | null>(null)
  const [question, setQuestion] = useState<{ paths: string[]; answer: (yes: boolean) => void } | null>(null)
  const historySeq = useRef(0)
  const hostRef = useRef(host)
  hostRef.current = host

  useBackendEvent<ProgressPayload>('commit-download-progress', (p) => {
    if (p.done === true) setProgress(null)
    else setProgress({ current: p.current ?? 0, total: p.total ?? 0, path: p.path ?? '' })
  })

  /** True when nothing at risk is touched, or the user agreed to replace what is. */
  const agreed = useCallback(async (tab: WorkspaceTabState, paths: readonly string[]) => {
    const risky = paths_at_risk(paths, tab.files)
    if (risky.length === 0) return true
    return new Promise<boolean>((answer) => setQuestion({ paths: risky, answer }))
  }, [])

  const showHistory = useCallback((path: string, isFolder: boolean) => {
    const tab = hostRef.current.activeTab()
    if (tab === undefined) return
    const seq = ++historySeq.current
    setDialog({ path, isFolder, entries: [], loading: true, expanded: new Set() })
    const id = tab.repo.workspace_id
    const load = isFolder
      ? hostRef.current
          .call(id, 'get_repository_history', { limit: 100, offset: 0 })
          .then((entries) => folder_history(entries, path))
      : hostRef.current.call(id, 'get_file_history', { path })
    load.then(
      (entries) => seq === historySeq.current && setDialog((d) => d && { ...d, entries: Array.isArray(entries) ? entries : [], loading: false }),
      // The dialog stays open with no entries: the user closes it and asks again.
      (failure: unknown) => {
        console.warn('Failed to load history:', command_error_text(failure))
        if (seq === historySeq.current) setDialog((d) => d && { ...d, loading: false })
      },
    )
  }, [])

  const restoreRevision = useCallback(
    async (path: string, revision: number) => {
      const tab = hostRef.current.activeTab()
      if (tab === undefined) return
      const id = tab.repo.workspace_id
      if (!(await agreed(tab, [path]))) return
      setRevisionBusy(true)
      try {
        await hostRef.current.call(id, 'download_file_revision', { path, revision, saveTo: `${tab.repo.local_path ?? ''}/${path}` })
        hostRef.current.report(id, { type: 'success', text: `r${String(revision)} of ${last_segment(path)} restored` })
        void hostRef.current.refresh(id)
      } catch (failure) {
        hostRef.current.report(id, { type: 'error', text: command_error_text(failure) })
      } finally {
        setRevisionBusy(false)
      }
    },
    [agreed],
  )

  const commitRestore = useCallback(
    async (hash: string, files: HistoryFileEntry[], mode: 'commit' | 'snapshot') => {
      const tab = hostRef.current.activeTab()
      if (tab === undefined) return
      const id = tab.repo.workspace_id
      // A snapshot brings back every file of the project: any local file may be replaced.
      const touched = mode === 'snapshot' ? tab.files.map((f) => f.path) : files.map((f) => f.path)
      if (!(await agreed(tab, touched))) return
      try {
        const n = await hostRef.current.call(id, 'download_commit_files', {
          commitHash: hash,
          files: files.map((f) => ({ path: f.path, revision: f.revision_number })),
          mode,
        })
        const text =
          mode === 'snapshot'
            ? `${String(n)} file(s) restored (full project at ${short_hash(hash)})`
            : `${String(n)} file(s) restored from commit ${short_hash(hash)}`
        hostRef.current.report(id, { type: 'success', text })
        void hostRef.current.refresh(id)
      } catch (failure) {
        hostRef.current.report(id, { type: 'error', text: command_error_text(failure) })
      } finally {
        // A failed restore may end without its closing event.
        setProgress(null)
      }
    },
    [agreed],
  )

  const getCommitFiles = useCallback((hash: string, files: HistoryFileEntry[]) => commitRestore(hash, files, 'commit'), [commitRestore])
  const getSnapshot = useCallback((hash: string) => commitRestore(hash, [], 'snapshot'), [commitRestore])

  const answer = (yes: boolean) => {
    const q = question
    setQuestion(null)
    q?.answer(yes)
  }

  const layers = (
    <>
      {dialog !== null && (
        <HistoryDialog
          dialog={dialog}
          revisionBusy={revisionBusy}
          commitBusy={progress !== null}
          onToggle={(hash) =>
            setDialog((d) => {
              if (d === null) return d
              const expanded = new Set(d.expanded)
              if (!expanded.delete(hash)) expanded.add(hash)
              return { ...d, expanded }
            })
          }
          onClose={() => {
            historySeq.current++
            setDialog(null)
          }}
          onGetRevision={(path, revision) => void restoreRevision(path, revision)}
          onGetCommitFiles={(hash, files) => void getCommitFiles(hash, files)}
        />
      )}
      {progress !== null && (
        <RestoreProgressDialog progress={progress} onCancel={() => request_cancel('cancel_download')} />
      )}
      {question !== null && <RestoreOverwriteDialog paths={question.paths} onCancel={() => answer(false)} onConfirm={() => answer(true)} />}
    </>
  )

  return { showHistory, restoreRevision, getCommitFiles, getSnapshot, isDownloading: revisionBusy || progress !== null, layers }
}
