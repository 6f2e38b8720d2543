// The signed-in user, one store for the page's whole life: asked of the
// backend when the session starts or changes, read by every screen.
//
//   const user = useCurrentUser()            // in a component; null until known
//   const me = await session.current()       // the known user, or one fetch
//   await session.refresh()                  // after a sign-in or a restore
//   session.clear()                          // after a sign-out
//
// While a component reads the store, a change of accounts ("accounts-changed")
// asks for the user again. Only the newest fetch is kept: a reply that was
// overtaken by a later fetch or by a sign-out is dropped.
import { useEffect, useSyncExternalStore } from 'react'
import { ui_event_bus } from '../lib/event_bus'
import type { CurrentUser } from '../lib/roles'
import { invoke_command } from '../shell/shell_api'

class SessionStore {
  private known: CurrentUser | null = null
  private fetching: Promise<CurrentUser> | null = null
  // Raised by each fetch and each sign-out; a reply of an older one is dropped.
  private generation = 0
  private readonly listeners = new Set<() => void>()
  private stopAccounts: (() => void) | null = null

  /** The signed-in user as last fetched; null before the first answer and after a sign-out. */
  readonly user = (): CurrentUser | null => this.known

  /** Calls `listener` on each change; returns the function that stops it. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    this.stopAccounts ??= ui_event_bus.on('accounts-changed', () => {
      // Readers of the store keep what they showed when the new answer fails.
      this.refresh().catch(() => undefined)
    })
    return () => {
      this.listeners.delete(listener)
      if (this.listeners.size === 0) {
        this.stopAccounts?.()
        this.stopAccounts = null
      }
    }
  }

  /**
   * Asks the backend for the signed-in user and keeps the answer. Rejects
   * with the command's error; the user known before then stays.
   */
  refresh(): Promise<CurrentUser> {
    const generation = ++this.generation
    const fetching = invoke_command('get_current_user').then((user) => {
      if (generation === this.generation) this.set(user)
      return user
    })
    this.fetching = fetching
    const settled = () => {
      if (this.fetching === fetching) this.fetching = null
    }
    fetching.then(settled, settled)
    return fetching
  }

  /** The known user, or the answer of the fetch under way or of a new one. */
  current(): Promise<CurrentUser> {
    if (this.known !== null) return Promise.resolve(this.known)
    return this.fetching ?? this.refresh()
  }

  /** Nobody is signed in: the user is forgotten and a fetch under way is dropped. */
  clear(): void {
    this.generation += 1
    this.fetching = null
    this.set(null)
  }

  private set(user: CurrentUser | null): void {
    if (user === this.known) return
    this.known = user
    for (const listener of [...this.listeners]) listener()
  }
}

export const session = new SessionStore()

/**
 * The signed-in user for a component: asked for once when nobody asked yet,
 * followed through account changes; null until known. A failed fetch leaves
 * it as it was (the screens show no user rather than an error).
 */
export function useCurrentUser(): CurrentUser | null {
  const user = useSyncExternalStore(session.subscribe, session.user)
  useEffect(() => {
    session.current().catch(() => undefined)
  }, [])
  return user
}
