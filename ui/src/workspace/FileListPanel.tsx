// Every file of the open workspace as a folder tree: statuses, search and
// filter chips, selection with the modifier keys, the selection bar, the
// context menu and the check-in dialog. The rows are windowed so that a
// workspace of 100,000 files draws only what is in view.
import {
  AlertTriangle,
  Ban,
  Check,
  CheckSquare,
  ChevronDown,
  ChevronRight,
  Cloud,
  File,
  Folder,
  FolderOpen,
  HelpCircle,
  Lock,
  MinusSquare,
  Pencil,
  RefreshCw,
  Square,
  X,
} from 'lucide-react'
import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react'
import { ContextMenu, type ContextMenuItem } from '../components/ContextMenu'
import { Button, ErrorBox, Modal, Spinner } from '../components/controls'
import { count_text, files_count, format_bytes } from '../lib/format'
import {
  build_file_tree,
  click_file,
  click_folder,
  eligible,
  FileFilter,
  FILTER_KEYS,
  flatten_file_tree,
  has_history,
  history_target,
  is_filtering,
  is_mine,
  selected_entries,
  selected_per_folder,
  status_badge,
  status_icon,
  type FileAction,
  type FileTree,
  type FilterKey,
  type FlatRow,
  type Selection,
  type StatusIcon,
} from './file_tree'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'
import { CheckinMessage, useCheckinPress } from './CheckinMessage'
import { file_counts } from './pending'
import type { FileEntry } from './types'
import { NotificationsBell } from './NotificationsBell'
import { useFixedRows } from './useFixedRows'

export const FILE_ROW_HEIGHT = 36
// The status column is as wide as its longest badge ("locked elsewhere") in
// the desktop window's font, which draws wider than a browser's; a badge
// never wraps, and one cut short still says all in its tooltip.
const COLUMNS = 'grid-cols-[minmax(0,1fr)_132px_80px_120px_56px]'
export const OVERSCAN = 20

export interface FileListPanelProps {
  files: readonly FileEntry[]
  repoId: number
  /** The tab's name, which the check-in dialog says it sends from. */
  workspace: string
  currentUsername: string
  isSyncingServer: boolean
  isLoading: boolean
  deletedPaths: ReadonlySet<string>
  /** The paths dismissed from the pending changes (the counts are shared with the tab bar's). */
  dismissedPaths?: ReadonlySet<string>
  onRefresh: () => Promise<void> | void
  onCheckout: (paths: string[]) => Promise<void>
  /**
   * The message of the check-in dialog, which the tab keeps (as the Pending
   * view's): a view or tab switch, a cancelled dialog and a check-in that sent
   * nothing all find it as it was left.
   */
  draft: CheckinDraft
  /** True once checked in; false when it stopped before sending (the message is kept). `run`: its run of the tab, entered at its press. */
  onCheckin: (paths: string[], message: string, run?: RunOfTab | null) => Promise<boolean>
  /** A check-in pressed here that sent nothing, and why (the screen tells it on the tab). */
  onCheckinNotSent?: (why: string) => void
  /** A check-in pressed here: its run of the tab, entered at once, before the press waits. */
  onCheckinPress?: () => RunOfTab
  onRevert: (paths: string[]) => Promise<void>
  onUndoDelete: (paths: string[]) => void
  onAddFiles: (paths: string[]) => Promise<void>
  onDeleteFiles: (paths: string[]) => void
  onSyncFiles: (paths: string[]) => Promise<void>
  onShowFileHistory: (path: string, isFolder: boolean) => void
  onShowTimeline?: (path: string) => void
  onAddToTask?: (path: string) => void
  onSelectionChange: (paths: string[]) => void
  /** The folders opened in this list; they are the tab's, so they outlast a visit to another view. */
  expandedFolders: ReadonlySet<string>
  onToggleFolder: (path: string) => void
}

const ICONS: Record<StatusIcon, { Icon: typeof Check; colour: string }> = {
  deleted: { Icon: Ban, colour: 'text-danger' },
  locked: { Icon: Lock, colour: 'text-danger' },
  elsewhere: { Icon: Lock, colour: 'text-warning' },
  mine: { Icon: Pencil, colour: 'text-warning' },
  local: { Icon: HelpCircle, colour: 'text-purple-400' },
  modified: { Icon: AlertTriangle, colour: 'text-warning' },
  server: { Icon: Cloud, colour: 'text-blue-400' },
  synced: { Icon: Check, colour: 'text-success' },
  tracked: { Icon: File, colour: 'text-ink-3' },
}

export function badge_colour(text: string): string {
  if (text === 'checked out' || text === 'locked elsewhere' || text === 'modified') return 'bg-warning/15 text-warning'
  if (text === 'deleted' || text === 'locked') return 'bg-danger/15 text-danger'
  if (text === 'untracked') return 'bg-purple-500/15 text-purple-800 dark:text-purple-400'
  return 'bg-success/15 text-success'
}

export const CHIPS: Record<FilterKey, { label: string; on: string; off: string }> = {
  synced: { label: 'synced', on: 'bg-green-700 text-white', off: 'border-green-600/50 text-green-800 dark:text-green-500' },
  modified: { label: 'modified', on: 'bg-yellow-500 text-black', off: 'border-yellow-500/50 text-yellow-800 dark:text-yellow-500' },
  local_only: { label: 'local only', on: 'bg-purple-600 text-white', off: 'border-purple-500/50 text-purple-800 dark:text-purple-400' },
  server_only: { label: 'server only', on: 'bg-blue-600 text-white', off: 'border-blue-500/50 text-blue-800 dark:text-blue-400' },
  locked: { label: 'locked', on: 'bg-orange-700 text-white', off: 'border-orange-500/50 text-orange-800 dark:text-orange-400' },
}

interface RowProps {
  row: FlatRow
  top: number
  selected: boolean
  someSelected: boolean
  allSelected: boolean
  expanded: boolean
  deleted: boolean
  username: string
  onClick: (row: FlatRow, event: ReactMouseEvent) => void
  onToggle: (path: string) => void
  onMenu: (row: FlatRow, event: ReactMouseEvent) => void
}

const FileRow = memo(function FileRow({
  row,
  top,
  selected,
  someSelected,
  allSelected,
  expanded,
  deleted,
  username,
  onClick,
  onToggle,
  onMenu,
}: RowProps) {
  const { node, depth } = row
  const style = { top, height: FILE_ROW_HEIGHT }
  if (row.type === 'folder') {
    const n = node.fileCount
    return (
      <div
        role="row"
        data-testid="file-row"
        aria-selected={allSelected}
        style={style}
        onClick={(e) => onClick(row, e)}
        onDoubleClick={() => onToggle(node.fullPath)}
        onContextMenu={(e) => onMenu(row, e)}
        className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-1.5 border-b border-line-subtle/40 pr-3 text-sm ${
          allSelected ? 'bg-accent/10' : 'hover:bg-subtle'
        }`}
      >
        <span style={{ width: depth * 20 + 4 }} className="shrink-0" />
        {/* No tooltip: the arrow shows the state, and a native tooltip of a
            text that changes with it keeps the old text under a still pointer. */}
        <button
          type="button"
          aria-label={expanded ? 'Collapse' : 'Expand'}
          aria-expanded={expanded}
          onClick={(e) => {
            e.stopPropagation()
            onToggle(node.fullPath)
          }}
          className="rounded p-0.5 text-ink-3 hover:text-ink"
        >
          {expanded ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
        </button>
        {expanded ? <FolderOpen className="h-4 w-4 text-accent-dim" /> : <Folder className="h-4 w-4 text-accent-dim" />}
        <span className="truncate text-ink">{node.name}</span>
        <span
          title={`${files_count(n)} in this folder`}
          className={`text-xs ${someSelected ? 'text-accent' : 'text-ink-3'}`}
        >
          ({count_text(n)})
        </span>
      </div>
    )
  }
  const f = node.fileStatus as FileEntry
  const deletedSet = deleted ? new Set([f.path]) : new Set<string>()
  const { icon, tooltip } = status_icon(f, deletedSet)
  const { Icon, colour } = ICONS[icon]
  const badge = status_badge(f, deletedSet)
  const owner = f.locked_by ? f.locked_by : is_mine(f) ? username : '-'
  return (
    <div
      role="row"
      data-testid="file-row"
      data-path={f.path}
      aria-selected={selected}
      style={style}
      onClick={(e) => onClick(row, e)}
      onContextMenu={(e) => onMenu(row, e)}
      className={`absolute left-0 right-0 grid cursor-pointer select-none ${COLUMNS} items-center border-b border-line-subtle/40 pr-3 text-sm ${
        selected ? 'bg-accent/10 shadow-[inset_3px_0_0_rgb(var(--accent))]' : 'hover:bg-subtle'
      }`}
    >
      <span className="flex min-w-0 items-center gap-2">
        <span style={{ width: depth * 20 + 24 }} className="shrink-0" />
        <span title={tooltip} className={`shrink-0 ${colour}`}>
          <Icon className="h-4 w-4" aria-label={tooltip} />
        </span>
        <span className={`truncate ${deleted ? 'text-danger line-through' : 'text-ink'}`}>{node.name}</span>
      </span>
      <span className="flex min-w-0">
        <span title={badge} className={`truncate whitespace-nowrap rounded px-1.5 py-0.5 text-xs font-medium ${badge_colour(badge)}`}>
          {badge}
        </span>
      </span>
      <span className="text-xs text-ink-2">{f.file_size ? format_bytes(f.file_size) : ''}</span>
      <span className="truncate text-xs text-ink-2">{owner}</span>
      <span className="font-mono text-xs text-ink-3">v{f.version}</span>
    </div>
  )
})

const NONE_DISMISSED: ReadonlySet<string> = new Set()

// The tree of a list is made once: a return to the files finds it, with
// what it has sorted and prepared for the search. A list loaded again with
// the same entries (each visit to History reloads it) is the tab's own list
// still (the tab store keeps it), so it finds its tree here too; nothing here
// keeps a list alive after its tab has let it go.
const trees = new WeakMap<readonly FileEntry[], FileTree>()
function tree_of(files: readonly FileEntry[]): FileTree {
  let tree = trees.get(files)
  if (tree === undefined) {
    tree = build_file_tree(files)
    trees.set(files, tree)
  }
  return tree
}

// The rows of a tree with the folders of a tab open, kept while that set
// stays the same: a return to the files lays out none again.
const layouts = new WeakMap<FileTree, { expanded: ReadonlySet<string>; rows: FlatRow[] }>()
function rows_of(tree: FileTree, expanded: ReadonlySet<string>): FlatRow[] {
  const known = layouts.get(tree)
  if (known?.expanded === expanded) return known.rows
  const rows = flatten_file_tree(tree, (p) => expanded.has(p))
  layouts.set(tree, { expanded, rows })
  return rows
}

// Prepares the tree for the search in tasks of a few milliseconds, between
// which input and frames go first, so that the first key finds it ready.
const PREPARE_SLICE_MS = 4
function usePreparedForSearch(tree: FileTree) {
  useEffect(() => {
    let timer: number | undefined
    const step = () => {
      if (!tree.prepare(PREPARE_SLICE_MS)) timer = window.setTimeout(step, 0)
    }
    timer = window.setTimeout(step, 0)
    return () => window.clearTimeout(timer)
  }, [tree])
}

const file_order = (rows: readonly FlatRow[]) => rows.filter((r) => r.type === 'file').map((r) => r.node.fullPath)

const ACTIONS: readonly FileAction[] = ['checkout', 'add', 'checkin', 'revert', 'delete', 'download']

type Busy = Exclude<FileAction, 'checkin'> | null
const BUSY_LABEL: Record<Exclude<Busy, null>, string> = {
  add: 'Adding...',
  checkout: 'Checking out...',
  revert: 'Reverting...',
  delete: 'Marking...',
  download: 'Downloading...',
}

export function FileListPanel(props: FileListPanelProps) {
  const { files, deletedPaths, currentUsername, onSelectionChange, expandedFolders: expanded } = props
  const [selection, setSelectionState] = useState<Selection>({ selected: new Set(), anchor: null })
  const [search, setSearch] = useState('')
  const [filters, setFilters] = useState<ReadonlySet<FilterKey>>(new Set())
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null)
  const [checkinOpen, setCheckinOpen] = useState(false)
  // The check-in message is the tab's; its box holds what is typed, so that
  // a key draws the box alone and not the whole list.
  const { draft } = props
  const [busy, setBusy] = useState<Busy>(null)

  const report = useRef(onSelectionChange)
  report.current = onSelectionChange
  // The selection goes with the list: once it is no longer shown (another tab,
  // another sub-tab), nothing outside acts on files it had selected.
  useEffect(() => () => report.current([]), [])
  const setSelection = useCallback((next: Selection) => {
    setSelectionState(next)
    report.current([...next.selected])
  }, [])

  const filtering = is_filtering(search, filters)
  const tree = tree_of(files)
  usePreparedForSearch(tree)
  const filter = useMemo(() => (filtering ? new FileFilter(search, filters) : null), [filtering, search, filters])
  const filteredRows = useMemo(() => (filter === null ? null : tree.filtered(filter)), [tree, filter])
  const rows = useMemo(() => filteredRows?.rows ?? rows_of(tree, expanded), [filteredRows, tree, expanded])
  const counts = file_counts(files, deletedPaths, props.dismissedPaths ?? NONE_DISMISSED)
  // The selected files the list holds, looked up once per selection for the
  // folder rows' marks and for what the bar and the menu offer.
  const entries = useMemo(() => selected_entries(tree, selection.selected), [selection, tree])
  // The folder rows' marks: the selected files below each, counted from the
  // selection rather than from every file below each folder in view.
  const selectedBelow = useMemo(() => selected_per_folder(tree, entries, filter), [tree, entries, filter])
  const view = useFixedRows(rows.length, FILE_ROW_HEIGHT, OVERSCAN, 400, 200)

  const latest = useRef({ selection, rows, tree, selectedBelow, entries })
  latest.current = { selection, rows, tree, selectedBelow, entries }

  const onToggleFolder = useRef(props.onToggleFolder)
  onToggleFolder.current = props.onToggleFolder
  const toggle = useCallback((path: string) => onToggleFolder.current(path), [])

  const onRowClick = useCallback(
    (row: FlatRow, event: ReactMouseEvent) => {
      const mods = { shift: event.shiftKey, ctrl: event.ctrlKey || event.metaKey }
      const { selection: sel, rows: shown } = latest.current
      if (row.type === 'file') {
        setSelection(click_file(sel, row.node.fullPath, mods, () => file_order(shown)))
        return
      }
      const paths = row.node.descendantFilePaths
      if (paths.length === 0) {
        toggle(row.node.fullPath)
        return
      }
      setSelection(click_folder(sel, paths, mods))
    },
    [setSelection, toggle],
  )

  const onRowMenu = useCallback(
    (row: FlatRow, event: ReactMouseEvent) => {
      event.preventDefault()
      const { selection: sel, selectedBelow: below } = latest.current
      if (row.type === 'file') {
        if (!sel.selected.has(row.node.fullPath)) setSelection({ selected: new Set([row.node.fullPath]), anchor: row.node.fullPath })
      } else if (row.node.fileCount > 0 && below.get(row.node.fullPath) !== row.node.fileCount) {
        const paths = row.node.descendantFilePaths
        setSelection({ selected: new Set(paths), anchor: paths[0] ?? null })
      }
      setMenu({ x: event.clientX, y: event.clientY })
    },
    [setSelection],
  )

  const pathsFor = (action: FileAction) => latest.current.entries.filter((f) => eligible(action, f, deletedPaths)).map((f) => f.path)
  // An action clears the selection it ran on when it ends; a selection the
  // user made while it ran (the rows can be clicked during a slow refresh)
  // is theirs and stays.
  const clearer = () => {
    const ranOn = latest.current.selection
    return () => {
      if (latest.current.selection === ranOn) setSelection({ selected: new Set(), anchor: null })
    }
  }

  const run = async (action: Exclude<Busy, null>, work: (paths: string[], clear: () => void) => Promise<void>) => {
    const paths = pathsFor(action)
    if (paths.length === 0) return
    const clear = clearer()
    setBusy(action)
    try {
      await work(paths, clear)
    } catch {
      // A failed operation is not shown here; the rows stay as they were.
      return
    } finally {
      setBusy(null)
    }
  }

  const actions = {
    checkout: () =>
      run('checkout', async (paths, clear) => {
        await props.onCheckout(paths)
        await props.onRefresh()
        clear()
      }),
    add: () =>
      run('add', async (paths) => {
        await props.onAddFiles(paths)
        await props.onRefresh()
      }),
    revert: () =>
      run('revert', async (paths, clear) => {
        const marked = paths.filter((p) => deletedPaths.has(p))
        if (marked.length > 0) props.onUndoDelete(marked)
        const mine = paths.filter((p) => !deletedPaths.has(p))
        if (mine.length > 0) await props.onRevert(mine)
        await props.onRefresh()
        clear()
      }),
    delete: () =>
      run('delete', (paths, clear) => {
        props.onDeleteFiles(paths)
        clear()
        return Promise.resolve()
      }),
    download: () =>
      run('download', async (paths, clear) => {
        await props.onSyncFiles(paths)
        await props.onRefresh()
        clear()
      }),
  }

  // True once checked in: the message is then done with (unless another was begun meanwhile).
  const checkin = async (message: string, run: RunOfTab | null) => {
    const paths = [...selection.selected]
    setCheckinOpen(false)
    if (paths.length === 0 || message.trim() === '') return false
    const clear = clearer()
    try {
      if (!(await props.onCheckin(paths, message, run))) return false
      clear()
      return true
    } catch {
      // The screen shows the failure in the result banner.
      return false
    }
  }

  const selectedCount = selection.selected.size
  // What the bar and the menu offer, worked out once per selection rather
  // than at each render (a ticked folder holds thousands of files).
  const offeredActions = useMemo(
    () => new Set(ACTIONS.filter((action) => entries.some((f) => eligible(action, f, deletedPaths)))),
    [entries, deletedPaths],
  )
  const offered = (action: FileAction) => offeredActions.has(action)
  // Whether there is a history to show is known at the first tracked entry;
  // which one, the files' common folder, is worked out when it is asked for.
  const hasHistory = useMemo(() => entries.some(has_history), [entries])
  const single = selectedCount === 1 ? [...selection.selected][0] : undefined
  const allSelected = files.length > 0 && selectedCount >= files.length && files.every((f) => selection.selected.has(f.path))
  const someSelected = selectedCount > 0 && !allSelected

  // The menu offers what the selected files allow, as the selection bar does
  // (no Checkout of a file checked out already), and an action of the bar
  // that runs is not offered again from it. Only a file the server has can
  // be synced, and only one with revisions has a history.
  const onServer = entries.some((f) => f.status !== 'untracked')
  const singleHistory = single !== undefined && hasHistory
  const menuItems: ContextMenuItem[] = [
    { label: 'Checkout', disabled: !offered('checkout') || busy === 'checkout', onClick: () => void actions.checkout() },
    { label: 'Check In…', disabled: !offered('checkin'), onClick: () => setCheckinOpen(true) },
    // The sync shows its own outcome as the screen's notice; what is left to catch is the user declining the question.
    { label: 'Sync', disabled: !onServer, onClick: () => void props.onSyncFiles([...selection.selected]).catch(() => undefined) },
    { label: 'Revert', separatorBefore: true, disabled: !offered('revert') || busy === 'revert', onClick: () => void actions.revert() },
    { label: 'Add to source control', disabled: !offered('add') || busy === 'add', onClick: () => void actions.add() },
    {
      label: 'History',
      separatorBefore: true,
      disabled: !singleHistory,
      onClick: () => single !== undefined && props.onShowFileHistory(single, false),
    },
    { label: 'Timeline & diff…', disabled: !singleHistory, onClick: () => single !== undefined && props.onShowTimeline?.(single) },
    { label: 'Add to task…', disabled: single === undefined, onClick: () => single !== undefined && props.onAddToTask?.(single) },
    { label: 'Delete', separatorBefore: true, danger: true, disabled: !offered('delete'), onClick: () => void actions.delete() },
  ]

  const chipsShown = FILTER_KEYS.filter((key) => counts[key] > 0)
  const barButton = (label: string, action: Exclude<Busy, null>, run_it: () => void, tone: 'primary' | 'secondary' | 'danger' = 'secondary') =>
    offered(action) && (
      <Button tone={tone} className="px-2.5 py-1 text-xs" disabled={busy === action} onClick={run_it}>
        {busy === action ? BUSY_LABEL[action] : label}
      </Button>
    )

  // The search, the chips and the action strip keep their place from the
  // first frame of the tab on, drawn empty while there is no list yet, so
  // that the list does not jump down when the first one comes.
  const empty = files.length === 0
  const total = files.length
  const fileCount =
    filteredRows !== null ? `${count_text(filteredRows.count)} / ${files_count(total)}` : files_count(total)
  return (
    <section aria-label="Files" className="flex h-full min-h-0 flex-col gap-2 p-3">
      <div className={`flex flex-col gap-2 ${empty ? 'invisible' : ''}`} aria-hidden={empty || undefined}>
        <div className="flex items-center gap-2">
          <div className="relative flex-1">
            <input
              aria-label="Search files"
              placeholder="Search files..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              className="w-full rounded-md border border-line bg-page px-3 py-1.5 text-sm text-ink placeholder:text-ink-3 focus:border-accent focus:outline-none"
            />
            {filtering && (
              <button
                type="button"
                title="Clear filters"
                aria-label="Clear filters"
                onClick={() => {
                  setSearch('')
                  setFilters(new Set())
                }}
                className="absolute right-2 top-1/2 -translate-y-1/2 text-ink-3 hover:text-ink"
              >
                <X className="h-3.5 w-3.5" />
              </button>
            )}
          </div>
        </div>
        {/* One line: the chips from the left, after the place of "syncing..."
            (kept while nothing syncs), and the count with the bell at the
            right end, so a chip that comes or goes moves neither. */}
        <div className="flex min-h-6 flex-wrap items-center gap-2 text-xs">
          <span data-testid="syncing" className={`flex items-center gap-1 text-ink-3 ${props.isSyncingServer ? '' : 'invisible'}`} aria-hidden={!props.isSyncingServer || undefined}>
            <RefreshCw className={`h-3 w-3 ${props.isSyncingServer ? 'animate-spin' : ''}`} /> syncing...
          </span>
          {chipsShown.map((key) => {
            const active = filters.has(key)
            return (
              <button
                key={key}
                type="button"
                aria-pressed={active}
                onClick={() =>
                  setFilters((prev) => {
                    const next = new Set(prev)
                    if (next.has(key)) next.delete(key)
                    else next.add(key)
                    return next
                  })
                }
                className={`rounded-full border px-2 py-0.5 font-medium ${active ? CHIPS[key].on : CHIPS[key].off}`}
              >
                {count_text(counts[key])} {CHIPS[key].label}
              </button>
            )
          })}
          <span className="ml-auto flex items-center gap-2">
            <span data-testid="file-count" className="text-ink-3">
              {fileCount}
            </span>
            <NotificationsBell />
          </span>
        </div>
      </div>
      {/* One line of fixed height, kept whether anything is selected or
          not: the selection bar appears in it without moving the rows below,
          so the next click lands on the row that was under the pointer.
          (Results of what was pressed are the screen's notices, laid over
          the view.) */}
      <div data-testid="action-strip" className="flex h-9 shrink-0 items-center gap-2">
        {selectedCount > 0 && (
          <div
            role="toolbar"
            aria-label="Selection"
            className="flex h-full min-w-0 items-center gap-2 overflow-x-auto whitespace-nowrap rounded-md border border-accent/30 bg-accent/5 px-3 text-sm *:shrink-0"
          >
            <span className="mr-2 text-ink-2">{files_count(selectedCount)} selected</span>
            {hasHistory && (
              <Button
                tone="secondary"
                className="px-2.5 py-1 text-xs"
                onClick={() => {
                  const history = history_target(entries)
                  if (history !== null) props.onShowFileHistory(history.path, history.isFolder)
                }}
              >
                History
              </Button>
            )}
            {barButton('Add', 'add', () => void actions.add())}
            {barButton('Checkout', 'checkout', () => void actions.checkout(), 'primary')}
            {offered('checkin') && (
              <Button className="px-2.5 py-1 text-xs" onClick={() => setCheckinOpen(true)}>
                Checkin
              </Button>
            )}
            {barButton('Revert', 'revert', () => void actions.revert())}
            {barButton('Delete', 'delete', () => void actions.delete(), 'danger')}
            {barButton('Download', 'download', () => void actions.download(), 'primary')}
          </div>
        )}
      </div>
      {files.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 text-sm text-ink-3">
          {props.isLoading ? (
            <>
              <Spinner className="h-6 w-6 text-accent" /> Loading files...
            </>
          ) : (
            <>
              <p className="font-medium text-ink-2">No files</p>
              <p>Open a repository to see files.</p>
            </>
          )}
        </div>
      ) : (
        <div role="grid" aria-label="File list" aria-rowcount={rows.length} className="flex min-h-0 flex-1 flex-col rounded-md border border-line-subtle">
          <div role="row" className={`grid ${COLUMNS} items-center border-b border-line-subtle bg-surface py-1.5 pr-3 text-xs font-medium uppercase tracking-wide text-ink-3`}>
            <span className="flex items-center gap-2 pl-2">
              <button
                type="button"
                role="checkbox"
                aria-label="Select all"
                aria-checked={allSelected ? true : someSelected ? 'mixed' : false}
                onClick={() =>
                  setSelection(allSelected ? { selected: new Set(), anchor: null } : { selected: new Set(files.map((f) => f.path)), anchor: null })
                }
                className="text-ink-3 hover:text-accent"
              >
                {allSelected ? <CheckSquare className="h-4 w-4" /> : someSelected ? <MinusSquare className="h-4 w-4" /> : <Square className="h-4 w-4" />}
              </button>
              Name
            </span>
            <span>Status</span>
            <span>Size</span>
            <span>Locked By</span>
            <span>Rev</span>
          </div>
          <div ref={view.ref} onScroll={view.onScroll} data-testid="file-scroller" className="relative min-h-[200px] flex-1 overflow-y-auto">
            <div style={{ height: view.total }} className="relative">
              {rows.slice(view.start, view.end).map((row, i) => {
                const index = view.start + i
                const path = row.node.fullPath
                const below = row.type === 'folder' ? (selectedBelow.get(path) ?? 0) : 0
                const folderSome = below > 0
                const folderAll = below > 0 && below === row.node.fileCount
                return (
                  <FileRow
                    key={`${row.type}:${path}`}
                    row={row}
                    top={index * FILE_ROW_HEIGHT}
                    selected={row.type === 'file' && selection.selected.has(path)}
                    someSelected={folderSome}
                    allSelected={folderAll}
                    expanded={row.type === 'folder' && (filtering || expanded.has(path))}
                    deleted={row.type === 'file' && deletedPaths.has(path)}
                    username={currentUsername}
                    onClick={onRowClick}
                    onToggle={toggle}
                    onMenu={onRowMenu}
                  />
                )
              })}
            </div>
          </div>
        </div>
      )}
      {menu !== null && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
      {checkinOpen && (
        <CheckinDialog
          draft={draft}
          workspace={props.workspace}
          count={selectedCount}
          onCancel={() => setCheckinOpen(false)}
          onCheckin={checkin}
          onNotSent={props.onCheckinNotSent}
          onPress={props.onCheckinPress}
        />
      )}
    </section>
  )
}

function CheckinDialog({
  draft,
  workspace,
  count,
  onCancel,
  onCheckin,
  onNotSent,
  onPress,
}: {
  draft: CheckinDraft
  workspace: string
  count: number
  onCancel: () => void
  onCheckin: (message: string, run: RunOfTab | null) => Promise<boolean>
  onNotSent?: (why: string) => void
  onPress?: () => RunOfTab
}) {
  const [filled, setFilled] = useState(() => (draft.value ?? '').trim() !== '')
  // Stays open with the message when nothing was sent, so that it can be checked and sent again.
  const [notSent, setNotSent] = useState('')
  const press = useCheckinPress(
    draft,
    onCheckin,
    (why) => {
      setNotSent(why)
      onNotSent?.(why)
    },
    onPress,
  )
  return (
    // Its message is kept by the draft, so Escape loses nothing; once Checkin is pressed it waits for the send.
    <Modal label="Checkin Files" onEscape={press.pending ? null : onCancel}>
      <h2 className="text-lg font-semibold">Checkin Files</h2>
      <p className="mb-3 truncate text-xs text-ink-3" title={workspace}>
        {files_count(count)} from <span className="font-semibold text-ink-2">{workspace}</span>
      </p>
      <CheckinMessage
        draft={draft}
        onFilled={setFilled}
        autoFocus
        placeholder="Enter commit message..."
        // Four lines of text.
        height={98}
        className="w-full rounded-md border border-line bg-page px-3 py-2 text-sm text-ink placeholder:text-ink-3 focus:border-accent focus:outline-none"
      />
      <div className="mt-4 flex justify-end gap-2">
        {/* Once Checkin is pressed, the check-in is under way, then closes the dialog. */}
        <Button tone="secondary" disabled={press.pending} onClick={onCancel}>
          Cancel
        </Button>
        <Button disabled={!filled || press.pending} {...press.button}>
          Checkin
        </Button>
      </div>
      {/* Below the buttons: its coming moves none of them. */}
      {notSent !== '' && (
        <div className="mt-3">
          <ErrorBox>{notSent}</ErrorBox>
        </div>
      )}
    </Modal>
  )
}
