// What a signed-in user sees: saved repository tabs are reopened, the user
// lands on the start route of the role, and the routes are shown in the frame.
import { lazy, Suspense, useEffect, useRef, useState, type ReactNode } from 'react'
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom'
import { CentredSpinner, StartupMark } from '../components/controls'
import type { AccountRow } from '../lib/accounts'
import { WorkspaceScreen } from '../screens/WorkspaceScreen'
import { BuildConsoleContext, useKeptBuildConsole } from '../workspace/EngineTools'
import { CheckinRunsContext, CheckinRuns } from '../workspace/checkin_runs'
import { TabMemory, TabMemoryContext } from '../workspace/tab_store'
import { invoke_command } from '../shell/shell_api'
import { session } from '../sign_in/session'
import { AppLayout } from './AppLayout'
import { ROUTES, route_redirect, start_route } from './routes'

// The screens besides the workspace load when first opened, so that starting
// the page parses only what its first screen needs.
const AdminPanel = lazy(() => import('../admin/AdminPanel').then((m) => ({ default: m.AdminPanel })))
const GamesScreen = lazy(() => import('../screens/GamesScreen').then((m) => ({ default: m.GamesScreen })))
const ProductionScreen = lazy(() =>
  import('../screens/ProductionScreen').then((m) => ({ default: m.ProductionScreen })),
)
const SettingsScreen = lazy(() => import('../screens/SettingsScreen').then((m) => ({ default: m.SettingsScreen })))

/** Shows `children` unless the role is sent elsewhere from this path. */
function RoleGate({ role, children }: { role: string | null; children: ReactNode }) {
  const location = useLocation()
  const away = route_redirect(location.pathname, role)
  return away !== null ? <Navigate to={away} replace /> : children
}

export function AppShell({ onLogout }: { onLogout: () => void }) {
  const [prepared, setPrepared] = useState(false)
  const [role, setRole] = useState<string | null>(null)
  const [accounts, setAccounts] = useState<AccountRow[] | undefined>(undefined)
  // The tabs' opened folders and messages being written, the check-ins under
  // way and the build console (a check-in's compile in it) outlive the
  // workspace screen, which a visit to another screen unmounts.
  const [memory] = useState(() => new TabMemory())
  const [checkins] = useState(() => new CheckinRuns())
  const builds = useKeptBuildConsole()
  const navigate = useNavigate()
  // The router hands out a new function after each navigation; preparing runs once.
  const navigateOnce = useRef(navigate)

  useEffect(() => {
    let current = true
    const prepare = async () => {
      // A backend without saved tabs (or without the command) just starts without them.
      await invoke_command('restore_open_tabs').catch(() => undefined)
      // The accounts are listed before the frame is first drawn, so that it
      // never shows an empty list while the first screen's calls run.
      const listed = invoke_command('list_accounts').then(
        (rows) => (Array.isArray(rows) ? rows : undefined),
        () => undefined,
      )
      let known: string | null
      try {
        // Restoring the tabs may have made another account the active one.
        const user = await session.refresh()
        known = user.role ?? ''
      } catch {
        known = null
      }
      const rows = await listed
      if (!current) return
      setAccounts(rows)
      setRole(known)
      void navigateOnce.current(start_route(known), { replace: true })
      setPrepared(true)
    }
    void prepare()
    return () => {
      current = false
    }
  }, [])

  // The start's mark stays until the frame can be drawn whole (after an
  // account switch too, which reloads the page): no spinner of its own between.
  if (!prepared) return <StartupMark />
  const gate = (screen: ReactNode) => <RoleGate role={role}>{screen}</RoleGate>
  return (
    <AppLayout onLogout={onLogout} accounts={accounts}>
      <TabMemoryContext.Provider value={memory}>
        <CheckinRunsContext.Provider value={checkins}>
        <BuildConsoleContext.Provider value={builds}>
        <Suspense fallback={<CentredSpinner />}>
          <Routes>
          <Route path="/" element={<Navigate to={start_route(role)} replace />} />
          <Route path={`${ROUTES.workspace}/*`} element={gate(<WorkspaceScreen />)} />
          <Route path={`${ROUTES.production}/*`} element={gate(<ProductionScreen />)} />
          <Route path={`${ROUTES.admin}/*`} element={<AdminPanel />} />
          <Route path={`${ROUTES.games}/*`} element={<GamesScreen />} />
          <Route path={ROUTES.settings} element={<SettingsScreen />} />
          <Route path="*" element={null} />
          </Routes>
        </Suspense>
        </BuildConsoleContext.Provider>
        </CheckinRunsContext.Provider>
      </TabMemoryContext.Provider>
    </AppLayout>
  )
}
