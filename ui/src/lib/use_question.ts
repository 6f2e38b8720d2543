// A question that a screen draws itself (a dialog held in its state) and that
// a run waits on. Only that screen can show it and take its answer: once the
// screen has gone (a visit to another screen), the question is settled as
// unasked, at once when it comes after the screen went, or when the screen
// goes while it is up. So a run whose question can no longer be answered
// ends, and says why, rather than wait for ever, known to its tab's close as
// a run that can still act.
//
//   const ask = useQuestion()
//   const yes = await ask((answer) => setQuestion({ ..., answer }))
//   if (yes === UNASKED) tell(...)      // the screen went before the answer
import { useCallback, useEffect, useRef } from 'react'

/** What a question settles to when its screen went before it was answered. */
export const UNASKED = 'unasked'

/** The answer to a yes/no question of a screen: the user's, or UNASKED. */
export type Answer = boolean | typeof UNASKED

/** A question of this screen, shown by `show` with the function that answers it. */
export type Ask = (show: (answer: (yes: boolean) => void) => void) => Promise<Answer>

export function useQuestion(): Ask {
  const screen = useRef({ shown: true, open: new Set<(answer: Answer) => void>() })
  useEffect(() => {
    const held = screen.current
    held.shown = true
    return () => {
      held.shown = false
      const open = [...held.open]
      held.open.clear()
      for (const settle of open) settle(UNASKED)
    }
  }, [])
  return useCallback(
    (show) =>
      new Promise<Answer>((resolve) => {
        const held = screen.current
        if (!held.shown) return resolve(UNASKED)
        let settled = false
        const settle = (answer: Answer) => {
          if (settled) return
          settled = true
          held.open.delete(settle)
          resolve(answer)
        }
        held.open.add(settle)
        show(settle)
      }),
    [],
  )
}
