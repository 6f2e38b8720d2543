// The user's pending changes: a filtered folder tree on the left, the
// changelists as cards on the right (each with its own message and check-in),
// the user's locks held in other workspaces and the other users' locks.
import {
  CheckSquare,
  ChevronDown,
  ChevronRight,
  FileMinus,
  FilePen,
  FilePlus,
  Folder,
  MinusSquare,
  Pencil,
  Plus,
  Square,
  X,
} from 'lucide-react'
import { useEffect, useMemo, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from 'react'
import { ContextMenu, type ContextMenuItem } from '../components/ContextMenu'
import { Button, ErrorBox, INPUT_CLASS } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { format_bytes } from '../lib/format'
import { confirm_dialog, invoke_command } from '../shell/shell_api'
import { click_file, click_folder, is_mine, type Modifiers, type Selection } from './file_tree'
import {
  filter_pending,
  group_by_changelist,
  is_own_lock_elsewhere,
  pending_items,
  pending_tree_rows,
  type ChangeType,
  type PendingItem,
} from './pending'
import type { Changelist, FileEntry, LockInfo } from './types'
import { useFixedRows } from './useFixedRows'

export const PENDING_ROW_HEIGHT = 32

export interface CommitTemplate {
  name: string
  template: string
  required?: boolean
}

export interface PendingPanelProps {
  files: readonly FileEntry[]
  locks: readonly LockInfo[]
  currentUsername: string
  deletedPaths: ReadonlySet<string>
  dismissedPaths: ReadonlySet<string>
  changelists: readonly Changelist[]
  repoId: number
  onCheckin: (paths: string[], message: string) => Promise<void>
  onRevert: (paths: string[]) => Promise<void>
  onUndoDelete: (paths: string[]) => void
  onDismiss: (paths: string[]) => void
  onRefresh: () => Promise<void> | void
  onCreateChangelist: (name: string, description: string) => Promise<unknown>
  onRenameChangelist: (id: number, name: string, description: string) => Promise<void>
  onDeleteChangelist: (id: number) => Promise<void>
  onMoveFiles: (paths: string[], changelistId: number) => Promise<void>
}

const TYPE_ICON: Record<ChangeType, { Icon: typeof FilePlus; colour: string }> = {
  delete: { Icon: FileMinus, colour: 'text-danger' },
  edit: { Icon: FilePen, colour: 'text-accent' },
  add: { Icon: FilePlus, colour: 'text-success' },
}
const CHIP_ON: Record<ChangeType, string> = { add: 'bg-success text-black', edit: 'bg-accent text-black', delete: 'bg-danger text-white' }

const base_name = (path: string) => path.split('/').pop() ?? path
const mods = (e: ReactMouseEvent): Modifiers => ({ shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey })
const files_word = (n: number) => (n === 1 ? 'file' : 'files')

interface ChangelistFields {
  name: string
  description: string
}

/** The small form that names a changelist, for a new one and for a rename. */
function ChangelistForm(props: {
  title: string
  nameLabel: string
  namePlaceholder: string
  descriptionLabel: string
  descriptionPlaceholder: string
  submitLabel: string
  submitDisabled?: boolean
  value: ChangelistFields
  onChange: (fields: Partial<ChangelistFields>) => void
  onSubmit: () => void
  onCancel: () => void
}) {
  return (
    <div aria-label={props.title} role="group" className="flex flex-col gap-2 rounded-lg border border-accent/40 bg-surface p-3">
      <h3 className="text-sm font-semibold">{props.title}</h3>
      <input
        autoFocus
        aria-label={props.nameLabel}
        placeholder={props.namePlaceholder}
        value={props.value.name}
        onChange={(e) => props.onChange({ name: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') props.onSubmit()
          else if (e.key === 'Escape') props.onCancel()
        }}
        className={INPUT_CLASS}
      />
      <textarea
        aria-label={props.descriptionLabel}
        placeholder={props.descriptionPlaceholder}
        value={props.value.description}
        onChange={(e) => props.onChange({ description: e.target.value })}
        className={INPUT_CLASS}
      />
      <div className="flex justify-end gap-2">
        <Button tone="secondary" className="px-3 py-1 text-xs" onClick={props.onCancel}>
          Cancel
        </Button>
        <Button className="px-3 py-1 text-xs" disabled={props.submitDisabled} onClick={props.onSubmit}>
          {props.submitLabel}
        </Button>
      </div>
    </div>
  )
}

export function PendingPanel(props: PendingPanelProps) {
  const { files, deletedPaths, dismissedPaths, changelists, repoId } = props
  const [selection, setSelection] = useState<Selection>({ selected: new Set(), anchor: null })
  const [collapsedFolders, setCollapsedFolders] = useState<ReadonlySet<string>>(new Set())
  const [collapsedCards, setCollapsedCards] = useState<ReadonlySet<number>>(new Set())
  const [types, setTypes] = useState<ReadonlySet<ChangeType>>(new Set())
  const [nameFilter, setNameFilter] = useState('')
  const [messages, setMessages] = useState<Record<number, string>>({})
  const [checkingIn, setCheckingIn] = useState<number | null>(null)
  const [moveOpen, setMoveOpen] = useState<number | null>(null)
  const [newForm, setNewForm] = useState<ChangelistFields | null>(null)
  const [renameForm, setRenameForm] = useState<(ChangelistFields & { id: number }) | null>(null)
  const [drag, setDrag] = useState<string[] | null>(null)
  const [dropTarget, setDropTarget] = useState<number | null>(null)
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null)
  const [templates, setTemplates] = useState<CommitTemplate[]>([])
  const [error, setError] = useState('')
  const [releasing, setReleasing] = useState<string | null>(null)
  const [requested, setRequested] = useState<ReadonlySet<string>>(new Set())

  useEffect(() => {
    let current = true
    invoke_command('admin_get_templates', { repoId }).then(
      (list) => current && setTemplates(Array.isArray(list) ? list : []),
      () => current && setTemplates([]),
    )
    return () => {
      current = false
    }
  }, [repoId])

  const items = useMemo(() => pending_items(files, deletedPaths, dismissedPaths), [files, deletedPaths, dismissedPaths])
  const byPath = useMemo(() => new Map(items.map((i) => [i.path, i])), [items])
  const groups = useMemo(() => group_by_changelist(changelists, items), [changelists, items])
  const ownElsewhere = useMemo(() => files.filter((f) => is_own_lock_elsewhere(f, deletedPaths)), [files, deletedPaths])
  const filtered = useMemo(() => filter_pending(items, nameFilter, types), [items, nameFilter, types])
  const treeRows = useMemo(() => pending_tree_rows(filtered, collapsedFolders), [filtered, collapsedFolders])
  const treeOrder = useMemo(() => treeRows.filter((r) => r.type === 'item').map((r) => r.fullPath), [treeRows])
  const view = useFixedRows(treeRows.length, PENDING_ROW_HEIGHT, 20, 400)

  // A changelist's description is its card's first message, and comes back
  // after a check-in emptied the card once the changelists reload.
  useEffect(() => {
    setMessages((prev) => {
      const missing = changelists.filter((c) => prev[c.id] === undefined && c.description)
      if (missing.length === 0) return prev
      const next = { ...prev }
      for (const c of missing) next[c.id] = c.description ?? ''
      return next
    })
  }, [changelists])

  const leaveSelection = (paths: readonly string[]) =>
    setSelection((prev) => {
      const next = new Set(prev.selected)
      for (const p of paths) next.delete(p)
      return { ...prev, selected: next }
    })

  const revertPaths = async (paths: string[]) => {
    setError('')
    try {
      await props.onRevert(paths)
      leaveSelection(paths)
      await props.onRefresh()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const revertItems = async (chosen: readonly PendingItem[]) => {
    const undo = chosen.filter((i) => i.changeType === 'delete').map((i) => i.path)
    const mine = chosen.filter((i) => i.changeType !== 'delete' && is_mine(i.entry)).map((i) => i.path)
    const dismiss = chosen.filter((i) => i.changeType !== 'delete' && !is_mine(i.entry)).map((i) => i.path)
    if (undo.length > 0) props.onUndoDelete(undo)
    if (dismiss.length > 0) props.onDismiss(dismiss)
    leaveSelection([...undo, ...dismiss])
    if (mine.length > 0) await revertPaths(mine)
  }

  const selectedItems = (pool: readonly PendingItem[]) => pool.filter((i) => selection.selected.has(i.path))

  const checkinCard = async (id: number, pool: readonly PendingItem[]) => {
    const paths = selectedItems(pool).map((i) => i.path)
    const message = (messages[id] ?? '').trim()
    if (paths.length === 0 || message === '') return
    setCheckingIn(id)
    setError('')
    try {
      await props.onCheckin(paths, message)
      leaveSelection(paths)
      setMessages((prev) => {
        const next = { ...prev }
        delete next[id]
        return next
      })
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setCheckingIn(null)
    }
  }

  const move = async (paths: string[], id: number, after: () => void) => {
    try {
      await props.onMoveFiles(paths, id)
      after()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const clickItem = (path: string, e: ReactMouseEvent, order: readonly string[]) => setSelection(click_file(selection, path, mods(e), order))
  const clickFolder = (paths: string[], e: ReactMouseEvent) => {
    if (paths.length > 0) setSelection(click_folder(selection, paths, mods(e)))
  }
  const openMenuOnItem = (path: string, e: ReactMouseEvent) => {
    e.preventDefault()
    if (!selection.selected.has(path)) setSelection({ selected: new Set([path]), anchor: path })
    setMenu({ x: e.clientX, y: e.clientY })
  }
  const openMenuOnFolder = (paths: string[], e: ReactMouseEvent) => {
    e.preventDefault()
    if (paths.length > 0 && !paths.every((p) => selection.selected.has(p))) setSelection({ selected: new Set(paths), anchor: paths[0] ?? null })
    setMenu({ x: e.clientX, y: e.clientY })
  }
  const startDrag = (path: string, e: DragEvent) => {
    const payload = selection.selected.has(path) ? [...selection.selected] : [path]
    setDrag(payload)
    e.dataTransfer.setData('text/plain', payload.join('\n'))
    e.dataTransfer.effectAllowed = 'move'
  }

  const toggleSet = <T,>(set: ReadonlySet<T>, value: T): Set<T> => {
    const next = new Set(set)
    if (next.has(value)) next.delete(value)
    else next.add(value)
    return next
  }

  const requestRelease = async (lock: LockInfo) => {
    setReleasing(lock.path)
    try {
      const users = await invoke_command('list_users_simple', { repoId })
      const user = (Array.isArray(users) ? users : []).find((u) => u.username === lock.locked_by)
      if (user === undefined) {
        setError(`User "${lock.locked_by}" not found`)
        return
      }
      await invoke_command('create_task', {
        repoId,
        title: `Release lock: ${base_name(lock.path)}`,
        description: `Please release your lock on ${lock.path}.`,
        origin: 'request',
        assigneeIds: [user.id],
        labels: ['request'],
      })
      setRequested((prev) => new Set(prev).add(lock.path))
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setReleasing(null)
    }
  }

  const forceUnlock = async (path: string) => {
    const yes = await confirm_dialog(
      `Force unlock "${base_name(path)}"?\n\nThis will release the lock. Any unsaved changes in the other workspace will be lost.`,
    )
    if (yes) await revertPaths([path])
  }

  const createChangelist = async () => {
    if (newForm === null || newForm.name.trim() === '') return
    try {
      await props.onCreateChangelist(newForm.name.trim(), newForm.description.trim())
      setNewForm(null)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const saveRename = async () => {
    if (renameForm === null) return
    try {
      await props.onRenameChangelist(renameForm.id, renameForm.name.trim(), renameForm.description.trim())
      setRenameForm(null)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const deleteChangelist = async (id: number) => {
    if (!(await confirm_dialog('Delete this changelist? Files will be moved back to Default.'))) return
    try {
      await props.onDeleteChangelist(id)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const otherLocks = props.locks.filter((l) => !l.is_owned)
  const menuItems: ContextMenuItem[] = [
    {
      label: 'Revert / undo',
      disabled: selection.selected.size === 0,
      onClick: () => void revertItems([...selection.selected].map((p) => byPath.get(p)).filter((i): i is PendingItem => i !== undefined)),
    },
    ...groups.map((g, index) => ({
      label: `Move to "${g.changelist.name}"`,
      separatorBefore: index === 0,
      disabled: selection.selected.size === 0,
      onClick: () =>
        void move([...selection.selected], g.changelist.id, () => setSelection({ selected: new Set(), anchor: null })),
    })),
  ]

  const itemIcon = (t: ChangeType) => {
    const { Icon, colour } = TYPE_ICON[t]
    return <Icon aria-label={t} className={`h-4 w-4 shrink-0 ${colour}`} />
  }
  const treeCount = treeOrder.length

  return (
    <section aria-label="Pending changes" className="flex h-full min-h-0 flex-col gap-3 p-3">
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      <header className="flex items-center gap-3">
        <h2 className="flex-1 text-base font-semibold text-ink">My Pending Changes ({items.length})</h2>
        <Button className="px-3 py-1.5 text-xs" onClick={() => setNewForm({ name: '', description: '' })}>
          <Plus className="h-3.5 w-3.5" /> New Changelist
        </Button>
      </header>
      <div className="grid min-h-0 flex-1 grid-cols-2 gap-3">
        <div className="flex min-h-0 flex-col rounded-md border border-line-subtle">
          <div className="flex items-center gap-2 border-b border-line-subtle p-2 text-xs">
            {(['add', 'edit', 'delete'] as const).map((t) => (
              <button
                key={t}
                type="button"
                aria-pressed={types.has(t)}
                onClick={() => setTypes(toggleSet(types, t))}
                className={`rounded-full border border-line px-2 py-0.5 ${types.has(t) ? CHIP_ON[t] : 'text-ink-2'}`}
              >
                {t}
              </button>
            ))}
            <input
              aria-label="Filter by name"
              placeholder="Filter by name..."
              value={nameFilter}
              onChange={(e) => setNameFilter(e.target.value)}
              className={`${INPUT_CLASS} flex-1 py-1 text-xs`}
            />
            <span className="shrink-0 text-ink-3">
              {treeCount} {files_word(treeCount)}
            </span>
          </div>
          {items.length === 0 ? (
            <p className="p-4 text-sm text-ink-3">No pending changes. Check out or add files.</p>
          ) : filtered.length === 0 ? (
            <p className="p-4 text-sm text-ink-3">No files match the filter.</p>
          ) : (
            <div ref={view.ref} onScroll={view.onScroll} className="relative min-h-0 flex-1 overflow-y-auto">
              <div style={{ height: view.total }} className="relative">
                {treeRows.slice(view.start, view.end).map((row, i) => {
                  const top = (view.start + i) * PENDING_ROW_HEIGHT
                  if (row.type === 'folder') {
                    const some = row.descendants.some((p) => selection.selected.has(p))
                    const all = row.descendants.length > 0 && row.descendants.every((p) => selection.selected.has(p))
                    const flip = () => setCollapsedFolders(toggleSet(collapsedFolders, row.fullPath))
                    return (
                      <div
                        key={`d:${row.fullPath}`}
                        style={{ top, height: PENDING_ROW_HEIGHT, paddingLeft: row.depth * 16 }}
                        onClick={(e) => clickFolder(row.descendants, e)}
                        onDoubleClick={flip}
                        onContextMenu={(e) => openMenuOnFolder(row.descendants, e)}
                        className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-1.5 text-sm ${all ? 'bg-accent/10' : 'hover:bg-subtle'}`}
                      >
                        <button
                          type="button"
                          title={row.expanded ? 'Collapse' : 'Expand'}
                          onClick={(e) => {
                            e.stopPropagation()
                            flip()
                          }}
                          className="p-0.5 text-ink-3"
                        >
                          {row.expanded ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
                        </button>
                        <Folder className="h-4 w-4 text-accent-dim" />
                        <span className="truncate text-ink">{row.name}</span>
                        <span className={`text-xs ${some ? 'text-accent' : 'text-ink-3'}`}>{row.count}</span>
                      </div>
                    )
                  }
                  const item = row.item as PendingItem
                  return (
                    <div
                      key={`f:${row.fullPath}`}
                      title={row.fullPath}
                      draggable
                      onDragStart={(e) => startDrag(row.fullPath, e)}
                      onDragEnd={() => setDrag(null)}
                      style={{ top, height: PENDING_ROW_HEIGHT, paddingLeft: row.depth * 16 + 4 }}
                      aria-selected={selection.selected.has(row.fullPath)}
                      onClick={(e) => clickItem(row.fullPath, e, treeOrder)}
                      onContextMenu={(e) => openMenuOnItem(row.fullPath, e)}
                      className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-2 text-sm ${
                        selection.selected.has(row.fullPath) ? 'bg-accent/10' : 'hover:bg-subtle'
                      }`}
                    >
                      {itemIcon(item.changeType)}
                      <span className={`truncate ${item.changeType === 'delete' ? 'text-danger line-through' : 'text-ink'}`}>{row.name}</span>
                    </div>
                  )
                })}
              </div>
            </div>
          )}
        </div>
        <div className="flex min-h-0 flex-col gap-3 overflow-y-auto pr-1">
          {newForm !== null && (
            <ChangelistForm
              title="New Changelist"
              nameLabel="Changelist name"
              namePlaceholder="Changelist name..."
              descriptionLabel="Changelist description"
              descriptionPlaceholder="Description (optional, becomes default commit message)..."
              submitLabel="Create"
              submitDisabled={newForm.name.trim() === ''}
              value={newForm}
              onChange={(fields) => setNewForm({ ...newForm, ...fields })}
              onSubmit={() => void createChangelist()}
              onCancel={() => setNewForm(null)}
            />
          )}
          {renameForm !== null && (
            <ChangelistForm
              title="Rename Changelist"
              nameLabel="Name"
              namePlaceholder="Name..."
              descriptionLabel="Description"
              descriptionPlaceholder="Description..."
              submitLabel="Save"
              value={renameForm}
              onChange={(fields) => setRenameForm({ ...renameForm, ...fields })}
              onSubmit={() => void saveRename()}
              onCancel={() => setRenameForm(null)}
            />
          )}
          {groups.map(({ changelist, items: group }) => {
            const id = changelist.id
            const shown = filter_pending(group, nameFilter, types)
            const chosen = selectedItems(group)
            const k = chosen.length
            const n = group.length
            const allShown = shown.length > 0 && shown.every((i) => selection.selected.has(i.path))
            const someShown = shown.some((i) => selection.selected.has(i.path))
            const expanded = !collapsedCards.has(id)
            const message = messages[id] ?? ''
            return (
              <article
                key={id}
                aria-label={`Changelist ${changelist.name}`}
                onDragOver={(e) => {
                  if (drag === null) return
                  e.preventDefault()
                  e.dataTransfer.dropEffect = 'move'
                  setDropTarget(id)
                }}
                onDragLeave={(e) => {
                  if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setDropTarget(null)
                }}
                onDrop={(e) => {
                  if (drag === null) return
                  e.preventDefault()
                  const payload = drag
                  setDrag(null)
                  setDropTarget(null)
                  props.onMoveFiles(payload, id).catch(() => undefined)
                }}
                className={`rounded-lg border bg-surface ${dropTarget === id ? 'border-accent ring-1 ring-accent' : 'border-line'}`}
              >
                <header
                  onClick={() => setCollapsedCards(toggleSet(collapsedCards, id))}
                  className="flex cursor-pointer items-center gap-2 px-3 py-2 text-sm"
                >
                  {expanded ? <ChevronDown className="h-4 w-4 text-ink-3" /> : <ChevronRight className="h-4 w-4 text-ink-3" />}
                  <span className="font-semibold text-ink">{changelist.name}</span>
                  <span className="text-xs text-ink-3">
                    ({n} {files_word(n)})
                  </span>
                  <span className="flex-1" />
                  {id !== 0 && (
                    <>
                      <button
                        type="button"
                        title="Rename"
                        aria-label="Rename"
                        onClick={(e) => {
                          e.stopPropagation()
                          setRenameForm({ id, name: changelist.name, description: changelist.description ?? '' })
                        }}
                        className="rounded p-1 text-ink-3 hover:text-ink"
                      >
                        <Pencil className="h-3.5 w-3.5" />
                      </button>
                      <button
                        type="button"
                        title="Delete changelist"
                        aria-label="Delete changelist"
                        onClick={(e) => {
                          e.stopPropagation()
                          void deleteChangelist(id)
                        }}
                        className="rounded p-1 text-ink-3 hover:text-danger"
                      >
                        <X className="h-3.5 w-3.5" />
                      </button>
                    </>
                  )}
                </header>
                {expanded && (
                  <div className="flex flex-col gap-2 border-t border-line-subtle p-3">
                    {templates.length > 0 && (
                      <select
                        aria-label="Template"
                        value=""
                        onChange={(e) => {
                          const t = templates[Number(e.target.value)]
                          if (t !== undefined) setMessages({ ...messages, [id]: t.template })
                        }}
                        className={`${INPUT_CLASS} py-1 text-xs`}
                      >
                        <option value="">Use template...</option>
                        {templates.map((t, index) => (
                          <option key={t.name} value={index}>
                            {t.name}
                            {t.required ? ' *' : ''}
                          </option>
                        ))}
                      </select>
                    )}
                    <textarea
                      aria-label="Commit message"
                      placeholder="Describe your changes..."
                      value={message}
                      onChange={(e) => setMessages({ ...messages, [id]: e.target.value })}
                      rows={2}
                      className={`${INPUT_CLASS} text-xs`}
                    />
                    <div className="flex flex-wrap items-center gap-2 text-xs">
                      <button
                        type="button"
                        title="Select all in this changelist"
                        aria-label="Select all in this changelist"
                        onClick={() =>
                          setSelection((prev) => {
                            const next = new Set(prev.selected)
                            for (const i of shown) {
                              if (allShown) next.delete(i.path)
                              else next.add(i.path)
                            }
                            return { ...prev, selected: next }
                          })
                        }
                        className="text-ink-3 hover:text-accent"
                      >
                        {allShown ? <CheckSquare className="h-4 w-4" /> : someShown ? <MinusSquare className="h-4 w-4" /> : <Square className="h-4 w-4" />}
                      </button>
                      <span className="text-ink-2">
                        {k} of {n} {files_word(n)} selected
                      </span>
                      <span className="flex-1" />
                      {k > 0 && (
                        <Button tone="secondary" className="px-2 py-1 text-xs" onClick={() => void revertItems(chosen)}>
                          Revert
                        </Button>
                      )}
                      {k > 0 && groups.length > 1 && (
                        <span className="relative">
                          <Button tone="secondary" className="px-2 py-1 text-xs" onClick={() => setMoveOpen(moveOpen === id ? null : id)}>
                            Move to...
                          </Button>
                          {moveOpen === id && (
                            <div role="menu" className="absolute right-0 z-10 mt-1 min-w-[160px] rounded-md border border-line bg-surface py-1 shadow-xl">
                              {groups
                                .filter((g) => g.changelist.id !== id)
                                .map((g) => (
                                  <button
                                    key={g.changelist.id}
                                    type="button"
                                    role="menuitem"
                                    onClick={() =>
                                      void move(
                                        chosen.map((i) => i.path),
                                        g.changelist.id,
                                        () => {
                                          leaveSelection(chosen.map((i) => i.path))
                                          setMoveOpen(null)
                                        },
                                      )
                                    }
                                    className="block w-full px-3 py-1.5 text-left text-sm hover:bg-subtle"
                                  >
                                    {g.changelist.name}
                                  </button>
                                ))}
                            </div>
                          )}
                        </span>
                      )}
                      <Button
                        className="px-2 py-1 text-xs"
                        disabled={k === 0 || message.trim() === '' || checkingIn === id}
                        onClick={() => void checkinCard(id, group)}
                      >
                        {checkingIn === id ? 'Checking in...' : 'Checkin Selected'}
                      </Button>
                    </div>
                    {shown.length === 0 ? (
                      <p className="py-2 text-xs text-ink-3">No files in this changelist</p>
                    ) : (
                      <ul className="flex flex-col">
                        {shown.map((item) => {
                          const folder = item.path.includes('/') ? item.path.slice(0, item.path.lastIndexOf('/')) : ''
                          const selected = selection.selected.has(item.path)
                          return (
                            <li
                              key={item.path}
                              title={item.path}
                              draggable
                              aria-selected={selected}
                              onDragStart={(e) => startDrag(item.path, e)}
                              onDragEnd={() => setDrag(null)}
                              onClick={(e) => clickItem(item.path, e, shown.map((i) => i.path))}
                              onContextMenu={(e) => openMenuOnItem(item.path, e)}
                              className={`flex cursor-pointer select-none items-center gap-2 rounded px-2 py-1 text-sm ${selected ? 'bg-accent/10' : 'hover:bg-subtle'}`}
                            >
                              {itemIcon(item.changeType)}
                              <span className="min-w-0 flex-1">
                                <span className={`block truncate ${item.changeType === 'delete' ? 'text-danger line-through' : 'text-ink'}`}>
                                  {base_name(item.path)}
                                </span>
                                {folder !== '' && <span className="block truncate text-xs text-ink-3">{folder}</span>}
                              </span>
                              <span className="rounded bg-subtle px-1.5 text-xs text-ink-2">{item.changeType}</span>
                              <span className="w-16 text-right text-xs text-ink-3">
                                {item.entry.file_size == null ? '—' : format_bytes(item.entry.file_size)}
                              </span>
                              {item.changeType === 'delete' ? (
                                <button type="button" title="Undo delete" onClick={(e) => (e.stopPropagation(), props.onUndoDelete([item.path]))} className="text-xs text-accent hover:underline">
                                  Undo
                                </button>
                              ) : is_mine(item.entry) ? (
                                <button
                                  type="button"
                                  title="Revert (releases the lock)"
                                  onClick={(e) => {
                                    e.stopPropagation()
                                    void revertPaths([item.path])
                                  }}
                                  className="text-xs text-accent hover:underline"
                                >
                                  Revert
                                </button>
                              ) : (
                                <button type="button" title="Dismiss from pending" onClick={(e) => (e.stopPropagation(), props.onDismiss([item.path]))} className="text-xs text-accent hover:underline">
                                  Remove
                                </button>
                              )}
                            </li>
                          )
                        })}
                      </ul>
                    )}
                  </div>
                )}
              </article>
            )
          })}
          {ownElsewhere.length > 0 && (
            <section aria-label="My Locks - Other Workspaces" className="rounded-lg border border-warning/40 bg-warning/5 p-3 text-sm">
              <h3 className="font-semibold text-warning">My Locks - Other Workspaces ({ownElsewhere.length})</h3>
              <p className="mb-2 text-xs text-ink-2">
                These files are locked by you in another workspace. You can force unlock them to work on them here.
              </p>
              {ownElsewhere.map((f) => (
                <div key={f.path} className="flex items-center gap-2 py-1">
                  <span className="min-w-0 flex-1 truncate text-ink">{f.path}</span>
                  <span className="font-mono text-xs text-ink-3">v{f.version}</span>
                  <Button tone="danger" className="px-2 py-0.5 text-xs" onClick={() => void forceUnlock(f.path)}>
                    Force Unlock
                  </Button>
                </div>
              ))}
            </section>
          )}
          <section aria-label="Other Users' Locks" className="rounded-lg border border-line p-3 text-sm">
            <h3 className="mb-2 font-semibold text-ink">Other Users' Locks ({otherLocks.length})</h3>
            {otherLocks.length === 0 ? (
              <p className="text-xs text-ink-3">No other users have active locks.</p>
            ) : (
              <table className="w-full text-left text-xs">
                <thead className="text-ink-3">
                  <tr>
                    <th className="py-1">File</th>
                    <th>Locked By</th>
                    <th>Locked Since</th>
                    <th>Actions</th>
                  </tr>
                </thead>
                <tbody>
                  {otherLocks.map((lock) => (
                    <tr key={lock.path} className="border-t border-line-subtle">
                      <td className="max-w-[200px] truncate py-1 text-ink" title={lock.path}>
                        {lock.path}
                      </td>
                      <td className="text-ink-2">{lock.locked_by}</td>
                      <td className="text-ink-2">{lock.acquired_at ? new Date(lock.acquired_at).toLocaleString() : ''}</td>
                      <td>
                        {requested.has(lock.path) ? (
                          <span className="text-ink-3">Requested</span>
                        ) : (
                          <Button
                            tone="secondary"
                            className="px-2 py-0.5 text-xs"
                            title="Request lock release"
                            disabled={releasing === lock.path}
                            onClick={() => void requestRelease(lock)}
                          >
                            Request Release
                          </Button>
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
        </div>
      </div>
      {menu !== null && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
    </section>
  )
}
