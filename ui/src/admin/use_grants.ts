// A project's list of grants as the Permissions tab's panels keep it: the list
// loads with a loading flag and an error line, a grant runs with the add row's
// button busy, and a revoke runs only once its confirm was accepted. A grant or
// revoke that went through loads the list again; one that failed leaves its
// text in the error line (and the revoke's confirm open). All of it belongs to
// the project: a change of project drops it, and replies for the old one.
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState, type Target } from '../lib/use_target'

/** `list` keeps its identity while the project does (a `useCallback`); each new one loads again. */
export function useGrants<T>(target: Target, list: () => Promise<T[]>, revokeOne: (grant: T) => Promise<unknown>) {
  const { shown, loading, error, setError, reload } = useLoad(list, { target })
  const [revoking, setRevoking] = useTargetState<T | null>(target, null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(revoking)
  const { pending: busy, run } = usePending(target)

  /** Runs `send`; once it went through, `done` resets the add row. */
  const grant = (send: () => Promise<unknown>, done: () => void) =>
    run(async () => {
      try {
        await target.guard(send())
        done()
        void reload()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const revoke = async () => {
    if (revoking === null) return
    try {
      await target.guard(revokeOne(revoking))
      if (question.isCurrent()) setRevoking(null)
      void reload()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  // The list once it is shown (none while it loads or when it could not be
  // loaded); a reply that is not a list shows as an empty one.
  const listed: T[] | undefined = shown === undefined ? undefined : Array.isArray(shown) ? shown : []
  return { listed, loading, error, setError, busy, grant, revoking, setRevoking, revoke }
}
