// Pending changes and the texts of the file operations: which files are
// pending, how they fall into changelists, and what a check-in or sync says.
import { is_mine, is_mine_elsewhere, type Counts } from './file_tree'
import type { Changelist, FileEntry, SyncResult } from './types'

export type ChangeType = 'add' | 'edit' | 'delete'

export interface PendingItem {
  entry: FileEntry
  path: string
  changeType: ChangeType
}

export function is_pending(f: FileEntry, deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): boolean {
  // The sets are most often empty: no lookup of the path then (a hundred thousand files).
  if (dismissed.size > 0 && dismissed.has(f.path)) return false
  return (
    (deleted.size > 0 && deleted.has(f.path)) || (is_mine(f) && (f.status === 'locked' || f.modified === true)) || f.status === 'untracked'
  )
}

export function pending_items(
  files: readonly FileEntry[],
  deleted: ReadonlySet<string>,
  dismissed: ReadonlySet<string>,
): PendingItem[] {
  const items: PendingItem[] = []
  for (const f of files) {
    if (!is_pending(f, deleted, dismissed)) continue
    const changeType: ChangeType = deleted.has(f.path) ? 'delete' : f.version === 0 ? 'add' : 'edit'
    items.push({ entry: f, path: f.path, changeType })
  }
  return items
}

/** The filter chips' counts and the number of pending files. */
export interface FileCounts extends Counts {
  pending: number
}

// The tab bar and the file list ask for the counts of the same list at every
// render: kept per list while the marked and dismissed paths stay the same.
const counted = new WeakMap<
  readonly FileEntry[],
  { deleted: ReadonlySet<string>; dismissed: ReadonlySet<string>; counts: FileCounts }
>()

/** The counts of a file list, all in one pass over it. */
export function file_counts(files: readonly FileEntry[], deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): FileCounts {
  const known = counted.get(files)
  if (known !== undefined && known.deleted === deleted && known.dismissed === dismissed) return known.counts
  const counts: FileCounts = { synced: 0, modified: 0, local_only: 0, server_only: 0, locked: 0, pending: 0 }
  for (const f of files) {
    if (f.sync_status === 'synced') counts.synced++
    else if (f.sync_status === 'modified') counts.modified++
    else if (f.sync_status === 'local_only') counts.local_only++
    else if (f.sync_status === 'server_only') counts.server_only++
    if (f.is_locked) counts.locked++
    if (is_pending(f, deleted, dismissed)) counts.pending++
  }
  counted.set(files, { deleted, dismissed, counts })
  return counts
}

/** An own lock held in another workspace: checked out by me, but neither writable here nor changed. */
export function is_own_lock_elsewhere(f: FileEntry, deleted: ReadonlySet<string>): boolean {
  return is_mine_elsewhere(f) && f.modified !== true && !deleted.has(f.path)
}

export interface ChangelistGroup {
  changelist: Changelist
  items: PendingItem[]
}

export function group_by_changelist(changelists: readonly Changelist[], items: readonly PendingItem[]): ChangelistGroup[] {
  const by_path = new Map(items.map((item) => [item.path, item]))
  const placed = new Set<string>()
  const groups = changelists.map((changelist) => {
    const own: PendingItem[] = []
    for (const path of changelist.files) {
      const item = by_path.get(path)
      if (item === undefined || placed.has(path)) continue
      placed.add(path)
      own.push(item)
    }
    return { changelist, items: own }
  })
  let fallback = groups.find((g) => g.changelist.id === 0)
  if (fallback === undefined) {
    fallback = { changelist: { id: 0, name: 'Default', description: '', files: [] }, items: [] }
    groups.unshift(fallback)
  }
  for (const item of items) if (!placed.has(item.path)) fallback.items.push(item)
  return groups
}

const compare = new Intl.Collator().compare

export function filter_pending(items: readonly PendingItem[], name: string, types: ReadonlySet<ChangeType>): PendingItem[] {
  const needle = name.trim().toLowerCase()
  return items
    .filter((item) => (needle === '' || item.path.toLowerCase().includes(needle)) && (types.size === 0 || types.has(item.changeType)))
    .sort((a, b) => compare(a.path, b.path))
}

export interface PendingRow {
  type: 'folder' | 'item'
  depth: number
  name: string
  fullPath: string
  count: number
  expanded: boolean
  descendants: string[]
  item?: PendingItem
}

interface PendingFolder {
  name: string
  fullPath: string
  folders: Map<string, PendingFolder>
  items: PendingItem[]
}

/** The tree of the pending items (already filtered and sorted), flattened; folders start expanded. */
export function pending_tree_rows(items: readonly PendingItem[], collapsed: ReadonlySet<string>): PendingRow[] {
  const root: PendingFolder = { name: '', fullPath: '', folders: new Map(), items: [] }
  for (const item of items) {
    const parts = item.path.split('/')
    let at = root
    for (let i = 0; i < parts.length - 1; i++) {
      const name = parts[i] ?? ''
      let next = at.folders.get(name)
      if (next === undefined) {
        next = { name, fullPath: at.fullPath === '' ? name : `${at.fullPath}/${name}`, folders: new Map(), items: [] }
        at.folders.set(name, next)
      }
      at = next
    }
    at.items.push(item)
  }
  const descendants = (f: PendingFolder): string[] => [
    ...f.items.map((i) => i.path),
    ...[...f.folders.values()].flatMap(descendants),
  ]
  const rows: PendingRow[] = []
  const walk = (f: PendingFolder, depth: number) => {
    const subs = [...f.folders.values()].sort((a, b) => compare(a.name, b.name))
    for (const sub of subs) {
      const paths = descendants(sub)
      const expanded = !collapsed.has(sub.fullPath)
      rows.push({ type: 'folder', depth, name: sub.name, fullPath: sub.fullPath, count: paths.length, expanded, descendants: paths })
      if (expanded) walk(sub, depth + 1)
    }
    for (const item of f.items) {
      rows.push({
        type: 'item',
        depth,
        name: item.path.split('/').pop() ?? item.path,
        fullPath: item.path,
        count: 0,
        expanded: false,
        descendants: [],
        item,
      })
    }
  }
  walk(root, 0)
  return rows
}

const CODE_ENDINGS = ['.cpp', '.h', '.hpp', '.c', '.cs', '.build.cs', '.target.cs', '.uproject', '.uplugin']

export function is_code_file(path: string): boolean {
  const lower = path.toLowerCase()
  return CODE_ENDINGS.some((ending) => lower.endsWith(ending))
}

export const has_code = (paths: readonly string[]) => paths.some(is_code_file)

export function checkin_success_text(checkedIn: number, deleted: number): string {
  const parts: string[] = []
  if (checkedIn > 0) parts.push(`${String(checkedIn)} file(s) checked in`)
  if (deleted > 0) parts.push(`${String(deleted)} file(s) deleted`)
  return `${parts.join(', ')}.`
}

export function checkin_failure_text(text: string): string {
  return text.includes('Upload cancelled') ? 'Upload cancelled by user.' : text
}

export function sync_notice_text(result: SyncResult, force: boolean): string {
  const label = force ? 'Force sync' : 'Sync'
  const parts: string[] = []
  if (result.downloaded > 0) parts.push(`${String(result.downloaded)} file${result.downloaded === 1 ? '' : 's'} updated`)
  if (result.removed > 0) parts.push(`${String(result.removed)} removed`)
  const failed = result.failed ?? []
  if (failed.length > 0) {
    const done = parts.length > 0 ? ` (${parts.join(', ')})` : ''
    const more = failed.length > 1 ? ` and ${String(failed.length - 1)} more` : ''
    return `${label}: ${String(failed.length)} file${failed.length === 1 ? '' : 's'} failed${done}: ${failed[0]}${more}`
  }
  return parts.length > 0 ? `${label} complete: ${parts.join(', ')}` : `${label}: already up to date`
}

export function format_eta(seconds: number): string {
  if (seconds < 60) return `${String(Math.round(seconds))}s`
  if (seconds < 3600) {
    const m = Math.floor(seconds / 60)
    return `${String(m)}m ${String(Math.round(seconds - m * 60))}s`
  }
  const h = Math.floor(seconds / 3600)
  return `${String(h)}h ${String(Math.floor((seconds - h * 3600) / 60))}m`
}

const trim_zeros = (n: number, digits: number) => String(Number(n.toFixed(digits)))

export function format_bit_rate(bytesPerSecond: number): string {
  const b = bytesPerSecond * 8
  if (b < 1_000_000) return `${trim_zeros(b / 1000, 1)} Kbit/s`
  if (b < 1_000_000_000) return `${trim_zeros(b / 1_000_000, 1)} Mbit/s`
  return `${trim_zeros(b / 1_000_000_000, 2)} Gbit/s`
}

export function sync_button_title(n: number): string {
  if (n === 1) return 'Sync (1 file available)'
  if (n > 1) return `Sync (${String(n)} files available)`
  return 'Sync files from server'
}

export const sync_badge = (n: number) => (n > 99 ? '99+' : String(n))

export function force_sync_texts(count: number): { title: string; text: string; confirm: string } {
  const files = count === 1 ? '1 file' : `${String(count)} files`
  if (count === 0)
    return {
      title: 'Force Sync',
      text: 'This will overwrite all local files with the server version. Any unsaved local changes will be lost. Are you sure?',
      confirm: 'Force Sync',
    }
  return {
    title: `Force Sync (${files})`,
    text: `This will overwrite ${String(count)} selected file(s) with the server version. Any unsaved local changes on these files will be lost. Are you sure?`,
    confirm: `Force Sync ${files}`,
  }
}
