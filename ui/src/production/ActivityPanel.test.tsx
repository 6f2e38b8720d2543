import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { release, replies_by } from '../test/per_target'
import { stubLayout } from '../test/layout'
import { calendar_grid, page_count } from './activity'
import { ActivityPanel } from './ActivityPanel'

stubLayout()
afterEach(() => vi.useRealTimers())

const commit = (i: number, extra: object = {}) => ({
  commit_hash: `${String(i).padStart(8, '0')}deadbeef`,
  username: 'ann',
  message: `Commit ${i}`,
  file_count: 1,
  created_at: '2026-04-30T10:00:00Z',
  files: ['a.txt'],
  ...extra,
})

function serve(timeline: object = { commits: [], total: 0, page_size: 20 }, calendar: object[] = []): FakeShell {
  return installFakeShell()
    .reply('get_activity_dashboard', JSON.stringify({ recent_checkins: [], active_locks: [], active_users: [] }))
    .reply('get_heatmap', '[]')
    .reply('list_users_simple', JSON.stringify([{ id: 1, username: 'ann' }]))
    .reply('get_activity_calendar', JSON.stringify(calendar))
    .reply('get_timeline', JSON.stringify(timeline))
}

const callsOf = (shell: FakeShell, name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)

describe('calendar_grid', () => {
  it('ends on the week of today, hides the days after today, and labels months in local dates', () => {
    // Wednesday 2026-04-29, late in the evening local time.
    const now = new Date(2026, 3, 29, 23, 30)
    const weeks = calendar_grid([{ date: '2026-04-28', count: 4 }, { date: '2025-01-01', count: 9 }], now)
    expect(weeks).toHaveLength(26)
    const last = weeks[25]?.days ?? []
    expect(last.map((d) => d.key)).toEqual(['2026-04-26', '2026-04-27', '2026-04-28', '2026-04-29', '2026-04-30', '2026-05-01', '2026-05-02'])
    expect(last.map((d) => d.future)).toEqual([false, false, false, false, true, true, true])
    expect(last[2]?.count).toBe(4)
    expect(weeks[0]?.days[0]?.key).toBe('2025-11-02')
    expect(weeks.flatMap((w) => w.days).every((d) => d.key !== '2025-01-01')).toBe(true)
    expect(weeks.map((w) => w.month).filter((m) => m !== null)).toEqual(['Nov', 'Dec', 'Jan', 'Feb', 'Mar', 'Apr'])
  })

  it('steps whole local days across a change of daylight saving time', () => {
    vi.stubEnv('TZ', 'Europe/Paris')
    try {
      // Summer time ends on 2026-10-25 in this zone, and began on 2026-03-29.
      for (const now of [new Date(2026, 9, 31, 12), new Date(2026, 3, 2, 0, 30)]) {
        const keys = calendar_grid([], now).flatMap((w) => w.days.map((d) => d.key))
        expect(new Set(keys).size).toBe(182)
      }
    } finally {
      vi.unstubAllEnvs()
    }
  })

  it.each([
    [41, 20, 3],
    [40, 20, 2],
    [0, 20, 0],
  ])('a total of %i by pages of %i makes %i pages', (total, size, pages) => expect(page_count(total, size)).toBe(pages))
})

describe('ActivityPanel', () => {
  it('shows an idle repository as zeros and empty lists, counting calendar entries outside the grid in the total', async () => {
    serve(undefined, [{ date: '2001-01-01', count: 1 }])
    render(<ActivityPanel repoId={4} />)
    await screen.findByText('No checkins in the last 24h')
    for (const label of ['Active Users', 'Checkins (24h)', 'Active Locks']) expect(within(screen.getByLabelText(label)).getByText('0')).toBeTruthy()
    expect(screen.getByText('No data')).toBeTruthy()
    expect(screen.getByText('No commits found')).toBeTruthy()
    await waitFor(() => expect(screen.getByTestId('calendar-total').textContent).toBe('1 commit · last 6 months'))
    expect(screen.getByRole('heading', { name: 'Activity calendar - team' })).toBeTruthy()
  })

  it('pages the timeline, returns to page 1 when a filter is typed, and lists the files of an expanded commit', async () => {
    const shell = serve({ commits: [commit(1, { file_count: 25, files: Array.from({ length: 10 }, (_, i) => `f${i}.txt`) }), commit(2)], total: 41, page_size: 20 })
    render(<ActivityPanel repoId={4} />)
    await screen.findByText('Page 1 of 3')
    fireEvent.click(screen.getByRole('button', { name: 'Next' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Next' }))
    await screen.findByText('Page 3 of 3')
    expect(screen.getByRole('button', { name: 'Next' })).toHaveProperty('disabled', true)

    fireEvent.change(screen.getByPlaceholderText('Filter by user...'), { target: { value: 'an' } })
    await screen.findByText('Page 1 of 3')
    await waitFor(() => expect(callsOf(shell, 'get_timeline').at(-1)).toEqual({ repoId: 4, user: 'an', pathPrefix: null, page: 1, pageSize: 20 }))
    expect(callsOf(shell, 'get_timeline').map((a) => (a as { page: number }).page)).toEqual([1, 2, 3, 1])

    const [first, second] = await screen.findAllByTestId('timeline-commit')
    fireEvent.click(first as HTMLElement)
    expect(within(first as HTMLElement).getByText('+15 more files')).toBeTruthy()
    fireEvent.click(second as HTMLElement)
    expect(within(first as HTMLElement).queryByText('f0.txt')).toBeNull()
  })

  it('shows dashboard failures in a banner and clears it on the next good refresh, 30 s later', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const shell = serve().fail('get_heatmap', '{"code":"SERVER","error":"heatmap down"}')
    render(<ActivityPanel repoId={4} />)
    expect((await screen.findByRole('alert')).textContent).toBe('heatmap down')
    shell.reply('get_heatmap', JSON.stringify([{ path_prefix: 'Content/Maps', change_count: 8 }]))
    vi.advanceTimersByTime(30_000)
    await screen.findByText('Content/Maps')
    expect(screen.queryByRole('alert')).toBeNull()
    expect(callsOf(shell, 'get_timeline')).toHaveLength(1)
  })

  it.each([
    {
      what: 'dashboard',
      command: 'get_activity_dashboard',
      reply: (n: number) => ({ recent_checkins: [], active_locks: Array.from({ length: n }, () => ({})), active_users: [] }),
      shown: () => within(screen.getByLabelText('Active Locks')).queryByText('3'),
    },
    {
      what: 'calendar',
      command: 'get_activity_calendar',
      reply: (n: number) => [{ date: '2001-01-01', count: n }],
      shown: () => (screen.getByTestId('calendar-total').textContent === '3 commits · last 6 months' ? true : null),
    },
  ])('shows the latest $what when an older read answers after it', async ({ command, reply, shown }) => {
    const shell = serve()
    render(<ActivityPanel repoId={4} />)
    await screen.findByText('No commits found')
    const older = shell.hold(command)
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    await waitFor(() => expect(callsOf(shell, command)).toHaveLength(2))
    const newer = shell.hold(command)
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    await waitFor(() => expect(callsOf(shell, command)).toHaveLength(3))
    await release(() => newer.resolve(JSON.stringify(reply(3))))
    await release(() => older.resolve(JSON.stringify(reply(1))))
    expect(shown()).not.toBeNull()
  })

  it('reads the calendar again for a chosen user', async () => {
    const shell = serve()
    render(<ActivityPanel repoId={4} />)
    fireEvent.click(await screen.findByRole('button', { name: 'ann' }))
    await screen.findByRole('heading', { name: 'Activity calendar - ann' })
    await waitFor(() => expect(callsOf(shell, 'get_activity_calendar')).toEqual([{ repoId: 4, user: null }, { repoId: 4, user: 'ann' }]))
  })

  it('a chosen user’s calendar never shows the counts of the one chosen before while it loads', async () => {
    const shell = serve()
    const calendar = replies_by(shell, 'get_activity_calendar', 'user', (who) => [{ date: '2001-01-01', count: who === null ? 5 : 2 }])
    render(<ActivityPanel repoId={4} />)
    await waitFor(() => expect(screen.getByTestId('calendar-total').textContent).toBe('5 commits · last 6 months'))
    const release = calendar.hold('ann')
    fireEvent.click(screen.getByRole('button', { name: 'ann' }))
    await screen.findByRole('heading', { name: 'Activity calendar - ann' })
    expect(screen.getByTestId('calendar-total').textContent).not.toContain('5 commits')
    await release()
    expect(screen.getByTestId('calendar-total').textContent).toBe('2 commits · last 6 months')
  })

  it('draws a bounded number of the commits of a 10,000-commit timeline while it scrolls', async () => {
    serve({ commits: Array.from({ length: 10_000 }, (_, i) => commit(i)), total: 10_000, page_size: 10_000 })
    render(<ActivityPanel repoId={4} />)
    const list = await screen.findByTestId('timeline')
    for (const top of [0, 50_000, 800_000]) {
      list.scrollTop = top
      fireEvent.scroll(list)
      await waitFor(() => expect(within(list).queryAllByTestId('timeline-commit').length).toBeGreaterThan(0))
      expect(within(list).queryAllByTestId('timeline-commit').length).toBeLessThan(40)
    }
  })

  it.each(['get_activity_dashboard', 'get_timeline', 'get_activity_calendar'])(
    'a late %s reply for the repository left is not shown under the next, and the change asks the timeline once',
    async (late) => {
      const A = 4
      const B = 9
      const shell = serve()
      const people = (n: number) => Array.from({ length: n }, (_, i) => ({ user_id: i, username: `u${String(i)}`, last_seen: '' }))
      const by = {
        get_activity_dashboard: replies_by(shell, 'get_activity_dashboard', 'repoId', (id) => ({
          recent_checkins: [],
          active_locks: [],
          active_users: people(id === A ? 7 : 2),
        })),
        get_timeline: replies_by(shell, 'get_timeline', 'repoId', (id) => ({
          commits: [commit(1, { message: id === A ? 'Alpha commit' : 'Beta commit' })],
          total: 1,
          page_size: 20,
        })),
        get_activity_calendar: replies_by(shell, 'get_activity_calendar', 'repoId', (id) => [{ date: '2001-01-01', count: id === A ? 5 : 1 }]),
      }
      const release = by[late as keyof typeof by].hold(A)
      const view = render(<ActivityPanel repoId={A} />)
      await waitFor(() => expect(callsOf(shell, late)).toHaveLength(1))
      view.rerender(<ActivityPanel repoId={B} />)
      await screen.findByText('Beta commit')
      await waitFor(() => expect(screen.getByTestId('calendar-total').textContent).toBe('1 commit · last 6 months'))
      await release()

      expect(within(screen.getByLabelText('Active Users')).getByText('2')).toBeTruthy()
      expect(screen.queryByText('Alpha commit')).toBeNull()
      expect(screen.getByTestId('calendar-total').textContent).toBe('1 commit · last 6 months')
      expect(callsOf(shell, 'get_timeline').map((a) => (a as { repoId: number }).repoId)).toEqual([A, B])
    },
  )

  it('a late timeline reply for a filter typed over is dropped and does not end the current load', async () => {
    const shell = serve()
    const timeline = replies_by(shell, 'get_timeline', 'user', (who) => ({ commits: [commit(1, { message: `by ${String(who)}` })], total: 1, page_size: 20 }))
    render(<ActivityPanel repoId={4} />)
    await screen.findByText('by null')
    const filter = screen.getByPlaceholderText('Filter by user...')
    const releaseA = timeline.hold('a')
    fireEvent.change(filter, { target: { value: 'a' } })
    const releaseAb = timeline.hold('ab')
    fireEvent.change(filter, { target: { value: 'ab' } })
    await releaseA()
    expect(screen.queryByText('by a')).toBeNull()
    expect(screen.queryAllByTestId('timeline-commit')).toHaveLength(0)
    await releaseAb()
    expect(await screen.findByText('by ab')).toBeTruthy()
  })
})
