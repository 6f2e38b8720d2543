import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MAX_WAIT_MS, QUIET_MS, pressedByKey, typedBefore } from './typed_keys'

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

// A small page that acts as the desktop window's engine would: a key types
// its letter into the field that has the focus when it arrives, a press of
// the mouse gives the focus to what it lands on, unless a handler stopped it.
describe('a press of the mouse that comes before keys typed ahead of it', () => {
  let username: HTMLInputElement
  let password: HTMLInputElement
  let clicked: string[]
  const types = (event: KeyboardEvent) => {
    const field = document.activeElement
    if (!event.defaultPrevented && field instanceof HTMLInputElement && event.key.length === 1) field.value += event.key
  }
  const focuses = (event: MouseEvent) => {
    if (!event.defaultPrevented && event.target instanceof HTMLInputElement) event.target.focus()
  }
  const seesClick = (event: MouseEvent) => clicked.push((event.target as HTMLInputElement).name)

  // Each case's keys are later than every earlier case's, as the page's own are.
  let epoch = 0
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    epoch += 100_000
    vi.advanceTimersByTime(epoch)
    document.body.innerHTML = '<input name="username"><input name="password" type="password">'
    username = document.querySelector('input[name="username"]') as HTMLInputElement
    password = document.querySelector('input[name="password"]') as HTMLInputElement
    clicked = []
    document.addEventListener('keydown', types)
    document.addEventListener('mousedown', focuses)
    document.addEventListener('click', seesClick)
    username.focus()
  })
  afterEach(() => {
    // Whatever a case left held ends here.
    vi.advanceTimersByTime(MAX_WAIT_MS)
    document.removeEventListener('keydown', types)
    document.removeEventListener('mousedown', focuses)
    document.removeEventListener('click', seesClick)
    document.body.innerHTML = ''
    vi.useRealTimers()
  })

  // A key typed at `typed` that reaches the page now.
  const key = (letter: string, typed: number) => {
    const event = new KeyboardEvent('keydown', { key: letter, bubbles: true, cancelable: true })
    Object.defineProperty(event, 'timeStamp', { value: typed })
    ;(document.activeElement ?? document.body).dispatchEvent(event)
  }
  // A click typed at `typed` on `field` that reaches the page now; the window
  // told first that the last key it handed over was typed `gap` ms before it.
  const click = (field: HTMLElement, typed: number, gap: number | null, told = true, same = 1) => {
    if (told)
      (window as unknown as { __QUARVELL_PRESS__: (at: number, gap: number | null, same: number) => void }).__QUARVELL_PRESS__(typed + 50_000, gap, same)
    for (const type of ['mousedown', 'mouseup', 'click']) {
      const event = new MouseEvent(type, { bubbles: true, cancelable: true, detail: 1, button: 0 })
      Object.defineProperty(event, 'timeStamp', { value: typed })
      field.dispatchEvent(event)
    }
  }

  it.each([
    // name, [letter, typed] keys before the click, click typed at, the gap the window tells, [letter, typed] keys after it, keys typed at the last key's time
    ['the last keys come after the click', [['v', 100], ['i', 110]], 125, 5, [['s', 115], ['i', 120], ['t', 130]], 'visi', 't', 1],
    ['a key typed after the click comes next', [['v', 100]], 125, 15, [['i', 110], ['x', 130], ['y', 140]], 'vi', 'xy', 1],
    ['every key came before the click', [['v', 100], ['i', 110]], 125, 15, [['x', 130]], 'vi', 'x', 1],
    ['keys stamped alike come after the click', [['v', 100], ['i', 110]], 125, 15, [['s', 110], ['i', 110], ['t', 130]], 'visi', 't', 3],
  ] as const)('each key lands in the field that had the focus when it was typed: %s', (_name, before, at, gap, after, inUsername, inPassword, same) => {
    for (const [letter, typed] of before) key(letter, performance.now() - 1000 + typed)
    const base = performance.now() - 1000
    click(password, base + at, gap, true, same)
    for (const [letter, typed] of after) {
      key(letter, base + typed)
      // The window hands the next key over only once the page is done with this one.
      vi.advanceTimersByTime(1)
    }
    expect([username.value, password.value]).toEqual([inUsername, inPassword])
    expect(document.activeElement).toBe(password)
    expect(clicked).toEqual(['password'])
  })

  it('two presses in turn ahead of their keys: the keys typed between them land where the first put the focus', () => {
    const base = performance.now() - 1000
    key('a', base + 100)
    // Password pressed at 125 (its last key, typed at 120, still to come), then
    // Username at 150 (its last key, typed at 140, to come as well).
    click(password, base + 125, 5)
    click(username, base + 150, 10)
    expect(document.activeElement).toBe(username)
    for (const [letter, typed] of [['b', 120], ['x', 130], ['y', 140], ['z', 160]] as const) {
      key(letter, base + typed)
      vi.advanceTimersByTime(1)
    }
    expect([username.value, password.value]).toEqual(['abz', 'xy'])
    expect(document.activeElement).toBe(username)
    expect(clicked).toEqual(['password', 'username'])
  })

  it('a click the window told nothing of, or with no key before it, goes at once', () => {
    key('v', performance.now() - 10)
    click(password, performance.now(), null, false)
    expect(document.activeElement).toBe(password)
    username.focus()
    click(password, performance.now(), null)
    expect(document.activeElement).toBe(password)
    expect(clicked).toEqual(['password', 'password'])
  })

  it('a press that gives no mousedown (a control that is off) leaves the window\'s word on the next press to it', () => {
    const tell = (window as unknown as { __QUARVELL_PRESS__: (at: number, gap: number | null) => void }).__QUARVELL_PRESS__
    const stampedOn = (target: EventTarget, type: string, typed: number) => {
      const event = new MouseEvent(type, { bubbles: true, cancelable: true, detail: 1, button: 0 })
      Object.defineProperty(event, 'timeStamp', { value: typed })
      target.dispatchEvent(event)
    }
    const first = performance.now()
    tell(first + 50_000, null)
    stampedOn(document.body, 'pointerdown', first)
    key('v', first + 10)
    const second = first + 30
    tell(second + 50_000, 5)
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) stampedOn(password, type, second)
    expect(document.activeElement).toBe(username)
    key('i', second - 5)
    vi.advanceTimersByTime(1)
    expect([username.value, password.value]).toEqual(['vi', ''])
    expect(document.activeElement).toBe(password)
    expect(clicked).toEqual(['password'])
  })

  it('in the desktop window a press waits for the window\'s word on it when the word comes after it, and answers it', () => {
    const answered: number[] = []
    const host = window as unknown as { webkit?: unknown; __QUARVELL_PRESS__: (at: number, gap: number | null) => void }
    host.webkit = { messageHandlers: { quarvell_press: { postMessage: (at: number) => answered.push(at) } } }
    try {
      const typed = performance.now()
      key('v', typed - 20)
      click(password, typed, null, false)
      // No word yet: the press waits, whatever the keys.
      expect(document.activeElement).toBe(username)
      expect(clicked).toEqual([])
      // The word: the last key was typed 20 ms before, and it has come.
      host.__QUARVELL_PRESS__(typed + 50_000, 20)
      expect(document.activeElement).toBe(password)
      expect(clicked).toEqual(['password'])
      expect(answered).toEqual([typed + 50_000])

      // Its word after it again, saying a key is still to come: the press waits for that key as well.
      const next = performance.now() + 100
      click(username, next, null, false)
      host.__QUARVELL_PRESS__(next + 50_000, 5)
      expect(document.activeElement).toBe(password)
      key('x', next - 5)
      vi.advanceTimersByTime(1)
      expect([username.value, password.value]).toEqual(['v', 'x'])
      expect(document.activeElement).toBe(username)
    } finally {
      delete host.webkit
    }
  })

  it('a held click goes after its time limit when its keys never come', () => {
    const press = performance.now()
    key('v', press - 20)
    click(password, press, 5)
    expect(document.activeElement).toBe(username)
    vi.advanceTimersByTime(MAX_WAIT_MS - 1)
    expect(clicked).toEqual([])
    vi.advanceTimersByTime(1)
    expect(clicked).toEqual(['password'])
    expect(document.activeElement).toBe(password)
  })

  it('a press whose keys have come reads the text at once', async () => {
    const press = performance.now()
    key('v', press - 20)
    click(password, press, 5)
    key('i', press - 5)
    vi.advanceTimersByTime(1)
    let all: boolean | null = null
    void typedBefore(press).then((done) => (all = done))
    await Promise.resolve()
    expect(all).toBe(true)
  })
})

describe('pressedByKey', () => {
  it.each([
    ['Enter on the button', 'Enter', 0, 0, true],
    ['Space on the button', ' ', 0, 0, true],
    ['a click of the mouse', 'Enter', 1, 0, false],
    ['a click by a script after a letter', 'a', 0, 0, false],
    ['a key typed after the click', 'Enter', 0, -1, false],
  ] as const)('%s', (_name, letter, detail, before, byKey) => {
    const typed = performance.now()
    const event = new KeyboardEvent('keydown', { key: letter, bubbles: true })
    Object.defineProperty(event, 'timeStamp', { value: typed })
    document.body.dispatchEvent(event)
    expect(pressedByKey({ detail, timeStamp: typed + before })).toBe(byKey)
  })
})
