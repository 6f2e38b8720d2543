// The file list's derived data: filtering, the folder tree, its flat rows, the
// chip counts, selection by click, and which actions apply to which files.
import type { FileEntry } from './types'

export type FilterKey = 'synced' | 'modified' | 'local_only' | 'server_only' | 'locked'
export const FILTER_KEYS: readonly FilterKey[] = ['synced', 'modified', 'local_only', 'server_only', 'locked']

export const is_mine = (f: FileEntry) => f.is_locked && !f.locked_by
export const is_locked_by_other = (f: FileEntry) => f.is_locked && !!f.locked_by

function matches(f: FileEntry, key: FilterKey): boolean {
  switch (key) {
    case 'synced':
      return f.sync_status === 'synced' && !f.is_locked
    case 'modified':
      return f.sync_status === 'modified'
    case 'local_only':
    case 'server_only':
      return f.sync_status === key
    case 'locked':
      return f.is_locked
  }
}

export function is_filtering(search: string, filters: ReadonlySet<FilterKey>): boolean {
  return search.trim() !== '' || filters.size > 0
}

export function filter_files(files: readonly FileEntry[], search: string, filters: ReadonlySet<FilterKey>): FileEntry[] {
  const needle = search.trim().toLowerCase()
  return files.filter(
    (f) =>
      (needle === '' || f.path.toLowerCase().includes(needle)) &&
      (filters.size === 0 || [...filters].some((key) => matches(f, key))),
  )
}

export type Counts = Record<FilterKey, number>

export function count_files(files: readonly FileEntry[]): Counts {
  const counts: Counts = { synced: 0, modified: 0, local_only: 0, server_only: 0, locked: 0 }
  for (const f of files) {
    if (f.sync_status === 'synced') counts.synced++
    else if (f.sync_status === 'modified') counts.modified++
    else if (f.sync_status === 'local_only') counts.local_only++
    else if (f.sync_status === 'server_only') counts.server_only++
    if (f.is_locked) counts.locked++
  }
  return counts
}

export interface FileTreeNode {
  name: string
  fullPath: string
  isFolder: boolean
  children: FileTreeNode[]
  files: FileTreeNode[]
  fileStatus?: FileEntry
  descendantFilePaths: string[]
}

const compare = new Intl.Collator().compare
const by_name = (a: FileTreeNode, b: FileTreeNode) => compare(a.name, b.name)

function folder(name: string, fullPath: string): FileTreeNode {
  return { name, fullPath, isFolder: true, children: [], files: [], descendantFilePaths: [] }
}

// A file node has no children: one shared empty list each, instead of three
// new arrays per file of a 100,000-file list.
const NO_NODES: FileTreeNode[] = Object.freeze([]) as unknown as FileTreeNode[]
const NO_PATHS: string[] = Object.freeze([]) as unknown as string[]

export function build_file_tree(files: readonly FileEntry[]): FileTreeNode {
  const root = folder('', '')
  // Child lookup by name per folder: a linear search per segment is too slow for 100,000 files.
  const index = new Map<FileTreeNode, Map<string, FileTreeNode>>()
  for (const entry of files) {
    const segments = entry.path.split('/')
    let current = root
    for (let i = 0; i < segments.length - 1; i++) {
      const segment = segments[i] ?? ''
      let children = index.get(current)
      if (children === undefined) index.set(current, (children = new Map()))
      let next = children.get(segment)
      if (next === undefined) {
        next = folder(segment, segments.slice(0, i + 1).join('/'))
        children.set(segment, next)
        current.children.push(next)
      }
      current = next
    }
    current.files.push({
      name: segments[segments.length - 1] ?? '',
      fullPath: entry.path,
      isFolder: false,
      children: NO_NODES,
      files: NO_NODES,
      fileStatus: entry,
      descendantFilePaths: NO_PATHS,
    })
  }
  const finish = (node: FileTreeNode): void => {
    node.children.sort(by_name)
    node.files.sort(by_name)
    const paths: string[] = []
    for (const child of node.children) {
      finish(child)
      for (const p of child.descendantFilePaths) paths.push(p)
    }
    for (const f of node.files) paths.push(f.fullPath)
    node.descendantFilePaths = paths
  }
  finish(root)
  return root
}

export interface FlatRow {
  type: 'folder' | 'file'
  node: FileTreeNode
  depth: number
}

export function flatten_file_tree(root: FileTreeNode, is_expanded: (path: string) => boolean): FlatRow[] {
  const rows: FlatRow[] = []
  const walk = (node: FileTreeNode, depth: number) => {
    for (const child of node.children) {
      rows.push({ type: 'folder', node: child, depth })
      if (is_expanded(child.fullPath)) walk(child, depth + 1)
    }
    for (const f of node.files) rows.push({ type: 'file', node: f, depth })
  }
  walk(root, 0)
  return rows
}

export interface Modifiers {
  shift: boolean
  ctrl: boolean
}

export interface Selection {
  selected: Set<string>
  anchor: string | null
}

/** A click on a file row; `order` is the visible order of the file rows. */
export function click_file(sel: Selection, path: string, mods: Modifiers, order: readonly string[]): Selection {
  let next: Set<string>
  const anchorAt = sel.anchor === null ? -1 : order.indexOf(sel.anchor)
  if (mods.shift && anchorAt >= 0) {
    const at = order.indexOf(path)
    next = mods.ctrl ? new Set(sel.selected) : new Set()
    const [from, to] = anchorAt <= at ? [anchorAt, at] : [at, anchorAt]
    for (let i = from; i <= to; i++) next.add(order[i] ?? '')
  } else if (mods.ctrl) {
    next = new Set(sel.selected)
    if (next.has(path)) next.delete(path)
    else next.add(path)
  } else if (sel.selected.size === 1 && sel.selected.has(path)) {
    next = new Set()
  } else {
    next = new Set([path])
  }
  return { selected: next, anchor: mods.shift ? sel.anchor : path }
}

/** A click on a folder row that holds files (a folder without files only toggles). */
export function click_folder(sel: Selection, paths: readonly string[], mods: Modifiers): Selection {
  const all = paths.length > 0 && paths.every((p) => sel.selected.has(p))
  let next: Set<string>
  if (mods.ctrl) {
    next = new Set(sel.selected)
    for (const p of paths) {
      if (all) next.delete(p)
      else next.add(p)
    }
  } else if (mods.shift) {
    next = new Set(sel.selected)
    for (const p of paths) next.add(p)
  } else if (sel.selected.size === paths.length && all) {
    next = new Set()
  } else {
    next = new Set(paths)
  }
  return { selected: next, anchor: mods.shift ? sel.anchor : (paths[0] ?? null) }
}

export type FileAction = 'checkout' | 'add' | 'checkin' | 'revert' | 'delete' | 'download'

export function eligible(action: FileAction, f: FileEntry, deleted: ReadonlySet<string>): boolean {
  switch (action) {
    case 'checkout':
      return !f.is_locked && f.status !== 'untracked' && f.sync_status !== 'server_only'
    case 'add':
      return f.status === 'untracked'
    case 'checkin':
    case 'revert':
      return is_mine(f) || deleted.has(f.path)
    case 'delete':
      return f.status !== 'untracked' && !deleted.has(f.path) && !is_locked_by_other(f)
    case 'download':
      return f.sync_status === 'server_only'
  }
}

/** The target of "History" for the selected entries, or null when none has history. */
export function history_target(entries: readonly FileEntry[]): { path: string; isFolder: boolean } | null {
  const tracked = entries.filter((f) => f.status !== 'untracked' && f.sync_status !== 'pending')
  const first = tracked[0]
  if (first === undefined) return null
  if (tracked.length === 1) return { path: first.path, isFolder: false }
  const split = tracked.map((f) => f.path.split('/'))
  const head = split[0] ?? []
  const common: string[] = []
  for (let i = 0; i < head.length - 1; i++) {
    const segment = head[i]
    if (!split.every((parts) => parts.length - 1 > i && parts[i] === segment)) break
    common.push(segment ?? '')
  }
  return { path: common.join('/'), isFolder: true }
}

export type StatusIcon = 'deleted' | 'locked' | 'mine' | 'local' | 'modified' | 'server' | 'synced' | 'tracked'

export function status_icon(f: FileEntry, deleted: ReadonlySet<string>): { icon: StatusIcon; tooltip: string } {
  if (deleted.has(f.path)) return { icon: 'deleted', tooltip: 'Marked for delete' }
  if (is_locked_by_other(f)) return { icon: 'locked', tooltip: `Locked by ${f.locked_by ?? ''}` }
  if (is_mine(f)) return { icon: 'mine', tooltip: 'Checked out by you - editable' }
  if (f.sync_status === 'local_only' || f.sync_status === 'pending')
    return { icon: 'local', tooltip: 'Local only - not on the server yet' }
  if (f.sync_status === 'modified') return { icon: 'modified', tooltip: 'Modified / out of date' }
  if (f.sync_status === 'server_only') return { icon: 'server', tooltip: 'On server only - not downloaded' }
  if (f.sync_status === 'synced') return { icon: 'synced', tooltip: 'Synced - tracked, read-only' }
  return { icon: 'tracked', tooltip: 'Tracked' }
}

export function status_badge(f: FileEntry, deleted: ReadonlySet<string>): string {
  if (deleted.has(f.path)) return 'deleted'
  if (is_mine(f)) return 'checked out'
  return f.status
}

/**
 * The paths among `paths` whose sync would cost something: a forced download
 * overwrites local edits (an own check-out, a modified copy) and releases the
 * user's own locks (also on a file not downloaded here yet).
 */
export function paths_at_risk(paths: readonly string[], files: readonly FileEntry[]): string[] {
  const by_path = new Map(files.map((f) => [f.path, f]))
  return paths.filter((p) => {
    const f = by_path.get(p)
    return f !== undefined && (is_mine(f) || f.sync_status === 'modified' || f.modified === true)
  })
}
