// The administration panel: who may enter, the project list and the selected
// project, the two rows of tabs and the one tab view shown at a time.
import {
  Activity,
  Database,
  FolderOpen,
  KeyRound,
  LayoutDashboard,
  ListChecks,
  Lock,
  ScrollText,
  Share2,
  Shield,
  Users,
  UsersRound,
  Webhook,
  type LucideIcon,
} from 'lucide-react'
import { useCallback, useEffect, useMemo, useState } from 'react'
import { useNavigate } from 'react-router-dom'
import { CentredSpinner } from '../components/controls'
import { is_admin_role, is_super_admin } from '../lib/roles'
import { useLoad } from '../lib/use_load'
import { invoke_command } from '../shell/shell_api'
import { session } from '../sign_in/session'
import { AdminDashboard } from './AdminDashboard'
import { GroupsTab } from './GroupsTab'
import {
  AuditTab,
  DistributionTab,
  FilesBrowser,
  LeadDashboard,
  LocksTab,
  RepositoriesTab,
  StorageView,
  ValidationRulesTab,
  WebhooksTab,
} from './other_tabs'
import { PermissionEditor } from './PermissionEditor'
import { BuildAccessPanel, ProjectAdminsPanel } from './ProjectAccessPanels'
import type { AdminRepoInfo } from './types'
import { UsersTab } from './UsersTab'

export type AdminTabId =
  | 'dashboard'
  | 'repositories'
  | 'users'
  | 'groups'
  | 'locks'
  | 'audit'
  | 'distribution'
  | 'activity'
  | 'permissions'
  | 'rules'
  | 'webhooks'
  | 'files'

interface AdminTab {
  id: AdminTabId
  label: string
  section: 'server' | 'project'
  superOnly: boolean
  icon: LucideIcon
}

export const admin_tabs: readonly AdminTab[] = [
  { id: 'dashboard', label: 'Dashboard', section: 'server', superOnly: true, icon: LayoutDashboard },
  { id: 'repositories', label: 'Repositories', section: 'server', superOnly: true, icon: Database },
  { id: 'users', label: 'Users', section: 'server', superOnly: false, icon: Users },
  { id: 'groups', label: 'Groups', section: 'server', superOnly: true, icon: UsersRound },
  { id: 'locks', label: 'Locks', section: 'server', superOnly: false, icon: Lock },
  { id: 'audit', label: 'Audit Log', section: 'server', superOnly: true, icon: ScrollText },
  { id: 'distribution', label: 'Distribution', section: 'server', superOnly: true, icon: Share2 },
  { id: 'activity', label: 'Activity', section: 'project', superOnly: false, icon: Activity },
  { id: 'permissions', label: 'Permissions', section: 'project', superOnly: false, icon: KeyRound },
  { id: 'rules', label: 'Rules', section: 'project', superOnly: false, icon: ListChecks },
  { id: 'webhooks', label: 'Webhooks', section: 'project', superOnly: false, icon: Webhook },
  { id: 'files', label: 'Files', section: 'project', superOnly: false, icon: FolderOpen },
]

type Access = 'pending' | 'allowed' | 'refused'

function TabButton({ tab, current, onChoose }: { tab: AdminTab; current: boolean; onChoose: () => void }) {
  const Icon = tab.icon
  return (
    <button
      type="button"
      aria-pressed={current}
      onClick={onChoose}
      className={`flex items-center gap-2 rounded-md px-3 py-1.5 text-sm font-medium transition-colors ${
        current ? 'bg-accent/10 text-accent shadow-glow' : 'text-ink-2 hover:bg-subtle hover:text-ink'
      }`}
    >
      <Icon className="h-4 w-4" aria-hidden />
      {tab.label}
    </button>
  )
}

function TabRow({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div role="group" aria-label={label} className="flex flex-wrap items-center gap-1">
      <span className="w-16 shrink-0 text-xs font-medium uppercase tracking-wide text-ink-3">{label}</span>
      {children}
    </div>
  )
}

export function AdminPanel() {
  const navigate = useNavigate()
  const [access, setAccess] = useState<Access>('pending')
  const [superAdmin, setSuperAdmin] = useState(false)

  useEffect(() => {
    let current = true
    const enter = async () => {
      let role: string | null | undefined
      try {
        role = (await session.current()).role
      } catch {
        role = null
      }
      if (!current) return
      if (!is_admin_role(role)) {
        setAccess('refused')
        void navigate('/workspace', { replace: true })
        return
      }
      setSuperAdmin(is_super_admin(role))
      setAccess('allowed')
    }
    void enter()
    return () => {
      current = false
    }
  }, [navigate])

  if (access === 'pending') return <CentredSpinner />
  if (access === 'refused') return null
  return <AllowedPanel superAdmin={superAdmin} />
}

/**
 * The selected project: the one chosen while it is in the list, else the
 * first of the list (none when the list is empty). So the selector always
 * shows the project the tabs address, also after the chosen one was
 * deactivated and left the list.
 */
function selected_project(projects: readonly AdminRepoInfo[], chosen: number | null): number | null {
  return projects.some((p) => p.id === chosen) ? chosen : (projects[0]?.id ?? null)
}

function AllowedPanel({ superAdmin }: { superAdmin: boolean }) {
  const [tab, setTab] = useState<AdminTabId>(superAdmin ? 'dashboard' : 'activity')
  const [chosen, setChosen] = useState<number | null>(null)
  const [filesView, setFilesView] = useState<'browse' | 'storage'>('browse')
  // Active projects only: a deactivated one is neither selected nor offered as
  // a distribution source or target. A failed load keeps the list it had.
  const fetch = useCallback(() => invoke_command('admin_list_repositories', { includeInactive: false }), [])
  const { data, reload } = useLoad(fetch)
  const projects = useMemo(() => (Array.isArray(data) ? data : []), [data])
  const projectId = selected_project(projects, chosen)

  const visible = admin_tabs.filter((t) => superAdmin || !t.superOnly)
  const row = (section: AdminTab['section']) =>
    visible
      .filter((t) => t.section === section)
      .map((t) => <TabButton key={t.id} tab={t} current={t.id === tab} onChoose={() => setTab(t.id)} />)

  return (
    <div className="flex flex-col gap-4 p-6">
      <h1 className="flex items-center gap-3 text-xl font-semibold text-ink">
        <Shield className="h-6 w-6 text-accent" aria-hidden />
        Admin Panel
      </h1>
      <nav aria-label="Admin tabs" className="flex flex-col gap-2 rounded-lg border border-line-subtle bg-surface p-3">
        <TabRow label="Server">{row('server')}</TabRow>
        <TabRow label="Project">
          {projects.length > 0 && (
            <select
              aria-label="Selected project"
              value={projectId ?? ''}
              onChange={(e) => setChosen(Number(e.target.value))}
              className="mr-2 rounded-md border border-line bg-page px-2 py-1.5 text-sm text-ink focus:border-accent focus:outline-none"
            >
              {projects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          )}
          {row('project')}
        </TabRow>
      </nav>
      <section aria-label={admin_tabs.find((t) => t.id === tab)?.label} className="min-w-0">
        <TabContent
          tab={tab}
          superAdmin={superAdmin}
          projectId={projectId}
          projects={projects}
          filesView={filesView}
          onFilesView={setFilesView}
          onReposChanged={() => void reload()}
          onGoToGroups={() => setTab('groups')}
        />
      </section>
    </div>
  )
}

function TabContent({
  tab,
  superAdmin,
  projectId,
  projects,
  filesView,
  onFilesView,
  onReposChanged,
  onGoToGroups,
}: {
  tab: AdminTabId
  superAdmin: boolean
  projectId: number | null
  projects: AdminRepoInfo[]
  filesView: 'browse' | 'storage'
  onFilesView: (view: 'browse' | 'storage') => void
  onReposChanged: () => void
  onGoToGroups: () => void
}) {
  switch (tab) {
    case 'users':
      return <UsersTab isSuperAdmin={superAdmin} />
    case 'locks':
      return <LocksTab />
    case 'dashboard':
      return superAdmin ? <AdminDashboard /> : null
    case 'repositories':
      return superAdmin ? <RepositoriesTab onReposChanged={onReposChanged} /> : null
    case 'groups':
      return superAdmin ? <GroupsTab /> : null
    case 'distribution':
      return superAdmin ? <DistributionTab projects={projects} /> : null
    case 'audit':
      return superAdmin && projectId !== null ? <AuditTab projectId={projectId} /> : null
  }
  // The project tabs address the selected project, the one the selector shows.
  if (projectId === null) return null
  switch (tab) {
    case 'activity':
      return <LeadDashboard projectId={projectId} />
    case 'permissions':
      return (
        <div className="flex flex-col gap-4">
          {superAdmin && <ProjectAdminsPanel projectId={projectId} />}
          <BuildAccessPanel projectId={projectId} />
          <PermissionEditor projectId={projectId} isSuperAdmin={superAdmin} onGoToGroups={onGoToGroups} />
        </div>
      )
    case 'rules':
      return <ValidationRulesTab projectId={projectId} />
    case 'webhooks':
      return <WebhooksTab projectId={projectId} />
    case 'files':
      return (
        <div className="flex flex-col gap-3">
          <div role="group" aria-label="Files view" className="flex gap-1 self-start rounded-md border border-line bg-subtle p-1">
            {(['browse', 'storage'] as const).map((view) => (
              <button
                key={view}
                type="button"
                aria-pressed={filesView === view}
                onClick={() => onFilesView(view)}
                className={`rounded px-3 py-1 text-sm font-medium ${filesView === view ? 'bg-accent text-ink-inverse' : 'text-ink-2 hover:text-ink'}`}
              >
                {view === 'browse' ? 'Browse' : 'Storage'}
              </button>
            ))}
          </div>
          {filesView === 'browse' ? <FilesBrowser projectId={projectId} /> : <StorageView projectId={projectId} />}
        </div>
      )
  }
  return null
}
