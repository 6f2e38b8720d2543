import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { card, column } from '../test/board_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { parse_labels, TaskDetailDrawer } from './TaskDetailDrawer'
import type { TaskCardInfo } from './types'

const users = [
  { id: 7, username: 'ann' },
  { id: 8, username: 'bob' },
  { id: 9, username: 'cyd' },
]

function serve(attachments: unknown[] = []): FakeShell {
  return installFakeShell()
    .reply('list_task_comments', JSON.stringify([{ id: 1, author_name: 'bob', body: 'First look' }]))
    .reply('list_assignable_users', JSON.stringify(users))
    .reply('list_task_attachments', JSON.stringify(attachments))
    .reply('get_attachment_content', '[1,2,3]')
}

function open(task: TaskCardInfo, canManage = false) {
  const onSaved = vi.fn()
  const onDeleted = vi.fn()
  const onClose = vi.fn()
  render(
    <TaskDetailDrawer
      repoId={4}
      task={task}
      columns={[column(1, 'To do', 0), column(2, 'Doing', 1)]}
      user="ann"
      canManage={canManage}
      onClose={onClose}
      onSaved={onSaved}
      onDeleted={onDeleted}
    />,
  )
  return { onSaved, onDeleted, onClose }
}

const callsOf = (shell: FakeShell, name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)

describe('TaskDetailDrawer', () => {
  it('splits typed labels at commas and drops empty pieces', () => {
    expect(parse_labels('art, , bug ,')).toEqual(['art', 'bug'])
  })

  it.each([
    { name: 'a set due date is sent at noon UTC', due: '2026-05-01', expected: { dueDate: '2026-05-01T12:00:00Z', clearDueDate: false } },
    { name: 'a cleared due date is sent as clearDueDate only', due: '', expected: { clearDueDate: true } },
  ])('saves the form: $name', async ({ due, expected }) => {
    const shell = serve()
    const saved = card(5, 1, 'Renamed')
    shell.reply('update_task', JSON.stringify(saved))
    const { onSaved, onClose } = open(card(5, 1, 'Old', { due_date: '2026-04-01T12:00:00Z', labels: ['x'] }))
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: '  Renamed ' } })
    fireEvent.change(screen.getByPlaceholderText('art, bug, blueprint…'), { target: { value: 'art, , bug ,' } })
    fireEvent.change(screen.getByLabelText('Due date'), { target: { value: due } })
    fireEvent.change(screen.getByLabelText('Column'), { target: { value: '2' } })
    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    await waitFor(() => expect(onClose).toHaveBeenCalled())
    expect(callsOf(shell, 'update_task')).toEqual([
      { repoId: 4, taskId: 5, title: 'Renamed', description: '', priority: 'normal', labels: ['art', 'bug'], columnId: 2, ...expected },
    ])
    expect(onSaved).toHaveBeenCalledWith(saved)
  })

  it('an empty due date reads as no date, not as a faint date of today; a chosen one shows as it is', () => {
    serve()
    open(card(5, 1, 'T', { due_date: null }))
    const field = screen.getByLabelText('Due date') as HTMLInputElement
    expect(field.hasAttribute('data-empty')).toBe(true)
    expect(screen.getByText('No due date')).toBeTruthy()
    fireEvent.change(field, { target: { value: '2026-05-01' } })
    expect(field.hasAttribute('data-empty')).toBe(false)
    expect(screen.queryByText('No due date')).toBeNull()
  })

  it('lets a user without the manage right press only their own name, and restores the list when the change fails', async () => {
    const shell = serve()
    open(card(5, 1, 'T', { assignees: [{ id: 8, username: 'bob' }] }))
    const assignees = screen.getByRole('region', { name: 'Assignees' })
    await waitFor(() => expect(within(assignees).getAllByRole('button').map((b) => b.textContent)).toEqual(['ann', 'bob']))
    expect(within(assignees).getByRole('button', { name: 'bob' })).toHaveProperty('disabled', true)

    shell.fail('set_task_assignees', 'not allowed')
    fireEvent.click(within(assignees).getByRole('button', { name: 'ann' }))
    expect(within(assignees).getByRole('button', { name: 'ann' }).getAttribute('aria-pressed')).toBe('true')
    await screen.findByText('not allowed')
    expect(within(assignees).getByRole('button', { name: 'ann' }).getAttribute('aria-pressed')).toBe('false')
    expect(callsOf(shell, 'set_task_assignees')).toEqual([{ repoId: 4, taskId: 5, userIds: [8, 7] }])
  })

  it('uploads a file of unknown type as octet-stream and reports a new cover', async () => {
    const shell = serve()
    shell.reply('upload_task_attachment', JSON.stringify({ id: 70, filename: 'notes.bin', mime: 'application/octet-stream', is_cover: true }))
    const { onSaved } = open(card(5, 1, 'T'))
    const file = new File([new Uint8Array([0, 255, 7])], 'notes.bin')
    fireEvent.change(screen.getByLabelText('Attachment file'), { target: { files: [file] } })
    await screen.findByRole('listitem', { name: 'notes.bin' })
    expect(callsOf(shell, 'upload_task_attachment')).toEqual([
      { repoId: 4, taskId: 5, filename: 'notes.bin', mime: 'application/octet-stream', data: [0, 255, 7] },
    ])
    expect(onSaved).toHaveBeenCalledWith(expect.objectContaining({ id: 5, cover_attachment_id: 70 }))
  })

  it('makes an image the cover, and deletes the cover only after asking, reporting the task without a cover', async () => {
    const shell = serve([
      { id: 1, filename: 'a.png', mime: 'image/png', is_cover: true },
      { id: 2, filename: 'b.png', mime: 'image/png', is_cover: false },
    ])
    shell.reply('set_attachment_cover', 'null').reply('delete_attachment', 'null')
    const { onSaved } = open(card(5, 1, 'T', { cover_attachment_id: 1 }))
    const tileB = await screen.findByRole('listitem', { name: 'b.png' })
    fireEvent.click(within(tileB).getByTitle('Set as cover'))
    await waitFor(() => expect(within(tileB).getByTitle('Cover')).toBeTruthy())
    expect(onSaved).toHaveBeenLastCalledWith(expect.objectContaining({ cover_attachment_id: 2 }))
    expect(within(screen.getByRole('listitem', { name: 'a.png' })).getByTitle('Set as cover')).toBeTruthy()

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(within(tileB).getByTitle('Delete'))
    await act(async () => {})
    expect(callsOf(shell, 'delete_attachment')).toEqual([])
    expect(confirm).toHaveBeenCalledWith('Delete attachment "b.png"?')

    fireEvent.click(within(tileB).getByTitle('Delete'))
    await waitFor(() => expect(screen.queryByRole('listitem', { name: 'b.png' })).toBeNull())
    expect(callsOf(shell, 'delete_attachment')).toEqual([{ repoId: 4, attId: 2 }])
    expect(onSaved).toHaveBeenLastCalledWith(expect.objectContaining({ cover_attachment_id: null }))
  })

  it('makes no image from a reply that comes after the drawer closed', async () => {
    const made: Blob[] = []
    const create = URL.createObjectURL
    URL.createObjectURL = vi.fn((blob: Blob) => `blob:${String(made.push(blob))}`)
    try {
      const shell = serve([{ id: 1, filename: 'a.png', mime: 'image/png', is_cover: false }])
      const late = shell.hold('get_attachment_content')
      open(card(5, 1, 'T'))
      await waitFor(() => expect(callsOf(shell, 'get_attachment_content')).toHaveLength(1))
      cleanup()
      await act(async () => late.resolve('[1,2,3]'))
      expect(made).toHaveLength(0)
    } finally {
      URL.createObjectURL = create
    }
  })

  it('deletes the task only after the user agrees', async () => {
    const shell = serve().reply('delete_task', 'null')
    const { onDeleted, onClose } = open(card(5, 1, 'Doomed'))
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }))
    await act(async () => {})
    expect(confirm).toHaveBeenCalledWith('Delete task "Doomed"?')
    expect(callsOf(shell, 'delete_task')).toEqual([])

    fireEvent.click(screen.getByRole('button', { name: 'Delete' }))
    await waitFor(() => expect(onDeleted).toHaveBeenCalledWith(5))
    expect(onClose).toHaveBeenCalled()
    expect(callsOf(shell, 'delete_task')).toEqual([{ repoId: 4, taskId: 5 }])
  })

  it.each([
    { name: 'Unlink', command: 'remove_task_link', button: () => screen.getByRole('button', { name: 'Unlink Content/A.umap' }) },
    { name: 'Set as cover', command: 'set_attachment_cover', button: () => within(screen.getByRole('listitem', { name: 'b.png' })).getByTitle('Set as cover') },
  ])('$name pressed twice while its call runs sends it once, and a refusal frees it again', async ({ command, button }) => {
    const shell = serve([{ id: 2, filename: 'b.png', mime: 'image/png', is_cover: false }])
    open(card(5, 1, 'T', { asset_links: ['Content/A.umap'] }))
    await screen.findByRole('listitem', { name: 'b.png' })
    const gate = shell.hold(command)
    fireEvent.click(button())
    fireEvent.click(button())
    expect(callsOf(shell, command)).toHaveLength(1)
    await waitFor(() => expect(button()).toHaveProperty('disabled', true))
    gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'refused' }))
    await screen.findByText('refused')
    expect(button()).toHaveProperty('disabled', false)
  })

  it.each([
    {
      what: 'a comment sent',
      list: 'list_task_comments',
      listed: { id: 1, author_name: 'bob', body: 'First look' },
      add: (shell: FakeShell) => {
        shell.reply('add_task_comment', JSON.stringify({ id: 2, author_name: 'ann', body: 'Looks right' }))
        fireEvent.change(screen.getByPlaceholderText('Add a comment…'), { target: { value: 'Looks right' } })
        fireEvent.click(screen.getByRole('button', { name: 'Send' }))
        return screen.findByText('Looks right')
      },
      shown: () => [screen.queryByText('First look'), screen.queryByText('Looks right')],
    },
    {
      what: 'a file uploaded',
      list: 'list_task_attachments',
      listed: { id: 60, filename: 'old.bin', mime: 'application/octet-stream', is_cover: false },
      add: (shell: FakeShell) => {
        shell.reply('upload_task_attachment', JSON.stringify({ id: 70, filename: 'new.bin', mime: 'application/octet-stream', is_cover: false }))
        const file = new File([new Uint8Array([1])], 'new.bin')
        fireEvent.change(screen.getByLabelText('Attachment file'), { target: { files: [file] } })
        return screen.findByRole('listitem', { name: 'new.bin' })
      },
      shown: () => [screen.queryByRole('listitem', { name: 'old.bin' }), screen.queryByRole('listitem', { name: 'new.bin' })],
    },
  ])('keeps $what before the list came when the list answers after it', async ({ list, listed, add, shown }) => {
    const shell = serve()
    const gate = shell.hold(list)
    open(card(5, 1, 'T'))
    await add(shell)
    await act(async () => gate.resolve(JSON.stringify([listed])))
    for (const item of shown()) expect(item).not.toBeNull()
  })

  it('links a trimmed path, unlinks it, and appends a sent comment', async () => {
    const shell = serve()
    shell.handle('add_task_link', (args) => JSON.stringify(card(5, 1, 'T', { asset_links: [String(args.filePath)] })))
    shell.reply('remove_task_link', JSON.stringify(card(5, 1, 'T')))
    shell.reply('add_task_comment', JSON.stringify({ id: 2, author_name: 'ann', body: 'Looks right' }))
    const { onSaved } = open(card(5, 1, 'T', { origin: 'request', commit_links: ['0123456789abcdef'] }))
    expect(screen.getByRole('heading', { name: 'Request #5' })).toBeTruthy()
    expect(screen.getByText('0123456789')).toBeTruthy()
    await screen.findByText('First look')

    const field = screen.getByPlaceholderText('Path to link, e.g. Content/Maps/Foo.umap')
    fireEvent.change(field, { target: { value: ' Content/Maps/Foo.umap ' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    await screen.findByText('Content/Maps/Foo.umap')
    expect(onSaved).toHaveBeenCalledTimes(1)
    fireEvent.click(screen.getByRole('button', { name: 'Unlink Content/Maps/Foo.umap' }))
    await screen.findByText('No linked assets.')

    // The comment added above the box pushes it down: the body brings it back into view.
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView')
    fireEvent.change(screen.getByPlaceholderText('Add a comment…'), { target: { value: ' Looks right ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Send' }))
    await screen.findByText('Looks right')
    expect(callsOf(shell, 'add_task_comment')).toEqual([{ repoId: 4, taskId: 5, body: 'Looks right' }])
    expect((screen.getByPlaceholderText('Add a comment…') as HTMLInputElement).value).toBe('')
    expect(scrolled.mock.contexts).toEqual([screen.getByPlaceholderText('Add a comment…').parentElement])
    expect(scrolled).toHaveBeenCalledWith({ block: 'nearest' })
    scrolled.mockRestore()
  })
})
