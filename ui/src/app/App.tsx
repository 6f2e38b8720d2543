// The root of the page: reads the theme, finds out whether a session is
// valid, and shows the login screen, the password change or the application.
// It also owns the handling of an expired session for the page's whole life.
import { lazy, Suspense, useEffect, useMemo, useState } from 'react'
import { StartupMark } from '../components/controls'
import { ui_event_bus } from '../lib/event_bus'
import { LoginScreen } from '../screens/LoginScreen'
import { PasswordChangeScreen } from '../screens/PasswordChangeScreen'
import { invoke_command } from '../shell/shell_api'
import { session } from '../sign_in/session'
import { page } from './page'
import { create_session_expiry } from './session_expiry'
import { applyTheme, on_system_theme_change } from './theme'

// Signed-in screens are fetched once the session is known to be valid and
// shown once they are in, not through a suspense fallback: React reveals a
// screen behind a fallback no sooner than 300 ms after the fallback
// appeared, which a restored session would pay on every start.
type ShellModule = typeof import('./AppShell')
let shellModule: ShellModule | null = null
let shellLoad: Promise<ShellModule | null> | null = null
function load_shell(): Promise<ShellModule | null> {
  shellLoad ??= import('./AppShell').then(
    (m) => (shellModule = m),
    // A failed fetch is retried by the lazy screen below, which shows it.
    () => {
      shellLoad = null
      return null
    },
  )
  return shellLoad
}
const LazyAppShell = lazy(() => import('./AppShell').then((m) => ({ default: m.AppShell })))

export const USABLE_MARK = 'quarvell-usable'

export const PASSWORD_UPDATED_MESSAGE = 'Password updated. Please sign in with your new password.'

async function password_change_user(): Promise<string | null> {
  const user = await session.refresh()
  return user.must_change_password === true ? user.username : null
}

export function App() {
  const [signedIn, setSignedIn] = useState<boolean | null>(null)
  const [expiredMessage, setExpiredMessage] = useState('')
  const [passwordUser, setPasswordUser] = useState<string | null>(null)

  useEffect(() => {
    let current = true
    const start = async () => {
      try {
        const settings = await invoke_command('get_settings')
        applyTheme(settings.theme)
      } catch {
        applyTheme('dark')
      }
      let signed: boolean
      let mustChange: string | null = null
      try {
        signed = (await invoke_command('check_auth')) === true
        if (!signed) signed = (await invoke_command('try_restore_auth')) !== null
        if (signed) {
          // Fetched beside the user's details, not before the session is
          // known: the sign-in form does not wait for screens it never shows.
          const shell = load_shell()
          mustChange = await password_change_user()
          await shell
        }
      } catch {
        signed = false
      }
      if (!current) return
      setPasswordUser(mustChange)
      setSignedIn(signed)
    }
    void start()
    return () => {
      current = false
    }
  }, [])

  // Each account keeps its own theme: whenever the signed-in user is fetched
  // again (a restore, a sign-in, another account made active without a
  // reload), the page takes the theme of the settings the backend now holds,
  // as the window's own pop-ups do.
  useEffect(() => {
    let asked = 0
    return session.subscribe(() => {
      if (session.user() === null) return
      const ticket = ++asked
      invoke_command('get_settings').then(
        (settings) => ticket === asked && applyTheme(settings.theme),
        // The page keeps the theme it shows.
        () => undefined,
      )
    })
  }, [])

  useEffect(() => {
    const no_menu = (event: MouseEvent) => event.preventDefault()
    document.addEventListener('contextmenu', no_menu)
    const stop_theme = on_system_theme_change(() => {
      invoke_command('get_settings').then(
        (settings) => {
          if (settings.theme === 'system') applyTheme('system')
        },
        () => applyTheme('system'),
      )
    })
    return () => {
      document.removeEventListener('contextmenu', no_menu)
      stop_theme()
    }
  }, [])

  const onExpired = useMemo(
    () =>
      create_session_expiry({
        refresh_token: () => invoke_command('refresh_token'),
        logout: () => invoke_command('logout'),
        check_auth: () => invoke_command('check_auth'),
        reload: () => page.reload(),
        show_login: (message) => {
          session.clear()
          setExpiredMessage(message)
          setSignedIn(false)
        },
        now: () => Date.now(),
      }),
    [],
  )
  useEffect(() => ui_event_bus.on('session-expired', () => void onExpired()), [onExpired])

  // The moment the first screen can be used (the sign-in form or the restored
  // session): the start-up benchmark reads this mark.
  const started = signedIn !== null
  useEffect(() => {
    if (started && performance.getEntriesByName(USABLE_MARK).length === 0) performance.mark(USABLE_MARK)
  }, [started])

  if (signedIn === null) return <StartupMark />
  if (signedIn && passwordUser !== null) {
    return (
      <PasswordChangeScreen
        username={passwordUser}
        onChanged={() => {
          session.clear()
          setPasswordUser(null)
          setExpiredMessage(PASSWORD_UPDATED_MESSAGE)
          setSignedIn(false)
        }}
      />
    )
  }
  if (signedIn) {
    const onLogout = () => {
      session.clear()
      setSignedIn(false)
    }
    if (shellModule !== null) return <shellModule.AppShell onLogout={onLogout} />
    return (
      <Suspense fallback={<StartupMark />}>
        <LazyAppShell onLogout={onLogout} />
      </Suspense>
    )
  }
  return (
    <LoginScreen
      expiredMessage={expiredMessage}
      onSignedIn={async () => {
        setExpiredMessage('')
        const [mustChange] = await Promise.all([password_change_user().catch(() => null), load_shell()])
        setPasswordUser(mustChange)
        setSignedIn(true)
      }}
    />
  )
}
