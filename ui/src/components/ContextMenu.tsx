// The page's one right-click menu, drawn on a layer of the document body so
// that no scrolling or clipping parent can cut it.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { createPortal } from 'react-dom'

export interface ContextMenuItem {
  label: string
  icon?: ReactNode
  onClick: () => void
  disabled?: boolean
  danger?: boolean
  separatorBefore?: boolean
}

const ITEM_HEIGHT = 32
const PADDING = 8
const MARGIN = 8
const MIN_WIDTH = 200
const WIDTH_ALLOWANCE = 224

export interface MenuSize {
  width: number
  height: number
}

/**
 * The size taken for a menu of `count` items before it is drawn. Separators
 * and long labels make the drawn menu larger, so the menu is measured once
 * drawn and placed again with its real size before it is painted.
 */
export function estimated_menu_size(count: number): MenuSize {
  return { width: MIN_WIDTH, height: count * ITEM_HEIGHT + PADDING }
}

/** Keeps a menu of `size` opened at x, y inside a window of that size, `MARGIN` px from every edge. */
export function context_menu_position(
  x: number,
  y: number,
  size: MenuSize,
  window_width: number,
  window_height: number,
): { top: number; left: number } {
  return {
    top: Math.max(MARGIN, Math.min(y, window_height - size.height - MARGIN)),
    left: Math.max(MARGIN, Math.min(x, window_width - Math.max(WIDTH_ALLOWANCE, size.width + MARGIN))),
  }
}

export function ContextMenu({
  x,
  y,
  items,
  onClose,
}: {
  x: number
  y: number
  items: ContextMenuItem[]
  onClose: () => void
}) {
  const menu = useRef<HTMLDivElement>(null)
  const close = useRef(onClose)
  close.current = onClose
  const [size, setSize] = useState(() => estimated_menu_size(items.length))

  // Measured before the browser paints: the menu shows only at its final place.
  // After every render, as new items may change its size; a size already held
  // sets nothing, so the measure settles.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- no list: measured after every render
  useLayoutEffect(() => {
    const element = menu.current
    if (element === null) return
    const drawn = element.getBoundingClientRect()
    if (drawn.width !== size.width || drawn.height !== size.height) setSize({ width: drawn.width, height: drawn.height })
  })

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close.current()
    }
    const outside = (event: MouseEvent) => {
      if (menu.current && event.target instanceof Node && menu.current.contains(event.target)) return
      close.current()
    }
    const on_resize = () => close.current()
    document.addEventListener('keydown', on_key)
    // Armed on the next turn, so the click that opened the menu does not close it.
    let armed = false
    const timer = window.setTimeout(() => {
      armed = true
      document.addEventListener('mousedown', outside)
      document.addEventListener('contextmenu', outside)
      window.addEventListener('resize', on_resize)
    }, 0)
    return () => {
      window.clearTimeout(timer)
      document.removeEventListener('keydown', on_key)
      if (armed) {
        document.removeEventListener('mousedown', outside)
        document.removeEventListener('contextmenu', outside)
        window.removeEventListener('resize', on_resize)
      }
    }
  }, [])

  const { top, left } = context_menu_position(x, y, size, window.innerWidth, window.innerHeight)
  return createPortal(
    <div
      ref={menu}
      role="menu"
      // A menu taller than the window scrolls inside it.
      style={{ top, left, zIndex: 1000, maxHeight: window.innerHeight - 2 * MARGIN }}
      className="fixed min-w-[200px] overflow-y-auto whitespace-nowrap rounded-lg border border-line bg-surface py-1 text-sm text-ink shadow-xl"
    >
      {items.map((item, index) => (
        <div key={`${String(index)}-${item.label}`}>
          {item.separatorBefore && <div role="separator" className="my-1 border-t border-line-subtle" />}
          <button
            type="button"
            role="menuitem"
            aria-disabled={item.disabled ? true : undefined}
            className={`flex h-8 w-full items-center gap-2 px-3 text-left ${
              item.disabled ? 'cursor-default opacity-40' : 'hover:bg-subtle'
            } ${item.danger ? 'text-danger' : ''}`}
            onClick={() => {
              if (item.disabled) return
              item.onClick()
              close.current()
            }}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        </div>
      ))}
    </div>,
    document.body,
  )
}
