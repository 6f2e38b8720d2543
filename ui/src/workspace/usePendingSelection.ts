// The pending panel's selection, shared by the tree and the changelist cards:
// clicks with Shift and Ctrl, the context menu's target, and the drag payload
// with the card under the pointer.
import { useEffect, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from 'react'
import { click_file, click_folder, type Selection } from './file_tree'
import { mods } from './pending_view'
import type { KeptSelection } from './tab_store'

/** `kept`: where the tab keeps the selection, so that its view shown again finds it as it was left. */
export function usePendingSelection(kept?: KeptSelection) {
  const [selection, setSelection] = useState<Selection>(() => kept?.value ?? { selected: new Set(), anchor: null })
  useEffect(() => {
    kept?.keep(selection)
  }, [kept, selection])
  const [drag, setDrag] = useState<string[] | null>(null)
  const [dropTarget, setDropTarget] = useState<number | null>(null)
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null)

  const leaveSelection = (paths: readonly string[]) =>
    setSelection((prev) => {
      const next = new Set(prev.selected)
      for (const p of paths) next.delete(p)
      return { ...prev, selected: next }
    })

  const clickItem = (path: string, e: ReactMouseEvent, order: readonly string[] | (() => readonly string[])) =>
    setSelection(click_file(selection, path, mods(e), order))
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

  return {
    selection,
    setSelection,
    selected: selection.selected,
    leaveSelection,
    clickItem,
    clickFolder,
    menu,
    openMenuOnItem,
    openMenuOnFolder,
    closeMenu: () => setMenu(null),
    drag,
    setDrag,
    startDrag,
    dropTarget,
    setDropTarget,
  }
}

export type PendingSelection = ReturnType<typeof usePendingSelection>
