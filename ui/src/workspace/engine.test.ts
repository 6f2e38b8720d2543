import { afterEach, describe, expect, it, vi } from 'vitest'
import { BANNER_MS, BuildConsole, MAX_CHARS, MAX_LINES } from './build_console'
import {
  checkin_gate,
  classify_line,
  compile_gate_outcome,
  default_platform,
  engine_prompt,
  exit_banner,
  plugin_button,
  stop_report,
  type PluginState,
} from './engine'

describe('console line colours', () => {
  it.each([
    ['Error: C2065 undeclared identifier', 'error'],
    ['src/Game.cpp(12): error C2143: syntax error', 'error'],
    ['BUILD FAILED', 'error'],
    ['Fatal error in UnrealBuildTool', 'error'],
    ['LogInit: Warning: could not find module', 'warning'],
    ['warning and error on one line', 'error'],
    ['Build succeeded', 'success'],
    ['--- Compilation OK, proceeding with checkin... ---', 'success'],
    ['Total execution time: 3.2 seconds', 'plain'],
    // Whole words only: parts of other words do not count.
    ['0 errors, 0 warnings', 'plain'],
    ['ErrorHandling.cpp compiled', 'plain'],
    ['Failedover to cache', 'plain'],
    ['Unfatalistic', 'plain'],
    ['', 'plain'],
  ])('%j is %s', (line, kind) => {
    expect(classify_line(line)).toBe(kind)
  })
})

describe('the banner of a build that exited', () => {
  it.each([
    ['0', { type: 'success', text: 'Build succeeded' }],
    ['1', { type: 'error', text: 'Build failed (exit code 1)' }],
    ['-1', { type: 'error', text: 'Build failed (exit code -1)' }],
    ['abc', { type: 'error', text: 'Build failed (exit code abc)' }],
    ['', { type: 'error', text: 'Build failed (exit code )' }],
  ])('exit code %j', (data, banner) => {
    expect(exit_banner(data)).toEqual(banner)
  })
})

describe('the engine-path question', () => {
  const project = { project_name: 'Shooter', uproject_path: '/w/Shooter.uproject', is_cpp: true }
  it.each([
    [
      'compile',
      '5.4',
      'Compile Unreal project',
      '"Shooter" is a C++ project and must be compiled before the editor can open it.\n\nUnreal Engine 5.4 could not be located automatically.\n\nLocate your Unreal Engine installation now to build it?',
    ],
    [
      'compile',
      '',
      'Compile Unreal project',
      '"Shooter" is a C++ project and must be compiled before the editor can open it.\n\nLocate your Unreal Engine installation now to build it?',
    ],
    [
      'plugin',
      '5.4',
      'Install Quarvell plugin',
      'The Quarvell Unreal plugin must match the engine version of "Shooter", but that version could not be determined automatically.\n\nLocate your Unreal Engine installation now to install the plugin?',
    ],
    [
      'plugin',
      '  {1B2C3D4E-0000-1111-2222-333344445555}',
      'Install Quarvell plugin',
      'The Quarvell Unreal plugin must match the engine version of "Shooter", but that version could not be determined automatically (the project uses a source-built engine).\n\nLocate your Unreal Engine installation now to install the plugin?',
    ],
  ] as const)('mode %s, association %j', (mode, association, title, message) => {
    expect(engine_prompt({ ...project, engine_association: association }, mode)).toEqual({ title, message })
  })
})

describe('what Stop reports', () => {
  it.each([
    [0, '--- Nothing to stop, build already finished ---', true],
    [1, null, false],
    [3, '--- Stopping all 3 running builds (packaging and compiles included) ---', false],
  ])('%i builds signalled', (n, line, done) => {
    expect(stop_report(n)).toEqual({ line, done })
  })
})

describe('the check-in gate', () => {
  it.each([
    ['no project', null, true, 'none'],
    ['a project without code', { is_cpp: false, engine_path: '' }, true, 'none'],
    ['a C++ project, no code in the submit', { is_cpp: true, engine_path: '/e' }, false, 'none'],
    ['a C++ project with an engine', { is_cpp: true, engine_path: '/e' }, true, 'compile'],
    ['a C++ project without an engine', { is_cpp: true, engine_path: '' }, true, 'needs_engine'],
    ['a C++ project with a null engine', { is_cpp: true, engine_path: null }, true, 'needs_engine'],
  ] as const)('%s', (_, info, code, gate) => {
    expect(checkin_gate(info, code)).toBe(gate)
  })

  it.each([
    ['a clean compile', { exitCode: 0 }, false, false, { proceed: true, compiledOk: true, lines: ['', '--- Compilation OK, proceeding with checkin... ---'] }],
    [
      'a clean compile of a partial code check-in',
      { exitCode: 0 },
      false,
      true,
      {
        proceed: true,
        compiledOk: false,
        lines: ['', '--- Compilation OK, proceeding with checkin... ---', '--- Partial code checkin: binaries not published ---'],
      },
    ],
    ['a stopped compile', { exitCode: 0 }, true, false, { proceed: false, error: 'Build stopped - checkin cancelled.' }],
    ['a failed compile', { exitCode: 2 }, false, false, { proceed: false, error: 'Compilation failed - checkin blocked. Fix errors and try again.' }],
    ['a call that failed', { failure: 'No .uproject file found' }, false, false, { proceed: false, error: 'Compilation error: No .uproject file found - checkin blocked.' }],
  ] as const)('%s', (_, result, cancelled, partial, outcome) => {
    expect(compile_gate_outcome(result, cancelled, partial)).toEqual(outcome)
  })
})

describe('the package platform before a choice', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'Mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/140', 'Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win64'],
  ])('%s', (agent, platform) => {
    expect(default_platform(agent)).toBe(platform)
  })
})

describe('the plug-in button', () => {
  const state = (action: string, plugin_version: string | null = '1.2.0'): PluginState => ({ action, plugin_version })
  it.each([
    [null, true, 'Plugin…', 'neutral'],
    [null, false, 'Plugin', 'neutral'],
    [state('installed'), false, 'Plugin installed', 'good'],
    [state('up_to_date'), false, 'Plugin 1.2.0', 'good'],
    [state('updated'), false, 'Plugin 1.2.0', 'good'],
    [state('upgraded_ue', null), false, 'Plugin', 'good'],
    [state('update_available'), false, 'Update ready', 'attention'],
    [state('upgrade_ue_available'), false, 'Update ready', 'attention'],
    [state('needs_ue_closed'), false, 'Restart UE', 'attention'],
    [state('needs_engine_path'), false, 'Set engine path', 'attention'],
    [state('unavailable'), false, 'Plugin n/a', 'attention'],
    [state('installed'), true, 'Plugin…', 'neutral'],
  ] as const)('%j, checking %s', (s, checking, label, tone) => {
    expect(plugin_button(s, checking)).toEqual({ label, tone })
  })
})

/** One event of the backend holding these records. */
const batch = (...lines: [string, string][]) => ({ lines: lines.map(([stream, data]) => ({ stream, data })), dropped: 0 })

describe('the build console', () => {
  afterEach(() => vi.useRealTimers())

  it('follows a build from its start to its exit, and the banner goes away after ten seconds', () => {
    vi.useFakeTimers()
    const c = new BuildConsole()
    c.start()
    c.event(batch(['stdout', 'Building ShooterEditor...'], ['stderr', 'line one\nline two']))
    // A text's own line breaks start rows of their own.
    expect(c.get()).toMatchObject({ running: true, shown: true, lines: ['Building ShooterEditor...', 'line one', 'line two'], dropped: 0 })
    c.event(batch(['exit', '-1']))
    expect(c.get()).toMatchObject({ running: false, failed: true, banner: { type: 'error', text: 'Build failed (exit code -1)' } })
    expect(c.get().lines.slice(-2)).toEqual(['', '--- Process exited with code -1 ---'])
    vi.advanceTimersByTime(BANNER_MS - 1)
    expect(c.get().banner).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(c.get().banner).toBeNull()
  })

  it('a cancelled build is not a failure, and the next start forgets the cancel', () => {
    const c = new BuildConsole()
    c.start(['first'])
    c.setFailed(true)
    expect(c.requestStop()).toBe(true)
    expect(c.requestStop()).toBe(false)
    c.event(batch(['cancelled', '143']))
    expect(c.get()).toMatchObject({ running: false, cancelled: true, failed: false, stopRequested: false, banner: { type: 'success', text: 'Build cancelled' } })
    expect(c.get().lines).toEqual(['first', '', '--- Stop requested ---', '', '--- Build cancelled ---'])
    c.start()
    expect(c.get()).toMatchObject({ running: true, cancelled: false, lines: [], banner: null })
    c.dispose()
  })

  it('during a post-sync build the end events only add their lines', () => {
    const c = new BuildConsole()
    c.setPostSync(true)
    c.start(['--- Code files synced, regenerating project files... ---'])
    c.event(batch(['exit', '0']))
    c.event(batch(['cancelled', '15']))
    expect(c.get()).toMatchObject({ running: true, cancelled: true, banner: null })
  })

  it('takes each event of the backend as one change, its lines and its end in order', () => {
    const c = new BuildConsole()
    c.start()
    let changes = 0
    c.subscribe(() => changes++)
    c.event(batch(...Array.from({ length: 500 }, (_, i): [string, string] => ['stdout', `line ${String(i)}`])))
    expect(changes).toBe(1)
    // More lines change the console's log, not what the screen around it draws.
    const flags = c.flags()
    const log = c.log()
    c.event(batch(['stdout', 'more']))
    expect(c.flags()).toBe(flags)
    expect(c.log()).not.toBe(log)
    c.event(batch(['stdout', 'last'], ['exit', '0']))
    expect(c.get().lines.slice(-4)).toEqual(['more', 'last', '', '--- Process exited with code 0 ---'])
    expect(c.get()).toMatchObject({ running: false, failed: false, banner: { type: 'success', text: 'Build succeeded' } })
    c.dispose()
  })

  it('keeps the newest lines within its bounds and counts the ones it let go', () => {
    const c = new BuildConsole()
    c.start(['--- Compiling before checkin... ---'])
    for (let k = 0; k < 25; k++)
      c.event(batch(...Array.from({ length: 1000 }, (_, i): [string, string] => ['stdout', `[${String(k * 1000 + i + 1)}/25000]`])))
    expect(c.get().lines.length).toBe(MAX_LINES)
    expect(c.get().dropped).toBe(25001 - MAX_LINES)
    expect(c.get().lines.at(-1)).toBe('[25000/25000]')
    expect(c.get().lines[0]).toBe(`[${String(25001 - MAX_LINES)}/25000]`)

    // Lines the backend could not send: nothing from before them stays, so the count is whole.
    c.event({ lines: [{ stream: 'stdout', data: 'after the gap' }], dropped: 40000 })
    expect(c.get()).toMatchObject({ lines: ['after the gap'], dropped: 25001 + 40000 })

    // Long lines: at most so many characters in all, the newest line always kept.
    c.start()
    const long = 'x'.repeat(MAX_CHARS / 4)
    c.event(batch(['stdout', long], ['stdout', long], ['stdout', long], ['stdout', long], ['stdout', `${long}!`]))
    expect(c.get().lines.length).toBe(3)
    expect(c.get().dropped).toBe(2)
    expect(c.get().lines.at(-1)).toBe(`${long}!`)
    c.start()
    expect(c.get()).toMatchObject({ lines: [], dropped: 0 })
    c.dispose()
  })

  it('a command that failed to run says so in the console and the banner', () => {
    const c = new BuildConsole()
    c.start()
    c.fail('Unreal Engine path not configured')
    expect(c.get()).toMatchObject({
      running: false,
      failed: true,
      lines: ['', 'Error: Unreal Engine path not configured'],
      banner: { type: 'error', text: 'Unreal Engine path not configured' },
    })
    c.dispose()
  })
})
