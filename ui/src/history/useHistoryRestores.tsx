// The workspace screen's history of a path and its three restores: one file
// at one revision, a commit's files, and the whole project as of a commit.
// A restore that would write over files the user has checked out or modified
// names them and waits for a yes; other files are restored without a question.
// The backend decides those files from the workspace itself when asked (the
// rows the page holds may be stale or partial), with what stood at each, and
// the restore writes nothing while a file at risk is not among those the user
// agreed to, nor over one saved again since the question.
//
// Each restore, question and history dialog is for the tab it was pressed or
// opened on, taken then: its calls name that tab's workspace, so a tab shown
// since (or reached behind the dialog) is never the one written to. A
// restore is a run of that tab from its press: its look and its fetch are
// sent through the tab's runs, so its tab's close asks about it, calls it off
// while it fetches nothing yet, and gives it back when cancelled.
import { useCallback, useRef, useState, type ReactNode } from 'react'
import { command_error_text } from '../lib/errors'
import { count_text } from '../lib/format'
import { UNASKED, useQuestion } from '../lib/use_question'
import { request_cancel } from '../shell/cancel'
import { useBackendEvent } from '../shell/useBackendEvent'
import { CheckinRuns, RunCalledOff, type CalledOff, type RunOfTab } from '../workspace/checkin_runs'
import { consent_to, type Consent } from '../workspace/consent'
import type { WorkspaceTabState } from '../workspace/tab_store'
import type { HistoryFileEntry, ResultMessage } from '../workspace/types'
import { tab_name } from '../workspace/tab_store'
import { in_workspace, type TabArgs } from '../workspace/workspace_core'
import { last_segment, short_hash } from './history_text'
import {
  folder_history,
  HistoryDialog,
  RestoreOverwriteDialog,
  RestoreProgressDialog,
  RevisionRestoreDialog,
  type CommitProgress,
  type HistoryDialogState,
} from './RestoreDialogs'

export interface RestoreHost {
  /** The active tab, read when the history dialog opens or a restore of the history list is pressed. */
  activeTab: () => WorkspaceTabState | undefined
  /** The tab's label as the tab bar shows it (its own name when not given). */
  label?: (id: string) => string
  report: (id: string, result: ResultMessage) => void
  refresh: (id: string) => Promise<void>
  /** The runs of the tabs, which their closes read (none given: the hook's own). */
  runs?: CheckinRuns
}

/** The tab a restore, its question or the history dialog is for. */
interface ForTab {
  id: string
  folder: string
  name: string
}

const for_tab = (tab: WorkspaceTabState, label?: (id: string) => string): ForTab => ({
  id: tab.repo.workspace_id,
  folder: tab.repo.local_path ?? '',
  name: label?.(tab.repo.workspace_id) ?? tab_name(tab.repo),
})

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

/** Why a restore of tab `name` fetched nothing: its tab's close called it off. */
export function restore_called_off_text(name: string, why: CalledOff): string {
  return why === 'closed'
    ? `Nothing was restored in ${name}: closing its tab called the restore off before it began.`
    : `Nothing was restored in ${name}: deleting its workspace was begun before the restore began, and failed. Restore again.`
}

/**
 * Why a restore of tab `name` fetched nothing: its question about the files
 * it would overwrite came, or was up, when the workspace screen was left,
 * and only that screen could take the answer.
 */
export function restore_unasked_text(name: string): string {
  return `Nothing was restored in ${name}: the workspace screen was left before its question about files with local changes was answered. Restore again.`
}

/** The notice of a commit restore that wrote `n` files. */
export function restored_text(n: number, mode: 'commit' | 'snapshot', hash: string): string {
  const files = count_text(n)
  return mode === 'snapshot' ? `${files} file(s) restored (full project at ${short_hash(hash)})` : `${files} file(s) restored from commit ${short_hash(hash)}`
}

export function useHistoryRestores(host: RestoreHost): HistoryRestores {
  const [dialog, setDialog] = useState<HistoryDialogState | null>(null)
  // The revision being restored, shown with its Cancel while it downloads,
  // and the tab it is restored for: its Cancel stops that tab's download only.
  const [restoring, setRestoring] = useState<{ path: string; revision: number; workspaceId: string } | null>(null)
  const revisionBusy = restoring !== null
  // The tab of a commit restore, from its call to its end: its progress
  // events may start late, end early or never come.
  const [committing, setCommitting] = useState<string | null>(null)
  const commitBusy = committing !== null
  const [progress, setProgress] = useState<CommitProgress | null>(null)
  const [question, setQuestion] = useState<{ paths: string[]; workspace: string; answer: (yes: boolean) => void } | null>(null)
  // Asked on this screen alone: once it has gone, the question settles unanswered.
  const ask = useQuestion()
  // The tab the history dialog was opened for: its Gets restore into that one.
  const [dialogTab, setDialogTab] = useState<ForTab | null>(null)
  const historySeq = useRef(0)
  // The tab of the restore being checked, asked about or run: another press
  // meanwhile is ignored, also one that lands before the restore's busy state
  // is drawn. Its tab's close meets it through the tab's runs.
  const running = useRef<string | null>(null)
  const hostRef = useRef(host)
  hostRef.current = host
  const [own] = useState(() => new CheckinRuns())
  const runs = host.runs ?? own

  useBackendEvent<ProgressPayload>('commit-download-progress', (p) => {
    if (p.done === true) setProgress(null)
    else setProgress({ current: p.current ?? 0, total: p.total ?? 0, path: p.path ?? '' })
  })

  // A restore's result goes to its tab, and to the history dialog too while
  // one is open: it covers the place where the tab shows its notices.
  const tell = useCallback((id: string, result: ResultMessage) => {
    hostRef.current.report(id, result)
    setDialog((d) => d && { ...d, result })
  }, [])

  /**
   * The user's yes to the files at risk, with the stamps of the question
   * (none when nothing is at risk), or null when the user said no or the
   * check failed (reported as the restore's failure); `RunCalledOff` when its
   * tab's close called it off. The question waits for a close of its tab
   * under way: the close decides first.
   */
  const agreed = useCallback(async (tab: ForTab, run: RunOfTab, restore: TabArgs<'restore_paths_at_risk'>): Promise<Consent | null> => {
    let risky
    try {
      risky = await run.send('restore-look', () => in_workspace(tab.id, 'restore_paths_at_risk', restore))
    } catch (failure) {
      if (failure instanceof RunCalledOff) throw failure
      // A close of its tab (its workspace closed) is told as the reason, not the look's failure.
      const on = await run.ready()
      if (on !== true) throw new RunCalledOff(on)
      tell(tab.id, { type: 'error', text: command_error_text(failure) })
      return null
    }
    if (risky.paths.length === 0) return {}
    const on = await run.ready()
    if (on !== true) throw new RunCalledOff(on)
    const yes = await ask((answer) => setQuestion({ paths: risky.paths, workspace: tab.name, answer }))
    if (yes === UNASKED) tell(tab.id, { type: 'error', text: restore_unasked_text(tab.name) })
    return yes === true ? consent_to(risky.paths, risky.stamps) : null
  }, [ask, tell])

  /**
   * Runs `restore` for `tab` unless another runs or is asked about; the
   * guard lasts until its end. It is a run of the tab from here, the press.
   */
  const guarded = useCallback(async (tab: ForTab | null, restore: (tab: ForTab, run: RunOfTab) => Promise<void>) => {
    if (running.current !== null || tab === null) return
    running.current = tab.id
    const run = runs.enter(tab.id, 'restore-look')
    try {
      await restore(tab, run)
    } catch (failure) {
      if (!(failure instanceof RunCalledOff)) throw failure
      tell(tab.id, { type: 'error', text: restore_called_off_text(tab.name, failure.why) })
    } finally {
      running.current = null
      run.end()
    }
  }, [runs, tell])

  const showHistory = useCallback((path: string, isFolder: boolean) => {
    const tab = hostRef.current.activeTab()
    if (tab === undefined) return
    const seq = ++historySeq.current
    setDialog({ path, isFolder, entries: [], loading: true, expanded: new Set() })
    const id = tab.repo.workspace_id
    setDialogTab(for_tab(tab, hostRef.current.label))
    const load = isFolder
      ? in_workspace(id, 'get_repository_history', { limit: 100, offset: 0 }).then((entries) => folder_history(entries, path))
      : in_workspace(id, 'get_file_history', { path })
    load.then(
      (entries) => seq === historySeq.current && setDialog((d) => d && { ...d, entries: Array.isArray(entries) ? entries : [], loading: false }),
      // The dialog stays open with no entries: the user closes it and asks again.
      (failure: unknown) => {
        console.warn('Failed to load history:', command_error_text(failure))
        if (seq === historySeq.current) setDialog((d) => d && { ...d, loading: false })
      },
    )
  }, [])

  /** The tab of a restore pressed in the history list: the one shown. */
  const shownTab = useCallback(() => {
    const tab = hostRef.current.activeTab()
    return tab === undefined ? null : for_tab(tab, hostRef.current.label)
  }, [])

  const restoreRevision = useCallback(
    (path: string, revision: number, tab: ForTab | null = shownTab()) =>
      guarded(tab, async (tab, run) => {
        const id = tab.id
        const consent = await agreed(tab, run, { commitHash: '', files: [{ path, revision }], mode: 'commit' })
        if (consent === null) return
        try {
          const saveTo = `${tab.folder}/${path}`
          await run.send('restore', () => {
            setRestoring({ path, revision, workspaceId: id })
            return in_workspace(id, 'download_file_revision', { path, revision, saveTo, ...consent })
          })
          tell(id, { type: 'success', text: `r${String(revision)} of ${last_segment(path)} restored` })
          void hostRef.current.refresh(id)
        } catch (failure) {
          if (failure instanceof RunCalledOff) throw failure
          tell(id, { type: 'error', text: command_error_text(failure) })
        } finally {
          setRestoring(null)
        }
      }),
    [agreed, guarded, shownTab, tell],
  )

  const commitRestore = useCallback(
    (hash: string, files: HistoryFileEntry[], mode: 'commit' | 'snapshot', tab: ForTab | null) =>
      guarded(tab, async (tab, run) => {
        const id = tab.id
        const restore = { commitHash: hash, files: files.map((f) => ({ path: f.path, revision: f.revision_number })), mode }
        const consent = await agreed(tab, run, restore)
        if (consent === null) return
        try {
          const n = await run.send('restore', () => {
            setCommitting(id)
            return in_workspace(id, 'download_commit_files', { ...restore, ...consent })
          })
          tell(id, { type: 'success', text: restored_text(n, mode, hash) })
          void hostRef.current.refresh(id)
        } catch (failure) {
          if (failure instanceof RunCalledOff) throw failure
          tell(id, { type: 'error', text: command_error_text(failure) })
        } finally {
          // A failed restore may end without its closing event.
          setProgress(null)
          setCommitting(null)
        }
      }),
    [agreed, guarded, tell],
  )

  const getCommitFiles = useCallback(
    (hash: string, files: HistoryFileEntry[]) => commitRestore(hash, files, 'commit', shownTab()),
    [commitRestore, shownTab],
  )
  const getSnapshot = useCallback((hash: string) => commitRestore(hash, [], 'snapshot', shownTab()), [commitRestore, shownTab])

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
          commitBusy={commitBusy || progress !== null}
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
          onGetRevision={(path, revision) => void restoreRevision(path, revision, dialogTab)}
          onGetCommitFiles={(hash, files) => void commitRestore(hash, files, 'commit', dialogTab)}
        />
      )}
      {progress !== null && (
        <RestoreProgressDialog
          progress={progress}
          onCancel={() => committing !== null && request_cancel('cancel_download', { workspaceId: committing, operation: 'restore' })}
        />
      )}
      {restoring !== null && (
        <RevisionRestoreDialog
          path={restoring.path}
          revision={restoring.revision}
          onCancel={() => request_cancel('cancel_download', { workspaceId: restoring.workspaceId, operation: 'restore' })}
        />
      )}
      {question !== null && (
        <RestoreOverwriteDialog paths={question.paths} workspace={question.workspace} onCancel={() => answer(false)} onConfirm={() => answer(true)} />
      )}
    </>
  )

  return {
    showHistory,
    restoreRevision,
    getCommitFiles,
    getSnapshot,
    isDownloading: revisionBusy || commitBusy || progress !== null,
    layers,
  }
}
