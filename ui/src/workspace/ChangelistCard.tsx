// One changelist as a card of the pending panel: its files, its message (a
// template can fill it), the selection inside it, Revert, "Move to..." and the
// check-in of the selected files; the card takes files dropped on it.
//
// The message is the check-in message of CheckinMessage: a key in it draws
// that box only (the card itself only when the box turns empty or not), and
// the check-in takes it as it is at the press. The files are a windowed list
// of rows of one height that scrolls inside the card once it holds more than
// a few.
import { CheckSquare, ChevronDown, ChevronRight, MinusSquare, Pencil, Square, X } from 'lucide-react'
import { memo, useEffect, useMemo, useState } from 'react'
import { Button, INPUT_CLASS } from '../components/controls'
import { format_bytes } from '../lib/format'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'
import { CheckinMessage, useCheckinPress } from './CheckinMessage'
import { is_mine } from './file_tree'
import type { PendingItem } from './pending'
import { count_text, files_count } from '../lib/format'
import { base_name, ChangeIcon } from './pending_view'
import type { Changelist } from './types'
import type { PendingSelection } from './usePendingSelection'
import { useFixedRows } from './useFixedRows'

export const CARD_ROW_HEIGHT = 44
/** The rows a card shows before its list scrolls. */
export const CARD_ROWS_IN_VIEW = 10
// The list shows few rows: a few more beyond each end are enough to scroll.
const CARD_OVERSCAN = 5

const CardItems = memo(function CardItems({
  shown,
  sel,
  onUndoDelete,
  onDismiss,
  isReverting,
  onRevertPath,
}: {
  shown: readonly PendingItem[]
  sel: PendingSelection
  onUndoDelete: (paths: string[]) => void
  onDismiss: (paths: string[]) => void
  isReverting: (path: string) => boolean
  onRevertPath: (path: string) => void
}) {
  const height = Math.min(shown.length, CARD_ROWS_IN_VIEW) * CARD_ROW_HEIGHT
  const view = useFixedRows(shown.length, CARD_ROW_HEIGHT, CARD_OVERSCAN, height)
  const order = () => shown.map((i) => i.path)
  return (
    <div ref={view.ref} onScroll={view.onScroll} data-testid="card-scroller" style={{ height }} className="overflow-y-auto">
      <ul style={{ height: view.total }} className="relative">
        {shown.slice(view.start, view.end).map((item, i) => {
          const folder = item.path.includes('/') ? item.path.slice(0, item.path.lastIndexOf('/')) : ''
          const selected = sel.selected.has(item.path)
          return (
            <li
              key={item.path}
              title={item.path}
              draggable
              aria-selected={selected}
              onDragStart={(e) => sel.startDrag(item.path, e)}
              onDragEnd={() => sel.setDrag(null)}
              onClick={(e) => sel.clickItem(item.path, e, order)}
              onContextMenu={(e) => sel.openMenuOnItem(item.path, e)}
              style={{ top: (view.start + i) * CARD_ROW_HEIGHT, height: CARD_ROW_HEIGHT }}
              className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-2 rounded px-2 text-sm ${selected ? 'bg-accent/10' : 'hover:bg-subtle'}`}
            >
              <ChangeIcon type={item.changeType} />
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
                <button type="button" title="Undo delete" onClick={(e) => (e.stopPropagation(), onUndoDelete([item.path]))} className="text-xs text-accent hover:underline">
                  Undo
                </button>
              ) : is_mine(item.entry) ? (
                <button
                  type="button"
                  title="Revert (releases the lock)"
                  disabled={isReverting(item.path)}
                  onClick={(e) => {
                    e.stopPropagation()
                    onRevertPath(item.path)
                  }}
                  className="text-xs text-accent hover:underline disabled:opacity-50"
                >
                  Revert
                </button>
              ) : (
                <button type="button" title="Dismiss from pending" onClick={(e) => (e.stopPropagation(), onDismiss([item.path]))} className="text-xs text-accent hover:underline">
                  Remove
                </button>
              )}
            </li>
          )
        })}
      </ul>
    </div>
  )
})

export interface CommitTemplate {
  name: string
  template: string
  required?: boolean
}

export function ChangelistCard({
  changelist,
  draft,
  group,
  shown,
  sel,
  templates,
  expanded,
  onToggle,
  checkingIn,
  moveTargets,
  moveOpen,
  onMoveMenu,
  onMoveClose,
  onMoveChosen,
  onRename,
  onDelete,
  onRevertChosen,
  onCheckin,
  onCheckinNotSent,
  onCheckinPress,
  onDrop,
  onUndoDelete,
  onDismiss,
  isReverting,
  onRevertPath,
  acting,
}: {
  changelist: Changelist
  /** The card's message being written, which its tab keeps (the card may go and come back before it is sent). */
  draft: CheckinDraft
  /** The card's pending items. */
  group: readonly PendingItem[]
  /** Those of them that pass the panel's filter. */
  shown: readonly PendingItem[]
  sel: PendingSelection
  templates: readonly CommitTemplate[]
  expanded: boolean
  onToggle: () => void
  checkingIn: boolean
  /** The other changelists, for "Move to...". */
  moveTargets: readonly Changelist[]
  moveOpen: boolean
  /** Opens the card's "Move to..." menu, or closes it when open. */
  onMoveMenu: () => void
  /** Closes it (Escape, a press outside it, a choice). */
  onMoveClose: () => void
  onMoveChosen: (targetId: number) => void
  onRename: () => void
  onDelete: () => void
  onRevertChosen: () => void
  /** Checks in the card's selected items with `message`, as the run entered at its press; true when it succeeded. */
  onCheckin: (message: string, run: RunOfTab | null) => Promise<boolean>
  /** A pressed check-in that sent nothing, and why. */
  onCheckinNotSent: (why: string) => void
  /** A check-in pressed: its run of the tab, entered at once. */
  onCheckinPress?: () => RunOfTab
  onDrop: (paths: string[]) => void
  onUndoDelete: (paths: string[]) => void
  onDismiss: (paths: string[]) => void
  /** Whether the row's own Revert runs. */
  isReverting: (path: string) => boolean
  onRevertPath: (path: string) => void
  /** Whether the card's Revert, move of its selected files or deletion runs. */
  acting: boolean
}) {
  const id = changelist.id
  const { selected } = sel
  const k = useMemo(() => group.filter((i) => selected.has(i.path)).length, [group, selected])
  const n = group.length
  const [allShown, someShown] = useMemo(() => {
    const some = shown.some((i) => selected.has(i.path))
    return [some && shown.every((i) => selected.has(i.path)), some]
  }, [shown, selected])
  // Absent until typed or filled: a non-empty description fills an absent
  // message whenever the changelists are loaded (again, after a check-in).
  useEffect(() => {
    if (changelist.description && draft.value === undefined) draft.write(changelist.description)
  }, [changelist, draft])
  const [filled, setFilled] = useState(() => (draft.value ?? '').trim() !== '')
  const press = useCheckinPress(draft, onCheckin, onCheckinNotSent, onCheckinPress)
  // Escape closes the open "Move to..." menu, as it does the page's other menus.
  useEffect(() => {
    if (!moveOpen) return
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onMoveClose()
    }
    document.addEventListener('keydown', on_key)
    return () => document.removeEventListener('keydown', on_key)
  }, [moveOpen, onMoveClose])
  return (
    <article
      aria-label={`Changelist ${changelist.name}`}
      onDragOver={(e) => {
        if (sel.drag === null) return
        e.preventDefault()
        e.dataTransfer.dropEffect = 'move'
        sel.setDropTarget(id)
      }}
      onDragLeave={(e) => {
        if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) sel.setDropTarget(null)
      }}
      onDrop={(e) => {
        if (sel.drag === null) return
        e.preventDefault()
        const payload = sel.drag
        sel.setDrag(null)
        sel.setDropTarget(null)
        onDrop(payload)
      }}
      className={`rounded-lg border bg-surface ${sel.dropTarget === id ? 'border-accent ring-1 ring-accent' : 'border-line'}`}
    >
      <header
        onClick={onToggle}
        className="flex cursor-pointer items-center gap-2 px-3 py-2 text-sm"
      >
        {expanded ? <ChevronDown className="h-4 w-4 text-ink-3" /> : <ChevronRight className="h-4 w-4 text-ink-3" />}
        <span className="font-semibold text-ink">{changelist.name}</span>
        <span className="text-xs text-ink-3">
          ({files_count(n)})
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
                onRename()
              }}
              className="rounded p-1 text-ink-3 hover:text-ink"
            >
              <Pencil className="h-3.5 w-3.5" />
            </button>
            <button
              type="button"
              title="Delete changelist"
              aria-label="Delete changelist"
              disabled={acting}
              onClick={(e) => {
                e.stopPropagation()
                onDelete()
              }}
              className="rounded p-1 text-ink-3 hover:text-danger disabled:opacity-50"
            >
              <X className="h-3.5 w-3.5" />
            </button>
          </>
        )}
      </header>
      {expanded && (
        <div className="flex flex-col gap-2 border-t border-line-subtle p-3">
          {/* The template choice's place is kept while there is none: the
              templates come a moment after the cards, and the message box
              below must not move under the pointer then. */}
          <div className="h-7 shrink-0">
            {templates.length > 0 && (
              <select
                aria-label="Template"
                value=""
                onChange={(e) => {
                  const t = templates[Number(e.target.value)]
                  if (t !== undefined) draft.write(t.template)
                }}
                className="h-7 w-full rounded-md border border-line bg-page px-2 text-xs text-ink focus:border-accent focus:outline-none"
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
          </div>
          {/* Two lines of text. */}
          <CheckinMessage draft={draft} onFilled={setFilled} placeholder="Describe your changes..." height={50} className={`${INPUT_CLASS} text-xs`} />
          {/* One row whose buttons are always there, enabled or not: ticking a file moves none of them under the pointer. */}
          <div className="flex items-center gap-2 text-xs">
            <button
              type="button"
              title="Select all in this changelist"
              aria-label="Select all in this changelist"
              onClick={() =>
                sel.setSelection((prev) => {
                  const next = new Set(prev.selected)
                  for (const i of shown) {
                    if (allShown) next.delete(i.path)
                    else next.add(i.path)
                  }
                  return { ...prev, selected: next }
                })
              }
              className="shrink-0 text-ink-3 hover:text-accent"
            >
              {allShown ? <CheckSquare className="h-4 w-4" /> : someShown ? <MinusSquare className="h-4 w-4" /> : <Square className="h-4 w-4" />}
            </button>
            <span className="min-w-0 flex-1 truncate text-ink-2">
              {count_text(k)} of {files_count(n)} selected
            </span>
            <Button tone="secondary" className="shrink-0 px-2 py-1 text-xs" disabled={k === 0 || acting} onClick={onRevertChosen}>
              Revert
            </Button>
            <span className="relative shrink-0">
              <Button
                tone="secondary"
                className="px-2 py-1 text-xs"
                disabled={k === 0 || moveTargets.length === 0}
                aria-haspopup="menu"
                aria-expanded={moveOpen}
                onClick={onMoveMenu}
              >
                Move to...
              </Button>
              {moveOpen && k > 0 && moveTargets.length > 0 && (
                <div role="menu" className="absolute right-0 z-10 mt-1 min-w-[160px] rounded-md border border-line bg-surface py-1 shadow-xl">
                  {moveTargets.map((target) => (
                    <button
                      key={target.id}
                      type="button"
                      role="menuitem"
                      disabled={acting}
                      onClick={() => onMoveChosen(target.id)}
                      className="block w-full px-3 py-1.5 text-left text-sm hover:bg-subtle disabled:opacity-50"
                    >
                      {target.name}
                    </button>
                  ))}
                </div>
              )}
            </span>
            <Button
              // A border as the secondary buttons beside it have: the row keeps its height whatever they show.
              className="shrink-0 border border-transparent px-2 py-1 text-xs"
              disabled={k === 0 || !filled || checkingIn || press.pending}
              {...press.button}
            >
              {checkingIn ? 'Checking in...' : 'Checkin Selected'}
            </Button>
          </div>
          {shown.length === 0 ? (
            <p className="py-2 text-xs text-ink-3">No files in this changelist</p>
          ) : (
            <CardItems shown={shown} sel={sel} onUndoDelete={onUndoDelete} onDismiss={onDismiss} isReverting={isReverting} onRevertPath={onRevertPath} />
          )}
        </div>
      )}
    </article>
  )
}
