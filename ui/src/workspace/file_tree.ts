// The file list's derived data: filtering, the folder tree, its flat rows, the
// chip counts, selection by click, and which actions apply to which files.
import type { FileEntry } from './types'

export type FilterKey = 'synced' | 'modified' | 'local_only' | 'server_only' | 'locked'
export const FILTER_KEYS: readonly FilterKey[] = ['synced', 'modified', 'local_only', 'server_only', 'locked']

export const is_mine = (f: FileEntry) => f.is_locked && !f.locked_by
export const is_locked_by_other = (f: FileEntry) => f.is_locked && !!f.locked_by
/** The user's own lock with no check-out in this folder (taken in another workspace): the copy here is read-only. */
export const is_mine_elsewhere = (f: FileEntry) => is_mine(f) && f.status !== 'locked'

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

/** The files the search and the chips keep: the list itself when neither is set. */
export function filter_files(files: readonly FileEntry[], search: string, filters: ReadonlySet<FilterKey>): readonly FileEntry[] {
  if (!is_filtering(search, filters)) return files
  const needle = search.trim().toLowerCase()
  return files.filter(
    (f) =>
      (needle === '' || f.path.toLowerCase().includes(needle)) &&
      (filters.size === 0 || [...filters].some((key) => matches(f, key))),
  )
}

export type Counts = Record<FilterKey, number>

export interface FileTreeNode {
  name: string
  fullPath: string
  isFolder: boolean
  /** The sub-folders, sorted by name (a folder sorts them when they are first asked for). */
  readonly children: FileTreeNode[]
  /** The files directly in the folder, sorted by name. */
  readonly files: FileTreeNode[]
  fileStatus?: FileEntry
  /** The number of files in the folder and below it. */
  readonly fileCount: number
  /** Every file in the folder and below it, in display order (made when first asked for). */
  readonly descendantFilePaths: string[]
}

// Names that are printable ASCII sort by a key of their own: the
// collator's order for those characters, read from the collator itself once,
// so a plain comparison of two keys gives the collator's answer without its
// cost (a hundred thousand names). Other names keep the collator.
const collator = new Intl.Collator()
const PRINTABLE_FIRST = 0x20
const PRINTABLE_LAST = 0x7e
const [PRIMARY, IS_UPPER] = (() => {
  const primary = new Uint8Array(128)
  const upper = new Uint8Array(128)
  const chars: string[] = []
  for (let c = PRINTABLE_FIRST; c <= PRINTABLE_LAST; c++) chars.push(String.fromCharCode(c))
  chars.sort(collator.compare)
  const base = new Intl.Collator(undefined, { sensitivity: 'base' })
  let rank = 0
  chars.forEach((ch, i) => {
    if (i > 0 && base.compare(chars[i - 1] ?? '', ch) !== 0) rank++
    // Ranks start above the separator (1) of a key's two parts.
    primary[ch.charCodeAt(0)] = rank + 2
    upper[ch.charCodeAt(0)] = ch !== ch.toLowerCase() ? 1 : 0
  })
  return [primary, upper]
})()

/**
 * The key of a printable ASCII name whose code-unit order is the collator's
 * order: the characters' ranks with case set aside (the collator's first
 * level), then where the case differs, lower before upper (its third
 * level). Null for any other name.
 */
export function sort_key(name: string): string | null {
  const n = name.length
  const codes = new Array<number>(2 * n + 1)
  for (let i = 0; i < n; i++) {
    const c = name.charCodeAt(i)
    if (c < PRINTABLE_FIRST || c > PRINTABLE_LAST) return null
    codes[i] = PRIMARY[c] ?? 0
    codes[n + 1 + i] = (IS_UPPER[c] ?? 0) + 2
  }
  codes[n] = 1
  return String.fromCharCode(...codes)
}

/** Sorts `items` by `name` in the collator's order, with keys where every name has one. */
export function sort_by_name<T>(items: T[], name: (item: T) => string): T[] {
  if (items.length < 2) return items
  const keyed: Array<{ key: string; item: T }> = []
  for (const item of items) {
    const key = sort_key(name(item))
    if (key === null) return items.sort((a, b) => collator.compare(name(a), name(b)))
    keyed.push({ key, item })
  }
  keyed.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))
  for (let i = 0; i < keyed.length; i++) items[i] = (keyed[i] as { item: T }).item
  return items
}

// A file node has no children: one shared empty list each.
const NO_NODES: FileTreeNode[] = Object.freeze([]) as unknown as FileTreeNode[]
const NO_PATHS: string[] = Object.freeze([]) as unknown as string[]

function file_node(entry: FileEntry, name: string): FileTreeNode {
  return { name, fullPath: entry.path, isFolder: false, children: NO_NODES, files: NO_NODES, fileStatus: entry, fileCount: 0, descendantFilePaths: NO_PATHS }
}

// A folder holds its entries as they came; it sorts them, and makes the file
// nodes and the list of paths below it, only when something shows them: a
// first screen of 100,000 files in a hundred folders sorts a hundred names.
class FolderNode implements FileTreeNode {
  readonly isFolder = true
  readonly sub = new Map<string, FolderNode>()
  readonly entries: FileEntry[] = []
  fileCount = 0
  private sortedChildren: FolderNode[] | null = null
  private sortedFiles: FileTreeNode[] | null = null
  private paths: string[] | null = null

  constructor(
    readonly name: string,
    readonly fullPath: string,
  ) {}

  get children(): FileTreeNode[] {
    return (this.sortedChildren ??= sort_by_name([...this.sub.values()], (f) => f.name))
  }

  get files(): FileTreeNode[] {
    const skip = this.fullPath === '' ? 0 : this.fullPath.length + 1
    return (this.sortedFiles ??= sort_by_name(
      this.entries.map((e) => file_node(e, e.path.slice(skip))),
      (f) => f.name,
    ))
  }

  get descendantFilePaths(): string[] {
    if (this.paths === null) {
      const paths: string[] = []
      for (const child of this.children) for (const p of child.descendantFilePaths) paths.push(p)
      for (const f of this.files) paths.push(f.fullPath)
      this.paths = paths
    }
    return this.paths
  }
}

export function build_file_tree(files: readonly FileEntry[]): FileTreeNode {
  const root = new FolderNode('', '')
  // One lookup per file by its folder's whole path; a folder's parents are
  // made when the folder is first met.
  const folders = new Map<string, FolderNode>([['', root]])
  const folder_of = (path: string): FolderNode => {
    let found = folders.get(path)
    if (found !== undefined) return found
    const cut = path.lastIndexOf('/')
    const parent = folder_of(cut < 0 ? '' : path.slice(0, cut))
    const name = cut < 0 ? path : path.slice(cut + 1)
    found = parent.sub.get(name)
    if (found === undefined) {
      found = new FolderNode(name, path)
      parent.sub.set(name, found)
    }
    folders.set(path, found)
    return found
  }
  // The list comes sorted by path: a file is most often in the folder of the
  // file before it, which a comparison of the prefix finds without a new text.
  let last = root
  for (const entry of files) {
    const path = entry.path
    const cut = path.lastIndexOf('/')
    const lastPath = last.fullPath
    if (cut < 0) last = root
    else if (cut !== lastPath.length || !path.startsWith(lastPath)) last = folder_of(path.slice(0, cut))
    last.entries.push(entry)
  }
  const total = (node: FolderNode): number => {
    let n = node.entries.length
    for (const sub of node.sub.values()) n += total(sub)
    node.fileCount = n
    return n
  }
  total(root)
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

export type StatusIcon = 'deleted' | 'locked' | 'elsewhere' | 'mine' | 'local' | 'modified' | 'server' | 'synced' | 'tracked'

export function status_icon(f: FileEntry, deleted: ReadonlySet<string>): { icon: StatusIcon; tooltip: string } {
  if (deleted.has(f.path)) return { icon: 'deleted', tooltip: 'Marked for delete' }
  if (is_locked_by_other(f)) return { icon: 'locked', tooltip: `Locked by ${f.locked_by ?? ''}` }
  if (is_mine_elsewhere(f)) return { icon: 'elsewhere', tooltip: 'Locked by you in another workspace' }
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
