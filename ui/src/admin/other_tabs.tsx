// The tab views the panel mounts that are built apart from the frame. The
// distribution tab is still a stand-in with the name and inputs the panel
// gives it.
import type { AdminRepoInfo } from './types'

export { AuditTab } from './AuditTab'
export { FilesBrowser } from './FilesBrowser'
export { LeadDashboard } from './LeadDashboard'
export { LocksTab } from './LocksTab'
export { RepositoriesTab } from './RepositoriesTab'
export { StorageView } from './StorageView'
export { ValidationRulesTab } from './ValidationRulesTab'
export { WebhooksTab } from './WebhooksTab'

function Pending({ name }: { name: string }) {
  return <p className="p-6 text-sm text-ink-3">{name}</p>
}

export function DistributionTab({ projects }: { projects: AdminRepoInfo[] }) {
  return <Pending name={`Distribution (${String(projects.length)} projects)`} />
}
