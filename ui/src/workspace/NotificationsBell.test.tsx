import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { card } from '../test/board_fixture'
import { installFakeShell } from '../test/fake-shell'
import { AddToTaskDialog } from './AddToTaskDialog'
import { badge_text, notification_age, NotificationsBell } from './NotificationsBell'

afterEach(() => vi.useRealTimers())

const note = (id: number) => ({ id, message: `Changed ${id}`, event_type: 'file_changed', created_at: new Date(Date.now() - 61 * 60_000).toISOString() })

describe('NotificationsBell', () => {
  it.each([
    [0, '0'],
    [9, '9'],
    [10, '9+'],
  ])('a count of %i reads %s', (count, text) => expect(badge_text(count)).toBe(text))

  it.each([
    { ago: 59_000, expected: 'now' },
    { ago: 61 * 60_000, expected: '1h' },
    { ago: 59 * 60_000 + 59_000, expected: '59m' },
    { ago: 25 * 3_600_000, expected: '1d' },
  ])('a notification $ago ms old is $expected', ({ ago, expected }) => {
    const now = Date.parse('2026-05-01T12:00:00Z')
    expect(notification_age(new Date(now - ago).toISOString(), now)).toBe(expected)
  })

  it('reads the count every 30 s, showing no badge at 0 and keeping the count when a read fails', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    let answers = ['{"count":0}', '{"count":10}', 'fail']
    const shell = installFakeShell().handle('unread_notification_count', () => {
      const next = answers[0] ?? 'fail'
      answers = answers.slice(1)
      if (next === 'fail') throw 'offline'
      return next
    })
    const { unmount } = render(<NotificationsBell />)
    await act(async () => {})
    expect(screen.queryByTestId('unread-badge')).toBeNull()
    await act(async () => vi.advanceTimersByTime(30_000))
    await act(async () => {})
    expect(screen.getByTestId('unread-badge').textContent).toBe('9+')
    await act(async () => vi.advanceTimersByTime(30_000))
    await act(async () => {})
    expect(screen.getByTestId('unread-badge').textContent).toBe('9+')
    unmount()
    await act(async () => vi.advanceTimersByTime(90_000))
    expect(shell.names()).toEqual(['unread_notification_count', 'unread_notification_count', 'unread_notification_count'])
  })

  it('reads the list once for presses made while it is read, and opens with that list', async () => {
    const shell = installFakeShell().reply('unread_notification_count', '{"count":2}')
    const list = shell.hold('list_notifications')
    render(<NotificationsBell />)
    const bell = screen.getByRole('button', { name: 'Notifications' })
    fireEvent.click(bell)
    fireEvent.click(bell)
    await act(async () => list.resolve(JSON.stringify([note(1), note(2)])))
    const panel = await screen.findByRole('dialog', { name: 'Notifications' })
    expect(within(panel).getAllByRole('button', { name: 'Mark read' })).toHaveLength(2)
    expect(shell.names().filter((n) => n === 'list_notifications')).toHaveLength(1)
  })

  it('lists unread notifications and drops marked ones, the count never below 0', async () => {
    const shell = installFakeShell()
      .reply('unread_notification_count', '{"count":2}')
      .reply('list_notifications', JSON.stringify([note(1), note(2), note(3)]))
      .reply('mark_notifications_read', 'null')
    render(<NotificationsBell />)
    await waitFor(() => expect(screen.getByTestId('unread-badge').textContent).toBe('2'))
    fireEvent.click(screen.getByRole('button', { name: 'Notifications' }))
    const panel = await screen.findByRole('dialog', { name: 'Notifications' })
    expect(within(panel).getAllByText('file_changed · 1h')).toHaveLength(3)

    fireEvent.click(within(panel).getAllByRole('button', { name: 'Mark read' })[0] as HTMLElement)
    await waitFor(() => expect(within(panel).queryByText('Changed 1')).toBeNull())
    expect(screen.getByTestId('unread-badge').textContent).toBe('1')

    fireEvent.click(within(panel).getByRole('button', { name: 'Mark all read' }))
    await within(panel).findByText('No unread notifications')
    expect(screen.queryByTestId('unread-badge')).toBeNull()
    expect(shell.calls.filter((c) => c.name === 'mark_notifications_read').map((c) => c.args)).toEqual([
      { notificationIds: [1] },
      { notificationIds: [2, 3] },
    ])
    expect(shell.calls.find((c) => c.name === 'list_notifications')?.args).toEqual({ limit: 20, unreadOnly: true })

    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('dialog', { name: 'Notifications' })).toBeNull()
  })
})

describe('AddToTaskDialog', () => {
  const board = JSON.stringify({ columns: [], tasks: [card(1, 1, 'Fix level lighting'), card(2, 1, 'Rig the hero')] })

  it.each([
    ['Content/Maps/Level01.umap', 'Level01.umap'],
    ['README.md', 'README.md'],
  ])('proposes a title after the file name of %s', async (path, title) => {
    installFakeShell().reply('get_board', board)
    render(<AddToTaskDialog repoId={4} filePath={path} onClose={() => {}} />)
    expect((screen.getByLabelText('New task title') as HTMLInputElement).value).toBe(title)
  })

  it('finds tasks by lower-cased title and links the chosen one', async () => {
    const shell = installFakeShell().reply('get_board', board).reply('add_task_link', '{}')
    const onClose = vi.fn()
    render(<AddToTaskDialog repoId={4} filePath="Content/A.uasset" onClose={onClose} />)
    await screen.findByRole('button', { name: 'Rig the hero' })
    fireEvent.change(screen.getByPlaceholderText('Search tasks…'), { target: { value: 'LEVEL' } })
    expect(screen.queryByRole('button', { name: 'Rig the hero' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Fix level lighting' }))
    await waitFor(() => expect(onClose).toHaveBeenCalled())
    expect(shell.calls.at(-1)).toEqual({ name: 'add_task_link', args: { repoId: 4, taskId: 1, filePath: 'Content/A.uasset' } })
  })

  it('creates nothing for a blank title, and shows a failed link while staying open', async () => {
    const shell = installFakeShell()
      .fail('get_board', 'down')
      .reply('create_task', JSON.stringify(card(9, 1, 'A.uasset')))
      .fail('add_task_link', '{"code":"FORBIDDEN","error":"No right to link"}')
    const onClose = vi.fn()
    render(<AddToTaskDialog repoId={4} filePath="Content/A.uasset" onClose={onClose} />)
    await screen.findByText('No tasks.')
    const field = screen.getByLabelText('New task title')
    fireEvent.change(field, { target: { value: '   ' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(shell.names()).toEqual(['get_board'])

    fireEvent.change(field, { target: { value: ' A.uasset ' } })
    fireEvent.click(screen.getByRole('button', { name: /Create & link/ }))
    await screen.findByText('No right to link')
    expect(shell.calls.slice(1)).toEqual([
      { name: 'create_task', args: { repoId: 4, title: 'A.uasset' } },
      { name: 'add_task_link', args: { repoId: 4, taskId: 9, filePath: 'Content/A.uasset' } },
    ])
    expect(onClose).not.toHaveBeenCalled()
    expect(screen.getByRole('button', { name: /Create & link/ })).toHaveProperty('disabled', false)
  })
})
