// The records the locks, audit, files, storage, rules, webhooks and
// repositories tabs read from the administration commands (the fields they
// use), beside those of the panel's other tabs.
import type { AuditEntry, RepoFileInfo } from './types'

export interface AdminLockInfo {
  id: string
  file_path: string
  repository_name: string
  username: string
  acquired_at: string
}

export interface AuditLogEntry extends AuditEntry {
  details?: unknown
}

export interface PaginatedAudit {
  items: AuditLogEntry[]
  total: number
}

export interface RepoFile extends RepoFileInfo {
  file_size: number
  is_deleted: boolean
  current_revision?: number | null
}

export interface ObliterateResult {
  files_deleted: number
  revisions_deleted: number
  chunks_deleted: number
}

export interface ObliterateProgress {
  batch: number
  total_batches: number
  files_processed: number
  total_files: number
  files_deleted: number
  revisions_deleted: number
}

export interface UserBreakdown {
  username: string
  commits: number
  files_modified: number
  active_locks: number
}

export interface LeadDashboardInfo {
  member_count: number
  wip_count: number
  commits_this_week: number
  active_users: number
  active_locks: number
  per_user: UserBreakdown[]
}

export interface StorageMetrics {
  total_size_bytes: number
  compressed_size_bytes: number
  dedup_ratio: number
  total_files: number
  total_revisions: number
  total_chunks: number
  largest_files: Array<{ path: string; size_bytes: number; revision_count: number }>
  growth_trend: Array<{ date: string; cumulative_size: number; revision_count: number }>
}

export interface GcResult {
  revisions_deleted: number
  orphan_chunks_deleted: number
  files_scanned: number
  phantom_files_deleted?: number | null
}

export interface ValidationRule {
  rule_key: string
  repository_id: number
  enabled: boolean
  severity: string
  config?: unknown
  description?: string | null
}

export interface WebhookInfo {
  id: number
  name: string
  url: string
  webhook_type: string
  events: string[]
  enabled: boolean
  headers?: unknown
  template?: unknown
}

export interface NotificationSettings {
  discord_webhook_url: string | null
}
