// What makes a dialog modal, held in one place so that no dialog can miss it:
// while one is open the page behind it is inert (no pointer, key or assistive
// tool reaches it, the tab bar included), and the keyboard stays inside the
// dialog: the focus moves in when it opens, Tab and Shift+Tab cycle among its
// controls, a focus that leaves it (by a key it does not handle, or a script)
// is brought back, and when it closes the focus returns where it was. Of two
// open at once the later one holds the keys and the earlier one is inert too.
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

// The open dialogs' frames (each a child of the layer), the one holding the keys last.
const open: HTMLElement[] = []
// What this module made inert, so that it gives back only that.
const madeInert = new Set<Element>()

function settle_inert() {
  const top = open[open.length - 1]
  const wanted = new Set<Element>()
  if (top !== undefined) {
    const layer = modal_layer()
    for (const child of Array.from(document.body.children)) if (child !== layer) wanted.add(child)
    for (const frame of open) if (frame !== top) wanted.add(frame)
  }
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

function on_key(e: KeyboardEvent) {
  const frame = holding()
  if (e.key !== 'Tab' || frame === undefined) return
  const box = frame.querySelector<HTMLElement>('[role="dialog"]') ?? frame
  const items = controls(box)
  const first = items[0]
  const last = items[items.length - 1]
  const at = document.activeElement
  if (first === undefined || last === undefined) {
    e.preventDefault()
    box.focus()
  } else if (at === box || !box.contains(at) || at === (e.shiftKey ? first : last)) {
    e.preventDefault()
    ;(e.shiftKey ? last : first).focus()
  }
}

function enter(frame: HTMLElement) {
  const box = frame.querySelector<HTMLElement>('[role="dialog"]') ?? frame
  ;(controls(box)[0] ?? box).focus()
}

function on_focus(e: FocusEvent) {
  const frame = holding()
  if (frame !== undefined && e.target instanceof Node && !frame.contains(e.target)) enter(frame)
}

/**
 * Makes `frame` (a dialog's outermost element, drawn into `modal_layer()`)
 * the modal one until the returned function is called.
 */
export function hold_modal(frame: HTMLElement): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null
  if (open.length === 0) {
    document.addEventListener('keydown', on_key, true)
    document.addEventListener('focusin', on_focus)
  }
  open.push(frame)
  settle_inert()
  if (!frame.contains(document.activeElement)) enter(frame)
  return () => {
    const at = open.indexOf(frame)
    if (at >= 0) open.splice(at, 1)
    settle_inert()
    if (open.length === 0) {
      document.removeEventListener('keydown', on_key, true)
      document.removeEventListener('focusin', on_focus)
    }
    // Back where the user was, when the focus went with the dialog.
    const now = document.activeElement
    if (before?.isConnected === true && (now === null || now === document.body || frame.contains(now) || !now.isConnected)) before.focus()
    else if (open.length > 0 && !holding()?.contains(document.activeElement)) enter(holding() as HTMLElement)
  }
}
