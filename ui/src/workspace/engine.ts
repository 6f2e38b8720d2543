// The engine tools' decisions as plain functions: how a console line is
// coloured, what a build's end reads, the engine-path question, Stop's
// report and whether a check-in must compile first.
import type { CalledOff } from './checkin_runs'
import type { ProjectInfo, ResultMessage } from './types'

export type LineKind = 'error' | 'warning' | 'success' | 'plain'

/** The colour class of a console line: whole words, case ignored. */
export function classify_line(line: string): LineKind {
  const lower = line.toLowerCase()
  if (/\b(error|failed|fatal)\b/.test(lower)) return 'error'
  if (/\bwarning\b/.test(lower)) return 'warning'
  if (lower.includes('succeeded') || lower.includes('compilation ok')) return 'success'
  return 'plain'
}

/** One record of the engine scripts' output. */
export interface BuildOutputLine {
  stream: 'stdout' | 'stderr' | 'exit' | 'cancelled' | string
  data: string
}

/**
 * A "ue-build-output" event: the records that came since the last event, in
 * order, and how many came just before them that the backend dropped (the
 * page had not taken the last event while they piled up).
 */
export interface BuildOutputBatch {
  lines: BuildOutputLine[]
  dropped: number
}

/** Whether an "exit" event's code means success: only a decimal 0 does. */
export function exit_succeeded(data: string): boolean {
  const text = String(data).trim()
  return /^[-+]?\d+$/.test(text) && Number(text) === 0
}

/** The banner of a build that ended with an "exit" event. */
export function exit_banner(data: string): ResultMessage {
  return exit_succeeded(data) ? { type: 'success', text: 'Build succeeded' } : { type: 'error', text: `Build failed (exit code ${String(data)})` }
}

export const has_engine = (info: ProjectInfo | null | undefined) => typeof info?.engine_path === 'string' && info.engine_path !== ''

export type PromptMode = 'compile' | 'plugin'

/** The question asked before the engine folder is chosen. */
export function engine_prompt(info: ProjectInfo, mode: PromptMode): { title: string; message: string } {
  const name = `"${info.project_name ?? ''}"`
  const association = info.engine_association ?? ''
  if (mode === 'plugin') {
    const source = association.trim().startsWith('{') ? ' (the project uses a source-built engine).' : '.'
    return {
      title: 'Install Quarvell plugin',
      message:
        `The Quarvell Unreal plugin must match the engine version of ${name}, but that version could not be determined automatically${source}` +
        '\n\nLocate your Unreal Engine installation now to install the plugin?',
    }
  }
  let message = `${name} is a C++ project and must be compiled before the editor can open it.`
  if (association !== '') message += `\n\nUnreal Engine ${association} could not be located automatically.`
  message += '\n\nLocate your Unreal Engine installation now to build it?'
  return { title: 'Compile Unreal project', message }
}

/** What `cancel_build`'s count adds to the console; whether the stop request ends there. */
export function stop_report(signalled: number): { line: string | null; done: boolean } {
  if (signalled === 0) return { line: '--- Nothing to stop, build already finished ---', done: true }
  if (signalled > 1) return { line: `--- Stopping all ${String(signalled)} running builds (packaging and compiles included) ---`, done: false }
  return { line: null, done: false }
}

/**
 * What a check-in needs before it uploads: nothing, an engine path (the
 * check-in stops and the user is asked for one), or a compile.
 */
export function checkin_gate(info: ProjectInfo | null, codeSubmit: boolean): 'none' | 'needs_engine' | 'compile' {
  if (info?.is_cpp !== true || !codeSubmit) return 'none'
  return has_engine(info) ? 'compile' : 'needs_engine'
}

/** The end of a check-in's compile: the tab's error, or the compiled-ok mark to send. */
export type GateOutcome = { proceed: false; error: string } | { proceed: true; compiledOk: boolean; lines: string[] }

export const BUILD_RUNNING_CHECKIN = 'A build is running: wait for it to finish, then check in again.'

export function compile_gate_outcome(
  result: { exitCode: number } | { failure: string },
  cancelled: boolean,
  partial: boolean,
): GateOutcome {
  if ('failure' in result) return { proceed: false, error: `Compilation error: ${result.failure} - checkin blocked.` }
  if (cancelled) return { proceed: false, error: 'Build stopped - checkin cancelled.' }
  if (result.exitCode !== 0) return { proceed: false, error: 'Compilation failed - checkin blocked. Fix errors and try again.' }
  const lines = ['', '--- Compilation OK, proceeding with checkin... ---']
  if (partial) lines.push('--- Partial code checkin: binaries not published ---')
  return { proceed: true, compiledOk: !partial, lines }
}

/** The package dialog's platform before the user picks one, from the browser's user agent. */
export function default_platform(userAgent: string): string {
  if (userAgent.includes('Mac')) return 'Mac'
  if (userAgent.includes('Linux')) return 'Linux'
  return 'Win64'
}

export const PACKAGE_CONFIGS = ['DebugGame', 'Development', 'Shipping'] as const
export const PACKAGE_PLATFORMS = ['Win64', 'Mac', 'Linux', 'LinuxArm64', 'Android', 'IOS'] as const

/** The last reply of the plug-in check. */
export interface PluginState {
  action: string
  ue_version?: string | null
  plugin_version?: string | null
  message?: string | null
}

export type PluginTone = 'neutral' | 'good' | 'attention'

/** The plug-in button's label and colour. */
export function plugin_button(state: PluginState | null, checking: boolean): { label: string; tone: PluginTone } {
  if (checking) return { label: 'Plugin…', tone: 'neutral' }
  if (state === null) return { label: 'Plugin', tone: 'neutral' }
  const version = state.plugin_version ? ` ${state.plugin_version}` : ''
  switch (state.action) {
    case 'installed':
      return { label: 'Plugin installed', tone: 'good' }
    case 'updated':
    case 'upgraded_ue':
    case 'up_to_date':
      return { label: `Plugin${version}`, tone: 'good' }
    case 'update_available':
    case 'upgrade_ue_available':
      return { label: 'Update ready', tone: 'attention' }
    case 'needs_ue_closed':
      return { label: 'Restart UE', tone: 'attention' }
    case 'needs_engine_path':
      return { label: 'Set engine path', tone: 'attention' }
    case 'unavailable':
      return { label: 'Plugin n/a', tone: 'attention' }
    default:
      return { label: 'Plugin', tone: 'neutral' }
  }
}

/** Why a build of tab `name` sent nothing more: its tab's close called it off (a step under way ran to its end). */
export function build_called_off_text(name: string, why: CalledOff): string {
  return why === 'closed'
    ? `Nothing more was built in ${name}: closing its tab called the build off.`
    : `Nothing more was built in ${name}: deleting its workspace was begun, and failed. Build again.`
}
