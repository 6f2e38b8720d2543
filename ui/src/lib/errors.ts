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

const SENDING_FAILED = 'Network error: error sending request for url ('

/** The certificate check's refusals, inside a network error's text (the sign-in reads them too). */
export const NO_PIN_MARKER = 'quarvell-pinning: NO_PIN'
export const MISMATCH_MARKER = 'quarvell-pinning: FINGERPRINT_MISMATCH'

/** The server's address ("host:port") named by a failure's text: its request's URL, else the refusal's host. */
function refused_address(text: string): string {
  const url = /error sending request for url \((https?:\/\/[^\s)]+)/.exec(text)?.[1]
  if (url !== undefined) {
    try {
      const host = new URL(url).host
      if (host !== '') return host
    } catch {
      // Named by the refusal below.
    }
  }
  return / host=(\S+)/.exec(text)?.[1] ?? 'the server'
}

/**
 * The plain sentence shown for a request the certificate check refused: the
 * server's certificate changed since it was trusted, or no certificate is
 * trusted for it; what to do is said (sign in again, where the new
 * fingerprint is shown to be checked). Null for every other text. Whichever
 * command met it, the text holds the refusal's marker (the back end tells it
 * one way on every road).
 */
export function identity_error_sentence(text: string): string | null {
  if (text.includes(MISMATCH_MARKER) && !text.includes(NO_PIN_MARKER))
    return `The identity of the server at ${refused_address(text)} changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.`
  if (text.includes(NO_PIN_MARKER))
    return `The server at ${refused_address(text)} is not trusted on this machine. Sign out of this account and sign in again to check its fingerprint with your administrator.`
  return null
}

// The transport failures a user meets most, told by the causes' own words
// (the HTTP client's and the system's), in the order they are tried: a
// timeout first, as its text may also name the connection it gave up on.
const TRANSPORT_FAILURES: ReadonlyArray<{ causes: readonly string[]; sentence: (address: string) => string }> = [
  { causes: ['Timeout was reached', 'timed out'], sentence: (a) => `The server at ${a} did not answer in time.` },
  { causes: ["Couldn't resolve host", 'Could not resolve host'], sentence: (a) => `The server ${a} could not be found.` },
  { causes: ['Connection refused'], sentence: (a) => `The server at ${a} refused the connection.` },
  { causes: ["Couldn't connect to server"], sentence: (a) => `The server at ${a} cannot be reached.` },
  { causes: ['SSL connect error', 'SSL peer certificate'], sentence: (a) => `A secure connection to the server at ${a} could not be set up.` },
  {
    causes: ['Failure when receiving data from the peer', 'Server returned nothing', 'Connection reset by peer', 'Failed sending data to the peer'],
    sentence: (a) => `The server at ${a} closed the connection without an answer.`,
  },
]

/**
 * The plain sentence shown for a request that never reached the server or
 * got no answer (refused, unknown host, timed out, a failed secure
 * connection...), naming the server's address; null for every other text,
 * which is shown whole: a certificate pin rejection (the trust prompt and the
 * user read it as it is), a server's own message, any failure not known here.
 */
export function network_error_sentence(text: string): string | null {
  if (!text.startsWith(SENDING_FAILED) || text.includes('quarvell-pinning:')) return null
  const rest = text.slice(SENDING_FAILED.length)
  // The URL ends where the causes start; a ")" inside its path is no end.
  const end = rest.indexOf('): ')
  if (end < 0) return null
  let address: string
  try {
    address = new URL(rest.slice(0, end)).host
  } catch {
    return null
  }
  if (address === '') return null
  const causes = rest.slice(end + 3)
  const failure = TRANSPORT_FAILURES.find((f) => f.causes.some((cause) => causes.includes(cause)))
  return failure ? failure.sentence(address) : null
}
