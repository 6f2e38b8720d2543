import { act, fireEvent, render, screen } from '@testing-library/react'
import { useState } from 'react'
import { describe, expect, it } from 'vitest'
import { Button, Modal } from './controls'

// A page with a tab bar behind its dialogs: the History dialog, and over it a
// question, each opened and closed by the test.
function Page() {
  const [history, setHistory] = useState(false)
  const [question, setQuestion] = useState(false)
  return (
    <>
      <nav aria-label="Tabs">
        <button type="button">Alpha</button>
        <button type="button">Beta</button>
        <Button onClick={() => setHistory(true)}>Open history</Button>
      </nav>
      {history && (
        <Modal label="History" onEscape={() => setHistory(false)}>
          <button type="button">Close</button>
          <Button onClick={() => setQuestion(true)}>Get</Button>
          <Button onClick={() => setHistory(false)}>Done</Button>
        </Modal>
      )}
      {question && (
        <Modal label="Overwrite local changes?" onEscape={null}>
          <Button onClick={() => setQuestion(false)}>Cancel</Button>
          <Button onClick={() => setQuestion(false)}>Restore anyway</Button>
        </Modal>
      )}
    </>
  )
}

const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? null
const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey: shift })
const inert = (element: Element) => element.closest('[inert]') !== null

describe('Modal', () => {
  it('makes the page behind it inert and keeps the keys inside it until it closes, then gives them back', () => {
    render(<Page />)
    const opener = screen.getByRole('button', { name: 'Open history' })
    opener.focus()
    fireEvent.click(opener)
    const dialog = screen.getByRole('dialog', { name: 'History' })
    const alpha = screen.getByRole('button', { name: 'Alpha' })
    expect(inert(alpha)).toBe(true)
    expect(inert(dialog)).toBe(false)
    // In on opening; Tab past the last control and Shift+Tab before the first go round.
    expect(focused()).toBe('Close')
    tab(true)
    expect(focused()).toBe('Done')
    tab()
    expect(focused()).toBe('Close')
    // A focus that reaches the page behind all the same (a script) comes back.
    act(() => alpha.focus())
    expect(dialog.contains(document.activeElement)).toBe(true)

    fireEvent.click(screen.getByRole('button', { name: 'Done' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(inert(alpha)).toBe(false)
    expect(document.activeElement).toBe(opener)
  })

  it('of two open at once, the later one holds the keys and the earlier one is inert until the later closes', () => {
    render(<Page />)
    fireEvent.click(screen.getByRole('button', { name: 'Open history' }))
    const history = screen.getByRole('dialog', { name: 'History' })
    const get = screen.getByRole('button', { name: 'Get' })
    get.focus()
    fireEvent.click(get)
    const question = screen.getByRole('dialog', { name: 'Overwrite local changes?' })
    expect(inert(history)).toBe(true)
    expect(inert(question)).toBe(false)
    expect(focused()).toBe('Cancel')
    tab()
    tab()
    expect(focused()).toBe('Cancel')
    act(() => get.focus())
    expect(question.contains(document.activeElement)).toBe(true)

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(inert(history)).toBe(false)
    expect(inert(screen.getByRole('button', { name: 'Alpha' }))).toBe(true)
    expect(document.activeElement).toBe(get)
  })

  it('closes on Escape only where it was given what Escape does, and not when a field inside used the key', () => {
    render(<Page />)
    fireEvent.click(screen.getByRole('button', { name: 'Open history' }))
    fireEvent.click(screen.getByRole('button', { name: 'Get' }))
    // The question's Cancel is not a plain close: Escape leaves it up.
    fireEvent.keyDown(document.activeElement as Element, { key: 'Escape' })
    expect(screen.getByRole('dialog', { name: 'Overwrite local changes?' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    const history = screen.getByRole('dialog', { name: 'History' })
    const field = document.createElement('input')
    field.addEventListener('keydown', (e) => e.preventDefault())
    act(() => {
      history.appendChild(field)
      field.focus()
    })
    fireEvent.keyDown(field, { key: 'Escape' })
    expect(screen.getByRole('dialog', { name: 'History' })).toBeTruthy()
    field.remove()
    fireEvent.keyDown(screen.getByRole('button', { name: 'Done' }), { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  // The rule lives in one place only if every dialog goes through it.
  it('is the only modal dialog of the page', () => {
    const sources = import.meta.glob<string>(['../**/*.tsx', '!../**/*.test.tsx'], { query: '?raw', import: 'default', eager: true })
    const own = Object.entries(sources)
      .filter(([path, text]) => path !== './controls.tsx' && /aria-modal|fixed inset-0/.test(text))
      .map(([path]) => path)
    expect(own).toEqual([])
  })
})
