// Keys and presses in the order they were made: the page's part.
//
// The desktop window's engine hands the page the keys one at a time, each
// once the page is done with the one before, and the presses and releases of
// the mouse the same way but apart from the keys: a press right after some
// keys could reach the page before them, and keys right after a press before
// the press. The window keeps the user's input in one queue (the shell's
// input_order.h): it holds a press until the page has every key typed before
// it, and a key until the page has every press and release made before it,
// then hands its own events on as they came. So a press reaches the page's
// handlers as the user made it (the caret where it was clicked, a word chosen
// by a double click, the page's own answer to a right click), after the keys
// typed before it and before those typed after it: a handler reads the text
// as typed up to the press, with no wait of its own.
//
// What the window needs to know is what the page has: this module counts the
// keys and the presses and releases of the mouse that reach the page, and
// tells the window (the channel `quarvell_input`) both counts as each comes,
// and [0, 0] as the page starts, from which the window counts. Where no
// window listens (a browser, the tests' page), nothing is told: a browser
// keeps keys and presses in one queue itself.
//
// Its listeners must be the page's first (main.tsx imports this module
// before anything else), so that no handler of the page can keep an event
// from them.

type Tell = (keys: number, presses: number) => void

/** The window's channel: there only in the desktop window. */
function input_channel(): { postMessage: (counts: [number, number]) => void } | undefined {
  return (window as unknown as { webkit?: { messageHandlers?: Record<string, { postMessage: (counts: [number, number]) => void } | undefined> } })
    .webkit?.messageHandlers?.quarvell_input
}

/**
 * Counts the keys (their `keydown`) and the presses and releases of a mouse
 * button that reach `target`, seen before any other listener of the page, and
 * tells `tell` both running counts as each comes, and 0, 0 at once. A press
 * gives a `pointerdown` then a `mousedown` (either may be missing: no
 * `mousedown` when the `pointerdown` was cancelled or on a control that is
 * off, no `pointerdown` for a second button pressed while one is down): the
 * two of one press, which carry its time, count once; a release likewise.
 * Only events of the user count (`counts`: the engine's own, not those a
 * script makes). Gives the function that stops counting.
 */
export function countInput(target: EventTarget, tell: Tell, counts: (event: Event) => boolean = (event) => event.isTrusted): () => void {
  let keys = 0
  let presses = 0
  // The pointer event counted last: the mouse event of the same press or release comes right after it.
  let pointer: { type: string; stamp: number; button: number } | null = null
  const on_key = (event: Event) => {
    if (!counts(event)) return
    keys += 1
    tell(keys, presses)
  }
  const on_pointer = (event: Event) => {
    if (!counts(event) || (event as PointerEvent).pointerType !== 'mouse') return
    pointer = { type: event.type === 'pointerdown' ? 'mousedown' : 'mouseup', stamp: event.timeStamp, button: (event as MouseEvent).button }
    presses += 1
    tell(keys, presses)
  }
  const on_mouse = (event: Event) => {
    if (!counts(event)) return
    const same = pointer !== null && pointer.type === event.type && pointer.stamp === event.timeStamp && pointer.button === (event as MouseEvent).button
    pointer = null
    if (same) return
    presses += 1
    tell(keys, presses)
  }
  const listeners: [string, (event: Event) => void][] = [
    ['keydown', on_key],
    ['pointerdown', on_pointer],
    ['pointerup', on_pointer],
    ['mousedown', on_mouse],
    ['mouseup', on_mouse],
  ]
  for (const [type, listener] of listeners) target.addEventListener(type, listener, true)
  tell(0, 0)
  return () => {
    for (const [type, listener] of listeners) target.removeEventListener(type, listener, true)
  }
}

if (typeof window !== 'undefined') {
  const channel = input_channel()
  if (channel !== undefined) countInput(window, (keys, presses) => channel.postMessage([keys, presses]))
}
