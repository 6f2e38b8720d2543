// The task board's rules that need no screen: filtering, grouping, chip
// colours, due-date states and the positions of a column reorder.
import type { TaskCardInfo, TaskColumnInfo } from './types'

export const PRIORITIES = ['urgent', 'high', 'normal', 'low'] as const

export interface BoardFilters {
  search: string
  priority: string
  label: string
  mine: boolean
}

export const NO_FILTERS: BoardFilters = { search: '', priority: '', label: '', mine: false }

export function upsert_task(tasks: TaskCardInfo[], task: TaskCardInfo): TaskCardInfo[] {
  const at = tasks.findIndex((t) => t.id === task.id)
  if (at < 0) return [...tasks, task]
  const next = tasks.slice()
  next[at] = task
  return next
}

export function remove_task(tasks: TaskCardInfo[], id: number): TaskCardInfo[] {
  return tasks.filter((t) => t.id !== id)
}

export function sorted_columns(columns: TaskColumnInfo[]): TaskColumnInfo[] {
  return columns.slice().sort((a, b) => a.position - b.position)
}

/** Every label used on the board, once each, sorted. */
export function board_labels(tasks: TaskCardInfo[]): string[] {
  return [...new Set(tasks.flatMap((t) => t.labels))].sort()
}

export function passes(task: TaskCardInfo, filters: BoardFilters, user: string): boolean {
  if (filters.mine && !task.assignees.some((a) => a.username === user)) return false
  if (filters.search !== '' && !task.title.toLowerCase().includes(filters.search.toLowerCase())) return false
  if (filters.priority !== '' && task.priority !== filters.priority) return false
  if (filters.label !== '' && !task.labels.includes(filters.label)) return false
  return true
}

/**
 * The cards of each column that pass the filters, in the board's order. It
 * runs over every card of the board before the first one is drawn, mostly
 * with no filter set and on code not yet compiled: the loop reads only the
 * card's column then, and looks a column's list up only when the column
 * changes from the card before (a column's cards mostly come together).
 */
export function cards_by_column(tasks: TaskCardInfo[], filters: BoardFilters, user: string): Map<number, TaskCardInfo[]> {
  const out = new Map<number, TaskCardInfo[]>()
  const filtered = filters.mine || filters.search !== '' || filters.priority !== '' || filters.label !== ''
  let columnId: number | undefined
  let list: TaskCardInfo[] = []
  for (let i = 0; i < tasks.length; i++) {
    const task = tasks[i] as TaskCardInfo
    if (filtered && !passes(task, filters, user)) continue
    if (task.column_id !== columnId) {
      columnId = task.column_id
      const known = out.get(columnId)
      if (known === undefined) out.set(columnId, (list = []))
      else list = known
    }
    list.push(task)
  }
  return out
}

export interface CardGroup {
  name: string
  cards: TaskCardInfo[]
}

/** Cards grouped by their first assignee, groups in the order their first card comes. */
export function group_by_assignee(cards: TaskCardInfo[]): CardGroup[] {
  const groups = new Map<string, CardGroup>()
  for (const card of cards) {
    const name = card.assignees[0]?.username ?? 'Unassigned'
    let group = groups.get(name)
    if (group === undefined) groups.set(name, (group = { name, cards: [] }))
    group.cards.push(card)
  }
  return [...groups.values()]
}

const FIXED_LABELS: Record<string, string> = {
  bug: 'bg-red-500/15 text-red-800 dark:text-red-300',
  request: 'bg-sky-500/15 text-sky-800 dark:text-sky-300',
  art: 'bg-pink-500/15 text-pink-800 dark:text-pink-300',
  code: 'bg-indigo-500/15 text-indigo-800 dark:text-indigo-300',
  blueprint: 'bg-blue-500/15 text-blue-800 dark:text-blue-300',
  design: 'bg-violet-500/15 text-violet-800 dark:text-violet-300',
  qa: 'bg-amber-500/15 text-amber-800 dark:text-amber-300',
}

export const HASHED_LABELS = [
  'bg-teal-500/15 text-teal-800 dark:text-teal-300',
  'bg-lime-500/15 text-lime-800 dark:text-lime-300',
  'bg-orange-500/15 text-orange-800 dark:text-orange-300',
  'bg-cyan-500/15 text-cyan-800 dark:text-cyan-300',
  'bg-fuchsia-500/15 text-fuchsia-800 dark:text-fuchsia-300',
  'bg-emerald-500/15 text-emerald-800 dark:text-emerald-300',
] as const

/** The colour number of a label without a fixed colour: a 32-bit hash of its UTF-16 units. */
export function label_hash_index(label: string): number {
  let h = 0
  for (let i = 0; i < label.length; i++) h = (Math.imul(h, 31) + label.charCodeAt(i)) >>> 0
  return h % HASHED_LABELS.length
}

export function label_class(label: string): string {
  return FIXED_LABELS[label.toLowerCase()] ?? HASHED_LABELS[label_hash_index(label)] ?? HASHED_LABELS[0]
}

export const PRIORITY_CLASS: Record<string, string> = {
  urgent: 'bg-danger text-ink-inverse',
  high: 'bg-warning/15 text-warning',
  normal: 'bg-subtle text-ink-2',
  low: 'bg-transparent text-ink-3',
}

export type DueState = 'done' | 'overdue' | 'soon' | 'plain'

const DUE_SOON_MS = 172_800_000

/** The due date read as a moment, or null when it does not read as a date. */
export function due_moment(due: string | null): Date | null {
  if (due === null || due === '') return null
  const at = new Date(due)
  return Number.isNaN(at.getTime()) ? null : at
}

export function due_state(due: Date, columnDone: boolean, now: number): DueState {
  if (columnDone) return 'done'
  const left = due.getTime() - now
  if (left < 0) return 'overdue'
  if (left < DUE_SOON_MS) return 'soon'
  return 'plain'
}

/**
 * The positions after dropping column `dragged` on column `target`: the
 * dragged one takes the target's place in the order by position, and the
 * columns are numbered 0, 1, 2… Returns the columns in their new order and
 * those whose position changed.
 */
export function reorder_columns(
  columns: TaskColumnInfo[],
  dragged: number,
  target: number,
): { columns: TaskColumnInfo[]; changed: TaskColumnInfo[] } {
  const order = sorted_columns(columns)
  const to = order.findIndex((c) => c.id === target)
  const from = order.findIndex((c) => c.id === dragged)
  if (to < 0 || from < 0 || dragged === target) return { columns, changed: [] }
  const [moved] = order.splice(from, 1)
  if (moved === undefined) return { columns, changed: [] }
  order.splice(to, 0, moved)
  const renumbered = order.map((c, position) => ({ ...c, position }))
  const before = new Map(columns.map((c) => [c.id, c.position]))
  return { columns: renumbered, changed: renumbered.filter((c) => before.get(c.id) !== c.position) }
}

/** Initials of a user's badge. */
export function initials(username: string): string {
  return username.slice(0, 2).toUpperCase()
}

/** An image URL from attachment bytes (a list of byte values). */
export function image_url(bytes: number[], mime?: string): string | null {
  if (typeof URL.createObjectURL !== 'function') return null
  return URL.createObjectURL(new Blob([new Uint8Array(bytes)], mime ? { type: mime } : {}))
}

export function release_url(url: string): void {
  if (typeof URL.revokeObjectURL === 'function') URL.revokeObjectURL(url)
}
