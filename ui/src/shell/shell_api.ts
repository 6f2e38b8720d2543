// The page's interface to the desktop shell, as every screen uses it. The
// transport (native message channel or the browser test shell) is bridge.ts's
// business; this module adds the shell's own operations on top of it.
import { invoke, listen, listenConfirmed, type EventRecord, type Unsubscribe } from './bridge'

/**
 * Every command of the backend's dispatch table, by name, with the arguments
 * it reads and the reply it answers: `{ args: …; reply: … }`. The entries are
 * declared by the application (app/commands.ts) over the records the screens
 * read, so this layer names no screen's types; a name that no entry declares
 * does not compile.
 */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- filled by declaration merging
export interface CommandMap {}

export type CommandName = keyof CommandMap
export type CommandArgs<K extends CommandName> = CommandMap[K] extends { args: infer A } ? A : never
export type CommandReply<K extends CommandName> = CommandMap[K] extends { reply: infer R } ? R : never
/** The arguments parameter of a call: left out when the command needs none. */
export type CommandCallArgs<K extends CommandName> =
  Record<never, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
/**
 * The commands called by their name alone: all but those whose entry marks
 * them as acting on a workspace (`workspace: true`), which are called for a
 * tab, by the workspace's own caller.
 */
export type DirectCommand = { [K in CommandName]: CommandMap[K] extends { workspace: true } ? never : K }[CommandName]

/** Calls a backend command; rejects with the command error object or a text. */
export function invoke_command<K extends DirectCommand>(name: K, ...args: CommandCallArgs<K>): Promise<CommandReply<K>> {
  return invoke(name, args[0] ?? {}) as Promise<CommandReply<K>>
}

/**
 * `invoke_command` for a caller that holds the arguments as one value (a
 * function that routes calls of several commands).
 */
export function invoke_command_with<K extends DirectCommand>(name: K, args: CommandArgs<K>): Promise<CommandReply<K>> {
  return invoke(name, args ?? {}) as Promise<CommandReply<K>>
}

/**
 * Subscribes to a backend event. Resolves with the unsubscribe function; it
 * may be called before the shell confirmed the subscription, which then ends
 * as soon as it is confirmed.
 */
export function listen_event<T = unknown>(name: string, handler: (record: EventRecord<T>) => void): Promise<Unsubscribe> {
  try {
    return Promise.resolve(listen<T>(name, handler))
  } catch (failure) {
    return Promise.reject(failure instanceof Error ? failure : new Error(String(failure)))
  }
}

export interface OpenDialogOptions {
  directory?: boolean
  multiple?: boolean
  title?: string
  defaultPath?: string
}

/** The native folder picker: the chosen path, or null when the user cancelled. */
export async function open_dialog(options: OpenDialogOptions): Promise<string | null> {
  const chosen = await invoke('plugin:dialog|open', { options: Object.freeze({ ...options }) })
  return typeof chosen === 'string' ? chosen : null
}

export interface AskDialogOptions {
  title?: string
  kind?: 'info' | 'warning' | 'error'
  okLabel?: string
  cancelLabel?: string
}

/** The native yes/no question; a text given as options is the title. */
export async function ask_dialog(message: string, options: AskDialogOptions | string = {}): Promise<boolean> {
  const o = typeof options === 'string' ? { title: options } : options
  return (await invoke('plugin:dialog|ask', { message, ...o })) === true
}

/**
 * The page's `confirm`: the shells replace it with the native yes/no dialog,
 * which answers asynchronously, so every caller awaits it.
 */
export async function confirm_dialog(message: string): Promise<boolean> {
  const answer: unknown = await Promise.resolve(window.confirm(message) as unknown)
  return answer === true
}

/** What `download_and_install` reports while it works. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: Record<string, never> }

/** A newer version found by `check_for_update`. */
export interface Update {
  currentVersion: string
  version: string
  date: string | null
  /** The release notes. */
  body: string | null
  /**
   * Downloads the update, checks its signature and installs it; `onEvent`
   * receives "Started" (with the content length when the download gives it),
   * a "Progress" per chunk received and "Finished". Resolves once installed;
   * the application then needs `restart_app`.
   */
  download_and_install(onEvent?: (event: DownloadEvent) => void): Promise<void>
  /** Lets the shell forget the update. */
  close(): Promise<void>
}

interface UpdateMetadata {
  rid: number
  currentVersion: string
  version: string
  date?: string | null
  body?: string | null
}

let downloads = 0

/**
 * Asks the shell's updater whether a newer version exists; `timeout` (ms)
 * bounds the check. Resolves with null when the running version is current.
 */
export async function check_for_update(options: { timeout?: number } = {}): Promise<Update | null> {
  const found = (await invoke('plugin:updater|check', options)) as UpdateMetadata | null
  if (found === null || typeof found !== 'object') return null
  const { rid } = found
  return {
    currentVersion: String(found.currentVersion),
    version: String(found.version),
    date: typeof found.date === 'string' ? found.date : null,
    body: typeof found.body === 'string' ? found.body : null,
    async download_and_install(onEvent) {
      // The progress comes as events of a name of this download's own,
      // subscribed before the download starts so that "Started" is not missed.
      downloads += 1
      const channel = `updater-download-${String(rid)}-${String(downloads)}`
      const stop = await listenConfirmed<DownloadEvent>(channel, (record) => onEvent?.(record.payload))
      try {
        await invoke('plugin:updater|download_and_install', { rid, onEvent: channel })
      } finally {
        stop()
      }
    },
    async close() {
      await invoke('plugin:resources|close', { rid })
    },
  }
}

/** Ends and restarts the application. */
export async function restart_app(): Promise<void> {
  await invoke('plugin:process|restart')
}

export async function app_version(): Promise<string> {
  return String(await invoke('plugin:app|version'))
}

export type { EventRecord, Unsubscribe }
