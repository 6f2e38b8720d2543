import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The desktop window's channels as the page finds them (any it asks for is
// there): the words the page sent on the one of its input.
function windowChannel(): [number, number][] {
  const told: [number, number][] = []
  const input = { postMessage: (counts: [number, number]) => told.push(counts) }
  const other = { postMessage: () => undefined }
  const messageHandlers = new Proxy({}, { get: (_target, name) => (name === 'quarvell_input' ? input : other) })
  ;(window as unknown as { webkit?: unknown }).webkit = { messageHandlers }
  return told
}

// The module as the page loads it (main.tsx imports it first), in a window that listens or not.
async function loaded() {
  vi.resetModules()
  return import('./typed_keys')
}

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit
  document.body.innerHTML = ''
})

// An event of the engine's (counted as the user's) of `type` on `target`, stamped `typed`.
function made(target: EventTarget, type: string, typed: number, init: { button?: number; pointerType?: string; key?: string } = {}) {
  const options = { bubbles: true, cancelable: true, button: init.button ?? 0 }
  const event = type.startsWith('key')
    ? new KeyboardEvent(type, { ...options, key: init.key ?? 'a' })
    : type.startsWith('pointer') && typeof PointerEvent !== 'undefined'
      ? new PointerEvent(type, { ...options, pointerType: init.pointerType ?? 'mouse' })
      : new MouseEvent(type, options)
  if (type.startsWith('pointer') && typeof PointerEvent === 'undefined') Object.defineProperty(event, 'pointerType', { value: init.pointerType ?? 'mouse' })
  Object.defineProperty(event, 'timeStamp', { value: typed })
  target.dispatchEvent(event)
}

describe('what the page has, told to the window', () => {
  it('tells 0 and 0 as it starts, then both counts as each key or press comes, which no handler of the page can keep from it', async () => {
    const { countInput } = await loaded()
    const told: [number, number][] = []
    const stop = countInput(window, (keys, presses) => told.push([keys, presses]), () => true)
    // A handler of the page that keeps every key and press to itself.
    const keeps = (event: Event) => event.stopImmediatePropagation()
    for (const type of ['keydown', 'pointerdown', 'mousedown', 'pointerup', 'mouseup']) window.addEventListener(type, keeps, true)
    try {
      document.body.innerHTML = '<input>'
      const field = document.querySelector('input') as HTMLInputElement
      made(field, 'keydown', 10, { key: 'a' })
      made(field, 'keyup', 11, { key: 'a' })
      made(field, 'keydown', 12, { key: 'Shift' })
      made(field, 'pointerdown', 20)
      made(field, 'mousedown', 20)
      made(field, 'pointerup', 30)
      made(field, 'mouseup', 30)
      made(field, 'keydown', 40, { key: 'B' })
      expect(told).toEqual([[0, 0], [1, 0], [2, 0], [2, 1], [2, 2], [3, 2]])
    } finally {
      for (const type of ['keydown', 'pointerdown', 'mousedown', 'pointerup', 'mouseup']) window.removeEventListener(type, keeps, true)
      stop()
    }
  })

  it.each([
    ['a press: its pointer event and its mouse event', [['pointerdown', 5, 0], ['mousedown', 5, 0]], 1],
    ['a press whose pointer event was cancelled, or on a control that is off: no mouse event', [['pointerdown', 5, 0]], 1],
    ['a second button pressed while one is down: no pointer event', [['mousedown', 5, 2]], 1],
    ['a release', [['pointerup', 5, 0], ['mouseup', 5, 0]], 1],
    ['a press and its release', [['pointerdown', 5, 0], ['mousedown', 5, 0], ['pointerup', 9, 0], ['mouseup', 9, 0]], 2],
    ['two presses one after the other', [['pointerdown', 5, 0], ['mousedown', 5, 0], ['pointerdown', 6, 0], ['mousedown', 6, 0]], 2],
    ['a pointer event and a mouse event of two presses', [['pointerdown', 5, 0], ['mousedown', 6, 0]], 2],
    ['a touch, whose pointer events are no press of the mouse', [['pointerdown', 5, 'touch'], ['pointerup', 7, 'touch']], 0],
  ] as const)('counts each press or release of the mouse once: %s', async (_name, events, presses) => {
    const { countInput } = await loaded()
    let last: [number, number] = [0, 0]
    const stop = countInput(window, (k, p) => (last = [k, p]), () => true)
    for (const [type, typed, how] of events)
      made(document.body, type, typed, typeof how === 'number' ? { button: how } : { pointerType: how })
    stop()
    expect(last).toEqual([0, presses])
  })

  it('counts only the events of the user, not those a script of the page makes', async () => {
    const { countInput } = await loaded()
    const told: [number, number][] = []
    const stop = countInput(window, (keys, presses) => told.push([keys, presses]))
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', bubbles: true }))
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    stop()
    expect(told).toEqual([[0, 0]])
  })

  it('in the desktop window, tells the window through its channel from the start; elsewhere it tells nothing', async () => {
    const told = windowChannel()
    await loaded()
    expect(told).toEqual([[0, 0]])
    delete (window as unknown as { webkit?: unknown }).webkit
    await loaded()
    expect(told).toEqual([[0, 0]])
  })
})

// A small page as the desktop window's engine would run it: a press gives the
// focus to what it lands on, unless a handler stopped it.
describe('a press of the mouse in the desktop window', () => {
  let username: HTMLInputElement
  let password: HTMLInputElement
  let seen: string[]
  const focuses = (event: MouseEvent) => {
    if (!event.defaultPrevented && event.target instanceof HTMLInputElement) event.target.focus()
  }
  const sees = (event: Event) => seen.push(`${event.type} ${(event.target as HTMLInputElement).name}${event.defaultPrevented ? ' (stopped)' : ''}`)
  const kinds = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick', 'contextmenu'] as const
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    document.body.innerHTML = '<input name="username"><input name="password" type="password">'
    username = document.querySelector('input[name="username"]') as HTMLInputElement
    password = document.querySelector('input[name="password"]') as HTMLInputElement
    seen = []
    document.addEventListener('mousedown', focuses)
    for (const kind of kinds) document.addEventListener(kind, sees)
    username.focus()
  })
  afterEach(() => {
    document.removeEventListener('mousedown', focuses)
    for (const kind of kinds) document.removeEventListener(kind, sees)
    vi.useRealTimers()
  })

  // The events of one press on `field`, as the engine dispatches them, stamped `typed`.
  const press = (field: HTMLElement, typed: number, types: readonly string[]) => {
    for (const type of types) {
      const event = type.startsWith('pointer') && typeof PointerEvent !== 'undefined'
        ? new PointerEvent(type, { bubbles: true, cancelable: true, detail: 1, button: 0 })
        : new MouseEvent(type, { bubbles: true, cancelable: true, detail: type === 'dblclick' ? 2 : 1, button: type === 'contextmenu' ? 2 : 0 })
      Object.defineProperty(event, 'timeStamp', { value: typed })
      field.dispatchEvent(event)
    }
  }

  it.each([
    ['a click right after a key', ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']],
    ['a double click', ['mousedown', 'mouseup', 'click', 'mousedown', 'mouseup', 'click', 'dblclick']],
    ['a right click', ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'contextmenu']],
  ] as const)('%s reaches the page\'s handlers at once, as it was made, whatever keys came or are to come', async (_name, types) => {
    windowChannel()
    await loaded()
    const typed = performance.now()
    const key = new KeyboardEvent('keydown', { key: 'v', bubbles: true, cancelable: true })
    Object.defineProperty(key, 'timeStamp', { value: typed - 5 })
    username.dispatchEvent(key)
    press(password, typed, types)
    expect(seen).toEqual(types.map((type) => `${type} password`))
    expect(document.activeElement).toBe(password)
    // Nothing is done again later.
    vi.advanceTimersByTime(10_000)
    expect(seen).toHaveLength(types.length)
  })
})
