// The frame around every route: the side bar (navigation by role, the
// updater banner, accounts, logout) and the main area that holds the routed screen.
import { FolderGit2, Gamepad2, LayoutGrid, LogOut, Settings, Shield, type LucideIcon } from 'lucide-react'
import { useEffect, type ReactNode } from 'react'
import { NavLink, useLocation, useNavigate } from 'react-router-dom'
import { Logo } from '../components/Logo'
import type { AccountRow } from '../lib/accounts'
import { usePending } from '../lib/use_target'
import { AccountsPanel } from '../screens/AccountsPanel'
import { invoke_command } from '../shell/shell_api'
import { useCurrentUser } from '../sign_in/session'
import { page } from './page'
import { UpdaterBanner } from './UpdaterBanner'
import { admin_redirect, navigation_entries, type NavIcon } from './routes'

const ICONS: Record<NavIcon, LucideIcon> = {
  workspace: FolderGit2,
  production: LayoutGrid,
  admin: Shield,
  games: Gamepad2,
  settings: Settings,
}

export function AppLayout({ onLogout, accounts, children }: { onLogout: () => void; accounts?: AccountRow[]; children: ReactNode }) {
  // null until the user is known; a failed load keeps what was there. Without
  // the role the frame shows the navigation it has (the common entries at
  // first) and redirects nobody.
  const user = useCurrentUser()
  const role = user === null ? null : (user.role ?? '')
  const location = useLocation()
  const navigate = useNavigate()

  useEffect(() => {
    if (role === null) return
    const away = admin_redirect(location.pathname, role)
    if (away !== null) void navigate(away, { replace: true })
  }, [role, location.pathname, navigate])

  const leave = () => {
    void navigate('/')
    onLogout()
  }

  // One logout per press: a second one would sign out the account that the
  // first left active.
  const { pending: loggingOut, run: logoutOnce } = usePending()
  const logout = async () => {
    try {
      await invoke_command('logout')
    } catch (failure) {
      // The user stays signed in and on the same screen, which shows the logout did not happen.
      console.error('Logout failed:', failure)
      return
    }
    // The logout happened: without an answer no other account is taken to be signed in, and the login screen follows.
    const other = await invoke_command('check_auth').catch(() => false)
    if (other === true) page.reload()
    else leave()
  }

  return (
    <div className="flex h-screen bg-page text-ink">
      <aside className="flex w-60 shrink-0 flex-col gap-4 border-r border-line-subtle bg-surface p-3">
        <div className="flex items-center gap-2.5 px-2 pt-1">
          <Logo size={28} />
          <span className="text-base font-semibold tracking-tight">Quarvell</span>
        </div>
        <nav aria-label="Main" className="flex flex-col gap-1">
          {navigation_entries(role ?? '').map((entry) => {
            const Icon = ICONS[entry.icon]
            return (
              <NavLink
                key={entry.path}
                to={entry.path}
                className={({ isActive }) =>
                  `flex items-center gap-3 rounded-md px-3 py-2 text-sm font-medium transition-colors ${
                    isActive ? 'bg-accent/10 text-accent shadow-glow' : 'text-ink-2 hover:bg-subtle hover:text-ink'
                  }`
                }
              >
                <Icon className="h-4 w-4" aria-hidden />
                {entry.label}
              </NavLink>
            )
          })}
        </nav>
        <div className="mt-auto flex flex-col gap-3">
          <UpdaterBanner />
          <AccountsPanel onAllSignedOut={leave} initial={accounts} />
          <button
            type="button"
            disabled={loggingOut}
            onClick={() => void logoutOnce(logout)}
            className="flex items-center gap-3 rounded-md px-3 py-2 text-sm font-medium text-ink-2 hover:bg-subtle hover:text-danger disabled:opacity-50"
          >
            <LogOut className="h-4 w-4" aria-hidden />
            Logout
          </button>
        </div>
      </aside>
      <main className="min-w-0 flex-1 overflow-auto">{children}</main>
    </div>
  )
}
