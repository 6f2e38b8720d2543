// The workspace screen's notice: one message at a time that clears itself,
// and speaks of the tab its caller names (none: of the screen): the tab the
// action that ends with it began on, which another tab shown by then does
// not change.
import { useCallback, useEffect, useRef, useState } from 'react'
import { ErrorText } from '../components/controls'
import type { ResultMessage } from './types'

export const NOTICE_MS = 4_000

// A warning is news that asks for the user's attention without anything
// having failed (a sync that kept local changes): neither green nor red.
export interface NoticeMessage {
  type: ResultMessage['type'] | 'warning'
  text: string
}

export interface Notice extends NoticeMessage {
  tab: string | null
}

const NOTICE_STYLE: Record<NoticeMessage['type'], string> = {
  success: 'border-success/40 bg-success/10 text-success',
  warning: 'border-warning/40 bg-warning/10 text-warning',
  error: 'border-danger/40 bg-danger/10 text-danger',
}

export function useNotice() {
  const [notice, setNoticeState] = useState<Notice | null>(null)
  const timer = useRef<number | undefined>(undefined)
  const setNotice = useCallback((tab: string | null, message: NoticeMessage) => {
    setNoticeState({ ...message, tab })
    window.clearTimeout(timer.current)
    timer.current = window.setTimeout(() => setNoticeState(null), NOTICE_MS)
  }, [])
  useEffect(() => () => window.clearTimeout(timer.current), [])
  return { notice, setNotice }
}

// Laid over the foot of the view, whichever part of it is shown, at its
// right as the screen's other passing messages, and let through to what is
// under it: a notice that comes and goes after 4 s moves nothing, takes no
// click, and hides no field at the top of the view while the user types in it.
// The build's banner and the publish's result go in the same column (`corner`:
// given the layer's slot for them), below the notices, never over them.
export function NoticeLayer({ notices, corner }: { notices: ReadonlyArray<NoticeMessage | null>; corner?: (slot: HTMLElement | null) => void }) {
  const shown = notices.filter((n): n is NoticeMessage => n !== null)
  if (shown.length === 0 && corner === undefined) return null
  return (
    <div data-testid="notice-layer" className="pointer-events-none absolute inset-x-0 bottom-3 z-10 flex flex-col items-end gap-2 px-3">
      {shown.map((notice, k) => (
        <div key={k} className="max-w-md rounded-md bg-surface shadow-lg">
          <div
            role={notice.type === 'success' ? 'status' : 'alert'}
            className={`rounded-md border px-3 py-2 text-sm ${NOTICE_STYLE[notice.type]}`}
          >
            <ErrorText text={notice.text} />
          </div>
        </div>
      ))}
      {corner !== undefined && <div ref={corner} data-testid="corner" className="contents" />}
    </div>
  )
}
