// The pending panel's left side: the change-type chips, the name filter and
// the folder tree of the pending items that pass them, drawn a window of rows
// at a time.
import { ChevronDown, ChevronRight, Folder } from 'lucide-react'
import { useMemo, useState } from 'react'
import { INPUT_CLASS } from '../components/controls'
import { pending_tree_rows, type ChangeType, type PendingItem } from './pending'
import { count_text, files_count } from '../lib/format'
import { ChangeIcon, toggle_set } from './pending_view'
import type { PendingSelection } from './usePendingSelection'
import { useFixedRows } from './useFixedRows'

export const PENDING_ROW_HEIGHT = 32

export const CHIP_ON: Record<ChangeType, string> = {
  add: 'bg-success text-ink-inverse',
  edit: 'bg-accent text-ink-inverse',
  delete: 'bg-danger text-ink-inverse',
}
export const CHIP_OFF = 'text-ink-2'

export function PendingTree({
  itemCount,
  filtered,
  selectedBelow,
  types,
  onTypes,
  nameFilter,
  onNameFilter,
  sel,
}: {
  /** All pending items, before the filter. */
  itemCount: number
  filtered: readonly PendingItem[]
  /** The number of selected items below each folder, by folder path. */
  selectedBelow: ReadonlyMap<string, number>
  types: ReadonlySet<ChangeType>
  onTypes: (types: ReadonlySet<ChangeType>) => void
  nameFilter: string
  onNameFilter: (text: string) => void
  sel: PendingSelection
}) {
  const [collapsedFolders, setCollapsedFolders] = useState<ReadonlySet<string>>(new Set())
  const treeRows = useMemo(() => pending_tree_rows(filtered, collapsedFolders), [filtered, collapsedFolders])
  const treeOrder = useMemo(() => treeRows.filter((r) => r.type === 'item').map((r) => r.fullPath), [treeRows])
  const view = useFixedRows(treeRows.length, PENDING_ROW_HEIGHT, 20, 400)
  const { selected } = sel
  const treeCount = treeOrder.length

  return (
    // Sized by the panel's grid, never by what it holds (see the other pane in PendingPanel).
    <div className="flex min-h-0 flex-col rounded-md border border-line-subtle contain-strict">
      <div className="flex items-center gap-2 border-b border-line-subtle p-2 text-xs">
        {(['add', 'edit', 'delete'] as const).map((t) => (
          <button
            key={t}
            type="button"
            aria-pressed={types.has(t)}
            onClick={() => onTypes(toggle_set(types, t))}
            className={`rounded-full border border-line px-2 py-0.5 ${types.has(t) ? CHIP_ON[t] : CHIP_OFF}`}
          >
            {t}
          </button>
        ))}
        <input
          aria-label="Filter by name"
          placeholder="Filter by name..."
          value={nameFilter}
          onChange={(e) => onNameFilter(e.target.value)}
          className={`${INPUT_CLASS} flex-1 py-1 text-xs`}
        />
        <span className="shrink-0 text-ink-3">
          {files_count(treeCount)}
        </span>
      </div>
      {itemCount === 0 ? (
        <p className="p-4 text-sm text-ink-3">No pending changes. Check out or add files.</p>
      ) : filtered.length === 0 ? (
        <p className="p-4 text-sm text-ink-3">No files match the filter.</p>
      ) : (
        <div ref={view.ref} onScroll={view.onScroll} className="relative min-h-0 flex-1 overflow-y-auto">
          <div style={{ height: view.total }} className="relative">
            {treeRows.slice(view.start, view.end).map((row, i) => {
              const top = (view.start + i) * PENDING_ROW_HEIGHT
              if (row.type === 'folder') {
                const below = selectedBelow.get(row.fullPath) ?? 0
                const some = below > 0
                const all = below > 0 && below === row.count
                const flip = () => setCollapsedFolders(toggle_set(collapsedFolders, row.fullPath))
                return (
                  <div
                    key={`d:${row.fullPath}`}
                    style={{ top, height: PENDING_ROW_HEIGHT, paddingLeft: row.depth * 16 }}
                    onClick={(e) => sel.clickFolder(row.descendants, e)}
                    onDoubleClick={flip}
                    onContextMenu={(e) => sel.openMenuOnFolder(row.descendants, e)}
                    className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-1.5 text-sm ${all ? 'bg-accent/10' : 'hover:bg-subtle'}`}
                  >
                    {/* No tooltip, as the file list's arrow: one that changes with the state goes stale under a still pointer. */}
                    <button
                      type="button"
                      aria-label={row.expanded ? 'Collapse' : 'Expand'}
                      aria-expanded={row.expanded}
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
                    <span className={`text-xs ${some ? 'text-accent' : 'text-ink-3'}`}>{count_text(row.count)}</span>
                  </div>
                )
              }
              const item = row.item as PendingItem
              return (
                <div
                  key={`f:${row.fullPath}`}
                  title={row.fullPath}
                  draggable
                  onDragStart={(e) => sel.startDrag(row.fullPath, e)}
                  onDragEnd={() => sel.setDrag(null)}
                  style={{ top, height: PENDING_ROW_HEIGHT, paddingLeft: row.depth * 16 + 4 }}
                  aria-selected={selected.has(row.fullPath)}
                  onClick={(e) => sel.clickItem(row.fullPath, e, treeOrder)}
                  onContextMenu={(e) => sel.openMenuOnItem(row.fullPath, e)}
                  className={`absolute left-0 right-0 flex cursor-pointer select-none items-center gap-2 text-sm ${
                    selected.has(row.fullPath) ? 'bg-accent/10' : 'hover:bg-subtle'
                  }`}
                >
                  <ChangeIcon type={item.changeType} />
                  <span className={`truncate ${item.changeType === 'delete' ? 'text-danger line-through' : 'text-ink'}`}>{row.name}</span>
                </div>
              )
            })}
          </div>
        </div>
      )}
    </div>
  )
}
