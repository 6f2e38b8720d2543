import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { useState } from 'react'
import { afterEach, describe, expect, it } from 'vitest'
import { notices, PLUGIN_FEED_DOWN, PROJECT, shellDeps } from '../test/engine_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { CheckinRuns, type TabClose } from './checkin_runs'
import { BinariesBanner } from './EditorBinaries'
import { BuildOutput, EngineMenuItems, useEngineTools } from './EngineTools'
import { post_sync_binaries, progress_line } from './editor_binaries'
import type { ProjectInfo } from './types'

const HASH = 'abcdef1234567890'

/** The workspace tab the screen shows: a test moves to another one while a build runs. */
let shownTab = 'ws-1'
/** The runs of the tabs the tools enter theirs in (none: the tools' own). */
let tabRuns: CheckinRuns | undefined

function Host() {
  const [projectInfo, setProjectInfo] = useState<ProjectInfo | null>(PROJECT)
  const tools = useEngineTools({ ...shellDeps(projectInfo, setProjectInfo), activeWorkspace: () => shownTab, runs: tabRuns })
  return (
    <>
      <button type="button" onClick={() => void tools.runPostSyncBuild('codesync', shownTab)}>
        after sync
      </button>
      <div role="menu">
        <EngineMenuItems tools={tools} onChosen={() => undefined} />
      </div>
      <BinariesBanner tools={tools} activeWorkspace="ws-1" />
      <BuildOutput tools={tools} />
    </>
  )
}

const reply = (status: string, message: string | null = null, hash: string | null = HASH) =>
  JSON.stringify({ status, commit_hash: hash, message })

/** `installs` are the replies of try_install_editor_binaries, in order. */
function mount(...installs: string[]): FakeShell {
  const shell = installFakeShell()
  let n = 0
  shell
    .reply('detect_unreal_project', JSON.stringify(PROJECT))
    .reply('is_unreal_editor_running', 'false')
    .fail('ensure_ue_plugin', PLUGIN_FEED_DOWN)
    .reply('generate_project_files', '0')
    .reply('compile_project', '0')
    .reply('publish_editor_binaries_manual', JSON.stringify('Published 3 editor binaries for commit abcdef12'))
    .handle('try_install_editor_binaries', () => installs[Math.min(n++, installs.length - 1)] ?? '')
  render(<Host />)
  return shell
}

const count = (shell: FakeShell, name: string) => shell.names().filter((c) => c === name).length
const logText = () => {
  const shown = screen.queryByRole('log', { name: 'Build log' })
  if (shown !== null) return shown.textContent ?? ''
  fireEvent.click(screen.getByRole('button', { name: 'Show output' }))
  return screen.getByRole('log', { name: 'Build log' }).textContent ?? ''
}
const afterSync = () => fireEvent.click(screen.getByRole('button', { name: 'after sync' }))

describe('editor binaries on the workspace screen', () => {
  afterEach(() => {
    notices.length = 0
    shownTab = 'ws-1'
    tabRuns = undefined
  })

  it('installed binaries skip the compile and say so in the build banner', async () => {
    const shell = mount(reply('installed'))
    afterSync()
    await screen.findByText('Precompiled editor binaries abcdef12 installed - compile skipped')
    expect(logText()).toContain('--- Precompiled editor binaries abcdef12 - compile skipped ---')
    expect(count(shell, 'generate_project_files') + count(shell, 'compile_project')).toBe(0)
  })

  it('binaries that wait for the editor keep their banner through a retry while it runs, and go once installed', async () => {
    const shell = mount(reply('needs_ue_closed', 'Unreal Editor is running: close it and retry'), reply('needs_ue_closed'), reply('installed'))
    afterSync()
    const banner = await screen.findByRole('status', { name: 'Editor binaries' })
    expect(banner.textContent).toContain('Editor binaries ready - close Unreal Editor to apply')
    expect(count(shell, 'compile_project')).toBe(0)
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await waitFor(() => expect(count(shell, 'try_install_editor_binaries')).toBe(2))
    await waitFor(() => expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy())
    expect(screen.getByRole('status', { name: 'Editor binaries' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await waitFor(() => expect(screen.queryByRole('status', { name: 'Editor binaries' })).toBeNull())
    expect(notices).toContainEqual({ type: 'success', text: 'Editor binaries abcdef12 installed.' })
  })

  it.each<{ name: string; steps: (keyof TabClose)[]; told: string }>([
    { name: 'its tab closed', steps: ['close', 'done'], told: 'Nothing more was built in Game: closing its tab called the build off.' },
    { name: 'a deletion that failed', steps: ['close', 'cancel'], told: 'Nothing more was built in Game: deleting its workspace was begun, and failed. Build again.' },
  ])("a retry of the binaries install is its tab's run from the press: pressed under an agreed close, it installs nothing ($name)", async ({ steps, told }) => {
    tabRuns = new CheckinRuns()
    const shell = mount(reply('needs_ue_closed'), reply('installed'))
    afterSync()
    await screen.findByRole('status', { name: 'Editor binaries' })
    await waitFor(() => expect(tabRuns?.stages('ws-1')).toEqual([]))
    const close = tabRuns.closing('ws-1') as TabClose
    close.agree()
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await act(async () => undefined)
    expect(count(shell, 'try_install_editor_binaries')).toBe(1)
    for (const step of steps) act(() => close[step]())
    await waitFor(() => expect(notices).toContainEqual({ type: 'error', text: told }))
    expect(count(shell, 'try_install_editor_binaries')).toBe(1)
    expect(tabRuns.stages('ws-1')).toEqual([])
  })

  it('a retry of the binaries install is named to its tab\'s close while it runs', async () => {
    tabRuns = new CheckinRuns()
    const shell = mount(reply('needs_ue_closed'))
    afterSync()
    await screen.findByRole('status', { name: 'Editor binaries' })
    const install = shell.hold('try_install_editor_binaries')
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await waitFor(() => expect(count(shell, 'try_install_editor_binaries')).toBe(2))
    expect(tabRuns.stages('ws-1')).toEqual(['build'])
    await act(async () => install.resolve(reply('installed')))
    await waitFor(() => expect(tabRuns?.stages('ws-1')).toEqual([]))
  })

  it('without published binaries a code sync regenerates the project files and compiles', async () => {
    const shell = mount(reply('not_available', 'No precompiled editor binaries published for this platform', null))
    afterSync()
    await waitFor(() => expect(count(shell, 'compile_project')).toBe(1))
    expect(shell.names().indexOf('generate_project_files')).toBeLessThan(shell.names().indexOf('compile_project'))
    await waitFor(() => expect(logText()).toContain('--- Project files generated, compiling... ---'))
  })

  it('progress events add one console line per new phase, and a failed background publish a notice', async () => {
    const shell = mount(reply('installed'))
    afterSync()
    await screen.findByText('Precompiled editor binaries abcdef12 installed - compile skipped')
    act(() => {
      shell.emit('binaries-install-progress', { phase: 'checking', current: 0, total: 3 })
      shell.emit('binaries-install-progress', { phase: 'checking', current: 1, total: 3 })
      shell.emit('binaries-install-progress', { phase: 'installing', current: 3, total: 3 })
      shell.emit('binaries-upload-progress', { phase: 'scanning', current: 0, total: 0 })
      shell.emit('binaries-upload-failed', { message: 'File error: A build is running' })
    })
    const text = logText()
    expect(text.split('--- Editor binaries install: checking (3 files) ---').length).toBe(2)
    expect(text).toContain('--- Editor binaries install: installing (3 files) ---')
    expect(text).toContain('--- Editor binaries: scanning ---')
    expect(notices).toContainEqual({ type: 'error', text: 'Binaries upload failed: artists will compile locally for this commit' })
  })

  it('Publish Editor Binaries compiles first, then publishes and reports the reply', async () => {
    const shell = mount(reply('installed'))
    fireEvent.click(await screen.findByRole('menuitem', { name: /Publish Editor Binaries/ }))
    await waitFor(() => expect(count(shell, 'publish_editor_binaries_manual')).toBe(1))
    expect(shell.names().indexOf('compile_project')).toBeLessThan(shell.names().indexOf('publish_editor_binaries_manual'))
    await waitFor(() => expect(notices).toContainEqual({ type: 'success', text: 'Published 3 editor binaries for commit abcdef12' }))
  })

  it.each([
    ['Publish Editor Binaries publishes nothing', () => fireEvent.click(screen.getByRole('menuitem', { name: /Publish Editor Binaries/ })), 'compile_project', 'publish_editor_binaries_manual'],
    ['a post-sync build compiles nothing', afterSync, 'generate_project_files', 'compile_project'],
    ['a post-sync build installs no binaries', afterSync, 'detect_unreal_project', 'try_install_editor_binaries'],
  ])('when another tab was shown while its first step ran, %s for it', async (_, press, first, next) => {
    const shell = mount(reply('not_available', null, null))
    let finish: () => void = () => undefined
    const answer = first === 'detect_unreal_project' ? JSON.stringify(PROJECT) : '0'
    shell.handle(first, () => new Promise<string>((resolve) => (finish = () => resolve(answer))))
    await screen.findByRole('menuitem', { name: /Publish Editor Binaries/ })
    press()
    await waitFor(() => expect(count(shell, first)).toBe(1))
    shownTab = 'ws-2'
    await act(async () => {
      finish()
      await new Promise((r) => setTimeout(r, 20))
    })
    expect(count(shell, next)).toBe(0)
    expect(notices).toEqual([])
  })
})

describe('install replies', () => {
  it('read as the post-sync build needs them', () => {
    expect(post_sync_binaries({ status: 'up_to_date', commit_hash: HASH, message: null })).toMatchObject({
      stop: true,
      lines: ['--- Precompiled editor binaries abcdef12 up to date - compile skipped ---'],
    })
    expect(post_sync_binaries({ status: 'stale', commit_hash: HASH, message: null }).lines).toEqual(['--- Precompiled binaries not used (stale) ---'])
    expect(post_sync_binaries({ status: 'not_available', commit_hash: null, message: 'none' })).toMatchObject({
      stop: false,
      lines: ['--- Precompiled binaries not used (not_available: none) ---'],
    })
    expect(progress_line('install', { phase: 'checking', current: 0, total: 0 }, '')).toBe('--- Editor binaries install: checking ---')
    expect(progress_line('install', { phase: 'checking', current: 1, total: 2 }, 'checking')).toBeNull()
  })
})
