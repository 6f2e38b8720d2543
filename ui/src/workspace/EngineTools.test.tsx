import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { useState } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { notices, PLUGIN_FEED_DOWN, PROJECT, shellDeps } from '../test/engine_fixture'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { BuildOutput, EDITOR_POLL_MS, EngineMenuItems, EngineToolbar, useEngineTools } from './EngineTools'
import type { ProjectInfo } from './types'



const RACER: ProjectInfo = { ...PROJECT, project_name: 'Racer', uproject_path: '/w/Racer.uproject' }

function Host({ initial }: { initial: ProjectInfo | null }) {
  const [projectInfo, setProjectInfo] = useState(initial)
  const tools = useEngineTools(shellDeps(projectInfo, setProjectInfo))
  return (
    <>
      <EngineToolbar tools={tools} />
      <div role="menu">
        <EngineMenuItems tools={tools} onChosen={() => undefined} />
      </div>
      <BuildOutput tools={tools} />
      <button type="button" onClick={() => setProjectInfo((p) => (p === null ? null : { ...p, engine_association: `${p.engine_association ?? ''}.1` }))}>
        change association
      </button>
      <button type="button" onClick={() => setProjectInfo((p) => (p?.uproject_path === RACER.uproject_path ? PROJECT : RACER))}>
        other project
      </button>
    </>
  )
}

function mount(info: ProjectInfo | null = PROJECT, setUp: (shell: FakeShell) => void = () => undefined) {
  const shell = installFakeShell()
  shell
    .reply('is_unreal_editor_running', 'false')
    .fail('ensure_ue_plugin', PLUGIN_FEED_DOWN)
    .reply('compile_project', '0')
    .reply('generate_project_files', '0')
    .reply('package_game', '0')
  setUp(shell)
  render(<Host initial={info} />)
  return shell
}

const disabled = (el: HTMLElement) => (el as HTMLButtonElement).disabled
/** One "ue-build-output" event of the backend holding these records. */
const output = (shell: FakeShell, ...lines: [string, string][]) =>
  shell.emit('ue-build-output', { lines: lines.map(([stream, data]) => ({ stream, data })), dropped: 0 })
/** The console's rows that are drawn. */
const rows = () => Array.from(log().querySelectorAll('[data-kind]'))
const count = (shell: FakeShell, name: string) => shell.names().filter((n) => n === name).length
const log = () => screen.getByRole('log', { name: 'Build log' })
const tool = (name: string | RegExp) => within(screen.getByRole('group', { name: 'Unreal Engine tools' })).getByRole('button', { name })

async function compile(shell: FakeShell) {
  fireEvent.click(tool(/Compile/))
  await waitFor(() => expect(count(shell, 'compile_project')).toBe(1))
}

describe('the engine tools', () => {
  afterEach(() => {
    vi.useRealTimers()
    notices.length = 0
  })

  it('shows nothing without a project', () => {
    mount(null)
    expect(screen.queryByRole('group', { name: 'Unreal Engine tools' })).toBeNull()
  })

  it('a compile shows the script\'s lines, each coloured by what it says, and the exit banner', async () => {
    const shell = mount()
    await compile(shell)
    expect(screen.getByRole('region', { name: 'Build Output' }).textContent).toContain('Running...')
    expect(log().textContent).toBe('Waiting for output...')
    act(() => {
      output(shell, ['stdout', 'Building ShooterEditor...'], ['stderr', 'Game.cpp(3): error C2065'])
      output(shell, ['stdout', 'Warning: slow disk'])
    })
    const kinds = rows().map((row) => [row.textContent, row.getAttribute('data-kind')])
    expect(kinds).toEqual([
      ['Building ShooterEditor...', 'plain'],
      ['Game.cpp(3): error C2065', 'error'],
      ['Warning: slow disk', 'warning'],
    ])
    act(() => output(shell, ['exit', '-1']))
    expect(screen.getByRole('alert', { name: 'Build result' }).textContent).toContain('Build failed (exit code -1)')
    expect(screen.getByRole('region', { name: 'Build Output' }).textContent).toContain('Build Failed')
    expect(log().textContent).toContain('--- Process exited with code -1 ---')
    // Hidden, the console can be shown again from the banner.
    expect(screen.queryByRole('button', { name: 'Show output' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Close build output' }))
    fireEvent.click(screen.getByRole('button', { name: 'Show output' }))
    expect(log().textContent).toContain('Building ShooterEditor...')
  })

  it('draws only the rows in view of a long build, and follows its newest line', async () => {
    const shell = mount()
    await compile(shell)
    act(() => output(shell, ...Array.from({ length: 20000 }, (_, i): [string, string] => ['stdout', `[${String(i + 1)}/20000] Compile`])))
    const drawn = rows().map((row) => row.textContent)
    expect(drawn.length).toBeLessThan(60)
    expect(drawn.at(-1)).toBe('[20000/20000] Compile')
    // The oldest went, and a line says how many.
    fireEvent.scroll(log(), { target: { scrollTop: 0 } })
    expect(rows()[0]?.textContent).toBe('--- 10000 earlier lines dropped ---')
    expect(rows()[1]?.textContent).toBe('[10001/20000] Compile')
  })

  it('a compile that cannot start says so in the console and the banner', async () => {
    mount(PROJECT, (shell) => shell.fail('compile_project', JSON.stringify({ error: 'No .uproject file found' })))
    fireEvent.click(tool(/Compile/))
    await screen.findByText('Error: No .uproject file found')
    expect(screen.getByRole('alert', { name: 'Build result' }).textContent).toContain('No .uproject file found')
    expect(disabled(tool(/Compile/))).toBe(false)
  })

  it.each([
    [0, '--- Nothing to stop, build already finished ---', 'Stop'],
    [1, null, 'Stopping...'],
    [3, '--- Stopping all 3 running builds (packaging and compiles included) ---', 'Stopping...'],
  ])('Stop with %i builds running in the backend', async (n, line, after) => {
    const shell = mount(PROJECT, (s) => s.reply('cancel_build', String(n)))
    await compile(shell)
    fireEvent.click(tool('Stop'))
    await waitFor(() => expect(count(shell, 'cancel_build')).toBe(1))
    await waitFor(() => expect(tool(after).textContent).toContain(after))
    const lines = rows().map((row) => row.textContent)
    expect(lines).toEqual(line === null ? ['', '--- Stop requested ---'] : ['', '--- Stop requested ---', line])
    // Pressing again while the stop is under way does nothing; once nothing was there to stop, it asks again.
    fireEvent.click(tool(after))
    await act(() => Promise.resolve())
    expect(count(shell, 'cancel_build')).toBe(n === 0 ? 2 : 1)
    if (n === 0) return
    act(() => output(shell, ['cancelled', '143']))
    expect(screen.getByRole('status', { name: 'Build result' }).textContent).toContain('Build cancelled')
    expect(screen.queryByRole('button', { name: /Stop/ })).toBeNull()
    // The console's header tells a stopped build from one that succeeded.
    const header = screen.getByRole('region', { name: 'Build Output' }).querySelector('header')?.textContent
    expect(header).toContain('Cancelled')
    expect(header).not.toContain('Success')
  })

  it('a stop that fails says why and can be tried again', async () => {
    const shell = mount(PROJECT, (s) => s.fail('cancel_build', 'no backend'))
    await compile(shell)
    fireEvent.click(tool('Stop'))
    await screen.findByText('Could not stop build: no backend')
    expect(disabled(tool('Stop'))).toBe(false)
  })

  it('asks whether the editor runs every three seconds, and a running editor cannot be opened again', async () => {
    vi.useFakeTimers()
    let running = false
    const shell = mount(PROJECT, (s) => s.handle('is_unreal_editor_running', () => String(running)))
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(count(shell, 'is_unreal_editor_running')).toBe(1)
    expect(disabled(tool('Open Editor'))).toBe(false)
    running = true
    await act(() => vi.advanceTimersByTimeAsync(EDITOR_POLL_MS))
    expect(count(shell, 'is_unreal_editor_running')).toBe(2)
    expect(disabled(tool('Editor running'))).toBe(true)
    expect(tool('Editor running').getAttribute('title')).toBe('Unreal Editor is already running for this workspace')
    running = false
    await act(() => vi.advanceTimersByTimeAsync(EDITOR_POLL_MS))
    expect(disabled(tool('Open Editor'))).toBe(false)
  })

  it('Open Editor reads "Opening..." for a while after a launch; a failed launch says why', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined)
    const shell = mount(PROJECT, (s) => s.fail('launch_unreal_editor', JSON.stringify({ error: 'Editor not found at: /opt/UE_5.4/Engine/Binaries/Linux/UnrealEditor' })))
    fireEvent.click(tool('Open Editor'))
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Editor not found at: /opt/UE_5.4/Engine/Binaries/Linux/UnrealEditor'))
    expect(disabled(tool('Open Editor'))).toBe(false)
    shell.reply('launch_unreal_editor', 'null')
    fireEvent.click(tool('Open Editor'))
    await waitFor(() => expect(tool('Opening...').getAttribute('title')).toBe('Unreal Editor is starting (this can take a while)'))
    expect(disabled(tool('Opening...'))).toBe(true)
    alert.mockRestore()
  })

  it("the editor starting for one project does not hold another project's Open Editor", async () => {
    const shell = mount(PROJECT, (s) => s.reply('launch_unreal_editor', 'null'))
    fireEvent.click(tool('Open Editor'))
    await waitFor(() => expect(tool('Opening...')).toBeTruthy())
    fireEvent.click(screen.getByRole('button', { name: 'other project' }))
    await waitFor(() => expect(disabled(tool('Open Editor'))).toBe(false))
    fireEvent.click(screen.getByRole('button', { name: 'other project' }))
    await waitFor(() => expect(disabled(tool('Opening...'))).toBe(true))
    expect(count(shell, 'launch_unreal_editor')).toBe(1)
  })

  it('without an engine, the tools choose the engine folder first, and the chosen one is stored and read back', async () => {
    const bare = { ...PROJECT, engine_path: '' }
    const shell = mount(bare, (s) =>
      s
        .reply('plugin:dialog|open', JSON.stringify('/opt/UE_5.4'))
        .reply('set_unreal_engine_path', 'null')
        .reply('detect_unreal_project', JSON.stringify(PROJECT)),
    )
    expect(disabled(tool(/Package/))).toBe(true)
    expect(tool(/Package/).getAttribute('title')).toBe('Set Engine Path first')
    expect(screen.getByRole('menuitem', { name: /Set Engine Path/ }).textContent).toContain('Not configured')
    fireEvent.click(tool(/Compile/))
    await waitFor(() => expect(disabled(tool(/Package/))).toBe(false))
    expect(shell.calls.find((c) => c.name === 'set_unreal_engine_path')?.args).toEqual({ enginePath: '/opt/UE_5.4', workspaceId: 'ws-1' })
    expect(screen.getByRole('menuitem', { name: /Set Engine Path/ }).textContent).toContain('/opt/UE_5.4')
    expect(count(shell, 'compile_project')).toBe(0)
  })

  it("a refused engine folder is said in the page's notice, not in a native alert", async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined)
    const refusal = "Configuration error: Invalid Unreal Engine path: '/tmp/nothing' is not a recognizable engine install"
    const shell = mount(PROJECT, (s) => s.reply('plugin:dialog|open', JSON.stringify('/tmp/nothing')).fail('set_unreal_engine_path', JSON.stringify({ error: refusal })))
    fireEvent.click(screen.getByRole('menuitem', { name: /Set Engine Path/ }))
    await waitFor(() => expect(notices).toEqual([{ type: 'error', text: refusal }]))
    expect(count(shell, 'detect_unreal_project')).toBe(0)
    expect(alert).not.toHaveBeenCalled()
    alert.mockRestore()
  })

  it('a plug-in check that needs the engine asks once per project; the button asks again', async () => {
    const shell = mount({ ...PROJECT, engine_path: '' }, (s) =>
      s.reply('ensure_ue_plugin', JSON.stringify({ action: 'needs_engine_path', ue_version: '', plugin_version: null, message: 'Engine not found' })).reply('plugin:dialog|ask', 'false'),
    )
    await waitFor(() => expect(count(shell, 'plugin:dialog|ask')).toBe(1))
    expect(shell.calls.find((c) => c.name === 'plugin:dialog|ask')?.args).toMatchObject({ title: 'Install Quarvell plugin', kind: 'info' })
    fireEvent.click(screen.getByRole('button', { name: 'change association' }))
    await waitFor(() => expect(count(shell, 'ensure_ue_plugin')).toBe(2))
    await act(() => Promise.resolve())
    expect(count(shell, 'plugin:dialog|ask')).toBe(1)
    const button = tool(/Set engine path/)
    expect(button.getAttribute('title')).toBe('Engine not found')
    fireEvent.click(button)
    await waitFor(() => expect(count(shell, 'plugin:dialog|ask')).toBe(2))
  })

  it('a plug-in check that fails shows "Plugin n/a" with the reason', async () => {
    mount()
    await waitFor(() => expect(tool(/Plugin n\/a/).getAttribute('title')).toBe(PLUGIN_FEED_DOWN))
  })

  it('the package dialog keeps the last choices and sends them', async () => {
    const shell = mount()
    fireEvent.click(tool(/Package/))
    let dialog = screen.getByRole('dialog', { name: 'Package Game' })
    fireEvent.change(within(dialog).getByLabelText('Configuration'), { target: { value: 'Shipping' } })
    fireEvent.change(within(dialog).getByLabelText('Platform'), { target: { value: 'Android' } })
    fireEvent.click(within(dialog).getByLabelText(/Use Pak file/))
    expect(dialog.textContent).toContain('archives to Packages/Shipping/.')
    fireEvent.click(within(dialog).getByRole('button', { name: /Package/ }))
    await waitFor(() => expect(count(shell, 'package_game')).toBe(1))
    expect(shell.calls.find((c) => c.name === 'package_game')?.args).toEqual({
      config: 'Shipping',
      platform: 'Android',
      pak: false,
      compressed: true,
      clean: false,
      workspaceId: 'ws-1',
    })
    act(() => output(shell, ['exit', '0']))
    fireEvent.click(tool(/Package/))
    dialog = screen.getByRole('dialog', { name: 'Package Game' })
    expect((within(dialog).getByLabelText('Configuration') as HTMLSelectElement).value).toBe('Shipping')
    expect((within(dialog).getByLabelText('Platform') as HTMLSelectElement).value).toBe('Android')
    expect((within(dialog).getByLabelText(/Use Pak file/) as HTMLInputElement).checked).toBe(false)
  })
})
