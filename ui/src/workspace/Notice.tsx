// The workspace screen's notice: one message at a time that clears itself.
import { useCallback, useEffect, useRef, useState } from 'react'
import { ErrorText } from '../components/controls'
import type { ResultMessage } from './types'

export const NOTICE_MS = 4_000

export function useNotice() {
  const [notice, setNoticeState] = useState<ResultMessage | null>(null)
  const timer = useRef<number | undefined>(undefined)
  const setNotice = useCallback((message: ResultMessage) => {
    setNoticeState(message)
    window.clearTimeout(timer.current)
    timer.current = window.setTimeout(() => setNoticeState(null), NOTICE_MS)
  }, [])
  useEffect(() => () => window.clearTimeout(timer.current), [])
  return { notice, setNotice }
}

// Laid over the top of the view and let through to what is under it: a
// notice that comes and goes after 4 s moves nothing and takes no click.
export function NoticeLayer({ notice }: { notice: ResultMessage | null }) {
  if (notice === null) return null
  return (
    <div className="pointer-events-none absolute inset-x-0 top-2 z-10 flex justify-center px-3">
      <div className="max-w-full rounded-md bg-surface shadow-lg">
        <div
          role={notice.type === 'success' ? 'status' : 'alert'}
          className={`rounded-md border px-3 py-2 text-sm ${
            notice.type === 'success' ? 'border-success/40 bg-success/10 text-success' : 'border-danger/40 bg-danger/10 text-danger'
          }`}
        >
          <ErrorText text={notice.text} />
        </div>
      </div>
    </div>
  )
}
