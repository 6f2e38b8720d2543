// Keys and presses in the order they were typed.
//
// The desktop window hands key events to the page one at a time, each once
// the page has taken the one before and drawn it, while a press of the mouse
// goes its own way: when a key costs the window more than the typist's pace,
// the keys queue there and a click right after the last one overtakes them.
// Left alone, the click moves the focus and the keys still queued land in the
// field clicked. Every key must land where the focus was when it was typed,
// so a press is held here until the keys typed before it have come, and only
// then does what it does (moves the focus, clicks).
//
// The window tells (the shell's `__QUARVELL_PRESS__`, ahead of each press of
// a mouse button) how long before the press the last key it handed over was
// typed. A key's and a press's events carry the time they were typed
// (`timeStamp`, on the clock of `performance.now()`), their arrival is seen
// here: a press whose last key has not come yet is held (its own events stopped
// before any handler of the page sees them) and done again once that key has
// come and done its own work, or at once when a key typed after the press comes
// first (that key then lands where the press put the focus). A hold ends after
// MAX_WAIT_MS whatever comes. The other way round, keys typed after a press
// wait in the window until the page says (`quarvell_press`) it has the press. Where no window tells (a browser, the tests'
// page), a press is not held: a browser keeps keys and clicks in one queue.
//
// A press that reads what was typed (a check-in) also waits for the keys
// typed before it, `typedBefore`: a press the window told of is done once its
// keys have come; one it did not tell of (a browser) waits until no key has
// come for QUIET_MS, or a key typed after the press has come.
//
//   onClick={(e) => void typedBefore(e.timeStamp).then((all) => all && send(field.value))}
//
// This module's listeners must be the page's first (main.tsx imports it
// before anything else): a held press is stopped before any other sees it.

export const QUIET_MS = 1_000
export const MAX_WAIT_MS = 5_000
/** How far apart the window's and the page's readings of one time may be (each is rounded to the millisecond). */
const SLACK_MS = 2

let lastArrival = Number.NEGATIVE_INFINITY
let lastTyped = Number.NEGATIVE_INFINITY
/** The time stamps of the last keys come, oldest first. */
const recentKeys: number[] = []
const RECENT_KEYS = 64

/** Whether `same` keys typed at `lastKey` (a time stamp) have come. */
function keys_in(lastKey: number, same: number): boolean {
  if (lastTyped > lastKey + SLACK_MS) return true
  // The window's and the page's readings of one time may differ by a millisecond.
  let count = 0
  for (const typed of recentKeys) if (Math.abs(typed - lastKey) <= 1) count += 1
  return count >= same
}

// ---- the window's word on each press -------------------------------------------------

interface Notice {
  /** The press's time on the window's clock (milliseconds). */
  at: number
  /** How long before the press the last key handed to the page was typed (null: none yet). */
  gap: number | null
  /** How many keys were typed in that same millisecond (a loaded machine stamps a burst of keys alike). */
  same: number
}
/** Presses the window told of whose events have not come yet, oldest first. */
const notices: Notice[] = []
const MAX_NOTICES = 16
/** The page's clock minus the window's, once a press has shown it. */
let offset: number | null = null

/** The window's word on the press whose `mousedown` came now, typed at `stamp`. */
function notice_for(stamp: number): Notice | null {
  while (notices.length > 0) {
    const notice = notices.shift() as Notice
    const seen = stamp - notice.at
    // A press the page never saw (taken by the window itself) leaves its word behind: the clocks tell it apart.
    if (offset !== null && Math.abs(seen - offset) > SLACK_MS && notices.length > 0) continue
    offset = seen
    return notice
  }
  return null
}

/** Tells the window the page has the press: the keys typed after it, which the window holds, may come. */
function seen(notice: Notice) {
  press_channel()?.postMessage(notice.at)
}

/** The window's channel for `seen`: there only in the desktop window, which tells of every press. */
function press_channel() {
  return (window as unknown as { webkit?: { messageHandlers?: Record<string, { postMessage: (at: number) => void } | undefined> } }).webkit
    ?.messageHandlers?.quarvell_press
}

/** Presses the window told of, by their time stamp: whether the keys typed before each had come when it acted. */
const settledPresses = new Map<number, boolean>()
function settled(stamp: number, all: boolean) {
  settledPresses.set(stamp, all)
  if (settledPresses.size > MAX_NOTICES) settledPresses.delete(settledPresses.keys().next().value as number)
}

// ---- held presses ---------------------------------------------------------------------

interface Held {
  /** The press's time stamp. */
  press: number
  /** Whether the window's word on it has come. */
  told: boolean
  /** (Told) the time stamp of the last key typed before it; null: no key was. */
  lastKey: number | null
  /** How many keys were typed at that time. */
  same: number
  /** Its events and the later ones of the mouse up to the next press, stopped, to be done again in order. */
  events: MouseEvent[]
}
/**
 * The presses held, oldest first. Each waits for the keys typed before it
 * (and for the presses before it): a press that comes while another is held
 * is judged on its own keys, so the keys typed between the two land where the
 * first put the focus, never where the second will.
 */
const holds: Held[] = []
/** Ends the first hold after MAX_WAIT_MS, whatever comes. */
let holdTimer: ReturnType<typeof setTimeout> | undefined
/** The events of held presses done again here, which pass. */
const doneAgain = new WeakSet<Event>()

const HELD_TYPES = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu'] as const
// What the press of the mouse gives the focus to (a control, or a box that takes it).
const MOUSE_FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex], [contenteditable=""], [contenteditable="true"]'
const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'password', 'email', ''])

function copy_of(event: MouseEvent): MouseEvent {
  const init: MouseEventInit = {
    bubbles: event.bubbles,
    cancelable: event.cancelable,
    composed: event.composed,
    view: event.view,
    detail: event.detail,
    screenX: event.screenX,
    screenY: event.screenY,
    clientX: event.clientX,
    clientY: event.clientY,
    ctrlKey: event.ctrlKey,
    shiftKey: event.shiftKey,
    altKey: event.altKey,
    metaKey: event.metaKey,
    button: event.button,
    buttons: event.buttons,
    relatedTarget: event.relatedTarget,
  }
  const again =
    typeof PointerEvent !== 'undefined' && event instanceof PointerEvent
      ? new PointerEvent(event.type, { ...init, pointerId: event.pointerId, pointerType: event.pointerType, isPrimary: event.isPrimary })
      : new MouseEvent(event.type, init)
  // Done again, it is still the press typed then: a handler that weighs keys against it reads its own time.
  Object.defineProperty(again, 'timeStamp', { value: event.timeStamp })
  return again
}

// What the press would have done to the focus, had it gone at once.
function focus_as_pressed(target: Element) {
  const control = target.closest<HTMLElement>(MOUSE_FOCUSABLE)
  if (control === null) {
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur()
    return
  }
  if (document.activeElement === control) return
  control.focus({ preventScroll: true })
  // Focused by a script, a text field would take its whole text as chosen: the next key would replace it.
  const text =
    control instanceof HTMLTextAreaElement || (control instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(control.type))
  if (text && document.activeElement === control) {
    const end = control.value.length
    control.setSelectionRange(end, end)
  }
}

/** Whether every key typed before the held press, by the window's word, has come. */
function keys_come(hold: Held): boolean {
  return hold.told && (hold.lastKey === null || keys_in(hold.lastKey, hold.same))
}

/** Does the first held press (and what the mouse did after it, up to the next press) now. */
function do_first() {
  const hold = holds.shift()
  if (hold === undefined) return
  settled(hold.press, keys_come(hold))
  for (const event of hold.events) {
    const target = event.target instanceof Element && event.target.isConnected ? event.target : document.elementFromPoint(event.clientX, event.clientY)
    if (target === null) continue
    const again = copy_of(event)
    doneAgain.add(again)
    const go = target.dispatchEvent(again)
    if (event.type === 'mousedown' && event.button === 0 && go) focus_as_pressed(target)
  }
}

/** The first hold's time limit runs from now (the one before it ended). */
function time_first() {
  clearTimeout(holdTimer)
  holdTimer = holds.length > 0 ? setTimeout(release, MAX_WAIT_MS) : undefined
}

/** Does the first held press now, whatever its keys, then those behind it whose keys have all come. */
function release() {
  do_first()
  while (holds.length > 0 && keys_come(holds[0] as Held)) do_first()
  time_first()
}

/** Whether the first event of a press (its pointerdown) has come and its mousedown not yet. */
let pressOpen = false

/** The first event of a press: the window's word on it is taken, and the press held if keys typed before it (or a press before it) are still to come. */
function press_begins(event: MouseEvent) {
  const stamp = event.timeStamp
  const notice = notice_for(stamp)
  // The window tells of every press, but its word can come after the press
  // (the window sends input on a way that passes it): the press then waits
  // for it. Where no window tells (a browser), nothing is held.
  if (notice === null && holds.length === 0 && press_channel() === undefined) return
  if (notice !== null) seen(notice)
  const hold: Held = {
    press: stamp,
    told: notice !== null,
    lastKey: notice === null || notice.gap === null ? null : stamp - notice.gap,
    same: notice?.same ?? 1,
    events: [],
  }
  if (holds.length === 0 && keys_come(hold)) {
    settled(stamp, true)
    return
  }
  holds.push(hold)
  if (holds.length === 1) time_first()
}

/** The window's word on a held press that had none yet: it goes once its keys (and the presses before it) have. */
function told(hold: Held, notice: Notice) {
  seen(notice)
  hold.told = true
  hold.lastKey = notice.gap === null ? null : hold.press - notice.gap
  hold.same = notice.same
  if (holds[0] === hold && keys_come(hold)) release()
}

function on_mouse(event: Event) {
  if (doneAgain.has(event) || !(event instanceof MouseEvent)) return
  // A press gives a pointerdown, then a mousedown (none on a control that is off): the first of them begins it.
  if (event.type === 'pointerdown') {
    pressOpen = true
    press_begins(event)
  } else if (event.type === 'mousedown') {
    if (!pressOpen) press_begins(event)
    pressOpen = false
  }
  const last = holds[holds.length - 1]
  if (last === undefined) return
  // Its mousedown would move the focus; a pointerdown stopped is enough (cancelled, it would take the mousedown away).
  if (event.type === 'mousedown') event.preventDefault()
  event.stopImmediatePropagation()
  last.events.push(event)
}

// ---- keys -------------------------------------------------------------------------------

interface Wait {
  press: number
  /** Looks again whether the keys typed before the press have come; ends the wait (and the earlier ones) once they have. */
  end: () => void
  /** Ends the wait: `all`, whether every key typed before the press is known to have come. */
  finish: (all: boolean) => void
}
/** The waits under way. */
const waits = new Set<Wait>()

/** The last key come, for telling a press of a button by Enter or Space. */
let lastKey: { key: string; typed: number } | null = null

function on_key(event: KeyboardEvent) {
  lastKey = { key: event.key, typed: event.timeStamp }
  lastArrival = performance.now()
  lastTyped = event.timeStamp
  recentKeys.push(event.timeStamp)
  if (recentKeys.length > RECENT_KEYS) recentKeys.shift()
  if (holds.length > 0) {
    // Typed after held presses: they go first, and this key lands where they put the focus.
    const first = holds[0] as Held
    if (event.timeStamp > first.press) {
      while (holds.length > 0 && event.timeStamp > (holds[0] as Held).press) do_first()
      time_first()
    }
    // The last key typed before the first held press: it does its own work first.
    const next = holds[0]
    if (next !== undefined && keys_come(next)) setTimeout(release, 0)
  }
  if (waits.size > 0) for (const wait of [...waits]) wait.end()
}

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', on_key, true)
  for (const type of HELD_TYPES) window.addEventListener(type, on_mouse, true)
  ;(window as unknown as Record<string, unknown>).__QUARVELL_PRESS__ = (at: number, gap: number | null, same = 1) => {
    notices.push({ at, gap, same })
    if (notices.length > MAX_NOTICES) notices.shift()
    // The word on a press that came first and waits for it.
    const untold = holds.find((hold) => !hold.told)
    if (untold !== undefined) {
      const notice = notice_for(untold.press)
      if (notice !== null) told(untold, notice)
    }
  }
}

/**
 * Whether a click is a press of Enter or Space on its button: it comes behind
 * every key typed before it (the window hands keys over in order), and a key
 * come after it, even of the same millisecond, was typed after it.
 */
export function pressedByKey(click: { detail: number; timeStamp: number }): boolean {
  return click.detail === 0 && lastKey !== null && (lastKey.key === 'Enter' || lastKey.key === ' ') && lastKey.typed <= click.timeStamp
}

/**
 * Resolves once the keys typed before `press` (a press event's `timeStamp`)
 * have come to the page (true), or after MAX_WAIT_MS while keys still come
 * (false: the text may lack some). Waits end in the order of their presses:
 * once the keys before a press have come, so have those before an earlier
 * one, whose wait ends first (two buttons pressed in turn act in that order).
 */
export function typedBefore(press: number): Promise<boolean> {
  const start = performance.now()
  const told = settledPresses.get(press)
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined
    const wait: Wait = {
      press,
      end: () => {
        if (!waits.has(wait)) return
        const now = performance.now()
        const quiet = now - lastArrival
        if (told === true || lastTyped > press || quiet >= QUIET_MS) {
          const over = [...waits].filter((w) => w.press <= press).sort((a, b) => a.press - b.press)
          for (const w of over) w.finish(true)
          return
        }
        if (now - start >= MAX_WAIT_MS) {
          wait.finish(false)
          return
        }
        clearTimeout(timer)
        timer = setTimeout(wait.end, Math.min(QUIET_MS - quiet, MAX_WAIT_MS - (now - start)))
      },
      finish: (all) => {
        clearTimeout(timer)
        waits.delete(wait)
        resolve(all)
      },
    }
    waits.add(wait)
    wait.end()
  })
}
