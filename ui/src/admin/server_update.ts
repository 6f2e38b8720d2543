// Following the server's self-update: the check repeated every 2 s until the
// server reports the version it was asked to reach.

import type { ServerUpdateCheck } from './types'

export const UPDATE_STEPS = ['Preparing', 'Installing', 'Restarting', 'Done'] as const
export const POLL_INTERVAL_MS = 2000
export const POLL_LIMIT = 180
export const DONE_PAUSE_MS = 1800
/** Answers at the old version, without status, after an outage that mean the update did not apply. */
const BACK_WITHOUT_UPDATE = 5

export const NOT_APPLIED_TEXT = (current: string) =>
  `Update didn't apply - the server is back on ${current}. Check journalctl -u quarvell-server-update.service.`
export const TOO_LONG_TEXT =
  'Update is taking longer than expected - check journalctl -u quarvell-server-update.service on the server.'

/** (major, minor, patch) of a version text; a piece that is not a plain number counts as 0. */
export function version_triplet(version: string): [bigint, bigint, bigint] {
  const pieces = version.split(/[.-]/)
  const read = (i: number): bigint => {
    const piece = (pieces[i] ?? '').trim().replace(/^\+/, '')
    if (!/^\d+$/.test(piece)) return 0n
    const n = BigInt(piece)
    return n < 1n << 64n ? n : 0n
  }
  return [read(0), read(1), read(2)]
}

/** True when `current` is at least `target`, comparing numbers, major first. */
export function version_reached(current: string, target: string): boolean {
  const a = version_triplet(current)
  const b = version_triplet(target)
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return (a[i] ?? 0n) > (b[i] ?? 0n)
  }
  return true
}

export interface FollowDeps {
  check: () => Promise<ServerUpdateCheck>
  wait: (ms: number) => Promise<void>
  /** True once the view was discarded: nothing is shown any more. */
  left: () => boolean
  /** The step display: the highest step reached and the status line. */
  show: (step: number, status: string) => void
}

export type FollowEnd =
  | { kind: 'done'; reply: ServerUpdateCheck }
  | { kind: 'left' }
  | { kind: 'stopped'; status: string }

/**
 * Polls until the server reports `target`. Only the server's own version ends
 * the loop as done: `update_available` false also comes back when the
 * vendor's manifest could not be read (`check_failed`), which says nothing
 * about the server, so such a reply is read for its version and status only.
 */
export async function follow_update(target: string, deps: FollowDeps): Promise<FollowEnd> {
  let step = 0
  let status = ''
  let unreachable = false
  let backWithoutStatus = 0
  const show = (next: number, text: string) => {
    step = Math.max(step, next)
    status = text
    deps.show(step, status)
  }
  for (let poll = 0; poll < POLL_LIMIT; poll++) {
    await deps.wait(POLL_INTERVAL_MS)
    if (deps.left()) return { kind: 'left' }
    let reply: ServerUpdateCheck
    try {
      reply = await deps.check()
    } catch {
      // The server does not answer while it restarts.
      unreachable = true
      backWithoutStatus = 0
      show(2, '')
      continue
    }
    if (deps.left()) return { kind: 'left' }
    if (version_reached(reply.current, target)) {
      show(3, '')
      await deps.wait(DONE_PAUSE_MS)
      if (deps.left()) return { kind: 'left' }
      return { kind: 'done', reply }
    }
    const text = reply.status ?? ''
    if (text !== '') {
      backWithoutStatus = 0
      show(/install/i.test(text) ? 1 : step, `${text.charAt(0).toUpperCase()}${text.slice(1)}…`)
    } else if (unreachable) {
      backWithoutStatus += 1
      if (backWithoutStatus >= BACK_WITHOUT_UPDATE) return { kind: 'stopped', status: NOT_APPLIED_TEXT(reply.current) }
      show(step, '')
    } else {
      show(step, '')
    }
  }
  return deps.left() ? { kind: 'left' } : { kind: 'stopped', status: TOO_LONG_TEXT }
}
