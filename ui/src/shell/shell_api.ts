// The page's interface to the desktop shell, as every screen uses it. The
// transport (native message channel or the browser test shell) is bridge.ts's
// business; this module adds the shell's own operations on top of it.
import { invoke, listen, type EventRecord, type Unsubscribe } from './bridge'

/** Calls a backend command; rejects with the command error object or a text. */
export function invoke_command<T = unknown>(name: string, args: object = {}): Promise<T> {
  return invoke(name, args) as Promise<T>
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

/** Ends and restarts the application. */
export async function restart_app(): Promise<void> {
  await invoke('plugin:process|restart')
}

export async function app_version(): Promise<string> {
  return String(await invoke('plugin:app|version'))
}

export type { EventRecord, Unsubscribe }
