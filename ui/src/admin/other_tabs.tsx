// The tab views the panel mounts that live in files of their own.

export { AuditTab } from './AuditTab'
export { DistributionTab } from './DistributionTab'
export { FilesBrowser } from './FilesBrowser'
export { LeadDashboard } from './LeadDashboard'
export { LocksTab } from './LocksTab'
export { RepositoriesTab } from './RepositoriesTab'
export { StorageView } from './StorageView'
export { ValidationRulesTab } from './ValidationRulesTab'
export { WebhooksTab } from './WebhooksTab'
