import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { card, column, sample_board } from '../test/board_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { stubLayout } from '../test/layout'
import { TaskBoard } from './TaskBoard'
import type { BoardInfo } from './types'

stubLayout()

function serve(board: BoardInfo): FakeShell {
  return installFakeShell().handle('get_board', () => JSON.stringify(board))
}

const columnEl = (name: string) => screen.getByRole('region', { name: `Column ${name}` })
const titlesIn = (name: string) => within(columnEl(name)).queryAllByTestId('task-card').map((c) => c.getAttribute('aria-label'))
const callsOf = (shell: FakeShell, name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)

async function renderBoard(board: BoardInfo, canManage = true) {
  const shell = serve(board)
  render(<TaskBoard repoId={4} user="ann" canManage={canManage} />)
  await screen.findAllByRole('region', { name: /^Column / })
  return shell
}

function dragCard(title: string, to: string) {
  fireEvent.dragStart(screen.getByRole('article', { name: title }))
  fireEvent.dragOver(columnEl(to))
  fireEvent.drop(columnEl(to))
}

function dragColumn(from: string, to: string) {
  fireEvent.dragStart(within(columnEl(from)).getByRole('banner'))
  fireEvent.dragOver(columnEl(to))
  fireEvent.drop(columnEl(to))
}

describe('TaskBoard', () => {
  it('shows columns by position with their filtered card counts and flags', async () => {
    await renderBoard(sample_board())
    expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toEqual(['Column To do', 'Column Doing', 'Column Done'])
    expect(titlesIn('To do')).toEqual(['Fix level lighting', 'Rig the hero'])
    expect(within(columnEl('Doing')).getByText('review')).toBeTruthy()
    expect(within(columnEl('Done')).getByText('done')).toBeTruthy()

    fireEvent.click(screen.getByLabelText('My tasks'))
    expect(titlesIn('To do')).toEqual(['Fix level lighting'])
    expect(within(columnEl('To do')).getByLabelText('Card count').textContent).toBe('1')
    expect(titlesIn('Doing')).toEqual([])
  })

  it('groups cards by first assignee, with unassigned cards under "Unassigned"', async () => {
    await renderBoard(sample_board())
    fireEvent.click(screen.getByLabelText('Group'))
    const headings = within(columnEl('To do')).getAllByRole('heading').map((h) => h.textContent)
    expect(headings).toEqual(['ann', 'Unassigned'])
  })

  it('lists each label once, sorted, in the label choice', async () => {
    await renderBoard(sample_board())
    const options = () => within(screen.getByLabelText('Label')).getAllByRole('option').map((o) => o.textContent)
    await waitFor(() => expect(options()).toEqual(['All labels', 'Bug', 'anim', 'art']))
  })

  it('moves a dragged card at once and keeps the saved card', async () => {
    const shell = await renderBoard(sample_board())
    shell.handle('update_task', (args) => JSON.stringify(card(11, Number(args.columnId), 'Rig the hero (saved)')))
    dragCard('Rig the hero', 'Doing')
    expect(titlesIn('Doing')).toContain('Rig the hero')
    await waitFor(() => expect(titlesIn('Doing')).toContain('Rig the hero (saved)'))
    expect(callsOf(shell, 'update_task')).toEqual([{ repoId: 4, taskId: 11, columnId: 2 }])
  })

  it('sends nothing when a card is dropped on its own column', async () => {
    const shell = await renderBoard(sample_board())
    dragCard('Rig the hero', 'To do')
    expect(callsOf(shell, 'update_task')).toEqual([])
  })

  it('shows why the board did not load in place of the board', async () => {
    installFakeShell().fail('get_board', '{"code":"SERVER","error":"repository is gone"}')
    render(<TaskBoard repoId={4} user="ann" canManage />)
    expect(await screen.findByText('repository is gone')).toBeTruthy()
    expect(screen.queryByRole('status', { name: 'Loading board' })).toBeNull()
    expect(screen.queryAllByRole('region')).toEqual([])
  })

  it('undoes a failed move by reloading the board and shows the error', async () => {
    const shell = await renderBoard(sample_board())
    shell.fail('update_task', '{"code":"SERVER","error":"column is locked"}')
    dragCard('Rig the hero', 'Doing')
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'column is locked')
    await waitFor(() => expect(titlesIn('To do')).toContain('Rig the hero'))
    expect(titlesIn('Doing')).not.toContain('Rig the hero')
    expect(shell.names().filter((n) => n === 'get_board')).toHaveLength(2)
  })

  it('reorders columns by drag, updating only moved columns, and reloads when one update fails', async () => {
    const shell = await renderBoard(sample_board())
    shell.reply('update_task_column', 'null')
    dragColumn('Done', 'To do')
    expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toEqual(['Column Done', 'Column To do', 'Column Doing'])
    await waitFor(() =>
      expect(callsOf(shell, 'update_task_column')).toEqual([
        { repoId: 4, columnId: 3, position: 0 },
        { repoId: 4, columnId: 1, position: 1 },
        { repoId: 4, columnId: 2, position: 2 },
      ]),
    )

    shell.handle('update_task_column', (args) => {
      if (args.columnId === 2) throw 'no right'
      return 'null'
    })
    dragColumn('Doing', 'Done')
    await screen.findByText('no right')
    await waitFor(() =>
      expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toEqual(['Column To do', 'Column Doing', 'Column Done']),
    )
  })

  it('shows the board of the latest request when an older reload answers after it', async () => {
    const shell = await renderBoard(sample_board())
    const older = shell.hold('get_board')
    fireEvent.click(screen.getByTitle('Refresh board'))
    const newer = shell.hold('get_board')
    shell.fail('update_task', 'column is locked')
    dragCard('Rig the hero', 'Doing')
    await waitFor(() => expect(shell.names().filter((n) => n === 'get_board')).toHaveLength(3))

    const latest = sample_board()
    latest.tasks[1] = card(11, 3, 'Rig the hero (latest)')
    const stale = sample_board()
    stale.tasks[1] = card(11, 1, 'Rig the hero (stale)')
    await release(() => newer.resolve(JSON.stringify(latest)))
    await release(() => older.resolve(JSON.stringify(stale)))
    expect(titlesIn('Done')).toContain('Rig the hero (latest)')
    expect(titlesIn('To do')).not.toContain('Rig the hero (stale)')
    expect(screen.getByRole('alert').textContent).toBe('column is locked')
  })

  it('adds a card on Enter and creates nothing on Escape', async () => {
    const shell = await renderBoard(sample_board())
    shell.handle('create_task', (args) => JSON.stringify(card(20, Number(args.columnId), String(args.title))))
    const open = () => fireEvent.click(within(columnEl('Doing')).getByRole('button', { name: 'Add a card' }))

    open()
    let field = screen.getByPlaceholderText('Task title…')
    fireEvent.change(field, { target: { value: 'Not wanted' } })
    fireEvent.keyDown(field, { key: 'Escape' })
    fireEvent.blur(field)

    open()
    field = screen.getByPlaceholderText('Task title…')
    fireEvent.change(field, { target: { value: '  New task  ' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    fireEvent.blur(field)
    await waitFor(() => expect(titlesIn('Doing')).toContain('New task'))
    expect(callsOf(shell, 'create_task')).toEqual([{ repoId: 4, title: 'New task', columnId: 2 }])
  })

  it('gives a new column on an empty board position 0', async () => {
    const shell = await renderBoardEmpty()
    shell.handle('create_task_column', (args) => JSON.stringify(column(9, String(args.name), Number(args.position))))
    fireEvent.click(screen.getByRole('button', { name: 'Add column' }))
    const field = screen.getByPlaceholderText('Column name…')
    fireEvent.change(field, { target: { value: 'Backlog' } })
    fireEvent.blur(field)
    await screen.findByRole('region', { name: 'Column Backlog' })
    expect(callsOf(shell, 'create_task_column')).toEqual([{ repoId: 4, name: 'Backlog', position: 0 }])
  })

  it('moves the review mark to the flagged column and reloads when renaming fails', async () => {
    const shell = await renderBoard(sample_board())
    shell.reply('update_task_column', 'null')
    fireEvent.click(within(columnEl('To do')).getByRole('button', { name: 'Column menu' }))
    fireEvent.click(screen.getByRole('menuitem', { name: 'Set as review target' }))
    expect(within(columnEl('To do')).getByText('review')).toBeTruthy()
    expect(within(columnEl('Doing')).queryByText('review')).toBeNull()
    await waitFor(() => expect(callsOf(shell, 'update_task_column')).toEqual([{ repoId: 4, columnId: 1, isReviewTarget: true }]))

    shell.fail('update_task_column', 'rename refused')
    fireEvent.click(within(columnEl('Done')).getByTitle('Rename column'))
    const field = within(columnEl('Done')).getByLabelText('Column name')
    fireEvent.change(field, { target: { value: 'Shipped' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    fireEvent.blur(field)
    await screen.findByText('rename refused')
    await screen.findByRole('region', { name: 'Column Done' })
  })

  it('keeps "Delete column" disabled while the column holds tasks, even hidden ones, and asks before deleting', async () => {
    const board = sample_board()
    board.columns.push(column(5, 'Empty', 3))
    const shell = await renderBoard(board)
    shell.reply('delete_task_column', 'null')
    fireEvent.change(screen.getByPlaceholderText('Search…'), { target: { value: 'zzz' } })
    fireEvent.click(within(columnEl('To do')).getByRole('button', { name: 'Column menu' }))
    const refused = screen.getByRole('menuitem', { name: 'Delete column' })
    expect(refused).toHaveProperty('disabled', true)
    expect(refused.getAttribute('title')).toBe('Move its tasks first')
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    for (let i = 0; i < 2; i++) {
      fireEvent.click(within(columnEl('Empty')).getByRole('button', { name: 'Column menu' }))
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete column' }))
      await act(async () => {})
    }
    expect(confirm).toHaveBeenCalledWith('Delete column "Empty"?')
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Column Empty' })).toBeNull())
    expect(callsOf(shell, 'delete_task_column')).toEqual([{ repoId: 4, columnId: 5 }])
  })

  it('offers no column tools without the manage right', async () => {
    await renderBoard(sample_board(), false)
    expect(screen.queryByRole('button', { name: 'Column menu' })).toBeNull()
    expect(screen.queryByRole('button', { name: 'Add column' })).toBeNull()
    expect(screen.queryByTitle('Rename column')).toBeNull()
  })

  // Object addresses made for cover bytes are recorded; the board's second card has a cover.
  const cover_fixture = () => {
    const made: Blob[] = []
    URL.createObjectURL = vi.fn((blob: Blob) => {
      made.push(blob)
      return `blob:cover-${made.length}`
    })
    URL.revokeObjectURL = vi.fn()
    const board = sample_board()
    board.tasks[1] = card(11, 1, 'Rig the hero', { cover_attachment_id: 55 })
    return { made, board }
  }

  it.each([
    { action: 'Save', command: 'update_task', reply: card(10, 1, 'Fix level lighting') },
    { action: 'Delete', command: 'delete_task', reply: null },
  ])("a task's $action that answers after its drawer was closed leaves the drawer opened since", async ({ action, command, reply }) => {
    const shell = await renderBoard(sample_board())
    shell.reply('list_task_comments', '[]').reply('list_assignable_users', '[]').reply('list_task_attachments', '[]')
    // The deletion asks first.
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    const gate = shell.hold(command)
    fireEvent.click(screen.getByRole('article', { name: 'Fix level lighting' }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Task #10' })).getByRole('button', { name: action }))
    await waitFor(() => expect(callsOf(shell, command)).toHaveLength(1))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Task #10' })).getByRole('button', { name: 'Close' }))
    fireEvent.click(screen.getByRole('article', { name: 'Rig the hero' }))
    await release(() => gate.resolve(JSON.stringify(reply)))
    confirm.mockRestore()
    expect(screen.getByRole('dialog', { name: 'Task #11' })).toBeTruthy()
  })

  it('shows a card cover made from the attachment bytes', async () => {
    const { made, board } = cover_fixture()
    const shell = serve(board).reply('get_attachment_content', '[137,80,78,71]')
    const { unmount } = render(<TaskBoard repoId={4} user="ann" canManage />)
    const cover = await waitFor(() => {
      const img = screen.getByRole('article', { name: 'Rig the hero' }).querySelector('img')
      expect(img).not.toBeNull()
      return img as HTMLImageElement
    })
    expect(cover.getAttribute('src')).toBe('blob:cover-1')
    expect(callsOf(shell, 'get_attachment_content')).toContainEqual({ repoId: 4, attId: 55 })
    expect(made[0]?.size).toBe(4)
    unmount()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:cover-1')
  })

  it('makes no cover from a reply that comes after the board was left', async () => {
    const { made, board } = cover_fixture()
    const shell = serve(board)
    const late = shell.hold('get_attachment_content')
    const { unmount } = render(<TaskBoard repoId={4} user="ann" canManage />)
    await waitFor(() => expect(callsOf(shell, 'get_attachment_content')).toHaveLength(1))
    unmount()
    await act(async () => late.resolve('[137,80,78,71]'))
    expect(made).toHaveLength(0)
  })

  it('drops a cover reply that comes after the board changed again, and asks again', async () => {
    const { made, board } = cover_fixture()
    const shell = serve(board)
    const stale = shell.hold('get_attachment_content')
    render(<TaskBoard repoId={4} user="ann" canManage />)
    await waitFor(() => expect(callsOf(shell, 'get_attachment_content')).toHaveLength(1))

    const fresh = shell.hold('get_attachment_content')
    fireEvent.click(screen.getByTitle('Refresh board'))
    await waitFor(() => expect(callsOf(shell, 'get_attachment_content')).toHaveLength(2))
    await act(async () => stale.resolve('[1,2,3]'))
    expect(made).toHaveLength(0)

    await act(async () => fresh.resolve('[137,80,78,71]'))
    const img = screen.getByRole('article', { name: 'Rig the hero' }).querySelector('img')
    expect(img?.getAttribute('src')).toBe('blob:cover-1')
    expect(made.map((b) => b.size)).toEqual([4])
  })
})

describe('TaskBoard with many tasks', () => {
  it('never draws more than a screenful of the 5,000 cards of a column while the board loads', async () => {
    // Counted as they are made: a card drawn and taken away again in the same
    // task never shows in the document.
    const made = vi.spyOn(document, 'createElement')
    const tasks = Array.from({ length: 5000 }, (_, i) => card(i + 1, 1, `Task ${i + 1}`))
    await renderBoard({ columns: [column(1, 'To do', 0)], tasks })
    // The renders that follow the first cards (the whole list, the label choice).
    await act(async () => {})
    const cards = made.mock.calls.filter(([tag]) => tag === 'article').length
    made.mockRestore()
    expect(within(columnEl('To do')).getAllByTestId('task-card').length).toBeGreaterThan(0)
    expect(cards).toBeLessThan(30)
  })

  it('draws a bounded number of the 5,000 cards of a column while it scrolls', async () => {
    const tasks = Array.from({ length: 5000 }, (_, i) => card(i + 1, 1, `Task ${i + 1}`))
    await renderBoard({ columns: [column(1, 'To do', 0)], tasks })
    expect(within(columnEl('To do')).getByLabelText('Card count').textContent).toBe('5000')
    const list = within(columnEl('To do')).getByTestId('card-list')
    for (const top of [0, 60_000, 300_000]) {
      list.scrollTop = top
      fireEvent.scroll(list)
      await act(async () => {})
      const drawn = within(list).queryAllByTestId('task-card')
      expect(drawn.length).toBeGreaterThan(0)
      expect(drawn.length).toBeLessThan(50)
      // The cards drawn are those at the scrolled place (rows are about 90 px).
      const numbers = drawn.map((c) => Number(c.getAttribute('aria-label')?.replace('Task ', '')))
      expect(Math.max(...numbers)).toBeGreaterThanOrEqual(top / 100)
      expect(Math.min(...numbers)).toBeLessThanOrEqual(top / 80 + 1)
    }
  })
})

async function renderBoardEmpty() {
  const shell = serve({ columns: [], tasks: [] })
  render(<TaskBoard repoId={4} user="ann" canManage />)
  await screen.findByRole('button', { name: 'Add column' })
  return shell
}
