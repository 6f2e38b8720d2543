// The pickers that add someone to a list (a group's members, a project's
// administrators and build access): until the list is shown, the panel says it
// loads, never that the list is empty, and the picker offers nobody, since it
// could offer someone already in it.
import { act, fireEvent, render, screen, within } from '@testing-library/react'
import type { ReactElement } from 'react'
import { describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { GroupsTab } from './GroupsTab'
import { BuildAccessPanel, ProjectAdminsPanel } from './ProjectAccessPanels'

const user = (id: number, username: string, role = 'project_admin') => ({ id, username, email: `${username}@x`, role, is_active: true, created_at: '', last_login_at: null })
const ANN = user(3, 'ann')
const BOB = user(4, 'bob')
const grantTo = (over: object) => ({ id: 1, user_id: null, username: null, group_id: null, group_name: null, granted_by_username: null, ...over })

interface Picker {
  name: string
  view: ReactElement
  list: string
  /** The list as the server has it: ann (or the group Artists) is in it. */
  listed: unknown
  others: (shell: FakeShell) => void
  /** Opens the add row and picks the kind of grantee it needs. */
  open: () => void
  label: string
  /** The options once the list is shown: only who is not in it. */
  offered: string[]
  /** Texts that only the shown list may cause. */
  emptyTexts: string[]
  add: string
}

const openAddRow = () => fireEvent.click(screen.getByRole('button', { name: /Add/ }))

const PICKERS: Picker[] = [
  {
    name: 'group members',
    view: <GroupsTab />,
    list: 'admin_list_group_members',
    listed: [{ user_id: 3, username: 'ann', email: 'ann@x' }],
    others: (s) => s.reply('admin_list_groups', JSON.stringify([{ id: 1, name: 'Artists', member_count: 1 }])).reply('admin_list_users', JSON.stringify([ANN, BOB])),
    open: () => undefined,
    label: 'User to add',
    offered: ['bob (bob@x)'],
    emptyTexts: ['No members in this group'],
    add: 'Add',
  },
  {
    name: 'project admins',
    view: <ProjectAdminsPanel projectId={4} />,
    list: 'admin_list_repo_admins',
    listed: [{ user_id: 3, username: 'ann', repository_name: 'Skyline', granted_by_username: null }],
    others: (s) => s.reply('admin_list_users', JSON.stringify([ANN, BOB])),
    open: openAddRow,
    label: 'Project admin to add',
    offered: ['bob'],
    emptyTexts: ['Nobody. Only super admins administer this project.', /^No one to add/.source],
    add: 'Grant',
  },
  {
    name: 'build access by user',
    view: <BuildAccessPanel projectId={4} />,
    list: 'admin_list_build_access',
    listed: [grantTo({ user_id: 3, username: 'ann' })],
    others: (s) => s.reply('admin_list_users', JSON.stringify([ANN, BOB])).reply('admin_list_groups', '[]'),
    open: openAddRow,
    label: 'Grantee',
    offered: ['bob'],
    emptyTexts: ['Nobody yet. Only the people who work on this project can reach its builds.'],
    add: 'Grant',
  },
  {
    name: 'build access by group',
    view: <BuildAccessPanel projectId={4} />,
    list: 'admin_list_build_access',
    listed: [grantTo({ group_id: 7, group_name: 'Artists' })],
    others: (s) =>
      s.reply('admin_list_users', '[]').reply(
        'admin_list_groups',
        JSON.stringify([
          { id: 7, name: 'Artists', member_count: 1 },
          { id: 8, name: 'Coders', member_count: 1 },
        ]),
      ),
    open: () => {
      openAddRow()
      fireEvent.change(screen.getByLabelText('Grantee kind'), { target: { value: 'group' } })
    },
    label: 'Grantee',
    offered: ['Coders'],
    emptyTexts: ['Nobody yet. Only the people who work on this project can reach its builds.'],
    add: 'Grant',
  },
]

const options = (label: string) =>
  within(screen.getByLabelText(label))
    .getAllByRole('option')
    .slice(1)
    .map((o) => o.textContent)

async function whileListHeld(p: Picker) {
  const shell = installFakeShell()
  p.others(shell)
  const gate = shell.hold(p.list)
  render(p.view)
  if (p.name === 'group members') await screen.findByText('Artists - Members')
  p.open()
  // Every other reply (the candidates) has arrived; only the list is held.
  for (let k = 0; k < 5; k++) await act(async () => {})
  return { shell, gate }
}

const emptyShown = (p: Picker) => p.emptyTexts.filter((text) => screen.queryByText(new RegExp(text)) !== null)

describe('a picker that adds to a list', () => {
  it.each(PICKERS)('$name: says the list loads and offers nobody until it is shown', async (p) => {
    const { gate } = await whileListHeld(p)
    expect(screen.getByRole('status', { name: 'Loading' })).toBeTruthy()
    expect(emptyShown(p)).toEqual([])
    expect(options(p.label)).toEqual([])
    expect(screen.getByRole('button', { name: p.add })).toHaveProperty('disabled', true)

    await act(async () => gate.resolve(JSON.stringify(p.listed)))
    expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull()
    expect(options(p.label)).toEqual(p.offered)
  })

  it.each(PICKERS)('$name: offers nobody when the list failed to load', async (p) => {
    const { gate } = await whileListHeld(p)
    await act(async () => gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'List refused' })))
    expect(await screen.findByText('List refused')).toBeTruthy()
    expect(options(p.label)).toEqual([])
    expect(emptyShown(p)).toEqual([])
  })
})
