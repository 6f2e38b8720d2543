// A list that shows one filter at a time: once the filter changes, neither the
// rows nor the count of the filter before are shown, while the new one loads
// or after its load failed; a refresh of the same filter that fails keeps the
// rows it showed.
import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import type { ReactElement } from 'react'
import { describe, expect, it } from 'vitest'
import { AuditTab } from '../admin/AuditTab'
import { UsersTab } from '../admin/UsersTab'
import { ActivityPanel } from '../production/ActivityPanel'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { stubLayout } from '../test/layout'

stubLayout()

const REFUSED = JSON.stringify({ code: 'SERVER_ERROR', error: 'Listing refused' })

interface FilteredList {
  name: string
  view: ReactElement
  command: string
  /** The reply for the first filter, and what shows it (a row and a count, when the view has one). */
  first: unknown
  marks: string[]
  replies?: (shell: FakeShell) => void
  /** Asks for another filter. */
  change: () => void
  refresh: () => void
}

const auditEntry = { id: 1, username: 'ann', action: 'update', entity_type: 'user', entity_id: 3, details: null, created_at: '2026-12-01T10:00:00Z' }
const commit = { commit_hash: '00000001deadbeef', username: 'ann', message: 'Lit the arena', file_count: 1, created_at: '2026-04-30T10:00:00Z', files: ['a.txt'] }
const refresh = () => fireEvent.click(screen.getAllByRole('button', { name: 'Refresh' })[0] as HTMLElement)

const LISTS: FilteredList[] = [
  {
    name: 'users',
    view: <UsersTab isSuperAdmin />,
    command: 'admin_list_users',
    first: [{ id: 3, username: 'ann', email: 'ann@x', role: 'artist', is_active: true, created_at: '', last_login_at: null }],
    marks: ['ann@x'],
    change: () => {
      const field = screen.getByLabelText('Search users')
      fireEvent.change(field, { target: { value: 'bo' } })
      fireEvent.keyDown(field, { key: 'Enter' })
    },
    refresh,
  },
  {
    name: 'audit log',
    view: <AuditTab projectId={3} />,
    command: 'admin_list_audit_log',
    first: { items: [auditEntry], total: 41 },
    marks: ['user #3', '41 entries', 'Page 1 of 2'],
    change: () => fireEvent.change(screen.getByLabelText('Action'), { target: { value: 'delete' } }),
    refresh,
  },
  {
    name: 'activity timeline',
    view: <ActivityPanel repoId={4} />,
    command: 'get_timeline',
    first: { commits: [commit], total: 41, page_size: 20 },
    marks: ['Lit the arena', '41 commits', 'Page 1 of 3'],
    replies: (s) =>
      s
        .reply('get_activity_dashboard', JSON.stringify({ recent_checkins: [], active_locks: [], active_users: [] }))
        .reply('get_heatmap', '[]')
        .reply('list_users_simple', '[]')
        .reply('get_activity_calendar', '[]'),
    change: () => fireEvent.change(screen.getByLabelText('Filter by user'), { target: { value: 'bob' } }),
    refresh,
  },
]

async function showFirst(list: FilteredList): Promise<FakeShell> {
  const shell = installFakeShell().reply(list.command, JSON.stringify(list.first))
  list.replies?.(shell)
  render(list.view)
  for (const mark of list.marks) await screen.findByText(mark)
  return shell
}

const shown = (marks: string[]) => marks.filter((mark) => screen.queryByText(mark) !== null)

describe('a list of one filter', () => {
  it.each(LISTS)('$name: the previous filter\'s rows and count go while the new one loads and when it fails', async (list) => {
    const shell = await showFirst(list)
    const gate = shell.hold(list.command)
    list.change()
    await waitFor(() => expect(shell.names().filter((n) => n === list.command)).toHaveLength(2))
    expect(shown(list.marks)).toEqual([])
    gate.reject(REFUSED)
    await screen.findByText('Listing refused')
    expect(shown(list.marks)).toEqual([])
  })

  it.each(LISTS)('$name: a failed refresh of the same filter keeps its rows under the error', async (list) => {
    const shell = await showFirst(list)
    shell.fail(list.command, REFUSED)
    list.refresh()
    await screen.findByText('Listing refused')
    expect(shown(list.marks)).toEqual(list.marks)
  })
})
