// Small building blocks shared by the screens: buttons, fields, message boxes,
// the spinner and the modal layer.
import { Loader2 } from 'lucide-react'
import {
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
  type SyntheticEvent,
} from 'react'
import { createPortal } from 'react-dom'
import { identity_error_sentence, network_error_sentence } from '../lib/errors'
import { hold_modal, is_typing_field, modal_layer, modal_start } from './modal_stack'

export function Spinner({ className = 'h-4 w-4' }: { className?: string }) {
  return <Loader2 aria-hidden className={`animate-spin ${className}`} />
}

/** The whole-page spinner shown while the page or a screen prepares. */
// The product's mark with a spinner beneath: what the window shows while the
// page finds out whether a session can be restored, continuing the mark that
// index.html paints before the scripts run.
export function StartupMark() {
  return (
    <div role="status" aria-label="Loading" className="flex min-h-screen w-full flex-col items-center justify-center gap-6 bg-page text-accent">
      <img src="/quarvell-logo.svg" alt="Quarvell" width={96} height={96} />
      <Spinner className="h-5 w-5" />
    </div>
  )
}

export function CentredSpinner({ label = 'Loading', className = 'min-h-screen w-full' }: { label?: string; className?: string }) {
  return (
    <div role="status" aria-label={label} className={`flex items-center justify-center text-accent ${className}`}>
      <Spinner className="h-8 w-8" />
    </div>
  )
}

type Tone = 'primary' | 'secondary' | 'danger' | 'blue'

export const BUTTON_TONES: Record<Tone, string> = {
  // The inverse ink: light on the light theme's deep tones, dark on the dark theme's bright ones.
  primary: 'bg-accent text-ink-inverse hover:bg-accent-bright',
  secondary: 'border border-line bg-subtle text-ink hover:border-line-strong',
  danger: 'bg-danger text-ink-inverse hover:opacity-90',
  blue: 'bg-blue-600 text-white hover:bg-blue-500',
}

export function Button({
  tone = 'primary',
  className = '',
  children,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: Tone }) {
  return (
    <button
      type="button"
      className={`inline-flex items-center justify-center gap-2 rounded-md px-4 py-2 text-sm font-semibold transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${BUTTON_TONES[tone]} ${className}`}
      {...rest}
    >
      {children}
    </button>
  )
}

/** The colours of a small count beside a label (pending files, changes to sync). */
export const COUNT_PILL = 'bg-orange-700 text-white'

export const INPUT_CLASS =
  'w-full rounded-md border border-line bg-page px-3 py-2 text-sm text-ink placeholder:text-ink-3 focus:border-accent focus:outline-none disabled:opacity-60'

/** A field that takes the width its own classes give it (toolbars, filters). */
export const COMPACT_INPUT_CLASS = INPUT_CLASS.replace('w-full ', '')

/** A labelled field; `problem`: why what it holds cannot be used, said under it. */
export function Field({
  label,
  hint,
  problem,
  htmlFor,
  children,
}: {
  label: string
  hint?: ReactNode
  problem?: string
  htmlFor: string
  children: ReactNode
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={htmlFor} className="text-xs font-medium uppercase tracking-wide text-ink-2">
        {label}
      </label>
      {children}
      {problem !== undefined && problem !== '' && (
        <p role="alert" className="text-xs text-danger [overflow-wrap:anywhere]">
          {problem}
        </p>
      )}
      {hint !== undefined && <p className="text-xs text-ink-3 [overflow-wrap:anywhere]">{hint}</p>}
    </div>
  )
}

export function TextInput(props: InputHTMLAttributes<HTMLInputElement>) {
  return <input className={INPUT_CLASS} {...props} />
}

/**
 * A failure's text as the user reads it: a refused server certificate and a
 * common transport failure as plain sentences with the server's address, the
 * whole text in the tooltip; any other text as it is. The box around it
 * wraps what has no break of its own (a URL, a fingerprint) rather than run
 * past the window's edge.
 */
export function ErrorText({ text }: { text: string }) {
  const sentence = identity_error_sentence(text) ?? network_error_sentence(text)
  if (sentence === null) return <>{text}</>
  return <span title={text}>{sentence}</span>
}

/** A failure in a box; a text goes through `ErrorText`. */
export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger [overflow-wrap:anywhere]">
      {typeof children === 'string' ? <ErrorText text={children} /> : children}
    </div>
  )
}

export function WarningBox({ children }: { children: ReactNode }) {
  return (
    <div role="status" className="rounded-md border border-warning/40 bg-warning/10 px-3 py-2 text-sm text-warning">
      {children}
    </div>
  )
}

export function SuccessBox({ children }: { children: ReactNode }) {
  return (
    <div role="status" className="rounded-md border border-success/40 bg-success/10 px-3 py-2 text-sm text-success">
      {children}
    </div>
  )
}

/** Where a dialog stands on its dimmed layer. */
type ModalPlace = 'centre' | 'top' | 'side'

const MODAL_PLACE: Record<ModalPlace, string> = {
  centre: 'items-center justify-center p-4',
  // Held at the top rather than centred: a box whose height changes keeps its header where the pointer left it.
  top: 'items-start justify-center p-4 pt-[7.5vh]',
  // A drawer along the right edge, the window's full height.
  side: 'justify-end',
}

/** The box of a plain dialog; `Modal` takes another (`box`) for a dialog of its own shape. */
const MODAL_BOX = 'w-full max-w-md rounded-xl border p-6'
const MODAL_BOX_WIDE = 'w-full max-w-xl rounded-xl border p-6'

/**
 * Every dialog of the page: a box on a dimmed layer above everything else,
 * drawn outside the page so that the page behind it is inert while it is
 * open and the keyboard stays inside it (modal_stack.ts). Who opened it, and
 * so where the focus goes in, is read from how it comes up: one drawn in the
 * task of the user's press was asked for; one drawn later, after a wait,
 * came by itself (`itself`: one that can only come up so, a transfer's
 * progress). `onEscape`: what Escape does, given only to a dialog whose
 * Cancel just closes it (null where Cancel stops a transfer: a key pressed
 * by mistake must not do that). `onDismiss`: a press on the layer beside
 * the box (none: only the dialog's own buttons close it). Neither acts while
 * a field of the dialog holds text the user typed (`useFieldEdits`): closing
 * would throw it away.
 */
export function Modal({
  label,
  children,
  itself,
  onEscape,
  wide = false,
  box,
  place = 'centre',
  onDismiss,
}: {
  label: string
  children: ReactNode
  itself?: true
  onEscape: (() => void) | null
  wide?: boolean
  box?: string
  place?: ModalPlace
  onDismiss?: () => void
}) {
  const frame = useRef<HTMLDivElement>(null)
  // Read while rendering first, before a field of the dialog takes the focus as it mounts.
  const [start] = useState(() => modal_start(itself === true))
  const edits = useFieldEdits(frame)
  useLayoutEffect(() => {
    if (frame.current === null) return
    return hold_modal(frame.current, start)
  }, [start])
  const keeps_input = () => edits.changed()
  const on_key = (e: KeyboardEvent) => {
    // A field that does something with Escape itself (closing its hints, ending an edit) keeps it.
    if (e.key !== 'Escape' || e.defaultPrevented || onEscape === null) return
    e.preventDefault()
    if (!keeps_input()) onEscape()
  }
  return createPortal(
    <div ref={frame} className={`fixed inset-0 z-50 flex ${MODAL_PLACE[place]}`}>
      {/* The layer is its own element, so a press inside the box never reaches it. */}
      <div
        data-testid="modal-layer"
        aria-hidden
        className="absolute inset-0 bg-black/60"
        onClick={onDismiss && (() => !keeps_input() && onDismiss())}
      />
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={on_key}
        onKeyDownCapture={edits.touch}
        onPointerDownCapture={edits.touch}
        onPasteCapture={edits.touch}
        onDropCapture={edits.touch}
        onCompositionStartCapture={edits.touch}
        className={`relative border-line bg-surface text-ink shadow-2xl outline-none ${box ?? (wide ? MODAL_BOX_WIDE : MODAL_BOX)}`}
      >
        {children}
      </div>
    </div>,
    modal_layer(),
  )
}

// What the user types and would lose: not a search, which only filters what is shown.
const typed_field = (target: EventTarget | null): HTMLElement | null =>
  is_typing_field(target as Element | null) && !(target instanceof HTMLInputElement && target.type === 'search') ? (target as HTMLElement) : null

const field_value = (field: HTMLElement) =>
  field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field.value : (field.textContent ?? '')

/**
 * Which field of a dialog an element is, whichever element draws it: a form
 * the dialog draws again (after a step that replaced it) has new elements
 * for the same fields. Only `field_key` makes one.
 */
type FieldKey = string & { readonly __field: unique symbol }

/**
 * What a field is, never where it stands: the identity its dialog gives it
 * (`data-field`: for a field of one item of a list, that item, which a list
 * read again may put elsewhere), else its name (its id, name, label or
 * placeholder). Fields of one name told apart by nothing are one group,
 * compared by the values they hold, never by their order.
 */
function field_key(field: HTMLElement): FieldKey {
  const own = field.getAttribute('data-field')
  return (own ? `field:${own}` : `name:${field_name(field)}`) as FieldKey
}

function field_name(field: HTMLElement): string {
  const labels = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field.labels : null
  const label = labels?.[0] === undefined ? '' : label_text(labels[0])
  return (
    field.id ||
    field.getAttribute('name') ||
    field.getAttribute('aria-label') ||
    field.getAttribute('aria-labelledby') ||
    label ||
    field.getAttribute('placeholder') ||
    ''
  )
}

/** A label's own words: not the text of a text box or a list it wraps, which change with what is typed or chosen. */
function label_text(label: HTMLLabelElement): string {
  let text = ''
  const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode())
    if (node.parentElement?.closest('textarea, select') == null) text += node.textContent ?? ''
  return text.trim()
}

const dialog_fields = (frame: HTMLElement) =>
  Array.from(frame.querySelectorAll<HTMLElement>('input, textarea, [contenteditable]')).filter((element) => typed_field(element) !== null)

/**
 * The fields of a dialog the user has typed in: each field's value is read
 * just before the user first acts on it (a key, a press, a paste, a drop or
 * a composition, each seen before it changes anything), so a value the
 * dialog loads into a field before that is what was loaded; the field counts
 * as changed while a field of that key shown now holds another value (of a
 * group of one name: a value none of the group held then). A field drawn
 * again as a new element, or in another place, keeps the value read first.
 */
function useFieldEdits(frame: RefObject<HTMLElement | null>) {
  const [seen] = useState(() => new Map<FieldKey, ReadonlySet<string>>())
  // The elements already looked at: a key costs nothing more once its field is known.
  const [met] = useState(() => new WeakSet<HTMLElement>())
  return {
    touch: (e: SyntheticEvent) => {
      const field = typed_field(e.target)
      const box = frame.current
      // A dialog opened from this one has fields of its own: those are its concern.
      if (field === null || box === null || met.has(field) || !box.contains(field)) return
      met.add(field)
      const key = field_key(field)
      if (!seen.has(key)) seen.set(key, new Set(dialog_fields(box).filter((other) => field_key(other) === key).map(field_value)))
    },
    changed: () => {
      const box = frame.current
      if (box === null || seen.size === 0) return false
      return dialog_fields(box).some((field) => seen.get(field_key(field))?.has(field_value(field)) === false)
    },
  }
}
