import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MAX_WAIT_MS, QUIET_MS, typedBefore } from './typed_keys'

// A key that reaches the page now, typed at `typed` (its event's time stamp).
function keyArrives(typed: number) {
  const event = new KeyboardEvent('keydown', { key: 'a', bubbles: true })
  Object.defineProperty(event, 'timeStamp', { value: typed })
  document.body.dispatchEvent(event)
}

describe('typedBefore', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] }))
  afterEach(() => vi.useRealTimers())

  // Whether the wait has ended: false while it runs, then what it ended with.
  const settled = (wait: Promise<boolean>) => {
    let done: boolean | null = null
    void wait.then((all) => (done = all))
    return async () => {
      await Promise.resolve()
      return done ?? false
    }
  }
  const ended = (wait: Promise<boolean>) => {
    let done = false
    void wait.then(() => (done = true))
    return async () => {
      await Promise.resolve()
      return done
    }
  }

  it('ends at once when no key has come for a while', async () => {
    vi.advanceTimersByTime(QUIET_MS * 4)
    keyArrives(performance.now() - 10)
    vi.advanceTimersByTime(QUIET_MS)
    expect(await settled(typedBefore(performance.now()))()).toBe(true)
  })

  it('waits while keys typed before the press still come, and ends once they stop', async () => {
    vi.advanceTimersByTime(QUIET_MS * 4)
    const press = performance.now()
    keyArrives(press - 100)
    const done = settled(typedBefore(press))
    for (let k = 0; k < 5; k++) {
      vi.advanceTimersByTime(QUIET_MS / 2)
      keyArrives(press - 50 + k)
      expect(await done()).toBe(false)
    }
    vi.advanceTimersByTime(QUIET_MS - 1)
    expect(await done()).toBe(false)
    vi.advanceTimersByTime(1)
    expect(await done()).toBe(true)
  })

  it('ends the waits of two presses in the order of the presses, each once the keys typed before it have come', async () => {
    vi.advanceTimersByTime(QUIET_MS * 4)
    const first = performance.now()
    keyArrives(first - 1)
    const ended: string[] = []
    void typedBefore(first).then(() => ended.push('first'))
    vi.advanceTimersByTime(10)
    const second = performance.now()
    void typedBefore(second).then(() => ended.push('second'))
    // A key typed between the presses: the first wait's keys have all come.
    keyArrives(first + 5)
    await Promise.resolve()
    expect(ended).toEqual(['first'])

    const third = performance.now()
    void typedBefore(third).then(() => ended.push('third'))
    vi.advanceTimersByTime(10)
    const fourth = performance.now()
    void typedBefore(fourth).then(() => ended.push('fourth'))
    // Once no key has come for a while, the later wait may look first: the earlier still ends first.
    vi.advanceTimersByTime(QUIET_MS)
    await Promise.resolve()
    expect(ended).toEqual(['first', 'second', 'third', 'fourth'])
  })

  it('ends as soon as a key typed after the press comes, and at the latest after its time limit, saying keys may still come', async () => {
    vi.advanceTimersByTime(QUIET_MS * 4)
    let press = performance.now()
    keyArrives(press - 1)
    const next = settled(typedBefore(press))
    vi.advanceTimersByTime(10)
    keyArrives(press + 5)
    expect(await next()).toBe(true)

    press = performance.now()
    const wait = typedBefore(press)
    const capped = ended(wait)
    for (let waited = 0; waited < MAX_WAIT_MS - 100; waited += 100) {
      keyArrives(press - 1)
      vi.advanceTimersByTime(100)
    }
    expect(await capped()).toBe(false)
    vi.advanceTimersByTime(100)
    expect(await capped()).toBe(true)
    expect(await wait).toBe(false)
  })
})
