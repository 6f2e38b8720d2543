import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { BuildAccessPanel, ProjectAdminsPanel } from './ProjectAccessPanels'

const user = (id: number, username: string, role: string) => ({ id, username, email: '', role, is_active: true, created_at: '', last_login_at: null })

describe('ProjectAdminsPanel', () => {
  it('offers only project admins who do not administer the project yet; none left shows the note', async () => {
    installFakeShell()
      .reply('admin_list_repo_admins', JSON.stringify([{ user_id: 2, username: 'pia', repository_name: 'Skyline', granted_by_username: 'root' }]))
      .reply('admin_list_users', JSON.stringify([user(1, 'ann', 'artist'), user(2, 'pia', 'project_admin')]))
    render(<ProjectAdminsPanel projectId={4} />)
    expect(await screen.findByText('granted by root')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: /Add/ }))
    expect(within(screen.getByLabelText('Project admin to add')).getAllByRole('option')).toHaveLength(1)
    expect(screen.getByText(/^No one to add\./)).toBeTruthy()
  })

  it('revoking names the user and the project, and a failure keeps the dialog open', async () => {
    installFakeShell()
      .reply('admin_list_repo_admins', JSON.stringify([{ user_id: 2, username: 'pia', repository_name: 'Skyline', granted_by_username: null }]))
      .reply('admin_list_users', '[]')
      .fail('admin_revoke_repo_admin', JSON.stringify({ code: 'SERVER_ERROR', error: 'nope' }))
    render(<ProjectAdminsPanel projectId={4} />)
    fireEvent.click(await screen.findByRole('button', { name: 'Revoke' }))
    const dialog = screen.getByRole('dialog', { name: 'Revoke project admin' })
    expect(within(dialog).getByText('pia will lose admin access to Skyline. Their role and their other projects are untouched.')).toBeTruthy()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Revoke' }))
    expect(await screen.findByText('nope')).toBeTruthy()
    expect(screen.getByRole('dialog', { name: 'Revoke project admin' })).toBeTruthy()
  })

  it('a failed grant keeps the add row and says why; one that goes through closes the row and shows the list loaded again', async () => {
    let grants = 0
    const shell = installFakeShell()
      .handle('admin_list_repo_admins', () =>
        JSON.stringify(grants === 2 ? [{ user_id: 2, username: 'pia', repository_name: 'Skyline', granted_by_username: 'root' }] : []),
      )
      .reply('admin_list_users', JSON.stringify([user(2, 'pia', 'project_admin')]))
      .handle('admin_grant_repo_admin', () => {
        grants += 1
        if (grants === 1) throw JSON.stringify({ code: 'SERVER_ERROR', error: 'not now' })
        return '{}'
      })
    render(<ProjectAdminsPanel projectId={4} />)
    expect(await screen.findByText(/^Nobody\./)).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: /Add/ }))
    await waitFor(() => expect(within(screen.getByLabelText('Project admin to add')).getAllByRole('option')).toHaveLength(2))
    fireEvent.change(screen.getByLabelText('Project admin to add'), { target: { value: '2' } })
    fireEvent.click(screen.getByRole('button', { name: 'Grant' }))
    expect(await screen.findByText('not now')).toBeTruthy()
    expect(screen.getByLabelText('Project admin to add')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: 'Grant' }))
    expect(await screen.findByText('granted by root')).toBeTruthy()
    expect(screen.queryByLabelText('Project admin to add')).toBeNull()
    expect(screen.queryByText('not now')).toBeNull()
    expect(shell.calls.filter((c) => c.name === 'admin_grant_repo_admin').map((c) => c.args)).toEqual([
      { repoId: 4, userId: 2 },
      { repoId: 4, userId: 2 },
    ])
  })
})

describe('BuildAccessPanel', () => {
  const world = () =>
    installFakeShell()
      .reply('admin_list_build_access', JSON.stringify([{ id: 31, user_id: null, username: null, group_id: null, group_name: null, granted_by_username: null }]))
      .reply('admin_list_users', JSON.stringify([user(1, 'ann', 'artist')]))
      .reply('admin_list_groups', JSON.stringify([{ id: 5, name: 'Testers', member_count: 3 }]))
      .reply('admin_grant_build_access', '{}')

  it('a grant without user or group name shows as its id', async () => {
    world()
    render(<BuildAccessPanel projectId={4} />)
    expect(await screen.findByText('#31')).toBeTruthy()
  })

  it('switching the kind clears the choice; a grant by name sends the trimmed name and nulls', async () => {
    const shell = world()
    render(<BuildAccessPanel projectId={4} />)
    await screen.findByText('#31')
    fireEvent.click(screen.getByRole('button', { name: /Add/ }))
    fireEvent.change(screen.getByLabelText('Grantee'), { target: { value: '1' } })
    const grant = screen.getByRole('button', { name: 'Grant' }) as HTMLButtonElement
    expect(grant.disabled).toBe(false)
    fireEvent.change(screen.getByLabelText('Grantee kind'), { target: { value: 'group' } })
    expect((screen.getByLabelText('Grantee') as HTMLSelectElement).value).toBe('')
    expect(grant.disabled).toBe(true)

    fireEvent.change(screen.getByLabelText('Grantee kind'), { target: { value: 'username' } })
    fireEvent.change(screen.getByPlaceholderText('Exact username'), { target: { value: '  tess  ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Grant' }))
    await waitFor(() =>
      expect(shell.calls.find((c) => c.name === 'admin_grant_build_access')?.args).toEqual({ repoId: 4, userId: null, groupId: null, username: 'tess' }),
    )
  })
})
