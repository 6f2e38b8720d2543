import { act, fireEvent, render, screen } from '@testing-library/react'
import { useState } from 'react'
import { describe, expect, it } from 'vitest'
import { Button, Modal } from './controls'

// A page with a search field and two buttons behind its dialogs: "Checkin"
// opens a dialog whose field takes the focus as it mounts, "Sync" starts a
// transfer whose progress comes up by itself, with a Cancel that stops it.
function Page({ transfer = false }: { transfer?: boolean }) {
  const [checkin, setCheckin] = useState(false)
  const [second, setSecond] = useState(false)
  const [cancelled, setCancelled] = useState(0)
  return (
    <>
      <input aria-label="Search files" />
      <Button onClick={() => setCheckin(true)}>Checkin</Button>
      <p data-testid="cancelled">{cancelled}</p>
      {checkin && (
        <Modal label="Checkin Files" opened="asked" onEscape={() => setCheckin(false)}>
          <textarea aria-label="Message" autoFocus />
          <Button onClick={() => setSecond(true)}>More</Button>
          <Button onClick={() => setCheckin(false)}>Cancel</Button>
          <Button
            onClick={() => {
              setCheckin(false)
              setSecond(false)
            }}
          >
            Close both
          </Button>
        </Modal>
      )}
      {second && (
        <Modal label="Second" opened="asked" onEscape={() => setSecond(false)}>
          <Button onClick={() => setCheckin(false)}>Close the first</Button>
          <Button onClick={() => setSecond(false)}>Done</Button>
        </Modal>
      )}
      {transfer && (
        <Modal label="Downloading Files..." opened="itself" onEscape={null}>
          <p>File 1/300</p>
          <Button onClick={() => setCancelled((n) => n + 1)}>Cancel</Button>
        </Modal>
      )}
    </>
  )
}

const button = (name: string) => screen.getByRole('button', { name })
const inert = (element: Element) => element.closest('[inert]') !== null
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)))

describe('Modal focus', () => {
  it.each([
    ['Cancel', ['Cancel']],
    ['the first dialog, then the one opened from it', ['More', 'Close the first', 'Done']],
    ['the one opened from the first, then the first', ['More', 'Done', 'Cancel']],
    ['both at once', ['More', 'Done', 'Close both']],
  ])('gives the focus back to the button that opened the dialog on closing by %s', (_, presses) => {
    render(<Page />)
    const opener = button('Checkin')
    act(() => opener.focus())
    fireEvent.click(opener)
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Message' }))
    for (const name of presses) {
      const at = button(name)
      act(() => at.focus())
      fireEvent.click(at)
    }
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(opener)
  })

  it('gives the focus back to the opener when Escape closes the dialog', () => {
    render(<Page />)
    const opener = button('Checkin')
    act(() => opener.focus())
    fireEvent.click(opener)
    fireEvent.keyDown(document.activeElement as Element, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(opener)
  })

  it('leaves a field the user is typing in with the keys when a dialog comes up by itself, until the focus leaves it', async () => {
    const { rerender } = render(<Page />)
    const search = screen.getByRole('textbox', { name: 'Search files' })
    act(() => search.focus())
    rerender(<Page transfer />)
    const dialog = screen.getByRole('dialog', { name: 'Downloading Files...' })
    expect(document.activeElement).toBe(search)
    expect(inert(search)).toBe(false)
    // Tab goes to the dialog's box, not to its Cancel.
    fireEvent.keyDown(search, { key: 'Tab' })
    expect(document.activeElement).toBe(dialog)
    await settle()
    expect(inert(search)).toBe(true)
    expect(screen.getByTestId('cancelled').textContent).toBe('0')
  })

  it.each([
    ['a button', () => button('Checkin')],
    ['nothing', () => null],
  ])('takes the focus only to its own box when it comes up by itself while the focus is on %s', (_, at) => {
    const { rerender } = render(<Page />)
    act(() => at()?.focus())
    rerender(<Page transfer />)
    const dialog = screen.getByRole('dialog', { name: 'Downloading Files...' })
    expect(document.activeElement).toBe(dialog)
    expect(inert(button('Checkin'))).toBe(true)
    // A key pressed by mistake finds no button; Escape does not stop the transfer either.
    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(screen.getByRole('dialog', { name: 'Downloading Files...' })).toBeTruthy()
    rerender(<Page />)
    expect(document.activeElement).toBe(at() ?? document.body)
  })
})
