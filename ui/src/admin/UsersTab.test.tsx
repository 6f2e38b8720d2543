import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { UsersTab } from './UsersTab'

const user = (id: number, username: string, role: string, is_active = true) => ({
  id,
  username,
  email: `${username}@studio.test`,
  role,
  is_active,
  created_at: '',
  last_login_at: null,
})
const USERS = [user(1, 'ann', 'artist'), user(2, 'old', 'wizard', false)]

const world = () => installFakeShell().reply('admin_list_users', JSON.stringify(USERS))
const listCalls = (shell: ReturnType<typeof world>) => shell.calls.filter((c) => c.name === 'admin_list_users').map((c) => c.args)

describe('UsersTab', () => {
  it('a project admin may create users but has no actions in the rows', async () => {
    world()
    render(<UsersTab isSuperAdmin={false} />)
    const ann = await screen.findByRole('row', { name: 'ann' })
    expect(within(ann).queryAllByRole('button')).toHaveLength(0)
    expect(screen.getByRole('button', { name: /Create User/ })).toBeTruthy()
  })

  it('a role outside the list shows as its raw value; each row offers Deactivate or Reactivate by its state', async () => {
    world()
    render(<UsersTab isSuperAdmin />)
    const old = await screen.findByRole('row', { name: 'old' })
    expect(within(old).getByText('wizard')).toBeTruthy()
    expect(within(old).getByText('Inactive')).toBeTruthy()
    expect(within(old).getByText('Never')).toBeTruthy()
    expect(within(old).getByRole('button', { name: 'Reactivate' })).toBeTruthy()
    expect(within(screen.getByRole('row', { name: 'ann' })).getByRole('button', { name: 'Deactivate' })).toBeTruthy()
  })

  it('editing a user whose role is not in the list shows no role and sends that role back unchanged', async () => {
    const shell = world().reply('admin_update_user', '{}')
    render(<UsersTab isSuperAdmin />)
    fireEvent.click(within(await screen.findByRole('row', { name: 'old' })).getByRole('button', { name: 'Edit' }))
    const dialog = screen.getByRole('dialog', { name: 'Edit User: old' })
    expect((within(dialog).getByLabelText('Role') as HTMLSelectElement).value).toBe('')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }))
    await waitFor(() =>
      expect(shell.calls.find((c) => c.name === 'admin_update_user')?.args).toEqual({ userId: 2, email: 'old@studio.test', role: 'wizard', isActive: false }),
    )
  })

  it('the role filter and the search take effect only on refresh or Enter, empty values sent as null', async () => {
    const shell = world()
    render(<UsersTab isSuperAdmin />)
    await screen.findByRole('row', { name: 'ann' })
    fireEvent.change(screen.getByLabelText('Role filter'), { target: { value: 'lead' } })
    expect(listCalls(shell)).toEqual([{ role: null, search: null }])
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    fireEvent.change(screen.getByLabelText('Search users'), { target: { value: 'an' } })
    fireEvent.keyDown(screen.getByLabelText('Search users'), { key: 'Enter' })
    await waitFor(() =>
      expect(listCalls(shell)).toEqual([
        { role: null, search: null },
        { role: 'lead', search: null },
        { role: 'lead', search: 'an' },
      ]),
    )
  })

  it('a new password needs 8 characters', async () => {
    const shell = world().reply('admin_reset_password', 'null')
    render(<UsersTab isSuperAdmin />)
    fireEvent.click(within(await screen.findByRole('row', { name: 'ann' })).getByRole('button', { name: 'Reset Password' }))
    const dialog = screen.getByRole('dialog', { name: 'Reset Password: ann' })
    const field = within(dialog).getByPlaceholderText('Min 8 characters')
    const button = within(dialog).getByRole('button', { name: 'Reset Password' }) as HTMLButtonElement
    fireEvent.change(field, { target: { value: '1234567' } })
    expect(button.disabled).toBe(true)
    fireEvent.change(field, { target: { value: '12345678' } })
    fireEvent.click(button)
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(shell.calls.find((c) => c.name === 'admin_reset_password')?.args).toEqual({ userId: 1, newPassword: '12345678' })
  })

  it('a refused creation keeps the dialog open with the error', async () => {
    world().fail('admin_create_user', JSON.stringify({ code: 'SERVER_ERROR', error: 'Username taken' }))
    render(<UsersTab isSuperAdmin />)
    await screen.findByRole('row', { name: 'ann' })
    fireEvent.click(screen.getByRole('button', { name: /Create User/ }))
    const dialog = screen.getByRole('dialog', { name: 'Create User' })
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'ann' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create' }))
    expect(await within(dialog).findByText('Username taken')).toBeTruthy()
  })

  it.each([
    { outcome: 'succeeds', settle: (gate: ReturnType<FakeShell['hold']>) => gate.resolve('{}') },
    { outcome: 'fails', settle: (gate: ReturnType<FakeShell['hold']>) => gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'Username taken' })) },
  ])('a creation that $outcome after its dialog was left changes neither the dialog opened since nor its form', async ({ settle }) => {
    const shell = world().reply('admin_update_user', '{}')
    render(<UsersTab isSuperAdmin />)
    await screen.findByRole('row', { name: 'ann' })
    fireEvent.click(screen.getByRole('button', { name: /Create User/ }))
    const create = screen.getByRole('dialog', { name: 'Create User' })
    fireEvent.change(within(create).getByLabelText('Username'), { target: { value: 'bob' } })
    const gate = shell.hold('admin_create_user')
    fireEvent.click(within(create).getByRole('button', { name: 'Create' }))
    fireEvent.click(within(create).getByRole('button', { name: 'Cancel' }))
    fireEvent.click(within(screen.getByRole('row', { name: 'ann' })).getByRole('button', { name: 'Edit' }))
    await release(() => settle(gate))
    const edit = screen.getByRole('dialog', { name: 'Edit User: ann' })
    expect(within(edit).queryByText('Username taken')).toBeNull()
    fireEvent.click(within(edit).getByRole('button', { name: 'Save' }))
    await waitFor(() =>
      expect(shell.calls.find((c) => c.name === 'admin_update_user')?.args).toEqual({ userId: 1, email: 'ann@studio.test', role: 'artist', isActive: true }),
    )
  })
})
