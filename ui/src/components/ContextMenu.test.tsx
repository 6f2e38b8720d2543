import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ContextMenu, context_menu_position, estimated_menu_size } from './ContextMenu'

describe('context_menu_position', () => {
  it.each([
    { name: 'near the bottom-right corner of 800 x 600', x: 790, y: 590, size: estimated_menu_size(5), at: { top: 600 - 168 - 8, left: 576 } },
    { name: 'where the pointer is when it fits', x: 100, y: 50, size: estimated_menu_size(5), at: { top: 50, left: 100 } },
    { name: 'never above or left of the margin', x: 2, y: 1, size: estimated_menu_size(30), at: { top: 8, left: 8 } },
    { name: 'a drawn menu taller than its items: its bottom edge stays inside', x: 100, y: 500, size: { width: 200, height: 323 }, at: { top: 600 - 323 - 8, left: 100 } },
    { name: 'a drawn menu wider than allowed: its right edge stays inside', x: 700, y: 50, size: { width: 260, height: 100 }, at: { top: 50, left: 800 - 260 - 8 } },
  ])('$name', ({ x, y, size, at }) => {
    expect(context_menu_position(x, y, size, 800, 600)).toEqual(at)
  })
})

describe('ContextMenu', () => {
  afterEach(() => vi.useRealTimers())

  function open() {
    const onClose = vi.fn()
    const run = vi.fn()
    const blocked = vi.fn()
    render(
      <ContextMenu
        x={10}
        y={10}
        onClose={onClose}
        items={[
          { label: 'Checkout', onClick: run },
          { label: 'Delete', onClick: blocked, disabled: true, danger: true, separatorBefore: true },
        ]}
      />,
    )
    return { onClose, run, blocked }
  }

  it('runs an enabled item and closes; a disabled item does nothing', () => {
    const { onClose, run, blocked } = open()
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }))
    expect(blocked).not.toHaveBeenCalled()
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.click(screen.getByRole('menuitem', { name: 'Checkout' }))
    expect(run).toHaveBeenCalledTimes(1)
    expect(onClose).toHaveBeenCalledTimes(1)
    expect(screen.getByRole('separator')).toBeTruthy()
  })

  it('closes on Escape at once, but on an outside click only from the next turn on', () => {
    vi.useFakeTimers()
    const { onClose } = open()
    fireEvent.mouseDown(document.body)
    expect(onClose).not.toHaveBeenCalled()
    act(() => vi.runAllTimers())
    fireEvent.mouseDown(screen.getByRole('menuitem', { name: 'Checkout' }))
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.mouseDown(document.body)
    expect(onClose).toHaveBeenCalledTimes(1)
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(2)
  })

  it('is placed by its drawn size, so separators and long labels do not push it off the window', () => {
    // Nine items and three separators, as the file list's menu, drawn 323 px high and 260 px wide.
    const measured = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return this.getAttribute('role') === 'menu' ? new DOMRect(0, 0, 260, 323) : new DOMRect()
    })
    try {
      const items = Array.from({ length: 9 }, (_, i) => ({ label: `Item ${String(i)}`, onClick: () => undefined, separatorBefore: i % 3 === 0 && i > 0 }))
      render(<ContextMenu x={window.innerWidth - 4} y={window.innerHeight - 4} onClose={() => undefined} items={items} />)
      const menu = screen.getByRole('menu')
      expect(menu.style.top).toBe(`${String(window.innerHeight - 323 - 8)}px`)
      expect(menu.style.left).toBe(`${String(window.innerWidth - 260 - 8)}px`)
    } finally {
      measured.mockRestore()
    }
  })
})
