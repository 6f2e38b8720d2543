// Asking a running transfer or build to stop.
import { invoke_command, type CommandCallArgs, type CommandName } from './shell_api'

/** The requests that stop an upload, a download, or a build's publish or download. */
type CancelCommand = Extract<CommandName, 'cancel_upload' | 'cancel_download' | 'cancel_publish_build' | 'cancel_download_build'>

/**
 * Sends the cancel request `command`. Its failure is not shown: the run
 * itself ends with its own cancellation (or goes on, its progress still
 * shown with the Cancel button), so the user sees the outcome either way and
 * can press Cancel again.
 */
export function request_cancel<K extends CancelCommand>(command: K, ...args: CommandCallArgs<K>): void {
  invoke_command(command, ...args).catch(() => undefined)
}
