import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { RepositoriesTab } from './RepositoriesTab'
import type { AdminRepoInfo } from './types'

const repo = (id: number, name: string, extra: Partial<AdminRepoInfo> = {}): AdminRepoInfo => ({
  id,
  name,
  description: null,
  storage_path: `/srv/${name}`,
  is_active: true,
  created_at: '2026-10-01T09:00:00Z',
  updated_at: '2026-10-01T09:00:00Z',
  ...extra,
})

const REPOS = [repo(1, 'DemoGame', { description: 'A small Unreal project' }), repo(2, 'DemoTools'), repo(3, 'Archive', { is_active: false })]

function mount(repos: AdminRepoInfo[] = REPOS) {
  const shell = installFakeShell().reply('admin_list_repositories', JSON.stringify(repos))
  const changed = vi.fn()
  render(<RepositoriesTab onReposChanged={changed} />)
  const calls = (name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)
  return { shell, changed, calls }
}

describe('RepositoriesTab', () => {
  it('counts only active repositories and offers only "Restore" on a dimmed inactive one', async () => {
    const { calls } = mount()
    await screen.findByText('Repositories (2 active)')
    expect(calls('admin_list_repositories')).toEqual([{ includeInactive: true }])
    const archive = screen.getByRole('row', { name: 'Archive' })
    expect(archive.className).toContain('opacity-50')
    expect(within(archive).getByText('Inactive')).toBeTruthy()
    expect(within(archive).getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Restore'])
    const tools = screen.getByRole('row', { name: 'DemoTools' })
    expect(within(tools).getByText('No description')).toBeTruthy()
    expect(within(tools).getAllByRole('button').map((b) => b.title)).toEqual(['Notifications', 'Edit', 'Delete'])
  })

  it('restores without asking, and tells the panel after the list reloaded', async () => {
    const { shell, changed, calls } = mount()
    shell.reply('admin_restore_repository', JSON.stringify(repo(3, 'Archive')))
    fireEvent.click(within(await screen.findByRole('row', { name: 'Archive' })).getByRole('button', { name: /Restore/ }))
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(1))
    expect(calls('admin_restore_repository')).toEqual([{ repoId: 3 }])
    expect(calls('admin_list_repositories')).toHaveLength(2)
  })

  it('a restore stays one call while a dialog opens and closes meanwhile', async () => {
    const { shell, calls } = mount()
    shell.hold('admin_restore_repository')
    const restore = () => within(screen.getByRole('row', { name: 'Archive' })).getByRole('button', { name: /Restore/ }) as HTMLButtonElement
    await screen.findByRole('row', { name: 'Archive' })
    fireEvent.click(restore())
    fireEvent.click(screen.getByRole('button', { name: /Create Repository/ }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Create Repository' })).getByRole('button', { name: 'Cancel' }))
    fireEvent.click(restore())
    expect(restore().disabled).toBe(true)
    expect(calls('admin_restore_repository')).toHaveLength(1)
  })

  it('creates with the name and description trimmed, an empty description as null', async () => {
    const { shell, changed, calls } = mount([])
    await screen.findByText('No repositories')
    shell.reply('admin_create_repository', JSON.stringify(repo(4, 'Skyline')))
    fireEvent.click(screen.getByRole('button', { name: /Create Repository/ }))
    const dialog = screen.getByRole('dialog', { name: 'Create Repository' })
    const create = within(dialog).getByRole('button', { name: 'Create' })
    fireEvent.change(within(dialog).getByPlaceholderText('my-project'), { target: { value: '   ' } })
    expect(create).toHaveProperty('disabled', true)
    fireEvent.change(within(dialog).getByPlaceholderText('my-project'), { target: { value: '  Skyline ' } })
    fireEvent.change(within(dialog).getByPlaceholderText('A description for this repository'), { target: { value: '  ' } })
    fireEvent.click(create)
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(1))
    expect(calls('admin_create_repository')).toEqual([{ name: 'Skyline', description: null }])
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('edits a repository with its fields filled, and keeps the dialog open on failure', async () => {
    const { shell, changed, calls } = mount()
    shell.fail('admin_update_repository', { code: 'CONFLICT', error: 'Name already taken' })
    fireEvent.click(await screen.findByRole('button', { name: 'Edit DemoGame' }))
    const dialog = screen.getByRole('dialog', { name: 'Edit Repository' })
    expect((within(dialog).getByLabelText('Name') as HTMLInputElement).value).toBe('DemoGame')
    fireEvent.change(within(dialog).getByLabelText('Description (optional)'), { target: { value: 'Renamed ' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Name already taken')
    expect(screen.getByRole('dialog', { name: 'Edit Repository' })).toBeTruthy()
    expect(calls('admin_update_repository')).toEqual([{ repoId: 1, name: 'DemoGame', description: 'Renamed' }])
    expect(changed).not.toHaveBeenCalled()
  })

  it("a save that answers after its dialog was left neither closes nor empties the dialog opened since", async () => {
    const { shell } = mount()
    const gate = shell.hold('admin_update_repository')
    fireEvent.click(await screen.findByRole('button', { name: 'Edit DemoGame' }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Edit Repository' })).getByRole('button', { name: 'Save' }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Edit Repository' })).getByRole('button', { name: 'Cancel' }))
    fireEvent.click(screen.getByRole('button', { name: 'Edit DemoTools' }))
    await release(() => gate.resolve(JSON.stringify(repo(1, 'DemoGame'))))
    const dialog = screen.getByRole('dialog', { name: 'Edit Repository' })
    expect((within(dialog).getByLabelText('Name') as HTMLInputElement).value).toBe('DemoTools')
  })

  it('deactivates after asking', async () => {
    const { shell, changed, calls } = mount()
    shell.reply('admin_delete_repository', 'null')
    fireEvent.click(await screen.findByRole('button', { name: 'Delete DemoTools' }))
    const ask = screen.getByRole('dialog', { name: 'Delete Repository' })
    expect(ask.textContent).toContain('Are you sure you want to deactivate "DemoTools"? Files and data will be preserved. You can restore it later.')
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }))
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(1))
    expect(calls('admin_delete_repository')).toEqual([{ repoId: 2 }])
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('notification settings: the stored address, an empty one saved as null, a test only with an address', async () => {
    const { shell, calls } = mount()
    shell.reply('admin_get_notifications', JSON.stringify({ repository_id: 1, discord_webhook_url: 'https://discord.test/api/webhooks/1/a' }))
    shell.reply('admin_update_notifications', JSON.stringify({ repository_id: 1, discord_webhook_url: null }))
    shell.reply('admin_test_discord_webhook', JSON.stringify('Test notification sent'))
    fireEvent.click(await screen.findByRole('button', { name: 'Notifications DemoGame' }))
    const dialog = screen.getByRole('dialog', { name: 'Notifications — DemoGame' })
    const field = within(dialog).getByLabelText('Discord Webhook URL') as HTMLInputElement
    await waitFor(() => expect(field.value).toBe('https://discord.test/api/webhooks/1/a'))
    const testButton = within(dialog).getByRole('button', { name: 'Test' })
    fireEvent.click(testButton)
    expect((await within(dialog).findByRole('status')).textContent).toBe('Test notification sent')
    fireEvent.change(field, { target: { value: '   ' } })
    expect(within(dialog).queryByRole('status')).toBeNull()
    expect(testButton).toHaveProperty('disabled', true)
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }))
    expect((await within(dialog).findByRole('status')).textContent).toBe('Saved')
    expect(calls('admin_update_notifications')).toEqual([{ repoId: 1, discordWebhookUrl: null }])
    expect(calls('admin_test_discord_webhook')).toEqual([{ repoId: 1 }])
  })

  it('notification settings: no save before the stored address is shown, and none that would blank it after the read failed', async () => {
    const { shell, calls } = mount()
    shell.reply('admin_update_notifications', JSON.stringify({ repository_id: 1, discord_webhook_url: null }))
    const stored = shell.hold('admin_get_notifications')
    fireEvent.click(await screen.findByRole('button', { name: 'Notifications DemoGame' }))
    const dialog = screen.getByRole('dialog', { name: 'Notifications — DemoGame' })
    const field = within(dialog).getByLabelText('Discord Webhook URL') as HTMLInputElement
    const save = within(dialog).getByRole('button', { name: 'Save' }) as HTMLButtonElement
    expect(save.disabled).toBe(true)
    fireEvent.click(save)
    stored.resolve(JSON.stringify({ repository_id: 1, discord_webhook_url: 'https://discord.test/api/webhooks/1/a' }))
    await waitFor(() => expect(field.value).toBe('https://discord.test/api/webhooks/1/a'))
    expect(save.disabled).toBe(false)
    expect(calls('admin_update_notifications')).toEqual([])
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))

    shell.fail('admin_get_notifications', { code: 'SERVER_ERROR', error: 'settings unavailable' })
    fireEvent.click(screen.getByRole('button', { name: 'Notifications DemoGame' }))
    await screen.findByText('settings unavailable')
    const again = screen.getByRole('dialog')
    const saveAgain = within(again).getByRole('button', { name: 'Save' }) as HTMLButtonElement
    expect(saveAgain.disabled).toBe(true)
    fireEvent.click(saveAgain)
    expect(calls('admin_update_notifications')).toEqual([])
    // An address typed in full replaces the stored one on purpose.
    fireEvent.change(within(again).getByLabelText('Discord Webhook URL'), { target: { value: ' https://discord.test/api/webhooks/2/b ' } })
    expect(saveAgain.disabled).toBe(false)
    fireEvent.click(saveAgain)
    await waitFor(() => expect(calls('admin_update_notifications')).toEqual([{ repoId: 1, discordWebhookUrl: 'https://discord.test/api/webhooks/2/b' }]))
  })

  it('shows a failure to read the settings in the tab, and one of the test in the dialog', async () => {
    const { shell } = mount()
    shell.fail('admin_get_notifications', { code: 'SERVER_ERROR', error: 'settings unavailable' })
    shell.fail('admin_test_discord_webhook', { code: 'VALIDATION_ERROR', error: 'No Discord webhook configured' })
    fireEvent.click(await screen.findByRole('button', { name: 'Notifications DemoGame' }))
    expect((await screen.findByRole('alert')).textContent).toBe('settings unavailable')
    const dialog = screen.getByRole('dialog')
    fireEvent.change(within(dialog).getByLabelText('Discord Webhook URL'), { target: { value: 'https://discord.test/api/webhooks/2/b' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test' }))
    expect((await within(dialog).findByRole('status')).textContent).toBe('No Discord webhook configured')
  })
})
