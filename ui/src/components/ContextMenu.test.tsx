import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ContextMenu, context_menu_position } from './ContextMenu'

describe('context_menu_position', () => {
  it.each([
    { name: 'near the bottom-right corner of 800 x 600', x: 790, y: 590, count: 5, at: { top: 600 - 168 - 8, left: 576 } },
    { name: 'where the pointer is when it fits', x: 100, y: 50, count: 5, at: { top: 50, left: 100 } },
    { name: 'never above or left of the margin', x: 2, y: 1, count: 30, at: { top: 8, left: 8 } },
  ])('$name', ({ x, y, count, at }) => {
    expect(context_menu_position(x, y, count, 800, 600)).toEqual(at)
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
})
