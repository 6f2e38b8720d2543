// The activity panel's rules that need no screen: the 26-week calendar in
// local dates, relative times and the number of timeline pages.
import { counted } from '../lib/format'

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'] as const
export const CALENDAR_WEEKS = 26

export interface CalendarCell {
  key: string
  count: number
  future: boolean
}

export interface CalendarWeek {
  /** The short month name shown above the week, when its month begins here. */
  month: string | null
  days: CalendarCell[]
}

/** A local date as year-month-day with two-digit month and day. */
export function local_day_key(day: Date): string {
  const m = String(day.getMonth() + 1).padStart(2, '0')
  const d = String(day.getDate()).padStart(2, '0')
  return `${day.getFullYear()}-${m}-${d}`
}

/**
 * 26 weeks of 7 days, Sunday first, the last week holding today. Days are
 * stepped in local calendar days (not 24-hour spans), so a change of
 * daylight saving time never repeats or skips a date.
 */
export function calendar_grid(entries: Array<{ date: string; count: number }>, now: Date): CalendarWeek[] {
  const counts = new Map(entries.map((e) => [e.date, e.count]))
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate())
  const firstOffset = -today.getDay() - (CALENDAR_WEEKS - 1) * 7
  const weeks: CalendarWeek[] = []
  let previousMonth = -1
  for (let w = 0; w < CALENDAR_WEEKS; w++) {
    const days: CalendarCell[] = []
    let weekMonth = -1
    for (let d = 0; d < 7; d++) {
      const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + firstOffset + w * 7 + d)
      if (d === 0) weekMonth = day.getMonth()
      const key = local_day_key(day)
      days.push({ key, count: counts.get(key) ?? 0, future: day.getTime() > today.getTime() })
    }
    weeks.push({ month: weekMonth !== previousMonth ? (MONTHS[weekMonth] ?? null) : null, days })
    previousMonth = weekMonth
  }
  return weeks
}

export function calendar_level(count: number): 0 | 1 | 2 | 3 {
  if (count <= 0) return 0
  if (count <= 2) return 1
  if (count <= 5) return 2
  return 3
}

export function relative_time(createdAt: string, now: number): string {
  const at = new Date(createdAt)
  const ms = now - at.getTime()
  if (ms < 60_000) return 'just now'
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ago`
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h ago`
  return at.toLocaleDateString()
}

export function page_count(total: number, pageSize: number): number {
  return pageSize > 0 ? Math.ceil(total / pageSize) : 0
}

export function plural_commits(n: number): string {
  return counted(n, 'commit', 'commits')
}
