import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { useLayoutEffect, useState } from 'react'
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
        <Modal label="Checkin Files" onEscape={() => setCheckin(false)}>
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
        <Modal label="Second" onEscape={() => setSecond(false)}>
          <Button onClick={() => setCheckin(false)}>Close the first</Button>
          <Button onClick={() => setSecond(false)}>Done</Button>
        </Modal>
      )}
      {transfer && (
        <Modal label="Downloading Files..." itself onEscape={null}>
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

  // Keys typed into the field focused now: each lands where the focus is, as a real key does.
  const type = (text: string) => {
    for (const key of text) {
      const at = document.activeElement ?? document.body
      fireEvent.keyDown(at, { key })
      if (at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement) fireEvent.change(at, { target: { value: at.value + key } })
    }
  }

  it.each([
    { name: 'of the page ("Search files")', field: () => screen.getByRole('textbox', { name: 'Search files' }) },
    {
      name: "of a dialog beneath (the check-in's message)",
      field: () => {
        fireEvent.click(button('Checkin'))
        return screen.getByRole('textbox', { name: 'Message' })
      },
    },
  ])('a field $name the user is typing in keeps the keys while a dialog comes up by itself and goes, until the focus leaves it', async ({ field: open }) => {
    const { rerender } = render(<Page />)
    const field = open() as HTMLInputElement | HTMLTextAreaElement
    // The dialog comes later than the press that opened the one beneath.
    await settle()
    act(() => field.focus())
    type('Fix ')
    rerender(<Page transfer />)
    expect(document.activeElement).toBe(field)
    expect(inert(field)).toBe(false)
    type('the crash')
    rerender(<Page />)
    type(' in map')
    expect(field.value).toBe('Fix the crash in map')
    expect(document.activeElement).toBe(field)

    rerender(<Page transfer />)
    // Tab goes to the dialog's box, not to its Cancel.
    fireEvent.keyDown(field, { key: 'Tab' })
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'Downloading Files...' }))
    await settle()
    expect(inert(field)).toBe(true)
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

// A toolbar as the workspace has: a "More actions" menu whose items put a
// question up at once or after a wait, and a Sync that is disabled while its
// transfer runs and whose progress comes up after a wait.
function Toolbar({ wait }: { wait: () => Promise<void> }) {
  const [menu, setMenu] = useState(false)
  const [question, setQuestion] = useState(false)
  const [syncing, setSyncing] = useState(false)
  const [progress, setProgress] = useState(false)
  const later = (then: () => void) => () => {
    setMenu(false)
    void wait().then(then)
  }
  return (
    <>
      <input aria-label="Search files" />
      <Button disabled={syncing} onClick={later(() => setQuestion(true))}>
        Status
      </Button>
      <Button
        disabled={syncing}
        onClick={() => {
          setSyncing(true)
          void wait().then(() => setProgress(true))
        }}
      >
        Sync
      </Button>
      <Button onClick={() => setMenu(!menu)}>More actions</Button>
      {menu && (
        <div role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(false)
              setQuestion(true)
            }}
          >
            Force Sync
          </button>
          <button type="button" role="menuitem" onClick={later(() => setQuestion(true))}>
            Package
          </button>
        </div>
      )}
      {question && (
        <Modal label="Question" onEscape={() => setQuestion(false)}>
          <Button onClick={() => setQuestion(false)}>Cancel</Button>
          <Button
            onClick={() => {
              setQuestion(false)
              setSyncing(true)
              void wait().then(() => setProgress(true))
            }}
          >
            Go on
          </Button>
        </Modal>
      )}
      {progress && (
        <Modal label="Downloading Files..." itself onEscape={null}>
          <Button
            onClick={() => {
              // The transfer's end gives Sync back in the same update that closes its progress.
              setProgress(false)
              setSyncing(false)
            }}
          >
            Finish
          </Button>
        </Modal>
      )}
    </>
  )
}

// A wait held by the test, which ends it in a task of its own, as an answer comes.
function held() {
  let end = () => {}
  const wait = () =>
    new Promise<void>((resolve) => {
      end = resolve
    })
  return { wait, answer: () => act(async () => new Promise<void>((resolve) => setTimeout(() => resolve(end()), 0))) }
}

const press = (name: string, role: 'button' | 'menuitem' = 'button') => {
  const control = screen.getByRole(role, { name })
  act(() => control.focus())
  fireEvent.click(control)
}

describe('Modal: who opened it, read from how it comes up', () => {
  it.each([
    { name: 'a menu item that asks at once', presses: [['More actions'], ['Force Sync', 'menuitem']], waits: false, back: 'More actions' },
    { name: 'a menu item answered after a wait', presses: [['More actions'], ['Package', 'menuitem']], waits: true, back: 'More actions' },
    { name: 'a button answered after a wait', presses: [['Status']], waits: true, back: 'Status' },
  ] as const)('$name: the focus goes in as the opening says, and comes back to the control pressed', async ({ presses, waits, back }) => {
    const { wait, answer } = held()
    render(<Toolbar wait={wait} />)
    for (const [name, role] of presses) press(name, role)
    if (waits) await answer()
    const dialog = screen.getByRole('dialog', { name: 'Question' })
    // Asked at the press: its first control, the safe one; after a wait: only its box.
    expect(document.activeElement).toBe(waits ? dialog : within(dialog).getByRole('button', { name: 'Cancel' }))
    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(screen.getByRole('button', { name: back }))
  })

  it('a field the user typed in meanwhile keeps the keys when the answer comes', async () => {
    const { wait, answer } = held()
    render(<Toolbar wait={wait} />)
    press('Status')
    const search = screen.getByRole('textbox', { name: 'Search files' })
    act(() => search.focus())
    fireEvent.keyDown(search, { key: 't' })
    await answer()
    screen.getByRole('dialog', { name: 'Question' })
    expect(document.activeElement).toBe(search)
  })

  it('a transfer\'s progress gives the focus back to its Sync, disabled while it ran, once the same update enables it again', async () => {
    const { wait, answer } = held()
    render(<Toolbar wait={wait} />)
    press('Sync')
    await answer()
    const dialog = screen.getByRole('dialog', { name: 'Downloading Files...' })
    expect(document.activeElement).toBe(dialog)
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Finish' })))
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Sync' }))
  })

  it('a progress that comes after a question closed gives the focus back where the question would have: the menu\'s button', async () => {
    const { wait, answer } = held()
    render(<Toolbar wait={wait} />)
    press('More actions')
    press('Force Sync', 'menuitem')
    press('Go on')
    // Where a browser leaves it when the control holding it is disabled meanwhile.
    act(() => (document.activeElement as HTMLElement).blur())
    await answer()
    const dialog = screen.getByRole('dialog', { name: 'Downloading Files...' })
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Finish' })))
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'More actions' }))
  })
})

// A message box, a one-line field and a file list's control behind a question
// that a reply puts up (`putUp`, which the test calls in the same task as the
// key before it, as when the reply lands in the moment of the key).
let putUp = () => {}
function Replied() {
  const [question, setQuestion] = useState(false)
  useLayoutEffect(() => {
    putUp = () => setQuestion(true)
  }, [])
  return (
    <>
      <textarea aria-label="Message" />
      <input aria-label="Name" />
      <div role="grid" aria-label="File list">
        <Button>Expand</Button>
      </div>
      {question && (
        <Modal label="Local changes kept" onEscape={() => setQuestion(false)}>
          <Button onClick={() => setQuestion(false)}>Keep mine</Button>
          <Button onClick={() => setQuestion(false)}>Replace it</Button>
        </Modal>
      )}
    </>
  )
}

describe('Modal: only a press that opens a dialog asks for one', () => {
  const message = () => screen.getByRole('textbox', { name: 'Message' })
  const name = () => screen.getByRole('textbox', { name: 'Name' })
  const expand = () => button('Expand')
  const key = (init: KeyboardEventInit) => (at: HTMLElement) => fireEvent.keyDown(at, init)

  it.each([
    { name: 'Shift before a capital, in the message box', at: message, input: key({ key: 'Shift', shiftKey: true }), asks: false },
    { name: 'an arrow in the message box', at: message, input: key({ key: 'ArrowLeft' }), asks: false },
    { name: 'Tab in the message box', at: message, input: key({ key: 'Tab' }), asks: false },
    { name: 'Enter typed into the message box', at: message, input: key({ key: 'Enter' }), asks: false },
    { name: 'Space typed into the message box', at: message, input: key({ key: ' ' }), asks: false },
    { name: 'an arrow in the file list', at: expand, input: key({ key: 'ArrowDown' }), asks: false },
    { name: 'Control in the file list', at: expand, input: key({ key: 'Control', ctrlKey: true }), asks: false },
    { name: 'Enter on a control', at: expand, input: key({ key: 'Enter' }), asks: true },
    { name: 'Space on a control', at: expand, input: key({ key: ' ' }), asks: true },
    { name: 'Enter in a one-line field, which sends its form', at: name, input: key({ key: 'Enter' }), asks: true },
    { name: 'a click', at: expand, input: (at: HTMLElement) => fireEvent.click(at), asks: true },
  ])('$name, with a question drawn in that moment: asked $asks', ({ at, input, asks }) => {
    render(<Replied />)
    const focused = at()
    act(() => focused.focus())
    act(() => {
      input(focused)
      putUp()
    })
    const question = screen.getByRole('dialog', { name: 'Local changes kept' })
    // Asked: its first control, the safe one. Come by itself: the field typed in keeps the keys, else only its box.
    const typing = focused instanceof HTMLTextAreaElement || focused instanceof HTMLInputElement
    expect(document.activeElement).toBe(asks ? within(question).getByRole('button', { name: 'Keep mine' }) : typing ? focused : question)
  })
})
