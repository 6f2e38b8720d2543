import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ui_event_bus } from '../lib/event_bus'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import type { FileEntry, Repository } from '../workspace/types'
import { NOTICE_MS } from '../workspace/Notice'
import { tab_views, WorkspaceScreen } from './WorkspaceScreen'
import { fresh_tab, TabMemory, TabMemoryContext } from '../workspace/tab_store'
import { BuildConsole } from '../workspace/build_console'
import { CheckinRuns, CheckinRunsContext } from '../workspace/checkin_runs'
import { BuildConsoleContext } from '../workspace/EngineTools'
import { checkin_closed_text, checkin_deletion_failed_text, sync_unasked_text } from '../workspace/useFileOperations'
import { restore_unasked_text } from '../history/useHistoryRestores'
import { file_entry_factory } from '../test/file_entry'
import { unsent_work } from '../workspace/pending'

// Renders the screen anew each call, with one store of check-ins outlasting it (as the app keeps it).
const visitor = (checkins: CheckinRuns) => () =>
  render(
    <CheckinRunsContext.Provider value={checkins}>
      <WorkspaceScreen />
    </CheckinRunsContext.Provider>,
  )

const entry = file_entry_factory({ version: 2, modified: false, file_size: 100 })

const repo = (id: string, over: Partial<Repository> = {}): Repository => ({
  id: id === 'wa' ? 1 : 2,
  name: id === 'wa' ? 'Alpha' : 'Beta',
  server_url: 'https://srv:8443',
  local_path: `/work/${id}`,
  workspace_id: id,
  account_key: 'srv_8443|ann',
  workspace_name: null,
  ...over,
})

interface Deferred {
  resolve: () => void
}

/**
 * A backend that answers for its current workspace, as the real one does:
 * what a call returns is decided when the call arrives. `hold` keeps the
 * reply of the next call of a command back until released.
 */
class Backend {
  current: string | null
  readonly files = new Map<string, FileEntry[]>()
  readonly held = new Map<string, Deferred[]>()
  private holdNext = new Set<string>()

  constructor(
    readonly shell: FakeShell,
    tabs: Repository[],
    active: string | null,
  ) {
    this.current = active
    shell
      .reply('get_current_user', JSON.stringify({ username: 'ann', role: 'admin' }))
      .reply('get_open_tabs', JSON.stringify({ tabs, active_tab_id: active, active_account: null }))
      .handle('switch_repository', (args) => {
        this.current = String(args.workspaceId)
        return JSON.stringify(tabs.find((t) => t.workspace_id === args.workspaceId))
      })
      .handle('list_local_files', () => this.answer('list_local_files', this.files.get(this.current ?? '') ?? []))
      .handle('delete_workspace_at_risk', (args) =>
        this.answer('delete_workspace_at_risk', deletion_question(this.files.get(String(args.workspaceId)) ?? [])),
      )
      .handle('list_files', () => this.answer('list_files', this.files.get(this.current ?? '') ?? []))
      .handle('get_locks', () => this.answer('get_locks', []))
      .handle('get_repository_history', () => this.answer('get_repository_history', []))
      .reply('get_dismissed_paths', '[]')
      .reply('get_changelists', JSON.stringify([{ id: 0, name: 'Default', description: '', files: [] }]))
      .reply('check_pending_sync', '0')
      .reply('start_watching', 'null')
      .fail('detect_unreal_project', JSON.stringify({ error: 'File error: Permission denied (os error 13)', code: 'FILE_ERROR' }))
  }

  hold(name: string) {
    this.holdNext.add(name)
  }

  release(name: string) {
    const waiting = this.held.get(name) ?? []
    this.held.delete(name)
    for (const d of waiting) d.resolve()
  }

  private answer(name: string, value: unknown): string | Promise<string> {
    const text = JSON.stringify(value)
    if (!this.holdNext.delete(name)) return text
    return new Promise((resolve) => {
      const list = this.held.get(name) ?? []
      list.push({ resolve: () => resolve(text) })
      this.held.set(name, list)
    })
  }
}

const count = (shell: FakeShell, name: string) => shell.names().filter((n) => n === name).length
const fileRows = () => screen.queryAllByTestId('file-row').map((row) => row.getAttribute('data-path') ?? row.textContent)
// The workspace's question about `paths`, each with what stood there, and the yes that sends those stamps back.
const stamped = (paths: string[]) => paths.map((path) => ({ path, stamp: `stamp of ${path}` }))
const asked = (paths: string[]) => JSON.stringify({ paths, stamps: stamped(paths) })
const agreed = (paths: string[]) => ({ overwrite: paths, overwriteStamps: stamped(paths) })
/** The backend's question before a deletion: `work` (the files whose work is not checked in), each with its stamp. */
const deletion_asked = (work: Array<{ path: string; what: string }>) => {
  const paths = work.map((w) => w.path)
  return { paths, stamps: stamped(paths), work }
}
/** The backend's look before deleting a workspace whose files are `files`, as its own rows tell them. */
const deletion_question = (files: FileEntry[]) => deletion_asked(unsent_work(files, files))
/** The button `name` of `dialog` once it takes a press (Force Sync's, once the workspace has been looked at). */
const enabled = (dialog: HTMLElement, name: string | RegExp) =>
  waitFor(() => {
    const found = within(dialog).getByRole('button', { name }) as HTMLButtonElement
    expect(found.disabled).toBe(false)
    return found
  })

/** A sync's progress event for `workspace`: file `index` of `total`. */
const download_progress = (workspace: string, index: number, total: number) => ({
  workspace_id: workspace,
  current_file: `f${String(index)}.bin`,
  current_file_index: index,
  total_files: total,
  bytes_downloaded: index,
  total_bytes: total,
  speed_bytes_per_sec: 0,
  eta_seconds: 0,
  phase: 'downloading',
})

/** Alpha's Sync pressed, then Beta shown while the sync runs. */
async function syncThenShowBeta(shell: FakeShell, backend: Backend) {
  await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
  await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
  fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
  await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
  fireEvent.click(screen.getByText('Beta'))
  await waitFor(() => expect(backend.current).toBe('wb'))
  await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
}

/** Tab Alpha's close pressed, the window's question about its runs answered `yes`: that question. */
async function closeAlphaAnswering(yes: boolean): Promise<string> {
  const confirm = vi.spyOn(window, 'confirm').mockReturnValue(yes)
  fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
  await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1))
  const question = confirm.mock.calls[0]?.[0] ?? ''
  confirm.mockRestore()
  return question
}

/** "Keep files" pressed in the close question. */
const keepFiles = async () => fireEvent.click(within(await screen.findByRole('dialog', { name: 'Close workspace' })).getByRole('button', { name: 'Keep files' }))

/** A build of version 0.3.0 published from the tab shown. */
async function publishVersion() {
  fireEvent.click(screen.getByRole('button', { name: /Publish Build/ }))
  const dialog = await screen.findByRole('dialog', { name: 'Publish Build' })
  fireEvent.change(within(dialog).getByLabelText(/Version/), { target: { value: '0.3.0' } })
  await waitFor(() => expect(within(dialog).getByRole('button', { name: /^Publish$/ }).hasAttribute('disabled')).toBe(false))
  fireEvent.click(within(dialog).getByRole('button', { name: /^Publish$/ }))
}

/** The files of the newest commit restored from the History view of the tab shown. */
async function restoreCommitFiles() {
  fireEvent.click(screen.getByRole('tab', { name: /History/ }))
  fireEvent.click(await screen.findByRole('button', { name: /^Get/ }))
  fireEvent.click(screen.getByRole('menuitem', { name: /Commit files only/ }))
}

/** Tab Alpha (wa) closed, then opened again from Open Repository's "Open Local Repository...". */
function closesAndOpensAgain(shell: ReturnType<typeof installFakeShell>) {
  shell
    .reply('close_repository', 'null')
    .reply('list_repositories', '[]')
    .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
    .reply('open_repository', JSON.stringify(repo('wa')))
}

async function mountWith(files: Record<string, FileEntry[]>, tabs = [repo('wa'), repo('wb')], active: string | null = 'wa') {
  const shell = installFakeShell()
  const backend = new Backend(shell, tabs, active)
  for (const [id, list] of Object.entries(files)) backend.files.set(id, list)
  render(<WorkspaceScreen />)
  return { shell, backend }
}

describe('WorkspaceScreen: tabs and loading', () => {
  afterEach(() => vi.useRealTimers())

  it('restores the tabs, activates the saved active tab without switching, and loads it on first activation', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(count(shell, 'switch_repository')).toBe(0)
    expect(shell.calls.find((c) => c.name === 'start_watching')?.args).toEqual({ path: '/work/wa' })
    expect(shell.calls.find((c) => c.name === 'get_repository_history')?.args).toEqual({ limit: 100, offset: 0, workspaceId: 'wa' })
    expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha')
  })

  it('without a saved active tab switches to the first tab of the active account; a re-authentication error leaves none active', async () => {
    const shell = installFakeShell()
    const tabs = [repo('wa', { account_key: 'srv|bob' }), repo('wb', { account_key: 'srv|ann' })]
    shell
      .reply('get_current_user', JSON.stringify({ username: 'ann', role: 'user' }))
      .reply('get_open_tabs', JSON.stringify({ tabs, active_tab_id: null, active_account: 'srv|ann' }))
      .fail('switch_repository', JSON.stringify({ code: 'ACCOUNT_REAUTH_REQUIRED', error: 'sign in', server_url: 'https://srv', username: 'ann' }))
    const raised = vi.fn()
    const stop = ui_event_bus.on('account-reauth-required', raised)
    render(<WorkspaceScreen />)
    await waitFor(() => expect(raised).toHaveBeenCalledWith({ serverUrl: 'https://srv', username: 'ann' }))
    stop()
    expect(shell.calls.find((c) => c.name === 'switch_repository')?.args).toEqual({ workspaceId: 'wb' })
    expect(screen.queryAllByRole('tab', { selected: true }).filter((t) => t.getAttribute('data-testid') === 'repository-tab')).toEqual([])
    expect(shell.names()).not.toContain('list_files')
  })

  it('until the saved tabs are read and the one to show is active, shows one loading state, never "No repository selected"', async () => {
    const noRepository = () => screen.queryByRole('heading', { name: 'No repository selected' })
    const loading = () => screen.queryByRole('status', { name: 'Loading workspace' })

    // No saved tabs: the loading state, then the way to open a repository.
    const empty = installFakeShell().reply('get_current_user', JSON.stringify({ username: 'ann', role: 'user' }))
    const tabsRead = empty.hold('get_open_tabs')
    const first = render(<WorkspaceScreen />)
    expect(loading()).not.toBeNull()
    expect(noRepository()).toBeNull()
    tabsRead.resolve(JSON.stringify({ tabs: [], active_tab_id: null, active_account: null }))
    await waitFor(() => expect(noRepository()).not.toBeNull())
    expect(loading()).toBeNull()
    first.unmount()

    // Tabs of the account just made active: loading until its tab is switched to, then the tab.
    const tabs = [repo('wa', { account_key: 'srv|bob' }), repo('wb', { account_key: 'srv|ann' })]
    const shell = installFakeShell()
    const backend = new Backend(shell, tabs, null)
    backend.files.set('wb', [entry('b.txt')])
    shell.reply('get_open_tabs', JSON.stringify({ tabs, active_tab_id: null, active_account: 'srv|ann' }))
    const switched = shell.hold('switch_repository')
    render(<WorkspaceScreen />)
    await screen.findByText('Alpha')
    await waitFor(() => expect(count(shell, 'switch_repository')).toBe(1))
    expect(loading()).not.toBeNull()
    expect(noRepository()).toBeNull()
    backend.current = 'wb'
    switched.resolve(JSON.stringify(tabs[1]))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(noRepository()).toBeNull()
  })

  it('after a switch to an account without tabs of its own, shows the other account\'s tabs and the way to open a repository', async () => {
    const shell = installFakeShell()
    shell
      .reply('get_current_user', JSON.stringify({ username: 'ann', role: 'user' }))
      .reply('get_open_tabs', JSON.stringify({ tabs: [repo('wa', { account_key: 'srv|bob' })], active_tab_id: null, active_account: 'srv|ann' }))
    render(<WorkspaceScreen />)
    // The tab shows first (with the loading state); the view says what to do
    // once the restore has ended, in a render of its own.
    expect(await screen.findByRole('heading', { name: 'No repository selected' })).toBeTruthy()
    expect(screen.getByText('Alpha')).toBeTruthy()
    expect(screen.getByText('Select or clone a repository to get started.')).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Open Repository' })).toBeTruthy()
    expect(screen.queryAllByRole('tab', { selected: true }).filter((t) => t.getAttribute('data-testid') === 'repository-tab')).toEqual([])
    expect(shell.names()).not.toContain('switch_repository')
    // The tab says whose it is; its click makes that account the active one, and says so.
    expect((await screen.findByTestId('account-dot')).getAttribute('title')).toBe('bob @ https://srv:8443')
    shell.reply('switch_repository', JSON.stringify(repo('wa', { account_key: 'srv|bob' }))).reply('list_local_files', '[]').reply('list_files', '[]')
    fireEvent.click(screen.getByText('Alpha'))
    expect(await screen.findByText('Now working as bob @ https://srv:8443')).toBeTruthy()
  })

  // demo's ShooterGame is repository 3 of server A; on server B, where dee works, 3 is "generated".
  const shooter = repo('wa', { id: 3, name: 'ShooterGame', server_url: 'https://a:8443', account_key: 'a_8443|demo', local_path: '/work/shooter' })
  it.each([
    { name: "only another server's tab has its id: a plain Clone", tabs: [shooter], open: null },
    {
      name: "the account's own tab and another server's with the same id: its own is the one open, and switched to",
      tabs: [
        shooter,
        repo('wb', { id: 3, name: 'generated', server_url: 'https://b:8443', account_key: 'b_8443|dee', local_path: '/work/generated' }),
        repo('wc', { id: 4, name: 'Other', server_url: 'https://b:8443', account_key: 'b_8443|dee', local_path: '/work/other' }),
      ],
      open: 'wb',
    },
  ])("Open Repository counts and switches to the listing account's tabs only: $name", async ({ tabs, open }) => {
    const shell = installFakeShell()
    shell
      .reply('get_current_user', JSON.stringify({ username: 'dee', role: 'user' }))
      .reply('get_open_tabs', JSON.stringify({ tabs, active_tab_id: open === null ? null : 'wc', active_account: 'b_8443|dee' }))
      .reply('list_repositories', JSON.stringify([{ id: 3, name: 'generated' }, { id: 4, name: 'Other' }]))
      .handle('switch_repository', (args) => JSON.stringify(tabs.find((t) => t.workspace_id === args.workspaceId)))
      .reply('list_local_files', '[]')
      .reply('list_files', '[]')
    render(<WorkspaceScreen />)
    await screen.findByText('ShooterGame')
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    const dialog = await screen.findByRole('dialog', { name: 'Open Repository' })
    const generated = await within(dialog).findByRole('listitem', { name: 'generated' })
    const switchButton = () => within(generated).queryByRole('button', { name: 'Switch to Open Tab' })
    if (open === null) {
      expect(within(generated).queryByText(/^Open/)).toBeNull()
      expect(switchButton()).toBeNull()
      expect(within(generated).getByRole('button', { name: 'Clone' })).toBeTruthy()
      // Nor is demo's folder offered to open as this repository.
      expect(within(generated).queryByRole('button', { name: 'Open' })).toBeNull()
      return
    }
    expect(within(generated).getByText('Open').textContent).toBe('Open')
    expect(within(generated).getByRole('button', { name: 'Clone New' })).toBeTruthy()
    const before = count(shell, 'switch_repository')
    fireEvent.click(switchButton() as HTMLElement)
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Open Repository' })).toBeNull())
    // Its own tab, never demo's.
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('generated'))
    expect(shell.calls.slice(before).filter((c) => c.name === 'switch_repository')).toEqual([{ name: 'switch_repository', args: { workspaceId: open } }])
    expect(screen.queryByText(/Now working as demo/)).toBeNull()
  })

  it.each([
    { answer: 'Keep files', closes: true },
    { answer: 'Cancel', closes: false },
  ])("with no tab active, a tab's close button asks at the press; $answer answers it", async ({ answer, closes }) => {
    const shell = installFakeShell()
    const tabs = [repo('wa', { account_key: 'srv|bob' }), repo('wb', { account_key: 'srv|bob' })]
    shell
      .reply('get_current_user', JSON.stringify({ username: 'ann', role: 'user' }))
      .reply('get_open_tabs', JSON.stringify({ tabs, active_tab_id: null, active_account: 'srv|ann' }))
      .reply('close_repository', 'null')
    render(<WorkspaceScreen />)
    await screen.findByRole('heading', { name: 'No repository selected' })
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    const dialog = screen.getByRole('dialog', { name: 'Close workspace' })
    expect(within(dialog).getByRole('heading').textContent).toBe('Close "Alpha"')
    // A second press while it is asked adds nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    expect(screen.getAllByRole('dialog', { name: 'Close workspace' })).toHaveLength(1)
    fireEvent.click(within(dialog).getByRole('button', { name: answer }))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull())
    if (closes) {
      await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
      expect(shell.calls.filter((c) => c.name === 'close_repository').map((c) => c.args)).toEqual([{ workspaceId: 'wa' }])
    } else expect(shell.names()).not.toContain('close_repository')
    expect(screen.getByText(closes ? 'Beta' : 'Alpha')).toBeTruthy()
    expect(shell.names()).not.toContain('switch_repository')
  })

  it('a reply that arrives after the user switched tabs lands in the tab that asked for it', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))

    backend.files.set('wa', [entry('a.txt'), entry('a2.txt')])
    backend.hold('list_files')
    fireEvent.click(screen.getByRole('button', { name: /Status/ }))
    await waitFor(() => expect(backend.held.get('list_files')).toHaveLength(1))
    fireEvent.click(screen.getByText('Beta'))

    // The switch waits for the call under way, so the backend cannot answer it for the other tab.
    await act(() => Promise.resolve())
    expect(count(shell, 'switch_repository')).toBe(0)
    backend.release('list_files')
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(backend.current).toBe('wb')

    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'a2.txt']))
  })

  it("another tab shows none of the engine tools of the tab before while its own project is detected, its list waits for it, and the first tab gets its own back", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    let detectedB: () => void = () => undefined
    const alpha = { project_name: 'Alpha', uproject_path: '/work/wa/Alpha.uproject', is_cpp: true, engine_association: '', engine_path: '/opt/UE_5.4' }
    shell.handle('detect_unreal_project', () =>
      backend.current === 'wa' ? JSON.stringify(alpha) : new Promise<string>((resolve) => (detectedB = () => resolve('null'))),
    )
    await screen.findByRole('group', { name: 'Unreal Engine tools' })
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(count(shell, 'detect_unreal_project')).toBe(2))
    await waitFor(() => expect(count(shell, 'get_changelists')).toBe(2))
    // Its first list waits for its project: the toolbar above it may still change.
    expect(fileRows()).toEqual([])
    expect(screen.getByText('Loading files...')).toBeTruthy()
    expect(screen.queryByRole('group', { name: 'Unreal Engine tools' })).toBeNull()
    await act(async () => {
      detectedB()
      await Promise.resolve()
    })
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(screen.queryByRole('group', { name: 'Unreal Engine tools' })).toBeNull()

    // Back on the first tab, its own tools come back with its project.
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await screen.findByRole('group', { name: 'Unreal Engine tools' })
  })

  it("a tab shown again shows its own engine tools at once, as they were, while its project is detected again", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    const project = (name: string, cpp: boolean) => ({ project_name: name, uproject_path: `/work/${name}.uproject`, is_cpp: cpp, engine_association: '', engine_path: '/opt/UE_5.4' })
    const later: Array<() => void> = []
    let holding = false
    shell.handle('detect_unreal_project', () => {
      const text = JSON.stringify(backend.current === 'wa' ? project('Alpha', true) : project('Beta', false))
      return holding ? new Promise<string>((resolve) => later.push(() => resolve(text))) : text
    })
    const tools = () => screen.queryByRole('group', { name: 'Unreal Engine tools' })
    const compile = () => tools()?.querySelector('button[title="Compile Project"]') ?? null
    await waitFor(() => expect(compile()).not.toBeNull())
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await waitFor(() => expect(tools()).not.toBeNull())
    expect(compile()).toBeNull()

    // Each detection after a switch waits: what shows meanwhile is the tab's own.
    holding = true
    const answer = async () => {
      await waitFor(() => expect(later).toHaveLength(1))
      await act(async () => {
        later.splice(0).forEach((reply) => reply())
        await Promise.resolve()
      })
    }
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(compile()).not.toBeNull()
    await answer()
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(tools()).not.toBeNull()
    expect(compile()).toBeNull()
    await answer()
    expect(compile()).toBeNull()
  })

  it("an engine folder chosen on one tab is that tab's, when another tab is shown by the answer", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    let engine = ''
    let holding = false
    const later: Array<() => void> = []
    shell
      .handle('detect_unreal_project', (args) => {
        const text =
          args.workspaceId === 'wa'
            ? JSON.stringify({ project_name: 'Alpha', uproject_path: '/work/wa/Alpha.uproject', is_cpp: true, engine_association: '', engine_path: engine })
            : 'null'
        return holding ? new Promise<string>((resolve) => later.push(() => resolve(text))) : text
      })
      .handle('set_unreal_engine_path', (args) => {
        if (args.workspaceId === 'wa') engine = String(args.enginePath)
        return 'null'
      })
    const chooser = shell.hold('plugin:dialog|open')
    const tools = () => screen.queryByRole('group', { name: 'Unreal Engine tools' })
    await waitFor(() => expect(tools()).not.toBeNull())
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Set Engine Path/ }))
    await waitFor(() => expect(shell.names()).toContain('plugin:dialog|open'))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    const detected = () => shell.calls.filter((c) => c.name === 'detect_unreal_project' && (c.args as { workspaceId?: string }).workspaceId === 'wa').length
    const before = detected()
    await act(async () => chooser.resolve(JSON.stringify('/opt/UE_5.4')))
    await waitFor(() => expect(detected()).toBe(before + 1))
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(shell.calls.find((c) => c.name === 'set_unreal_engine_path')?.args).toEqual({ enginePath: '/opt/UE_5.4', workspaceId: 'wa' })
    // The tab shown has no project: nothing of the first tab's shows on it.
    expect(tools()).toBeNull()

    // Back on the first tab, its tools show the engine at once, before its project is detected again.
    holding = true
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(within(tools() as HTMLElement).getByRole('button', { name: /Package/ }).getAttribute('title')).toBe('Package Game')
    await act(async () => later.splice(0).forEach((reply) => reply()))
  })

  it("a plug-in check of one tab that answers after another tab is shown asks about that tab's engine, and shows nothing on the other", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    const project = (name: string, engine: string) =>
      JSON.stringify({ project_name: name, uproject_path: `/work/${name}.uproject`, is_cpp: true, engine_association: '5.4', engine_path: engine })
    let answerAlpha: (json: string) => void = () => undefined
    shell
      .handle('detect_unreal_project', (args) => (args.workspaceId === 'wa' ? project('Alpha', '') : project('Beta', '/opt/UE_5.4')))
      .handle('ensure_ue_plugin', (args) =>
        args.uprojectPath === '/work/Alpha.uproject'
          ? new Promise<string>((resolve) => (answerAlpha = resolve))
          : JSON.stringify({ action: 'up_to_date', ue_version: '5.4', plugin_version: '1.2', message: '' }),
      )
      .reply('plugin:dialog|ask', 'true')
      .reply('plugin:dialog|open', JSON.stringify('/opt/UE_5.4'))
      .reply('set_unreal_engine_path', 'null')
    const plugin = () => within(screen.getByRole('group', { name: 'Unreal Engine tools' })).getAllByRole('button')[0]?.textContent
    await waitFor(() => expect(count(shell, 'ensure_ue_plugin')).toBe(1))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await waitFor(() => expect(plugin()).toContain('Plugin 1.2'))
    await act(async () => answerAlpha(JSON.stringify({ action: 'needs_engine_path', ue_version: '', plugin_version: null, message: 'Engine not found' })))
    await waitFor(() => expect(shell.names()).toContain('set_unreal_engine_path'))
    expect(shell.calls.find((c) => c.name === 'set_unreal_engine_path')?.args).toEqual({ enginePath: '/opt/UE_5.4', workspaceId: 'wa' })
    expect(plugin()).toContain('Plugin 1.2')
  })

  it("an editor launched on one tab that starts after another tab is shown is not said to run for the other", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .handle('detect_unreal_project', (args) =>
        JSON.stringify({ project_name: String(args.workspaceId), uproject_path: `/work/${String(args.workspaceId)}.uproject`, is_cpp: false, engine_association: '', engine_path: '/opt/UE_5.4' }),
      )
      .reply('is_unreal_editor_running', 'false')
    const launch = shell.hold('launch_unreal_editor')
    const editor = () => within(screen.getByRole('group', { name: 'Unreal Engine tools' })).getByTitle(/Unreal Editor/)
    await waitFor(() => expect(editor().textContent).toContain('Open Editor'))
    fireEvent.click(editor())
    await waitFor(() => expect(shell.calls.find((c) => c.name === 'launch_unreal_editor')?.args).toEqual({ workspaceId: 'wa' }))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await waitFor(() => expect(editor().textContent).toContain('Open Editor'))
    await act(async () => launch.resolve('null'))
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(editor().textContent).toContain('Open Editor')
  })

  it("keeps each tab's opened folders through a visit to another view and to another tab", async () => {
    await mountWith({ wa: [entry('Content/a.uasset'), entry('Source/b.cpp'), entry('c.txt')], wb: [entry('Maps/m.umap')] })
    await waitFor(() => expect(fileRows()).toEqual(['Content(1)', 'Source(1)', 'c.txt']))
    const expand = (name: string) => {
      const row = screen.getAllByTestId('file-row').find((r) => r.textContent?.includes(name)) as HTMLElement
      fireEvent.click(within(row).getByRole('button', { name: 'Expand' }))
    }
    const view = (name: string) => fireEvent.click(within(screen.getByRole('tablist', { name: 'Views' })).getByRole('tab', { name: new RegExp(name) }))
    expand('Content')
    const opened = ['Content(1)', 'Content/a.uasset', 'Source(1)', 'c.txt']
    expect(fileRows()).toEqual(opened)
    for (const other of ['History', 'Pending']) {
      view(other)
      await waitFor(() => expect(fileRows()).toEqual([]))
      view('Files')
      expect(fileRows()).toEqual(opened)
    }
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['Maps(1)']))
    expand('Maps')
    expect(fileRows()).toEqual(['Maps(1)', 'Maps/m.umap'])
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(opened))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['Maps(1)', 'Maps/m.umap']))
  })

  it("keeps a tab's opened folders through a visit to another screen, and forgets them with the tab", async () => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry('Content/a.uasset'), entry('c.txt')])
    shell.reply('close_repository', 'null')
    const memory = new TabMemory()
    const visit = () =>
      render(
        <TabMemoryContext.Provider value={memory}>
          <WorkspaceScreen />
        </TabMemoryContext.Provider>,
      )
    const first = visit()
    await waitFor(() => expect(fileRows()).toEqual(['Content(1)', 'c.txt']))
    const row = screen.getAllByTestId('file-row').find((r) => r.textContent?.includes('Content')) as HTMLElement
    fireEvent.click(within(row).getByRole('button', { name: 'Expand' }))
    expect(fileRows()).toEqual(['Content(1)', 'Content/a.uasset', 'c.txt'])
    first.unmount()
    visit()
    await waitFor(() => expect(fileRows()).toEqual(['Content(1)', 'Content/a.uasset', 'c.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    await waitFor(() => expect(memory.folders.has('wa')).toBe(false))
  })

  it('a pending-sync count asked for one tab is not shown on another', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    let first = true
    let release: (() => void) | undefined
    shell.handle('check_pending_sync', () => {
      if (!first) return '0'
      first = false
      return new Promise((resolve) => (release = () => resolve('7')))
    })
    fireEvent.click(screen.getByRole('button', { name: /Status/ }))
    await waitFor(() => expect(release).toBeDefined())
    fireEvent.click(screen.getByText('Beta'))
    release?.()
    await waitFor(() => expect(backend.current).toBe('wb'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(screen.queryByTestId('sync-badge')).toBeNull()
  })

  it('reloads the file list once, 300 ms after the last of a burst of file-system changes', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const before = count(shell, 'list_files')
    act(() => {
      shell.emit('fs-changed', null)
      vi.advanceTimersByTime(200)
      shell.emit('fs-changed', null)
      vi.advanceTimersByTime(299)
    })
    expect(count(shell, 'list_files')).toBe(before)
    await act(async () => {
      vi.advanceTimersByTime(1)
      await Promise.resolve()
    })
    expect(count(shell, 'list_files')).toBe(before + 1)
  })

  it('detects the project again after a change on disk to its project file or sources, and only then', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    const project = (cpp: boolean) =>
      JSON.stringify({ project_name: 'Alpha', uproject_path: '/work/wa/Alpha.uproject', is_cpp: cpp, engine_association: '', engine_path: '/opt/UE_5.4' })
    let cpp = false
    shell.handle('detect_unreal_project', () => project(cpp))
    await screen.findByRole('group', { name: 'Unreal Engine tools' })
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))
    const compile = () => screen.queryByTitle('Compile Project')
    expect(compile()).toBeNull()
    const detections = count(shell, 'detect_unreal_project')
    // A C++ module is added on disk. A burst elsewhere asks nothing of the
    // project; one that touched its file or sources detects it once.
    cpp = true
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await act(async () => {
      shell.emit('fs-changed', null)
      vi.advanceTimersByTime(300)
      await Promise.resolve()
    })
    expect(count(shell, 'detect_unreal_project')).toBe(detections)
    await act(async () => {
      shell.emit('fs-changed', { project_changed: true })
      vi.advanceTimersByTime(100)
      shell.emit('fs-changed', null)
      vi.advanceTimersByTime(300)
      for (let k = 0; k < 10; k++) await Promise.resolve()
    })
    expect(count(shell, 'detect_unreal_project')).toBe(detections + 1)
    expect(compile()).not.toBeNull()
  })

  it('a file list asked for before another that is already shown never replaces it', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))
    backend.hold('list_files')
    fireEvent.click(screen.getByRole('button', { name: /Status/ }))
    await waitFor(() => expect(backend.held.get('list_files')).toHaveLength(1))
    // A file appears; the reload after the change on disk answers first.
    backend.files.set('wa', [entry('a.txt'), entry('b.txt')])
    act(() => shell.emit('fs-changed', null))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    await act(async () => {
      backend.release('list_files')
      for (let k = 0; k < 10; k++) await Promise.resolve()
    })
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))
    expect(fileRows()).toEqual(['a.txt', 'b.txt'])
  })

  it('polls the pending-sync count every 30 s, and starts the wait again when the active tab changes', async () => {
    const every = vi.spyOn(window, 'setInterval')
    const stop = vi.spyOn(window, 'clearInterval')
    const polls = () => every.mock.calls.map((call, index) => ({ call, id: every.mock.results[index]?.value as number })).filter(({ call }) => call[1] === 30_000)
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(polls()).toHaveLength(1))
    shell.reply('check_pending_sync', '120')
    const [first] = polls()
    act(() => (first?.call[0] as () => void)())
    await waitFor(() => expect(screen.getByTestId('sync-badge').textContent).toBe('99+'))
    expect(screen.getByRole('button', { name: /Sync/ }).getAttribute('title')).toBe('Sync (120 files available)')

    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(polls()).toHaveLength(2))
    expect(stop).toHaveBeenCalledWith(first?.id)
    every.mockRestore()
    stop.mockRestore()
  })

  it('a vanished workspace folder shows the missing-folder view, whose button closes the tab and deletes nothing', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    shell.fail('list_files', JSON.stringify({ code: 'WORKSPACE_FOLDER_MISSING', error: 'Workspace folder is missing: /work/wa' }))
    shell.reply('close_repository', 'null')
    await screen.findByText('Dossier du workspace introuvable')
    expect(screen.getByText('/work/wa')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: "Retirer l'onglet" }))
    await screen.findByText('No repository selected')
    expect(shell.calls.find((c) => c.name === 'close_repository')?.args).toEqual({ workspaceId: 'wa' })
    expect(shell.names()).not.toContain('delete_workspace')
  })

  it('a failed server list keeps the local scan', async () => {
    const { shell } = await mountWith({ wa: [entry('local.txt', { status: 'local', sync_status: 'pending', version: 0 })] }, [repo('wa')])
    shell.fail('list_files', JSON.stringify({ code: 'NETWORK', error: 'down' }))
    await waitFor(() => expect(count(shell, 'get_changelists')).toBe(1))
    await waitFor(() => expect(fileRows()).toEqual(['local.txt']))
  })

  it('closing the active tab of several keeps the files and activates the last tab', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell.reply('close_repository', 'null')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    const dialog = await screen.findByRole('dialog', { name: 'Close workspace' })
    expect(within(dialog).getByText('Close "Alpha"')).toBeTruthy()
    const accountsChanged = vi.fn()
    const stop = ui_event_bus.on('accounts-changed', accountsChanged)
    fireEvent.click(within(dialog).getByRole('button', { name: 'Keep files' }))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(backend.current).toBe('wb')
    expect(screen.queryByText('Alpha')).toBeNull()
    // The side bar's count of the account's open tabs is read again.
    expect(accountsChanged).toHaveBeenCalled()
    stop()
  })

  const EDITED_HERE = { is_locked: true, status: 'locked', sync_status: 'modified', modified: true }
  it.each([
    {
      name: 'a checked-out file edited here',
      tab: [entry('Content/Maps/Main.umap', EDITED_HERE), entry('b.txt')],
      look: [{ path: 'Content/Maps/Main.umap', what: 'checked out, edited' }],
      told: ['Content/Maps/Main.umap — checked out, edited'],
      button: 'Delete with 1 file not checked in',
    },
    {
      name: 'an edit and a new file made since the tab listed its files',
      tab: [entry('a.txt'), entry('b.txt')],
      look: [
        { path: 'a.txt', what: 'edited' },
        { path: 'new.txt', what: 'new' },
      ],
      told: ['a.txt — edited', 'new.txt — new'],
      button: 'Delete with 2 files not checked in',
    },
    {
      name: 'a failed look: what the tab knows, and no stamp',
      tab: [entry('Content/Maps/Main.umap', EDITED_HERE), entry('b.txt')],
      look: null,
      told: ['Content/Maps/Main.umap — checked out, edited'],
      button: 'Delete with 1 file not checked in',
    },
    { name: 'nothing', tab: [entry('a.txt')], look: [], told: [], button: 'Delete workspace' },
  ])('"Delete workspace" names the work not checked in that it loses, and carries what it showed: $name', async ({ tab, look, told, button }) => {
    const { shell } = await mountWith({ wa: tab, wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(tab.map((f) => (f.path.includes('/') ? 'Content(1)' : f.path))))
    const looked = shell.hold('delete_workspace_at_risk')
    shell.reply('delete_workspace', 'null')
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    const dialog = screen.getByRole('dialog', { name: 'Close workspace' })
    const deleteButton = () => within(dialog).getAllByRole('button').find((b) => b.textContent?.startsWith('Delete')) as HTMLButtonElement
    // Not while the folder is looked at: a press would lose what the look finds.
    expect(deleteButton().disabled).toBe(true)
    expect(within(dialog).getByRole('button', { name: 'Keep files' }).hasAttribute('disabled')).toBe(false)
    if (look === null) await act(async () => looked.reject(JSON.stringify({ error: 'File error: Permission denied', code: 'FILE_ERROR' })))
    else await act(async () => looked.resolve(JSON.stringify(deletion_asked(look))))
    expect(shell.calls.filter((c) => c.name === 'delete_workspace_at_risk').at(-1)?.args).toEqual({ workspaceId: 'wa' })
    await waitFor(() => expect(deleteButton().disabled).toBe(false))
    expect(deleteButton().textContent).toBe(button)
    // The question's own words stay; what is lost is said beside them.
    expect(dialog.textContent).toContain('the repository on the server is not affected and can be cloned again')
    expect(within(dialog).queryAllByRole('listitem').map((li) => li.textContent)).toEqual(told)
    if (look === null) expect(dialog.textContent).toContain('Permission denied')
    fireEvent.click(deleteButton())
    // The deletion carries the stamps of what the question showed (none after a failed look: the backend then refuses
    // wherever work not checked in is at stake).
    const shown = look === null || look.length === 0 ? {} : agreed(look.map((w) => w.path))
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'delete_workspace').map((c) => c.args)).toEqual([{ workspaceId: 'wa', ...shown }]))
  })

  it('a deletion refused for work the question did not show looks again, names it, and the next press carries it', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt'), entry('b.txt')], wb: [entry('b.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    const first = [{ path: 'a.txt', what: 'edited' }]
    const second = [...first, { path: 'saved-meanwhile.txt', what: 'new' }]
    let looks = 0
    shell.handle('delete_workspace_at_risk', () => JSON.stringify(deletion_asked(++looks === 1 ? first : second)))
    const refusal = 'Not deleted: 1 file holds work that is not checked in and was not shown when you were asked: saved-meanwhile.txt (new)'
    let deletions = 0
    shell.handle('delete_workspace', () => {
      if (++deletions === 1) throw JSON.stringify({ code: 'UNSHOWN_WORK', error: refusal })
      return 'null'
    })
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    const dialog = screen.getByRole('dialog', { name: 'Close workspace' })
    fireEvent.click(await enabled(dialog, 'Delete with 1 file not checked in'))
    // Told why, in the question, which names what it did not show before.
    await waitFor(() => expect(within(dialog).getByText(refusal)).toBeTruthy())
    await waitFor(() => expect(within(dialog).queryAllByRole('listitem').map((li) => li.textContent)).toEqual(['a.txt — edited', 'saved-meanwhile.txt — new']))
    expect(screen.getByText('Alpha')).toBeTruthy()
    fireEvent.click(await enabled(dialog, 'Delete with 2 files not checked in'))
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    expect(shell.calls.filter((c) => c.name === 'delete_workspace').map((c) => c.args)).toEqual([
      { workspaceId: 'wa', ...agreed(['a.txt']) },
      { workspaceId: 'wa', ...agreed(['a.txt', 'saved-meanwhile.txt']) },
    ])
  })

  it('tabs of one repository are told apart by their folder, in the name and the tooltip, and so in every text that names the tab', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt', { is_locked: true, status: 'locked', modified: true })] }, [repo('wa'), repo('wb', { name: 'Alpha' })])
    shell
      .reply('sync_paths_at_risk', asked(['b.txt']))
      .reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [], failed: [], kept: ['b.txt'], kept_stamps: stamped(['b.txt']) }))
    const tabs = await screen.findAllByTestId('repository-tab')
    expect(tabs.map((t) => [t.textContent, t.getAttribute('title')])).toEqual([
      ['Alpha', '/work/wa'],
      ['Alpha (wb)', '/work/wb'],
    ])
    fireEvent.click(screen.getByText('Alpha (wb)'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    const named = (dialog: HTMLElement) => within(dialog).getByTitle('Alpha (wb)')
    // The Files view's check-in dialog.
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    const checkin = screen.getByRole('dialog', { name: 'Checkin Files' })
    expect(named(checkin).textContent).toBe('1 file from Alpha (wb)')
    fireEvent.click(within(checkin).getByRole('button', { name: 'Cancel' }))
    // The Force Sync question.
    fireEvent.contextMenu(screen.getAllByTestId('file-row')[0] as HTMLElement, { clientX: 10, clientY: 10 })
    fireEvent.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Sync' }))
    const force = await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(named(force)).toBeTruthy()
    fireEvent.click(await enabled(force, 'Force Sync 1 file'))
    // The kept files' question.
    expect(named(await screen.findByRole('dialog', { name: 'Local changes kept' }))).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Keep mine' }))
    // The close question.
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha (wb)' }))
    expect(within(await screen.findByRole('dialog', { name: 'Close workspace' })).getByRole('heading').textContent).toBe('Close "Alpha (wb)"')
  })

  it.each([
    ['a copy named as its repository by default', [{}, { workspace_name: 'Alpha', local_path: '/work/Alpha copy/' }], ['Alpha', 'Alpha (Alpha copy)']],
    ['a folder of the same name: a number', [{}, { local_path: 'C:\\games\\Alpha' }, { local_path: '/x/Alpha' }], ['Alpha', 'Alpha (2)', 'Alpha (3)']],
    ['a name the user gave stays as given', [{ workspace_name: 'Mine' }, { workspace_name: 'Mine', local_path: '/work/wb' }], ['Mine', 'Mine']],
    ['a default name meeting a given one later in the row', [{}, { workspace_name: 'Alpha (wb)' }, { local_path: '/work/wb' }], ['Alpha', 'Alpha (wb)', 'Alpha (2)']],
    ['different repositories', [{}, { name: 'Beta' }], ['Alpha', 'Beta']],
  ] as [string, Partial<Repository>[], string[]][])('names tabs apart: %s', (_, overs, names) => {
    const tabs = overs.map((over, i) => fresh_tab(repo(['wa', 'wb', 'wc'][i] ?? 'wx', { name: 'Alpha', local_path: '/work/wa', ...over })))
    expect(tab_views(tabs, null).map((v) => v.name)).toEqual(names)
  })

  it("shows account marks while tabs of two accounts are open, or only another account's tabs", () => {
    const one = [fresh_tab(repo('wa')), fresh_tab(repo('wb'))]
    expect(tab_views(one, null).map((v) => v.accountColor)).toEqual([undefined, undefined])
    expect(tab_views(one, null, 'srv_8443|ann').map((v) => v.accountColor)).toEqual([undefined, undefined])
    // The active account has no tab of its own: each tab says whose it is, and that a click makes that account active.
    expect(tab_views(one, null, 'other_9000|bob').map((v) => v.accountTitle)).toEqual(['ann @ https://srv:8443', 'ann @ https://srv:8443'])
    const two = [fresh_tab(repo('wa')), fresh_tab(repo('wb', { account_key: 'other_9000|bob', server_url: 'https://other:9000' }))]
    expect(tab_views(two, 'wb').map((v) => [v.accountTitle, v.isUploading])).toEqual([
      ['ann @ https://srv:8443', false],
      ['bob @ https://other:9000', true],
    ])
  })
})

describe('WorkspaceScreen: file operations', () => {
  const openMenuOn = async (path: string) => {
    const row = (await screen.findAllByTestId('file-row')).find((r) => r.getAttribute('data-path') === path)
    if (row === undefined) throw new Error(`no row ${path}`)
    fireEvent.contextMenu(row, { clientX: 10, clientY: 10 })
    return screen.findByRole('menu')
  }

  it.each([
    {
      name: 'the engine folder chosen from the menu',
      held: 'set_unreal_engine_path',
      start: () => {
        fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
        fireEvent.click(screen.getByRole('menuitem', { name: /Set Engine Path/ }))
      },
    },
    {
      name: "the look for the files at risk of a file's Sync",
      held: 'sync_paths_at_risk',
      start: async () => fireEvent.click(within(await openMenuOn('a.txt')).getByRole('menuitem', { name: 'Sync' })),
    },
  ])('a failure of $name on one tab, after another tab is shown, is told on its own tab', async ({ held, start }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .handle('detect_unreal_project', (args) =>
        args.workspaceId === 'wa'
          ? JSON.stringify({ project_name: 'Alpha', uproject_path: '/work/wa/Alpha.uproject', is_cpp: false, engine_association: '', engine_path: '/opt/UE_5.4' })
          : 'null',
      )
      .reply('plugin:dialog|open', JSON.stringify('/opt/UE_5.5'))
    const call = shell.hold(held)
    await screen.findByRole('group', { name: 'Unreal Engine tools' })
    await start()
    await waitFor(() => expect(shell.names()).toContain(held))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await act(async () => call.reject(JSON.stringify({ error: 'The disk went away' })))
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(screen.queryByText('The disk went away')).toBeNull()
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(screen.getByRole('alert').textContent).toBe('The disk went away')
  })

  it("a notice told on a hidden tab waits for its tab, however long, and goes a few seconds after it shows", async () => {
    const timers = vi.spyOn(window, 'setTimeout')
    const expire = () => act(() => timers.mock.calls.filter((c) => c[1] === NOTICE_MS).forEach((c) => (c[0] as () => void)()))
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    const call = shell.hold('sync_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(within(await openMenuOn('a.txt')).getByRole('menuitem', { name: 'Sync' }))
    await waitFor(() => expect(shell.names()).toContain('sync_paths_at_risk'))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await act(async () => call.reject(JSON.stringify({ error: 'The disk went away' })))
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expire()
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(screen.getByRole('alert').textContent).toBe('The disk went away')
    expire()
    expect(screen.queryByText('The disk went away')).toBeNull()
    timers.mockRestore()
  })

  it("the timeline dialog keeps to the tab it was opened for when another tab is shown behind it", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('a.txt')] })
    shell.reply('get_file_history', '[]')
    fireEvent.click(within(await openMenuOn('a.txt')).getByRole('menuitem', { name: 'Timeline & diff…' }))
    await screen.findByRole('dialog', { name: 'Timeline & diff: a.txt' })
    const asked = () => shell.calls.filter((c) => c.name === 'get_file_history').map((c) => (c.args as { workspaceId?: string }).workspaceId)
    await waitFor(() => expect(asked()).toEqual(['wa']))
    // The page behind is inert in a browser; here the press still lands, as a tab switch from elsewhere would.
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    await new Promise((r) => setTimeout(r, 50))
    expect(asked()).toEqual(['wa'])
  })

  // The files at risk come from the backend, which reads the workspace and
  // the server's locks: the rows of the first quick listing or of a failed
  // server list say nothing of check-outs or edits.
  it.each([
    { name: 'a checked-out, edited file', row: { is_locked: true, status: 'locked', modified: true } },
    { name: 'a row of the first quick listing', row: { status: 'local', sync_status: 'pending', modified: false } },
    { name: 'a row left by a failed server list', row: { status: 'tracked', sync_status: 'synced', modified: false } },
  ])('"Sync" of $name the backend names at risk asks first; cancelling syncs nothing', async ({ row }) => {
    const { shell } = await mountWith({ wa: [entry('mine.txt', row), entry('plain.txt')] }, [repo('wa')])
    shell.reply('sync_paths_at_risk', asked(['mine.txt']))
    shell.reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['mine.txt'] }))
    fireEvent.click(within(await openMenuOn('mine.txt')).getByRole('menuitem', { name: 'Sync' }))
    const ask = await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(ask.textContent).toContain('This will overwrite 1 selected file(s) with the server version and give back your locks on them.')
    expect(shell.calls.find((c) => c.name === 'sync_paths_at_risk')?.args).toEqual({ paths: ['mine.txt'], workspaceId: 'wa' })
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Force Sync' })).toBeNull())
    expect(shell.names()).not.toContain('sync_files')

    fireEvent.click(within(await openMenuOn('mine.txt')).getByRole('menuitem', { name: 'Sync' }))
    fireEvent.click(await enabled(await screen.findByRole('dialog', { name: 'Force Sync' }), 'Force Sync 1 file'))
    await screen.findByText('Force sync complete: 1 file updated')
    expect(shell.calls.find((c) => c.name === 'sync_files')?.args).toEqual({ paths: ['mine.txt'], force: true, ...agreed(['mine.txt']), workspaceId: 'wa' })
  })

  // The question comes after the look at the workspace answers (seconds in a
  // large one): the user has gone on typing meanwhile, and keeps the keys.
  it('the question of a file\'s Sync, put up when the look answers, leaves the keys in "Search files": no key reaches its buttons', async () => {
    const { shell } = await mountWith({ wa: [entry('mine.txt', { is_locked: true, status: 'locked', modified: true }), entry('plain.txt')] }, [repo('wa')])
    const look = shell.hold('sync_paths_at_risk')
    shell.reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['mine.txt'] }))
    fireEvent.click(within(await openMenuOn('mine.txt')).getByRole('menuitem', { name: 'Sync' }))
    await waitFor(() => expect(shell.names()).toContain('sync_paths_at_risk'))
    const search = screen.getByRole('textbox', { name: 'Search files' }) as HTMLInputElement
    act(() => search.focus())
    const type = (text: string) => {
      for (const key of text) {
        fireEvent.keyDown(document.activeElement ?? document.body, { key })
        if (document.activeElement === search) fireEvent.change(search, { target: { value: search.value + key } })
      }
    }
    type('t')
    await act(async () => look.resolve(asked(['mine.txt'])))
    const ask = await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(document.activeElement).toBe(search)
    type('ree')
    expect(search.value).toBe('tree')
    // Space and Enter meant for the search box find no button of the question.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: ' ' })
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Enter' })
    expect(ask.contains(document.activeElement)).toBe(false)
    // Tab goes to the question's box, not to a button.
    fireEvent.keyDown(search, { key: 'Tab' })
    expect(document.activeElement).toBe(ask)
    expect(screen.getByRole('dialog', { name: 'Force Sync' })).toBe(ask)
    expect(shell.names()).not.toContain('sync_files')
  })

  // Keys typed into the field holding the focus, each landing where the focus is as a real key does.
  const typeKeys = (text: string) => {
    for (const key of text) {
      const at = document.activeElement ?? document.body
      fireEvent.keyDown(at, { key })
      if (at instanceof HTMLTextAreaElement || at instanceof HTMLInputElement) fireEvent.change(at, { target: { value: at.value + key } })
    }
  }
  const MINE = { is_locked: true, status: 'locked', modified: true }
  /** Sync pressed on the toolbar, its reply held by the test. */
  const syncHeld = async (shell: FakeShell) => {
    const reply = shell.hold('sync_files')
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(shell.names()).toContain('sync_files'))
    return reply
  }

  it("a message typed in the Files view's check-in dialog while a sync's progress comes up by itself and goes keeps every letter", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)] }, [repo('wa')])
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    const sync = await syncHeld(shell)
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    const checkin = screen.getByRole('dialog', { name: 'Checkin Files' })
    const box = within(checkin).getByLabelText('Commit message') as HTMLTextAreaElement
    expect(document.activeElement).toBe(box)
    typeKeys('Fix ')
    act(() => shell.emit('download-progress', download_progress('wa', 1, 3)))
    const progress = screen.getByRole('dialog', { name: 'Downloading Files...' })
    typeKeys('the ')
    act(() => shell.emit('download-progress', download_progress('wa', 2, 3)))
    typeKeys('crash')
    expect(progress.contains(document.activeElement)).toBe(false)
    await act(async () => sync.resolve(JSON.stringify({ downloaded: 3, removed: 0, downloaded_paths: [] })))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Downloading Files...' })).toBeNull())
    typeKeys(' in map')
    expect(box.value).toBe('Fix the crash in map')
    expect(shell.names()).not.toContain('checkin_files')
  })

  it.each([
    { name: "Shift before a capital in a card's message", view: /Pending/, at: () => screen.getByLabelText('Commit message'), key: { key: 'Shift', shiftKey: true }, stays: true },
    { name: "an arrow in a card's message", view: /Pending/, at: () => screen.getByLabelText('Commit message'), key: { key: 'ArrowLeft' }, stays: true },
    { name: 'an arrow in the file list', view: /Files/, at: () => screen.getByRole('button', { name: 'Expand' }), key: { key: 'ArrowDown' }, stays: false },
  ])("$name, in the moment a sync's reply puts up the question of the files it kept, leaves the question unasked: no key reaches its buttons", async ({ view, at, key, stays }) => {
    const { shell } = await mountWith({ wa: [entry('Maps/a.umap', MINE)] }, [repo('wa')])
    await waitFor(() => expect(fileRows()).toEqual(['Maps(1)']))
    const sync = await syncHeld(shell)
    fireEvent.click(screen.getByRole('tab', { name: view }))
    const focused = await waitFor(at)
    act(() => focused.focus())
    // The key, then the reply: every answer the page waits for after it is given at once, so the question is drawn before the next task.
    await act(async () => {
      fireEvent.keyDown(focused, key)
      sync.resolve(JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [], failed: [], kept: ['Maps/a.umap'], kept_stamps: stamped(['Maps/a.umap']) }))
    })
    const question = screen.getByRole('dialog', { name: 'Local changes kept' })
    expect(document.activeElement).toBe(stays ? focused : question)
    // Space and Enter find no button of the question.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: ' ' })
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Enter' })
    expect(question.contains(document.activeElement) && document.activeElement !== question).toBe(false)
    expect(screen.getByRole('dialog', { name: 'Local changes kept' })).toBe(question)
  })

  it("a result shows over the view where it was pressed and goes after a few seconds; a notice stays with its tab", async () => {
    const timers = vi.spyOn(window, 'setTimeout')
    const expire = () => act(() => timers.mock.calls.filter((c) => c[1] === NOTICE_MS).forEach((c) => (c[0] as () => void)()))
    const { shell, backend } = await mountWith({ wa: [entry('keep.txt', { is_locked: true, status: 'locked' })], wb: [entry('b.txt')] })
    shell.reply('checkin_files', 'null').reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [] }))
    await waitFor(() => expect(fileRows()).toEqual(['keep.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    const card = await screen.findByRole('article', { name: 'Changelist Default' })
    fireEvent.click(within(card).getByRole('button', { name: 'Select all in this changelist' }))
    fireEvent.change(within(card).getByLabelText('Commit message'), { target: { value: 'done' } })
    fireEvent.click(within(card).getByRole('button', { name: 'Checkin Selected' }))
    // On the Pending tab, where the check-in was pressed.
    expect((await screen.findByText('1 file checked in.')).closest('[role=status]')).not.toBeNull()
    expect(screen.getByRole('tab', { name: /Pending/ }).getAttribute('aria-selected')).toBe('true')
    expire()
    expect(screen.queryByText('1 file checked in.')).toBeNull()

    // The sync's notice is the tab's: another tab shown shows none of it.
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    const sync = await screen.findByText('Sync: already up to date')
    // At the view's foot, away from the fields at the top of a view (the Files view's search) where the user may be typing.
    const layer = screen.getByTestId('notice-layer')
    expect(layer.contains(sync)).toBe(true)
    expect(layer.className.split(' ').filter((c) => /^(top|bottom|inset-y)-/.test(c))).toEqual(['bottom-3'])
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    expect(screen.queryByText('Sync: already up to date')).toBeNull()
    timers.mockRestore()
  })

  it('a revert keeps an edited copy shown as modified and an unedited one as tracked while the list reloads', async () => {
    const mine = { is_locked: true, status: 'locked' }
    const { shell, backend } = await mountWith(
      { wa: [entry('edited.txt', { ...mine, sync_status: 'modified', modified: true }), entry('plain.txt', mine)] },
      [repo('wa')],
    )
    shell.reply('revert_files', 'null')
    const badge = (path: string) => screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === path)?.children[1]?.textContent
    await waitFor(() => expect(fileRows()).toEqual(['edited.txt', 'plain.txt']))
    backend.hold('list_files')
    for (const path of ['edited.txt', 'plain.txt']) {
      fireEvent.click(within(await openMenuOn(path)).getByRole('menuitem', { name: 'Revert' }))
      await waitFor(() => expect(backend.held.get('list_files')?.length).toBe(1))
      expect(badge(path)).toBe(path === 'edited.txt' ? 'modified' : 'tracked')
      backend.release('list_files')
      backend.hold('list_files')
    }
    backend.release('list_files')
  })

  it('"Sync" of files the backend finds nothing at risk in runs at once, whatever the rows say', async () => {
    const { shell } = await mountWith({ wa: [entry('plain.txt', { sync_status: 'modified' })] }, [repo('wa')])
    shell.reply('sync_paths_at_risk', asked([]))
    shell.reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [] }))
    fireEvent.click(within(await openMenuOn('plain.txt')).getByRole('menuitem', { name: 'Sync' }))
    await screen.findByText('Force sync: already up to date')
    expect(screen.queryByRole('dialog', { name: 'Force Sync' })).toBeNull()
    expect(shell.calls.find((c) => c.name === 'sync_files')?.args).toEqual({ paths: ['plain.txt'], force: true, workspaceId: 'wa' })
  })

  it('"Download" of a server-only file the user has locked elsewhere asks before giving up the lock', async () => {
    const { shell } = await mountWith({ wa: [entry('far.uasset', { is_locked: true, sync_status: 'server_only' })] }, [repo('wa')])
    shell.reply('sync_paths_at_risk', asked(['far.uasset']))
    shell.reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['far.uasset'] }))
    const row = (await screen.findAllByTestId('file-row'))[0]
    fireEvent.click(row as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Download' }))
    await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(shell.names()).not.toContain('sync_files')
  })

  // A lock the user holds for another workspace's check-out is released by
  // a revert here only after the Force Unlock question, which names it; the
  // file checked out here goes either way, and with no question.
  it.each([
    { answer: false, sent: { paths: ['here.txt'], workspaceId: 'wa' } },
    { answer: true, sent: { paths: ['far.uasset', 'here.txt'], releaseElsewhere: ['far.uasset'], workspaceId: 'wa' } },
  ])('"Revert" of a file locked by the user in another workspace asks first (answer: $answer)', async ({ answer, sent }) => {
    const { shell } = await mountWith(
      { wa: [entry('here.txt', { is_locked: true, status: 'locked' }), entry('far.uasset', { is_locked: true, status: 'tracked' })] },
      [repo('wa')],
    )
    shell.reply('revert_files', 'null')
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(answer)
    await waitFor(() => expect(fileRows()).toEqual(['far.uasset', 'here.txt']))
    for (const row of screen.getAllByTestId('file-row')) fireEvent.click(row, { ctrlKey: true })
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Revert' }))
    await waitFor(() => expect(shell.names()).toContain('revert_files'))
    const questions = asked.mock.calls.map((c) => c[0])
    asked.mockRestore()
    expect(questions).toEqual([
      'Force unlock "far.uasset"?\n\nThis will release the lock. Any unsaved changes in the other workspace will be lost.',
    ])
    expect(shell.calls.filter((c) => c.name === 'revert_files').map((c) => c.args)).toEqual([sent])
  })

  it('a refused "Checkout" says why and leaves the row as it was', async () => {
    const refusal = 'Lock error: far.uasset is checked out by you in another workspace; check it in or revert it there first'
    const { shell } = await mountWith({ wa: [entry('far.uasset')] }, [repo('wa')])
    shell.fail('checkout_files', JSON.stringify({ code: 'LOCK_ERROR', error: refusal }))
    fireEvent.click(within(await openMenuOn('far.uasset')).getByRole('menuitem', { name: 'Checkout' }))
    await screen.findByText(refusal)
    expect(shell.calls.find((c) => c.name === 'checkout_files')?.args).toEqual({ paths: ['far.uasset'], workspaceId: 'wa' })
    expect(screen.queryByText('checked out')).toBeNull()
  })

  it('a "Checkout" that takes only some files names the others on its tab and leaves their rows as they were', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('far.uasset'), entry('mine.uasset'), entry('theirs.uasset')] }, [repo('wa')])
    shell.reply('checkout_files', JSON.stringify({ locked_by_others: ['theirs.uasset'], held_elsewhere: ['far.uasset'] }))
    const badge = (path: string) => screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === path)?.children[1]?.textContent
    await waitFor(() => expect(fileRows()).toEqual(['far.uasset', 'mine.uasset', 'theirs.uasset']))
    backend.hold('list_files')
    for (const row of screen.getAllByTestId('file-row')) fireEvent.click(row, { ctrlKey: true })
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkout' }))
    await screen.findByText('Not checked out: 1 file locked by another user: theirs.uasset; 1 file checked out by you in another workspace: far.uasset')
    await waitFor(() => expect(backend.held.get('list_files')?.length).toBe(1))
    expect(['far.uasset', 'mine.uasset', 'theirs.uasset'].map(badge)).toEqual(['tracked', 'checked out', 'tracked'])
    backend.release('list_files')
  })

  it('"Revert" of files checked out here asks nothing', async () => {
    const { shell } = await mountWith({ wa: [entry('here.txt', { is_locked: true, status: 'locked' })] }, [repo('wa')])
    shell.reply('revert_files', 'null')
    const asked = vi.spyOn(window, 'confirm')
    fireEvent.click(within(await openMenuOn('here.txt')).getByRole('menuitem', { name: 'Revert' }))
    await waitFor(() => expect(shell.names()).toContain('revert_files'))
    const questions = asked.mock.calls.length
    asked.mockRestore()
    expect(questions).toBe(0)
    expect(shell.calls.find((c) => c.name === 'revert_files')?.args).toEqual({ paths: ['here.txt'], workspaceId: 'wa' })
  })

  it('a failed check of the files at risk syncs nothing and says why', async () => {
    const { shell } = await mountWith({ wa: [entry('mine.txt')] }, [repo('wa')])
    shell.fail('sync_paths_at_risk', JSON.stringify({ code: 'SERVER_ERROR', error: 'Server error: HTTP 502 Bad Gateway' }))
    fireEvent.click(within(await openMenuOn('mine.txt')).getByRole('menuitem', { name: 'Sync' }))
    await screen.findByText('Server error: HTTP 502 Bad Gateway')
    expect(shell.names()).not.toContain('sync_files')
  })

  it.each([
    {
      name: 'a changed certificate',
      refusal: `quarvell-pinning: FINGERPRINT_MISMATCH host=srv expected=${'aa:'.repeat(31)}aa got=${'bb:'.repeat(31)}bb`,
      sentence:
        'The identity of the server at srv:9443 changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.',
    },
    {
      name: 'a server no longer trusted',
      refusal: 'quarvell-pinning: NO_PIN host=srv',
      sentence: 'The server at srv:9443 is not trusted on this machine. Sign out of this account and sign in again to check its fingerprint with your administrator.',
    },
  ])('a Sync that meets $name says so in a sentence with what to do, the whole text in its tooltip', async ({ refusal, sentence }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    const text = `Network error: error sending request for url (https://srv:9443/api/files/1/list?limit=100000): server identity changed (${refusal})`
    shell.fail('sync_files', JSON.stringify({ code: 'NETWORK_ERROR', error: text }))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    const told = await screen.findByText(sentence)
    expect(told.getAttribute('title')).toBe(text)
    // Its box wraps what has no break of its own, rather than run past the window's edge.
    expect(told.closest('[role="alert"]')?.className).toContain('[overflow-wrap:anywhere]')
  })

  it('checks in a marked deletion with empty paths; a cancelled upload says so', async () => {
    const { shell } = await mountWith({ wa: [entry('old.txt'), entry('keep.txt', { is_locked: true, status: 'locked' })] }, [repo('wa')])
    shell.reply('checkin_files', 'null')
    const select = async (path: string) => {
      const row = (await screen.findAllByTestId('file-row')).find((r) => r.getAttribute('data-path') === path)
      fireEvent.click(row as HTMLElement)
    }
    await select('old.txt')
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Delete' }))
    await select('old.txt')
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'remove it' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
    await screen.findByText('1 file deleted.')
    expect(shell.calls.find((c) => c.name === 'checkin_files')?.args).toEqual({
      paths: [],
      message: 'remove it',
      deletePaths: ['old.txt'],
      compiledOk: false,
      workspaceId: 'wa',
    })

    shell.fail('checkin_files', JSON.stringify({ error: 'Upload cancelled at file 2' }))
    await select('keep.txt')
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'again' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
    await screen.findByText('Upload cancelled by user.')
  })

  it('Force Sync without a selection asks about all files and sends no paths; with one it agrees to replace those at risk', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    shell.reply('sync_files', JSON.stringify({ downloaded: 0, removed: 2, downloaded_paths: [] }))
    shell.handle('sync_paths_at_risk', (a) => asked(a.paths as string[]))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    const ask = await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(ask.textContent).toContain('This will overwrite all local files with the server version.')
    fireEvent.click(await enabled(ask, 'Force Sync'))
    await screen.findByText('Force sync complete: 2 removed')
    expect(shell.calls.find((c) => c.name === 'sync_paths_at_risk')?.args).toEqual({ paths: [], workspaceId: 'wa' })
    expect(shell.calls.find((c) => c.name === 'sync_files')?.args).toEqual({ paths: null, force: true, workspaceId: 'wa' })

    // With a selection the question is about its files, and the yes agrees to replace those the workspace named.
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    fireEvent.click(await enabled(await screen.findByRole('dialog', { name: 'Force Sync' }), 'Force Sync 1 file'))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(2))
    expect(shell.calls.filter((c) => c.name === 'sync_files')[1]?.args).toEqual({ paths: ['a.txt'], force: true, ...agreed(['a.txt']), workspaceId: 'wa' })
  })

  it.each([
    [[], 'No local changes found: no work of yours is lost.'],
    [['Content/a.uasset', 'Source/b.cpp', 'c.txt'], '3 files with local changes will be overwritten:'],
  ])('Force Sync names the files with local changes it would overwrite, as the workspace found them: %j', async (risky, said) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    const look = shell.hold('sync_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    const ask = screen.getByRole('dialog', { name: 'Force Sync' })
    expect(within(ask).queryByRole('list')).toBeNull()
    await act(async () => look.resolve(asked(risky)))
    await enabled(ask, 'Force Sync')
    // The words the question always said are still there, the files below them.
    expect(ask.textContent).toContain('This will overwrite all local files with the server version.')
    expect(within(ask).getByRole('status').textContent).toBe(said)
    expect(within(ask).queryAllByRole('listitem').map((li) => li.textContent)).toEqual(risky)
  })

  it('Force Sync asks at once, naming its tab, and acts on that tab whichever is shown by the answer; a second press before the redraw sends nothing more', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell.reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [] }))
    const look = shell.hold('sync_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    // At once, while the workspace is looked at: only Cancel answers yet.
    const ask = screen.getByRole('dialog', { name: 'Force Sync' })
    expect(ask.textContent).toContain('Workspace: Alpha')
    expect(within(ask).getByRole('status').textContent).toBe('Looking for local changes…')
    expect((within(ask).getByRole('button', { name: 'Force Sync' }) as HTMLButtonElement).disabled).toBe(true)
    // Another tab shown all the same (the page is inert behind the question, which a test's click does not heed).
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    await act(async () => look.resolve(asked([])))
    expect(shell.calls.find((c) => c.name === 'sync_paths_at_risk')?.args).toEqual({ paths: [], workspaceId: 'wa' })
    fireEvent.click(await enabled(ask, 'Force Sync'))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    expect(shell.calls.find((c) => c.name === 'sync_files')?.args).toEqual({ paths: null, force: true, workspaceId: 'wa' })
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(backend.current).toBe('wa'))

    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    const confirm = await enabled(await screen.findByRole('dialog', { name: 'Force Sync' }), 'Force Sync')
    act(() => {
      confirm.click()
      confirm.click()
    })
    await screen.findByText('Force sync: already up to date')
    expect(screen.queryByText('A sync of this workspace is already running.')).toBeNull()
    expect(count(shell, 'sync_files')).toBe(2)
  })

  it("Force Sync on another tab asks about all its files, not about the files selected on the tab before", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('a.txt'), entry('b.txt')] })
    shell.reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [] }))
    shell.reply('sync_paths_at_risk', asked([]))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
    const ask = await screen.findByRole('dialog', { name: 'Force Sync' })
    expect(ask.textContent).toContain('This will overwrite all local files with the server version.')
    expect(shell.calls.find((c) => c.name === 'sync_paths_at_risk')?.args).toEqual({ paths: [], workspaceId: 'wb' })
  })

  it.each([
    ['its result and the build of the code it brought', (finish: (r: { ok: string } | { fail: string }) => void) => finish({ ok: JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['Source/A.cpp'] }) }), 'Sync complete: 1 file updated'],
    ['its failure', (finish: (r: { ok: string } | { fail: string }) => void) => finish({ fail: JSON.stringify({ error: 'Network error: offline', code: 'NETWORK_ERROR' }) }), 'Network error: offline'],
  ])('a sync that ends after another tab was shown brings none of %s to that tab', async (_, end, text) => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .reply('detect_unreal_project', JSON.stringify({ project_name: 'Shooter', uproject_path: '/work/x/Shooter.uproject', is_cpp: true, engine_association: '', engine_path: '/opt/UE_5.4' }))
      .reply('generate_project_files', '0')
      .reply('compile_project', '0')
    let finish: (r: { ok: string } | { fail: string }) => void = () => undefined
    shell.handle('sync_files', () => new Promise<string>((resolve, reject) => (finish = (r) => ('ok' in r ? resolve(r.ok) : reject(r.fail)))))
    await syncThenShowBeta(shell, backend)
    await act(async () => {
      end(finish)
      await new Promise((r) => setTimeout(r, 50))
    })
    expect(screen.queryByText(text)).toBeNull()
    expect(shell.names()).not.toContain('generate_project_files')
    expect(fileRows()).toEqual(['b.txt'])
  })

  it("a sync that ends while another tab is shown keeps its notice, its kept files and its follow-up build for its tab, shown when that tab is shown again", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .handle('detect_unreal_project', (args) =>
        args.workspaceId === 'wa'
          ? JSON.stringify({ project_name: 'Shooter', uproject_path: '/work/wa/Shooter.uproject', is_cpp: true, engine_association: '', engine_path: '/opt/UE_5.4' })
          : 'null',
      )
      .reply('generate_project_files', '0')
      .reply('compile_project', '0')
    let finish: () => void = () => undefined
    const reply = { downloaded: 13, removed: 0, downloaded_paths: ['Source/A.cpp'], failed: [], kept: ['a.txt'], kept_stamps: stamped(['a.txt']) }
    shell.handle('sync_files', () => new Promise<string>((resolve) => (finish = () => resolve(JSON.stringify(reply)))))
    await syncThenShowBeta(shell, backend)
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 50))
    })
    const told = 'Sync complete: 13 files updated, 1 with local changes kept'
    expect(screen.queryByText(told)).toBeNull()
    expect(screen.queryByRole('dialog', { name: 'Local changes kept' })).toBeNull()
    expect(shell.names()).not.toContain('generate_project_files')

    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(backend.current).toBe('wa'))
    await screen.findByText(told)
    const offer = await screen.findByRole('dialog', { name: 'Local changes kept' })
    expect(within(offer).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['a.txt'])
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'generate_project_files').map((c) => c.args)).toEqual([{ workspaceId: 'wa' }]))
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Local changes kept' })).getByRole('button', { name: 'Replace it' }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(2))
    expect(shell.calls.filter((c) => c.name === 'sync_files')[1]?.args).toEqual({ paths: ['a.txt'], force: false, ...agreed(['a.txt']), workspaceId: 'wa' })
  })

  it('closing a tab while it syncs asks first and says the sync goes on; its progress shows on no other tab, and its end shows on its tab opened again', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    let finish: () => void = () => undefined
    shell
      .handle('sync_files', () => new Promise<string>((resolve) => (finish = () => resolve(JSON.stringify({ downloaded: 12, removed: 0, downloaded_paths: [] })))))
      .reply('close_repository', 'null')
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
      .reply('open_repository', JSON.stringify(repo('wa')))
    const progress = (index: number) => download_progress('wa', index, 12)
    const dialog = () => screen.queryByRole('dialog', { name: 'Downloading Files...' })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    act(() => shell.emit('download-progress', progress(1)))
    expect(dialog()).not.toBeNull()

    expect(await closeAlphaAnswering(true)).toContain('Alpha is syncing. The sync goes on after the tab is closed')
    await keepFiles()
    await waitFor(() => expect(backend.current).toBe('wb'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    act(() => shell.emit('download-progress', progress(2)))
    expect(dialog()).toBeNull()
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 50))
    })
    expect(screen.queryByText('Sync complete: 12 files updated')).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText('Sync complete: 12 files updated')
  })

  it.each([
    {
      run: 'a restore from its history',
      command: 'download_commit_files',
      start: restoreCommitFiles,
      question: 'Alpha is restoring files from its history. The restore goes on after the tab is closed; its result shows when the workspace is opened again.',
      reply: '1',
      told: '1 file(s) restored from commit aaaa1111',
    },
    {
      run: 'a restore still looking at the workspace',
      command: 'restore_paths_at_risk',
      start: restoreCommitFiles,
      question: 'Alpha is about to restore files from its history (it looks at the workspace first). Closing the tab calls the restore off: nothing will be restored.',
      reply: asked([]),
      told: 'Nothing was restored in Alpha: closing its tab called the restore off before it began.',
    },
    {
      run: 'a build being published',
      command: 'publish_build',
      start: publishVersion,
      question: 'Alpha is publishing a build. The publish goes on after the tab is closed',
      reply: null,
      told: null,
    },
  ])('closing a tab while $run runs there asks first and says what becomes of it', async ({ command, start, question, reply, told }) => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    const history = [{ commit_hash: 'aaaa1111bbbb', message: 'maps', author: 'ann', created_at: '2026-03-02T10:00:00Z', files: [{ path: 'a.txt', revision_number: 4, file_size: 1 }] }]
    shell
      .reply('get_repository_history', JSON.stringify(history))
      .reply('restore_paths_at_risk', asked([]))
      .reply('list_packaged_configs', JSON.stringify(['Shipping']))
      .reply('close_repository', 'null')
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
      .reply('open_repository', JSON.stringify(repo('wa')))
    const held = shell.hold(command)
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await start()
    await waitFor(() => expect(count(shell, command)).toBe(1))

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1))
    expect(confirm.mock.calls[0]?.[0]).toContain(question)
    expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull()
    if (reply === null || told === null) {
      confirm.mockRestore()
      return
    }
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    confirm.mockRestore()
    await waitFor(() => expect(backend.current).toBe('wb'))
    await act(async () => held.resolve(reply))
    expect(screen.queryByText(told)).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText(told)
    // Called off at its look, it fetched nothing.
    if (command === 'restore_paths_at_risk') expect(count(shell, 'download_commit_files')).toBe(0)
  })

  it.each([
    { end: 'succeeds', tabs: ['wa', 'wb'], told: /^Alpha: Published 0\.3\.0 \(Linux\/Shipping\) - 3 files/ },
    { end: 'fails', tabs: ['wa', 'wb'], told: /^Alpha: Publish failed: Network error: offline/ },
    { end: 'succeeds', tabs: ['wa'], told: /^Alpha: Published 0\.3\.0/ },
  ])('a publish that $end after its tab was closed is told on the tab shown then, as the close question said (tabs: $tabs)', async ({ end, tabs, told }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] }, tabs.map((id) => repo(id)))
    shell.reply('list_packaged_configs', JSON.stringify(['Shipping'])).reply('close_repository', 'null')
    const held = shell.hold('publish_build')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await publishVersion()
    await waitFor(() => expect(count(shell, 'publish_build')).toBe(1))

    expect(await closeAlphaAnswering(true)).toContain('its result shows on the tab shown when it ends')
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    if (tabs.length > 1) await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    // Its progress and Cancel stay at hand wherever the user is.
    expect(screen.getByRole('dialog', { name: 'Publishing Build...' })).toBeTruthy()

    await act(async () =>
      end === 'succeeds'
        ? held.resolve(JSON.stringify({ build_id: 4, version: '0.3.0', platform: 'Linux', file_count: 3, total_size: 1024 }))
        : held.reject(JSON.stringify({ error: 'Network error: offline', code: 'NETWORK_ERROR' })),
    )
    const result = await screen.findByRole(end === 'succeeds' ? 'status' : 'alert', { name: 'Publish result' })
    expect(result.textContent).toMatch(told)
  })

  it('a sync that ends while another tab is shown has its tab show the synced files when it is shown again', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt', { sync_status: 'outdated' })], wb: [entry('b.txt')] })
    let finish: () => void = () => undefined
    shell.handle('sync_files', () => new Promise<string>((resolve) => (finish = () => resolve(JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['a.txt'] })))))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    backend.files.set('wa', [entry('a.txt'), entry('new.txt')])
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 20))
    })
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'new.txt']))
  })

  it('a changelist created while another tab is being shown is on its tab when that tab is shown again', async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    const lists = [{ id: 0, name: 'Default', description: '', files: [] }]
    let finish: () => void = () => undefined
    shell
      .handle('get_changelists', () => JSON.stringify(lists))
      .handle('create_changelist', () => new Promise<string>((resolve) => (finish = () => resolve('7'))))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    fireEvent.click(await screen.findByRole('button', { name: /New Changelist/ }))
    fireEvent.change(screen.getByLabelText('Changelist name'), { target: { value: 'Lighting' } })
    fireEvent.click(screen.getByRole('button', { name: 'Create' }))
    await waitFor(() => expect(count(shell, 'create_changelist')).toBe(1))
    fireEvent.click(screen.getByText('Beta'))
    lists.push({ id: 7, name: 'Lighting', description: '', files: [] })
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 20))
    })
    await waitFor(() => expect(backend.current).toBe('wb'))
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(backend.current).toBe('wa'))
    expect(await screen.findByText('Lighting')).toBeTruthy()
  })

  it("a Download that ends after another tab was shown reloads nothing of that tab", async () => {
    const { shell } = await mountWith({ wa: [entry('far.uasset', { sync_status: 'server_only' })], wb: [entry('b.txt')] })
    let finish: () => void = () => undefined
    shell
      .reply('sync_paths_at_risk', asked([]))
      .handle('sync_files', () => new Promise<string>((resolve) => (finish = () => resolve(JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['far.uasset'] })))))
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Download' }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /Status/ }).hasAttribute('disabled')).toBe(false))
    const lists = count(shell, 'list_files')
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 20))
    })
    expect(count(shell, 'list_files')).toBe(lists)
  })

  it("a published build's result goes when another tab is shown", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .reply('list_packaged_configs', JSON.stringify(['Shipping']))
      .reply('publish_build', JSON.stringify({ build_id: 4, version: '0.3.0', platform: 'Linux', file_count: 3, total_size: 1024 }))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await publishVersion()
    await screen.findByRole('status', { name: 'Publish result' })
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    expect(screen.queryByRole('status', { name: 'Publish result' })).toBeNull()
  })

  it('while the tab syncs Force Sync is not offered, and a file Sync pressed says a sync runs and sends no second one', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    let finish: () => void = () => undefined
    shell
      .handle('sync_files', () => new Promise<string>((resolve) => (finish = () => resolve(JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [] })))))
      .reply('sync_paths_at_risk', asked([]))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    expect(screen.getByRole('button', { name: /^Sync/ }).title).toBe('Sync files from server')
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    // No tooltip while it syncs: it would stay over the download dialog that follows the reply.
    expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('title')).toBe(false)
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
    const force = screen.getByRole('menuitem', { name: /Force Sync/ })
    expect(force.hasAttribute('disabled')).toBe(true)
    fireEvent.click(force)
    expect(screen.queryByRole('dialog', { name: 'Force Sync' })).toBeNull()
    const row = (await screen.findAllByTestId('file-row'))[0] as HTMLElement
    fireEvent.click(row)
    fireEvent.contextMenu(row)
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Sync' }))
    await waitFor(() => expect(count(shell, 'sync_paths_at_risk')).toBe(1))
    await screen.findByText('A sync of this workspace is already running.')
    expect(count(shell, 'sync_files')).toBe(1)
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 20))
    })
    await screen.findByText('Sync: already up to date')
  })

  it("a sync's download dialog and its Cancel belong to the tab that started it; a clone's shows on any tab", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    let fail: () => void = () => undefined
    shell
      .handle('sync_files', () => new Promise<string>((_, reject) => (fail = () => reject(JSON.stringify({ error: 'Operation cancelled: Download cancelled', code: 'CANCELLED' })))))
      .reply('cancel_download', 'null')
    const progress = (workspace: string, index: number) => download_progress(workspace, index, 9)
    const dialog = () => screen.queryByRole('dialog', { name: 'Downloading Files...' })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    act(() => shell.emit('download-progress', progress('wa', 1)))
    expect(dialog()?.textContent).toContain('File 1/9: f1.bin')

    // Another tab shows nothing of it, also when its progress goes on.
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(backend.current).toBe('wb'))
    act(() => shell.emit('download-progress', progress('wa', 2)))
    expect(dialog()).toBeNull()
    // A clone's download has no tab yet: it shows wherever the user is, and its Cancel names it.
    act(() => shell.emit('download-progress', progress('wnew', 1)))
    fireEvent.click(within(dialog() as HTMLElement).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'cancel_download').map((c) => c.args)).toEqual([{ workspaceId: 'wnew' }]))
    act(() => shell.emit('download-progress', { ...progress('wnew', 9), phase: 'done' }))
    expect(dialog()).toBeNull()

    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(backend.current).toBe('wa'))
    expect(dialog()?.textContent).toContain('File 2/9: f2.bin')
    fireEvent.click(within(dialog() as HTMLElement).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'cancel_download').at(-1)?.args).toEqual({ workspaceId: 'wa' }))
    // A cancelled download sends no "done": the dialog goes with the sync's end.
    await act(async () => {
      fail()
      await new Promise((r) => setTimeout(r, 20))
    })
    expect(dialog()).toBeNull()
    await screen.findByText('Operation cancelled: Download cancelled')
  })

  it('a Sync that kept files changed here names them, the first five, and "Replace them" sends one sync agreeing to exactly those as they were', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    const kept = ['k1.txt', 'k2.txt', 'k3.txt', 'k4.txt', 'k5.txt', 'k6.txt', 'k7.txt']
    const replies = [
      { downloaded: 1, removed: 0, downloaded_paths: ['a.txt'], failed: [], kept, kept_stamps: agreed(kept).overwriteStamps },
      { downloaded: 7, removed: 0, downloaded_paths: kept, failed: [], kept: [] },
    ]
    shell.handle('sync_files', () => JSON.stringify(replies.shift()))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    const offer = await screen.findByRole('dialog', { name: 'Local changes kept' })
    await screen.findByText('Sync complete: 1 file updated, 7 with local changes kept')
    // No tooltip of Sync comes back under the pointer over the question.
    expect(screen.getByRole('button', { name: /^Sync/ }).getAttribute('title')).toBeNull()
    expect(within(within(offer).getByRole('list', { name: 'Kept files' })).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'k1.txt',
      'k2.txt',
      'k3.txt',
      'k4.txt',
      'k5.txt',
      'and 2 more',
    ])
    const replace = within(offer).getByRole('button', { name: 'Replace them' })
    fireEvent.click(replace)
    fireEvent.click(replace)
    await screen.findByText('Sync complete: 7 files updated')
    expect(count(shell, 'sync_files')).toBe(2)
    expect(shell.calls.filter((c) => c.name === 'sync_files')[1]?.args).toEqual({ paths: kept, force: false, ...agreed(kept), workspaceId: 'wa' })
    expect(screen.queryByRole('dialog', { name: 'Local changes kept' })).toBeNull()
  })

  it('the question about kept files goes with its tab: a tab closed without an answer and opened again does not ask it', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell
      .reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [], failed: [], kept: ['mine.txt'] }))
      .reply('close_repository', 'null')
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
      .reply('open_repository', JSON.stringify(repo('wa')))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await screen.findByRole('dialog', { name: 'Local changes kept' })
    // The page behind is inert in a browser; here the press still lands, as a close from elsewhere would.
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha'))
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(screen.queryByRole('dialog', { name: 'Local changes kept' })).toBeNull()
  })

  it('"Keep mine" leaves the kept files as they are and sends nothing', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    shell.reply('sync_files', JSON.stringify({ downloaded: 0, removed: 0, downloaded_paths: [], failed: [], kept: ['mine.txt'] }))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    const offer = await screen.findByRole('dialog', { name: 'Local changes kept' })
    expect(offer.textContent).toContain('This file was changed here, and the server has a newer version.')
    fireEvent.click(within(offer).getByRole('button', { name: 'Keep mine' }))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Local changes kept' })).toBeNull())
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(count(shell, 'sync_files')).toBe(1)
  })

  it('a Sync that kept local changes is told as a warning, not as a success', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    const replies = [
      { downloaded: 1, removed: 0, downloaded_paths: ['a.txt'], failed: [], kept: ['mine.txt'] },
      { downloaded: 1, removed: 0, downloaded_paths: ['a.txt'], failed: [], kept: [] },
    ]
    shell.handle('sync_files', () => JSON.stringify(replies.shift()))
    const sync = async () => {
      await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
      fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    }
    await sync()
    const kept = await screen.findByText('Sync complete: 1 file updated, 1 with local changes kept')
    expect(kept.closest('[role]')?.className).toContain('text-warning')
    expect(kept.closest('[role]')?.className).not.toContain('text-success')
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Local changes kept' })).getByRole('button', { name: 'Keep mine' }))
    await sync()
    const done = await screen.findByText('Sync complete: 1 file updated')
    expect(done.closest('[role]')?.className).toContain('text-success')
  })

  const checkInFromList = async (path: string, message: string) => {
    const row = (await screen.findAllByTestId('file-row')).find((r) => r.getAttribute('data-path') === path)
    fireEvent.click(row as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: message } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
  }

  it('a code check-in of a C++ project without an engine path uploads nothing', async () => {
    const mine = { is_locked: true, status: 'locked', modified: true }
    const { shell } = await mountWith({ wa: [entry('Game.cpp', mine)] }, [repo('wa')])
    shell.reply('detect_unreal_project', JSON.stringify({ is_cpp: true, engine_path: null }))
    shell.reply('checkin_files', 'null')
    await waitFor(() => expect(count(shell, 'detect_unreal_project')).toBeGreaterThan(0))
    await checkInFromList('Game.cpp', 'code')
    await screen.findByText('Unreal Engine path required: code submits must build first.')
    await waitFor(() => expect(shell.names()).toContain('plugin:dialog|ask'))
    expect(shell.names()).not.toContain('checkin_files')
  })

  it('a code check-in that gets its engine path from the prompt asks to submit again, and compiles nothing yet', async () => {
    const mine = { is_locked: true, status: 'locked', modified: true }
    const { shell } = await mountWith({ wa: [entry('Game.cpp', mine)] }, [repo('wa')])
    let engine = ''
    const project = () => JSON.stringify({ project_name: 'Shooter', uproject_path: '/work/wa/Shooter.uproject', is_cpp: true, engine_association: '5.4', engine_path: engine })
    shell
      .handle('detect_unreal_project', project)
      .reply('plugin:dialog|ask', 'true')
      .reply('plugin:dialog|open', JSON.stringify('/opt/UE_5.4'))
      .handle('set_unreal_engine_path', (args) => {
        engine = String(args.enginePath)
        return 'null'
      })
      .reply('checkin_files', 'null')
    await waitFor(() => expect(count(shell, 'detect_unreal_project')).toBeGreaterThan(0))
    await act(() => Promise.resolve())
    await checkInFromList('Game.cpp', 'code')
    await screen.findByText('Engine path set. Submit again to compile and check in.')
    expect(shell.calls.find((c) => c.name === 'plugin:dialog|ask')?.args).toMatchObject({ title: 'Compile Unreal project' })
    expect(shell.names()).not.toContain('compile_project')
    expect(shell.names()).not.toContain('checkin_files')
  })

  it.each([
    ['with an engine, regenerates the project files and compiles', '/opt/UE_5.4', ['generate_project_files', 'compile_project'], null],
    ['without one, and the prompt declined, skips the build and says so', '', [], 'Unreal Engine not set: skipped the build. Set it later, then click Compile.'],
  ])('a sync that brings code, %s', async (_, engine, builds, notice) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')] }, [repo('wa')])
    shell
      .reply('detect_unreal_project', JSON.stringify({ project_name: 'Shooter', uproject_path: '/work/wa/Shooter.uproject', is_cpp: true, engine_association: '', engine_path: engine }))
      .reply('sync_files', JSON.stringify({ downloaded: 2, removed: 0, downloaded_paths: ['a.txt', 'Plugins/Tool/Tool.uplugin'] }))
      .reply('plugin:dialog|ask', 'false')
      .reply('generate_project_files', '0')
      .reply('compile_project', '0')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    if (notice !== null) await screen.findByText(notice)
    else await screen.findByText('Build succeeded')
    expect(shell.names().filter((n) => n === 'generate_project_files' || n === 'compile_project')).toEqual(builds)
    if (notice !== null) return
    expect(Array.from(screen.getByRole('log', { name: 'Build log' }).querySelectorAll('[data-kind]')).map((r) => r.textContent)).toEqual([
      '--- Code files synced, regenerating project files... ---',
      '',
      '--- Project files generated, compiling... ---',
    ])
  })

  it('a compiled code check-in that leaves another pending code file out is sent as not compiled', async () => {
    const mine = { is_locked: true, status: 'locked', modified: true }
    const files = [entry('A.cpp', mine), entry('B.h', mine), entry('notes.txt', mine)]
    const { shell } = await mountWith({ wa: files }, [repo('wa')])
    shell.reply('detect_unreal_project', JSON.stringify({ is_cpp: true, engine_path: '/opt/engine' }))
    shell.reply('compile_project', '0')
    shell.reply('checkin_files', 'null')
    await waitFor(() => expect(count(shell, 'detect_unreal_project')).toBeGreaterThan(0))
    await act(() => Promise.resolve())
    await checkInFromList('notes.txt', 'text only')
    await screen.findByText('1 file checked in.')
    expect(shell.names()).not.toContain('compile_project')
    await checkInFromList('A.cpp', 'half the code')
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(2))
    expect(shell.calls.filter((c) => c.name === 'checkin_files')[1]?.args).toMatchObject({ paths: ['A.cpp'], compiledOk: false })
    expect(count(shell, 'compile_project')).toBe(1)
    const log = screen.getByRole('log', { name: 'Build log' })
    expect(log.textContent).toContain('--- Compiling before checkin... ---')
    expect(log.textContent).toContain('--- Partial code checkin: binaries not published ---')
  })

  it('a code check-in pressed while a build runs neither compiles again nor ends that build, and says to wait', async () => {
    const mine = { is_locked: true, status: 'locked', modified: true }
    const { shell } = await mountWith({ wa: [entry('A.cpp', mine)] }, [repo('wa')])
    shell.reply('detect_unreal_project', JSON.stringify({ is_cpp: true, engine_path: '/opt/engine' }))
    shell.handle('compile_project', () => new Promise<string>(() => undefined))
    shell.reply('checkin_files', 'null')
    const compile = await screen.findByRole('button', { name: 'Compile' })
    fireEvent.click(compile)
    await waitFor(() => expect(count(shell, 'compile_project')).toBe(1))
    await checkInFromList('A.cpp', 'the code')
    await act(() => new Promise((r) => setTimeout(r, 20)))
    expect(count(shell, 'compile_project')).toBe(1)
    await screen.findByText('A build is running: wait for it to finish, then check in again.')
    expect(shell.names()).not.toContain('checkin_files')
    expect(screen.getByRole('button', { name: 'Compile' }).hasAttribute('disabled')).toBe(true)
  })

  it('applies "uploading" progress at most every 250 ms, and every other phase at once', async () => {
    const { shell } = await mountWith({ wa: [entry('big.bin', { is_locked: true, status: 'locked' })] }, [repo('wa')])
    let finish: (() => void) | undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    const now = vi.spyOn(performance, 'now')
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'm' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
    const dialog = await screen.findByRole('dialog', { name: 'Upload' })
    expect(dialog.textContent).toContain('Preparing...')
    const cancel = within(dialog).getByRole('button', { name: 'Cancel' })
    const progress = (phase: string, file: string, at: number) => {
      now.mockReturnValue(at)
      act(() =>
        shell.emit('upload-progress', {
          workspace_id: 'wa',
          phase,
          current_file: file,
          current_file_index: 1,
          total_files: 2,
          bytes_uploaded: 50,
          total_bytes: 100,
          speed_bytes_per_sec: 0,
          eta_seconds: 0,
          active_uploads: 1,
          current_concurrency: 4,
        }),
      )
    }
    progress('uploading', 'first', 1000)
    progress('uploading', 'dropped', 1249)
    expect(dialog.textContent).toContain('first')
    progress('committing', 'commit', 1250)
    expect(dialog.textContent).toContain('1/2 file(s) committed')
    progress('uploading', 'later', 1500)
    expect(dialog.textContent).toContain('File 1/2: later')
    expect(dialog.textContent).toContain('Uploading Files... 1/4 slots')
    // Every event re-rendered the dialog in place: the button under the pointer is the one shown first.
    expect(screen.getByRole('dialog', { name: 'Upload' })).toBe(dialog)
    expect(within(dialog).getByRole('button', { name: 'Cancel Upload' })).toBe(cancel)
    now.mockRestore()
    finish?.()
    await screen.findByText('1 file checked in.')
  })

  it("a check-in's busy marks end with it, on whatever tab is shown then, and progress handed over after its reply brings none back", async () => {
    const { shell } = await mountWith({ wa: [entry('big.bin', { is_locked: true, status: 'locked' })], wb: [entry('b.txt')] })
    let finish: (() => void) | undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    const spinning = (name: string) => screen.getByText(name).closest('[role="tab"]')?.querySelector('.animate-spin') !== null
    const progress = (phase: string) =>
      act(() =>
        shell.emit('upload-progress', {
          workspace_id: 'wa',
          phase,
          current_file: 'big.bin',
          current_file_index: 1,
          total_files: 1,
          bytes_uploaded: 100,
          total_bytes: 100,
          speed_bytes_per_sec: 0,
          eta_seconds: 0,
          active_uploads: 0,
          current_concurrency: 4,
        }),
      )
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'm' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
    await screen.findByRole('dialog', { name: 'Upload' })
    progress('chunking')
    expect(spinning('Alpha')).toBe(true)

    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(fileRows()).toEqual(['b.txt']))
    await act(async () => {
      finish?.()
      await Promise.resolve()
    })
    await waitFor(() => expect(spinning('Alpha')).toBe(false))
    progress('committing')
    expect(spinning('Alpha')).toBe(false)
    expect(screen.queryByRole('dialog', { name: 'Upload' })).toBeNull()

    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(fileRows()).toEqual(['big.bin']))
    expect(spinning('Alpha')).toBe(false)
    expect(screen.queryByRole('dialog', { name: 'Upload' })).toBeNull()
  })

  it("a changelist's delete agreed to once another tab is shown never goes to that tab", async () => {
    const { shell, backend } = await mountWith({ wa: [entry('a.txt', { is_locked: true, status: 'locked', modified: true })], wb: [entry('b.txt')] })
    shell.reply('get_changelists', JSON.stringify([{ id: 0, name: 'Default', description: '', files: [] }, { id: 4, name: 'Art', description: '', files: ['a.txt'] }]))
    shell.reply('delete_changelist', 'null')
    let answer: (yes: boolean) => void = () => undefined
    const question = vi.spyOn(window, 'confirm').mockReturnValue(new Promise<boolean>((resolve) => (answer = resolve)) as never)
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    fireEvent.click(within(await screen.findByRole('article', { name: 'Changelist Art' })).getByRole('button', { name: 'Delete changelist' }))
    await waitFor(() => expect(question).toHaveBeenCalledTimes(1))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Beta'))
    await act(async () => answer(true))
    question.mockRestore()
    // What the yes did is done before Alpha is shown again: the switch waits for the calls under way.
    fireEvent.click(screen.getByText('Alpha'))
    await waitFor(() => expect(backend.current).toBe('wa'))
    expect(shell.calls.filter((c) => c.name === 'delete_changelist').map((c) => c.args)).not.toContainEqual(expect.objectContaining({ workspaceId: 'wb' }))
  })
})

describe('WorkspaceScreen: the open-repository dialog', () => {
  it('reloads the list when the accounts change and keeps the newest load when two answer out of order', async () => {
    const shell = installFakeShell()
    shell.reply('get_current_user', JSON.stringify({ username: 'ann', role: 'project_admin' }))
    shell.reply('get_open_tabs', JSON.stringify({ tabs: [], active_tab_id: null, active_account: null }))
    const answers: Array<(list: string) => void> = []
    shell.handle('list_repositories', () => new Promise((resolve) => answers.push(resolve)))
    render(<WorkspaceScreen />)
    fireEvent.click(await screen.findByRole('button', { name: 'Open Repository' }))
    await screen.findByText('Loading repositories...')
    expect(screen.getByRole('button', { name: /Refreshing/ }).hasAttribute('disabled')).toBe(true)
    act(() => ui_event_bus.raise('accounts-changed'))
    await waitFor(() => expect(answers).toHaveLength(2))
    answers[1]?.(JSON.stringify([{ id: 2, name: 'Newer' }]))
    answers[0]?.(JSON.stringify([{ id: 1, name: 'Older' }]))
    await screen.findByText('Newer')
    await act(() => Promise.resolve())
    expect(screen.queryByText('Older')).toBeNull()
    expect(screen.queryByText('New Repository from a Project Folder...')).toBeNull()
  })
})

describe('WorkspaceScreen: a newly opened workspace', () => {
  it.each([
    ['a C++ project that needs compiling is generated and compiled', true, ['generate_project_files', 'compile_project']],
    ['a C++ project with working binaries builds nothing', false, []],
  ])('%s', async (_, needsCompile, builds) => {
    const { shell } = await mountWith({ wg: [entry('Game.uproject')] }, [], null)
    shell
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wg'))
      .reply('open_repository', JSON.stringify(repo('wg', { id: 7, name: 'Game', workspace_id: 'wg' })))
      .reply('detect_unreal_project', JSON.stringify({ project_name: 'Game', uproject_path: '/work/wg/Game.uproject', is_cpp: true, engine_association: '', engine_path: '/opt/UE_5.4' }))
      .reply('unreal_needs_compile', JSON.stringify(needsCompile))
      .reply('generate_project_files', '0')
      .reply('compile_project', '0')
    const accountsChanged = vi.fn()
    const stop = ui_event_bus.on('accounts-changed', accountsChanged)
    fireEvent.click(await screen.findByRole('button', { name: 'Open Repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await waitFor(() => expect(shell.names()).toContain('unreal_needs_compile'))
    // The side bar's count of the account's open tabs is read again.
    expect(accountsChanged).toHaveBeenCalled()
    stop()
    if (builds.length > 0) {
      await screen.findByText('Build succeeded')
      expect(screen.getByRole('log', { name: 'Build log' }).querySelector('[data-kind]')?.textContent).toBe(
        '--- First launch: generating project files for the cloned C++ project... ---',
      )
    } else await act(() => new Promise((resolve) => setTimeout(resolve, 50)))
    expect(shell.names().filter((n) => n === 'generate_project_files' || n === 'compile_project')).toEqual(builds)
  })
})

describe('WorkspaceScreen: check-ins, one per workspace and kept by workspace', () => {
  const CARDS = [
    { id: 0, name: 'Default', description: '', files: ['a.txt'] },
    { id: 4, name: 'Art', description: '', files: ['b.txt'] },
  ]
  const MINE = { is_locked: true, status: 'locked', modified: true }

  // The pending view of `wa`, whose card `name` gets its file selected and `message` typed.
  const pendingCard = async (name: string, message: string) => {
    const card = await screen.findByRole('article', { name: `Changelist ${name}` })
    fireEvent.click(within(card).getByRole('button', { name: 'Select all in this changelist' }))
    fireEvent.change(within(card).getByLabelText('Commit message'), { target: { value: message } })
    return card
  }

  it('a second check-in of the workspace pressed while one runs sends nothing and says why, until that one ends', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE), entry('b.txt', MINE)] }, [repo('wa')])
    shell.reply('get_changelists', JSON.stringify(CARDS))
    let finish: () => void = () => undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    const first = await pendingCard('Default', 'first')
    const second = await pendingCard('Art', 'second')
    fireEvent.click(within(first).getByRole('button', { name: 'Checkin Selected' }))
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(1))
    fireEvent.click(within(second).getByRole('button', { name: 'Checkin Selected' }))
    expect(await screen.findAllByText('A check-in of this workspace is already running.')).not.toEqual([])
    expect(count(shell, 'checkin_files')).toBe(1)
    expect((within(second).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('second')
    await act(async () => finish())
    await screen.findByText('1 file checked in.')
    expect(screen.queryAllByText('A check-in of this workspace is already running.')).toEqual([])
    expect(shell.calls.find((c) => c.name === 'checkin_files')?.args).toMatchObject({ paths: ['a.txt'], message: 'first' })
  })

  // Alpha's check-in from its Pending card, uploading until the test calls `finish`; the answer of the close's question.
  const uploadingThenClose = async (agree: boolean) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('b.txt')] })
    let finish: () => void = () => undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    fireEvent.click(within(await pendingCard('Default', 'up')).getByRole('button', { name: 'Checkin Selected' }))
    await screen.findByRole('dialog', { name: 'Upload' })
    const asked = await closeAlphaAnswering(agree)
    return { shell, asked, finish: () => act(async () => finish()) }
  }

  it('closing a tab while its check-in uploads asks first and says the upload goes on; declined, the tab stays', async () => {
    const { asked } = await uploadingThenClose(false)
    expect(asked).toContain('Alpha is uploading a check-in. The upload goes on after the tab is closed')
    expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull()
    expect(screen.getByText('Alpha')).toBeTruthy()
  })

  it('a check-in that begins while its tab\'s close is asked, with no compile, is called off for the true reason', async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('b.txt')] })
    closesAndOpensAgain(shell)
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    const checkin = within(await pendingCard('Default', 'up')).getByRole('button', { name: 'Checkin Selected' })
    // The tab's close is pressed first; the check-in begins while its question is open and waits for the answer.
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    const question = await screen.findByRole('dialog', { name: 'Close workspace' })
    fireEvent.click(checkin)
    await act(async () => undefined)
    expect(shell.names()).not.toContain('checkin_files')
    fireEvent.click(within(question).getByRole('button', { name: 'Keep files' }))
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    expect(shell.names()).not.toContain('checkin_files')
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText(checkin_closed_text('Alpha', false))
    expect(screen.queryByText(checkin_closed_text('Alpha'))).toBeNull()
  })

  it('a deletion refused while the check-in uploads says why and keeps the tab, and the upload still ends there', async () => {
    const { shell, finish } = await uploadingThenClose(true)
    const refusal = 'Lock error: cannot delete /work/wa while a check-in runs in it; wait for it to end, or cancel its upload, and delete it again'
    shell.fail('delete_workspace', JSON.stringify({ code: 'LOCK_ERROR', error: refusal }))
    const question = await screen.findByRole('dialog', { name: 'Close workspace' })
    // The deletion is offered once the look at the folder has named what it would lose.
    const remove = () => within(question).getByRole('button', { name: /^Delete/ })
    await waitFor(() => expect(remove()).toHaveProperty('disabled', false))
    fireEvent.click(remove())
    // Told in the question itself, which stays to be cancelled or answered again; the tab and its upload stay.
    await waitFor(() => expect(within(question).getByText(refusal)).toBeTruthy())
    await waitFor(() => expect(remove()).toHaveProperty('disabled', false))
    expect(screen.getByText('Alpha')).toBeTruthy()
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }))
    expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull()
    await finish()
    await screen.findByText('1 file checked in.')
    expect(count(shell, 'delete_workspace')).toBe(1)
  })

  // A check-in started from the file list, then the screen left for another.
  const checkinThenLeave = async () => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry('a.txt', MINE)])
    let finish: () => void = () => undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    const visit = visitor(new CheckinRuns())
    const first = visit()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'away' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
    await screen.findByRole('dialog', { name: 'Upload' })
    first.unmount()
    backend.files.set('wa', [entry('a.txt')])
    return { shell, visit, finish: () => finish() }
  }

  it('a check-in under way when the screen is left shows again on return, where it ends', async () => {
    const { shell, visit, finish } = await checkinThenLeave()
    visit()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(screen.getByRole('dialog', { name: 'Upload' })).toBeTruthy()
    expect(screen.getByText('Alpha').closest('[role="tab"]')?.querySelector('.animate-spin')).not.toBeNull()
    await act(async () => finish())
    await screen.findByText('1 file checked in.')
    expect(screen.queryByRole('dialog', { name: 'Upload' })).toBeNull()
    expect(count(shell, 'checkin_files')).toBe(1)
  })

  it('a check-in that ends while the screen is away shows its result on return', async () => {
    const { visit, finish } = await checkinThenLeave()
    await act(async () => finish())
    visit()
    await screen.findByText('1 file checked in.')
    expect(screen.queryByRole('dialog', { name: 'Upload' })).toBeNull()
    expect(screen.getByText('Alpha').closest('[role="tab"]')?.querySelector('.animate-spin')).toBeNull()
  })

  // A press of the card's check-in right after typing into its message.
  const pressAfterTyping = (card: HTMLElement) => {
    const box = within(card).getByLabelText('Commit message')
    box.focus()
    fireEvent.keyDown(box, { key: 'e' })
    fireEvent.click(within(card).getByRole('button', { name: 'Checkin Selected' }))
  }

  const typed = async (name: string) =>
    (within(await screen.findByRole('article', { name: `Changelist ${name}` })).getByLabelText('Commit message') as HTMLTextAreaElement).value

  it.each([
    { name: 'another view of its tab', leave: () => fireEvent.click(screen.getByRole('tab', { name: /History/ })) },
    { name: 'another tab', leave: () => fireEvent.click(screen.getByText('Beta')) },
  ])('a check-in pressed right before $name is shown goes on for its tab with its message', async ({ leave }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('b.txt')] })
    shell.reply('checkin_files', 'null')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    pressAfterTyping(await pendingCard('Default', 'whole message'))
    leave()
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(1), { timeout: 5000 })
    expect(shell.calls.find((c) => c.name === 'checkin_files')?.args).toMatchObject({ paths: ['a.txt'], message: 'whole message', workspaceId: 'wa' })
  })

  it.each([
    { name: 'another view', leave: () => fireEvent.click(screen.getByRole('tab', { name: /Files/ })), back: () => fireEvent.click(screen.getByRole('tab', { name: /Pending/ })) },
    { name: 'another tab', leave: () => fireEvent.click(screen.getByText('Beta')), back: () => fireEvent.click(screen.getByText('Alpha')) },
  ])("a message typed in a card, and the files chosen in it, are there again after a visit to $name, and another card's stays its own", async ({ leave, back }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE), entry('b.txt', MINE)], wb: [entry('c.txt')] })
    shell.reply('get_changelists', JSON.stringify(CARDS))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    await pendingCard('Art', 'art pass, half typed')
    leave()
    await waitFor(() => expect(screen.queryByRole('article', { name: 'Changelist Art' })).toBeNull())
    back()
    expect(await typed('Art')).toBe('art pass, half typed')
    expect(await typed('Default')).toBe('')
    const art = screen.getByRole('article', { name: 'Changelist Art' })
    expect(within(art).getByRole('button', { name: 'Checkin Selected' }).hasAttribute('disabled')).toBe(false)
  })

  // The Files view's check-in dialog, opened on the selected `path` of the list shown.
  const filesDialog = async (path: string) => {
    const row = (await screen.findAllByTestId('file-row')).find((r) => r.getAttribute('data-path') === path)
    if (!(row as HTMLElement).getAttribute('aria-selected')?.includes('true')) fireEvent.click(row as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    return screen.getByRole('dialog', { name: 'Checkin Files' })
  }
  const dialogText = (dialog: HTMLElement) => (within(dialog).getByLabelText('Commit message') as HTMLTextAreaElement).value

  it.each([
    { name: 'another view', leave: () => fireEvent.click(screen.getByRole('tab', { name: /Pending/ })), back: () => fireEvent.click(screen.getByRole('tab', { name: /Files/ })) },
    { name: 'another tab', leave: () => fireEvent.click(screen.getByText('Beta')), back: () => fireEvent.click(screen.getByText('Alpha')) },
  ])("a message typed in the Files view's check-in dialog and cancelled is there again after a visit to $name", async ({ leave, back }) => {
    await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('c.txt')] })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    const dialog = await filesDialog('a.txt')
    fireEvent.change(within(dialog).getByLabelText('Commit message'), { target: { value: 'typed, then cancelled' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
    leave()
    await waitFor(() => expect(screen.queryByRole('toolbar', { name: 'Selection' })).toBeNull())
    back()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    expect(dialogText(await filesDialog('a.txt'))).toBe('typed, then cancelled')
  })

  it.each([
    {
      name: "a Pending card's",
      typeNext: async () => {
        const card = await screen.findByRole('article', { name: 'Changelist Default' })
        fireEvent.change(within(card).getByLabelText('Commit message'), { target: { value: 'the next one' } })
      },
      start: async () => {
        fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
        fireEvent.click(within(await pendingCard('Default', 'first')).getByRole('button', { name: 'Checkin Selected' }))
      },
      read: () => typed('Default'),
    },
    {
      name: "the Files view dialog's",
      typeNext: async () => {
        const dialog = await filesDialog('b.txt')
        fireEvent.change(within(dialog).getByLabelText('Commit message'), { target: { value: 'the next one' } })
        fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
      },
      start: async () => {
        const dialog = await filesDialog('a.txt')
        fireEvent.change(within(dialog).getByLabelText('Commit message'), { target: { value: 'first' } })
        fireEvent.click(within(dialog).getByRole('button', { name: 'Checkin' }))
      },
      read: async () => dialogText(await filesDialog('b.txt')),
    },
  ])("$name message typed while its check-in runs stays once that check-in succeeds; the sent one goes", async ({ start, typeNext, read }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE), entry('b.txt', MINE)] }, [repo('wa')])
    let finish: () => void = () => undefined
    shell.handle('checkin_files', () => new Promise((resolve) => (finish = () => resolve('null'))))
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    await start()
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(1))
    expect(shell.calls.find((c) => c.name === 'checkin_files')?.args).toMatchObject({ message: 'first' })
    await typeNext()
    await act(async () => finish())
    await screen.findByText(/checked in\./)
    expect(await read()).toBe('the next one')
  })

  it("a message sent from the Files view's dialog is gone once checked in, and kept when its check-in fails after a switch to Pending", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE), entry('b.txt', MINE)] }, [repo('wa')])
    const replies = ['null']
    shell.handle('checkin_files', () => {
      const reply = replies.shift()
      return reply === undefined ? Promise.reject(JSON.stringify({ error: 'Network error: offline', code: 'NETWORK_ERROR' })) : reply
    })
    await waitFor(() => expect(fileRows()).toEqual(['a.txt', 'b.txt']))
    let dialog = await filesDialog('a.txt')
    fireEvent.change(within(dialog).getByLabelText('Commit message'), { target: { value: 'sent' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Checkin' }))
    await screen.findByText('1 file checked in.')
    expect(dialogText(await filesDialog('b.txt'))).toBe('')
    dialog = screen.getByRole('dialog', { name: 'Checkin Files' })
    fireEvent.change(within(dialog).getByLabelText('Commit message'), { target: { value: 'not sent' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Checkin' }))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(2))
    await screen.findByText(/Network error: offline/)
    fireEvent.click(screen.getByRole('tab', { name: /Files/ }))
    expect(dialogText(await filesDialog('b.txt'))).toBe('not sent')
  })

  it('a message typed in a card is there again after a visit to another screen, and goes with its tab', async () => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry('a.txt', MINE)])
    shell.reply('close_repository', 'null')
    const memory = new TabMemory()
    const visit = () =>
      render(
        <TabMemoryContext.Provider value={memory}>
          <WorkspaceScreen />
        </TabMemoryContext.Provider>,
      )
    const first = visit()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    await pendingCard('Default', 'before the visit')
    first.unmount()
    const second = visit()
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha'))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    expect(await typed('Default')).toBe('before the visit')
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    second.unmount()
    expect(memory.draft('wa', 0).value).toBeUndefined()
  })

  it.each([
    { name: 'before', reopenFirst: false },
    { name: 'after', reopenFirst: true },
  ])("the message of an upload that goes on after its tab was closed is in its card when the upload fails $name the workspace is opened again", async ({ reopenFirst }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('b.txt')] })
    const upload = shell.hold('checkin_files')
    closesAndOpensAgain(shell)
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    fireEvent.click(within(await pendingCard('Default', 'Fix the crash in map')).getByRole('button', { name: 'Checkin Selected' }))
    await screen.findByRole('dialog', { name: 'Upload' })
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    confirm.mockRestore()

    const fail = () => act(async () => upload.reject(JSON.stringify({ error: 'Network error: offline', code: 'NETWORK_ERROR' })))
    const reopen = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
      fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
      await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha'))
    }
    if (reopenFirst) {
      await reopen()
      await fail()
    } else {
      await fail()
      await reopen()
    }
    await screen.findByText(/Network error: offline/)
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    expect(await typed('Default')).toBe('Fix the crash in map')
  })

  it.each([
    { order: 'the upload fails, then the restore ends', uploadFirst: true },
    { order: 'the restore ends, then the upload fails', uploadFirst: false },
  ])("a closed tab's restore and check-in are both told on the tab opened again when $order", async ({ uploadFirst }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt', MINE)], wb: [entry('b.txt')] })
    const history = [{ commit_hash: 'aaaa1111bbbb', message: 'maps', author: 'ann', created_at: '2026-03-02T10:00:00Z', files: [{ path: 'a.txt', revision_number: 4, file_size: 1 }] }]
    shell
      .reply('get_repository_history', JSON.stringify(history))
      .reply('restore_paths_at_risk', asked([]))
      .reply('close_repository', 'null')
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
      .reply('open_repository', JSON.stringify(repo('wa')))
    const restore = shell.hold('download_commit_files')
    const upload = shell.hold('checkin_files')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await restoreCommitFiles()
    await waitFor(() => expect(count(shell, 'download_commit_files')).toBe(1))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    fireEvent.click(within(await pendingCard('Default', 'Fix the crash in map')).getByRole('button', { name: 'Checkin Selected' }))
    await waitFor(() => expect(count(shell, 'checkin_files')).toBe(1))

    const question = await closeAlphaAnswering(true)
    expect(question).toContain('Alpha is uploading a check-in.')
    expect(question).toContain('Alpha is restoring files from its history.')
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())

    const fail = () => act(async () => upload.reject(JSON.stringify({ error: 'Network error: offline', code: 'NETWORK_ERROR' })))
    const restored = () => act(async () => restore.resolve('1'))
    if (uploadFirst) {
      await fail()
      await restored()
    } else {
      await restored()
      await fail()
    }
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText('1 file(s) restored from commit aaaa1111')
    expect(screen.getByText(/Network error: offline/)).toBeTruthy()
  })
})

describe('WorkspaceScreen: a check-in waiting for its compile', () => {
  // A question left unanswered by a failed case is not the next case's.
  afterEach(() => vi.restoreAllMocks())
  const MINE = { is_locked: true, status: 'locked', modified: true }
  const GAME = 'Game.cpp'
  const PROJECT = { project_name: 'Game', uproject_path: '/work/wa/Game.uproject', is_cpp: true, engine_association: '5.4', engine_path: '/opt/UE_5.4' }

  // Two tabs holding the same code file checked out and edited; the app
  // frame's kept state, so that the screen can be left and shown again; a
  // backend that compiles and commits the workspace a call names, else its
  // current one, as the real one does.
  const twoTabs = async () => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry(GAME, MINE)])
    backend.files.set('wb', [entry(GAME, MINE)])
    const target = (args: Record<string, unknown>) => (typeof args.workspaceId === 'string' ? args.workspaceId : backend.current)
    const compiled: unknown[] = []
    const commits: unknown[] = []
    let compileDone: (code: string) => void = () => undefined
    shell
      .reply('detect_unreal_project', JSON.stringify(PROJECT))
      .reply('is_unreal_editor_running', 'false')
      .fail('ensure_ue_plugin', 'Network error')
      .handle('compile_project', (args) => {
        compiled.push(target(args))
        return new Promise<string>((resolve) => (compileDone = resolve))
      })
      .handle('checkin_files', (args) => {
        commits.push({ workspace: target(args), paths: args.paths, message: args.message })
        return 'null'
      })
    const checkins = new CheckinRuns()
    const memory = new TabMemory()
    const builds = new BuildConsole()
    const visit = () =>
      render(
        <TabMemoryContext.Provider value={memory}>
          <CheckinRunsContext.Provider value={checkins}>
            <BuildConsoleContext.Provider value={builds}>
              <WorkspaceScreen />
            </BuildConsoleContext.Provider>
          </CheckinRunsContext.Provider>
        </TabMemoryContext.Provider>,
      )
    const shown = visit()
    await waitFor(() => expect(fileRows()).toEqual([GAME]))
    return { shell, backend, checkins, compiled, commits, visit, shown, finishCompile: (code = '0') => compileDone(code) }
  }

  // Game.cpp checked in from the Files view of the tab shown: its compile starts.
  const checkinGame = async () => {
    await screen.findByRole('button', { name: 'Compile' })
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    fireEvent.change(screen.getByLabelText('Commit message'), { target: { value: 'Game code change' } })
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByRole('button', { name: 'Checkin' }))
  }

  it.each([
    { name: 'another tab is shown', away: async () => undefined },
    {
      name: 'the screen is left, shown again, and another tab shown',
      away: async (shown: { unmount: () => void }, visit: () => unknown) => {
        shown.unmount()
        visit()
        // Shown again: the console says the check-in waits for its compile.
        const console = await screen.findByRole('region', { name: 'Build Output' })
        expect(within(console).getByText('Running...')).toBeTruthy()
        expect(within(console).getByText('--- Compiling before checkin... ---')).toBeTruthy()
      },
    },
  ])('commits its own tab\'s file when $name before the compile ends', async ({ away }) => {
    const { compiled, commits, visit, shown, finishCompile } = await twoTabs()
    await checkinGame()
    await waitFor(() => expect(compiled).toEqual(['wa']))

    await away(shown, visit)
    fireEvent.click(await screen.findByText('Beta'))
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Beta'))
    await act(async () => finishCompile())

    await waitFor(() => expect(commits).toEqual([{ workspace: 'wa', paths: [GAME], message: 'Game code change' }]))
    expect(screen.queryByText(/no longer the current one/)).toBeNull()
    fireEvent.click(screen.getByText('Alpha'))
    await screen.findByText('1 file checked in.')
  })

  it("a message sent from the Files view is there again in its dialog when the compile fails after a switch to Pending", async () => {
    const { commits, finishCompile, shell } = await twoTabs()
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    await screen.findByRole('article', { name: 'Changelist Default' })
    await act(async () => finishCompile('1'))
    fireEvent.click(screen.getByRole('tab', { name: /Files/ }))
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    expect((within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Game code change')
    expect(commits).toEqual([])
  })

  it('the build console shown on another tab names the workspace it compiles for, as its Stop does', async () => {
    const { shell, finishCompile } = await twoTabs()
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    fireEvent.click(screen.getByText('Beta'))
    await waitFor(() => expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Beta'))
    const console = await screen.findByRole('region', { name: 'Build Output' })
    expect(within(console).getByTestId('build-workspace').textContent).toBe('· Alpha')
    expect(within(console).getByRole('button', { name: /Stop/ }).title).toBe('Stop the build of Alpha')
    await act(async () => finishCompile())
  })

  it('closing its tab while it waits asks first, says the check-in is called off, and its tab opened again says nothing was checked in', async () => {
    const { shell, backend, commits, finishCompile } = await twoTabs()
    closesAndOpensAgain(shell)
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1))
    expect(confirm.mock.calls[0]?.[0]).toContain('Alpha has a check-in waiting for its compile. Closing the tab calls the check-in off: nothing will be checked in')
    expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    confirm.mockRestore()
    await waitFor(() => expect(backend.current).toBe('wb'))

    await act(async () => finishCompile())
    await act(() => new Promise((r) => setTimeout(r, 50)))
    expect(commits).toEqual([])
    expect(shell.names()).not.toContain('checkin_files')
    expect(screen.queryByRole('dialog', { name: 'Upload' })).toBeNull()
    const told = checkin_closed_text('Alpha')
    expect(screen.queryByText(told)).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText(told)
  })

  // The close question of Alpha, whose answer the test gives (the window's
  // question is answered while the page goes on).
  const askedToClose = async () => {
    let answer: (yes: boolean) => void = () => undefined
    const confirm = vi.spyOn(window, 'confirm').mockImplementation(() => new Promise<boolean>((resolve) => (answer = resolve)) as unknown as boolean)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1))
    return { confirm, answer: (yes: boolean) => act(async () => answer(yes)) }
  }
  const closeDialog = () => screen.findByRole('dialog', { name: 'Close workspace' })
  // Once it takes a press (the deletion, once the folder has been looked at).
  const press = async (name: string | RegExp) => fireEvent.click(await enabled(await closeDialog(), name))
  type Step = () => Promise<void>

  it.each([
    {
      moment: 'while its question is read',
      close: async (compileEnds: Step, agree: Step) => {
        await compileEnds()
        await agree()
        await press('Keep files')
      },
    },
    {
      moment: 'while the close is answered',
      close: async (compileEnds: Step, agree: Step) => {
        await agree()
        await closeDialog()
        await compileEnds()
        await press('Keep files')
      },
    },
    {
      moment: 'while the workspace is closed',
      hold: 'close_repository',
      close: async (compileEnds: Step, agree: Step, shell: FakeShell) => {
        await agree()
        await press('Keep files')
        await waitFor(() => expect(shell.names()).toContain('close_repository'))
        await compileEnds()
      },
    },
    {
      moment: 'while the workspace is deleted',
      hold: 'delete_workspace',
      deleted: true,
      close: async (compileEnds: Step, agree: Step, shell: FakeShell) => {
        await agree()
        // The tab's checked-out file is named: "Delete with 1 file not checked in".
        await press(/^Delete with 1 file/)
        await waitFor(() => expect(shell.names()).toContain('delete_workspace'))
        await compileEnds()
      },
    },
  ])('closing its tab calls the check-in off when the user agrees: a compile that ends $moment checks nothing in', async ({ hold, close, deleted }) => {
    const { shell, checkins, commits, finishCompile } = await twoTabs()
    shell
      .reply('close_repository', 'null')
      .reply('delete_workspace', 'null')
      .reply('list_repositories', '[]')
      .reply('plugin:dialog|open', JSON.stringify('/work/wa'))
      .reply('open_repository', JSON.stringify(repo('wa')))
    const held = hold === undefined ? null : shell.hold(hold)
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    const { confirm, answer } = await askedToClose()
    expect(confirm.mock.calls[0]?.[0]).toContain('Alpha has a check-in waiting for its compile. Closing the tab calls the check-in off: nothing will be checked in')

    await close(() => act(async () => finishCompile()), () => answer(true), shell)
    held?.resolve('null')
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    confirm.mockRestore()
    // The check-in has ended, and sent nothing.
    await waitFor(() => expect(checkins.get().has('wa')).toBe(false))
    expect(commits).toEqual([])
    expect(shell.names()).not.toContain('checkin_files')
    if (deleted === true) return
    // Its tab opened again says so, with the message there to check in again.
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText(checkin_closed_text('Alpha'))
    fireEvent.click((await screen.findAllByTestId('file-row'))[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    expect((within(screen.getByRole('dialog', { name: 'Checkin Files' })).getByLabelText('Commit message') as HTMLTextAreaElement).value).toBe('Game code change')
  })

  it.each([
    { name: 'its question is answered no', decline: (answer: (yes: boolean) => Promise<void>) => answer(false) },
    {
      name: 'the close is cancelled',
      decline: async (answer: (yes: boolean) => Promise<void>) => {
        await answer(true)
        await press('Cancel')
      },
    },
  ])('a check-in whose compile ends while its tab is being closed goes on when $name', async ({ decline }) => {
    const { shell, commits, finishCompile } = await twoTabs()
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    const { confirm, answer } = await askedToClose()
    await act(async () => finishCompile())
    // Held until the answer: nothing reaches the back end meanwhile.
    expect(commits).toEqual([])
    await decline(answer)
    confirm.mockRestore()
    await waitFor(() => expect(commits).toEqual([{ workspace: 'wa', paths: [GAME], message: 'Game code change' }]))
    expect(screen.queryByRole('dialog', { name: 'Close workspace' })).toBeNull()
    expect(screen.getByText('Alpha')).toBeTruthy()
    await screen.findByText('1 file checked in.')
  })

  it.each([
    { moment: 'before the close is cancelled', compileFirst: true },
    { moment: 'after the close is cancelled', compileFirst: false },
  ])("a deletion of its workspace that fails, its close then cancelled, leaves the tab open and its check-in off for the true reason: the compile ends $moment", async ({ compileFirst }) => {
    const { shell, checkins, commits, finishCompile } = await twoTabs()
    const refusal = 'A check-in of this workspace is running: the workspace cannot be deleted now.'
    shell.fail('delete_workspace', JSON.stringify({ error: refusal, code: 'CONFLICT' }))
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    const { answer } = await askedToClose()
    await answer(true)
    await press(/^Delete/)
    // The refusal is told in the question, where the user is.
    await waitFor(() => expect(within(screen.getByRole('dialog', { name: 'Close workspace' })).getByRole('alert').textContent).toContain(refusal))
    if (compileFirst) await act(async () => finishCompile())
    await press('Cancel')
    if (!compileFirst) await act(async () => finishCompile())
    await waitFor(() => expect(checkins.get().has('wa')).toBe(false))
    // Nothing is checked in from a folder whose deletion was begun, and the open tab says why.
    expect(commits).toEqual([])
    expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha')
    await screen.findByText(checkin_deletion_failed_text('Alpha'))
    expect(screen.queryByText(checkin_closed_text('Alpha'))).toBeNull()
  })

  it('closing its tab while it waits for its compile and syncs names both in the question', async () => {
    const { shell } = await twoTabs()
    shell.handle('sync_files', () => new Promise<string>(() => undefined))
    await checkinGame()
    await waitFor(() => expect(shell.names()).toContain('compile_project'))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    const question = await closeAlphaAnswering(false)
    expect(question).toContain('Alpha has a check-in waiting for its compile. Closing the tab calls the check-in off: nothing will be checked in')
    expect(question).toContain('Alpha is syncing. The sync goes on after the tab is closed')
    expect(question.endsWith('Close anyway?')).toBe(true)
  })
})

describe("WorkspaceScreen: a tab's runs and its close", () => {
  // A question left unanswered by a failed case is not the next case's.
  afterEach(() => vi.restoreAllMocks())
  const HISTORY = [{ commit_hash: 'aaaa1111bbbb', message: 'maps', author: 'ann', created_at: '2026-03-02T10:00:00Z', files: [{ path: 'a.txt', revision_number: 4, file_size: 1 }] }]
  const RESTORE_LOOKING = 'Alpha is about to restore files from its history (it looks at the workspace first). Closing the tab calls the restore off: nothing will be restored.'
  const RESTORE_OFF = 'Nothing was restored in Alpha: closing its tab called the restore off before it began.'
  const SYNC_LOOKING = 'Alpha is about to sync files from the server (it looks at the workspace first). Closing the tab calls the sync off: nothing will be synced.'
  const SYNC_OFF = 'Nothing was synced in Alpha: closing its tab called the sync off before it began.'

  // Alpha's close pressed; the window's question (asked asynchronously, as
  // the window does) is answered when the test says.
  const askToCloseAlpha = async () => {
    let answer: (yes: boolean) => void = () => undefined
    const confirm = vi.spyOn(window, 'confirm').mockImplementation(() => new Promise<boolean>((resolve) => (answer = resolve)) as unknown as boolean)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1))
    return { question: confirm.mock.calls[0]?.[0] ?? '', answer: (yes: boolean) => act(async () => answer(yes)) }
  }
  const closeDialog = () => screen.findByRole('dialog', { name: 'Close workspace' })
  // Once it takes a press (the deletion, once the folder has been looked at).
  const press = async (name: string | RegExp) => fireEvent.click(await enabled(await closeDialog(), name))
  const openAlphaAgain = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
  }

  // Alpha's commit files restored from its History view, the restore's look at the workspace held.
  const restoreLooking = async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    closesAndOpensAgain(shell)
    shell.reply('get_repository_history', JSON.stringify(HISTORY)).reply('download_commit_files', '1')
    const look = shell.hold('restore_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await restoreCommitFiles()
    await waitFor(() => expect(count(shell, 'restore_paths_at_risk')).toBe(1))
    return { shell, look }
  }

  it.each([
    { risk: 'nothing at risk', atRisk: [] },
    { risk: 'a file at risk', atRisk: ['a.txt'] },
  ])("a restore whose look answers ($risk) while its tab's close is asked waits for the answer, and fetches nothing once the user agreed", async ({ atRisk }) => {
    const { shell, look } = await restoreLooking()
    const { question, answer } = await askToCloseAlpha()
    expect(question).toContain(RESTORE_LOOKING)
    await act(async () => look.resolve(asked(atRisk)))
    // Nothing fetched, and no question of its own over the close's.
    expect(count(shell, 'download_commit_files')).toBe(0)
    expect(screen.queryByRole('dialog', { name: 'Overwrite local changes?' })).toBeNull()
    await answer(true)
    await press('Keep files')
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    expect(count(shell, 'download_commit_files')).toBe(0)
    expect(screen.queryByRole('dialog', { name: 'Overwrite local changes?' })).toBeNull()
    await openAlphaAgain()
    await screen.findByText(RESTORE_OFF)
    expect(count(shell, 'download_commit_files')).toBe(0)
  })

  it.each([
    { moment: 'after the close is cancelled', lookFirst: false },
    { moment: 'while "Close workspace" is answered', lookFirst: true },
  ])("a restore called off by its tab's close is given back when the close is cancelled: its look answering $moment, it goes on", async ({ lookFirst }) => {
    const { shell, look } = await restoreLooking()
    const { answer } = await askToCloseAlpha()
    await answer(true)
    await closeDialog()
    if (lookFirst) await act(async () => look.resolve(asked([])))
    await press('Cancel')
    if (!lookFirst) await act(async () => look.resolve(asked([])))
    await waitFor(() => expect(count(shell, 'download_commit_files')).toBe(1))
    await screen.findByText('1 file(s) restored from commit aaaa1111')
    expect(screen.queryByText(RESTORE_OFF)).toBeNull()
    expect(screen.getAllByRole('tab', { selected: true })[0]?.textContent).toContain('Alpha')
  })

  // Alpha's Sync brought code: its follow-up build held at `held`, which answers `reply` once the tab is closed.
  it.each([
    {
      step: 'its editor binaries install (none published)',
      held: 'try_install_editor_binaries',
      reply: JSON.stringify({ status: 'not_available', commit_hash: null, message: 'none published' }),
      next: 'generate_project_files',
    },
    { step: 'its project files', held: 'generate_project_files', reply: '0', next: 'compile_project' },
  ])("a build after a sync is named in its tab's close question, and once agreed builds nothing more: $step", async ({ held, reply, next }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    closesAndOpensAgain(shell)
    shell
      .reply('detect_unreal_project', JSON.stringify({ project_name: 'Shooter', uproject_path: '/work/wa/Shooter.uproject', is_cpp: true, engine_association: '', engine_path: '/opt/UE_5.4' }))
      .reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['Source/A.cpp'] }))
      .reply('try_install_editor_binaries', JSON.stringify({ status: 'not_available', commit_hash: null, message: 'none published' }))
      .reply('generate_project_files', '0')
      .reply('compile_project', '0')
    const step = shell.hold(held)
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await waitFor(() => expect(screen.getByRole('button', { name: /^Sync/ }).hasAttribute('disabled')).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: /^Sync/ }))
    await waitFor(() => expect(count(shell, held)).toBe(1))
    const { question, answer } = await askToCloseAlpha()
    expect(question).toContain(
      'Alpha is building its project after a sync or its first download (editor binaries, project files or a compile). Closing the tab calls the build off: the step under way runs to its end, and nothing more is built.',
    )
    await answer(true)
    // The step under way ends while "Close workspace" is answered: what the build would do next is not sent.
    await closeDialog()
    await act(async () => step.resolve(reply))
    await act(async () => undefined)
    expect(shell.names()).not.toContain(next)
    await press('Keep files')
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    await screen.findByText('Nothing more was built in Alpha: closing its tab called the build off.')
    expect(shell.names()).not.toContain(next)
  })

  it.each([
    { answer: 'Keep files', button: 'Keep files', held: 'close_repository' },
    { answer: 'Delete workspace', button: /^Delete/, held: 'delete_workspace' },
  ])("a file Sync still looking when its tab's close is agreed is named in the question, and sends nothing beside the close: $answer", async ({ button, held }) => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    closesAndOpensAgain(shell)
    shell.reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['a.txt'] }))
    const removal = shell.hold(held)
    const look = shell.hold('sync_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    const row = screen.getAllByTestId('file-row')[0] as HTMLElement
    fireEvent.click(row)
    fireEvent.contextMenu(row)
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Sync' }))
    await waitFor(() => expect(count(shell, 'sync_paths_at_risk')).toBe(1))

    const { question, answer } = await askToCloseAlpha()
    expect(question).toContain(SYNC_LOOKING)
    await answer(true)
    await press(button)
    await waitFor(() => expect(shell.names()).toContain(held))
    // The look answers while the workspace is closed or deleted: nothing is synced beside it.
    await act(async () => look.resolve(asked([])))
    expect(count(shell, 'sync_files')).toBe(0)
    await act(async () => removal.resolve('null'))
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    expect(count(shell, 'sync_files')).toBe(0)
    if (held === 'delete_workspace') return
    await openAlphaAgain()
    await screen.findByText(SYNC_OFF)
    expect(count(shell, 'sync_files')).toBe(0)
  })
})

describe('WorkspaceScreen: a run whose question comes once the screen has gone', () => {
  afterEach(() => vi.restoreAllMocks())
  const HISTORY = [{ commit_hash: 'aaaa1111bbbb', message: 'maps', author: 'ann', created_at: '2026-03-02T10:00:00Z', files: [{ path: 'a.txt', revision_number: 4, file_size: 1 }] }]
  const row = () => screen.getAllByTestId('file-row')[0] as HTMLElement
  // Each run pressed on Alpha, its look at the workspace held; its own question (files at risk) by name.
  it.each([
    {
      run: 'a file Sync',
      look: 'sync_paths_at_risk',
      named: 'is about to sync files',
      question: 'Force Sync',
      told: sync_unasked_text,
      sent: 'sync_files',
      press: async () => {
        fireEvent.click(row())
        fireEvent.contextMenu(row())
        fireEvent.click(await screen.findByRole('menuitem', { name: 'Sync' }))
      },
    },
    {
      // Its question up at the press, while the workspace is looked at: the screen goes from under it.
      run: 'a Force Sync',
      look: 'sync_paths_at_risk',
      named: 'is about to sync files',
      question: 'Force Sync',
      told: sync_unasked_text,
      sent: 'sync_files',
      press: () => {
        fireEvent.click(screen.getByRole('button', { name: 'More actions' }))
        fireEvent.click(screen.getByRole('menuitem', { name: /Force Sync/ }))
        screen.getByRole('dialog', { name: 'Force Sync' })
        return Promise.resolve()
      },
    },
    {
      run: 'a restore of commit files',
      look: 'restore_paths_at_risk',
      named: 'is about to restore files',
      question: 'Overwrite local changes?',
      told: restore_unasked_text,
      sent: 'download_commit_files',
      press: async () => {
        fireEvent.click(screen.getByRole('tab', { name: /History/ }))
        fireEvent.click(await screen.findByRole('button', { name: /^Get/ }))
        fireEvent.click(screen.getByRole('menuitem', { name: /Commit files only/ }))
      },
    },
  ])('$run whose look answers (a file at risk) while the screen is away is not left in the close question for ever', async ({ look, named, question, told, sent, press }) => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry('a.txt')])
    backend.files.set('wb', [entry('b.txt')])
    shell.reply('get_repository_history', JSON.stringify(HISTORY)).reply('close_repository', 'null')
    const held = shell.hold(look)
    const visit = visitor(new CheckinRuns())
    const first = visit()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    await press()
    await waitFor(() => expect(count(shell, look)).toBe(1))
    // Another screen visited; the look answers meanwhile; the workspace screen shown again.
    first.unmount()
    await act(async () => held.resolve(asked(['a.txt'])))
    visit()
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    // Its tab says why nothing was done, and nothing was.
    await screen.findByText(told('Alpha'))
    expect(shell.names()).not.toContain(sent)
    const asking = screen.queryByRole('dialog', { name: question }) !== null
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await act(async () => undefined)
    const closeQuestion = String(confirm.mock.calls[0]?.[0] ?? '')
    // The close names a run of the tab only while that run can still act: here its question is nowhere, and never will be.
    expect({ asking, named: closeQuestion.includes(named) }).not.toEqual({ asking: false, named: true })
  })
})

describe("WorkspaceScreen: a check-in's compile and its tab's close", () => {
  afterEach(() => vi.restoreAllMocks())
  const MINE = { is_locked: true, status: 'locked', modified: true }
  const GAME = 'Game.cpp'
  const PROJECT = { project_name: 'Game', uproject_path: '/work/wa/Game.uproject', is_cpp: true, engine_association: '5.4', engine_path: '/opt/UE_5.4' }

  it('a check-in pressed while its tab\'s close is asked sends no compile, and none once the user agreed to the close', async () => {
    const shell = installFakeShell()
    const backend = new Backend(shell, [repo('wa'), repo('wb')], 'wa')
    backend.files.set('wa', [entry(GAME, MINE)])
    backend.files.set('wb', [entry('b.txt')])
    shell
      .reply('detect_unreal_project', JSON.stringify(PROJECT))
      .reply('is_unreal_editor_running', 'false')
      .fail('ensure_ue_plugin', 'Network error')
      .handle('compile_project', () => new Promise<string>(() => undefined))
    closesAndOpensAgain(shell)
    render(<WorkspaceScreen />)
    await waitFor(() => expect(fileRows()).toEqual([GAME]))
    await screen.findByRole('button', { name: 'Compile' })
    fireEvent.click(screen.getByRole('tab', { name: /Pending/ }))
    const card = await screen.findByRole('article', { name: 'Changelist Default' })
    fireEvent.click(within(card).getByRole('button', { name: 'Select all in this changelist' }))
    fireEvent.change(within(card).getByLabelText('Commit message'), { target: { value: 'code' } })
    const checkin = within(card).getByRole('button', { name: 'Checkin Selected' })
    // The tab's close pressed first (nothing of the tab runs, so no question before "Close workspace");
    // the check-in pressed while that question is open: its compile waits for the answer.
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await screen.findByRole('dialog', { name: 'Close workspace' })
    fireEvent.click(checkin)
    await act(async () => undefined)
    // Nothing of a check-in whose tab the user agreed to close acts on the workspace.
    expect(shell.names()).not.toContain('compile_project')
    await keepFiles()
    await waitFor(() => expect(screen.queryByText('Alpha')).toBeNull())
    expect(shell.names()).not.toContain('compile_project')
    // Its tab opened again says why: nothing of it had begun.
    fireEvent.click(screen.getByRole('button', { name: 'Open repository' }))
    fireEvent.click(await screen.findByRole('button', { name: 'Open Local Repository...' }))
    await screen.findByText(checkin_closed_text('Alpha', false))
  })
})

describe("WorkspaceScreen: a close question the window could not ask", () => {
  afterEach(() => vi.restoreAllMocks())
  it("holds none of the tab's runs, and the tab can be closed again", async () => {
    const { shell } = await mountWith({ wa: [entry('a.txt')], wb: [entry('b.txt')] })
    shell.reply('sync_files', JSON.stringify({ downloaded: 1, removed: 0, downloaded_paths: ['a.txt'] }))
    const look = shell.hold('sync_paths_at_risk')
    await waitFor(() => expect(fileRows()).toEqual(['a.txt']))
    const row = screen.getAllByTestId('file-row')[0] as HTMLElement
    fireEvent.click(row)
    fireEvent.contextMenu(row)
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Sync' }))
    await waitFor(() => expect(count(shell, 'sync_paths_at_risk')).toBe(1))
    const failing = vi.spyOn(window, 'confirm').mockImplementation(() => Promise.reject(new Error('the window could not ask')) as unknown as boolean)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(failing).toHaveBeenCalledTimes(1))
    // Told on the tab, which stays open.
    await screen.findByText('Alpha was not closed: the window could not ask')
    failing.mockRestore()
    await act(async () => look.resolve(asked([])))
    await waitFor(() => expect(count(shell, 'sync_files')).toBe(1))
    const again = vi.spyOn(window, 'confirm').mockReturnValue(false)
    fireEvent.click(screen.getByRole('button', { name: 'Close Alpha' }))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Close workspace' }) ?? again.mock.calls.length).toBeTruthy())
  })
})
