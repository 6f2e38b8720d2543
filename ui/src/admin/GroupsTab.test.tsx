import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { GroupsTab } from './GroupsTab'

const GROUPS = [
  { id: 1, name: 'Artists', member_count: 1 },
  { id: 2, name: 'Coders', member_count: 0 },
]
const active = (id: number, username: string) => ({ id, username, email: `${username}@x`, role: 'artist', is_active: true, created_at: '', last_login_at: null })

function world() {
  return installFakeShell()
    .reply('admin_list_groups', JSON.stringify(GROUPS))
    .reply('admin_list_users', JSON.stringify([active(3, 'ann'), active(4, 'bob')]))
    .handle('admin_list_group_members', ({ groupId }) => JSON.stringify(groupId === 1 ? [{ user_id: 3, username: 'ann', email: 'ann@x' }] : []))
    .reply('admin_delete_group', 'null')
    .reply('admin_add_group_member', 'null')
}

describe('GroupsTab', () => {
  it('selects the first group; its members are not offered again and a chosen user is added by id', async () => {
    const shell = world()
    render(<GroupsTab />)
    await screen.findByText('Artists - Members')
    await screen.findByRole('list', { name: 'Members' })
    const picker = screen.getByLabelText('User to add')
    expect(within(picker).getAllByRole('option').map((o) => o.textContent)).toEqual(['Select user to add...', 'bob (bob@x)'])
    fireEvent.change(picker, { target: { value: '4' } })
    fireEvent.click(screen.getByRole('button', { name: 'Add' }))
    await waitFor(() => expect(shell.calls.find((c) => c.name === 'admin_add_group_member')?.args).toEqual({ groupId: 1, userId: 4 }))
  })

  it('deleting the selected group asks first and leaves no group selected', async () => {
    world()
    render(<GroupsTab />)
    await screen.findByText('Artists - Members')
    fireEvent.click(screen.getByRole('button', { name: /Coders/ }))
    await screen.findByText('Coders - Members')
    fireEvent.click(screen.getByRole('button', { name: 'Delete group' }))
    const dialog = screen.getByRole('dialog', { name: 'Delete Group' })
    expect(within(dialog).getByText('Delete group "Coders"? This will also remove all associated permissions.')).toBeTruthy()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }))
    expect(await screen.findByText('Select a group')).toBeTruthy()
  })

  it('a creation that answers after its dialog was left neither closes nor empties the dialog opened since', async () => {
    const shell = world().reply('admin_get_group', JSON.stringify({ id: 1, name: 'Artists', description: 'Paint' }))
    render(<GroupsTab />)
    await screen.findByText('Artists - Members')
    fireEvent.click(screen.getByRole('button', { name: 'Create group' }))
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Painters' } })
    const gate = shell.hold('admin_create_group')
    fireEvent.click(screen.getByRole('button', { name: 'Create' }))
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    fireEvent.click(screen.getAllByRole('button', { name: 'Edit group' })[0] as HTMLElement)
    await screen.findByRole('dialog', { name: 'Edit Group' })
    await release(() => gate.resolve(JSON.stringify({ id: 9, name: 'Painters', member_count: 0 })))
    expect((within(screen.getByRole('dialog', { name: 'Edit Group' })).getByLabelText('Name') as HTMLInputElement).value).toBe('Artists')
    expect(screen.getByText('Artists - Members')).toBeTruthy()
  })

  it('a group to edit that arrives after another dialog was opened does not replace it', async () => {
    const shell = world()
    render(<GroupsTab />)
    await screen.findByText('Artists - Members')
    const gate = shell.hold('admin_get_group')
    fireEvent.click(screen.getAllByRole('button', { name: 'Edit group' })[0] as HTMLElement)
    fireEvent.click(screen.getByRole('button', { name: 'Create group' }))
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Painters' } })
    await release(() => gate.resolve(JSON.stringify({ id: 1, name: 'Artists', description: 'Paint' })))
    expect((within(screen.getByRole('dialog', { name: 'Create Group' })).getByLabelText('Name') as HTMLInputElement).value).toBe('Painters')
  })
})
