// The tab views the panel mounts that are built apart from the frame. Until
// they are joined in, each is a stand-in with the name and inputs the panel
// gives it.

function Pending({ name }: { name: string }) {
  return <p className="p-6 text-sm text-ink-3">{name}</p>
}

export function LocksTab() {
  return <Pending name="Locks" />
}

export function AuditTab({ projectId }: { projectId: number }) {
  return <Pending name={`Audit log of project ${String(projectId)}`} />
}

export function LeadDashboard({ projectId }: { projectId: number }) {
  return <Pending name={`Activity of project ${String(projectId)}`} />
}

export function ValidationRulesTab({ projectId }: { projectId: number }) {
  return <Pending name={`Rules of project ${String(projectId)}`} />
}

export function WebhooksTab({ projectId }: { projectId: number }) {
  return <Pending name={`Webhooks of project ${String(projectId)}`} />
}

export function FilesBrowser({ projectId }: { projectId: number }) {
  return <Pending name={`Files of project ${String(projectId)}`} />
}

export function StorageView({ projectId }: { projectId: number }) {
  return <Pending name={`Storage of project ${String(projectId)}`} />
}

export function RepositoriesTab({ onReposChanged }: { onReposChanged: () => void }) {
  return (
    <button type="button" className="p-6 text-sm text-ink-3" onClick={onReposChanged}>
      Repositories
    </button>
  )
}

export { DistributionTab } from './DistributionTab'
