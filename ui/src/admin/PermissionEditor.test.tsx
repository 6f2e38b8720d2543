import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { PermissionEditor } from './PermissionEditor'
import type { PermissionInfo } from './types'

const FILES = ['Content/Maps/A.umap', 'Content/Props/B.uasset', 'Config/Game.ini', 'README.md'].map((path) => ({ path }))
const perm = (over: Partial<PermissionInfo>): PermissionInfo => ({
  id: 1,
  user_id: null,
  username: null,
  group_id: 7,
  group_name: 'Artists',
  path_pattern: 'Content/**',
  permission_level: 'read',
  priority: 1,
  ...over,
})

function world(rules: PermissionInfo[], groups = [{ id: 7, name: 'Artists', member_count: 2 }]) {
  return installFakeShell()
    .reply('admin_list_groups', JSON.stringify(groups))
    .reply('admin_list_users', JSON.stringify([{ id: 3, username: 'ann', email: 'a@x', role: 'artist', is_active: true }]))
    .reply('admin_list_repository_files', JSON.stringify(FILES))
    .reply('admin_list_permissions', JSON.stringify(rules))
    .reply('admin_create_permission', '{}')
    .reply('admin_update_permission', '{}')
    .reply('admin_delete_permission', 'null')
}

const mount = () => render(<PermissionEditor projectId={5} isSuperAdmin onGoToGroups={() => {}} />)
const tick = (path: string) => fireEvent.click(screen.getByRole('checkbox', { name: `Select ${path}` }))
const writes = (shell: ReturnType<typeof world>) =>
  shell.calls.filter((c) => /admin_(create|update|delete)_permission/.test(c.name)).map((c) => [c.name, c.args])

describe('PermissionEditor', () => {
  it('ticking a top folder writes its rule first and deletes the group\'s sub-folder rules after, leaving other subjects alone', async () => {
    const shell = world([
      perm({ id: 11, path_pattern: 'Content/Maps/**', priority: 2 }),
      perm({ id: 12, path_pattern: 'Content/Props/**', group_id: 8, group_name: 'Coders' }),
    ])
    mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    tick('Content')
    expect(screen.getByText('3 folder(s) selected')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'write' }))
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    await screen.findByText('Applied "write" to 1 folder(s) (collapsed from 3)')
    expect(writes(shell)).toEqual([
      [
        'admin_create_permission',
        { repoId: 5, userId: null, groupId: 7, username: null, pathPattern: 'Content/**', permissionLevel: 'write', priority: 1 },
      ],
      ['admin_delete_permission', { repoId: 5, permId: 11 }],
    ])
    expect(screen.queryByText('3 folder(s) selected')).toBeNull()
  })

  it.each([
    { when: 'while they load', failed: false },
    { when: 'after their load failed', failed: true },
  ])('Apply waits for the project’s own rules $when: a folder that has a rule never gets a second one', async ({ failed }) => {
    const shell = world([])
    const rules = shell.hold('admin_list_permissions')
    mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    tick('Config')
    if (failed) {
      rules.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'rules unreadable' }))
      await screen.findByText(/rules unreadable/)
    }
    const apply = screen.getByRole('button', { name: 'Apply' })
    expect(apply).toHaveProperty('disabled', true)
    fireEvent.click(apply)
    expect(writes(shell)).toEqual([])
    if (failed) return

    rules.resolve(JSON.stringify([perm({ id: 11, path_pattern: 'Config/**' })]))
    await waitFor(() => expect(apply).toHaveProperty('disabled', false))
    fireEvent.click(apply)
    await screen.findByText('Applied "write" to 1 folder(s)')
    expect(writes(shell)).toEqual([['admin_update_permission', { repoId: 5, permId: 11, pathPattern: 'Config/**', permissionLevel: 'write', priority: 1 }]])
  })

  it('a failed write stops the Apply before any rule is deleted, and keeps the selection', async () => {
    const shell = world([perm({ id: 11, path_pattern: 'Content/Maps/**', priority: 2 })]).fail(
      'admin_create_permission',
      JSON.stringify({ code: 'SERVER_ERROR', error: 'disk full' }),
    )
    mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    tick('Content')
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    await screen.findByText('disk full')
    expect(shell.names()).not.toContain('admin_delete_permission')
    expect(screen.getByText('3 folder(s) selected')).toBeTruthy()
  })

  it('with a filter leaving one top folder, ticking it grants that folder only, not the whole project', async () => {
    const shell = world([perm({ id: 20, path_pattern: 'Config/**', priority: 1 })])
    mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    fireEvent.change(screen.getByLabelText('Filter folders'), { target: { value: 'content' } })
    expect(screen.queryByRole('treeitem', { name: 'Config' })).toBeNull()
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select all folders' }))
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    await screen.findByText(/^Applied "write" to 1 folder/)
    expect(writes(shell)).toEqual([
      ['admin_create_permission', expect.objectContaining({ pathPattern: 'Content/**', priority: 1 }) as unknown],
    ])
  })

  it('shows badges only for folder rules, lists every rule, and changing the subject empties the selection', async () => {
    world([perm({ id: 1, path_pattern: 'Config/**', permission_level: 'none' }), perm({ id: 2, path_pattern: 'Content/*.uasset' })])
    mount()
    const config = await screen.findByRole('treeitem', { name: 'Config' })
    expect(within(config).getByText('none')).toBeTruthy()
    expect(within(screen.getByRole('treeitem', { name: 'Content' })).queryByText('read')).toBeNull()
    expect(screen.getByText('Active rules for Artists')).toBeTruthy()
    expect(screen.getByText('Content/*.uasset')).toBeTruthy()

    tick('Config')
    expect(screen.getByText('1 folder(s) selected')).toBeTruthy()
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'user:3' } })
    expect(screen.queryByText('1 folder(s) selected')).toBeNull()
    expect(screen.queryByText(/Active rules for/)).toBeNull()
  })

  it('a user picked by exact name becomes the subject and is granted by name', async () => {
    const shell = world([]).reply('admin_resolve_user', JSON.stringify({ id: 40, username: 'tess' }))
    mount()
    await screen.findByRole('treeitem', { name: 'Config' })
    fireEvent.click(screen.getByRole('button', { name: '+ By username' }))
    fireEvent.change(screen.getByPlaceholderText('Exact username'), { target: { value: '  tess ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Add' }))
    await screen.findByText('tess selected: pick folders, then Apply')
    expect(shell.calls.find((c) => c.name === 'admin_resolve_user')?.args).toEqual({ repoId: 5, username: 'tess' })
    tick('Config')
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }))
    await screen.findByText(/^Applied/)
    expect(writes(shell)).toEqual([
      ['admin_create_permission', expect.objectContaining({ username: 'tess', userId: null, groupId: null }) as unknown],
    ])
  })

  it('with neither groups nor users, only the "Nobody to grant to" card shows, with the way to the groups tab for a super admin', async () => {
    installFakeShell()
      .reply('admin_list_groups', '[]')
      .fail('admin_list_users', 'offline')
      .reply('admin_list_repository_files', '[]')
      .reply('admin_list_permissions', '[]')
    const onGoToGroups = vi.fn()
    render(<PermissionEditor projectId={5} isSuperAdmin onGoToGroups={onGoToGroups} />)
    fireEvent.click(await screen.findByRole('button', { name: /Go to Groups tab/ }))
    expect(onGoToGroups).toHaveBeenCalled()
    expect(screen.queryByLabelText('Subject')).toBeNull()
  })

  it('deleting a rule asks first with its pattern and group, then reloads the rules', async () => {
    const shell = world([perm({ id: 9, path_pattern: 'Config/**' })])
    mount()
    fireEvent.click(await screen.findByRole('button', { name: 'Delete Config/**' }))
    const dialog = screen.getByRole('dialog', { name: 'Delete Rule' })
    expect(within(dialog).getByText('Delete permission rule "Config/**" for group "Artists"?')).toBeTruthy()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }))
    await screen.findByText('Rule deleted')
    await waitFor(() => expect(shell.names().filter((n) => n === 'admin_list_permissions')).toHaveLength(2))
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})
