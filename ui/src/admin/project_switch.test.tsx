// The project views of the administration panel when the selected project
// changes: nothing held for the project left behind is shown under the new
// one or sent for it, and a reply for the old project that arrives late is
// ignored, without ending the new project's loading state.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import type { ReactElement } from 'react'
import { describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { replies_by } from '../test/per_target'
import { FilesBrowser } from './FilesBrowser'
import { GroupsTab } from './GroupsTab'
import { LeadDashboard } from './LeadDashboard'
import { PermissionEditor } from './PermissionEditor'
import { BuildAccessPanel, ProjectAdminsPanel } from './ProjectAccessPanels'
import { StorageView } from './StorageView'
import { ValidationRulesTab } from './ValidationRulesTab'
import { WebhooksTab } from './WebhooksTab'

const A = 4
const B = 9
const name = (id: unknown, a: string, b: string) => (id === A ? a : b)

const repoFile = (path: string) => ({ path, file_size: 10, is_deleted: false, current_revision: 1 })
const user = (id: number, username: string, role = 'artist') => ({ id, username, email: `${username}@x`, role, is_active: true, created_at: '', last_login_at: null })
const metrics = (path: string) => ({
  total_size_bytes: 10,
  compressed_size_bytes: 5,
  dedup_ratio: 0.5,
  total_files: 1,
  total_revisions: 1,
  total_chunks: 1,
  largest_files: [{ path, size_bytes: 10, revision_count: 1 }],
  growth_trend: [],
})
const rule = (repository_id: number, config: unknown) => ({
  rule_key: 'max_file_size',
  repository_id,
  enabled: true,
  severity: 'warning',
  config,
  description: `Limit of project ${String(repository_id)}`,
})

interface View {
  name: string
  view: (projectId: number) => ReactElement
  /** The load the switch races, by project. */
  list: string
  reply: (repoId: unknown) => unknown
  /** What shows project A's reply, and what shows B's. */
  markA: string
  markB: string
  /** The replies of the view's other commands. */
  others?: (shell: FakeShell) => void
}

const VIEWS: View[] = [
  {
    name: 'files',
    view: (id) => <FilesBrowser projectId={id} />,
    list: 'admin_list_repository_files',
    reply: (id) => [repoFile(name(id, 'alpha.ini', 'beta.ini'))],
    markA: 'alpha.ini',
    markB: 'beta.ini',
  },
  {
    name: 'validation rules',
    view: (id) => <ValidationRulesTab projectId={id} />,
    list: 'admin_list_rules',
    reply: (id) => [rule(id as number, {})],
    markA: `Limit of project ${String(A)}`,
    markB: `Limit of project ${String(B)}`,
  },
  {
    name: 'webhooks',
    view: (id) => <WebhooksTab projectId={id} />,
    list: 'admin_list_webhooks',
    reply: (id) => [{ id: 1, name: name(id, 'Alpha hook', 'Beta hook'), url: 'https://x', webhook_type: 'custom', events: ['checkin'], enabled: true, headers: {} }],
    markA: 'Alpha hook',
    markB: 'Beta hook',
  },
  {
    name: 'lead dashboard',
    view: (id) => <LeadDashboard projectId={id} />,
    list: 'admin_get_lead_dashboard',
    reply: (id) => ({
      member_count: 1,
      wip_count: 0,
      commits_this_week: 0,
      active_users: 1,
      active_locks: 0,
      per_user: [{ username: name(id, 'alpha-lead', 'beta-lead'), commits: 1, files_modified: 1, active_locks: 0 }],
    }),
    markA: 'alpha-lead',
    markB: 'beta-lead',
  },
  {
    name: 'storage',
    view: (id) => <StorageView projectId={id} />,
    list: 'admin_get_storage_metrics',
    reply: (id) => metrics(name(id, 'Alpha/Big.umap', 'Beta/Big.umap')),
    markA: 'Alpha/Big.umap',
    markB: 'Beta/Big.umap',
  },
  {
    name: 'project admins',
    view: (id) => <ProjectAdminsPanel projectId={id} />,
    list: 'admin_list_repo_admins',
    reply: (id) => [{ user_id: 1, username: name(id, 'alpha-admin', 'beta-admin'), repository_name: 'x', granted_by_username: null }],
    markA: 'alpha-admin',
    markB: 'beta-admin',
    others: (shell) => shell.reply('admin_list_users', '[]'),
  },
  {
    name: 'build access',
    view: (id) => <BuildAccessPanel projectId={id} />,
    list: 'admin_list_build_access',
    reply: (id) => [{ id: 1, user_id: 1, username: name(id, 'alpha-tester', 'beta-tester'), group_id: null, group_name: null, granted_by_username: null }],
    markA: 'alpha-tester',
    markB: 'beta-tester',
    others: (shell) => shell.reply('admin_list_users', '[]').reply('admin_list_groups', '[]'),
  },
  {
    name: 'permission editor',
    view: (id) => <PermissionEditor projectId={id} isSuperAdmin onGoToGroups={() => undefined} />,
    list: 'admin_list_repository_files',
    reply: (id) => [{ path: `${name(id, 'AlphaDir', 'BetaDir')}/x.uasset` }],
    markA: 'AlphaDir',
    markB: 'BetaDir',
    others: (shell) =>
      shell
        .reply('admin_list_groups', JSON.stringify([{ id: 7, name: 'Artists', member_count: 1 }]))
        .reply('admin_list_users', '[]')
        .reply('admin_list_permissions', '[]'),
  },
]

describe('a project view after a change of project', () => {
  it.each(VIEWS)('$name: a late reply for the old project is ignored and does not end the new one’s loading', async (v) => {
    const shell = installFakeShell()
    v.others?.(shell)
    const list = replies_by(shell, v.list, 'repoId', v.reply)
    const releaseA = list.hold(A)
    const view = render(v.view(A))
    await waitFor(() => expect(shell.calls.some((c) => c.name === v.list)).toBe(true))
    const releaseB = list.hold(B)
    view.rerender(v.view(B))
    await releaseA()
    expect(screen.queryByText(v.markA)).toBeNull()
    expect(screen.getAllByRole('status', { name: 'Loading' }).length).toBeGreaterThan(0)

    await releaseB()
    await screen.findByText(v.markB)
    expect(screen.queryByText(v.markA)).toBeNull()
    expect(shell.calls.filter((c) => c.name === v.list).map((c) => (c.args as { repoId: number }).repoId)).toEqual([A, B])
  })
})

/** Renders `view` for project A with its replies answered, then switches to B with B's list held. */
async function switchWhileHeld(v: View, markA: string) {
  const shell = installFakeShell()
  v.others?.(shell)
  const list = replies_by(shell, v.list, 'repoId', v.reply)
  const view = render(v.view(A))
  await screen.findByText(markA)
  return {
    shell,
    switchToB: () => {
      const release = list.hold(B)
      view.rerender(v.view(B))
      return release
    },
  }
}

const viewNamed = (n: string) => VIEWS.find((v) => v.name === n) as View

describe('what the user did for the old project', () => {
  it('files ticked in one project are never obliterated in the next, while its list loads or after it failed', async () => {
    const v = viewNamed('files')
    const { shell, switchToB } = await switchWhileHeld(v, 'alpha.ini')
    fireEvent.click(screen.getByLabelText('Select alpha.ini'))
    expect(screen.getByRole('button', { name: 'Obliterate (1)' })).toHaveProperty('disabled', false)

    const release = switchToB()
    expect(screen.queryByText('alpha.ini')).toBeNull()
    expect(screen.getByRole('button', { name: 'Obliterate (0)' })).toHaveProperty('disabled', true)
    shell.fail(v.list, JSON.stringify({ code: 'SERVER_ERROR', error: 'down' }))
    await release()
    expect(screen.getByRole('button', { name: 'Obliterate (0)' })).toHaveProperty('disabled', true)
    expect(shell.names()).not.toContain('admin_obliterate_files')
  })

  it('an obliteration still running for the old project neither holds the next project’s nor acts on its late reply', async () => {
    const v = viewNamed('files')
    const { shell, switchToB } = await switchWhileHeld(v, 'alpha.ini')
    const obliterations = replies_by(shell, 'admin_obliterate_files', 'repoId', (id) => ({ files_deleted: id === A ? 7 : 1, revisions_deleted: 1, chunks_deleted: 1 }))
    const releaseA = obliterations.hold(A)
    const obliterate = async (path: string) => {
      fireEvent.click(await screen.findByLabelText(`Select ${path}`))
      fireEvent.click(screen.getByRole('button', { name: 'Obliterate (1)' }))
      fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Obliterate' }))
    }
    await obliterate('alpha.ini')
    await waitFor(() => expect(shell.names()).toContain('admin_obliterate_files'))

    await switchToB()()
    await obliterate('beta.ini')
    await screen.findByText(/^Obliterated 1 file/)
    await releaseA()
    expect(screen.queryByText(/^Obliterated 7 file/)).toBeNull()
    expect(shell.calls.filter((c) => c.name === 'admin_obliterate_files').map((c) => c.args)).toEqual([
      { repoId: A, paths: ['alpha.ini'] },
      { repoId: B, paths: ['beta.ini'] },
    ])
    // The old project's list is not asked again when its obliteration ends late.
    expect(shell.calls.filter((c) => c.name === v.list).map((c) => (c.args as { repoId: number }).repoId)).toEqual([A, B, B])
  })

  it('validation rules: a configuration text written for one project is not kept for the next', async () => {
    const v = viewNamed('validation rules')
    const { shell, switchToB } = await switchWhileHeld(v, v.markA)
    fireEvent.click(screen.getByRole('button', { name: 'Expand Max File Size' }))
    fireEvent.change(screen.getByLabelText('Configuration (JSON)'), { target: { value: '{"from":"alpha"}' } })

    await switchToB()()
    await screen.findByText(v.markB)
    expect(screen.queryByLabelText('Configuration (JSON)')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Expand Max File Size' }))
    expect((screen.getByLabelText('Configuration (JSON)') as HTMLTextAreaElement).value).toBe('{}')
    expect(shell.names()).not.toContain('admin_update_rule')
  })

  it.each([
    { panel: 'build access', pick: 'Grantee', grant: 'admin_grant_build_access' },
    { panel: 'project admins', pick: 'Project admin to add', grant: 'admin_grant_repo_admin' },
  ])('$panel: a user chosen for one project is not granted in the next', async ({ panel, pick, grant }) => {
    const v = viewNamed(panel)
    const shell = installFakeShell()
    shell.reply('admin_list_users', JSON.stringify([user(3, 'tess', 'project_admin')])).reply('admin_list_groups', '[]')
    const list = replies_by(shell, v.list, 'repoId', () => [])
    const view = render(v.view(A))
    fireEvent.click(await screen.findByRole('button', { name: /Add/ }))
    await waitFor(() => expect(within(screen.getByLabelText(pick)).queryByText('tess')).not.toBeNull())
    fireEvent.change(screen.getByLabelText(pick), { target: { value: '3' } })
    expect(screen.getByRole('button', { name: 'Grant' })).toHaveProperty('disabled', false)

    const release = list.hold(B)
    view.rerender(v.view(B))
    await release()
    fireEvent.click(await screen.findByRole('button', { name: /Add/ }))
    expect((screen.getByLabelText(pick) as HTMLSelectElement).value).toBe('')
    expect(screen.getByRole('button', { name: 'Grant' })).toHaveProperty('disabled', true)
    fireEvent.click(screen.getByRole('button', { name: 'Grant' }))
    expect(shell.names()).not.toContain(grant)
  })

  it('storage: the preview of one project does not stay under the next', async () => {
    const v = viewNamed('storage')
    const { shell, switchToB } = await switchWhileHeld(v, v.markA)
    shell.reply('admin_gc_preview', JSON.stringify({ revisions_deleted: 17, orphan_chunks_deleted: 0, files_scanned: 9 }))
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }))
    await screen.findByText(/17 revisions would be deleted/)
    await switchToB()()
    await screen.findByText(v.markB)
    expect(screen.queryByText(/17 revisions would be deleted/)).toBeNull()
  })

  it('permission editor: folders ticked in one project are neither shown nor applied in the next', async () => {
    const v = viewNamed('permission editor')
    const { shell, switchToB } = await switchWhileHeld(v, v.markA)
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select AlphaDir' }))
    expect(screen.getByText('1 folder(s) selected')).toBeTruthy()
    const release = switchToB()
    expect(screen.queryByText('1 folder(s) selected')).toBeNull()
    expect(screen.queryByText('AlphaDir')).toBeNull()
    await release()
    await screen.findByText(v.markB)
    expect(screen.queryByText('1 folder(s) selected')).toBeNull()
    expect(shell.names().filter((n) => /admin_(create|update|delete)_permission/.test(n))).toEqual([])
  })
})

describe('GroupsTab after another group is selected', () => {
  it('drops the chosen user and a late member list of the group left', async () => {
    const shell = installFakeShell()
      .reply(
        'admin_list_groups',
        JSON.stringify([
          { id: 1, name: 'Artists', member_count: 1 },
          { id: 2, name: 'Coders', member_count: 0 },
        ]),
      )
      .reply('admin_list_users', JSON.stringify([user(3, 'tess'), user(4, 'ugo')]))
    const members = replies_by(shell, 'admin_list_group_members', 'groupId', (id) =>
      id === 1 ? [{ user_id: 4, username: 'ugo', email: 'ugo@x' }] : [],
    )
    const releaseArtists = members.hold(1)
    render(<GroupsTab />)
    await screen.findByText('Artists - Members')

    const releaseCoders = members.hold(2)
    fireEvent.click(screen.getByRole('button', { name: /Coders/ }))
    await releaseArtists()
    expect(screen.queryByText('ugo@x')).toBeNull()
    await releaseCoders()
    await screen.findByText('No members in this group')
    fireEvent.change(screen.getByLabelText('User to add'), { target: { value: '3' } })
    expect(screen.getByRole('button', { name: 'Add' })).toHaveProperty('disabled', false)

    const releaseArtistsAgain = members.hold(1)
    fireEvent.click(screen.getByRole('button', { name: /Artists/ }))
    expect((screen.getByLabelText('User to add') as HTMLSelectElement).value).toBe('')
    expect(screen.getByRole('button', { name: 'Add' })).toHaveProperty('disabled', true)
    await releaseArtistsAgain()
    await screen.findByText('ugo@x')
    expect((screen.getByLabelText('User to add') as HTMLSelectElement).value).toBe('')
    fireEvent.click(screen.getByRole('button', { name: 'Add' }))
    expect(shell.names()).not.toContain('admin_add_group_member')
  })
})
