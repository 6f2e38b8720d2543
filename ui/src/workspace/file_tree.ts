// The file list's derived data: filtering, the folder tree, its flat rows, the
// chip counts, selection by click, and which actions apply to which files.
import type { FileEntry } from './types'

export type FilterKey = 'synced' | 'modified' | 'local_only' | 'server_only' | 'locked'
export const FILTER_KEYS: readonly FilterKey[] = ['synced', 'modified', 'local_only', 'server_only', 'locked']

export const is_mine = (f: FileEntry) => f.is_locked && !f.locked_by
export const is_locked_by_other = (f: FileEntry) => f.is_locked && !!f.locked_by
/** The user's own lock with no check-out in this folder (taken in another workspace), whatever the copy here holds. */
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

/**
 * What the search and the chips keep: a file whose lower-cased path holds the
 * trimmed, lower-cased search text and that matches any chip that is on.
 * `lower` is the file's lower-cased path when the caller has it at hand.
 */
export class FileFilter {
  readonly needle: string
  private readonly keys: readonly FilterKey[]

  constructor(search: string, filters: ReadonlySet<FilterKey>) {
    this.needle = search.trim().toLowerCase()
    this.keys = [...filters]
  }

  /** Whether any chip is on. */
  get byStatus(): boolean {
    return this.keys.length > 0
  }

  keeps_status(f: FileEntry): boolean {
    return this.keys.length === 0 || this.keys.some((key) => matches(f, key))
  }

  keeps(f: FileEntry, lower?: string): boolean {
    return (this.needle === '' || (lower ?? f.path.toLowerCase()).includes(this.needle)) && this.keeps_status(f)
  }
}

export type Counts = Record<FilterKey, number>

/** What a row of the list shows of a folder or a file. */
export interface FlatNode {
  name: string
  fullPath: string
  isFolder: boolean
  fileStatus?: FileEntry
  /** The number of files in the folder and below it (those the filter keeps, in a filtered list). */
  readonly fileCount: number
  /** Every such file, in display order (made when first asked for). */
  readonly descendantFilePaths: string[]
}

/** A folder as the place of its own files. */
export interface FileHolder {
  readonly fullPath: string
  /** The entry of the file at `path` when it is directly in this folder. */
  entry(path: string): FileEntry | undefined
}

export interface FileTreeNode extends FlatNode {
  /** The sub-folders, sorted by name (a folder sorts them when they are first asked for). */
  readonly children: FileTreeNode[]
  /** The files directly in the folder, sorted by name. */
  readonly files: FileTreeNode[]
}

/**
 * The whole list as a tree, with what the screen derives from it once per
 * list rather than at each key or click: the entries by path, and for the
 * search the folders' sorted names, their files' lower-cased paths and rows.
 */
export interface FileTree extends FileTreeNode {
  /** The entry of the file at `path`, or undefined when the list has none. */
  find(path: string): FileEntry | undefined
  /**
   * The folder that would hold the file at `path` directly (the root, whose
   * path is "", for a path without a folder), or undefined when the list has
   * no such folder; its `entry` is what `find` gives.
   */
  holder(path: string): FileHolder | undefined
  /** The rows of the files `filter` keeps, with every folder open, and their number. */
  filtered(filter: FileFilter): { rows: FlatRow[]; count: number }
  /** Prepares the next folders for `filtered` and `find` for about `ms` milliseconds; true once every folder is. */
  prepare(ms: number): boolean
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
// nodes, their rows and the list of paths below it, only when something shows
// them: a first screen of 100,000 files in a hundred folders sorts a hundred
// names. What it made stays for the life of the list.
class FolderNode implements FileTreeNode {
  readonly isFolder = true
  readonly sub = new Map<string, FolderNode>()
  readonly entries: FileEntry[] = []
  fileCount = 0
  private sortedChildren: FolderNode[] | null = null
  private sortedFiles: FileTreeNode[] | null = null
  private paths: string[] | null = null
  private rows: FlatRow[] | null = null
  private lowerPaths: string[] | null = null
  private byPath: Map<string, FileEntry> | null = null
  private ownRow: FlatRow | null = null

  constructor(
    readonly name: string,
    readonly fullPath: string,
    /** The depth of the folder's row (the root's is -1). */
    readonly depth: number,
  ) {}

  get children(): FolderNode[] {
    return (this.sortedChildren ??= sort_by_name([...this.sub.values()], (f) => f.name))
  }

  /** The folder's own row. */
  get row(): FlatRow {
    return (this.ownRow ??= { type: 'folder', node: this, depth: this.depth })
  }

  /** The rows of the files directly in the folder, in the order of `files`. */
  get fileRows(): FlatRow[] {
    return (this.rows ??= this.files.map((node) => ({ type: 'file', node, depth: this.depth + 1 })))
  }

  /** The lower-cased paths of the files directly in the folder, in the order of `files`. */
  get lowerFilePaths(): string[] {
    return (this.lowerPaths ??= this.files.map((f) => f.fullPath.toLowerCase()))
  }

  /**
   * The entry of the file at `path` when it is directly in the folder. Keyed
   * by the whole path, the very text the rows and the selection hold: a
   * lookup makes no new text, and hashes none it has hashed before.
   */
  entry(path: string): FileEntry | undefined {
    return this.entriesByPath.get(path)
  }

  /** The entries of the files directly in the folder, by path. */
  get entriesByPath(): Map<string, FileEntry> {
    if (this.byPath === null) {
      const byPath = new Map<string, FileEntry>()
      for (const e of this.entries) byPath.set(e.path, e)
      this.byPath = byPath
    }
    return this.byPath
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

// A folder of the filtered list: the files below it that the filter keeps.
class FilteredFolder implements FlatNode {
  readonly isFolder = true
  readonly name: string
  readonly fullPath: string
  private paths: string[] | null = null

  constructor(
    private readonly folder: FolderNode,
    private readonly filter: FileFilter,
    readonly fileCount: number,
  ) {
    this.name = folder.name
    this.fullPath = folder.fullPath
  }

  get descendantFilePaths(): string[] {
    if (this.paths === null) {
      const paths: string[] = []
      const walk = (folder: FolderNode) => {
        for (const child of folder.children) walk(child)
        const lower = folder.lowerFilePaths
        folder.files.forEach((f, i) => {
          if (this.filter.keeps(f.fileStatus as FileEntry, lower[i])) paths.push(f.fullPath)
        })
      }
      walk(this.folder)
      this.paths = paths
    }
    return this.paths
  }
}

class RootNode extends FolderNode implements FileTree {
  // Every folder by its path, the root as "".
  readonly folders: Map<string, FolderNode> = new Map([['', this]])
  // The folders `prepare` has yet to visit, the next one last.
  private unprepared: FolderNode[] | null = null
  // The folder `holder` found last: the paths of a selection come folder by
  // folder, and a ticked folder's thousands of files need no text cut out of
  // each path to find it.
  private lastHolder: FolderNode = this

  constructor() {
    super('', '', -1)
  }

  holder(path: string): FolderNode | undefined {
    const cut = path.lastIndexOf('/')
    if (cut < 0) return this
    const last = this.lastHolder
    if (cut === last.fullPath.length && path.startsWith(last.fullPath)) return last
    const found = this.folders.get(path.slice(0, cut))
    if (found !== undefined) this.lastHolder = found
    return found
  }

  find(path: string): FileEntry | undefined {
    return this.holder(path)?.entry(path)
  }

  filtered(filter: FileFilter): { rows: FlatRow[]; count: number } {
    const rows: FlatRow[] = []
    const { needle } = filter
    const pathOnly = !filter.byStatus
    // A folder's row goes in before its content, and out again when nothing
    // below it is kept. When the search text is in a folder's own path, it is
    // in the path of every file below it.
    const walk = (folder: FolderNode, inPath: boolean): number => {
      let count = 0
      for (const child of folder.children) {
        const at = rows.length
        rows.push(child.row)
        const kept = walk(child, inPath || child.fullPath.toLowerCase().includes(needle))
        if (kept === 0) rows.length = at
        else rows[at] = { type: 'folder', node: new FilteredFolder(child, filter, kept), depth: child.depth }
        count += kept
      }
      const fileRows = folder.fileRows
      const lower = folder.lowerFilePaths
      for (let i = 0; i < fileRows.length; i++) {
        const row = fileRows[i] as FlatRow
        if ((inPath || (lower[i] as string).includes(needle)) && (pathOnly || filter.keeps_status(row.node.fileStatus as FileEntry))) {
          rows.push(row)
          count++
        }
      }
      return count
    }
    const count = walk(this, needle === '')
    return { rows, count }
  }

  prepare(ms: number): boolean {
    const until = performance.now() + ms
    const left = (this.unprepared ??= [this])
    while (left.length > 0) {
      const folder = left.pop() as FolderNode
      // Reading them makes them: the sorted names, the rows, the lower-cased
      // paths, and the entries by path that a tick of the folder looks up.
      void folder.fileRows
      void folder.lowerFilePaths
      void folder.entriesByPath
      // In the list's order, the first folders first: those are in view,
      // and ticked, before the ones further down.
      const { children } = folder
      for (let i = children.length - 1; i >= 0; i--) left.push(children[i] as FolderNode)
      if (performance.now() >= until) break
    }
    return left.length === 0
  }
}

export function build_file_tree(files: readonly FileEntry[]): FileTree {
  const root = new RootNode()
  // One lookup per file by its folder's whole path; a folder's parents are
  // made when the folder is first met.
  const { folders } = root
  const folder_of = (path: string): FolderNode => {
    let found = folders.get(path)
    if (found !== undefined) return found
    const cut = path.lastIndexOf('/')
    const parent = folder_of(cut < 0 ? '' : path.slice(0, cut))
    const name = cut < 0 ? path : path.slice(cut + 1)
    found = parent.sub.get(name)
    if (found === undefined) {
      found = new FolderNode(name, path, parent.depth + 1)
      parent.sub.set(name, found)
    }
    folders.set(path, found)
    return found
  }
  // The list comes sorted by path: a file is most often in the folder of the
  // file before it, which a comparison of the prefix finds without a new text.
  let last: FolderNode = root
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

/**
 * Whether two lists hold the same entries in the same order (a list loaded
 * again most often does): every field of an entry that the page reads.
 */
export function same_entries(a: readonly FileEntry[], b: readonly FileEntry[]): boolean {
  if (a === b) return true
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) {
    const x = a[i] as FileEntry
    const y = b[i] as FileEntry
    if (
      x !== y &&
      (x.path !== y.path ||
        x.status !== y.status ||
        x.sync_status !== y.sync_status ||
        x.is_locked !== y.is_locked ||
        x.locked_by !== y.locked_by ||
        x.version !== y.version ||
        x.modified !== y.modified ||
        x.file_size !== y.file_size)
    )
      return false
  }
  return true
}

export interface FlatRow {
  type: 'folder' | 'file'
  node: FlatNode
  depth: number
}

/** The rows of the tree with the folders `is_expanded` names open (a folder's rows are made once). */
export function flatten_file_tree(root: FileTreeNode, is_expanded: (path: string) => boolean): FlatRow[] {
  const rows: FlatRow[] = []
  const walk = (node: FileTreeNode, depth: number) => {
    for (const child of node.children) {
      rows.push(child instanceof FolderNode && child.depth === depth ? child.row : { type: 'folder', node: child, depth })
      if (is_expanded(child.fullPath)) walk(child, depth + 1)
    }
    if (node instanceof FolderNode && node.depth + 1 === depth) for (const row of node.fileRows) rows.push(row)
    else for (const f of node.files) rows.push({ type: 'file', node: f, depth })
  }
  walk(root, 0)
  return rows
}

/**
 * The entries of the selected paths that the list holds, in the selection's
 * order. A selection's paths need not be in the list: it is not pruned when
 * the list changes.
 */
export function selected_entries(tree: FileTree, selected: ReadonlySet<string>): FileEntry[] {
  const entries: FileEntry[] = []
  for (const path of selected) {
    const f = tree.find(path)
    if (f !== undefined) entries.push(f)
  }
  return entries
}

/**
 * The number of selected files below each folder, by folder path, counting
 * only those that `filter` keeps (all of them without one); `entries` are
 * the selection's entries in the list (`selected_entries`), looked up once
 * for this and for what the selection bar offers.
 */
export function selected_per_folder(tree: FileTree, entries: readonly FileEntry[], filter: FileFilter | null): Map<string, number> {
  // Counted first per folder that holds the files directly, then once per
  // such folder into those above it: a ticked folder of thousands of files
  // adds its count to its parents once rather than once per file. A file
  // outside any folder counts in none. Each file's folder is found, and
  // counted under its own path, without a new text per file.
  // The entries of a folder most often come one after another: counted in a
  // run, and the run added when the folder changes.
  const direct = new Map<string, number>()
  let folder = ''
  let run = 0
  const add = () => {
    if (run > 0 && folder !== '') direct.set(folder, (direct.get(folder) ?? 0) + run)
  }
  for (const f of entries) {
    if (filter !== null && !filter.keeps(f)) continue
    const holder = tree.holder(f.path)
    if (holder === undefined) continue
    if (holder.fullPath !== folder) {
      add()
      folder = holder.fullPath
      run = 0
    }
    run++
  }
  add()
  const counts = new Map<string, number>()
  for (const [folder, n] of direct) {
    counts.set(folder, (counts.get(folder) ?? 0) + n)
    for (let cut = folder.lastIndexOf('/'); cut > 0; cut = folder.lastIndexOf('/', cut - 1)) {
      const above = folder.slice(0, cut)
      counts.set(above, (counts.get(above) ?? 0) + n)
    }
  }
  return counts
}

export interface Modifiers {
  shift: boolean
  ctrl: boolean
}

export interface Selection {
  selected: Set<string>
  anchor: string | null
}

/**
 * A click on a file row; `order` is the visible order of the file rows (or
 * what makes it: only a click with Shift needs it).
 */
export function click_file(sel: Selection, path: string, mods: Modifiers, order: readonly string[] | (() => readonly string[])): Selection {
  let next: Set<string>
  const visible = mods.shift && sel.anchor !== null ? (typeof order === 'function' ? order() : order) : []
  const anchorAt = sel.anchor === null ? -1 : visible.indexOf(sel.anchor)
  if (mods.shift && anchorAt >= 0) {
    const at = visible.indexOf(path)
    next = mods.ctrl ? new Set(sel.selected) : new Set()
    const [from, to] = anchorAt <= at ? [anchorAt, at] : [at, anchorAt]
    for (let i = from; i <= to; i++) next.add(visible[i] ?? '')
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
      return (is_mine(f) && !is_mine_elsewhere(f)) || deleted.has(f.path)
    case 'revert':
      return is_mine(f) || deleted.has(f.path)
    case 'delete':
      return f.status !== 'untracked' && !deleted.has(f.path) && !is_locked_by_other(f)
    case 'download':
      return f.sync_status === 'server_only'
  }
}

const SLASH = '/'.charCodeAt(0)

/** Whether the file has a history: it is on the server, not only scanned here. */
export const has_history = (f: FileEntry) => f.status !== 'untracked' && f.sync_status !== 'pending'

/** The target of "History" for the selected entries, or null when none has history (none `has_history`). */
export function history_target(entries: readonly FileEntry[]): { path: string; isFolder: boolean } | null {
  // One pass over the tracked entries, without a list of them (a ticked
  // folder holds thousands): the first one, and the longest folder of its
  // path that holds every other one.
  let first: FileEntry | undefined
  let more = false
  let common = ''
  for (const f of entries) {
    if (!has_history(f)) continue
    if (first === undefined) {
      first = f
      common = f.path.slice(0, Math.max(0, f.path.lastIndexOf('/')))
      continue
    }
    more = true
    while (common !== '' && !(f.path.startsWith(common) && f.path.charCodeAt(common.length) === SLASH)) common = common.slice(0, Math.max(0, common.lastIndexOf('/')))
    // No folder holds them all: the repository's history, whatever follows.
    if (common === '') break
  }
  if (first === undefined) return null
  return more ? { path: common, isFolder: true } : { path: first.path, isFolder: false }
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
  if (is_mine_elsewhere(f)) return 'locked elsewhere'
  if (is_mine(f)) return 'checked out'
  // A copy edited here without a check-out (one a sync kept) is no longer what the server tracks.
  if (!f.is_locked && f.sync_status === 'modified') return 'modified'
  return f.status
}
