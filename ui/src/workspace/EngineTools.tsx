// The workspace's Unreal Engine tools: the engine folder's prompt and chooser,
// the plug-in button, the editor, the console builds (compile, project files,
// packaging) with Stop, and the build console with its end banner. The screen
// owns the project info and tells which tab is shown: a press acts on that
// tab, and every call names it. The check-in's compile gate and the
// post-sync build use the same console, which the app frame keeps across
// visits of other screens (a check-in waiting for its compile shows it
// again on return).
import { Box, FolderOpen, Hammer, Package, Play, Puzzle, Square, Terminal, X } from 'lucide-react'
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react'
import { Button, Modal } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { ask_dialog, invoke_command, open_dialog } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import { BuildConsole, type BuildFlags } from './build_console'
import { PublishBinariesItem, useEditorBinaries } from './EditorBinaries'
import { still_on, type EngineDeps } from './engine_deps'
import {
  BUILD_RUNNING_CHECKIN,
  build_called_off_text,
  classify_line,
  compile_gate_outcome,
  default_platform,
  engine_prompt,
  has_engine,
  PACKAGE_CONFIGS,
  PACKAGE_PLATFORMS,
  plugin_button,
  stop_report,
  type BuildOutputBatch,
  type GateOutcome,
  type LineKind,
  type PluginState,
  type PromptMode,
} from './engine'
import { CheckinRuns, RunCalledOff, type RunOfTab } from './checkin_runs'
import type { ProjectInfo } from './types'
import { InCorner, type Corner } from './corner'
import { useFixedRows } from './useFixedRows'
import { is_stale } from './workspace_channel'
import { in_workspace, NO_REPOSITORY, type TabCallArgs } from './workspace_core'

export const EDITOR_POLL_MS = 3_000
export const LAUNCHING_MS = 30_000
export const PLUGIN_CHECK_MS = 21_600_000

const ENGINE_FOLDER_TITLE = 'Select Unreal Engine installation folder'

export type PromptResult = 'declined' | 'failed' | ProjectInfo

export interface PackageChoices {
  config: string
  platform: string
  pak: boolean
  compressed: boolean
  clean: boolean
}

export type EngineTools = ReturnType<typeof useEngineTools>

/** The build console the app frame keeps, which outlasts the workspace screen. */
export const BuildConsoleContext = createContext<BuildConsole | null>(null)

/** A build console that hears the build events for as long as its holder is shown. */
export function useKeptBuildConsole(): BuildConsole {
  const [output] = useState(() => new BuildConsole())
  useBackendEvent<BuildOutputBatch>('ue-build-output', (batch) => output.event(batch))
  useEffect(() => () => output.dispose(), [output])
  return output
}

type ConsoleBuild = 'package_game' | 'compile_project' | 'generate_project_files'

export function useEngineTools(deps: EngineDeps) {
  const kept = useContext(BuildConsoleContext)
  const [own] = useState(() => new BuildConsole())
  const output = kept ?? own
  const build = useSyncExternalStore(output.subscribe, output.flags)
  const latest = useRef(deps)
  latest.current = deps
  const [ownRuns] = useState(() => new CheckinRuns())
  const runs = deps.runs ?? ownRuns
  /** The tab a press acts on: the one shown. */
  const shownTab = () => {
    const id = latest.current.activeWorkspace()
    if (id === null) throw new Error(NO_REPOSITORY)
    return id
  }
  const info = deps.projectInfo
  const [editorRunning, setEditorRunning] = useState(false)
  // The project whose editor is starting (its .uproject path): another
  // project shown meanwhile has its own Open Editor.
  const [launchingFor, setLaunchingFor] = useState<string | null>(null)
  const launching = info !== null && launchingFor === (info.uproject_path ?? '')
  const [plugin, setPlugin] = useState<PluginState | null>(null)
  const [checkingPlugin, setCheckingPlugin] = useState(false)
  const [packageOpen, setPackageOpen] = useState(false)
  // The workspace the Package dialog was opened for: the one it packages.
  const packageFor = useRef<string | null>(null)
  const showPackage = (open: boolean) => {
    if (open) packageFor.current = latest.current.activeWorkspace()
    setPackageOpen(open)
  }
  const [choices, setChoices] = useState<PackageChoices>(() => ({
    config: 'Development',
    platform: default_platform(navigator.userAgent),
    pak: true,
    compressed: true,
    clean: false,
  }))
  const promptOpen = useRef(false)
  const pluginPrompted = useRef(new Set<string>())
  const launchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)

  useEffect(
    () => () => {
      // The frame's console outlasts this screen; a console of its own goes with it.
      own.dispose()
      clearTimeout(launchTimer.current)
    },
    [own],
  )

  // A console the frame keeps hears the build events there, also while this screen is away.
  useBackendEvent<BuildOutputBatch>('ue-build-output', (batch) => kept === null && own.event(batch))

  /** The project of tab `id`; `onTab`: the check of a build started on it, which throws when another is shown by the reply. */
  const detect = useCallback(async (id: string, onTab?: () => void) => {
    const next = await in_workspace(id, 'detect_unreal_project')
    onTab?.()
    latest.current.setProjectInfo(id, next)
    return next
  }, [])

  /**
   * Asks for the engine folder of project `project` of tab `id` (the tab the
   * action that asks began on, whichever is shown by the answer); ends with
   * the new project info.
   */
  const promptEnginePath = useCallback(
    async (id: string, project: ProjectInfo, mode: PromptMode = 'compile'): Promise<PromptResult> => {
      if (promptOpen.current) return 'declined'
      promptOpen.current = true
      try {
        const question = engine_prompt(project, mode)
        try {
          if (!(await ask_dialog(question.message, { title: question.title, kind: 'info' }))) return 'declined'
          const folder = await open_dialog({ directory: true, title: ENGINE_FOLDER_TITLE })
          if (folder === null) return 'declined'
          await in_workspace(id, 'set_unreal_engine_path', { enginePath: folder })
          return (await detect(id)) ?? 'failed'
        } catch (failure) {
          latest.current.setNotice(id, { type: 'error', text: command_error_text(failure) })
          return 'failed'
        }
      } finally {
        promptOpen.current = false
      }
    },
    [detect],
  )

  const chooseEnginePath = useCallback(async () => {
    const id = latest.current.activeWorkspace()
    if (id === null) return
    try {
      const folder = await open_dialog({ directory: true, title: ENGINE_FOLDER_TITLE })
      if (folder === null) return
      await in_workspace(id, 'set_unreal_engine_path', { enginePath: folder })
      await detect(id)
    } catch (failure) {
      // Said on the page, as the engine-path question's own failure is.
      latest.current.setNotice(id, { type: 'error', text: command_error_text(failure) })
    }
  }, [detect])

  const binaries = useEditorBinaries(output, latest, chooseEnginePath, runs)

  // The plug-in of tab `id`'s project: checked when the project's facts
  // change, then every six hours. What the check finds is that tab's: its
  // button shows it only while the tab is shown, and its question about the
  // engine sets that tab's engine.
  const checkPlugin = useCallback(
    async (id: string, project: ProjectInfo, apply: boolean) => {
      if (!project.uproject_path) return
      setCheckingPlugin(true)
      const shown = (state: PluginState) => latest.current.activeWorkspace() === id && setPlugin(state)
      try {
        const reply = await invoke_command('ensure_ue_plugin', {
          uprojectPath: project.uproject_path,
          enginePath: project.engine_path ?? '',
          engineAssociation: project.engine_association ?? '',
          apply,
        })
        shown(reply)
        if (reply.action === 'needs_engine_path' && !apply && !pluginPrompted.current.has(project.uproject_path)) {
          pluginPrompted.current.add(project.uproject_path)
          void promptEnginePath(id, project, 'plugin')
        }
      } catch (failure) {
        shown({ action: 'unavailable', ue_version: project.engine_association ?? '', plugin_version: null, message: command_error_text(failure) })
      } finally {
        setCheckingPlugin(false)
      }
    },
    [promptEnginePath],
  )

  const uproject = info?.uproject_path
  const association = info?.engine_association
  const enginePath = info?.engine_path
  const hasInfo = info !== null
  useEffect(() => {
    if (!hasInfo) {
      setPlugin(null)
      return
    }
    const project = latest.current.projectInfo
    const id = latest.current.activeWorkspace()
    if (project === null || id === null) return
    void checkPlugin(id, project, false)
    const timer = setInterval(() => void checkPlugin(id, project, false), PLUGIN_CHECK_MS)
    return () => clearInterval(timer)
  }, [hasInfo, uproject, association, enginePath, checkPlugin])

  // Whether the editor runs for the workspace shown, asked every few seconds.
  useEffect(() => {
    if (!hasInfo) {
      setEditorRunning(false)
      return
    }
    let live = true
    const poll = () => {
      const id = latest.current.activeWorkspace()
      if (id === null) return
      return in_workspace(id, 'is_unreal_editor_running').then(
        (running) => live && setEditorRunning(running === true),
        // The running flag keeps its last value; the next poll asks again.
        () => undefined,
      )
    }
    void poll()
    const timer = setInterval(() => void poll(), EDITOR_POLL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [hasInfo, uproject])

  const openEditor = async () => {
    const project = latest.current.projectInfo
    if (project === null) return
    if (!has_engine(project)) return chooseEnginePath()
    if (launching || editorRunning) return
    setLaunchingFor(project.uproject_path ?? '')
    try {
      const id = shownTab()
      await in_workspace(id, 'launch_unreal_editor')
      // The running flag is the shown tab's: another tab shown meanwhile asks for its own.
      if (latest.current.activeWorkspace() === id) setEditorRunning(true)
      clearTimeout(launchTimer.current)
      launchTimer.current = setTimeout(() => setLaunchingFor(null), LAUNCHING_MS)
    } catch (failure) {
      setLaunchingFor(null)
      window.alert(command_error_text(failure))
    }
  }

  /** A press of the plug-in button: the engine's question when the check asked for it, else the check that installs. */
  const pressPlugin = (project: ProjectInfo) => {
    const id = latest.current.activeWorkspace()
    if (id === null) return
    if (plugin?.action === 'needs_engine_path') void promptEnginePath(id, project, 'plugin')
    else void checkPlugin(id, project, true)
  }

  const openFolder = () => {
    // The tab is taken at the press, as every action's.
    const id = latest.current.activeWorkspace()
    if (id === null) return window.alert(NO_REPOSITORY)
    in_workspace(id, 'open_project_folder').catch((failure: unknown) => {
      if (!is_stale(failure)) window.alert(command_error_text(failure))
    })
  }

  /** Compile, project files or packaging of tab `id`, with its output in the console. */
  const buildFor = async <K extends ConsoleBuild>(id: string | null, name: K, ...args: TabCallArgs<K>) => {
    if (!has_engine(latest.current.projectInfo)) return chooseEnginePath()
    output.start([], id === null ? null : latest.current.tabLabel(id))
    try {
      if (id === null) throw new Error(NO_REPOSITORY)
      await in_workspace(id, name, ...args)
    } catch (failure) {
      output.fail(command_error_text(failure))
    }
  }

  /** A build of the tab shown, from the toolbar or the menu. */
  const consoleBuild = <K extends ConsoleBuild>(name: K, ...args: TabCallArgs<K>) => buildFor(latest.current.activeWorkspace(), name, ...args)

  const packageGame = (chosen: PackageChoices) => {
    setChoices(chosen)
    if (!has_engine(latest.current.projectInfo)) return chooseEnginePath()
    setPackageOpen(false)
    return buildFor(packageFor.current, 'package_game', { ...chosen })
  }

  const stop = async () => {
    if (!output.requestStop()) return
    try {
      // Not queued behind the workspace's calls: a stop must not wait for them.
      const report = stop_report(Number(await invoke_command('cancel_build')))
      if (report.line !== null) output.append(report.line)
      if (report.done) output.stopDone()
    } catch (failure) {
      output.append('', `Could not stop build: ${command_error_text(failure)}`)
      output.stopDone()
    }
  }

  /**
   * The compile a code check-in of tab `id` waits for, sent as a step of the
   * check-in's run of its tab (`run`): while the tab's close is asked it
   * waits, and once the user agreed to it nothing is compiled (the
   * `RunCalledOff` is passed on). It goes on when the screen goes away, and
   * compiles that tab whichever is shown meanwhile.
   */
  const compileBeforeCheckin = async (id: string, partial: boolean, run: RunOfTab): Promise<GateOutcome> => {
    let outcome: GateOutcome
    try {
      const code = await run.send('compile', () => {
        // The build that runs keeps its console, its flags and its Stop: this check-in waits for the user.
        if (output.get().running) return Promise.resolve(null)
        output.start(['--- Compiling before checkin... ---'], latest.current.tabLabel(id))
        return in_workspace(id, 'compile_project')
      })
      if (code === null) return { proceed: false, error: BUILD_RUNNING_CHECKIN }
      outcome = compile_gate_outcome({ exitCode: Number(code) }, output.get().cancelled, partial)
    } catch (failure) {
      if (failure instanceof RunCalledOff) throw failure
      outcome = compile_gate_outcome({ failure: command_error_text(failure) }, false, partial)
    }
    if (outcome.proceed) output.append(...outcome.lines)
    else output.setRunning(false)
    return outcome
  }

  /**
   * After a sync that brought code (or a first download): the published
   * editor binaries when they apply, else regenerate the project files and
   * compile. `tab`: the workspace synced or downloaded, named by the caller
   * (its sync's end or its opening comes after a wait, when the tab shown may
   * be another).
   */
  const runPostSyncBuild = async (mode: 'download' | 'codesync', tab: string) => {
    if (output.get().postSync || output.get().running) return
    // A run of its tab from here: the tab's close names it, and once the
    // user agreed to the close nothing more of it is sent (a step under way
    // runs to its end).
    const run = runs.enter(tab, 'build')
    // Its name taken now: its tab may be closed by the end.
    const name = latest.current.tabLabel(tab)
    try {
      await postSyncBuild(mode, tab, run, name)
    } catch (failure) {
      if (!(failure instanceof RunCalledOff)) throw failure
      // Nothing of it was shown yet: said on its tab (left open by a deletion that failed).
      latest.current.setNotice(tab, { type: 'error', text: build_called_off_text(name, failure.why) })
    } finally {
      run.end()
    }
  }

  /** The steps of a post-sync build of tab `tab`, each sent through its run `run`. */
  const postSyncBuild = async (mode: 'download' | 'codesync', tab: string, run: RunOfTab, name: string) => {
    const onTab = still_on(latest, tab)
    let project: ProjectInfo | null
    try {
      project = await run.send('build', () => detect(tab, onTab))
    } catch (failure) {
      if (failure instanceof RunCalledOff) throw failure
      // Without a project (or once another tab is shown) there is nothing to build; the sync itself has already reported its outcome.
      return
    }
    if (project === null || project.is_cpp !== true) return
    if (await binaries.tryPrecompiled(tab, run)) return
    if (mode === 'download') {
      const needed = await run.send('build', () => in_workspace(tab, 'unreal_needs_compile')).catch((failure: unknown) => {
        if (failure instanceof RunCalledOff) throw failure
        return false
      })
      if (needed !== true) return
    }
    if (!has_engine(project)) {
      // Asked once a close of its tab under way is decided.
      const on = await run.ready()
      if (on !== true) throw new RunCalledOff(on)
      const answer = await promptEnginePath(tab, project, 'compile')
      if (answer === 'declined') {
        latest.current.setNotice(tab, { type: 'error', text: 'Unreal Engine not set: skipped the build. Set it later, then click Compile.' })
        return
      }
      if (answer === 'failed' || !has_engine(answer)) return
    }
    output.setPostSync(true)
    output.start(
      [
        mode === 'download'
          ? '--- First launch: generating project files for the cloned C++ project... ---'
          : '--- Code files synced, regenerating project files... ---',
      ],
      latest.current.tabLabel(tab),
    )
    let code = 0
    let error: string | null = null
    let calledOff: string | null = null
    try {
      onTab()
      code = Number(await run.send('build', () => in_workspace(tab, 'generate_project_files')))
      if (output.get().cancelled) output.append('', '--- Cancelled; skipping compile. ---')
      else if (code === 0) {
        output.append('', '--- Project files generated, compiling... ---')
        onTab()
        code = Number(await run.send('build', () => in_workspace(tab, 'compile_project')))
      } else output.append('', '--- Project file generation failed; skipping compile. ---')
    } catch (failure) {
      if (failure instanceof RunCalledOff) {
        calledOff = build_called_off_text(name, failure.why)
        output.append('', `--- ${calledOff} ---`)
      } else {
        error = command_error_text(failure)
        output.append('', `Build error: ${error}`)
      }
    }
    output.setPostSync(false)
    output.setRunning(false)
    if (calledOff !== null) {
      output.setFailed(false)
      output.setBanner({ type: 'error', text: calledOff })
    } else if (output.get().cancelled) {
      output.setFailed(false)
      output.setBanner({ type: 'success', text: 'Build cancelled' })
    } else if (error !== null) {
      output.setFailed(true)
      output.setBanner({ type: 'error', text: error })
    } else {
      output.setFailed(code !== 0)
      output.setBanner(code !== 0 ? { type: 'error', text: `Build failed (exit code ${String(code)})` } : { type: 'success', text: 'Build succeeded' })
    }
  }

  return {
    output,
    build,
    info,
    editorRunning,
    launching,
    plugin,
    checkingPlugin,
    packageOpen,
    setPackageOpen: showPackage,
    choices,
    promptEnginePath,
    chooseEnginePath,
    pressPlugin,
    openEditor,
    openFolder,
    consoleBuild,
    packageGame,
    stop,
    compileBeforeCheckin,
    runPostSyncBuild,
    binaries,
  }
}

const SMALL = 'whitespace-nowrap px-2.5 py-1.5 text-xs'

export const PLUGIN_TONES = {
  neutral: 'border border-line bg-subtle text-ink',
  good: 'border border-success/50 bg-success/10 text-success',
  attention: 'border border-warning/50 bg-warning/10 text-warning',
}

/** The toolbar's engine tools; shown only while the workspace holds a project. */
export function EngineToolbar({ tools }: { tools: EngineTools }) {
  const { info, build } = tools
  if (info === null) return null
  const engine = has_engine(info)
  const pluginLook = plugin_button(tools.plugin, tools.checkingPlugin)
  const editorLabel = tools.launching ? 'Opening...' : tools.editorRunning ? 'Editor running' : 'Open Editor'
  const editorTitle = tools.launching
    ? 'Unreal Editor is starting (this can take a while)'
    : tools.editorRunning
      ? 'Unreal Editor is already running for this workspace'
      : 'Launch Unreal Editor'
  return (
    <div role="group" aria-label="Unreal Engine tools" className="flex min-w-0 flex-wrap items-center justify-end gap-1.5">
      <button
        type="button"
        title={tools.plugin?.message || 'Check / install the Quarvell plugin for this project'}
        disabled={tools.checkingPlugin}
        onClick={() => tools.pressPlugin(info)}
        className={`inline-flex items-center gap-1.5 rounded-md font-semibold disabled:opacity-50 ${SMALL} ${PLUGIN_TONES[pluginLook.tone]}`}
      >
        <Puzzle className="h-3.5 w-3.5" /> {pluginLook.label}
      </button>
      <Button
        tone="secondary"
        className={SMALL}
        title={editorTitle}
        disabled={build.running || tools.launching || tools.editorRunning || tools.binaries.installing}
        onClick={() => void tools.openEditor()}
      >
        <Play className="h-3.5 w-3.5" /> {editorLabel}
      </Button>
      <Button tone="secondary" className="px-2 py-1.5 text-xs" title="Open Project Folder" aria-label="Open Project Folder" onClick={tools.openFolder}>
        <FolderOpen className="h-3.5 w-3.5" />
      </Button>
      {info.is_cpp === true && (
        <Button tone="secondary" className={SMALL} title="Compile Project" disabled={build.running} onClick={() => void tools.consoleBuild('compile_project')}>
          <Hammer className="h-3.5 w-3.5" /> Compile
        </Button>
      )}
      <Button
        tone="secondary"
        className={SMALL}
        title={engine ? 'Package Game' : 'Set Engine Path first'}
        disabled={build.running || !engine}
        onClick={() => tools.setPackageOpen(true)}
      >
        <Package className="h-3.5 w-3.5" /> Package
      </Button>
      {/* The Stop keeps its place while no build runs, so starting one moves no other button. */}
      <StopButton tools={tools} title="Stop the running build" hidden={!build.running} />
      {tools.packageOpen && <PackageDialog tools={tools} />}
    </div>
  )
}

// Both labels take the same place, the one not shown kept invisible, so the
// button is as wide as "Stopping..." in whatever font draws it and the
// label's change moves nothing.
function StopLabel({ stopping }: { stopping: boolean }) {
  return (
    <span className="grid">
      <span className={`col-start-1 row-start-1 ${stopping ? 'invisible' : ''}`} aria-hidden={stopping || undefined}>
        Stop
      </span>
      <span className={`col-start-1 row-start-1 ${stopping ? '' : 'invisible'}`} aria-hidden={!stopping || undefined}>
        Stopping...
      </span>
    </span>
  )
}

function StopButton({ tools, title, hidden = false }: { tools: EngineTools; title?: string; hidden?: boolean }) {
  const stopping = tools.build.stopRequested
  if (hidden)
    return (
      <Button tone="danger" className={`invisible ${SMALL}`} aria-hidden tabIndex={-1} disabled>
        <Square className="h-3 w-3" /> <StopLabel stopping={false} />
      </Button>
    )
  return (
    <Button tone="danger" className={SMALL} title={title} disabled={stopping} onClick={() => void tools.stop()}>
      <Square className="h-3 w-3" /> <StopLabel stopping={stopping} />
    </Button>
  )
}

/** The engine entries of the toolbar's "More actions" menu. */
export function EngineMenuItems({ tools, onChosen }: { tools: EngineTools; onChosen: () => void }) {
  const { info } = tools
  if (info === null) return null
  const item = 'flex w-full flex-col px-3 py-1.5 text-left text-ink hover:bg-subtle disabled:cursor-not-allowed disabled:opacity-50'
  return (
    <>
      {info.is_cpp === true && (
        <button
          type="button"
          role="menuitem"
          className={item}
          disabled={tools.build.running}
          onClick={() => {
            onChosen()
            void tools.consoleBuild('generate_project_files')
          }}
        >
          Generate Project Files
        </button>
      )}
      <PublishBinariesItem tools={tools} onChosen={onChosen} className={item} />
      <button
        type="button"
        role="menuitem"
        className={item}
        onClick={() => {
          onChosen()
          void tools.chooseEnginePath()
        }}
      >
        Set Engine Path...
        <span className="break-all text-xs text-ink-3">{has_engine(info) ? info.engine_path : 'Not configured'}</span>
      </button>
    </>
  )
}

function PackageDialog({ tools }: { tools: EngineTools }) {
  const [chosen, setChosen] = useState(tools.choices)
  const box = (key: 'pak' | 'compressed' | 'clean', label: string, flag: string, note?: string) => (
    <label className="flex items-center gap-2 text-sm text-ink">
      <input type="checkbox" checked={chosen[key]} onChange={(e) => setChosen({ ...chosen, [key]: e.target.checked })} />
      {label} <code className="text-xs text-ink-3">{flag}</code>
      {note !== undefined && <span className="text-xs text-ink-3">{note}</span>}
    </label>
  )
  const select = 'w-full rounded-md border border-line bg-page px-3 py-2 text-sm text-ink'
  return (
    <Modal label="Package Game" onEscape={() => tools.setPackageOpen(false)}>
        <h2 className="mb-1 text-lg font-semibold">Package Game</h2>
        <p className="mb-4 text-sm text-ink-3">Runs RunUAT BuildCookRun and archives to Packages/{chosen.config}/.</p>
        <div className="flex flex-col gap-3">
          <label className="flex flex-col gap-1 text-xs font-medium uppercase tracking-wide text-ink-2">
            Configuration
            <select className={select} value={chosen.config} onChange={(e) => setChosen({ ...chosen, config: e.target.value })}>
              {PACKAGE_CONFIGS.map((c) => (
                <option key={c}>{c}</option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1 text-xs font-medium uppercase tracking-wide text-ink-2">
            Platform
            <select className={select} value={chosen.platform} onChange={(e) => setChosen({ ...chosen, platform: e.target.value })}>
              {PACKAGE_PLATFORMS.map((p) => (
                <option key={p}>{p}</option>
              ))}
            </select>
          </label>
          {box('pak', 'Use Pak file', '-pak')}
          {box('compressed', 'Compressed', '-compressed')}
          {box('clean', 'Full rebuild', '-clean', '(slower)')}
        </div>
        <div className="mt-5 flex justify-end gap-2">
          <Button
            tone="secondary"
            onClick={() => {
              tools.setPackageOpen(false)
            }}
          >
            Cancel
          </Button>
          <Button onClick={() => void tools.packageGame(chosen)}>
            <Box className="h-4 w-4" /> Package
          </Button>
        </div>
    </Modal>
  )
}

export const LINE_CLASS: Record<LineKind, string> = {
  error: 'text-red-400',
  warning: 'text-amber-400',
  success: 'text-emerald-400',
  plain: 'text-slate-300',
}

function console_status(build: BuildFlags): { text: string; className: string } | null {
  if (build.running) return { text: 'Running...', className: 'text-cyan-300' }
  if (build.failed) return { text: 'Build Failed', className: 'text-red-400' }
  if (build.cancelled) return { text: 'Cancelled', className: 'text-amber-400' }
  if (build.hasLines) return { text: 'Success', className: 'text-emerald-400' }
  return null
}

/** The height of a console row (the body's `leading-5`). */
const CONSOLE_ROW_HEIGHT = 20

/**
 * The console's body: only the rows in view are drawn, each one line high
 * (a long line scrolls sideways), and it follows the newest line. It alone
 * is drawn again for new lines.
 */
function ConsoleLog({ output }: { output: BuildConsole }) {
  const build = useSyncExternalStore(output.subscribe, output.log)
  const notice = build.dropped > 0 ? 1 : 0
  const view = useFixedRows(build.lines.length + notice, CONSOLE_ROW_HEIGHT, 10, 160)
  const body = useRef<HTMLDivElement | null>(null)
  const { ref: observe, scrolledTo } = view
  const ref = useCallback(
    (element: HTMLDivElement | null) => {
      body.current = element
      observe(element)
    },
    [observe],
  )
  const { total, height } = view
  useLayoutEffect(() => {
    const element = body.current
    if (element === null) return
    element.scrollTop = element.scrollHeight
    // Where the scroll stopped, drawn at once (a document without layout
    // takes no scroll: its end is then the last rows' height from the end).
    scrolledTo(Math.max(element.scrollTop, total - height))
  }, [build.lines, build.dropped, total, height, scrolledTo])
  const rows = []
  for (let index = view.start; index < view.end; index++) {
    const style = { top: index * CONSOLE_ROW_HEIGHT, height: CONSOLE_ROW_HEIGHT }
    if (index < notice) {
      rows.push(
        <div key="dropped" style={style} data-kind="dropped" className="absolute left-0 whitespace-pre px-3 text-slate-500">
          {`--- ${String(build.dropped)} earlier lines dropped ---`}
        </div>,
      )
      continue
    }
    const line = build.lines[index - notice] ?? ''
    const kind = classify_line(line)
    rows.push(
      <div key={index} style={style} data-kind={kind} className={`absolute left-0 whitespace-pre px-3 ${LINE_CLASS[kind]}`}>
        {line}
      </div>,
    )
  }
  // The log is of the size of the place its section keeps for it, and of no
  // other (strict containment, laid over that place rather than into the
  // section's flow): a batch of lines lays out the log alone, where the
  // engines otherwise lay out the whole screen at each one, and keys typed
  // meanwhile queue behind it.
  return (
    <div className="relative min-h-0 flex-1">
      <div ref={ref} onScroll={view.onScroll} role="log" aria-label="Build log" className="absolute inset-0 overflow-auto py-2 font-mono text-xs leading-5 contain-strict">
        {build.lines.length === 0 && notice === 0 ? (
          <p className="px-3 text-slate-500">Waiting for output...</p>
        ) : (
          <div style={{ height: view.total }} className="relative">
            {rows}
          </div>
        )}
      </div>
    </div>
  )
}

/**
 * The build banner and the build console; the console is a dark terminal in
 * both themes, of one height whatever it holds, placed by the screen below
 * the lists so that opening it or its lines moves nothing above it.
 */
export function BuildOutput({ tools, corner }: { tools: EngineTools; corner?: Corner }) {
  const { build, output } = tools
  const status = console_status(build)
  return (
    <>
      {/* Laid over the corner with the screen's notices, not into the page: a banner that comes and goes moves nothing. */}
      {build.banner !== null && (
        <InCorner corner={corner}>
          <div
            role={build.banner.type === 'success' ? 'status' : 'alert'}
            aria-label="Build result"
            className={`pointer-events-auto flex max-w-md items-center gap-3 rounded-md border bg-surface px-3 py-2 text-sm shadow-lg ${
              build.banner.type === 'success' ? 'border-success/60 text-success' : 'border-danger/60 text-danger'
            }`}
          >
            {build.workspace !== null && <span className="font-semibold">{build.workspace}</span>}
            <span className="flex-1">{build.banner.text}</span>
            {!build.shown && (
              <button type="button" className="text-xs font-semibold underline" onClick={() => output.show(true)}>
                Show output
              </button>
            )}
            <button type="button" aria-label="Dismiss" onClick={() => output.setBanner(null)}>
              <X className="h-4 w-4" />
            </button>
          </div>
        </InCorner>
      )}
      {build.shown && (
        <section aria-label="Build Output" className="mx-3 mb-2 flex h-48 shrink-0 flex-col rounded-md border border-line bg-inset">
          {/* One height with or without Stop, so the lines below stay where they are when the build ends. */}
          <header className="flex h-11 shrink-0 items-center gap-2 border-b border-white/10 px-3 text-xs">
            <Terminal className="h-3.5 w-3.5 text-slate-400" />
            <span className="font-semibold text-slate-100">Build Output</span>
            {/* The workspace it runs for: the tab shown may be another. */}
            {build.workspace !== null && (
              <span data-testid="build-workspace" className="min-w-0 truncate text-slate-300" title={build.workspace}>
                · {build.workspace}
              </span>
            )}
            {status !== null && <span className={`font-medium ${status.className}`}>{status.text}</span>}
            <span className="ml-auto flex items-center gap-2">
              {build.running && <StopButton tools={tools} title={build.workspace === null ? undefined : `Stop the build of ${build.workspace}`} />}
              <button type="button" aria-label="Close build output" className="text-slate-400 hover:text-white" onClick={() => output.show(false)}>
                <X className="h-4 w-4" />
              </button>
            </span>
          </header>
          <ConsoleLog output={output} />
        </section>
      )}
    </>
  )
}
