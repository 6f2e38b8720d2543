// One press, one call: every question of the administration panel keeps its
// confirm button disabled while the call it started runs, so a double click
// sends the call once.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import type { ReactElement } from 'react'
import { describe, expect, it } from 'vitest'
import { distribution_link } from '../test/distribution_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { DistributionTab } from './DistributionTab'
import { FilesBrowser } from './FilesBrowser'
import { GroupsTab } from './GroupsTab'
import { LocksTab } from './LocksTab'
import { PermissionEditor } from './PermissionEditor'
import { BuildAccessPanel, ProjectAdminsPanel } from './ProjectAccessPanels'
import { RepositoriesTab } from './RepositoriesTab'
import { UsersTab } from './UsersTab'
import { WebhooksTab } from './WebhooksTab'

const user = (id: number, username: string, role = 'artist') => ({ id, username, email: `${username}@x`, role, is_active: true, created_at: '', last_login_at: null })
const repo = { id: 4, name: 'Skyline', description: null, storage_path: '', is_active: true, created_at: '', updated_at: '' }
const press = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }))

interface Question {
  name: string
  view: ReactElement
  replies: (shell: FakeShell) => void
  /** Opens the question (and does what it needs first). */
  open: () => Promise<void>
  /** Opens it again after it was cancelled, when that differs. */
  again?: () => Promise<void>
  confirm: string
  command: string
}

const QUESTIONS: Question[] = [
  {
    name: 'Locks: force release',
    view: <LocksTab />,
    replies: (s) => s.reply('admin_list_locks', JSON.stringify([{ id: 'l1', file_path: 'Maps/A.umap', repository_name: 'Skyline', username: 'ann', acquired_at: '' }])),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Force Release Maps/A.umap' })),
    confirm: 'Release',
    command: 'admin_force_release_lock',
  },
  {
    name: 'Users: deactivation',
    view: <UsersTab isSuperAdmin />,
    replies: (s) => s.reply('admin_list_users', JSON.stringify([user(3, 'ann')])),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Deactivate' })),
    confirm: 'Deactivate',
    command: 'admin_delete_user',
  },
  {
    name: 'Repositories: deactivation',
    view: <RepositoriesTab onReposChanged={() => undefined} />,
    replies: (s) => s.reply('admin_list_repositories', JSON.stringify([repo])),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Delete Skyline' })),
    confirm: 'Delete',
    command: 'admin_delete_repository',
  },
  {
    name: 'Webhooks: delete',
    view: <WebhooksTab projectId={4} />,
    replies: (s) => s.reply('admin_list_webhooks', JSON.stringify([{ id: 1, name: 'Builds', url: 'https://x', webhook_type: 'custom', events: ['checkin'], enabled: true, headers: {} }])),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Delete Builds' })),
    confirm: 'Delete',
    command: 'admin_delete_webhook',
  },
  {
    name: 'Groups: delete',
    view: <GroupsTab />,
    replies: (s) =>
      s
        .reply('admin_list_groups', JSON.stringify([{ id: 1, name: 'Artists', member_count: 0 }]))
        .reply('admin_list_users', '[]')
        .reply('admin_list_group_members', '[]'),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Delete group' })),
    confirm: 'Delete',
    command: 'admin_delete_group',
  },
  {
    name: 'Project admins: revoke',
    view: <ProjectAdminsPanel projectId={4} />,
    replies: (s) =>
      s
        .reply('admin_list_repo_admins', JSON.stringify([{ user_id: 3, username: 'ann', repository_name: 'Skyline', granted_by_username: null }]))
        .reply('admin_list_users', '[]'),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Revoke' })),
    confirm: 'Revoke',
    command: 'admin_revoke_repo_admin',
  },
  {
    name: 'Build access: revoke',
    view: <BuildAccessPanel projectId={4} />,
    replies: (s) =>
      s
        .reply('admin_list_build_access', JSON.stringify([{ id: 1, user_id: 3, username: 'ann', group_id: null, group_name: null, granted_by_username: null }]))
        .reply('admin_list_users', '[]')
        .reply('admin_list_groups', '[]'),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Revoke' })),
    confirm: 'Revoke',
    command: 'admin_revoke_build_access',
  },
  {
    name: 'Permission editor: rule delete',
    view: <PermissionEditor projectId={4} isSuperAdmin onGoToGroups={() => undefined} />,
    replies: (s) =>
      s
        .reply('admin_list_groups', JSON.stringify([{ id: 7, name: 'Artists', member_count: 1 }]))
        .reply('admin_list_users', '[]')
        .reply('admin_list_repository_files', '[]')
        .reply(
          'admin_list_permissions',
          JSON.stringify([{ id: 11, user_id: null, username: null, group_id: 7, group_name: 'Artists', path_pattern: 'Content/**', permission_level: 'read', priority: 1 }]),
        ),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Delete Content/**' })),
    confirm: 'Delete',
    command: 'admin_delete_permission',
  },
  {
    name: 'Files: obliteration',
    view: <FilesBrowser projectId={4} />,
    replies: (s) => s.reply('admin_list_repository_files', JSON.stringify([{ path: 'a.ini', file_size: 1, is_deleted: false, current_revision: 1 }])),
    open: async () => {
      fireEvent.click(await screen.findByLabelText('Select a.ini'))
      press('Obliterate (1)')
    },
    // The file stays ticked.
    again: async () => void press('Obliterate (1)'),
    confirm: 'Obliterate',
    command: 'admin_obliterate_files',
  },
  {
    name: 'Distribution: link delete',
    view: <DistributionTab projects={[]} />,
    replies: (s) => s.reply('list_distribution_links', JSON.stringify([distribution_link()])),
    open: async () => void fireEvent.click(await screen.findByRole('button', { name: 'Delete link' })),
    confirm: 'Delete',
    command: 'delete_distribution_link',
  },
]

/** Shows the question's view and asks it; the call it confirms waits for the gate returned. */
async function ask(q: Question) {
  const shell = installFakeShell()
  q.replies(shell)
  render(q.view)
  await q.open()
  return { shell, gate: shell.hold(q.command) }
}

describe('a confirm pressed twice while its call runs', () => {
  it.each(QUESTIONS)('$name is sent once', async (q) => {
    const { shell, gate } = await ask(q)
    const dialog = await screen.findByRole('dialog')
    const confirm = within(dialog).getByRole('button', { name: q.confirm }) as HTMLButtonElement
    fireEvent.click(confirm)
    fireEvent.click(confirm)
    // Disabled while the call runs, or gone with a question that closes at once.
    await waitFor(() => expect(!confirm.isConnected || confirm.disabled).toBe(true))
    fireEvent.click(confirm)
    expect(shell.names().filter((n) => n === q.command)).toHaveLength(1)
    // A refusal frees the button again for another try.
    gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'refused' }))
    await waitFor(() => expect(confirm.isConnected && confirm.disabled).toBe(false))
  })
})

describe('a question whose answer comes after it was cancelled', () => {
  it.each(QUESTIONS)('$name: the question asked again since stays open', async (q) => {
    const { shell, gate } = await ask(q)
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: q.confirm }))
    await waitFor(() => expect(shell.names()).toContain(q.command))
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }))
    await (q.again ?? q.open)()
    await screen.findByRole('dialog')
    await release(() => gate.resolve('null'))
    expect(screen.getByRole('dialog')).toBeTruthy()
  })
})
