// One file's revisions and the text difference between any two of them,
// unified or side by side, coloured by the file's language, with a map of the
// changes beside it. Binary revisions get no text diff (engine assets may open
// the engine's own diff instead) and very long files say they are too large.
import { Columns2, FileClock, Rows3, X } from 'lucide-react'
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { Button, ErrorText, Modal, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useTarget, useTargetState } from '../lib/use_target'
import { request_cancel } from '../shell/cancel'
import { in_workspace } from '../workspace/workspace_core'
import type { HistoryEntry } from '../workspace/types'
import './diff.css'
import { date_time_or_raw } from './history_text'
import {
  change_blocks,
  highlight_line,
  language_of,
  line_diff,
  pair_kind,
  pair_side_by_side,
  type DiffLine,
  type RowKind,
} from './line_diff'

export interface RevisionEntry {
  revision: number
  message: string
  author: string
  created_at: string
  commit: string
}

export interface RevisionContent {
  text: string | null
  size: number
  is_binary: boolean
  too_large: boolean
}

export type DiffState = 'idle' | 'loading' | 'binary' | 'toolarge' | 'ready' | 'nobase'

/** The smallest height of a change mark, in percent of the map. */
const MIN_MARK_PERCENT = 0.6

export const OUTSIDE_WINDOW = '(outside loaded history window)'

/** The most commits the file's history holds; a reply this long may be cut. */
export const FILE_HISTORY_LIMIT = 50

const outside_window = (e: RevisionEntry) => e.commit === '' && e.message === OUTSIDE_WINDOW

/**
 * The base a revision is compared with: the file's own previous revision,
 * the next lower loaded entry (revision numbers count across the repository,
 * so r − 1 is usually another file's). Below the lowest entry of a complete
 * history the empty initial state (0); below the lowest of a cut one, and
 * for a revision outside the loaded window, none is known (null).
 */
export function previous_revision(entries: readonly RevisionEntry[], revision: number, complete: boolean): number | null {
  const loaded = entries.filter((e) => !outside_window(e))
  const at = loaded.findIndex((e) => e.revision === revision)
  if (at < 0) return null
  const below = loaded[at + 1]
  if (below !== undefined) return below.revision
  return complete ? 0 : null
}

/** The file's revisions from its history, highest first; an initial revision beyond the loaded window is added. */
export function revision_entries(history: readonly HistoryEntry[], path: string, initialRevision: number | null): RevisionEntry[] {
  const entries: RevisionEntry[] = []
  for (const h of history) {
    const file = h.files.find((f) => f.path === path)
    if (file !== undefined)
      entries.push({ revision: file.revision_number, message: h.message ?? '', author: h.author, created_at: h.created_at, commit: h.commit_hash })
  }
  if (initialRevision !== null && initialRevision >= 1 && !entries.some((e) => e.revision === initialRevision))
    entries.push({ revision: initialRevision, message: OUTSIDE_WINDOW, author: '', created_at: '', commit: '' })
  return entries.sort((a, b) => b.revision - a.revision)
}

const is_engine_asset = (path: string) => /\.(uasset|umap)$/i.test(path)

export interface FileTimelineDialogProps {
  repoId: number
  /** The tab the revisions are read for (its calls name it): a Cancel stops its downloads only. */
  workspaceId: string
  path: string
  initialRevision?: number | null
  onClose: () => void
}

export function FileTimelineDialog({ repoId, workspaceId, path, initialRevision = null, onClose }: FileTimelineDialogProps) {
  const [entries, setEntries] = useState<RevisionEntry[]>([])
  const [loading, setLoading] = useState(true)
  // None while the selected revision's predecessor is not among the loaded ones.
  const [base, setBase] = useState<number | null>(0)
  const [target, setTarget] = useState(0)
  // The engine diff's failure belongs to the two revisions it compared: it
  // goes with another choice, and one that answers after the choice changed is not shown.
  const [engineError, setEngineError] = useTargetState(useTarget(base, target), '')
  const [lines, setLines] = useState<DiffLine[] | null>(null)
  const [state, setState] = useState<DiffState>('idle')
  const [view, setView] = useState<'unified' | 'split'>('unified')
  const [error, setError] = useState('')
  const [engineBusy, setEngineBusy] = useState(false)
  const [frame, setFrame] = useState({ top: 0, height: 1 })
  const cache = useRef(new Map<number, RevisionContent | null>())
  const requests = useRef(0)
  const area = useRef<HTMLDivElement>(null)
  const mounted = useRef(true)
  useEffect(
    () => () => {
      mounted.current = false
    },
    [],
  )

  const content = useCallback(
    async (revision: number): Promise<RevisionContent | null> => {
      if (revision < 1) return null
      if (cache.current.has(revision)) return cache.current.get(revision) ?? null
      const reply = await in_workspace(workspaceId, 'get_revision_content', { path, revision })
      cache.current.set(revision, reply)
      return reply
    },
    [path, workspaceId],
  )

  const computeDiff = useCallback(
    async (b: number, t: number) => {
      const request = ++requests.current
      setState('loading')
      setLines(null)
      setError('')
      try {
        const to = t >= 1 ? await content(t) : null
        const from = b >= 1 ? await content(b) : null
        if (request !== requests.current || !mounted.current) return
        if (to?.too_large === true || from?.too_large === true) return setState('toolarge')
        if (to?.is_binary === true || from?.is_binary === true) return setState('binary')
        const diff = line_diff(from?.text ?? '', to?.text ?? '')
        if (diff === null) return setState('toolarge')
        setLines(diff)
        setState('ready')
      } catch (failure) {
        if (request !== requests.current || !mounted.current) return
        setError(command_error_text(failure))
        setState('idle')
      }
    },
    [content],
  )

  const complete = useRef(true)
  const select = useCallback(
    (revision: number, list: readonly RevisionEntry[]) => {
      const b = previous_revision(list, revision, complete.current)
      setTarget(revision)
      setBase(b)
      if (b !== null) return void computeDiff(b, revision)
      // Say so rather than guess a base the file may not have.
      requests.current++
      setLines(null)
      setError('')
      setState('nobase')
    },
    [computeDiff],
  )

  // The revisions of the file, loaded again for another file.
  useEffect(() => {
    let live = true
    cache.current = new Map()
    setLoading(true)
    setEntries([])
    in_workspace(workspaceId, 'get_file_history', { path }).then(
      (history) => {
        if (!live) return
        const loaded = Array.isArray(history) ? history : []
        complete.current = loaded.length < FILE_HISTORY_LIMIT
        const list = revision_entries(loaded, path, initialRevision)
        setEntries(list)
        setLoading(false)
        const first = initialRevision !== null && initialRevision >= 1 ? initialRevision : list[0]?.revision
        if (first !== undefined) select(first, list)
      },
      (failure: unknown) => {
        if (!live) return
        setError(command_error_text(failure))
        setLoading(false)
      },
    )
    return () => {
      live = false
    }
    // The initial revision only matters when the dialog opens on a file, and
    // `select` changes with the loaded content, which must not load the list again.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- loaded again only for another file
  }, [repoId, workspaceId, path])

  const language = useMemo(() => language_of(path), [path])
  const html = useMemo(() => (lines ?? []).map((l) => highlight_line(l.line, language)), [lines, language])
  const htmlOf = useMemo(() => {
    const map = new Map<DiffLine, string>()
    ;(lines ?? []).forEach((l, k) => map.set(l, html[k] ?? ''))
    return map
  }, [lines, html])
  const pairs = useMemo(() => pair_side_by_side(lines ?? []), [lines])
  const kinds = useMemo<RowKind[]>(() => (view === 'unified' ? (lines ?? []).map((l) => l.type) : pairs.map(pair_kind)), [lines, pairs, view])
  const blocks = useMemo(() => change_blocks(kinds), [kinds])
  const additions = useMemo(() => (lines ?? []).filter((l) => l.type === 'add').length, [lines])
  const deletions = useMemo(() => (lines ?? []).filter((l) => l.type === 'del').length, [lines])

  // A new diff or view starts at its top.
  useEffect(() => {
    if (area.current) area.current.scrollTop = 0
    setFrame({ top: 0, height: 1 })
  }, [lines, view])

  const onScroll = () => {
    const el = area.current
    if (!el) return
    const total = Math.max(el.scrollHeight, 1)
    setFrame({ top: el.scrollTop / total, height: el.clientHeight / total })
  }

  const jump = (e: React.MouseEvent<HTMLDivElement>) => {
    const el = area.current
    if (!el) return
    const box = e.currentTarget.getBoundingClientRect()
    const f = box.height > 0 ? Math.min(1, Math.max(0, (e.clientY - box.top) / box.height)) : 0
    const top = f * (el.scrollHeight - el.clientHeight)
    if (typeof el.scrollTo === 'function') el.scrollTo({ top, behavior: 'smooth' })
    else el.scrollTop = top
  }

  const engineDiff = async () => {
    setEngineBusy(true)
    setEngineError('')
    try {
      await in_workspace(workspaceId, 'diff_uasset_in_unreal', { path, fromRevision: base ?? 0, toRevision: target })
    } catch (failure) {
      setEngineError(command_error_text(failure))
    } finally {
      if (mounted.current) setEngineBusy(false)
    }
  }

  const code = (line: DiffLine | null) =>
    line === null ? null : (
      <span className="whitespace-pre-wrap break-all" dangerouslySetInnerHTML={{ __html: htmlOf.get(line) || '&nbsp;' }} />
    )

  let diffBody
  if (state === 'loading')
    diffBody = (
      <p className="flex items-center gap-2 p-4 text-sm text-ink-3">
        <Spinner /> Loading diff...
        {/* A slow server holds the revisions as long as it likes: this Cancel ends the preview, and the tab's sync runs on. */}
        <Button tone="secondary" className="ml-2 px-2 py-0.5 text-xs" onClick={() => request_cancel('cancel_download', { workspaceId, operation: 'preview' })}>
          Cancel
        </Button>
      </p>
    )
  else if (state === 'nobase')
    diffBody = (
      <p className="p-4 text-sm text-ink-2">
        The revision before r{target} is older than the loaded history - pick a base revision above.
      </p>
    )
  else if (state === 'binary')
    diffBody = (
      <div className="flex flex-col items-start gap-2 p-4 text-sm text-ink-2">
        <p>Binary file - no inline text diff.</p>
        {/* The engine compares two revisions: without a base there is no button, and no question to pick one the file does not have. */}
        {is_engine_asset(path) &&
          (base !== null && base >= 1 ? (
            <>
              <Button tone="secondary" disabled={engineBusy} onClick={() => void engineDiff()}>
                Open diff in Unreal (r{base} → r{target})
              </Button>
              <p className="text-xs text-ink-3">Opens Unreal's native asset diff (Blueprint graph, etc.). The editor takes a moment to boot.</p>
              {engineError !== '' && <p className="text-xs text-danger">{engineError}</p>}
            </>
          ) : (
            <p className="text-xs text-ink-3">
              {entries.some((e) => e.revision !== target)
                ? `Pick a base revision above - r${String(target)} has no predecessor.`
                : `r${String(target)} is the only revision of this file: there is no other to compare it with.`}
            </p>
          ))}
      </div>
    )
  else if (state === 'toolarge') diffBody = <p className="p-4 text-sm text-ink-2">File too large for an inline diff.</p>
  else if (state === 'idle' && error !== '') diffBody = <p className="p-4 text-sm text-danger"><ErrorText text={error} /></p>
  else if (state === 'ready' && (lines ?? []).length === 0) diffBody = <p className="p-4 text-sm text-ink-3">No textual changes.</p>
  else if (state === 'ready' && view === 'unified')
    diffBody = (
      <table className="diff-code w-full table-fixed border-collapse font-mono text-xs">
        <colgroup>
          <col className="w-12" />
          <col className="w-12" />
          <col className="w-5" />
          <col />
        </colgroup>
        <tbody>
          {(lines ?? []).map((l, k) => (
            <tr key={k} data-kind={l.type} className={l.type === 'add' ? 'bg-success/10' : l.type === 'del' ? 'bg-danger/10' : ''}>
              <td className="select-none px-1 text-right align-top text-ink-3">{l.oldNo ?? ''}</td>
              <td className="select-none px-1 text-right align-top text-ink-3">{l.newNo ?? ''}</td>
              <td className="select-none text-center align-top text-ink-3">{l.type === 'add' ? '+' : l.type === 'del' ? '−' : ''}</td>
              <td className="px-1 align-top text-ink">{code(l)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    )
  else if (state === 'ready')
    diffBody = (
      <table className="diff-code w-full table-fixed border-collapse font-mono text-xs">
        <colgroup>
          <col className="w-12" />
          <col />
          <col className="w-12" />
          <col />
        </colgroup>
        <tbody>
          {pairs.map((p, k) => {
            const leftTint = p.left?.type === 'del' ? 'bg-danger/10' : ''
            const rightTint = p.right?.type === 'add' ? 'bg-success/10' : ''
            return (
              <tr key={k} data-kind={pair_kind(p)}>
                <td className={`select-none px-1 text-right align-top text-ink-3 ${leftTint}`}>{p.left?.oldNo ?? ''}</td>
                <td className={`border-r border-line-subtle px-1 align-top text-ink ${leftTint}`}>{code(p.left)}</td>
                <td className={`select-none px-1 text-right align-top text-ink-3 ${rightTint}`}>{p.right?.newNo ?? ''}</td>
                <td className={`px-1 align-top text-ink ${rightTint}`}>{code(p.right)}</td>
              </tr>
            )
          })}
        </tbody>
      </table>
    )

  const rows = kinds.length
  const toggle = (which: 'unified' | 'split', title: string, Icon: typeof Rows3) => (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={view === which}
      onClick={() => setView(which)}
      className={`rounded p-1.5 ${view === which ? 'bg-accent/20 text-accent' : 'text-ink-3 hover:text-ink'}`}
    >
      <Icon className="h-4 w-4" />
    </button>
  )


  let body
  if (loading)
    body = (
      <div className="flex flex-1 items-center justify-center">
        <Spinner className="h-6 w-6" />
      </div>
    )
  else if (error !== '' && entries.length === 0) body = <p className="p-4 text-sm text-danger"><ErrorText text={error} /></p>
  else
    body = (
      <div className="flex min-h-0 flex-1">
        <ul aria-label="Revisions" className="w-64 shrink-0 overflow-y-auto border-r border-line-subtle">
          {entries.length === 0 && <li className="p-3 text-sm text-ink-3">No history for this file.</li>}
          {entries.map((e) => (
            <li key={e.revision}>
              <button
                type="button"
                aria-current={e.revision === target}
                onClick={() => select(e.revision, entries)}
                className={`flex w-full flex-col gap-0.5 border-b border-line-subtle px-3 py-2 text-left text-xs ${
                  e.revision === target ? 'bg-accent/15' : 'hover:bg-subtle'
                }`}
              >
                <span className="flex justify-between gap-2">
                  <span className="font-mono font-semibold text-ink">r{e.revision}</span>
                  <span className="text-ink-3">{date_time_or_raw(e.created_at)}</span>
                </span>
                <span className="text-ink-2">{e.author}</span>
                {e.message !== '' && (
                  <span className="truncate text-ink-3" title={e.message}>
                    {e.message}
                  </span>
                )}
              </button>
            </li>
          ))}
        </ul>
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2 text-xs text-ink-2">
            <label className="flex items-center gap-1">
              Base
              <select
                aria-label="Base revision"
                value={base ?? ''}
                onChange={(e) => {
                  const b = Number(e.target.value)
                  setBase(b)
                  void computeDiff(b, target)
                }}
                className="rounded border border-line bg-page px-1 py-0.5 text-ink"
              >
                {base === null && (
                  <option value="" disabled>
                    (not loaded)
                  </option>
                )}
                <option value={0}>(initial)</option>
                {entries.map((e) => (
                  <option key={e.revision} value={e.revision}>
                    r{e.revision}
                  </option>
                ))}
              </select>
            </label>
            <span>→</span>
            <select
              aria-label="Target revision"
              value={target}
              onChange={(e) => {
                const t = Number(e.target.value)
                if (base === null) return select(t, entries)
                setTarget(t)
                void computeDiff(base, t)
              }}
              className="rounded border border-line bg-page px-1 py-0.5 text-ink"
            >
              {entries.map((e) => (
                <option key={e.revision} value={e.revision}>
                  r{e.revision}
                </option>
              ))}
            </select>
            {state === 'ready' && (
              <span className="ml-2 font-mono">
                <span className="text-success">+{additions}</span> <span className="text-danger">−{deletions}</span>
              </span>
            )}
            <span className="ml-auto flex gap-1">
              {toggle('unified', 'Unified', Rows3)}
              {toggle('split', 'Side by side', Columns2)}
            </span>
          </div>
          <div className="flex min-h-0 flex-1">
            <div ref={area} data-testid="diff-area" onScroll={onScroll} className="min-w-0 flex-1 overflow-auto">
              {diffBody}
            </div>
            {state === 'ready' && blocks.length > 0 && (
              <div
                data-testid="change-map"
                title="Changes - click to jump"
                onClick={jump}
                className="relative w-3 shrink-0 cursor-pointer border-l border-line-subtle bg-subtle"
              >
                {blocks.map((b) => (
                  <div
                    key={b.start}
                    data-type={b.type}
                    className={`absolute inset-x-0 ${b.type === 'add' ? 'bg-success' : b.type === 'del' ? 'bg-danger' : 'bg-warning'}`}
                    style={{
                      top: `${String((b.start / rows) * 100)}%`,
                      height: `${String(Math.max(((b.end - b.start) / rows) * 100, MIN_MARK_PERCENT))}%`,
                    }}
                  />
                ))}
                <div
                  className="pointer-events-none absolute inset-x-0 border border-ink-3/60"
                  style={{ top: `${String(frame.top * 100)}%`, height: `${String(frame.height * 100)}%` }}
                />
              </div>
            )}
          </div>
        </div>
      </div>
    )

  return (
    <Modal label={`Timeline & diff: ${path}`} onEscape={onClose} onDismiss={onClose} box="flex h-[92vh] w-[95vw] flex-col overflow-hidden rounded-xl border">
        <header className="flex items-center gap-3 border-b border-line-subtle px-4 py-3">
          <FileClock className="h-5 w-5 shrink-0 text-accent" />
          <div className="min-w-0 flex-1">
            <p className="truncate font-mono text-sm font-semibold" title={path}>
              {path}
            </p>
            <p className="text-xs text-ink-3">Timeline &amp; diff</p>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X className="h-5 w-5" />
          </button>
        </header>
        {body}
    </Modal>
  )
}
