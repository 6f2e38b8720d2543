// The workspace screen's notices: one message per tab that clears itself
// NOTICE_MS after it first shows, and speaks of the tab its caller names
// (none: of the screen): the tab the action that ends with it began on,
// which another tab shown by then does not change. A notice told while its
// tab is not shown waits for it.
import { useCallback, useEffect, useState } from 'react'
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

/**
 * The notices of the tabs, and the one shown with tab `shown` (the tab on
 * screen; null: none): its own, else the screen's. A notice of the screen
 * (told for no tab) is told where the user is, whichever tab that is when it
 * shows: its caller need not read the tab shown after its action's wait.
 */
export function useNotice(shown: string | null) {
  const [notices, setNotices] = useState<ReadonlyMap<string | null, Notice>>(() => new Map())
  const setNotice = useCallback((tab: string | null, message: NoticeMessage) => {
    setNotices((was) => new Map(was).set(tab, { ...message, tab }))
  }, [])
  const notice = notices.get(shown) ?? notices.get(null) ?? null
  useEffect(() => {
    if (notice === null) return
    const timer = window.setTimeout(
      () =>
        setNotices((was) => {
          if (was.get(notice.tab) !== notice) return was
          const left = new Map(was)
          left.delete(notice.tab)
          return left
        }),
      NOTICE_MS,
    )
    return () => window.clearTimeout(timer)
  }, [notice])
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
            className={`rounded-md border px-3 py-2 text-sm [overflow-wrap:anywhere] ${NOTICE_STYLE[notice.type]}`}
          >
            <ErrorText text={notice.text} />
          </div>
        </div>
      ))}
      {corner !== undefined && <div ref={corner} data-testid="corner" className="contents" />}
    </div>
  )
}
