// Pending changes and the texts of the file operations: which files are
// pending, how they fall into changelists, and what a check-in or sync says.
import { count_text, files_count } from '../lib/format'
import { is_mine, is_mine_elsewhere, sort_by_name, type Counts } from './file_tree'
import type { Changelist, CheckoutShortfall, FileEntry, SyncResult } from './types'

export type ChangeType = 'add' | 'edit' | 'delete'

export interface PendingItem {
  entry: FileEntry
  path: string
  changeType: ChangeType
}

export function is_pending(f: FileEntry, deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): boolean {
  // The sets are most often empty: no lookup of the path then (a hundred thousand files).
  if (dismissed.size > 0 && dismissed.has(f.path)) return false
  if (deleted.size > 0 && deleted.has(f.path)) return true
  // An own lock is pending only where it was checked out: one taken in another
  // workspace is not, even when the copy here was edited (it is listed apart).
  return is_mine(f) ? f.status === 'locked' : f.status === 'untracked'
}

function pending_item(f: FileEntry, deleted: ReadonlySet<string>): PendingItem {
  const changeType: ChangeType = deleted.has(f.path) ? 'delete' : f.version === 0 ? 'add' : 'edit'
  return { entry: f, path: f.path, changeType }
}

/** The filter chips' counts and the number of pending files. */
export interface FileCounts extends Counts {
  pending: number
}

/** An own lock held in another workspace: checked out by me, but not in this folder (edited here or not). */
export function is_own_lock_elsewhere(f: FileEntry, deleted: ReadonlySet<string>): boolean {
  return is_mine_elsewhere(f) && !deleted.has(f.path)
}

/** What the tab bar, the file list and the pending panel read of a whole file list. */
export interface PendingSummary {
  counts: FileCounts
  /** The pending items, in the order of the list. */
  items: readonly PendingItem[]
  /** The own locks held in another workspace, in the order of the list. */
  ownElsewhere: readonly FileEntry[]
}

// The tab bar and the file list ask for the counts of the same list at every
// render, and the pending panel for its items each time it is shown: kept per
// list while the marked and dismissed paths stay the same. A list loaded
// again with the same entries is the tab's own list still (the tab store
// keeps it), so its summary is found here too; nothing here keeps a list
// alive after its tab has let it go.
interface Summarised {
  deleted: ReadonlySet<string>
  dismissed: ReadonlySet<string>
  summary: PendingSummary
}
const summaries = new WeakMap<readonly FileEntry[], Summarised>()

/** The counts, pending items and own locks elsewhere of a file list, all in one pass over it. */
export function pending_summary(files: readonly FileEntry[], deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): PendingSummary {
  const known = summaries.get(files)
  if (known !== undefined && known.deleted === deleted && known.dismissed === dismissed) return known.summary
  const summary = summarise(files, deleted, dismissed)
  summaries.set(files, { deleted, dismissed, summary })
  return summary
}

function summarise(files: readonly FileEntry[], deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): PendingSummary {
  const counts: FileCounts = { synced: 0, modified: 0, local_only: 0, server_only: 0, locked: 0, pending: 0 }
  const items: PendingItem[] = []
  const ownElsewhere: FileEntry[] = []
  for (const f of files) {
    if (is_pending(f, deleted, dismissed)) items.push(pending_item(f, deleted))
    if (f.sync_status === 'synced') counts.synced++
    else if (f.sync_status === 'modified') counts.modified++
    else if (f.sync_status === 'local_only') counts.local_only++
    else if (f.sync_status === 'server_only') counts.server_only++
    if (f.is_locked) {
      counts.locked++
      if (is_own_lock_elsewhere(f, deleted)) ownElsewhere.push(f)
    }
  }
  counts.pending = items.length
  return { counts, items, ownElsewhere }
}

/** The counts of a file list, all in one pass over it. */
export function file_counts(files: readonly FileEntry[], deleted: ReadonlySet<string>, dismissed: ReadonlySet<string>): FileCounts {
  return pending_summary(files, deleted, dismissed).counts
}

export interface ChangelistGroup {
  changelist: Changelist
  items: PendingItem[]
}

// What the pending panel derives from a list of items each time it is
// shown, kept with the list as the list itself is kept with the file list.
const grouped = new WeakMap<readonly PendingItem[], { changelists: readonly Changelist[]; groups: ChangelistGroup[] }>()
const by_path_maps = new WeakMap<readonly PendingItem[], Map<string, PendingItem>>()

/** `group_by_changelist`, kept per list of items while the changelists stay the same. */
export function changelist_groups(changelists: readonly Changelist[], items: readonly PendingItem[]): ChangelistGroup[] {
  const known = grouped.get(items)
  if (known !== undefined && known.changelists === changelists) return known.groups
  const groups = group_by_changelist(changelists, items)
  grouped.set(items, { changelists, groups })
  return groups
}

/** The items by path, kept per list of items. */
export function items_by_path(items: readonly PendingItem[]): ReadonlyMap<string, PendingItem> {
  let map = by_path_maps.get(items)
  if (map === undefined) {
    map = new Map(items.map((i) => [i.path, i]))
    by_path_maps.set(items, map)
  }
  return map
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

// A list of items sorted by path in the locale's order, with each path
// lower-cased for the name filter: made once per list (a list of items is
// made again only when the files, marks, dismissals or changelists change).
const by_path = new WeakMap<readonly PendingItem[], { sorted: readonly PendingItem[]; lower: readonly string[] }>()

function sorted_by_path(items: readonly PendingItem[]) {
  let known = by_path.get(items)
  if (known === undefined) {
    const sorted = sort_by_name([...items], (item) => item.path)
    known = { sorted, lower: sorted.map((item) => item.path.toLowerCase()) }
    by_path.set(items, known)
  }
  return known
}

/** Whether the name filter and the change types keep `item` (`lower`: its lower-cased path when at hand). */
export function pending_filter(name: string, types: ReadonlySet<ChangeType>) {
  const needle = name.trim().toLowerCase()
  return (item: PendingItem, lower?: string) =>
    (needle === '' || (lower ?? item.path.toLowerCase()).includes(needle)) && (types.size === 0 || types.has(item.changeType))
}

/** The items the name filter and the change types keep, sorted by path (the same list while nothing is filtered). */
export function filter_pending(items: readonly PendingItem[], name: string, types: ReadonlySet<ChangeType>): readonly PendingItem[] {
  const { sorted, lower } = sorted_by_path(items)
  if (name.trim() === '' && types.size === 0) return sorted
  const keeps = pending_filter(name, types)
  return sorted.filter((item, i) => keeps(item, lower[i]))
}

export interface PendingRow {
  type: 'folder' | 'item'
  depth: number
  name: string
  fullPath: string
  count: number
  expanded: boolean
  /** A folder's items: its own first, then those of its sub-folders (made when first asked for). */
  readonly descendants: string[]
  item?: PendingItem
}

interface PendingFolder {
  name: string
  fullPath: string
  folders: Map<string, PendingFolder>
  items: PendingItem[]
  count: number
}

const NO_DESCENDANTS: string[] = Object.freeze([]) as unknown as string[]

class PendingFolderRow implements PendingRow {
  readonly type = 'folder'
  readonly name: string
  readonly fullPath: string
  readonly count: number
  private paths: string[] | null = null

  constructor(
    private readonly folder: PendingFolder,
    readonly depth: number,
    readonly expanded: boolean,
  ) {
    this.name = folder.name
    this.fullPath = folder.fullPath
    this.count = folder.count
  }

  get descendants(): string[] {
    if (this.paths === null) {
      const paths: string[] = []
      const collect = (f: PendingFolder) => {
        for (const item of f.items) paths.push(item.path)
        for (const sub of f.folders.values()) collect(sub)
      }
      collect(this.folder)
      this.paths = paths
    }
    return this.paths
  }
}

// The tree with every folder open, kept per list of items: the tree of all
// items is the one shown each time the panel opens.
const open_trees = new WeakMap<readonly PendingItem[], readonly PendingRow[]>()

/** The tree of the pending items (already filtered and sorted), flattened; folders start expanded. */
export function pending_tree_rows(items: readonly PendingItem[], collapsed: ReadonlySet<string>): readonly PendingRow[] {
  const open = collapsed.size === 0
  const known = open ? open_trees.get(items) : undefined
  if (known !== undefined) return known
  const root: PendingFolder = { name: '', fullPath: '', folders: new Map(), items: [], count: 0 }
  for (const item of items) {
    const parts = item.path.split('/')
    let at = root
    at.count++
    for (let i = 0; i < parts.length - 1; i++) {
      const name = parts[i] ?? ''
      let next = at.folders.get(name)
      if (next === undefined) {
        next = { name, fullPath: at.fullPath === '' ? name : `${at.fullPath}/${name}`, folders: new Map(), items: [], count: 0 }
        at.folders.set(name, next)
      }
      at = next
      at.count++
    }
    at.items.push(item)
  }
  const rows: PendingRow[] = []
  const walk = (f: PendingFolder, depth: number) => {
    for (const sub of sort_by_name([...f.folders.values()], (s) => s.name)) {
      const expanded = !collapsed.has(sub.fullPath)
      rows.push(new PendingFolderRow(sub, depth, expanded))
      if (expanded) walk(sub, depth + 1)
    }
    for (const item of f.items) {
      rows.push({
        type: 'item',
        depth,
        name: item.path.slice(item.path.lastIndexOf('/') + 1),
        fullPath: item.path,
        count: 0,
        expanded: false,
        descendants: NO_DESCENDANTS,
        item,
      })
    }
  }
  walk(root, 0)
  if (open) open_trees.set(items, rows)
  return rows
}

/**
 * The number of selected items below each folder of the tree, by folder
 * path, counting only the pending items (`byPath`) that `keeps` lets through.
 */
export function selected_per_pending_folder(
  selected: ReadonlySet<string>,
  byPath: ReadonlyMap<string, PendingItem>,
  keeps: (item: PendingItem) => boolean,
): Map<string, number> {
  const counts = new Map<string, number>()
  for (const path of selected) {
    const item = byPath.get(path)
    if (item === undefined || !keeps(item)) continue
    for (let cut = path.indexOf('/'); cut >= 0; cut = path.indexOf('/', cut + 1)) {
      const folder = path.slice(0, cut)
      counts.set(folder, (counts.get(folder) ?? 0) + 1)
    }
  }
  return counts
}

const CODE_ENDINGS = ['.cpp', '.h', '.hpp', '.c', '.cs', '.build.cs', '.target.cs', '.uproject', '.uplugin']

export function is_code_file(path: string): boolean {
  const lower = path.toLowerCase()
  return CODE_ENDINGS.some((ending) => lower.endsWith(ending))
}

export const has_code = (paths: readonly string[]) => paths.some(is_code_file)

export function checkin_success_text(checkedIn: number, deleted: number): string {
  const parts: string[] = []
  if (checkedIn > 0) parts.push(`${files_count(checkedIn)} checked in`)
  if (deleted > 0) parts.push(`${files_count(deleted)} deleted`)
  return `${parts.join(', ')}.`
}

export function checkin_failure_text(text: string): string {
  return text.includes('Upload cancelled') ? 'Upload cancelled by user.' : text
}

// Kept local changes ask for a look (and the offer to replace them); only a
// sync that left nothing behind is a plain success.
export function sync_notice_type(result: SyncResult): 'success' | 'warning' | 'error' {
  if ((result.failed ?? []).length > 0) return 'error'
  return (result.kept ?? []).length > 0 ? 'warning' : 'success'
}

export function sync_notice_text(result: SyncResult, force: boolean): string {
  const label = force ? 'Force sync' : 'Sync'
  const parts: string[] = []
  if (result.downloaded > 0) parts.push(`${files_count(result.downloaded)} updated`)
  if (result.removed > 0) parts.push(`${count_text(result.removed)} removed`)
  const kept = (result.kept ?? []).length
  if (kept > 0) parts.push(`${count_text(kept)} with local changes kept`)
  const failed = result.failed ?? []
  if (failed.length > 0) {
    const done = parts.length > 0 ? ` (${parts.join(', ')})` : ''
    const more = failed.length > 1 ? ` and ${count_text(failed.length - 1)} more` : ''
    return `${label}: ${files_count(failed.length)} failed${done}: ${failed[0]}${more}`
  }
  return parts.length > 0 ? `${label} complete: ${parts.join(', ')}` : `${label}: already up to date`
}

/**
 * The notice of a check-out that did not take every file it asked for: which
 * it did not take, and why; null when it took them all.
 */
export function checkout_notice_text(reply: CheckoutShortfall | null): string | null {
  if (reply === null) return null
  const named = (paths: readonly string[]) => `${paths[0] ?? ''}${paths.length > 1 ? ` and ${count_text(paths.length - 1)} more` : ''}`
  const parts: string[] = []
  if (reply.locked_by_others.length > 0) parts.push(`${files_count(reply.locked_by_others.length)} locked by another user: ${named(reply.locked_by_others)}`)
  if (reply.held_elsewhere.length > 0)
    parts.push(`${files_count(reply.held_elsewhere.length)} checked out by you in another workspace: ${named(reply.held_elsewhere)}`)
  return parts.length > 0 ? `Not checked out: ${parts.join('; ')}` : null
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
  if (n > 1) return `Sync (${count_text(n)} files available)`
  return 'Sync files from server'
}

export const sync_badge = (n: number) => (n > 99 ? '99+' : String(n))

/** The first `shown` of a list of files, and how many more there are. */
export function short_list(paths: readonly string[], shown = 5): { names: string[]; more: number } {
  return { names: paths.slice(0, shown), more: Math.max(0, paths.length - shown) }
}

export function force_sync_texts(count: number): { title: string; text: string; confirm: string } {
  const files = files_count(count)
  if (count === 0)
    return {
      title: 'Force Sync',
      text: 'This will overwrite all local files with the server version. Any unsaved local changes will be lost. Are you sure?',
      confirm: 'Force Sync',
    }
  return {
    title: `Force Sync (${files})`,
    // A forced sync of listed files gives back the user's locks on them (their check-outs end).
    text: `This will overwrite ${count_text(count)} selected file(s) with the server version and give back your locks on them. Any unsaved local changes on these files will be lost. Are you sure?`,
    confirm: `Force Sync ${files}`,
  }
}

/** A file whose work here is not checked in: lost with the workspace's folder. */
export interface UnsentWork {
  path: string
  /** What it holds that the server has not: "checked out, edited", "new", … */
  what: string
}

const edited_here = (f: FileEntry) => f.modified === true || f.sync_status === 'modified'
// Never checked in: only on disk ("local_only" in the full list, "local" in a look at the folder alone).
const new_here = (f: FileEntry) => f.sync_status === 'local_only' || f.status === 'local'

/**
 * The files of a workspace whose work here is not checked in, which deleting
 * its folder loses: edited, new, or checked out here. `looked`: the rows of
 * a look at the folder just now (its files against their baselines), which
 * say what is edited or new; `known`: the rows the tab holds, which say what
 * is checked out here, and what is edited or new when there was no look.
 */
export function unsent_work(known: readonly FileEntry[], looked: readonly FileEntry[] | null): UnsentWork[] {
  const found = new Map<string, { edited: boolean; added: boolean; checkedOut: boolean }>()
  const at = (path: string) => {
    let work = found.get(path)
    if (work === undefined) found.set(path, (work = { edited: false, added: false, checkedOut: false }))
    return work
  }
  for (const f of looked ?? known.filter((k) => k.sync_status !== 'server_only')) {
    if (new_here(f)) at(f.path).added = true
    else if (edited_here(f)) at(f.path).edited = true
  }
  for (const f of known) if (is_mine(f) && f.status === 'locked') at(f.path).checkedOut = true
  const work = [...found].map(([path, w]) => ({
    path,
    what: [w.checkedOut && 'checked out', w.added ? 'new' : w.edited && 'edited'].filter((t) => t !== false).join(', '),
  }))
  return sort_by_name(work, (w) => w.path)
}
