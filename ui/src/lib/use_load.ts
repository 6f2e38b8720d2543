// The load a view runs when it is shown, when its inputs change and from its
// refresh button: a loading flag, the reply kept, a failure as the text of the
// tab's error line. A reply that arrives after a newer load began is dropped,
// so a slow answer for the page or filter asked before never replaces the
// current one's, and never ends the current load's loading state. The reply,
// the flag and the error belong to the view's target (`use_target.ts`) and to
// the page or filter asked for: a change of either starts with nothing shown
// and loading, so no count or row of the previous one shows while the new one
// loads or after it failed, and a reply for the previous one is ignored. A
// refresh of the same page and filter keeps what it shows until the reply.
import { useCallback, useEffect, useRef, type Dispatch, type SetStateAction } from 'react'
import { flushSync } from 'react-dom'
import { command_error_text } from './errors'
import { useTarget, useTargetState, type Target } from './use_target'

export interface Load<T> {
  data: T | undefined
  /**
   * The reply as the view shows it: none while a load runs or until one
   * succeeded. What is offered from the list (a choice among those not in it)
   * waits for it, since until then who is in the list is not known.
   */
  shown: T | undefined
  setData: Dispatch<SetStateAction<T | undefined>>
  loading: boolean
  /** Whether a load for the view's target has ended, well or not; a new page or filter keeps it. */
  ended: boolean
  error: string
  setError: (text: string) => void
  /** Runs the load again; resolves when it ended, true when it succeeded. */
  reload: () => Promise<boolean>
  /** Loads the same way from another command whose reply is the whole list (a reset). */
  loadFrom: (other: () => Promise<T>) => Promise<boolean>
}

/**
 * `fetch` changes identity when the view's inputs change (a `useCallback` with
 * them as dependencies); each new identity is a new page or filter and loads
 * again. `clearError`: whether a load clears the error line first. `target`:
 * the view's target, which `fetch` asks for. `drawAtOnce`: the reply is drawn
 * in the task that took it in (a view whose first frame is measured).
 */
export function useLoad<T>(
  fetch: () => Promise<T>,
  { clearError = true, target, drawAtOnce = false }: { clearError?: boolean; target?: Target; drawAtOnce?: boolean } = {},
): Load<T> {
  const own = useTarget()
  const view = target ?? own
  const scope = useTarget(view.generation, fetch)
  const [data, setData] = useTargetState<T | undefined>(scope, undefined)
  const [loading, setLoading] = useTargetState(scope, true)
  const [ended, setEnded] = useTargetState(view, false)
  const [error, setError] = useTargetState(scope, '')
  const seq = useRef(0)

  const loadFrom = useCallback(
    async (source: () => Promise<T>) => {
      const mine = ++seq.current
      setLoading(true)
      if (clearError) setError('')
      let outcome: () => void
      let succeeded = false
      try {
        const reply = await scope.guard(source())
        outcome = () => setData(reply)
        succeeded = true
      } catch (failure) {
        outcome = () => setError(command_error_text(failure))
      }
      if (mine === seq.current) {
        const settle = () => {
          outcome()
          setLoading(false)
          setEnded(true)
        }
        // Drawn in the task that took the reply in, not in one posted after it
        // (the browser may draw a frame of the old screen between the two).
        if (drawAtOnce) flushSync(settle)
        else settle()
      }
      return succeeded
    },
    [clearError, drawAtOnce, scope, setData, setLoading, setEnded, setError],
  )

  const reload = useCallback(() => loadFrom(fetch), [loadFrom, fetch])

  useEffect(() => {
    void reload()
  }, [reload])

  return { data, shown: loading ? undefined : data, setData, loading, ended, error, setError, reload, loadFrom }
}
