// The user's watches on one repository: files, folders or glob patterns, and
// the events on which the server notifies. Several patterns are collected and
// one watch is created per pattern.
import { Eye, File, Folder, Plus, RefreshCw, Trash2, X } from 'lucide-react'
import { useCallback, useEffect, useRef } from 'react'
import { Button, ErrorBox, INPUT_CLASS, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, usePendingRows, useTarget, useTargetState } from '../lib/use_target'
import { date_time_text } from '../lib/format'
import { invoke_command } from '../shell/shell_api'

export interface WatchEntry {
  id: number
  path_pattern: string
  notify_on: string[]
  created_at: string
}

export const WATCH_EVENTS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'checkin', label: 'Check-in' },
  { value: 'lock', label: 'Lock acquired' },
  { value: 'unlock', label: 'Lock released' },
  { value: 'comment', label: 'New comment' },
  { value: 'review', label: 'Review submitted' },
]

function PatternIcon({ pattern }: { pattern: string }) {
  if (pattern.endsWith('/**')) return <Folder aria-label="folder" className="h-3.5 w-3.5 shrink-0 text-ink-3" />
  if (pattern.includes('*')) return null
  return <File aria-label="file" className="h-3.5 w-3.5 shrink-0 text-ink-3" />
}

function added_text(createdAt: string): string {
  return `Added ${date_time_text(createdAt)}`
}

export function WatchlistPanel({ repoId }: { repoId: number }) {
  // What is chosen and typed belongs to the repository it was chosen for.
  const target = useTarget(repoId)
  const fetch = useCallback(() => invoke_command('list_watches', { repoId }), [repoId])
  const { data, setData, loading, error, setError, reload: load } = useLoad(fetch, { target })
  const watches: WatchEntry[] = Array.isArray(data) ? data : []
  const [patterns, setPatterns] = useTargetState<string[]>(target, [])
  const [search, setSearch] = useTargetState(target, '')
  const [hintsOpen, setHintsOpen] = useTargetState(target, false)
  const [events, setEvents] = useTargetState<string[]>(target, ['checkin'])
  const { pending: busy, run: once } = usePending(target)
  const removing = usePendingRows<number>(target)
  const field = useRef<HTMLInputElement>(null)
  const hints = useRef<HTMLDivElement>(null)

  useEffect(() => {
    if (!hintsOpen) return
    const outside = (e: MouseEvent) => {
      const t = e.target
      if (t instanceof Node && (field.current?.contains(t) || hints.current?.contains(t))) return
      setHintsOpen(false)
    }
    document.addEventListener('mousedown', outside)
    return () => document.removeEventListener('mousedown', outside)
  }, [hintsOpen, setHintsOpen])

  const choose = (text: string) => {
    const pattern = text.trim()
    if (pattern === '') return
    setPatterns((list) => (list.includes(pattern) ? list : [...list, pattern]))
    setSearch('')
    setHintsOpen(false)
    field.current?.focus()
  }

  const tick = (value: string) => setEvents((list) => (list.includes(value) ? list.filter((v) => v !== value) : [...list, value]))

  const add = () =>
    once(async () => {
      if (patterns.length === 0 || events.length === 0) return
      setError('')
      try {
        // The adds the user asked for all go, also once another repository is
        // shown; the list of one no longer shown is not asked for again.
        for (const pathPattern of patterns) await invoke_command('add_watch', { repoId, pathPattern, notifyOn: events })
        if (!target.isCurrent()) return
        setPatterns([])
        setEvents(['checkin'])
        void load()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const remove = (watchId: number) =>
    removing.run(watchId, async () => {
      try {
        await invoke_command('remove_watch', { repoId, watchId })
        setData((list) => (Array.isArray(list) ? list.filter((w) => w.id !== watchId) : list))
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const n = patterns.length
  return (
    <section aria-label="Watchlist" className="flex flex-col gap-4 p-4">
      <header className="flex items-start gap-3">
        <Eye className="mt-0.5 h-5 w-5 shrink-0 text-accent" />
        <div className="flex-1">
          <h2 className="text-lg font-semibold text-ink">Watchlist</h2>
          <p className="text-sm text-ink-3">
            Pick assets or folders to watch - or type a glob pattern (e.g. <code className="font-mono text-ink-2">Content/Characters/*</code>{' '}
            <code className="font-mono text-ink-2">**/*.uasset</code>).
          </p>
        </div>
        <Button tone="secondary" className="px-2 py-1.5" title="Refresh" aria-label="Refresh" onClick={() => void load()}>
          <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
        </Button>
      </header>
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      <div className="flex flex-col gap-3 rounded-lg border border-line-subtle bg-surface p-4">
        <div className="flex flex-col gap-1.5">
          <span className="text-xs font-medium uppercase tracking-wide text-ink-2">Assets to watch</span>
          {n > 0 && (
            <ul aria-label="Chosen patterns" className="flex flex-wrap gap-1.5">
              {patterns.map((p) => (
                <li key={p} className="flex items-center gap-1 rounded-full border border-line bg-subtle px-2 py-0.5 font-mono text-xs text-ink">
                  <PatternIcon pattern={p} />
                  {p}
                  <button
                    type="button"
                    title="Remove"
                    aria-label={`Remove ${p}`}
                    onClick={() => setPatterns((list) => list.filter((q) => q !== p))}
                    className="text-ink-3 hover:text-danger"
                  >
                    <X className="h-3 w-3" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <input
            ref={field}
            className={INPUT_CLASS}
            placeholder="Search assets or folders - or type a glob like **/*.uasset"
            value={search}
            onChange={(e) => {
              setSearch(e.target.value)
              setHintsOpen(true)
            }}
            onFocus={() => setHintsOpen(true)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault()
                if (search.trim() !== '') choose(search)
              } else if (e.key === 'Escape') setHintsOpen(false)
            }}
          />
          {hintsOpen && (
            <div ref={hints} className="rounded-md border border-line bg-page px-3 py-2 text-xs text-ink-3">
              {search !== '' ? 'No matching assets - press Enter to watch this as a glob pattern.' : 'Start typing to find assets, or type a glob pattern.'}
            </div>
          )}
        </div>
        <fieldset className="flex flex-col gap-1.5">
          <legend className="mb-1 text-xs font-medium uppercase tracking-wide text-ink-2">Notify on</legend>
          <div className="flex flex-wrap gap-x-4 gap-y-1">
            {WATCH_EVENTS.map((e) => (
              <label key={e.value} className="flex items-center gap-1.5 text-sm text-ink">
                <input type="checkbox" checked={events.includes(e.value)} onChange={() => tick(e.value)} />
                {e.label}
              </label>
            ))}
          </div>
        </fieldset>
        <div className="flex items-center justify-between gap-3">
          <p className="text-xs text-ink-3">
            {n === 0 ? 'No assets selected.' : `${String(n)} selected - will create ${String(n)} ${n > 1 ? 'watches' : 'watch'}.`}
          </p>
          <Button disabled={busy || n === 0 || events.length === 0} onClick={() => void add()}>
            {busy ? <Spinner /> : <Plus className="h-4 w-4" />} Add {n > 1 ? `${String(n)} watches` : 'watch'}
          </Button>
        </div>
      </div>
      <div className="flex flex-col gap-2">
        <h3 className="text-sm font-semibold text-ink">
          Your watches <span className="font-normal text-ink-3">{watches.length} total</span>
        </h3>
        {loading ? (
          <p className="flex justify-center p-4">
            <Spinner className="h-5 w-5" />
          </p>
        ) : watches.length === 0 ? (
          <p className="text-sm text-ink-3">No watches yet. Pick an asset or folder above to start receiving notifications.</p>
        ) : (
          <ul aria-label="Your watches" className="flex flex-col gap-1.5">
            {watches.map((w) => (
              <li key={w.id} className="flex items-center gap-3 rounded-md border border-line-subtle bg-surface px-3 py-2 text-sm">
                <PatternIcon pattern={w.path_pattern} />
                <span className="min-w-0 flex-1 truncate font-mono text-ink">{w.path_pattern}</span>
                <span className="flex gap-1">
                  {w.notify_on.map((v) => (
                    <span key={v} className="rounded bg-subtle px-1.5 py-0.5 text-xs text-ink-2">
                      {v}
                    </span>
                  ))}
                </span>
                <span className="text-xs text-ink-3">{added_text(w.created_at)}</span>
                <button
                  type="button"
                  title="Remove watch"
                  aria-label={`Remove watch ${w.path_pattern}`}
                  disabled={removing.isPending(w.id)}
                  onClick={() => void remove(w.id)}
                  className="rounded p-1 text-ink-3 hover:text-danger disabled:opacity-50"
                >
                  <Trash2 className="h-4 w-4" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  )
}
