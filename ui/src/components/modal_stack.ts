// What makes a dialog modal, held in one place so that no dialog can miss it:
// while one is open the page behind it is inert (no pointer, key or assistive
// tool reaches it, the tab bar included), and the keyboard stays inside the
// dialog: the focus moves in when it opens (how far depends on who opened it,
// `ModalOpening`), Tab and Shift+Tab cycle among its controls, a focus that
// leaves it (by a key it does not handle, or a script) is brought back, and
// when it closes the focus returns where it was before the dialog opened. Of
// two open at once the later one holds the keys and the earlier one is inert too.
//
// Every dialog is drawn by `Modal` (controls.tsx) into the one layer element
// below the page, so everything else the page shows is outside it.

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

const LAYER_ID = 'modal-layer'

/** The element the dialogs are drawn into: the last of the document's body, made when first asked for. */
export function modal_layer(): HTMLElement {
  const found = document.getElementById(LAYER_ID)
  if (found !== null) return found
  const layer = document.createElement('div')
  layer.id = LAYER_ID
  document.body.appendChild(layer)
  return layer
}

/**
 * Who put a dialog up. One the user `asked` for focuses its first field (the
 * one it marks with `autoFocus`), or else its first control (the safe one: a
 * dialog never puts a button that discards work first). One that came up `itself` while the user
 * was doing something else (a transfer's progress, a result) takes the focus
 * only to its own box, never to a button a stray key would press, and leaves
 * it in a field the user is typing in.
 */
export type ModalOpening = 'asked' | 'itself'

interface Held {
  frame: HTMLElement
  opening: ModalOpening
  // Where the focus goes back to when this one closes.
  before: HTMLElement | null
}

// The open dialogs, the one holding the keys last.
const open: Held[] = []
// What this module made inert, so that it gives back only that.
const madeInert = new Set<Element>()
// A field of the page the user was typing in when a dialog came up by itself:
// it keeps the keys (and the part of the page holding it stays live) until
// the focus leaves it.
let typing: HTMLElement | null = null

const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number'])

/** Whether `element` is a field the keys type into (a text box, not a button or a check box). */
export function is_typing_field(element: Element | null): element is HTMLElement {
  if (element instanceof HTMLTextAreaElement) return !element.readOnly && !element.disabled
  if (element instanceof HTMLInputElement) return TEXT_INPUTS.has(element.type) && !element.readOnly && !element.disabled
  return element instanceof HTMLElement && element.isContentEditable
}

function settle_inert() {
  const top = open[open.length - 1]
  const wanted = new Set<Element>()
  if (top !== undefined) {
    const layer = modal_layer()
    for (const child of Array.from(document.body.children)) if (child !== layer) wanted.add(child)
    for (const held of open) if (held !== top) wanted.add(held.frame)
  }
  if (typing !== null) for (const element of wanted) if (element.contains(typing)) wanted.delete(element)
  for (const element of madeInert) {
    if (wanted.has(element)) continue
    element.removeAttribute('inert')
    madeInert.delete(element)
  }
  for (const element of wanted) {
    if (madeInert.has(element) || element.hasAttribute('inert')) continue
    element.setAttribute('inert', '')
    madeInert.add(element)
  }
}

const controls = (box: HTMLElement) => Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE))

const holding = () => open[open.length - 1]
const box_of = (frame: HTMLElement) => frame.querySelector<HTMLElement>('[role="dialog"]') ?? frame

function on_key(e: KeyboardEvent) {
  const held = holding()
  if (e.key !== 'Tab' || held === undefined) return
  const box = box_of(held.frame)
  const at = document.activeElement
  // From a field the dialog left the keys in, the next stop is the dialog itself.
  if (!box.contains(at) && held.opening === 'itself') {
    e.preventDefault()
    box.focus()
    return
  }
  const items = controls(box)
  const first = items[0]
  const last = items[items.length - 1]
  if (first === undefined || last === undefined) {
    e.preventDefault()
    box.focus()
  } else if (at === box || !box.contains(at) || at === (e.shiftKey ? first : last)) {
    e.preventDefault()
    ;(e.shiftKey ? last : first).focus()
  }
}

function enter(held: Held) {
  const box = box_of(held.frame)
  if (held.opening === 'itself') box.focus()
  // A field it marks for the focus has it already; else its first control, which each dialog keeps the safe one.
  else (controls(box)[0] ?? box).focus()
}

function on_focus(e: FocusEvent) {
  const held = holding()
  if (held !== undefined && e.target instanceof Node && !held.frame.contains(e.target) && e.target !== typing) enter(held)
}

function on_focus_out(e: FocusEvent) {
  if (typing === null || e.target !== typing) return
  // Looked at once the focus has landed: a window losing the focus leaves it where it was.
  setTimeout(() => {
    if (typing === null || document.activeElement === typing) return
    typing = null
    settle_inert()
    const held = holding()
    if (held !== undefined && !held.frame.contains(document.activeElement)) enter(held)
  }, 0)
}

/** The element holding the focus now: read it before anything in a new dialog can take it. */
export function focus_now(): HTMLElement | null {
  return document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
}

/**
 * Makes `frame` (a dialog's outermost element, drawn into `modal_layer()`)
 * the modal one until the returned function is called, which gives the
 * focus back to `before` (or, when that went with another dialog, to what
 * held it before that one).
 */
export function hold_modal(frame: HTMLElement, opening: ModalOpening, before: HTMLElement | null): () => void {
  if (open.length === 0) {
    document.addEventListener('keydown', on_key, true)
    document.addEventListener('focusin', on_focus)
    document.addEventListener('focusout', on_focus_out)
  }
  const held: Held = { frame, opening, before }
  const active = document.activeElement
  const inDialog = open.some((h) => h.frame.contains(active))
  if (opening === 'itself' && !inDialog && is_typing_field(active)) typing = active
  open.push(held)
  settle_inert()
  if (!frame.contains(document.activeElement) && document.activeElement !== typing) enter(held)
  return () => {
    const at = open.indexOf(held)
    if (at >= 0) open.splice(at, 1)
    // A dialog opened from this one goes back, when it closes, to where this one would have.
    for (const other of open) if (other.before !== null && frame.contains(other.before)) other.before = held.before
    if (open.length === 0) {
      typing = null
      document.removeEventListener('keydown', on_key, true)
      document.removeEventListener('focusin', on_focus)
      document.removeEventListener('focusout', on_focus_out)
    }
    settle_inert()
    // Back where the user was, when the focus went with the dialog.
    const now = document.activeElement
    const lost = now === null || now === document.body || frame.contains(now) || !now.isConnected
    const top = holding()
    const back = held.before
    if (lost && back?.isConnected === true && (top === undefined || top.frame.contains(back))) back.focus()
    else if (top !== undefined && !top.frame.contains(document.activeElement) && document.activeElement !== typing) enter(top)
  }
}
