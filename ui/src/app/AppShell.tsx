// What a signed-in user sees: saved repository tabs are reopened, the user
// lands on the start route of the role, and the routes are shown in the frame.
import { lazy, Suspense, useEffect, useRef, useState, type ReactNode } from 'react'
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom'
import { CentredSpinner } from '../components/controls'
import { WorkspaceScreen } from '../screens/WorkspaceScreen'
import { CheckinRunsContext, CheckinRuns } from '../workspace/checkin_runs'
import { FolderMemoryContext, type FolderMemory } from '../workspace/tab_store'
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
  // The tabs' opened folders and the check-ins under way outlive the
  // workspace screen, which a visit to another screen unmounts.
  const [folders] = useState<FolderMemory>(() => new Map())
  const [checkins] = useState(() => new CheckinRuns())
  const navigate = useNavigate()
  // The router hands out a new function after each navigation; preparing runs once.
  const navigateOnce = useRef(navigate)

  useEffect(() => {
    let current = true
    const prepare = async () => {
      // A backend without saved tabs (or without the command) just starts without them.
      await invoke_command('restore_open_tabs').catch(() => undefined)
      let known: string | null
      try {
        // Restoring the tabs may have made another account the active one.
        const user = await session.refresh()
        known = user.role ?? ''
      } catch {
        known = null
      }
      if (!current) return
      setRole(known)
      void navigateOnce.current(start_route(known), { replace: true })
      setPrepared(true)
    }
    void prepare()
    return () => {
      current = false
    }
  }, [])

  if (!prepared) return <CentredSpinner />
  const gate = (screen: ReactNode) => <RoleGate role={role}>{screen}</RoleGate>
  return (
    <AppLayout onLogout={onLogout}>
      <FolderMemoryContext.Provider value={folders}>
        <CheckinRunsContext.Provider value={checkins}>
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
        </CheckinRunsContext.Provider>
      </FolderMemoryContext.Provider>
    </AppLayout>
  )
}
