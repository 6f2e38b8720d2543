// One repository's tasks as cards in columns. Every user adds and moves cards;
// managers add, rename, flag, reorder and delete columns. Changes show at
// once and a failed call reloads the whole board, which undoes them.
import { useVirtualizer } from '@tanstack/react-virtual'
import {
  AlignLeft,
  FileText,
  GitCommit,
  GripVertical,
  MessageSquare,
  MoreHorizontal,
  Plus,
  RefreshCw,
} from 'lucide-react'
import { memo, startTransition, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react'
import { COMPACT_INPUT_CLASS, ErrorText, INPUT_CLASS, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { useTarget } from '../lib/use_target'
import { confirm_dialog, invoke_command } from '../shell/shell_api'
import {
  board_labels,
  cards_by_column,
  due_moment,
  due_state,
  group_by_assignee,
  image_url,
  initials,
  label_class,
  NO_FILTERS,
  PRIORITIES,
  PRIORITY_CLASS,
  release_url,
  remove_task,
  reorder_columns,
  sorted_columns,
  upsert_task,
  type BoardFilters,
  type DueState,
} from './board'
import { TaskDetailDrawer } from './TaskDetailDrawer'
import type { BoardInfo, TaskCardInfo, TaskColumnInfo } from './types'

export interface TaskBoardProps {
  repoId: number
  user: string
  canManage: boolean
}

type Row = { kind: 'heading'; name: string } | { kind: 'card'; card: TaskCardInfo }

const CARD_ESTIMATE = 92
const HEADING_ESTIMATE = 28
// Rows enough to fill the tallest column on screen: a list's first render
// lays out these only, and the whole list in a render of its own after the
// first cards are drawn.
const FIRST_ROWS = 40
// Rows drawn past each end of the visible ones, ready for a scroll; the first
// render draws none (nothing scrolls before it is shown).
const OVERSCAN = 4

export function TaskBoard({ repoId, user, canManage }: TaskBoardProps) {
  // The first load, a refresh and the reload after a failed change: only the
  // latest one's reply is shown, so an older board never replaces a newer one.
  const fetchBoard = useCallback(() => invoke_command('get_board', { repoId }), [repoId])
  const {
    data: loaded,
    setData: setBoard,
    loading,
    error,
    setError,
    reload,
  } = useLoad<BoardInfo>(fetchBoard, { drawAtOnce: true })
  const board = loaded ?? null
  const [filters, setFilters] = useState<BoardFilters>(NO_FILTERS)
  const [grouped, setGrouped] = useState(false)
  const [openTaskId, setOpenTaskId] = useState<number | null>(null)
  const [addingIn, setAddingIn] = useState<number | null>(null)
  const [addText, setAddText] = useState('')
  const [addingColumn, setAddingColumn] = useState(false)
  const [columnText, setColumnText] = useState('')
  const [renaming, setRenaming] = useState<number | null>(null)
  const [renameText, setRenameText] = useState('')
  const [menuFor, setMenuFor] = useState<number | null>(null)
  const [dropTarget, setDropTarget] = useState<number | null>(null)
  const draggedCard = useRef<number | null>(null)
  const draggedColumn = useRef<number | null>(null)
  const renameCancelled = useRef(false)
  const addCancelled = useRef(false)
  const [images, setImages] = useState<Map<number, string>>(() => new Map())
  const imagesRef = useRef(images)
  imagesRef.current = images
  const boardGeneration = useRef(0)
  // A cover that answers after the board was left makes no image.
  const view = useTarget()

  const releaseImages = useCallback(() => {
    for (const url of imagesRef.current.values()) release_url(url)
    imagesRef.current = new Map()
    setImages(new Map())
  }, [])

  useEffect(() => {
    releaseImages()
  }, [fetchBoard, releaseImages])

  useEffect(() => () => releaseImages(), [releaseImages])

  // A failed change is undone by reloading the whole board; the failure's text
  // is set after the reload, which would otherwise clear it at once.
  const fail = useCallback(
    async (failure: unknown) => {
      const text = command_error_text(failure)
      setError(text)
      await reload()
      setError(text)
    },
    [reload, setError],
  )

  // The passes over every card of the board that the first cards do not
  // need (the label choice, the cover images) follow the board in a render
  // of their own, after the cards are drawn.
  const settledBoard = useDeferredValue(board)

  // A reply for a cover that comes after the board changed again is dropped
  // (the next change asks again).
  useEffect(() => {
    boardGeneration.current += 1
  }, [board])

  // Cover images: fetched for covers not yet loaded.
  useEffect(() => {
    if (settledBoard === null) return
    const generation = boardGeneration.current
    for (const task of settledBoard.tasks) {
      const attId = task.cover_attachment_id
      if (attId === null || attId === undefined || imagesRef.current.has(attId)) continue
      view.guard(invoke_command('get_attachment_content', { repoId, attId })).then(
        (bytes) => {
          if (generation !== boardGeneration.current || imagesRef.current.has(attId)) return
          const url = image_url(bytes)
          if (url === null) return
          const next = new Map(imagesRef.current)
          next.set(attId, url)
          imagesRef.current = next
          setImages(next)
        },
        () => {},
      )
    }
  }, [settledBoard, repoId, view])

  // A press outside the open column menu closes it.
  useEffect(() => {
    if (menuFor === null) return
    const close = (event: MouseEvent) => {
      const target = event.target as Element | null
      if (target?.closest?.('[data-column-menu]')) return
      setMenuFor(null)
    }
    document.addEventListener('mousedown', close)
    return () => document.removeEventListener('mousedown', close)
  }, [menuFor])

  const columns = useMemo(() => (board ? sorted_columns(board.columns) : []), [board])
  const labels = useMemo(() => (settledBoard ? board_labels(settledBoard.tasks) : []), [settledBoard])
  const cards = useMemo(() => cards_by_column(board?.tasks ?? [], filters, user), [board, filters, user])

  const setTasks = (change: (tasks: TaskCardInfo[]) => TaskCardInfo[]) =>
    setBoard((b) => (b ? { ...b, tasks: change(b.tasks) } : b))
  const setColumns = (change: (columns: TaskColumnInfo[]) => TaskColumnInfo[]) =>
    setBoard((b) => (b ? { ...b, columns: change(b.columns) } : b))

  const moveCard = async (columnId: number) => {
    const taskId = draggedCard.current
    draggedCard.current = null
    if (taskId === null || board === null) return
    const task = board.tasks.find((t) => t.id === taskId)
    if (task === undefined || task.column_id === columnId) return
    setTasks((tasks) => tasks.map((t) => (t.id === taskId ? { ...t, column_id: columnId } : t)))
    try {
      const saved = await invoke_command('update_task', { repoId, taskId, columnId })
      setTasks((tasks) => upsert_task(tasks, saved))
    } catch (failure) {
      void fail(failure)
    }
  }

  const moveColumn = async (targetId: number) => {
    const dragged = draggedColumn.current
    draggedColumn.current = null
    setDropTarget(null)
    if (dragged === null || board === null || dragged === targetId) return
    const { columns: reordered, changed } = reorder_columns(board.columns, dragged, targetId)
    setColumns(() => reordered)
    try {
      await Promise.all(
        changed.map((c) => invoke_command('update_task_column', { repoId, columnId: c.id, position: c.position })),
      )
    } catch (failure) {
      void fail(failure)
    }
  }

  const onDrop = (columnId: number) => {
    if (draggedColumn.current !== null) void moveColumn(columnId)
    else void moveCard(columnId)
  }

  const finishAddCard = async (columnId: number) => {
    const title = addText.trim()
    setAddText('')
    setAddingIn(null)
    if (addCancelled.current) {
      addCancelled.current = false
      return
    }
    if (title === '') return
    try {
      const created = await invoke_command('create_task', { repoId, title, columnId })
      setTasks((tasks) => upsert_task(tasks, created))
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const finishAddColumn = async () => {
    const name = columnText.trim()
    setColumnText('')
    setAddingColumn(false)
    if (addCancelled.current) {
      addCancelled.current = false
      return
    }
    if (name === '' || board === null) return
    const position = board.columns.length === 0 ? 0 : Math.max(...board.columns.map((c) => c.position)) + 1
    try {
      const created = await invoke_command('create_task_column', { repoId, name, position })
      setColumns((cols) => [...cols, created])
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const finishRename = async () => {
    const columnId = renaming
    setRenaming(null)
    if (renameCancelled.current) {
      renameCancelled.current = false
      return
    }
    const name = renameText.trim()
    const column = board?.columns.find((c) => c.id === columnId)
    if (name === '' || column === undefined || name === column.name) return
    setColumns((cols) => cols.map((c) => (c.id === column.id ? { ...c, name } : c)))
    try {
      await invoke_command('update_task_column', { repoId, columnId: column.id, name })
    } catch (failure) {
      void fail(failure)
    }
  }

  const setFlag = async (column: TaskColumnInfo, flag: 'is_review_target' | 'is_done') => {
    setMenuFor(null)
    const value = !column[flag]
    setColumns((cols) =>
      cols.map((c) => {
        if (c.id === column.id) return { ...c, [flag]: value }
        if (flag === 'is_review_target' && value) return { ...c, is_review_target: false }
        return c
      }),
    )
    const key = flag === 'is_review_target' ? 'isReviewTarget' : 'isDone'
    try {
      await invoke_command('update_task_column', { repoId, columnId: column.id, [key]: value })
    } catch (failure) {
      void fail(failure)
    }
  }

  const deleteColumn = async (column: TaskColumnInfo) => {
    setMenuFor(null)
    if (board === null || !board.columns.some((c) => c.id === column.id)) return
    if (board.tasks.some((t) => t.column_id === column.id)) return
    if (!(await confirm_dialog(`Delete column "${column.name}"?`))) return
    setColumns((cols) => cols.filter((c) => c.id !== column.id))
    try {
      await invoke_command('delete_task_column', { repoId, columnId: column.id })
    } catch (failure) {
      void fail(failure)
    }
  }

  const startRename = (column: TaskColumnInfo) => {
    setMenuFor(null)
    setRenaming(column.id)
    setRenameText(column.name)
  }

  if (loading && board === null) {
    return (
      <div role="status" aria-label="Loading board" className="flex justify-center p-10 text-accent">
        <Spinner className="h-6 w-6" />
      </div>
    )
  }
  if (board === null) return error ? <p className="p-6 text-sm text-danger"><ErrorText text={error} /></p> : null

  const openTask = openTaskId === null ? undefined : board.tasks.find((t) => t.id === openTaskId)
  const doneColumns = new Set(board.columns.filter((c) => c.is_done).map((c) => c.id))
  const now = Date.now()

  return (
    <div className="flex h-full min-h-0 flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <input
          aria-label="Search tasks"
          className={`${COMPACT_INPUT_CLASS} w-56`}
          placeholder="Search…"
          value={filters.search}
          onChange={(e) => setFilters({ ...filters, search: e.target.value })}
        />
        <select
          aria-label="Priority"
          className={COMPACT_INPUT_CLASS}
          value={filters.priority}
          onChange={(e) => setFilters({ ...filters, priority: e.target.value })}
        >
          <option value="">All priorities</option>
          {PRIORITIES.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
        <select
          aria-label="Label"
          className={COMPACT_INPUT_CLASS}
          value={filters.label}
          onChange={(e) => setFilters({ ...filters, label: e.target.value })}
        >
          <option value="">All labels</option>
          {labels.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <label className="flex items-center gap-1.5 text-sm text-ink-2">
          <input type="checkbox" checked={filters.mine} onChange={(e) => setFilters({ ...filters, mine: e.target.checked })} />
          My tasks
        </label>
        <label className="flex items-center gap-1.5 text-sm text-ink-2">
          <input type="checkbox" checked={grouped} onChange={(e) => setGrouped(e.target.checked)} />
          Group
        </label>
        <button
          type="button"
          title="Refresh board"
          disabled={loading}
          onClick={() => void reload()}
          className="inline-flex items-center gap-1.5 rounded-md border border-line px-3 py-1.5 text-sm text-ink-2 hover:text-ink disabled:opacity-50"
        >
          <RefreshCw aria-hidden className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          Refresh
        </button>
        {error && (
          <span role="alert" className="text-sm text-danger">
            <ErrorText text={error} />
          </span>
        )}
      </div>

      <div className="flex min-h-0 flex-1 gap-3 overflow-x-auto pb-2">
        {columns.map((column) => {
          const shown = cards.get(column.id) ?? []
          return (
            <section
              key={column.id}
              aria-label={`Column ${column.name}`}
              data-column-id={column.id}
              onDragOver={(e) => {
                e.preventDefault()
                if (draggedColumn.current !== null && draggedColumn.current !== column.id) setDropTarget(column.id)
              }}
              onDrop={(e) => {
                e.preventDefault()
                onDrop(column.id)
              }}
              className={`flex max-h-full w-72 shrink-0 flex-col rounded-lg border bg-surface ${
                dropTarget === column.id ? 'border-accent' : 'border-line'
              }`}
            >
              <header
                draggable={canManage && renaming !== column.id}
                onDragStart={(e) => {
                  if (!canManage) return
                  draggedColumn.current = column.id
                  draggedCard.current = null
                  e.dataTransfer?.setData('text/plain', `column:${column.id}`)
                }}
                onDragEnd={() => {
                  draggedColumn.current = null
                  setDropTarget(null)
                }}
                className="relative flex items-center gap-1.5 border-b border-line px-2 py-2"
              >
                {canManage && <GripVertical aria-hidden className="h-4 w-4 cursor-grab text-ink-3" />}
                {renaming === column.id ? (
                  <input
                    aria-label="Column name"
                    autoFocus
                    className={`${INPUT_CLASS} py-1`}
                    value={renameText}
                    onChange={(e) => setRenameText(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') e.currentTarget.blur()
                      if (e.key === 'Escape') {
                        renameCancelled.current = true
                        e.currentTarget.blur()
                      }
                    }}
                    onBlur={() => void finishRename()}
                  />
                ) : canManage ? (
                  <button
                    type="button"
                    title="Rename column"
                    onClick={() => startRename(column)}
                    className="truncate text-left text-sm font-semibold text-ink"
                  >
                    {column.name}
                  </button>
                ) : (
                  <span className="truncate text-sm font-semibold text-ink">{column.name}</span>
                )}
                <span aria-label="Card count" className="rounded bg-subtle px-1.5 text-xs text-ink-2">
                  {shown.length}
                </span>
                {column.is_review_target && <span className="rounded bg-blue-500/15 px-1.5 text-xs text-blue-800 dark:text-blue-400">review</span>}
                {column.is_done && <span className="rounded bg-success/15 px-1.5 text-xs text-success">done</span>}
                {canManage && (
                  <div data-column-menu className="ml-auto">
                    <button
                      type="button"
                      aria-label="Column menu"
                      onClick={() => setMenuFor(menuFor === column.id ? null : column.id)}
                      className="rounded p-1 text-ink-3 hover:text-ink"
                    >
                      <MoreHorizontal aria-hidden className="h-4 w-4" />
                    </button>
                    {menuFor === column.id && (
                      <ColumnMenu
                        column={column}
                        hasTasks={board.tasks.some((t) => t.column_id === column.id)}
                        onRename={() => startRename(column)}
                        onFlag={(flag) => void setFlag(column, flag)}
                        onDelete={() => void deleteColumn(column)}
                      />
                    )}
                  </div>
                )}
              </header>

              <CardList
                cards={shown}
                grouped={grouped}
                images={images}
                done={doneColumns.has(column.id)}
                now={now}
                onOpen={(id) => setOpenTaskId(id)}
                onDragCard={(id) => {
                  draggedCard.current = id
                  draggedColumn.current = null
                }}
              />

              <div className="border-t border-line p-2">
                {addingIn === column.id ? (
                  <input
                    aria-label="Task title"
                    autoFocus
                    className={`${INPUT_CLASS} py-1`}
                    placeholder="Task title…"
                    value={addText}
                    onChange={(e) => setAddText(e.target.value)}
                    onKeyDown={(e) => leaveOnKeys(e, addCancelled)}
                    onBlur={() => void finishAddCard(column.id)}
                  />
                ) : (
                  <button
                    type="button"
                    onClick={() => {
                      setAddingIn(column.id)
                      setAddText('')
                    }}
                    className="flex w-full items-center gap-1.5 rounded px-2 py-1 text-sm text-ink-3 hover:bg-subtle hover:text-ink"
                  >
                    <Plus aria-hidden className="h-4 w-4" />
                    Add a card
                  </button>
                )}
              </div>
            </section>
          )
        })}

        {canManage && (
          <div className="w-64 shrink-0">
            {addingColumn ? (
              <input
                aria-label="Column name"
                autoFocus
                className={INPUT_CLASS}
                placeholder="Column name…"
                value={columnText}
                onChange={(e) => setColumnText(e.target.value)}
                onKeyDown={(e) => leaveOnKeys(e, addCancelled)}
                onBlur={() => void finishAddColumn()}
              />
            ) : (
              <button
                type="button"
                onClick={() => {
                  setAddingColumn(true)
                  setColumnText('')
                }}
                className="flex w-full items-center gap-1.5 rounded-lg border border-dashed border-line px-3 py-2 text-sm text-ink-3 hover:text-ink"
              >
                <Plus aria-hidden className="h-4 w-4" />
                Add column
              </button>
            )}
          </div>
        )}
      </div>

      {openTask !== undefined && (
        <TaskDetailDrawer
          repoId={repoId}
          task={openTask}
          columns={columns}
          user={user}
          canManage={canManage}
          onClose={() => setOpenTaskId(null)}
          onSaved={(task) => setTasks((tasks) => upsert_task(tasks, task))}
          onDeleted={(id) => setTasks((tasks) => remove_task(tasks, id))}
        />
      )}
    </div>
  )
}

/** Enter leaves the field; Escape marks the edit cancelled and leaves it. */
function leaveOnKeys(event: KeyboardEvent<HTMLInputElement>, cancelled: { current: boolean }) {
  if (event.key === 'Enter') event.currentTarget.blur()
  if (event.key === 'Escape') {
    cancelled.current = true
    event.currentTarget.blur()
  }
}

function ColumnMenu({
  column,
  hasTasks,
  onRename,
  onFlag,
  onDelete,
}: {
  column: TaskColumnInfo
  hasTasks: boolean
  onRename: () => void
  onFlag: (flag: 'is_review_target' | 'is_done') => void
  onDelete: () => void
}) {
  const item = 'block w-full px-3 py-1.5 text-left text-sm text-ink hover:bg-subtle disabled:cursor-not-allowed disabled:opacity-50'
  return (
    <div role="menu" className="absolute right-1 top-9 z-20 w-48 rounded-md border border-line bg-surface py-1 shadow-lg">
      <button type="button" role="menuitem" className={item} onClick={onRename}>
        Rename
      </button>
      <button type="button" role="menuitem" className={item} onClick={() => onFlag('is_review_target')}>
        {column.is_review_target ? 'Unset review target' : 'Set as review target'}
      </button>
      <button type="button" role="menuitem" className={item} onClick={() => onFlag('is_done')}>
        {column.is_done ? 'Unset done' : 'Mark as done'}
      </button>
      <div className="my-1 border-t border-line" />
      <button
        type="button"
        role="menuitem"
        className={`${item} text-danger`}
        disabled={hasTasks}
        title={hasTasks ? 'Move its tasks first' : undefined}
        onClick={onDelete}
      >
        Delete column
      </button>
    </div>
  )
}

/** A column's cards, drawn only within the visible part of the list. */
function CardList({
  cards,
  grouped,
  images,
  done,
  now,
  onOpen,
  onDragCard,
}: {
  cards: TaskCardInfo[]
  grouped: boolean
  images: Map<number, string>
  done: boolean
  now: number
  onOpen: (id: number) => void
  onDragCard: (id: number) => void
}) {
  const scroller = useRef<HTMLDivElement | null>(null)
  // Ungrouped, the rows are the cards themselves: a row is made only for the
  // cards drawn.
  const groupedRows = useMemo<Row[] | null>(() => {
    if (!grouped) return null
    return group_by_assignee(cards).flatMap((g): Row[] => [
      { kind: 'heading', name: g.name },
      ...g.cards.map((card): Row => ({ kind: 'card', card })),
    ])
  }, [cards, grouped])
  const rowAt = (i: number): Row | undefined => {
    if (groupedRows !== null) return groupedRows[i]
    const card = cards[i]
    return card === undefined ? undefined : { kind: 'card', card }
  }
  const rowCount = groupedRows?.length ?? cards.length
  // The whole list follows as a transition: the first render's effects run in
  // the task that draws the first cards, and a plain update set there would be
  // drawn in it too, before they show.
  const [whole, setWhole] = useState(false)
  useEffect(() => startTransition(() => setWhole(true)), [])
  // The virtualizer lays out every row again when its key function changes,
  // so the function changes with the rows only, not at each render.
  const getItemKey = useCallback(
    (i: number) => {
      if (groupedRows === null) return cards[i]?.id ?? i
      const row = groupedRows[i]
      return row === undefined ? i : row.kind === 'heading' ? `g:${row.name}` : row.card.id
    },
    [cards, groupedRows],
  )
  const virtualizer = useVirtualizer({
    count: whole ? rowCount : Math.min(rowCount, FIRST_ROWS),
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (groupedRows?.[i]?.kind === 'heading' ? HEADING_ESTIMATE : CARD_ESTIMATE),
    getItemKey,
    // The list is never taller than the window: its first render draws the
    // cards that can show before the list's own height is known (a render of
    // an empty list and one more layout otherwise).
    initialRect: { width: 0, height: window.innerHeight },
    overscan: whole ? OVERSCAN : 0,
  })

  return (
    <div ref={scroller} data-testid="card-list" className="min-h-16 flex-1 overflow-y-auto p-2">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rowAt(item.index)
          if (row === undefined) return null
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 right-0 pb-2"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {row.kind === 'heading' ? (
                <h4 className="px-1 pt-1 text-xs font-semibold uppercase tracking-wide text-ink-3">{row.name}</h4>
              ) : (
                <TaskCard
                  card={row.card}
                  image={row.card.cover_attachment_id == null ? undefined : images.get(row.card.cover_attachment_id)}
                  done={done}
                  now={now}
                  onOpen={onOpen}
                  onDrag={onDragCard}
                />
              )}
            </div>
          )
        })}
      </div>
    </div>
  )
}

const DUE_CLASS: Record<DueState, string> = {
  done: 'text-success line-through',
  overdue: 'text-danger font-semibold',
  soon: 'text-warning',
  plain: 'text-ink-3',
}

// Drawn again only when its own data changes: the list's own renders (a
// size measured, a scroll) move the rows, not the cards in them.
const TaskCard = memo(function TaskCard({
  card,
  image,
  done,
  now,
  onOpen,
  onDrag,
}: {
  card: TaskCardInfo
  image: string | undefined
  done: boolean
  now: number
  onOpen: (id: number) => void
  onDrag: (id: number) => void
}) {
  const due = due_moment(card.due_date)
  const dueState = due === null ? null : due_state(due, done, now)
  const extra = card.assignees.length - 3
  return (
    <article
      data-testid="task-card"
      aria-label={card.title}
      draggable
      onDragStart={(e) => {
        onDrag(card.id)
        e.dataTransfer?.setData('text/plain', `task:${card.id}`)
      }}
      onClick={() => onOpen(card.id)}
      className="cursor-pointer overflow-hidden rounded-md border border-line bg-page text-sm shadow-sm hover:border-line-strong"
    >
      {image !== undefined && <img src={image} alt="" className="h-28 w-full object-cover" />}
      <div className="flex flex-col gap-1.5 p-2">
        <p className="font-medium text-ink">{card.title}</p>
        <div className="flex flex-wrap gap-1">
          <span data-priority={card.priority} className={`rounded px-1.5 text-xs ${PRIORITY_CLASS[card.priority] ?? PRIORITY_CLASS.normal}`}>
            {card.priority}
          </span>
          {card.labels.map((label) => (
            <span key={label} className={`rounded px-1.5 text-xs ${label_class(label)}`}>
              {label}
            </span>
          ))}
        </div>
        <div className="flex items-center gap-2 text-xs text-ink-3">
          {due !== null && dueState !== null && (
            <span data-due={dueState} className={DUE_CLASS[dueState]}>
              {due.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}
            </span>
          )}
          {card.description.trim() !== '' && <AlignLeft aria-label="Has description" className="h-3.5 w-3.5" />}
          {card.asset_links.length > 0 && (
            <span title="Linked assets" className="flex items-center gap-0.5">
              <FileText aria-hidden className="h-3.5 w-3.5" />
              {card.asset_links.length}
            </span>
          )}
          {card.commit_links.length > 0 && (
            <span title="Commit links" className="flex items-center gap-0.5">
              <GitCommit aria-hidden className="h-3.5 w-3.5" />
              {card.commit_links.length}
            </span>
          )}
          {card.comment_count > 0 && (
            <span title="Comments" className="flex items-center gap-0.5">
              <MessageSquare aria-hidden className="h-3.5 w-3.5" />
              {card.comment_count}
            </span>
          )}
          <span className="ml-auto flex -space-x-1">
            {card.assignees.slice(0, 3).map((a) => (
              <span
                key={a.id}
                title={a.username}
                className="flex h-5 w-5 items-center justify-center rounded-full border border-surface bg-accent-dim text-[10px] font-semibold text-white"
              >
                {initials(a.username)}
              </span>
            ))}
            {extra > 0 && <span className="pl-1.5 text-ink-3">+{extra}</span>}
          </span>
        </div>
      </div>
    </article>
  )
})
