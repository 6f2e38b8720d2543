import { render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { LeadDashboard } from './LeadDashboard'
import type { LeadDashboardInfo } from './records'

describe('LeadDashboard', () => {
  const DASHBOARD: LeadDashboardInfo = {
    member_count: 8,
    wip_count: 3,
    commits_this_week: 21,
    active_users: 4,
    active_locks: 2,
    per_user: [{ username: 'artist', commits: 5, files_modified: 40, active_locks: 1 }],
  }

  it('shows the five figures and a row per member, in the order received', async () => {
    installFakeShell().reply('admin_get_lead_dashboard', JSON.stringify(DASHBOARD))
    render(<LeadDashboard projectId={2} />)
    const figures = ['Members', 'Work in Progress', 'Commits (Week)', 'Active Users', 'Active Locks']
    for (const [k, value] of ['8', '3', '21', '4', '2'].entries())
      expect((await screen.findByRole('group', { name: figures[k] })).textContent).toContain(value)
    expect(screen.getByRole('row', { name: /artist/ }).textContent).toBe('artist5401')
  })

  it('says there was no activity for an empty week, and reloads for another project', async () => {
    const shell = installFakeShell().reply('admin_get_lead_dashboard', JSON.stringify({ ...DASHBOARD, per_user: [] }))
    const view = render(<LeadDashboard projectId={2} />)
    await screen.findByText('No activity this week')
    view.rerender(<LeadDashboard projectId={5} />)
    await waitFor(() => expect(shell.calls.map((c) => c.args)).toEqual([{ repoId: 2 }, { repoId: 5 }]))
  })
})
