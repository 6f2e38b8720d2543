import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { AuditTab } from './AuditTab'
import { LocksTab } from './LocksTab'
import type { AdminLockInfo, AuditLogEntry } from './records'

const LOCK: AdminLockInfo = { id: 'lk-1', file_path: 'Content/Hero.uasset', repository_name: 'DemoGame', username: 'artist', acquired_at: '2026-12-01T10:00:00Z' }

describe('LocksTab', () => {
  it.each([
    { locks: [], count: '0 active locks', empty: true },
    { locks: [LOCK], count: '1 active lock', empty: false },
    { locks: [LOCK, { ...LOCK, id: 'lk-2' }], count: '2 active locks', empty: false },
  ])('$count', async ({ locks, count, empty }) => {
    installFakeShell().reply('admin_list_locks', JSON.stringify(locks))
    render(<LocksTab />)
    await screen.findByText(count)
    expect(screen.queryByText('No active locks') !== null).toBe(empty)
  })

  it('force-releases after asking, and reloads', async () => {
    const shell = installFakeShell().reply('admin_list_locks', JSON.stringify([LOCK])).reply('admin_force_release_lock', 'null')
    render(<LocksTab />)
    fireEvent.click(await screen.findByTitle('Force Release'))
    const ask = screen.getByRole('dialog', { name: 'Force Release Lock' })
    expect(ask.textContent).toContain('Force release lock on "Content/Hero.uasset" held by artist?')
    shell.reply('admin_list_locks', '[]')
    fireEvent.click(within(ask).getByRole('button', { name: 'Release' }))
    await screen.findByText('No active locks')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(shell.calls.find((c) => c.name === 'admin_force_release_lock')?.args).toEqual({ lockId: 'lk-1' })
  })

  it('leaves the lock and the question in place when the release fails, and keeps the error through a reload', async () => {
    const shell = installFakeShell().reply('admin_list_locks', JSON.stringify([LOCK])).fail('admin_force_release_lock', { code: 'NOT_FOUND', error: 'Lock not found' })
    render(<LocksTab />)
    fireEvent.click(await screen.findByTitle('Force Release'))
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Release' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Lock not found')
    expect(screen.getByRole('dialog', { name: 'Force Release Lock' })).toBeTruthy()
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }))
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    await waitFor(() => expect(shell.names().filter((n) => n === 'admin_list_locks')).toHaveLength(2))
    // The reload's reply is drawn some time after the call went out.
    expect(await screen.findByText('Content/Hero.uasset')).toBeTruthy()
    expect(screen.getByRole('alert').textContent).toBe('Lock not found')
  })
})

const entry = (n: number, extra: Partial<AuditLogEntry> = {}): AuditLogEntry => ({
  id: n,
  username: 'demo',
  action: 'update',
  entity_type: 'user',
  entity_id: n,
  details: null,
  created_at: '2026-12-01T10:00:00Z',
  ...extra,
})

describe('AuditTab', () => {
  afterEach(() => vi.restoreAllMocks())

  function mountAudit(total: number, items: AuditLogEntry[] = [entry(1)]) {
    const shell = installFakeShell().reply('admin_list_audit_log', JSON.stringify({ items, total }))
    render(<AuditTab projectId={3} />)
    const lastArgs = () => shell.calls.filter((c) => c.name === 'admin_list_audit_log').at(-1)?.args
    return { shell, lastArgs }
  }

  it.each([
    { total: 1, shown: '1 entry', pager: null },
    { total: 30, shown: '30 entries', pager: null },
    { total: 31, shown: '31 entries', pager: 'Page 1 of 2' },
  ])('$shown: pager $pager', async ({ total, shown, pager }) => {
    mountAudit(total)
    await screen.findByText(shown)
    if (pager === null) expect(screen.queryByRole('navigation', { name: 'Pages' })).toBeNull()
    else expect(screen.getByText(pager)).toBeTruthy()
  })

  it('pages within the bounds and a filter goes back to page 1 with its value', async () => {
    const { lastArgs } = mountAudit(75)
    await screen.findByText('Page 1 of 3')
    expect(lastArgs()).toEqual({ page: 1, perPage: 30, action: null, entityType: null })
    expect(screen.getByRole('button', { name: 'Previous page' })).toHaveProperty('disabled', true)
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }))
    await screen.findByText('Page 2 of 3')
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }))
    await screen.findByText('Page 3 of 3')
    expect(screen.getByRole('button', { name: 'Next page' })).toHaveProperty('disabled', true)
    expect(lastArgs()).toMatchObject({ page: 3 })

    fireEvent.change(screen.getByLabelText('Action'), { target: { value: 'force_release' } })
    await screen.findByText('Page 1 of 3')
    expect(lastArgs()).toEqual({ page: 1, perPage: 30, action: 'force_release', entityType: null })
    fireEvent.change(screen.getByLabelText('Entity type'), { target: { value: 'lock' } })
    await waitFor(() => expect(lastArgs()).toEqual({ page: 1, perPage: 30, action: 'force_release', entityType: 'lock' }))
  })

  it('shows the system as "System", an entity id only when there is one, and details as one line of JSON', async () => {
    mountAudit(3, [
      entry(1, { username: null, entity_id: 0, details: { reason: 'expired', count: 2 } }),
      entry(2, { entity_type: 'group', entity_id: 12 }),
      entry(3, { entity_id: null }),
    ])
    const rows = (await screen.findAllByRole('row')).slice(1).map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent))
    expect(rows.map((r) => r.slice(1))).toEqual([
      ['System', 'update', 'user', '{"reason":"expired","count":2}'],
      ['demo', 'update', 'group #12', ''],
      ['demo', 'update', 'user', ''],
    ])
  })

  it('exports the period\'s report as an indented JSON file named after the two dates', async () => {
    const { shell } = mountAudit(0, [])
    await screen.findByText('No audit entries')
    const report = { total_commits: 4 }
    shell.reply('admin_get_activity_report', JSON.stringify(report))
    const blobs: Blob[] = []
    URL.createObjectURL = vi.fn((blob: Blob) => {
      blobs.push(blob)
      return 'blob:report'
    })
    URL.revokeObjectURL = vi.fn()
    const clicked: HTMLAnchorElement[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this)
    })
    fireEvent.change(screen.getByLabelText('From'), { target: { value: '2026-11-10' } })
    fireEvent.change(screen.getByLabelText('To'), { target: { value: '2026-12-10' } })
    fireEvent.click(screen.getByRole('button', { name: 'Export JSON' }))
    await waitFor(() => expect(clicked).toHaveLength(1))
    expect(shell.calls.find((c) => c.name === 'admin_get_activity_report')?.args).toEqual({ repoId: 3, from: '2026-11-10', to: '2026-12-10' })
    expect(clicked[0]?.download).toBe('activity-report-2026-11-10-to-2026-12-10.json')
    expect(blobs[0]?.type).toBe('application/json')
    expect(await blobs[0]?.text()).toBe(JSON.stringify(report, null, 2))
  })

  it('writes no file when the report fails, and starts the period 30 days back in UTC', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2026-03-01T23:30:00Z') })
    try {
      const { shell } = mountAudit(0, [])
      shell.fail('admin_get_activity_report', { code: 'FORBIDDEN', error: 'Admin role required' })
      expect((screen.getByLabelText('From') as HTMLInputElement).value).toBe('2026-01-30')
      expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('2026-03-01')
      const click = vi.spyOn(HTMLAnchorElement.prototype, 'click')
      fireEvent.click(screen.getByRole('button', { name: 'Export JSON' }))
      expect((await screen.findByRole('alert')).textContent).toBe('Admin role required')
      expect(click).not.toHaveBeenCalled()
    } finally {
      vi.useRealTimers()
    }
  })
})
