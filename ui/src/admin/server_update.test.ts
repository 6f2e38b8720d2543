import { describe, expect, it } from 'vitest'
import { follow_update, NOT_APPLIED_TEXT, POLL_LIMIT, TOO_LONG_TEXT, version_reached, version_triplet, type FollowEnd } from './server_update'
import type { ServerUpdateCheck } from './types'

const TARGET = '1.10.0'
const at = (current: string, over: Partial<ServerUpdateCheck> = {}): ServerUpdateCheck => ({
  current,
  latest: TARGET,
  update_available: current !== TARGET,
  status: null,
  check_failed: false,
  ...over,
})
const DOWN = 'down' as const
type Answer = ServerUpdateCheck | typeof DOWN

/** Runs the follow against scripted answers (the last one repeats) and records what it showed. */
async function follow(answers: Answer[], leaveAfterWaits = Infinity) {
  const shown: Array<[number, string]> = []
  let calls = 0
  let waits = 0
  const end: FollowEnd = await follow_update(TARGET, {
    check: () => {
      const a = answers[Math.min(calls++, answers.length - 1)]
      return a === DOWN || a === undefined ? Promise.reject(new Error('connection refused')) : Promise.resolve(a)
    },
    wait: () => {
      waits++
      return Promise.resolve()
    },
    left: () => waits > leaveAfterWaits,
    show: (step, status) => shown.push([step, status]),
  })
  return { end, shown, calls }
}

describe('version_triplet', () => {
  it.each([
    ['1.4.2', [1n, 4n, 2n]],
    ['1.4.2-rc1', [1n, 4n, 2n]],
    ['x2.0.0', [0n, 0n, 0n]],
    ['2.1', [2n, 1n, 0n]],
    ['1.2.3.4', [1n, 2n, 3n]],
    ['1..3', [1n, 0n, 3n]],
    [' +3 .1.0', [3n, 1n, 0n]],
  ])('%s reads as %s', (text, want) => {
    expect(version_triplet(text)).toEqual(want)
  })

  it('compares numbers, not texts', () => {
    expect(version_reached('1.4.2', '1.10.0')).toBe(false)
    expect(version_reached('1.10.0', '1.10.0')).toBe(true)
    expect(version_reached('1.10.1', '1.10.0')).toBe(true)
  })
})

describe('follow_update', () => {
  it('a status with "install" in capitals moves to Installing; a later other status never moves it back', async () => {
    const { end, shown } = await follow([at('1.4.2', { status: 'downloading package' }), at('1.4.2', { status: 'INSTALLING files' }), at('1.4.2', { status: 'cleaning up' }), at(TARGET)])
    expect(shown).toEqual([
      [0, 'Downloading package…'],
      [1, 'INSTALLING files…'],
      [1, 'Cleaning up…'],
      [3, ''],
    ])
    expect(end.kind).toBe('done')
  })

  it('an outage shows Restarting, then the target version is Done with that reply kept', async () => {
    const { end, shown } = await follow([DOWN, DOWN, at(TARGET, { update_available: false })])
    expect(shown.map(([step]) => step)).toEqual([2, 2, 3])
    expect(end).toEqual({ kind: 'done', reply: at(TARGET, { update_available: false }) })
  })

  it('a check whose manifest failed is no news: the old version goes on polling, never Done', async () => {
    const failed = at('1.4.2', { update_available: false, latest: '1.4.2', check_failed: true })
    const { end, shown } = await follow([failed, failed, at('1.4.2', { status: 'installing' }), failed, at(TARGET)])
    expect(shown.map(([step]) => step)).toEqual([0, 0, 1, 1, 3])
    expect(end.kind).toBe('done')
  })

  it('back at the old version without status five times after an outage: the update did not apply', async () => {
    const old = at('1.4.2')
    const { end, calls } = await follow([DOWN, old, old, old, old, old])
    expect(end).toEqual({ kind: 'stopped', status: NOT_APPLIED_TEXT('1.4.2') })
    expect(calls).toBe(6)
  })

  it('a status after four answers without one starts the count again', async () => {
    const old = at('1.4.2')
    const busy = at('1.4.2', { status: 'installing' })
    const { end, calls } = await follow([DOWN, old, old, old, old, busy, old, old, old, old, old])
    expect(end).toEqual({ kind: 'stopped', status: NOT_APPLIED_TEXT('1.4.2') })
    expect(calls).toBe(11)
  })

  it('without an outage, status-less answers at the old version go on until the poll limit', async () => {
    const { end, calls } = await follow([at('1.4.2')])
    expect(end).toEqual({ kind: 'stopped', status: TOO_LONG_TEXT })
    expect(calls).toBe(POLL_LIMIT)
  })

  it('leaving the view during the Done pause ends the follow without its reply', async () => {
    // The first wait is the 2 s poll interval, the second the pause after Done.
    const { end } = await follow([at(TARGET)], 1)
    expect(end).toEqual({ kind: 'left' })
  })
})
