// The bell of the file list: the number of unread notifications, read every
// 30 s, and a drop-down of the unread ones that can be marked read. It never
// shows an error: a failed call keeps what is shown.
import { Bell, Check } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { usePending } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'

export const BELL_POLL_MS = 30_000

export interface NotificationInfo {
  id: number
  message: string
  event_type: string
  created_at: string
}

/** The age of a moment, counted down: "now", minutes, hours or days. */
export function notification_age(createdAt: string, now: number): string {
  const ms = now - new Date(createdAt).getTime()
  if (!(ms >= 60_000)) return 'now'
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m`
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h`
  return `${Math.floor(ms / 86_400_000)}d`
}

export function badge_text(count: number): string {
  return count > 9 ? '9+' : String(count)
}

export function NotificationsBell() {
  const [count, setCount] = useState(0)
  const [items, setItems] = useState<NotificationInfo[]>([])
  const [open, setOpen] = useState(false)
  const box = useRef<HTMLDivElement | null>(null)
  const { pending: marking, run: markOnce } = usePending()
  // One read of the list per opening: a press while it is read sends no
  // second read, whose reply could come first and be replaced by the older one.
  const { run: openOnce } = usePending()

  useEffect(() => {
    let live = true
    const read = () =>
      invoke_command('unread_notification_count').then(
        (reply) => live && typeof reply?.count === 'number' && setCount(reply.count),
        () => {},
      )
    // A chain of timeouts rather than an interval: the file list's own
    // 30-second poll is the workspace's interval, and stays the only one.
    let timer: ReturnType<typeof setTimeout>
    const tick = () => {
      void read()
      timer = setTimeout(tick, BELL_POLL_MS)
    }
    tick()
    return () => {
      live = false
      clearTimeout(timer)
    }
  }, [])

  useEffect(() => {
    if (!open) return
    const close = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false)
    }
    document.addEventListener('mousedown', close)
    return () => document.removeEventListener('mousedown', close)
  }, [open])

  const toggle = () => {
    if (open) {
      setOpen(false)
      return
    }
    void openOnce(async () => {
      try {
        setItems(await invoke_command('list_notifications', { limit: 20, unreadOnly: true }))
      } catch {
        // The previous list stays.
      }
      setOpen(true)
    })
  }

  // One mark at a time: a second press while one runs would count its rows off twice.
  const markRead = (ids: number[]) =>
    markOnce(async () => {
      try {
        await invoke_command('mark_notifications_read', { notificationIds: ids })
      } catch {
        // The rows stay unread in the list, which shows the mark did not happen.
        return
      }
      const gone = new Set(ids)
      setItems((list) => list.filter((n) => !gone.has(n.id)))
      setCount((c) => Math.max(0, c - ids.length))
    })

  const now = Date.now()
  return (
    <div ref={box} className="relative ml-auto">
      <button type="button" title="Notifications" aria-label="Notifications" onClick={toggle} className="relative rounded p-1 text-ink-3 hover:text-ink">
        <Bell aria-hidden className="h-4 w-4" />
        {count > 0 && (
          <span data-testid="unread-badge" className="absolute -right-1 -top-1 min-w-4 rounded-full bg-red-600 px-1 text-center text-[10px] font-bold leading-4 text-white">
            {badge_text(count)}
          </span>
        )}
      </button>
      {open && (
        <div role="dialog" aria-label="Notifications" className="absolute right-0 top-8 z-30 w-80 rounded-md border border-line bg-surface shadow-xl">
          <div className="flex items-center justify-between border-b border-line px-3 py-2">
            <span className="text-sm font-semibold text-ink">Notifications</span>
            {items.length > 0 && (
              <button type="button" disabled={marking} className="text-xs text-accent hover:underline disabled:opacity-50" onClick={() => void markRead(items.map((n) => n.id))}>
                Mark all read
              </button>
            )}
          </div>
          {items.length === 0 ? (
            <p className="px-3 py-4 text-center text-sm text-ink-3">No unread notifications</p>
          ) : (
            <ul className="max-h-80 overflow-y-auto">
              {items.map((n) => (
                <li key={n.id} className="flex items-start gap-2 border-b border-line-subtle px-3 py-2 last:border-0">
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-sm text-ink" title={n.message}>
                      {n.message}
                    </p>
                    <p className="text-xs text-ink-3">
                      {n.event_type} · {notification_age(n.created_at, now)}
                    </p>
                  </div>
                  <button
                    type="button"
                    title="Mark read"
                    aria-label="Mark read"
                    disabled={marking}
                    onClick={() => void markRead([n.id])}
                    className="rounded p-1 text-ink-3 hover:text-success disabled:opacity-50"
                  >
                    <Check aria-hidden className="h-4 w-4" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  )
}
