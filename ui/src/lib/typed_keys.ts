// Keys typed before a press that the window has not handed to the page yet.
// The desktop window hands key events over one at a time, each once the page
// has taken the one before and drawn it, while a click goes its own way: when
// a key costs the window more than the typist's pace, the keys queue there
// and a click right after the last one overtakes them. A press that reads
// what was typed waits for them first.
//
//   onClick={(e) => void typedBefore(e.timeStamp).then((all) => all && send(field.value))}
//
// A key's event carries the time it was typed (`timeStamp`, on the clock of
// `performance.now()`), its arrival is seen here. Once a key typed after the
// press has arrived, every key before it has; otherwise the keys are taken as
// all in once none has come for QUIET_MS (on a machine loaded three times
// over, queued keys still came less than half of that apart). The wait ends
// after MAX_WAIT_MS whatever comes: if keys still came within QUIET_MS then,
// some may be still to come, and the wait says so.

export const QUIET_MS = 1_000
export const MAX_WAIT_MS = 5_000

let lastArrival = Number.NEGATIVE_INFINITY
let lastTyped = Number.NEGATIVE_INFINITY
interface Wait {
  press: number
  /** Looks again whether the keys typed before the press have come; ends the wait (and the earlier ones) once they have. */
  end: () => void
  /** Ends the wait: `all`, whether every key typed before the press is known to have come. */
  finish: (all: boolean) => void
}
/** The waits under way. */
const waits = new Set<Wait>()

if (typeof window !== 'undefined')
  window.addEventListener(
    'keydown',
    (event) => {
      lastArrival = performance.now()
      lastTyped = event.timeStamp
      if (waits.size > 0) for (const wait of [...waits]) wait.end()
    },
    true,
  )

/**
 * Resolves once the keys typed before `press` (a press event's `timeStamp`)
 * have come to the page (true), or after MAX_WAIT_MS while keys still come
 * (false: the text may lack some). Waits end in the order of their presses:
 * once the keys before a press have come, so have those before an earlier
 * one, whose wait ends first (two buttons pressed in turn act in that order).
 */
export function typedBefore(press: number): Promise<boolean> {
  const start = performance.now()
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined
    const wait: Wait = {
      press,
      end: () => {
        if (!waits.has(wait)) return
        const now = performance.now()
        const quiet = now - lastArrival
        if (lastTyped > press || quiet >= QUIET_MS) {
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
