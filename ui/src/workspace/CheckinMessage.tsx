// The one check-in message: the box it is typed into (a changelist card's,
// the file list's check-in dialog's) and the press of the button that checks
// it in.
//
// A press reaches the page after every key typed before it (the window keeps
// keys and presses in one queue, lib/typed_keys), so the press takes the
// message as it is then. The message lives outside the box (`CheckinDraft`,
// kept by its tab), so a press whose box went away meanwhile (another view
// shown) still has what was typed; an empty message sends nothing and says why.
//
//   const draft = store.draft(tabId, changelistId)
//   const press = useCheckinPress(draft, (message, run) => onCheckin(message, run), onNotSent, enter)   // true: sent
//   <CheckinMessage draft={draft} onFilled={setFilled} placeholder="..." height={98} className="..." />
//   <Button disabled={!filled || press.pending} {...press.button}>Checkin</Button>
import { memo, useLayoutEffect, useRef, useState } from 'react'
import { usePending } from '../lib/use_target'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'

/** Why a pressed check-in sent nothing: the message was empty. */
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
 * check-in per press (`pending` while `send` runs). `send` gets the message as
 * it is at the press (every key typed before it has come), and is the one of
 * the render that was pressed, so it acts for what was shown then; `notSent`
 * gets the reason when the message is empty. Once `send` says the message was
 * checked in (true), the draft is done with, unless the user wrote another
 * meanwhile: that one stays. `enter`: the check-in's run of its tab, entered
 * at the press (handed to `send`, and ended with the press).
 */
export function useCheckinPress(
  draft: CheckinDraft,
  send: (message: string, run: RunOfTab | null) => Promise<boolean>,
  notSent: (why: string) => void,
  enter?: () => RunOfTab,
) {
  const { pending, run } = usePending()
  const button = {
    onClick: () => {
      const message = draft.value ?? ''
      // Its run of the tab entered now, at the press; ended with the press.
      void run(() => pressedRun(enter, async (pressed) => {
        if (message.trim() === '') notSent(MESSAGE_EMPTY)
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
