// What makes a dialog modal, held in one place so that no dialog can miss it:
// while one is open the page behind it is inert (no pointer, key or assistive
// tool reaches it, the tab bar included), and the keyboard stays inside the
// dialog: the focus moves in when it opens (how far depends on who opened it,
// `ModalOpening`, which this module works out from the user's presses), Tab
// and Shift+Tab cycle among its controls, a focus that leaves it (by a key it
// does not handle, or a script) is brought back, and when it closes the focus
// returns to the control the user pressed to open it (or the menu's button,
// when that was an item of a menu now gone). Of two open at once the later
// one holds the keys and the earlier one is inert too, but for a field the
// user is typing in when a dialog comes up by itself: that one keeps the
// keys, in the page or in a dialog beneath alike.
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

/** How a dialog came up, read as it first draws (`modal_start`) and fixed for its life. */
export interface ModalStart {
  opening: ModalOpening
  /** What held the focus as it was drawn. */
  focused: HTMLElement | null
  /** Where the focus goes back to when it closes: the first of these that can take it. */
  returns: HTMLElement[]
}

interface Held extends ModalStart {
  frame: HTMLElement
  /**
   * The field the user was typing in when this dialog came up by itself, of
   * the page or of a dialog beneath: it keeps the keys (and what holds it
   * stays live) while this dialog holds them, until the focus leaves it.
   */
  typing: HTMLElement | null
}

// The user's presses. A dialog drawn while the task of a press still runs
// was opened by that press (the press's handler showed it, at once or after
// a wait that was over within the same task, with no input of the user's in
// between); one drawn in a later task came after a wait (a server or disk
// answer, a compile, a look), when the user may be doing something else.
// The control pressed is read at the press, before its handler can disable
// or remove it.
interface Press {
  opener: HTMLElement | null
  // For a press on an item of a menu: the control that opened the menu, which stays when the menu goes.
  menuOpener: HTMLElement | null
  // For a press inside a dialog: where that dialog gives the focus back, for when it has closed.
  dialogReturns: readonly HTMLElement[]
}

let lastPress: Press | null = null
// The press whose task still runs, if any.
let livePress: Press | null = null
// The control of the last press outside every menu: the one that opened a menu pressed in next.
let outsideMenu: HTMLElement | null = null

// The pointer's presses: each may open a dialog.
const POINTER_PRESSES = new Set(['pointerdown', 'mousedown', 'click', 'dblclick', 'contextmenu'])

/**
 * Whether `event` is a press that can open a dialog: one of the pointer, or
 * Enter or Space on a control (Enter in a one-line field sends its form).
 * A key that types (a letter, Space or Enter into a text, what an input
 * method composes) or that types nothing (Shift, an arrow, Tab, Escape, a
 * key held with Ctrl) is none: it only ends the press before it.
 */
function opens_dialogs(event: Event): boolean {
  if (POINTER_PRESSES.has(event.type)) return true
  if (event.type !== 'keydown' || !(event instanceof KeyboardEvent) || event.isComposing) return false
  const target = event.target instanceof Element ? event.target : null
  if (event.key === ' ') return !is_typing_field(target)
  if (event.key === 'Enter') return !is_typing_field(target) || target instanceof HTMLInputElement
  return false
}

function control_of(target: EventTarget | null): HTMLElement | null {
  const own = target instanceof Element ? target.closest<HTMLElement>(`${FOCUSABLE}, [tabindex]`) : null
  return own ?? focus_now()
}

function on_input_event(event: Event) {
  // Any input of the user's ends the press before it: a dialog drawn from now on came after a wait.
  livePress = null
  if (!opens_dialogs(event)) return
  const opener = control_of(event.target)
  const inMenu = event.target instanceof Element && event.target.closest('[role="menu"]') !== null
  const inDialog = open.find((held) => event.target instanceof Node && held.frame.contains(event.target))
  const press: Press = { opener, menuOpener: inMenu ? outsideMenu : null, dialogReturns: inDialog?.returns ?? [] }
  if (!inMenu) outsideMenu = opener
  lastPress = press
  livePress = press
  // The next task: whatever is drawn then did not come from this press alone.
  setTimeout(() => {
    if (livePress === press) livePress = null
  }, 0)
}

const INPUT_EVENTS = [...POINTER_PRESSES, 'keydown', 'beforeinput', 'input', 'change']
if (typeof window !== 'undefined')
  // On the window, while capturing: seen before any handler of the page's can act on the press.
  for (const type of INPUT_EVENTS) window.addEventListener(type, on_input_event, true)

/**
 * Who is opening a dialog drawn now, and where its focus goes back to. A
 * dialog that can only come up by itself (`itself`: a transfer's progress,
 * whose only button stops it) is taken as such even when drawn at a press.
 */
export function modal_start(itself = false): ModalStart {
  const now = focus_now()
  const press = livePress
  const pressed = (p: Press | null) => (p === null ? [] : [p.opener, p.menuOpener, ...p.dialogReturns])
  const candidates = press !== null ? [...pressed(press), now] : [now, ...pressed(lastPress)]
  return {
    opening: press !== null && !itself ? 'asked' : 'itself',
    focused: now,
    returns: candidates.filter((element, at): element is HTMLElement => element !== null && candidates.indexOf(element) === at),
  }
}

// The open dialogs, the one holding the keys last.
const open: Held[] = []
// What this module made inert, so that it gives back only that.
const madeInert = new Set<Element>()
/** The field that keeps the keys while the dialog holding them is up, if any. */
const typing = () => open[open.length - 1]?.typing ?? null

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
  const field = typing()
  if (field !== null) for (const element of wanted) if (element.contains(field)) wanted.delete(element)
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
  if (held !== undefined && e.target instanceof Node && !held.frame.contains(e.target) && e.target !== typing()) enter(held)
}

function on_focus_out(e: FocusEvent) {
  const field = typing()
  if (field === null || e.target !== field) return
  // Looked at once the focus has landed: a window losing the focus leaves it where it was.
  setTimeout(() => {
    if (typing() !== field || document.activeElement === field) return
    // The user has left it: no dialog leaves the keys there any more.
    for (const held of open) if (held.typing === field) held.typing = null
    settle_inert()
    const held = holding()
    if (held !== undefined && !held.frame.contains(document.activeElement)) enter(held)
  }, 0)
}

/** The element holding the focus now: read it before anything in a new dialog can take it. */
export function focus_now(): HTMLElement | null {
  return document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
}

const can_take_focus = (element: HTMLElement) => element.isConnected && element.closest('[inert]') === null

/**
 * Gives the focus to the first of `returns` that takes it, within the dialog
 * holding the keys if one still does; a control that is disabled now may be
 * enabled by the same update that closed the dialog, so it is tried again
 * once that update is over. With none, the dialog holding the keys takes it.
 */
function give_back(returns: readonly HTMLElement[], retry: boolean) {
  const top = holding()
  for (const element of returns) {
    if (!can_take_focus(element) || (top !== undefined && !top.frame.contains(element))) continue
    element.focus()
    if (document.activeElement === element) return
  }
  const waiting = returns.some((element) => element.isConnected && element.matches(':disabled'))
  if (retry && waiting) {
    queueMicrotask(() => {
      // Unless the focus found its own way meanwhile.
      if (focus_now() === null) give_back(returns, false)
    })
    return
  }
  if (top !== undefined && !top.frame.contains(document.activeElement) && document.activeElement !== typing()) enter(top)
}

/**
 * Makes `frame` (a dialog's outermost element, drawn into `modal_layer()`)
 * the modal one until the returned function is called, which gives the
 * focus back (`start.returns`; when those went with another dialog, where
 * that one's would have gone).
 */
export function hold_modal(frame: HTMLElement, start: ModalStart): () => void {
  if (open.length === 0) {
    document.addEventListener('keydown', on_key, true)
    document.addEventListener('focusin', on_focus)
    document.addEventListener('focusout', on_focus_out)
  }
  const before = start.focused
  // Wherever the field is, in the page or in a dialog beneath: the user types there, not here.
  const typingIn = start.opening === 'itself' && is_typing_field(before) && !frame.contains(before) ? before : null
  const held: Held = { ...start, frame, returns: [...start.returns], typing: typingIn }
  // A field of the dialog marked to take the focus as it mounted gives it back: the user was typing elsewhere.
  if (typingIn !== null && document.activeElement !== typingIn && typingIn.isConnected) typingIn.focus()
  open.push(held)
  settle_inert()
  const active = document.activeElement
  // One that came by itself holds only its own box, even when a field of it took the focus as it mounted.
  const inPlace = held.opening === 'itself' ? active === box_of(frame) : frame.contains(active)
  if (!inPlace && active !== typing()) enter(held)
  return () => {
    const at = open.indexOf(held)
    if (at >= 0) open.splice(at, 1)
    // A dialog opened from this one goes back, when it closes, to where this one would have.
    for (const other of open) other.returns = other.returns.flatMap((element) => (frame.contains(element) ? held.returns : [element]))
    if (open.length === 0) {
      document.removeEventListener('keydown', on_key, true)
      document.removeEventListener('focusin', on_focus)
      document.removeEventListener('focusout', on_focus_out)
    }
    settle_inert()
    // Back where the user was, when the focus went with the dialog.
    const now = document.activeElement
    const lost = now === null || now === document.body || frame.contains(now) || !now.isConnected
    const top = holding()
    if (lost) give_back(held.returns, true)
    else if (top !== undefined && !top.frame.contains(document.activeElement) && document.activeElement !== typing()) enter(top)
  }
}
