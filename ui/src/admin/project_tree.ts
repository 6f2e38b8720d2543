// The project's files as the file browser shows them: a folder tree built from
// the paths, the tick state of a folder over the files below it, and the
// selected files that the filter hides (still selected, so still obliterated).
import type { RepoFile } from './records'

export interface TreeFolder {
  name: string
  path: string
  folders: TreeFolder[]
  files: RepoFile[]
  /** Its own files' paths, then those below each child folder in order. */
  below: string[]
}

export type TickState = 'none' | 'some' | 'all'

const compare = new Intl.Collator().compare
const last_segment = (path: string) => path.slice(path.lastIndexOf('/') + 1)

export function build_project_tree(files: readonly RepoFile[]): TreeFolder {
  const root: TreeFolder = { name: '', path: '', folders: [], files: [], below: [] }
  for (const file of files) {
    const segments = file.path.split('/')
    let current = root
    for (let k = 0; k < segments.length - 1; k++) {
      const name = segments[k] ?? ''
      let next = current.folders.find((f) => f.name === name)
      if (next === undefined) {
        next = { name, path: segments.slice(0, k + 1).join('/'), folders: [], files: [], below: [] }
        current.folders.push(next)
      }
      current = next
    }
    current.files.push(file)
  }
  const finish = (folder: TreeFolder) => {
    folder.folders.sort((a, b) => compare(a.name, b.name))
    folder.files.sort((a, b) => compare(last_segment(a.path), last_segment(b.path)))
    folder.below = folder.files.map((f) => f.path)
    for (const child of folder.folders) {
      finish(child)
      // A loop, not a spread: a spread of 100,000 paths overflows the call's arguments.
      for (const p of child.below) folder.below.push(p)
    }
  }
  finish(root)
  return root
}

export function tick_state(paths: readonly string[], selected: ReadonlySet<string>): TickState {
  let n = 0
  for (const p of paths) if (selected.has(p)) n++
  if (n === 0) return 'none'
  return n === paths.length ? 'all' : 'some'
}

/** A folder's tick: all its files leave the selection when all were in, else all join it. */
export function tick_folder(selected: ReadonlySet<string>, paths: readonly string[]): Set<string> {
  const next = new Set(selected)
  if (tick_state(paths, selected) === 'all') for (const p of paths) next.delete(p)
  else for (const p of paths) next.add(p)
  return next
}

/** Case-insensitive part of the path; an empty filter passes every file. */
export function filter_files(files: readonly RepoFile[], filter: string): RepoFile[] {
  const needle = filter.toLowerCase()
  return needle === '' ? [...files] : files.filter((f) => f.path.toLowerCase().includes(needle))
}

/** How many selected paths are not among the files the filter lets through. */
export function hidden_selected(selected: ReadonlySet<string>, shown: readonly RepoFile[]): number {
  const visible = new Set(shown.map((f) => f.path))
  let n = 0
  for (const p of selected) if (!visible.has(p)) n++
  return n
}

export interface TreeRow {
  kind: 'folder' | 'file'
  depth: number
  folder?: TreeFolder
  file?: RepoFile
}

/** The rows drawn: folders before files at each level, children of expanded folders below them. */
export function tree_rows(root: TreeFolder, expanded: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = []
  const walk = (folder: TreeFolder, depth: number) => {
    for (const child of folder.folders) {
      rows.push({ kind: 'folder', depth, folder: child })
      if (expanded.has(child.path)) walk(child, depth + 1)
    }
    for (const file of folder.files) rows.push({ kind: 'file', depth, file })
  }
  walk(root, 0)
  return rows
}
