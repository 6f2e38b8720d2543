import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { CARD_ROW_HEIGHT, CARD_ROWS_IN_VIEW } from './ChangelistCard'
import { PendingPanel, type PendingPanelProps } from './PendingPanel'
import { TabMemory } from './tab_store'
import { file_entry_factory } from '../test/file_entry'

const entry = file_entry_factory({ version: 2, modified: false, file_size: 10 })

const FILES = [
  entry('Source/edit.cpp', { is_locked: true, status: 'locked', modified: true }),
  entry('new.txt', { status: 'untracked', sync_status: 'local_only', version: 0, file_size: null }),
  entry('old.txt'),
  entry('far.txt', { is_locked: true }),
]

function mount(over: Partial<PendingPanelProps> = {}) {
  const shell = installFakeShell().fail('admin_get_templates', JSON.stringify({ error: 'Server error: HTTP 404 Not Found', code: 'SERVER_ERROR' }))
  const memory = new TabMemory()
  const props: PendingPanelProps = {
    files: FILES,
    locks: [{ path: 'x/theirs.uasset', locked_by: 'bob', acquired_at: null, expires_at: null, is_owned: false }],
    currentUsername: 'ann',
    deletedPaths: new Set(['old.txt']),
    dismissedPaths: new Set(),
    changelists: [
      { id: 0, name: 'Default', description: '', files: [] },
      { id: 3, name: 'Art', description: 'Art pass', files: ['old.txt'] },
    ],
    repoId: 7,
    draftOf: (id, initial) => memory.draft('w1', id, initial),
    onCheckin: vi.fn(() => Promise.resolve(true)),
    onRevert: vi.fn(() => Promise.resolve()),
    onUndoDelete: vi.fn(),
    onDismiss: vi.fn(),
    onRefresh: vi.fn(),
    onCreateChangelist: vi.fn(() => Promise.resolve()),
    onRenameChangelist: vi.fn(() => Promise.resolve()),
    onDeleteChangelist: vi.fn(() => Promise.resolve()),
    onMoveFiles: vi.fn(() => Promise.resolve()),
    ...over,
  }
  const view = render(<PendingPanel {...props} />)
  return { props, shell, view }
}

const card = (name: string) => screen.getByRole('article', { name: `Changelist ${name}` })

describe('PendingPanel', () => {
  it('groups changes by changelist: an untracked file in Default is an "add" with "Remove"; a lock held elsewhere is listed apart', () => {
    mount()
    expect(screen.getByText('My Pending Changes (3)')).toBeTruthy()
    const fallback = card('Default')
    expect(within(fallback).getByTitle('new.txt').textContent).toContain('add')
    expect(within(within(fallback).getByTitle('new.txt')).getByRole('button', { name: 'Remove' })).toBeTruthy()
    expect(within(within(fallback).getByTitle('Source/edit.cpp')).getByRole('button', { name: 'Revert' })).toBeTruthy()
    expect(within(card('Art')).getByTitle('old.txt').textContent).toContain('delete')
    expect((within(card('Art')).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Art pass')
    expect(within(fallback).queryByRole('button', { name: 'Rename' })).toBeNull()
    expect(screen.getByRole('region', { name: 'My Locks - Other Workspaces' }).textContent).toContain('far.txt')
  })

  it('"Revert / undo" over a mixed selection undoes the mark, reverts the check-out and dismisses the untracked file', async () => {
    const { props } = mount()
    const fallback = card('Default')
    fireEvent.click(within(fallback).getByTitle('Source/edit.cpp'))
    fireEvent.click(within(fallback).getByTitle('new.txt'), { ctrlKey: true })
    fireEvent.click(within(card('Art')).getByTitle('old.txt'), { ctrlKey: true })
    fireEvent.contextMenu(within(fallback).getByTitle('new.txt'), { clientX: 5, clientY: 5 })
    fireEvent.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Revert / undo' }))
    await waitFor(() => expect(props.onRevert).toHaveBeenCalledWith(['Source/edit.cpp']))
    expect(props.onUndoDelete).toHaveBeenCalledWith(['old.txt'])
    expect(props.onDismiss).toHaveBeenCalledWith(['new.txt'])
    await waitFor(() => expect(props.onRefresh).toHaveBeenCalled())
  })

  it('checks in a card\'s selected items with its message; a failure shows its text and keeps the message', async () => {
    const { props } = mount({ onCheckin: vi.fn(() => Promise.reject({ error: 'Server says no' })) })
    const art = card('Art')
    fireEvent.click(within(art).getByRole('button', { name: 'Select all in this changelist' }))
    fireEvent.click(within(art).getByRole('button', { name: 'Checkin Selected' }))
    await screen.findByText('Server says no')
    expect(props.onCheckin).toHaveBeenCalledWith(['old.txt'], 'Art pass', null)
    expect((within(art).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Art pass')
  })

  it('a check-in that stopped before sending (the engine path asked for, a failed compile) keeps the message and the selection', async () => {
    const { props } = mount({ onCheckin: vi.fn(() => Promise.resolve(false)) })
    const art = card('Art')
    fireEvent.click(within(art).getByRole('button', { name: 'Select all in this changelist' }))
    fireEvent.click(within(art).getByRole('button', { name: 'Checkin Selected' }))
    await waitFor(() => expect(props.onCheckin).toHaveBeenCalledWith(['old.txt'], 'Art pass', null))
    const press = () => within(art).getByRole('button', { name: 'Checkin Selected' }) as HTMLButtonElement
    await waitFor(() => expect(press().disabled).toBe(false))
    expect((within(art).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Art pass')
  })

  it('a message typed, then folded away with its card, is still there and checked in once the card is open again', async () => {
    const { props } = mount()
    const fallback = card('Default')
    fireEvent.change(within(fallback).getByLabelText('Commit message'), { target: { value: 'Door fix' } })
    fireEvent.click(within(fallback).getByText('Default'))
    expect(within(fallback).queryByLabelText('Commit message')).toBeNull()
    fireEvent.click(within(fallback).getByText('Default'))
    expect((within(fallback).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Door fix')
    fireEvent.click(within(fallback).getByTitle('new.txt'))
    fireEvent.click(within(fallback).getByRole('button', { name: 'Checkin Selected' }))
    await waitFor(() => expect(props.onCheckin).toHaveBeenCalledWith(['new.txt'], 'Door fix', null))
  })

  it('moves the selected items with "Move to...", and a dragged item onto another card', async () => {
    const { props } = mount()
    const fallback = card('Default')
    fireEvent.click(within(fallback).getByTitle('new.txt'))
    fireEvent.click(within(fallback).getByRole('button', { name: 'Move to...' }))
    fireEvent.click(within(fallback).getByRole('menuitem', { name: 'Art' }))
    await waitFor(() => expect(props.onMoveFiles).toHaveBeenCalledWith(['new.txt'], 3))
    // Its files moved, nothing is chosen in the card: the menu has closed and the button stays, unavailable.
    await waitFor(() => expect(within(fallback).getByRole('button', { name: 'Move to...' })).toHaveProperty('disabled', true))
    expect(screen.queryByRole('menu')).toBeNull()

    const data = new Map<string, string>()
    const dataTransfer = { setData: (k: string, v: string) => data.set(k, v), getData: (k: string) => data.get(k), effectAllowed: '', dropEffect: '' }
    fireEvent.dragStart(within(fallback).getByTitle('Source/edit.cpp'), { dataTransfer })
    expect(data.get('text/plain')).toBe('Source/edit.cpp')
    fireEvent.dragOver(card('Art'), { dataTransfer })
    fireEvent.drop(card('Art'), { dataTransfer })
    await waitFor(() => expect(props.onMoveFiles).toHaveBeenCalledWith(['Source/edit.cpp'], 3))
  })

  it('ticking a file moves no button of its card, which are there unavailable until then', () => {
    mount()
    const fallback = card('Default')
    const row = () => {
      const press = within(fallback).getByRole('button', { name: 'Checkin Selected' })
      return Array.from(press.parentElement?.querySelectorAll('button') ?? []).map((b) => `${b.getAttribute('aria-label') ?? b.textContent}:${String(b.disabled)}`)
    }
    expect(row()).toEqual(['Select all in this changelist:false', 'Revert:true', 'Move to...:true', 'Checkin Selected:true'])
    fireEvent.click(within(fallback).getByTitle('new.txt'))
    fireEvent.change(within(fallback).getByLabelText('Commit message'), { target: { value: 'msg' } })
    expect(row()).toEqual(['Select all in this changelist:false', 'Revert:false', 'Move to...:false', 'Checkin Selected:false'])
  })

  it('the menus that move files offer only the lists that do not hold them all, and Escape closes the card\'s', async () => {
    mount()
    const fallback = card('Default')
    fireEvent.click(within(fallback).getByTitle('new.txt'))
    const opener = within(fallback).getByRole('button', { name: 'Move to...' })
    fireEvent.click(opener)
    const menu = screen.getByRole('menu')
    expect(within(menu).getAllByRole('menuitem').map((i) => i.textContent)).toEqual(['Art'])
    fireEvent.keyDown(opener, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull())
    // Pressed again, it opens again; pressed once more, it closes.
    fireEvent.click(opener)
    expect(screen.getByRole('menu')).toBeTruthy()
    fireEvent.click(opener)
    expect(screen.queryByRole('menu')).toBeNull()

    // The right-click menu of a file in Art offers Default, not Art.
    fireEvent.contextMenu(within(card('Art')).getByTitle('old.txt'))
    const items = within(await screen.findByRole('menu')).getAllByRole('menuitem').map((i) => i.textContent)
    expect(items).toContain('Move to "Default"')
    expect(items).not.toContain('Move to "Art"')
  })

  it('a release request for an owner who is not an assignable user says so and creates no task', async () => {
    const { shell } = mount()
    shell.reply('list_users_simple', JSON.stringify([{ id: 1, username: 'carol' }]))
    fireEvent.click(screen.getByRole('button', { name: 'Request Release' }))
    await screen.findByText('User "bob" not found')
    expect(shell.names()).not.toContain('create_task')

    shell.reply('list_users_simple', JSON.stringify([{ id: 9, username: 'bob' }])).reply('create_task', '{}')
    fireEvent.click(screen.getByRole('button', { name: 'Request Release' }))
    await screen.findByText('Requested')
    expect(shell.calls.find((c) => c.name === 'create_task')?.args).toEqual({
      repoId: 7,
      title: 'Release lock: theirs.uasset',
      description: 'Please release your lock on x/theirs.uasset.',
      origin: 'request',
      assigneeIds: [9],
      labels: ['request'],
    })
  })

  it('with the "delete" filter on, a card of edits shows none while its header still counts them', () => {
    mount()
    fireEvent.click(screen.getByRole('button', { name: 'delete' }))
    const fallback = card('Default')
    expect(within(fallback).getByText('No files in this changelist')).toBeTruthy()
    expect(fallback.textContent).toContain('(2 files)')
  })

  it('Enter twice while a new changelist is being created creates it once', async () => {
    const create = vi.fn(() => new Promise<void>(() => undefined))
    mount({ onCreateChangelist: create })
    fireEvent.click(screen.getByRole('button', { name: /New Changelist/ }))
    const name = screen.getByLabelText('Changelist name')
    fireEvent.change(name, { target: { value: 'Lighting' } })
    fireEvent.keyDown(name, { key: 'Enter' })
    fireEvent.keyDown(name, { key: 'Enter' })
    await waitFor(() => expect(screen.getByRole('button', { name: 'Create' })).toHaveProperty('disabled', true))
    fireEvent.keyDown(name, { key: 'Enter' })
    expect(create).toHaveBeenCalledTimes(1)
  })

  it.each([
    {
      form: 'a new changelist',
      open: () => fireEvent.click(screen.getByRole('button', { name: /New Changelist/ })),
      field: 'Changelist name',
      submit: 'Create',
    },
    {
      form: 'a rename',
      open: () => fireEvent.click(within(card('Art')).getByRole('button', { name: 'Rename' })),
      field: 'Name',
      submit: 'Save',
    },
  ])('$form that answers after its form was cancelled neither closes nor empties the form opened again', async ({ open, field, submit }) => {
    let answer: () => void = () => undefined
    const held = () => new Promise<void>((resolve) => (answer = resolve))
    mount({ onCreateChangelist: vi.fn(held), onRenameChangelist: vi.fn(held) })
    open()
    fireEvent.change(screen.getByLabelText(field), { target: { value: 'Lighting' } })
    fireEvent.click(screen.getByRole('button', { name: submit }))
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    open()
    fireEvent.change(screen.getByLabelText(field), { target: { value: 'Audio' } })
    await release(answer)
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe('Audio')
  })

  it('draws a window of a long changelist; select-all, a Shift range and the check-in take items out of view', async () => {
    const files = Array.from({ length: 300 }, (_, i) => entry(`Maps/m${String(i).padStart(3, '0')}.umap`, { status: 'untracked', version: 0 }))
    const changelists = [
      { id: 0, name: 'Default', description: 'Level pass', files: [] },
      { id: 5, name: 'Later', description: '', files: [] },
    ]
    const { props, view } = mount({ files, deletedPaths: new Set(), changelists })
    const fallback = card('Default')
    const counted = () => within(fallback).getByText(/ of 300 files selected/).textContent
    expect(within(fallback).getAllByRole('listitem').length).toBeLessThan(CARD_ROWS_IN_VIEW + 2 * 20)
    expect(within(fallback).queryByTitle('Maps/m250.umap')).toBeNull()

    fireEvent.click(within(fallback).getByTitle('Maps/m000.umap'))
    const scroller = within(fallback).getByTestId('card-scroller')
    scroller.scrollTop = 245 * CARD_ROW_HEIGHT
    fireEvent.scroll(scroller)
    fireEvent.click(within(fallback).getByTitle('Maps/m250.umap'), { shiftKey: true })
    expect(counted()).toBe('251 of 300 files selected')
    fireEvent.click(within(fallback).getByRole('button', { name: 'Select all in this changelist' }))
    expect(counted()).toBe('300 of 300 files selected')

    // Each card keeps its own message.
    const message = within(fallback).getByLabelText('Commit message') as HTMLTextAreaElement
    expect(message.value).toBe('Level pass')
    fireEvent.change(message, { target: { value: 'Maps done' } })
    expect((within(card('Later')).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('')
    fireEvent.click(within(fallback).getByRole('button', { name: 'Checkin Selected' }))
    await waitFor(() => expect(counted()).toBe('0 of 300 files selected'))
    expect(props.onCheckin).toHaveBeenCalledWith(
      files.map((f) => f.path),
      'Maps done',
      null,
    )
    expect(message.value).toBe('')
    // The description comes back once the changelists are loaded again.
    view.rerender(<PendingPanel {...props} changelists={changelists.map((c) => ({ ...c }))} />)
    expect((within(card('Default')).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Level pass')
  })

  it('marks a tree folder from the selection, counting only the items the filter keeps', () => {
    const files = ['A/x.txt', 'A/y.bin', 'B/z.txt'].map((p) => entry(p, { status: 'untracked', version: 0 }))
    mount({ files, deletedPaths: new Set() })
    const folder = (name: string) =>
      screen.getAllByRole('button', { name: 'Collapse' }).map((b) => b.parentElement as HTMLElement).find((r) => within(r).queryByText(name) !== null) as HTMLElement
    const marks = (name: string) => [folder(name).className.includes('bg-accent/10'), within(folder(name)).getByText(/^\d+$/).className.includes('text-accent')]
    fireEvent.click(within(card('Default')).getByTitle('A/x.txt'))
    expect([marks('A'), marks('B')]).toEqual([[false, true], [false, false]])
    fireEvent.click(within(card('Default')).getByTitle('A/y.bin'), { ctrlKey: true })
    expect(marks('A')).toEqual([true, true])
    fireEvent.change(screen.getByLabelText('Filter by name'), { target: { value: 'TXT' } })
    expect(within(folder('A')).getByText(/^\d+$/).textContent).toBe('1')
    expect(marks('A')).toEqual([true, true])
    fireEvent.click(folder('B'), { ctrlKey: true })
    expect(within(card('Default')).getByText('3 of 3 files selected')).toBeTruthy()
    expect(marks('B')).toEqual([true, true])
  })
})
