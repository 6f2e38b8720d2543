import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { card, column } from '../test/board_fixture'
import { installFakeShell } from '../test/fake-shell'
import { stubLayout } from '../test/layout'
import { manages_board, ProductionScreen } from './ProductionScreen'

stubLayout()

const ann = [{ id: 7, username: 'ann' }]
const boards: Record<number, unknown> = {
  1: {
    columns: [column(1, 'To do', 0), column(2, 'Shipped', 1, { is_done: true })],
    tasks: [card(10, 1, 'Open one', { assignees: ann }), card(11, 2, 'Done one', { assignees: ann }), card(12, 1, 'Not mine')],
  },
  3: { columns: [column(5, 'Backlog', 0)], tasks: [card(30, 5, 'Third repo task', { assignees: ann, labels: ['a', 'b', 'c'] })] },
}

function serve(role = 'programmer') {
  return installFakeShell()
    .reply('get_current_user', JSON.stringify({ username: 'ann', role }))
    .reply('list_repositories', JSON.stringify([
      { id: 1, name: 'Game' },
      { id: 2, name: 'Broken' },
      { id: 3, name: 'Tools' },
    ]))
    .handle('get_board', (args) => {
      const board = boards[Number(args.repoId)]
      if (board === undefined) throw 'board unavailable'
      return JSON.stringify(board)
    })
}

describe('ProductionScreen', () => {
  it.each([
    ['admin', true],
    ['lead', true],
    ['programmer', false],
    ['project_admin', false],
  ])('the role %s manages the board: %s', (role, expected) => {
    expect(manages_board(role)).toBe(expected)
  })

  it('opens on the first repository\'s board and lists the user\'s tasks of every readable board, open before done', async () => {
    const shell = serve()
    render(<ProductionScreen />)
    await screen.findByRole('region', { name: 'Column To do' })
    expect(screen.getByRole('tab', { name: 'Board' }).getAttribute('aria-selected')).toBe('true')

    fireEvent.click(screen.getByRole('tab', { name: 'My tasks' }))
    const open = await screen.findByRole('region', { name: 'Open' })
    expect(within(open).getByText('Open (2)')).toBeTruthy()
    expect(within(open).getAllByRole('button').map((b) => b.textContent)).toEqual(['Open oneTo doGame', 'Third repo taskabBacklogTools'])
    const done = screen.getByRole('region', { name: 'Done' })
    expect(within(done).getAllByRole('button').map((b) => b.textContent)).toEqual(['Done oneShippedGame'])
    expect(shell.calls.filter((c) => c.name === 'get_board').map((c) => c.args)).toEqual([{ repoId: 1 }, { repoId: 1 }, { repoId: 2 }, { repoId: 3 }])

    fireEvent.click(within(open).getByText('Third repo task'))
    await screen.findByRole('region', { name: 'Column Backlog' })
    expect((screen.getByLabelText('Repository') as HTMLSelectElement).value).toBe('3')
    expect(screen.getByRole('tab', { name: 'Board' }).getAttribute('aria-selected')).toBe('true')
  })

  it('says so when the account has no repository', async () => {
    installFakeShell()
      .reply('get_current_user', JSON.stringify({ username: 'ann', role: 'lead' }))
      .reply('list_repositories', '[]')
    render(<ProductionScreen />)
    expect(await screen.findByText('No repository available.')).toBeTruthy()
    expect(screen.queryByRole('tablist')).toBeNull()
  })

  it('shows the empty text when no task is assigned to the user', async () => {
    installFakeShell()
      .reply('get_current_user', JSON.stringify({ username: 'zed', role: 'qa' }))
      .reply('list_repositories', JSON.stringify([{ id: 1, name: 'Game' }]))
      .reply('get_board', JSON.stringify(boards[1]))
    render(<ProductionScreen />)
    fireEvent.click(await screen.findByRole('tab', { name: 'My tasks' }))
    await waitFor(() => expect(screen.getByText('No tasks assigned to you across your projects.')).toBeTruthy())
  })

  it('the Watchlist tab lists the watches of the chosen repository', async () => {
    const shell = serve().reply('list_watches', JSON.stringify([]))
    render(<ProductionScreen />)
    fireEvent.click(await screen.findByRole('tab', { name: 'Watchlist' }))
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'list_watches').map((c) => c.args)).toEqual([{ repoId: 1 }]))
  })
})
