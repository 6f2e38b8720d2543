// The load a view runs when it is shown, when its inputs change and from its
// refresh button: a loading flag, the reply kept, a
// failure as the text of the tab's error line. A reply that arrives after a
// newer load began is dropped, so a slow answer for the project chosen before
// never replaces the current one's.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import { command_error_text } from './errors'

export interface Load<T> {
  data: T | undefined
  setData: Dispatch<SetStateAction<T | undefined>>
  loading: boolean
  error: string
  setError: (text: string) => void
  /** Runs the load again; resolves when it ended, true when it succeeded. */
  reload: () => Promise<boolean>
  /** Loads the same way from another command whose reply is the whole list (a reset). */
  loadFrom: (other: () => Promise<T>) => Promise<boolean>
}

/**
 * `fetch` changes identity when the view's inputs change (a `useCallback` with
 * them as dependencies); each new identity loads again. `clearError`: whether
 * a load clears the error line first.
 */
export function useLoad<T>(fetch: () => Promise<T>, { clearError = true }: { clearError?: boolean } = {}): Load<T> {
  const [data, setData] = useState<T>()
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState('')
  const seq = useRef(0)

  const loadFrom = useCallback(
    async (source: () => Promise<T>) => {
      const mine = ++seq.current
      setLoading(true)
      if (clearError) setError('')
      try {
        const reply = await source()
        if (mine === seq.current) setData(reply)
        return true
      } catch (failure) {
        if (mine === seq.current) setError(command_error_text(failure))
        return false
      } finally {
        if (mine === seq.current) setLoading(false)
      }
    },
    [clearError],
  )

  const reload = useCallback(() => loadFrom(fetch), [loadFrom, fetch])

  useEffect(() => {
    void reload()
  }, [reload])

  return { data, setData, loading, error, setError, reload, loadFrom }
}
