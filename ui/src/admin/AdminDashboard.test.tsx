import { fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { AdminDashboard } from './AdminDashboard'

const GiB = 1024 ** 3
const check = (over: object = {}) =>
  JSON.stringify({ current: '1.4.2', latest: '1.10.0', update_available: true, status: null, check_failed: false, ...over })

function world(stats: object, updateCheck = check()) {
  return installFakeShell()
    .reply('admin_get_stats', JSON.stringify(stats))
    .reply('admin_list_audit_log', JSON.stringify({ items: [{ id: 1, username: null, action: 'repository.gc', entity_type: 'repository', created_at: '2026-03-01T10:00:00Z' }], total: 1 }))
    .reply('check_server_update', updateCheck)
}

describe('AdminDashboard', () => {
  it('shows the figure cards with missing figures as 0, and the disk bar red above 90% used', async () => {
    world({ users: { active: 5, total: 7 }, storage: { total_size_bytes: 2048, total_chunks: 3, disk_total_bytes: 100 * GiB, disk_free_bytes: 5 * GiB } })
    render(<AdminDashboard />)
    const users = await screen.findByRole('group', { name: 'Users' })
    expect(users.textContent).toContain('7 total, 0 admins')
    const storage = screen.getByRole('group', { name: 'Storage' })
    expect(storage.textContent).toContain('3 chunks, 0 B compressed')
    expect(storage.textContent).toContain('95% of 100 GB')
    expect(screen.getByTestId('disk-bar').className).toContain('bg-danger')
    expect(screen.getByText('System')).toBeTruthy()
  })

  it('counts one admin and one chunk in the singular', async () => {
    world({ users: { active: 2, total: 2, admins: 1 }, storage: { total_chunks: 1 } })
    render(<AdminDashboard />)
    expect((await screen.findByRole('group', { name: 'Users' })).textContent).toContain('2 total, 1 admin')
    expect(screen.getByRole('group', { name: 'Users' }).textContent).not.toContain('1 admins')
    expect(screen.getByRole('group', { name: 'Storage' }).textContent).toContain('1 chunk, 0 B compressed')
  })

  it('shows no disk bar without a disk size', async () => {
    world({ storage: { disk_total_bytes: 0 } })
    render(<AdminDashboard />)
    await screen.findByRole('group', { name: 'Storage' })
    expect(screen.queryByTestId('disk-bar')).toBeNull()
  })

  it('an update already under way on the server shows the steps at once', async () => {
    world({}, check({ status: 'installing' }))
    render(<AdminDashboard />)
    const banner = await screen.findByRole('region', { name: 'Server update' })
    expect(within(banner).getByText('Server update available - 1.10.0')).toBeTruthy()
    expect(await within(banner).findByRole('list', { name: 'Update steps' })).toBeTruthy()
    expect(within(banner).queryByRole('button', { name: 'Update now' })).toBeNull()
  })

  it('asks before updating; a refused trigger says why and offers "Update now" again', async () => {
    world({}).fail('trigger_server_update', JSON.stringify({ code: 'PERMISSION_DENIED', error: 'Only an administrator may update the server' }))
    render(<AdminDashboard />)
    fireEvent.click(await screen.findByRole('button', { name: 'Update now' }))
    expect(screen.getByText('Restart the server now? (brief downtime for everyone)')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Confirm update' }))
    const line = await screen.findByText('Update failed: Only an administrator may update the server')
    expect(line.className).toContain('text-danger')
    expect(screen.queryByRole('list', { name: 'Update steps' })).toBeNull()
    expect(screen.getByRole('button', { name: 'Update now' })).toBeTruthy()
  })

  it.each([
    { name: 'up to date', reply: check({ latest: '1.4.2', update_available: false }), text: /Server v1\.4\.2, up to date/ },
    { name: 'manifest unreachable', reply: check({ latest: '1.4.2', update_available: false, check_failed: true }), text: /Couldn't reach the update manifest \(server is on v1\.4\.2\)/ },
  ])('$name: one line and no banner', async ({ reply, text }) => {
    world({}, reply)
    render(<AdminDashboard />)
    expect(await screen.findByText(text)).toBeTruthy()
    expect(screen.queryByRole('region', { name: 'Server update' })).toBeNull()
  })
})
