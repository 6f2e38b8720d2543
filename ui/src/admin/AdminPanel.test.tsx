import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { MemoryRouter, useLocation } from 'react-router-dom'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { AdminPanel } from './AdminPanel'

// The frame alone: each tab view built apart from it is a stand-in that shows
// the inputs the panel gives it (the views have tests of their own).
vi.mock('./other_tabs', () => {
  const Pending = ({ name }: { name: string }) => <p className="p-6 text-sm text-ink-3">{name}</p>
  const project = (label: string) => ({ projectId }: { projectId: number }) => <Pending name={`${label} of project ${String(projectId)}`} />
  return {
    LocksTab: () => <Pending name="Locks" />,
    AuditTab: project('Audit log'),
    LeadDashboard: project('Activity'),
    ValidationRulesTab: project('Rules'),
    WebhooksTab: project('Webhooks'),
    FilesBrowser: project('Files'),
    StorageView: project('Storage'),
    RepositoriesTab: ({ onReposChanged }: { onReposChanged: () => void }) => (
      <button type="button" onClick={onReposChanged}>
        Repositories
      </button>
    ),
    DistributionTab: ({ projects }: { projects: unknown[] }) => <Pending name={`Distribution (${String(projects.length)} projects)`} />,
  }
})

const repo = (id: number, name: string) => ({ id, name, description: null, storage_path: '', is_active: true, created_at: '', updated_at: '' })

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>
}

function mount() {
  render(
    <MemoryRouter initialEntries={['/admin']}>
      <AdminPanel />
      <Where />
    </MemoryRouter>,
  )
}

const row = (name: string) => screen.getByRole('group', { name })
const labels = (name: string) => within(row(name)).queryAllByRole('button').map((b) => b.textContent)
const current = () => screen.getAllByRole('button', { pressed: true })[0]?.textContent

function shellFor(role: string, repos = [repo(4, 'Skyline'), repo(9, 'Harbor')]) {
  return installFakeShell()
    .reply('get_current_user', JSON.stringify({ username: 'ann', role }))
    .reply('admin_list_repositories', JSON.stringify(repos))
    .reply('admin_get_stats', '{}')
    .reply('admin_list_audit_log', '{"items":[],"total":0}')
    .reply('check_server_update', JSON.stringify({ current: '1.0.0', latest: '1.0.0', update_available: false, status: null, check_failed: false }))
}

describe('AdminPanel', () => {
  it('a project admin sees the seven tabs open to every administrator and lands on Activity', async () => {
    shellFor('project_admin')
    mount()
    await screen.findByText('Admin Panel')
    expect(labels('Server')).toEqual(['Users', 'Locks'])
    expect(labels('Project')).toEqual(['Activity', 'Permissions', 'Rules', 'Webhooks', 'Files'])
    expect(current()).toBe('Activity')
    expect(await screen.findByText('Activity of project 4')).toBeTruthy()
  })

  it('a super admin sees all twelve tabs and lands on the dashboard', async () => {
    const shell = shellFor('admin')
    mount()
    await screen.findByText('Admin Panel')
    expect(labels('Server')).toEqual(['Dashboard', 'Repositories', 'Users', 'Groups', 'Locks', 'Audit Log', 'Distribution'])
    expect(current()).toBe('Dashboard')
    await screen.findByText(/up to date/)
    expect(shell.names()).toContain('admin_get_stats')
  })

  it.each([['lead'], ['playtester']])('a %s is sent to the workspace and shown nothing', async (role) => {
    shellFor(role)
    mount()
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/workspace'))
    expect(screen.queryByText('Admin Panel')).toBeNull()
  })

  it('a failed user check also sends the user away', async () => {
    installFakeShell().fail('get_current_user', JSON.stringify({ code: 'NETWORK_ERROR', error: 'down' }))
    mount()
    await screen.findByText('/workspace')
  })

  it('without any active project there is no selector, and the audit and project tabs show nothing', async () => {
    shellFor('admin', [])
    mount()
    await screen.findByText('Admin Panel')
    expect(screen.queryByLabelText('Selected project')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Audit Log' }))
    expect(within(screen.getByRole('region', { name: 'Audit Log' })).queryByText(/./)).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Rules' }))
    expect(within(screen.getByRole('region', { name: 'Rules' })).queryByText(/./)).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Locks' }))
    expect(screen.getByText('Locks', { selector: 'p' })).toBeTruthy()
  })

  it('lists active projects only, for the selector and the distribution tab', async () => {
    const shell = shellFor('admin')
    mount()
    fireEvent.click(await screen.findByRole('button', { name: 'Distribution' }))
    await screen.findByText('Distribution (2 projects)')
    expect(shell.calls.filter((c) => c.name === 'admin_list_repositories').map((c) => c.args)).toEqual([{ includeInactive: false }])
  })

  it('the selector chooses the project the tabs address; a reloaded list without it moves both to the first project', async () => {
    const shell = shellFor('admin')
    mount()
    fireEvent.change(await screen.findByLabelText('Selected project'), { target: { value: '9' } })
    fireEvent.click(screen.getByRole('button', { name: 'Rules' }))
    expect(screen.getByText('Rules of project 9')).toBeTruthy()

    // The repositories tab deactivated project 9 and asks for the list again.
    shell.reply('admin_list_repositories', JSON.stringify([repo(4, 'Skyline')]))
    fireEvent.click(within(row('Server')).getByRole('button', { name: 'Repositories' }))
    fireEvent.click(within(screen.getByRole('region', { name: 'Repositories' })).getByRole('button'))
    await waitFor(() => expect(within(screen.getByLabelText('Selected project')).getAllByRole('option')).toHaveLength(1))
    expect((screen.getByLabelText('Selected project') as HTMLSelectElement).value).toBe('4')
    fireEvent.click(screen.getByRole('button', { name: 'Webhooks' }))
    expect(screen.getByText('Webhooks of project 4')).toBeTruthy()
  })

  it('the files sub-view belongs to the panel: Storage survives a trip to another tab', async () => {
    shellFor('project_admin')
    mount()
    await screen.findByText('Admin Panel')
    // Each sub-view comes after its own load: looked for, not taken at once.
    fireEvent.click(await screen.findByRole('button', { name: 'Files' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Storage' }))
    expect(await screen.findByText('Storage of project 4')).toBeTruthy()
    fireEvent.click(await screen.findByRole('button', { name: 'Rules' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Files' }))
    expect(await screen.findByText('Storage of project 4')).toBeTruthy()
  })
})
