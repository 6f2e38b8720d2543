// The History sub-tab: the repository's recent commits, each expandable to
// its files, with the restores of a commit or one file, its discussion, and
// a file's timeline from the revision it had in that commit.
import { ChevronDown, ChevronRight, Download, File, GitCompare, MessageSquare } from 'lucide-react'
import { startTransition, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { Button, ErrorBox, Spinner } from '../components/controls'
import { format_bytes } from '../lib/format'
import type { HistoryEntry, HistoryFileEntry } from '../workspace/types'
import { CommitCommentsThread } from './CommitCommentsThread'
import { FileTimelineDialog } from './FileTimelineDialog'
import { files_count } from '../lib/format'
import { date_time_or_raw, short_hash } from './history_text'

export interface CommitHistoryListProps {
  entries: HistoryEntry[]
  isLoading: boolean
  error: string
  onGetRevision: (path: string, revision: number) => void
  onGetCommitFiles: (commitHash: string, files: HistoryFileEntry[]) => void
  onGetSnapshot: (commitHash: string) => void
  isDownloading: boolean
  repoId: number | null
  /** The tab shown: a timeline's Cancel stops its downloads only. */
  workspaceId: string
  currentUsername: string
}

// A closed commit is at least this high: the first render draws the commits
// that can fill the window.
const ENTRY_MIN_HEIGHT = 48

export function CommitHistoryList(props: CommitHistoryListProps) {
  const { isLoading, error, isDownloading, repoId, workspaceId } = props
  // The commits beyond the window follow as a transition, so that choosing
  // the tab shows the first ones at once. Set in the first render's effects,
  // a plain update would be drawn in the same task, before anything shows.
  const [whole, setWhole] = useState(false)
  useEffect(() => startTransition(() => setWhole(true)), [])
  const entries = whole ? props.entries : props.entries.slice(0, Math.ceil(window.innerHeight / ENTRY_MIN_HEIGHT))
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set())
  const [menuFor, setMenuFor] = useState<string | null>(null)
  const [discussion, setDiscussion] = useState<{ hash: string; message: string } | null>(null)
  const [timeline, setTimeline] = useState<{ path: string; revision: number } | null>(null)
  const menu = useRef<HTMLDivElement>(null)
  const list = useRef<HTMLElement>(null)

  // A restore disables the buttons that start one, the pressed one too, and
  // the browser then drops the focus to the page: it goes to that commit's
  // own row instead, before the browser's next look at the focus.
  useLayoutEffect(() => {
    const at = document.activeElement
    if (!isDownloading || !(at instanceof HTMLButtonElement) || !at.disabled || !list.current?.contains(at)) return
    at.closest('article')?.querySelector<HTMLElement>('[aria-expanded]')?.focus()
  }, [isDownloading])

  useEffect(() => {
    if (menuFor === null) return
    const outside = (e: MouseEvent) => {
      if (menu.current && e.target instanceof Node && menu.current.contains(e.target)) return
      setMenuFor(null)
    }
    document.addEventListener('mousedown', outside)
    return () => document.removeEventListener('mousedown', outside)
  }, [menuFor])

  const toggle = (hash: string) =>
    setExpanded((set) => {
      const next = new Set(set)
      if (!next.delete(hash)) next.add(hash)
      return next
    })

  // The chosen item goes with its menu: the focus goes back to the menu's button first, where a dialog the choice opens gives it back.
  const choose = (run: () => void) => {
    menu.current?.querySelector<HTMLElement>('[aria-haspopup]')?.focus()
    setMenuFor(null)
    run()
  }

  return (
    <section ref={list} aria-label="History" className="flex flex-1 flex-col gap-2 overflow-y-auto p-3">
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      {isLoading && entries.length === 0 && (
        <p className="flex items-center gap-2 text-sm text-ink-3">
          <Spinner /> Loading history...
        </p>
      )}
      {!isLoading && error === '' && entries.length === 0 && (
        <div className="flex flex-col items-center gap-1 p-8 text-center">
          <p className="font-semibold text-ink">No history yet</p>
          <p className="text-sm text-ink-3">Commit history will appear here after your first checkin.</p>
        </div>
      )}
      {entries.map((h) => {
        const open = expanded.has(h.commit_hash)
        const n = h.files.length
        return (
          <article key={h.commit_hash} aria-label={`Commit ${short_hash(h.commit_hash)}`} className="rounded-md border border-line-subtle bg-surface">
            <div
              role="button"
              tabIndex={0}
              aria-expanded={open}
              onClick={() => toggle(h.commit_hash)}
              onKeyDown={(e) => e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ') && toggle(h.commit_hash)}
              className="flex cursor-pointer items-center gap-2 px-3 py-2 text-sm hover:bg-subtle"
            >
              {open ? <ChevronDown className="h-4 w-4 shrink-0 text-ink-3" /> : <ChevronRight className="h-4 w-4 shrink-0 text-ink-3" />}
              <div className="min-w-0 flex-1">
                <p className="truncate text-ink">{h.message || '(no message)'}</p>
                <p className="text-xs text-ink-3">
                  {h.author} · {date_time_or_raw(h.created_at)} · {files_count(n)} · <span className="font-mono">{short_hash(h.commit_hash)}</span>
                </p>
              </div>
              {repoId !== null && (
                <Button
                  tone="secondary"
                  className="px-2.5 py-1 text-xs"
                  title="Comments & reviews"
                  onClick={(e) => {
                    e.stopPropagation()
                    setDiscussion({ hash: h.commit_hash, message: h.message ?? '' })
                  }}
                >
                  <MessageSquare className="h-3.5 w-3.5" /> Discuss
                </Button>
              )}
              <div ref={menuFor === h.commit_hash ? menu : undefined} className="relative" onClick={(e) => e.stopPropagation()}>
                <Button
                  tone="secondary"
                  className="px-2.5 py-1 text-xs"
                  title="Get commit files"
                  aria-haspopup="menu"
                  disabled={isDownloading}
                  onClick={() => setMenuFor(menuFor === h.commit_hash ? null : h.commit_hash)}
                >
                  <Download className="h-3.5 w-3.5" /> Get <ChevronDown className="h-3 w-3" />
                </Button>
                {menuFor === h.commit_hash && (
                  <div role="menu" className="absolute right-0 z-20 mt-1 w-60 rounded-md border border-line bg-surface py-1 text-sm shadow-xl">
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => choose(() => props.onGetSnapshot(h.commit_hash))}
                      className="flex w-full flex-col px-3 py-1.5 text-left hover:bg-subtle"
                    >
                      Full project at this commit
                      <span className="text-xs text-ink-3">All files as of this point</span>
                    </button>
                    {n > 0 && (
                      <button
                        type="button"
                        role="menuitem"
                        onClick={() => choose(() => props.onGetCommitFiles(h.commit_hash, h.files))}
                        className="flex w-full flex-col px-3 py-1.5 text-left hover:bg-subtle"
                      >
                        Commit files only
                        <span className="text-xs text-ink-3">{files_count(n)} from this commit</span>
                      </button>
                    )}
                  </div>
                )}
              </div>
            </div>
            {open && (
              <ul className="border-t border-line-subtle px-3 py-1">
                {h.files.map((f) => (
                  <li key={f.path} className="flex items-center gap-3 py-1 text-xs">
                    <File className="h-3.5 w-3.5 shrink-0 text-ink-3" />
                    <span className="min-w-0 flex-1 truncate font-mono text-ink-2">{f.path}</span>
                    <span className="text-ink-3">{format_bytes(f.file_size)}</span>
                    <span className="font-mono text-ink-3">r{f.revision_number}</span>
                    {repoId !== null && (
                      <Button
                        tone="secondary"
                        className="px-2 py-0.5 text-xs"
                        title={`Diff r${String(f.revision_number)} of ${f.path}`}
                        onClick={() => setTimeline({ path: f.path, revision: f.revision_number })}
                      >
                        <GitCompare className="h-3 w-3" /> Diff
                      </Button>
                    )}
                    <Button
                      tone="secondary"
                      className="px-2 py-0.5 text-xs"
                      // No tooltip while a restore runs: it would stay over the dialog the restore opens.
                      title={isDownloading ? undefined : `Restore r${String(f.revision_number)} of ${f.path}`}
                      disabled={isDownloading}
                      onClick={() => props.onGetRevision(f.path, f.revision_number)}
                    >
                      <Download className="h-3 w-3" /> Get
                    </Button>
                  </li>
                ))}
              </ul>
            )}
          </article>
        )
      })}
      {discussion !== null && repoId !== null && (
        <CommitCommentsThread repoId={repoId} commitHash={discussion.hash} commitMessage={discussion.message} onClose={() => setDiscussion(null)} />
      )}
      {timeline !== null && repoId !== null && (
        <FileTimelineDialog repoId={repoId} workspaceId={workspaceId} path={timeline.path} initialRevision={timeline.revision} onClose={() => setTimeline(null)} />
      )}
    </section>
  )
}
