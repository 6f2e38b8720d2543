// The one rule of every view that shows one target at a time (a project, a
// repository, a group, a link, an expanded card): when the target changes, the
// view drops what it held for the old one, and a reply that comes back for a
// target no longer shown is ignored, with everything its caller would have
// done after it (ending a loading state, showing a result, loading again).
//
// `useTarget` counts the changes of the target; `useTargetState` is a state
// that belongs to one target and starts again from its initial value, in the
// very render that shows the new target, so no frame shows the old one's ticks
// or texts under the new one; `guard` holds back the replies of calls made
// for a target that has been left, or for a view that is gone.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react'

export interface Target {
  /** Counts the changes of the target since the view was shown. */
  readonly generation: number
  /** Whether the view still shows the target this object was made for. */
  isCurrent(): boolean
  /**
   * The outcome of a call made for this target. Once the target has changed
   * or the view is gone, the promise never settles: neither the reply nor the
   * failure reaches the caller, and nothing the caller does after it runs.
   */
  guard<T>(call: Promise<T>): Promise<T>
}

function same_key(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((part, k) => Object.is(part, b[k]))
}

/** The view's target, made of `key` (compared part by part); no key: the view itself, until it goes. */
export function useTarget(...key: unknown[]): Target {
  const [tracked, setTracked] = useState({ key, generation: 0 })
  let generation = tracked.generation
  if (!same_key(tracked.key, key)) {
    // Stored during render, so this very render already belongs to the new target.
    generation = tracked.generation + 1
    setTracked({ key, generation })
  }
  const latest = useRef({ generation, shown: true })
  latest.current.generation = generation
  useEffect(() => {
    const view = latest.current
    view.shown = true
    return () => {
      view.shown = false
    }
  }, [])

  return useMemo<Target>(() => {
    const isCurrent = () => latest.current.shown && latest.current.generation === generation
    return {
      generation,
      isCurrent,
      guard: <T>(call: Promise<T>) =>
        new Promise<T>((resolve, reject) => {
          call.then(
            (reply) => isCurrent() && resolve(reply),
            (failure: unknown) => isCurrent() && reject(failure),
          )
        }),
    }
  }, [generation])
}

const initial_value = <T>(initial: T | (() => T)): T => (typeof initial === 'function' ? (initial as () => T)() : initial)

/**
 * A state of one target: back to `initial` whenever the target changes. Its
 * setter belongs to the target of the render that made it, so a write that
 * comes late, for a target no longer shown, changes nothing.
 */
export function useTargetState<T>(target: Target, initial: T | (() => T)): [T, Dispatch<SetStateAction<T>>] {
  const [held, setHeld] = useState(() => ({ generation: target.generation, value: initial_value(initial) }))
  let value = held.value
  if (held.generation !== target.generation) {
    value = initial_value(initial)
    setHeld({ generation: target.generation, value })
  }
  const initialRef = useRef(initial)
  initialRef.current = initial
  const { generation, isCurrent } = target
  const set = useCallback<Dispatch<SetStateAction<T>>>(
    (action) => {
      if (!isCurrent()) return
      setHeld((old) => {
        // Written before this render's reset was stored: the reset comes first.
        const base = old.generation === generation ? old.value : initial_value(initialRef.current)
        return { generation, value: typeof action === 'function' ? (action as (prev: T) => T)(base) : action }
      })
    },
    [generation, isCurrent],
  )
  return [value, set]
}

/**
 * One press, one call for the same button of each row of a list (a remove or
 * a switch that acts at once): `run(row, action)` starts the action only when
 * none of this hook runs for that row and target, and `isPending(row)` is true
 * while one does. Other rows stay free. A new target starts free too.
 *
 * A row is free again only once a render that shows it free has been
 * committed, not when its action settles: what the action changed after its
 * call (a text field cleared, a form closed) is committed in that same render,
 * so a press that lands between the reply and the next frame is ignored
 * rather than sent again with the text of the render before.
 */
export function usePendingRows<Row>(target?: Target): {
  isPending: (row: Row) => boolean
  run: (row: Row, action: () => Promise<unknown>) => Promise<void>
} {
  const own = useTarget()
  const scope = target ?? own
  // What the screen shows: the rows held, and how many actions had ended by then.
  const [shown, setShown] = useTargetState<{ rows: ReadonlySet<Row>; ended: number }>(scope, () => ({
    rows: new Set(),
    ended: 0,
  }))
  // Each held row: 0 while its action runs, then the number of its end until
  // a committed render has counted that end.
  const held = useRef({ generation: scope.generation, rows: new Map<Row, number>(), ended: 0 })
  const { generation } = scope
  useLayoutEffect(() => {
    const { rows } = held.current
    if (held.current.generation !== generation) return
    for (const [row, end] of rows) if (end !== 0 && end <= shown.ended) rows.delete(row)
  })
  const run = useCallback(
    async (row: Row, action: () => Promise<unknown>) => {
      if (held.current.generation !== generation) held.current = { generation, rows: new Map(), ended: 0 }
      const hold = held.current
      if (hold.rows.has(row)) return
      hold.rows.set(row, 0)
      setShown((was) => ({ rows: new Set(was.rows).add(row), ended: was.ended }))
      try {
        await action()
      } finally {
        const end = ++hold.ended
        hold.rows.set(row, end)
        setShown((was) => {
          const rows = new Set(was.rows)
          rows.delete(row)
          return { rows, ended: Math.max(was.ended, end) }
        })
      }
    },
    [generation, setShown],
  )
  const isPending = useCallback((row: Row) => shown.rows.has(row), [shown])
  return { isPending, run }
}

const THE_ONE = 0

/**
 * One press, one call: `run` starts its action only when no action of this
 * hook runs for the same target, and `pending` is true while one does, so a
 * button reads it as disabled and an Enter handler calls `run` without
 * checking. A new target starts free: its own action may run at once.
 */
export function usePending(target?: Target): { pending: boolean; run: (action: () => Promise<unknown>) => Promise<void> } {
  const { isPending, run: runRow } = usePendingRows<typeof THE_ONE>(target)
  const run = useCallback((action: () => Promise<unknown>) => runRow(THE_ONE, action), [runRow])
  return { pending: isPending(THE_ONE), run }
}
