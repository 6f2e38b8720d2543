// The one check-in message: the box it is typed into (a changelist card's,
// the file list's check-in dialog's) and the press of the button that checks
// it in.
//
// The desktop window hands key events to the page one at a time, each once
// the page has taken the one before, while a click goes its own way: a fast
// typist's last keys can come after the press that follows them. So the
// press keeps the focus in the box, where the keys still to come land, waits
// for the keys typed before it (lib/typed_keys), and only then takes the
// message. The message lives outside the box (`CheckinDraft`, kept by its
// tab), so a press whose box went away meanwhile (another view shown) still
// has what was typed; but when a key typed before the press comes with the
// focus no longer in the box, or keys still come when the wait gives up, the
// message is not the one typed, and the press sends nothing and says why.
//
//   const draft = store.draft(tabId, changelistId)
//   const press = useCheckinPress(draft, (message, run) => onCheckin(message, run), onNotSent, enter)   // true: sent
//   <CheckinMessage draft={draft} onFilled={setFilled} placeholder="..." height={98} className="..." />
//   <Button disabled={!filled || press.pending} {...press.button}>Checkin</Button>
import { memo, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react'
import { pressedByKey, typedBefore } from '../lib/typed_keys'
import { usePending } from '../lib/use_target'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'

/** Why a pressed check-in sent nothing: keys typed before it came after its box had gone. */
export const MESSAGE_CUT =
  'Nothing was checked in: the message box went away before all the keys typed into it had come. Check the message and check in again.'
/** Why a pressed check-in sent nothing: keys typed before it were still coming when the wait for them ended. */
export const MESSAGE_LATE = 'Nothing was checked in: the keys typed into the message were still coming. Check the message and check in again.'
/** Why a pressed check-in sent nothing: once the keys typed before it had come, the message was empty. */
export const MESSAGE_EMPTY = 'Nothing was checked in: the message is empty. Write a message and check in again.'

/**
 * The message box. A key in it draws the box only; `onFilled` hears whether
 * it holds more than blanks. The box is of a size of its own, `height`
 * pixels (strict containment): a key typed in it lays out the box alone,
 * where the desktop window's engine otherwise lays out the whole view again
 * at every key, and keys queue behind one another.
 */
export const CheckinMessage = memo(function CheckinMessage({
  draft,
  onFilled,
  placeholder,
  height,
  className,
  autoFocus = false,
}: {
  draft: CheckinDraft
  onFilled: (filled: boolean) => void
  placeholder: string
  height: number
  className: string
  autoFocus?: boolean
}) {
  const [text, setText] = useState(draft.value)
  const field = useRef<HTMLTextAreaElement>(null)
  useLayoutEffect(() => {
    const element = field.current
    if (element === null) return
    // Written between the first render and now: shown at once.
    setText(draft.value)
    // A kept message comes back with the caret after it, where the next key
    // goes on (a box made with its text has the caret before it).
    const end = (draft.value ?? '').length
    element.setSelectionRange(end, end)
    return draft.attach(element, setText)
  }, [draft])
  const filled = (text ?? '').trim() !== ''
  useLayoutEffect(() => onFilled(filled), [filled, onFilled])
  return (
    <div style={{ height }} className="shrink-0 contain-strict">
      <textarea
        ref={field}
        aria-label="Commit message"
        autoFocus={autoFocus}
        placeholder={placeholder}
        value={text ?? ''}
        onChange={(e) => draft.write(e.target.value)}
        className={`h-full resize-none ${className}`}
      />
    </div>
  )
})

/**
 * The press of a check-in button beside a `CheckinMessage` of `draft`: one
 * check-in per press (`pending` while its wait and `send` run). `send` gets
 * the message once the keys typed before the press have come, and is the one
 * of the render that was pressed, so it acts for what was shown then;
 * `notSent` gets the reason when the message cannot be trusted. Once `send`
 * says the message was checked in (true), the draft is done with, unless the
 * user wrote another meanwhile: that one stays. `enter`: the check-in's run
 * of its tab, entered at the press, before anything waits (handed to `send`,
 * and ended with the press).
 */
export function useCheckinPress(
  draft: CheckinDraft,
  send: (message: string, run: RunOfTab | null) => Promise<boolean>,
  notSent: (why: string) => void,
  enter?: () => RunOfTab,
) {
  const { pending, run } = usePending()
  const button = {
    // The focus stays in the message: keys typed before the press that come after it land there.
    onMouseDown: (e: ReactMouseEvent) => e.preventDefault(),
    onClick: (e: ReactMouseEvent) => {
      const press = e.timeStamp
      // Enter or Space on the button: every key typed before it has come, and none after it is the message's.
      const byKey = pressedByKey(e)
      // Its run of the tab entered now, before anything waits; ended with the press.
      void run(() => pressedRun(enter, async (pressed) => {
        let cut = false
        const arrived = (key: KeyboardEvent) => {
          if (key.timeStamp <= press && !draft.holdsKeysFor(key.target)) cut = true
        }
        let all = true
        if (!byKey) {
          window.addEventListener('keydown', arrived, true)
          try {
            all = await typedBefore(press)
          } finally {
            window.removeEventListener('keydown', arrived, true)
          }
        }
        const message = draft.value ?? ''
        if (cut) notSent(MESSAGE_CUT)
        else if (!all) notSent(MESSAGE_LATE)
        // Keys that came after the press emptied it: the button was pressed on a message that was not the last.
        else if (message.trim() === '') notSent(MESSAGE_EMPTY)
        else if (await send(message, pressed)) draft.sent(message)
      }))
    },
  }
  return { pending, button }
}

/** `press` with the check-in's run of its tab (none without `enter`), entered at once and ended with it. */
async function pressedRun(enter: (() => RunOfTab) | undefined, press: (run: RunOfTab | null) => Promise<void>) {
  const run = enter?.() ?? null
  try {
    await press(run)
  } finally {
    run?.end()
  }
}
