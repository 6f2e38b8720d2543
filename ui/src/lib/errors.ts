// Reading a failed command: the text a screen shows, and the error's code.
import { ui_event_bus } from './event_bus'

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

/**
 * The text shown for any failure. An error object with the code
 * "NOT_AUTHENTICATED" also raises "session-expired", which starts the page's
 * session-expiry handling, wherever the text ends up.
 */
export function command_error_text(error: unknown): string {
  if (typeof error === 'string') return error
  if (!is_object(error)) return 'Unknown error'
  if (error.code === 'NOT_AUTHENTICATED') {
    ui_event_bus.raise('session-expired')
    return 'Session expired'
  }
  if (typeof error.error === 'string') return error.error
  if (typeof error.message === 'string') return error.message
  try {
    return JSON.stringify(error) ?? 'Unknown error'
  } catch {
    return 'Unknown error'
  }
}

/** The error object's `code` when it is a text. */
export function command_error_code(error: unknown): string | undefined {
  return is_object(error) && typeof error.code === 'string' ? error.code : undefined
}

export const WRONG_CREDENTIALS_TEXT = 'Incorrect username or password.'

/**
 * The text of a failed check of credentials: a sign-in, or the current
 * password of a password change. The server refuses wrong credentials with a
 * 401, which comes back as "NOT_AUTHENTICATED" but is no expired session. It
 * is shown as wrong credentials and raises nothing, so the page does not try
 * to renew or end a session.
 */
export function credentials_error_text(error: unknown): string {
  if (command_error_code(error) === 'NOT_AUTHENTICATED') return WRONG_CREDENTIALS_TEXT
  return command_error_text(error)
}
