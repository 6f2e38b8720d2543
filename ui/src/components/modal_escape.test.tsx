import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { useState, type ReactNode } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { UsersTab } from '../admin/UsersTab'
import { page } from '../app/page'
import { TaskDetailDrawer } from '../production/TaskDetailDrawer'
import { AccountsPanel } from '../screens/AccountsPanel'
import { Button, Modal } from './controls'
import { card, column } from '../test/board_fixture'
import { installFakeShell } from '../test/fake-shell'
import { AddToTaskDialog } from '../workspace/AddToTaskDialog'

// Escape, or a press beside the box, closes a form only while it holds
// nothing typed that closing would throw away: each form of the table is
// opened, a field typed in, Escape pressed there and the layer pressed (the
// form stays), then the field given back what it held (Escape closes).

/** Shows `form` until it calls its close. */
function Closable({ form }: { form: (close: () => void) => ReactNode }) {
  const [shown, setShown] = useState(true)
  return shown ? form(() => setShown(false)) : null
}

const drawer = () => {
  installFakeShell()
    .reply('list_task_comments', '[]')
    .reply('list_assignable_users', '[]')
    .reply('list_task_attachments', '[]')
  render(
    <Closable
      form={(close) => (
        <TaskDetailDrawer
          repoId={4}
          task={card(5, 1, 'Old title', { description: 'What it was' })}
          columns={[column(1, 'To do', 0)]}
          user="ann"
          canManage
          onClose={close}
          onSaved={() => {}}
          onDeleted={() => {}}
        />
      )}
    />,
  )
  return screen.getByRole('dialog', { name: 'Task #5' })
}

const cases: { form: string; field: string; open: () => Promise<HTMLElement> }[] = [
  { form: "the task drawer's title", field: 'Title', open: async () => drawer() },
  { form: "the task drawer's description", field: 'Description', open: async () => drawer() },
  { form: "the task drawer's comment being typed", field: 'Comment', open: async () => drawer() },
  {
    form: "Add to task's new title",
    field: 'New task title',
    open: async () => {
      installFakeShell().reply('get_board', JSON.stringify({ columns: [], tasks: [] }))
      render(<Closable form={(close) => <AddToTaskDialog repoId={4} filePath="Content/A.uasset" onClose={close} />} />)
      return screen.getByRole('dialog', { name: 'Add to task' })
    },
  },
  {
    form: "the admin's Create User",
    field: 'Username',
    open: async () => {
      installFakeShell().reply('admin_list_users', '[]')
      render(<UsersTab isSuperAdmin />)
      fireEvent.click(await screen.findByRole('button', { name: /Create User/ }))
      return screen.getByRole('dialog', { name: 'Create User' })
    },
  },
  {
    form: 'the accounts form',
    field: 'Username',
    open: async () => {
      vi.spyOn(page, 'reload').mockImplementation(() => {})
      installFakeShell().reply('list_accounts', '[]')
      render(<AccountsPanel onAllSignedOut={() => {}} />)
      fireEvent.click(screen.getByRole('button', { name: /Add account/ }))
      return screen.findByRole('dialog', { name: 'Add account' })
    },
  },
]

describe('Escape on a form with typed input', () => {
  it.each(cases)('$form: kept while it differs from what the form was given, closed once it is the same again', async ({ field: name, open }) => {
    const dialog = await open()
    const label = dialog.getAttribute('aria-label') ?? ''
    const field = within(dialog).getByLabelText(name) as HTMLInputElement | HTMLTextAreaElement
    const given = field.value
    act(() => field.focus())
    fireEvent.keyDown(field, { key: 'x' })
    fireEvent.change(field, { target: { value: `${given}x` } })
    fireEvent.keyDown(field, { key: 'Escape' })
    fireEvent.click(screen.getByTestId('modal-layer'))
    expect(screen.getByRole('dialog', { name: label })).toBe(dialog)
    expect(field.value).toBe(`${given}x`)

    fireEvent.keyDown(field, { key: 'Backspace' })
    fireEvent.change(field, { target: { value: given } })
    fireEvent.keyDown(field, { key: 'Escape' })
    expect(screen.queryByRole('dialog', { name: label })).toBeNull()
  })
})

// A form whose fields are drawn again as new elements with what was typed
// (a step that replaces it inside the same dialog, then gives it back): its
// fields are the same fields, and keep what they held before the first key.
/** A form of two fields that its "Next" replaces by a question, whose "Back" draws the form again with what it held. */
function Stepped({ close }: { close: () => void }) {
  const [values, setValues] = useState({ title: 'Given', note: '' })
  const [asking, setAsking] = useState(false)
  return (
    <Modal label="Stepped" onEscape={close}>
      {asking ? (
        <Button onClick={() => setAsking(false)}>Back</Button>
      ) : (
        <form>
          <input aria-label="Title" value={values.title} onChange={(e) => setValues({ ...values, title: e.target.value })} />
          <textarea aria-label="Note" value={values.note} onChange={(e) => setValues({ ...values, note: e.target.value })} />
          <Button onClick={() => setAsking(true)}>Next</Button>
        </form>
      )}
    </Modal>
  )
}

const typeInto = (dialog: HTMLElement, name: string, value: string) => {
  const field = within(dialog).getByLabelText(name)
  act(() => field.focus())
  fireEvent.keyDown(field, { key: value.at(-1) ?? 'Backspace' })
  fireEvent.change(field, { target: { value } })
}

const redrawn: { form: string; open: () => Promise<HTMLElement>; typed: [string, string][]; redraw: (dialog: HTMLElement) => Promise<void> }[] = [
  {
    form: 'a form replaced by a question and given back',
    open: async () => {
      render(<Closable form={(close) => <Stepped close={close} />} />)
      return screen.getByRole('dialog', { name: 'Stepped' })
    },
    typed: [
      ['Title', 'Given, and more'],
      ['Note', 'a note'],
    ],
    redraw: async (dialog) => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }))
      fireEvent.click(within(dialog).getByRole('button', { name: 'Back' }))
    },
  },
]

describe('Escape on a form drawn again with what was typed', () => {
  it.each(redrawn)('$form: kept while a field differs from what it held before the first key, closed once none does', async ({ open, typed, redraw }) => {
    const dialog = await open()
    const label = dialog.getAttribute('aria-label') ?? ''
    const value = (name: string) => (within(dialog).getByLabelText(name) as HTMLInputElement | HTMLTextAreaElement).value
    const given = typed.map(([name]) => value(name))
    for (const [name, text] of typed) typeInto(dialog, name, text)
    const before = typed.map(([name]) => within(dialog).getByLabelText(name))
    await redraw(dialog)
    // Drawn again: new elements, with what was typed.
    expect(typed.map(([name]) => within(dialog).getByLabelText(name)).some((field, at) => field === before[at])).toBe(false)
    expect(typed.map(([name]) => value(name))).toEqual(typed.map(([, text]) => text))

    const last = within(dialog).getByLabelText(typed.at(-1)?.[0] ?? '')
    act(() => last.focus())
    fireEvent.keyDown(last, { key: 'Escape' })
    fireEvent.click(screen.getByTestId('modal-layer'))
    expect(screen.getByRole('dialog', { name: label })).toBe(dialog)
    expect(typed.map(([name]) => value(name))).toEqual(typed.map(([, text]) => text))

    typed.forEach(([name], at) => typeInto(dialog, name, given[at] ?? ''))
    fireEvent.keyDown(within(dialog).getByLabelText(typed.at(-1)?.[0] ?? ''), { key: 'Escape' })
    expect(screen.queryByRole('dialog', { name: label })).toBeNull()
  })
})
