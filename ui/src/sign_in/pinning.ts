// Reading a refused sign-in for the certificate check's markers, and what the
// trust prompt shows of a server's fingerprint report.

import { MISMATCH_MARKER, NO_PIN_MARKER } from '../lib/errors'

export { MISMATCH_MARKER, NO_PIN_MARKER }

export type PinningKind = 'first_connect' | 'mismatch'

/** The reply of `fetch_server_fingerprint` (the fields the prompt shows). */
export interface FingerprintReport {
  host: string
  fingerprint_from_handshake?: string | null
  server_reported_fingerprint?: string | null
  server_version?: string | null
  server_tls_mode?: string | null
}

/**
 * Which trust prompt a sign-in error asks for, or null for an ordinary error.
 * A text naming both markers counts as an unknown server.
 */
export function pinning_kind(text: string): PinningKind | null {
  if (text.includes(NO_PIN_MARKER)) return 'first_connect'
  if (text.includes(MISMATCH_MARKER)) return 'mismatch'
  return null
}

/** The pin the client held before: the run of 0-9, a-f and ":" after "expected=". */
export function previous_fingerprint(text: string): string | null {
  const match = /expected=([0-9a-f:]+)/.exec(text)
  return match?.[1] ?? null
}

/** The fingerprint shown and trusted: the handshake's, else the server's own report, else none. */
export function report_fingerprint(report: FingerprintReport): string {
  if (report.fingerprint_from_handshake) return report.fingerprint_from_handshake
  if (report.server_reported_fingerprint) return report.server_reported_fingerprint
  return ''
}
