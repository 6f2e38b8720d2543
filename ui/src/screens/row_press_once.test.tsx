// One press, one call for the buttons of a list's rows that act at once,
// without a question first: pressed twice while the call runs, the call is
// sent once; the rows' buttons stay disabled until it ends.
import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { DistributionTab } from '../admin/DistributionTab'
import { page } from '../app/page'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { WatchlistPanel } from '../watchlist/WatchlistPanel'
import { NotificationsBell } from '../workspace/NotificationsBell'
import { AccountsPanel } from './AccountsPanel'

afterEach(() => vi.restoreAllMocks())

const link = {
  id: 11,
  source_repo_id: 1,
  source_repo_name: 'Hub',
  target_repo_id: 2,
  target_repo_name: 'Game',
  path_patterns: ['Plugins/'],
  is_active: true,
  created_by: 'ada',
  created_at: '',
  updated_at: '',
}
const account = (username: string, over: object = {}) => ({
  key: `srv_8443|${username}`,
  server_url: 'https://srv:8443',
  username,
  display_name: '',
  signed_in: true,
  active: false,
  open_tabs: 0,
  ...over,
})
const ACCOUNTS = [account('ann', { active: true }), account('bob'), account('cid', { signed_in: false })]
const note = (id: number) => ({ id, message: `Changed ${String(id)}`, event_type: 'file_changed', created_at: '2026-03-01T10:00:00Z' })

interface RowAction {
  name: string
  command: string
  replies: (shell: FakeShell) => void
  /** Shows the list; returns the button pressed. */
  show: () => Promise<HTMLButtonElement>
}

const showAccounts = () => {
  vi.spyOn(page, 'reload').mockImplementation(() => undefined)
  render(<AccountsPanel onAllSignedOut={() => undefined} />)
}

const ACTIONS: RowAction[] = [
  {
    name: 'watchlist: remove a watch',
    command: 'remove_watch',
    replies: (s) => s.reply('list_watches', JSON.stringify([{ id: 2, path_pattern: '**/*.uasset', notify_on: ['checkin'], created_at: '' }])),
    show: async () => {
      render(<WatchlistPanel repoId={6} />)
      return (await screen.findByRole('button', { name: 'Remove watch **/*.uasset' })) as HTMLButtonElement
    },
  },
  {
    name: 'distribution: deactivate a link',
    command: 'update_distribution_link',
    replies: (s) => s.reply('list_distribution_links', JSON.stringify([link])),
    show: async () => {
      render(<DistributionTab projects={[]} />)
      return (await screen.findByRole('button', { name: 'Deactivate' })) as HTMLButtonElement
    },
  },
  {
    name: 'notifications: mark one read',
    command: 'mark_notifications_read',
    replies: (s) => s.reply('unread_notification_count', '{"count":2}').reply('list_notifications', JSON.stringify([note(1), note(2)])),
    show: async () => {
      render(<NotificationsBell />)
      fireEvent.click(screen.getByRole('button', { name: 'Notifications' }))
      return (await screen.findAllByRole('button', { name: 'Mark read' }))[0] as HTMLButtonElement
    },
  },
  {
    name: 'notifications: mark all read',
    command: 'mark_notifications_read',
    replies: (s) => s.reply('unread_notification_count', '{"count":2}').reply('list_notifications', JSON.stringify([note(1), note(2)])),
    show: async () => {
      render(<NotificationsBell />)
      fireEvent.click(screen.getByRole('button', { name: 'Notifications' }))
      return (await screen.findByRole('button', { name: 'Mark all read' })) as HTMLButtonElement
    },
  },
  {
    name: 'accounts: switch to another account',
    command: 'activate_account',
    replies: (s) => s.reply('list_accounts', JSON.stringify(ACCOUNTS)),
    show: async () => {
      showAccounts()
      return (await screen.findByTitle('bob @ srv:8443')) as HTMLButtonElement
    },
  },
  {
    name: 'accounts: sign an account out',
    command: 'sign_out_account',
    replies: (s) => s.reply('list_accounts', JSON.stringify(ACCOUNTS)).reply('check_auth', 'true'),
    show: async () => {
      showAccounts()
      return (await screen.findAllByRole('button', { name: 'Sign out this account' }))[1] as HTMLButtonElement
    },
  },
  {
    name: 'accounts: forget a signed-out account',
    command: 'forget_account',
    replies: (s) => s.reply('list_accounts', JSON.stringify(ACCOUNTS)),
    show: async () => {
      showAccounts()
      return (await screen.findByRole('button', { name: 'Forget this account' })) as HTMLButtonElement
    },
  },
]

describe('a row action pressed twice while its call runs', () => {
  it.each(ACTIONS)('$name is sent once', async (a) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const shell = installFakeShell()
    a.replies(shell)
    const button = await a.show()
    const gate = shell.hold(a.command)
    const sent = () => shell.names().filter((n) => n === a.command)
    fireEvent.click(button)
    fireEvent.click(button)
    expect(sent()).toHaveLength(1)
    await waitFor(() => expect(button.disabled).toBe(true))
    fireEvent.click(button)
    expect(sent()).toHaveLength(1)
    // A refusal frees the row again for another try.
    gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'refused' }))
    await waitFor(() => expect(button.disabled).toBe(false))
  })
})
