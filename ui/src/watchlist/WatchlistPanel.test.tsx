import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { WatchlistPanel, type WatchEntry } from './WatchlistPanel'

const WATCHES: WatchEntry[] = [
  { id: 1, path_pattern: 'Content/Maps/**', notify_on: ['checkin', 'lock'], created_at: '2026-03-01T09:05:00Z' },
  { id: 2, path_pattern: '**/*.uasset', notify_on: ['comment'], created_at: '2026-03-02T10:00:00Z' },
  { id: 3, path_pattern: 'Config/Game.ini', notify_on: ['review'], created_at: '2026-03-02T10:00:00Z' },
]

function mount() {
  const shell = installFakeShell().reply('list_watches', JSON.stringify(WATCHES)).reply('add_watch', '{}').reply('remove_watch', 'null')
  render(<WatchlistPanel repoId={6} />)
  const field = screen.getByPlaceholderText('Search assets or folders - or type a glob like **/*.uasset')
  const type = (text: string) => fireEvent.change(field, { target: { value: text } })
  const enter = () => fireEvent.keyDown(field, { key: 'Enter' })
  const addButton = () => screen.getByRole('button', { name: /^Add / }) as HTMLButtonElement
  const chips = () => [...(screen.queryByRole('list', { name: 'Chosen patterns' })?.querySelectorAll('li') ?? [])].map((li) => li.textContent)
  return { shell, field, type, enter, addButton, chips }
}

describe('WatchlistPanel', () => {
  it('lists the watches with their icons, raw event names and removal', async () => {
    const { shell } = mount()
    const list = await screen.findByRole('list', { name: 'Your watches' })
    expect(screen.getByText('3 total')).toBeTruthy()
    const rows = within(list).getAllByRole('listitem')
    expect(within(rows[0] as HTMLElement).getByLabelText('folder')).toBeTruthy()
    expect(within(rows[1] as HTMLElement).queryByLabelText('file')).toBeNull()
    expect(within(rows[1] as HTMLElement).queryByLabelText('folder')).toBeNull()
    expect(within(rows[2] as HTMLElement).getByLabelText('file')).toBeTruthy()
    expect(within(rows[0] as HTMLElement).getByText('lock')).toBeTruthy()
    expect(rows[0]?.textContent).toContain('Added ')
    fireEvent.click(screen.getByRole('button', { name: 'Remove watch **/*.uasset' }))
    await waitFor(() => expect(within(list).getAllByRole('listitem')).toHaveLength(2))
    expect(shell.calls.find((c) => c.name === 'remove_watch')?.args).toEqual({ repoId: 6, watchId: 2 })
    expect(shell.names().filter((n) => n === 'list_watches')).toHaveLength(1)
  })

  it('chooses typed patterns with Enter, once each, with hints for the typed text', async () => {
    const { field, type, enter, chips, addButton } = mount()
    await screen.findByText('3 total')
    fireEvent.focus(field)
    expect(screen.getByText('Start typing to find assets, or type a glob pattern.')).toBeTruthy()
    type('Content/Maps/**')
    expect(screen.getByText('No matching assets - press Enter to watch this as a glob pattern.')).toBeTruthy()
    enter()
    expect(chips()).toEqual(['Content/Maps/**'])
    expect((field as HTMLInputElement).value).toBe('')
    type('   ')
    enter()
    type('  Content/Maps/**  ')
    enter()
    expect(chips()).toEqual(['Content/Maps/**'])
    expect(screen.getByText('1 selected - will create 1 watch.')).toBeTruthy()
    expect(addButton().textContent?.trim()).toBe('Add watch')
    fireEvent.keyDown(field, { key: 'Escape' })
    expect(screen.queryByText(/press Enter/)).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Remove Content/Maps/**' }))
    expect(chips()).toEqual([])
    expect(screen.getByText('No assets selected.')).toBeTruthy()
    expect(addButton().disabled).toBe(true)
  })

  it('adds one watch per pattern in order, reloads once, and resets the events', async () => {
    const { shell, type, enter, addButton, chips } = mount()
    await screen.findByText('3 total')
    for (const p of ['A/**', 'B.uasset', '**/*.umap']) {
      type(p)
      enter()
    }
    fireEvent.click(screen.getByLabelText('New comment'))
    fireEvent.click(screen.getByLabelText('Lock acquired'))
    expect(screen.getByText('3 selected - will create 3 watches.')).toBeTruthy()
    expect(addButton().textContent?.trim()).toBe('Add 3 watches')
    fireEvent.click(addButton())
    await waitFor(() => expect(shell.names().filter((n) => n === 'list_watches')).toHaveLength(2))
    expect(shell.calls.filter((c) => c.name === 'add_watch').map((c) => c.args)).toEqual(
      ['A/**', 'B.uasset', '**/*.umap'].map((pathPattern) => ({ repoId: 6, pathPattern, notifyOn: ['checkin', 'comment', 'lock'] })),
    )
    expect(chips()).toEqual([])
    expect((screen.getByLabelText('Check-in') as HTMLInputElement).checked).toBe(true)
    expect((screen.getByLabelText('New comment') as HTMLInputElement).checked).toBe(false)
  })

  it('stops at the first failed add and keeps every pattern and event chosen', async () => {
    const { shell, type, enter, addButton, chips } = mount()
    await screen.findByText('3 total')
    let calls = 0
    shell.handle('add_watch', () => {
      if (++calls === 2) throw { error: 'Pattern refused' }
      return '{}'
    })
    for (const p of ['A/**', 'B/**', 'C/**']) {
      type(p)
      enter()
    }
    fireEvent.click(screen.getByLabelText('Check-in'))
    expect(addButton().disabled).toBe(true) // no event chosen
    fireEvent.click(screen.getByLabelText('Review submitted'))
    fireEvent.click(addButton())
    expect((await screen.findByRole('alert')).textContent).toBe('Pattern refused')
    expect(calls).toBe(2)
    expect(chips()).toEqual(['A/**', 'B/**', 'C/**'])
    expect((screen.getByLabelText('Review submitted') as HTMLInputElement).checked).toBe(true)
    expect(shell.names().filter((n) => n === 'list_watches')).toHaveLength(1)
  })
})

describe('WatchlistPanel on a change of repository', () => {
  it('drops the patterns, text and events chosen for the previous one, and its add ending late changes nothing', async () => {
    const shell = installFakeShell().reply('list_watches', JSON.stringify(WATCHES))
    const view = render(<WatchlistPanel repoId={6} />)
    await screen.findByText('3 total')
    const field = () => screen.getByPlaceholderText('Search assets or folders - or type a glob like **/*.uasset') as HTMLInputElement
    const chips = () => [...(screen.queryByRole('list', { name: 'Chosen patterns' })?.querySelectorAll('li') ?? [])].map((li) => li.textContent)
    const choose = (text: string) => {
      fireEvent.change(field(), { target: { value: text } })
      fireEvent.keyDown(field(), { key: 'Enter' })
    }
    const ticked = () => [...screen.getAllByRole('checkbox')].filter((c) => (c as HTMLInputElement).checked).map((c) => c.parentElement?.textContent)
    const addButton = () => screen.getByRole('button', { name: /^Add / }) as HTMLButtonElement

    choose('A/**')
    fireEvent.click(screen.getByLabelText('Lock acquired'))
    const gate = shell.hold('add_watch')
    fireEvent.click(addButton())
    await waitFor(() => expect(addButton().disabled).toBe(true))
    fireEvent.change(field(), { target: { value: 'B/' } })

    shell.reply('list_watches', '[]')
    view.rerender(<WatchlistPanel repoId={7} />)
    expect(chips()).toEqual([])
    expect(field().value).toBe('')
    expect(screen.queryByText(/press Enter/)).toBeNull()
    expect(ticked()).toEqual(['Check-in'])
    await screen.findByText('0 total')

    choose('C/**')
    expect(addButton().disabled).toBe(false)
    gate.resolve('{}')
    await waitFor(() => expect(shell.names().filter((n) => n === 'add_watch')).toHaveLength(1))
    await act(async () => {})
    expect(chips()).toEqual(['C/**'])
    expect(addButton().disabled).toBe(false)
    // The list of the repository left is not asked for again.
    expect(shell.calls.filter((c) => c.name === 'list_watches').map((c) => (c.args as { repoId: number }).repoId)).toEqual([6, 7])
  })
})
