// One press, one call for the buttons of a list's rows that act at once,
// without a question first: pressed twice while the call runs, the call is
// sent once; the row's button stays disabled until its own call ends, whatever
// the calls of other rows do meanwhile.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { DistributionTab } from '../admin/DistributionTab'
import { UsersTab } from '../admin/UsersTab'
import { WebhooksTab } from '../admin/WebhooksTab'
import { page } from '../app/page'
import { distribution_link } from '../test/distribution_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { replies_by } from '../test/per_target'
import { file_entry_factory } from '../test/file_entry'
import { open_repository_dialog, task_drawer } from '../test/quiet_views'
import { invoke_command } from '../shell/shell_api'
import { WatchlistPanel } from '../watchlist/WatchlistPanel'
import { ActiveTabView } from '../workspace/ActiveTabView'
import { NotificationsBell } from '../workspace/NotificationsBell'
import { OtherUsersLocks } from '../workspace/PendingLocks'
import { PendingPanel } from '../workspace/PendingPanel'
import { CheckinDraft } from '../workspace/checkin_draft'
import { fresh_tab, TabMemory } from '../workspace/tab_store'
import type { FileEntry } from '../workspace/types'
import { in_workspace } from '../workspace/workspace_core'
import { AccountsPanel } from './AccountsPanel'

afterEach(() => vi.restoreAllMocks())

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

const showDrawer = () => render(task_drawer())

const pendingFile = file_entry_factory({ version: 2, modified: true, file_size: 10, is_locked: true, status: 'locked' })

const defaultCard = () => within(screen.getByRole('article', { name: 'Changelist Default' }))

/** The messages the pending panel's cards show. */
const drafts = new TabMemory()

/** The pending panel with one checked-out file of the default changelist selected. */
const showPending = (others: FileEntry[] = []) => {
  render(
    <PendingPanel
      files={[pendingFile('Source/edit.cpp'), ...others]}
      locks={[]}
      currentUsername="ann"
      deletedPaths={new Set()}
      dismissedPaths={new Set()}
      changelists={[
        { id: 0, name: 'Default', description: '', files: [] },
        { id: 3, name: 'Art', description: '', files: [] },
      ]}
      repoId={7}
      draftOf={(id, initial) => drafts.draft('w1', id, initial)}
      onCheckin={() => Promise.resolve(true)}
      onRevert={async (paths) => void (await in_workspace('wa', 'revert_files', { paths }))}
      onUndoDelete={() => undefined}
      onDismiss={() => undefined}
      onRefresh={() => undefined}
      onCreateChangelist={() => Promise.resolve()}
      onRenameChangelist={() => Promise.resolve()}
      onDeleteChangelist={async (changelistId) => void (await in_workspace('wa', 'delete_changelist', { changelistId }))}
      onMoveFiles={async (paths, changelistId) => void (await in_workspace('wa', 'move_files_to_changelist', { paths, changelistId }))}
    />,
  )
  const row = defaultCard().getByTitle('Source/edit.cpp')
  fireEvent.click(row)
  return within(row)
}

const ACTIONS: RowAction[] = [
  {
    name: 'task: assign oneself',
    command: 'set_task_assignees',
    replies: (s) => s.reply('list_task_comments', '[]').reply('list_task_attachments', '[]').reply('list_assignable_users', JSON.stringify([{ id: 7, username: 'ann' }])),
    show: async () => {
      showDrawer()
      return (await screen.findByRole('button', { name: 'ann' })) as HTMLButtonElement
    },
  },
  {
    name: 'task: delete an attachment after the question',
    command: 'delete_attachment',
    replies: (s) =>
      s
        .reply('list_task_comments', '[]')
        .reply('list_assignable_users', '[]')
        .reply('list_task_attachments', JSON.stringify([{ id: 2, filename: 'notes.txt', mime: 'text/plain', is_cover: false }])),
    show: async () => {
      vi.spyOn(window, 'confirm').mockReturnValue(true)
      showDrawer()
      const attachment = await screen.findByRole('listitem', { name: 'notes.txt' })
      return within(attachment).getByTitle('Delete') as HTMLButtonElement
    },
  },
  {
    name: 'pending changes: delete a changelist after the question',
    command: 'delete_changelist',
    replies: (s) => s.fail('admin_get_templates', 'none'),
    show: async () => {
      vi.spyOn(window, 'confirm').mockReturnValue(true)
      showPending()
      return within(screen.getByRole('article', { name: 'Changelist Art' })).getByRole('button', { name: 'Delete changelist' }) as HTMLButtonElement
    },
  },
  {
    name: 'pending changes: force unlock an own lock of another workspace after the question',
    command: 'revert_files',
    replies: (s) => s.fail('admin_get_templates', 'none'),
    show: async () => {
      vi.spyOn(window, 'confirm').mockReturnValue(true)
      showPending([pendingFile('Content/far.uasset', { modified: false, status: 'tracked' })])
      return within(screen.getByRole('region', { name: 'My Locks - Other Workspaces' })).getByRole('button', { name: 'Force Unlock' }) as HTMLButtonElement
    },
  },
  {
    name: "pending changes: revert a file from its row",
    command: 'revert_files',
    replies: (s) => s.fail('admin_get_templates', 'none'),
    show: async () => showPending().getByRole('button', { name: 'Revert' }) as HTMLButtonElement,
  },
  {
    name: "pending changes: revert a changelist's selected files",
    command: 'revert_files',
    replies: (s) => s.fail('admin_get_templates', 'none'),
    show: async () => {
      showPending()
      return defaultCard()
        .getAllByRole('button', { name: 'Revert' })
        .find((b) => b.title === '') as HTMLButtonElement
    },
  },
  {
    name: "pending changes: move a changelist's selected files",
    command: 'move_files_to_changelist',
    replies: (s) => s.fail('admin_get_templates', 'none'),
    show: async () => {
      showPending()
      fireEvent.click(defaultCard().getByRole('button', { name: 'Move to...' }))
      return defaultCard().getByRole('menuitem', { name: 'Art' }) as HTMLButtonElement
    },
  },
  {
    name: 'open repository: open the folder of a known workspace',
    command: 'open_repository',
    replies: () => undefined,
    show: async () => {
      render(open_repository_dialog({ repositories: [{ id: 4, name: 'Art' }], knownPaths: new Map([['4', '/home/ann/Art']]) }))
      return screen.getByRole('button', { name: 'Open' }) as HTMLButtonElement
    },
  },
  {
    name: 'workspace: remove the tab of a missing folder',
    command: 'close_repository',
    replies: () => undefined,
    show: async () => {
      const tab = { ...fresh_tab({ id: 7, name: 'Game', workspace_id: 'w1', local_path: '/gone/game' }), folderMissing: true }
      render(
        <ActiveTabView
          tab={tab}
          label="Game"
          username="ann"
          ops={{} as never}
          restores={{} as never}
          onRefresh={() => Promise.resolve()}
          // As the screen's: the tab goes whatever the backend answers.
          onRemoveTab={() => invoke_command('close_repository', { workspaceId: 'w1' }).then(() => undefined, () => undefined)}
          onShowTimeline={() => undefined}
          onAddToTask={() => undefined}
          onToggleFolder={() => undefined}
          draftOf={() => new CheckinDraft()}
          pendingSelection={{ value: undefined, keep: () => undefined }}
        />,
      )
      return screen.getByRole('button', { name: "Retirer l'onglet" }) as HTMLButtonElement
    },
  },
  {
    name: 'webhooks: enable or disable',
    command: 'admin_update_webhook',
    replies: (s) => s.reply('admin_list_webhooks', JSON.stringify([hook(1, 'Alpha')])),
    show: async () => {
      render(<WebhooksTab projectId={4} />)
      return (await screen.findByRole('switch', { name: 'Enabled Alpha' })) as HTMLButtonElement
    },
  },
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
    replies: (s) => s.reply('list_distribution_links', JSON.stringify([distribution_link()])),
    show: async () => {
      render(<DistributionTab projects={[]} />)
      return (await screen.findByRole('button', { name: 'Deactivate' })) as HTMLButtonElement
    },
  },
  ...['Mark read', 'Mark all read'].map((button) => ({
    name: `notifications: ${button.toLowerCase()}`,
    command: 'mark_notifications_read',
    replies: (s: FakeShell) => s.reply('unread_notification_count', '{"count":2}').reply('list_notifications', JSON.stringify([note(1), note(2)])),
    show: async () => {
      render(<NotificationsBell />)
      fireEvent.click(screen.getByRole('button', { name: 'Notifications' }))
      return (await screen.findAllByRole('button', { name: button }))[0] as HTMLButtonElement
    },
  })),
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
    // A question first (answered yes at once) sends the call a moment later.
    await waitFor(() => expect(sent()).not.toHaveLength(0))
    expect(sent()).toHaveLength(1)
    await waitFor(() => expect(button.disabled).toBe(true))
    fireEvent.click(button)
    expect(sent()).toHaveLength(1)
    // A refusal frees the row again for another try.
    gate.reject(JSON.stringify({ code: 'SERVER_ERROR', error: 'refused' }))
    await waitFor(() => expect(button.disabled).toBe(false))
  })
})

const inactive = (id: number, username: string) => ({ id, username, email: `${username}@x`, role: 'artist', is_active: false, created_at: '', last_login_at: null })
const hook = (id: number, name: string) => ({ id, name, url: 'https://x', webhook_type: 'custom', events: ['checkin'], enabled: true, headers: {} })
const lock = (path: string) => ({ path, locked_by: 'bob', acquired_at: null, is_owned: false })

interface TwoRows {
  name: string
  command: string
  /** The argument that tells the rows' calls apart, and its value for each row. */
  key: string
  rows: [unknown, unknown]
  reply: unknown
  replies: (shell: FakeShell) => void
  /** Shows the list; returns the button of each row. */
  show: () => Promise<() => [HTMLButtonElement, HTMLButtonElement]>
}

const pair = (buttons: HTMLElement[]) => [buttons[0], buttons[1]] as [HTMLButtonElement, HTMLButtonElement]

const ROW_PAIRS: TwoRows[] = [
  {
    name: 'users: reactivate',
    command: 'admin_update_user',
    key: 'userId',
    rows: [3, 4],
    reply: inactive(3, 'ann'),
    replies: (s) => s.reply('admin_list_users', JSON.stringify([inactive(3, 'ann'), inactive(4, 'bob')])),
    show: async () => {
      render(<UsersTab isSuperAdmin />)
      await screen.findByText('bob@x')
      return () => pair(screen.getAllByRole('button', { name: 'Reactivate' }))
    },
  },
  {
    name: 'webhooks: send a test',
    command: 'admin_test_webhook',
    key: 'webhookId',
    rows: [1, 2],
    reply: null,
    replies: (s) => s.reply('admin_list_webhooks', JSON.stringify([hook(1, 'Alpha'), hook(2, 'Beta')])),
    show: async () => {
      render(<WebhooksTab projectId={4} />)
      await screen.findByText('Beta')
      return () => pair([screen.getByRole('button', { name: 'Send test Alpha' }), screen.getByRole('button', { name: 'Send test Beta' })])
    },
  },
  {
    name: 'distribution: publish',
    command: 'publish_distribution',
    key: 'linkId',
    rows: [11, 12],
    reply: { source_files_found: 1, files_updated: 1, files_skipped_locked: 0, files_unchanged: 0 },
    replies: (s) => s.reply('list_distribution_links', JSON.stringify([distribution_link(), distribution_link({ id: 12, target_repo_name: 'Racer' })])),
    show: async () => {
      render(<DistributionTab projects={[]} />)
      await screen.findByRole('listitem', { name: 'Hub to Racer' })
      const publish = (name: string) => within(screen.getByRole('listitem', { name })).getByRole('button', { name: /Publish$/ })
      return () => pair([publish('Hub to Game'), publish('Hub to Racer')])
    },
  },
  {
    name: "pending changes: request the release of another user's lock",
    command: 'create_task',
    key: 'title',
    rows: ['Release lock: A.uasset', 'Release lock: B.uasset'],
    reply: {},
    replies: (s) => s.reply('list_users_simple', JSON.stringify([{ id: 7, username: 'bob' }])),
    show: async () => {
      render(<OtherUsersLocks locks={[lock('Content/A.uasset'), lock('Content/B.uasset')]} repoId={4} onError={() => undefined} />)
      // A row whose request went through says "Requested" instead.
      const request = (path: string) => within(screen.getByTitle(path).closest('tr') as HTMLElement).queryByRole('button', { name: 'Request Release' }) as HTMLElement
      return () => pair([request('Content/A.uasset'), request('Content/B.uasset')])
    },
  },
]

describe("a row's button while another row's call ends", () => {
  it.each(ROW_PAIRS)('$name: stays disabled until its own call ends', async (r) => {
    const shell = installFakeShell()
    r.replies(shell)
    const calls = replies_by(shell, r.command, r.key, () => r.reply)
    const buttons = await r.show()
    const releaseFirst = calls.hold(r.rows[0])
    const releaseSecond = calls.hold(r.rows[1])
    fireEvent.click(buttons()[0])
    fireEvent.click(buttons()[1])
    await waitFor(() => expect(shell.calls.filter((c) => c.name === r.command)).toHaveLength(2))

    await releaseFirst()
    expect(buttons()[1].disabled).toBe(true)
    fireEvent.click(buttons()[1])
    expect(shell.calls.filter((c) => c.name === r.command && (c.args as Record<string, unknown>)[r.key] === r.rows[1])).toHaveLength(1)
    await releaseSecond()
    // Free again, or gone with a row that shows its request went through.
    await waitFor(() => expect((buttons()[1] as HTMLButtonElement | null)?.disabled ?? false).toBe(false))
  })
})
