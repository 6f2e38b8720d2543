// What happens in one repository: counters, a 26-week calendar of commits,
// recent check-ins, the most modified directories and a paged timeline. The
// dashboard part refreshes every 30 s; the calendar and the timeline change
// only by the user's actions or the refresh button.
import { useVirtualizer } from '@tanstack/react-virtual'
import { ChevronDown, ChevronRight, GitCommit, RefreshCw } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { COMPACT_INPUT_CLASS, ErrorText, Spinner } from '../components/controls'
import { files_count } from '../lib/format'
import { useLoad } from '../lib/use_load'
import { useTarget, useTargetState } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { calendar_grid, calendar_level, page_count, plural_commits, relative_time } from './activity'

export const ACTIVITY_REFRESH_MS = 30_000
const PAGE_SIZE = 20
const HEATMAP_ROWS = 10

interface RecentCheckin {
  commit_hash: string
  username: string
  message: string
  file_count: number
  created_at: string
}
export interface ActivityDashboard {
  recent_checkins: RecentCheckin[]
  active_locks: unknown[]
  active_users: unknown[]
}
export interface HeatmapEntry {
  path_prefix: string
  change_count: number
}
export interface CalendarEntry {
  date: string
  count: number
}
interface TimelineCommit {
  commit_hash: string
  username: string
  message: string
  file_count: number
  created_at: string
  files: string[]
}
export interface TimelineResponse {
  commits: TimelineCommit[]
  total: number
  page_size: number
}
interface SimpleUserInfo {
  id: number
  username: string
}

const LEVEL_CLASS = ['bg-subtle', 'bg-accent/30', 'bg-accent/60', 'bg-accent'] as const

export function ActivityPanel({ repoId }: { repoId: number }) {
  // Everything shown belongs to the repository: a change of repository drops
  // it (the filters typed stay), and a reply that comes back for the one left
  // is ignored.
  const target = useTarget(repoId)
  const [users, setUsers] = useTargetState<SimpleUserInfo[]>(target, [])
  const [calendarUser, setCalendarUser] = useTargetState<string | null>(target, null)
  const [page, setPage] = useTargetState(target, 1)
  const [userFilter, setUserFilter] = useState('')
  const [pathFilter, setPathFilter] = useState('')
  const [expanded, setExpanded] = useTargetState<string | null>(target, null)

  // Read by the timer and by Refresh: only the latest read's reply is shown.
  // The users who may be chosen for the calendar are read again after each.
  const fetchDashboard = useCallback(async () => {
    const [dash, heat] = await Promise.all([invoke_command('get_activity_dashboard', { repoId }), invoke_command('get_heatmap', { repoId })])
    target.guard(invoke_command('list_users_simple', { repoId })).then(setUsers, () => setUsers([]))
    return { dash, heat }
  }, [repoId, target, setUsers])
  const dashboardLoad = useLoad(fetchDashboard, { target })
  const { reload: loadDashboard, ended: dashboardSettled, error: dashboardError } = dashboardLoad
  const dashboard: ActivityDashboard | null = dashboardLoad.data?.dash ?? null
  const heatmap: HeatmapEntry[] = dashboardLoad.data?.heat ?? []

  // One load per repository, page and filter: a reply for any of them no longer current is dropped.
  const fetchTimeline = useCallback(
    () =>
      invoke_command('get_timeline', {
        repoId,
        user: userFilter === '' ? null : userFilter,
        pathPrefix: pathFilter === '' ? null : pathFilter,
        page,
        pageSize: PAGE_SIZE,
      }),
    [repoId, userFilter, pathFilter, page],
  )
  const timelineLoad = useLoad<TimelineResponse>(fetchTimeline, { target })
  const timeline = timelineLoad.data ?? null

  // The calendar belongs to the repository and the user chosen for it.
  const calendarTarget = useTarget(repoId, calendarUser)
  const fetchCalendar = useCallback(() => invoke_command('get_activity_calendar', { repoId, user: calendarUser }), [repoId, calendarUser])
  const calendarLoad = useLoad(fetchCalendar, { target: calendarTarget })
  const loadCalendar = calendarLoad.reload
  // A failed read shows an empty calendar.
  const calendar: CalendarEntry[] = calendarLoad.error === '' ? (calendarLoad.data ?? []) : []

  useEffect(() => {
    const timer = setInterval(() => void loadDashboard(), ACTIVITY_REFRESH_MS)
    return () => clearInterval(timer)
  }, [loadDashboard])

  const refresh = async () => {
    await loadCalendar()
    await Promise.allSettled([loadDashboard(), timelineLoad.reload()])
  }

  if (!dashboardSettled || !timelineLoad.ended) {
    return (
      <div role="status" aria-label="Loading activity" className="flex justify-center p-10 text-accent">
        <Spinner className="h-6 w-6" />
      </div>
    )
  }

  const pages = timeline ? page_count(timeline.total, timeline.page_size) : 0
  const total = calendar.reduce((sum, e) => sum + e.count, 0)
  const now = new Date()
  const weeks = calendar_grid(calendar, now)
  const topCount = Math.max(1, ...heatmap.map((h) => h.change_count))
  const card = 'rounded-lg border border-line bg-surface p-4'

  return (
    <div className="flex h-full min-h-0 flex-col gap-4 overflow-y-auto pr-1">
      <div className="flex items-center gap-2">
        <h2 className="text-lg font-semibold text-ink">Activity</h2>
        <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void refresh()} className="rounded p-1 text-ink-3 hover:text-ink">
          <RefreshCw aria-hidden className="h-4 w-4" />
        </button>
      </div>
      {dashboardError && (
        <p role="alert" className="rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
          <ErrorText text={dashboardError} />
        </p>
      )}
      {dashboard !== null && (
        <>
          <div className="grid grid-cols-3 gap-3">
            {(
              [
                ['Active Users', dashboard.active_users.length],
                ['Checkins (24h)', dashboard.recent_checkins.length],
                ['Active Locks', dashboard.active_locks.length],
              ] as const
            ).map(([label, value]) => (
              <div key={label} className={card} aria-label={label}>
                <p className="text-xs uppercase tracking-wide text-ink-3">{label}</p>
                <p className="text-2xl font-semibold text-ink">{value}</p>
              </div>
            ))}
          </div>

          <section aria-label="Activity calendar" className={card}>
            <div className="mb-3 flex items-center justify-between">
              <h3 className="text-sm font-semibold text-ink">Activity calendar - {calendarUser ?? 'team'}</h3>
              <span data-testid="calendar-total" className="text-xs text-ink-3">
                {plural_commits(total)} · last 6 months
              </span>
            </div>
            <div className="flex gap-4">
              <ul className="flex max-h-40 w-32 shrink-0 flex-col gap-0.5 overflow-y-auto text-sm">
                {[null, ...users.map((u) => u.username)].map((name) => (
                  <li key={name ?? ''}>
                    <button
                      type="button"
                      aria-pressed={calendarUser === name}
                      onClick={() => setCalendarUser(name)}
                      className={`w-full truncate rounded px-2 py-0.5 text-left ${calendarUser === name ? 'bg-accent/20 text-ink' : 'text-ink-2 hover:bg-subtle'}`}
                    >
                      {name ?? 'Everyone'}
                    </button>
                  </li>
                ))}
              </ul>
              <div className="flex flex-col gap-1 overflow-x-auto pr-4">
                <div className="flex gap-[3px] text-[10px] text-ink-3">
                  {weeks.map((week, w) => (
                    <span key={w} className="w-3 overflow-visible whitespace-nowrap">
                      {week.month ?? ''}
                    </span>
                  ))}
                </div>
                <div data-testid="calendar-grid" className="flex gap-[3px]">
                  {weeks.map((week, w) => (
                    <div key={w} className="flex flex-col gap-[3px]">
                      {week.days.map((day) => (
                        <span
                          key={day.key}
                          data-day={day.key}
                          data-future={day.future || undefined}
                          title={day.future ? undefined : `${day.key}: ${plural_commits(day.count)}`}
                          className={`h-3 w-3 rounded-sm ${day.future ? 'invisible' : LEVEL_CLASS[calendar_level(day.count)]}`}
                        />
                      ))}
                    </div>
                  ))}
                </div>
                <div className="flex items-center gap-1 text-[10px] text-ink-3">
                  Less
                  {LEVEL_CLASS.map((c) => (
                    <span key={c} className={`h-3 w-3 rounded-sm ${c}`} />
                  ))}
                  More
                </div>
              </div>
            </div>
          </section>

          <div className="grid grid-cols-2 gap-3">
            <section aria-label="Recent Checkins" className={card}>
              <h3 className="mb-2 text-sm font-semibold text-ink">Recent Checkins</h3>
              {dashboard.recent_checkins.length === 0 ? (
                <p className="text-sm text-ink-3">No checkins in the last 24h</p>
              ) : (
                <ul className="flex flex-col gap-1.5 text-sm">
                  {dashboard.recent_checkins.map((c) => (
                    <li key={c.commit_hash}>
                      <span className="font-medium text-ink">{c.username}</span>{' '}
                      <span className="text-xs text-ink-3">{relative_time(c.created_at, now.getTime())}</span>
                      <p className="truncate text-xs text-ink-2">
                        {files_count(c.file_count)}{c.message !== '' ? ` - ${c.message}` : ''}
                      </p>
                    </li>
                  ))}
                </ul>
              )}
            </section>
            <section aria-label="Most Modified Directories" className={card}>
              <h3 className="mb-2 text-sm font-semibold text-ink">Most Modified Directories</h3>
              {heatmap.length === 0 ? (
                <p className="text-sm text-ink-3">No data</p>
              ) : (
                <ul className="flex flex-col gap-1.5 text-xs">
                  {heatmap.slice(0, HEATMAP_ROWS).map((h) => (
                    <li key={h.path_prefix} className="flex items-center gap-2">
                      <span className="w-40 truncate font-mono text-ink-2" title={h.path_prefix}>
                        {h.path_prefix}
                      </span>
                      <span className="h-2 flex-1 rounded bg-subtle">
                        <span className="block h-2 rounded bg-accent" style={{ width: `${(h.change_count / topCount) * 100}%` }} />
                      </span>
                      <span className="w-8 text-right text-ink-3">{h.change_count}</span>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </div>
        </>
      )}

      <hr className="border-line" />
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="text-sm font-semibold text-ink">Commit History</h3>
        <input
          aria-label="Filter by user"
          className={`${COMPACT_INPUT_CLASS} w-44`}
          placeholder="Filter by user..."
          value={userFilter}
          onChange={(e) => {
            setUserFilter(e.target.value)
            setPage(1)
          }}
        />
        <input
          aria-label="Filter by path"
          className={`${COMPACT_INPUT_CLASS} w-56`}
          placeholder="Filter by path..."
          value={pathFilter}
          onChange={(e) => {
            setPathFilter(e.target.value)
            setPage(1)
          }}
        />
        {timeline !== null && <span className="text-xs text-ink-3">{plural_commits(timeline.total)}</span>}
      </div>
      {timelineLoad.error && (
        <p role="alert" className="rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
          <ErrorText text={timelineLoad.error} />
        </p>
      )}
      {timelineLoad.loading ? (
        <div className="flex justify-center p-4 text-accent">
          <Spinner />
        </div>
      ) : timeline === null || timeline.commits.length === 0 ? (
        <p className="text-sm text-ink-3">No commits found</p>
      ) : (
        <Timeline commits={timeline.commits} expanded={expanded} onToggle={(h) => setExpanded(expanded === h ? null : h)} />
      )}
      {pages > 1 && (
        <div className="flex items-center justify-center gap-3 text-sm">
          <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)} className="rounded border border-line px-2 py-1 disabled:opacity-40">
            Prev
          </button>
          <span className="text-ink-2">
            Page {page} of {pages}
          </span>
          <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)} className="rounded border border-line px-2 py-1 disabled:opacity-40">
            Next
          </button>
        </div>
      )}
    </div>
  )
}

/** The commits along a vertical line, drawn only within the visible part. */
function Timeline({ commits, expanded, onToggle }: { commits: TimelineCommit[]; expanded: string | null; onToggle: (hash: string) => void }) {
  const scroller = useRef<HTMLDivElement | null>(null)
  const virtualizer = useVirtualizer({
    count: commits.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 64,
    getItemKey: (i) => commits[i]?.commit_hash ?? i,
    overscan: 6,
  })
  return (
    <div ref={scroller} data-testid="timeline" className="max-h-[32rem] min-h-24 overflow-y-auto">
      <div className="relative border-l-2 border-line" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const c = commits[item.index]
          if (c === undefined) return null
          const open = expanded === c.commit_hash
          const more = c.file_count - c.files.length
          return (
            <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="absolute left-0 right-0 pb-2 pl-4" style={{ transform: `translateY(${item.start}px)` }}>
              <button
                type="button"
                data-testid="timeline-commit"
                aria-expanded={open}
                onClick={() => onToggle(c.commit_hash)}
                className="w-full rounded-md border border-line bg-surface px-3 py-2 text-left text-sm hover:border-line-strong"
              >
                <span className="flex items-center gap-2">
                  {open ? <ChevronDown aria-hidden className="h-4 w-4" /> : <ChevronRight aria-hidden className="h-4 w-4" />}
                  <GitCommit aria-hidden className="h-4 w-4 text-accent" />
                  <span className="font-medium text-ink">{c.username}</span>
                  <span className="font-mono text-xs text-ink-3">{c.commit_hash.slice(0, 8)}</span>
                  <span className="ml-auto text-xs text-ink-3">{new Date(c.created_at).toLocaleString()}</span>
                </span>
                <span className="mt-0.5 block truncate text-ink-2">{c.message !== '' ? c.message : files_count(c.file_count)}</span>
                {open && c.files.length > 0 && (
                  <ul className="mt-2 flex flex-col gap-0.5 font-mono text-xs text-ink-2">
                    {c.files.map((f) => (
                      <li key={f}>{f}</li>
                    ))}
                    {more > 0 && <li className="text-ink-3">+{more} more files</li>}
                  </ul>
                )}
              </button>
            </div>
          )
        })}
      </div>
    </div>
  )
}
