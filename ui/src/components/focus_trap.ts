// Keeps the keyboard inside a modal dialog: the focus moves into it when it
// opens, Tab and Shift+Tab cycle among its controls, and a focus that leaves
// it (by a key it does not handle, or a script) is brought back. So no key
// reaches the screen behind it, the tab bar included, while it asks. Of two
// such dialogs open at once the later one holds the focus.
import { useEffect, useRef } from 'react'

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

// The boxes of the open dialogs, the one holding the focus last.
const open: HTMLElement[] = []

/** The ref of the dialog's box (give it tabIndex -1: the focus when it holds no control). */
export function useFocusTrap<T extends HTMLElement>() {
  const ref = useRef<T>(null)
  useEffect(() => {
    const box = ref.current
    if (box === null) return
    open.push(box)
    const holds = () => open[open.length - 1] === box
    const controls = () => Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE))
    const enter = () => (controls()[0] ?? box).focus()
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null
    if (!box.contains(document.activeElement)) enter()
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !holds()) return
      const items = controls()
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
    const onFocus = (e: FocusEvent) => {
      if (holds() && e.target instanceof Node && !box.contains(e.target)) enter()
    }
    document.addEventListener('keydown', onKey, true)
    document.addEventListener('focusin', onFocus)
    return () => {
      document.removeEventListener('keydown', onKey, true)
      document.removeEventListener('focusin', onFocus)
      open.splice(open.indexOf(box), 1)
      // Back where the user was, when the focus went with the dialog.
      const at = document.activeElement
      if (before?.isConnected === true && (at === null || at === document.body || box.contains(at))) before.focus()
    }
  }, [])
  return ref
}
