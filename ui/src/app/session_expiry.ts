// What the page does when a command reports that the session is no longer
// valid: renew the token once; when that fails, sign out and either carry on
// with another signed-in account (page reload) or show the login screen. A
// second expiry within 10 s of the last one handled goes straight to the
// login screen, so a token the server keeps refusing cannot loop.

export const EXPIRED_MESSAGE = 'Your session has expired. Please sign in again.'
export const EXPIRY_WINDOW_MS = 10_000

export interface SessionExpiryActions {
  refresh_token(): Promise<unknown>
  logout(): Promise<unknown>
  check_auth(): Promise<unknown>
  reload(): void
  show_login(message: string): void
  now(): number
}

/** Returns the handler of "session-expired" events. */
export function create_session_expiry(actions: SessionExpiryActions): () => Promise<void> {
  let recovering = false
  let last_handled = 0

  return async () => {
    if (recovering) return
    const now = actions.now()
    if (now - last_handled < EXPIRY_WINDOW_MS) {
      last_handled = now
      actions.show_login(EXPIRED_MESSAGE)
      return
    }
    last_handled = now
    recovering = true
    let renewed: boolean
    try {
      renewed = (await actions.refresh_token()) === true
    } catch {
      renewed = false
    }
    if (renewed) {
      recovering = false
      return
    }
    // The session is over either way: the login screen follows unless another account is still signed in.
    await actions.logout().catch(() => undefined)
    const other_account = await actions.check_auth().catch(() => false)
    if (other_account === true) {
      actions.reload()
      return
    }
    actions.show_login(EXPIRED_MESSAGE)
    recovering = false
  }
}
