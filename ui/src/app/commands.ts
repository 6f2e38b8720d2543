// Every command of the backend's dispatch table (src/main/dispatch.cpp), with
// the arguments its reader takes and the reply the page reads, over the
// records the screens already declare. `invoke_command` takes its names and
// types from here, so an unknown name or a wrong argument does not compile.
//
// Arguments are camelCase, as the backend reads them; an optional argument
// may also be null (read as not given). A reply the page never reads is
// `unknown`; a command that answers nothing replies null.
//
// A command that acts on a workspace is marked as such (`in_tab`): its call
// names the tab it is made for, always, through `in_workspace`.
//
// Nothing imports this file at run time: the map is types alone, and the
// list of names beside it (with the workspace's marks) is what the tests hold
// against the native table and the page's sources.
import type { DistHistoryEntry, DistributionLinkInfo, DistributionStatusInfo, PublishDistResult } from '../admin/DistributionTab'
import type { ServerStats } from '../admin/AdminDashboard'
import type {
  AdminLockInfo,
  GcResult,
  LeadDashboardInfo,
  NotificationSettings,
  ObliterateResult,
  PaginatedAudit,
  RepoFile,
  StorageMetrics,
  ValidationRule,
  WebhookInfo,
} from '../admin/records'
import type {
  AdminRepoInfo,
  AdminUserInfo,
  BuildAccessInfo,
  GroupInfo,
  GroupMemberInfo,
  GroupWithMembers,
  PermissionInfo,
  ProjectAdminInfo,
  ServerUpdateCheck,
  SimpleUserInfo,
  TestPermissionResult,
} from '../admin/types'
import type { BuildInfo, BuildManifest, ProjectWithBuildsInfo, PublishBuildResult } from '../games/builds'
import type { CommentInfo } from '../history/comment_tree'
import type { RevisionContent } from '../history/FileTimelineDialog'
import type { AccountRow } from '../lib/accounts'
import type { CurrentUser } from '../lib/roles'
import type { ActivityDashboard, CalendarEntry, HeatmapEntry, TimelineResponse } from '../production/ActivityPanel'
import type { AttachmentInfo, BoardInfo, TaskCardInfo, TaskColumnInfo, TaskCommentInfo, TaskUser } from '../production/types'
import type { Settings } from '../screens/SettingsScreen'
import type { FingerprintReport } from '../sign_in/pinning'
import type { WatchEntry } from '../watchlist/WatchlistPanel'
import type { BinariesInstallResult } from '../workspace/editor_binaries'
import type { PluginState } from '../workspace/engine'
import type { NotificationInfo } from '../workspace/NotificationsBell'
import type { CommitTemplate } from '../workspace/ChangelistCard'
import type { Consent } from '../workspace/consent'
import type {
  Changelist,
  CheckoutShortfall,
  ConsentQuestion,
  DeletionQuestion,
  FileEntry,
  HistoryEntry,
  LockInfo,
  OpenTabsState,
  ProjectInfo,
  Repository,
  RepositoryInfo,
  SyncResult,
} from '../workspace/types'

/** A command's entry: what its reader takes and what it answers. */
interface Command<Args, Reply> {
  args: Args
  reply: Reply
}
/** The entry of a command that acts on a workspace: its call names the tab it is made for. */
interface TabCommand<Args, Reply> extends Command<InWorkspace<Args>, Reply> {
  workspace: true
}
// The entry's types ride on an empty object: only the types and the keys
// matter, and for a workspace's command its mark, which the walk of the
// page's sources reads.
const command = <Args, Reply>() => ({}) as Command<Args, Reply>
const in_tab = <Args, Reply>() => ({ workspace: true }) as TabCommand<Args, Reply>

/** A command that reads no arguments. */
type None = Record<string, never>
/** A workspace command that reads no arguments but its tab. */
type TabOnly = Record<never, never>
/** An optional argument: absent and null are both "not given". */
type Opt<T> = T | null | undefined

/**
 * A workspace command's arguments: `workspaceId` names the workspace the call
 * acts on, the tab it was made for. Required: a call without it would act on
 * the tab current when the backend receives it, which by then may be another
 * (the user switched tabs while a compile or an upload ran).
 */
type InWorkspace<T> = T & { workspaceId: string }

/** `repoId` as the server commands read it: a number. */
interface Repo {
  repoId: number
}
interface Task extends Repo {
  taskId: number
}
interface Attachment extends Repo {
  attId: number
}
interface Link {
  linkId: number
}
interface Commit extends Repo {
  commitHash: string
}
interface Gc extends Repo {
  retentionDays?: Opt<number>
  minRevisions?: Opt<number>
}
interface WebhookFields {
  name?: Opt<string>
  url?: Opt<string>
  webhookType?: Opt<string>
  events?: Opt<string[]>
  enabled?: Opt<boolean>
  headers?: unknown
  template?: unknown
}
interface TaskFields {
  description?: Opt<string>
  priority?: Opt<string>
  labels?: Opt<string[]>
  columnId?: Opt<number>
  dueDate?: Opt<string>
}
interface ColumnFields {
  position?: Opt<number>
  isReviewTarget?: Opt<boolean>
  isDone?: Opt<boolean>
}
interface Subject {
  userId?: Opt<number>
  groupId?: Opt<number>
  username?: Opt<string>
}

export const COMMANDS = {
  // Settings, trust and accounts
  get_settings: command<None, Settings>(),
  save_settings: command<{ settings: Partial<Settings> }, null>(),
  fetch_server_fingerprint: command<{ url: string }, FingerprintReport>(),
  trust_server: command<{ url: string; fingerprint: string }, null>(),
  untrust_server: command<{ url: string }, null>(),
  list_trusted_servers: command<None, unknown>(),
  login: command<{ serverUrl: string; username: string; password: string }, unknown>(),
  logout: command<None, null>(),
  check_auth: command<None, boolean>(),
  refresh_token: command<None, unknown>(),
  change_password: command<{ currentPassword: string; newPassword: string }, null>(),
  list_accounts: command<None, AccountRow[]>(),
  forget_account: command<{ key: string }, null>(),
  try_restore_auth: command<None, CurrentUser | null>(),
  get_current_user: command<None, CurrentUser>(),
  activate_account: command<{ key: string }, unknown>(),
  sign_out_account: command<{ key: string }, null>(),

  // Repositories and workspace tabs
  // The backend's repository ids are numbers; the workspace's records also take text.
  list_repositories: command<None, Array<RepositoryInfo & { id: number }>>(),
  get_repository: command<None, Repository | null>(),
  select_repository: command<{ repoId: string; repoName: string; workspaceName?: Opt<string> }, Repository>(),
  clone_repository: command<
    { repoId: string; repoName: string; localPath: string; workspaceName?: Opt<string>; skipDownload?: Opt<boolean> },
    Repository
  >(),
  create_repository_from_folder: command<{ localPath: string; name: string }, Repository>(),
  open_repository: command<{ localPath: string }, Repository>(),
  switch_repository: command<{ workspaceId: string }, Repository>(),
  close_repository: command<{ workspaceId?: Opt<string> }, unknown>(),
  rename_workspace: command<{ workspaceId: string; newName: string }, unknown>(),
  // `overwrite`/`overwriteStamps`: what the question (`delete_workspace_at_risk`) showed; without them the user was shown
  // nothing, and the deletion is refused ("UNSHOWN_WORK") wherever work not checked in is at stake.
  delete_workspace: command<{ workspaceId: string } & Consent, string | null>(),
  /** What deleting the workspace would lose, from a look at its folder now, with the stamps the deletion carries back. */
  delete_workspace_at_risk: command<{ workspaceId: string }, DeletionQuestion>(),
  get_open_tabs: command<None, OpenTabsState>(),
  restore_open_tabs: command<None, unknown>(),

  // Locks, changelists and the file watcher
  get_locks: in_tab<TabOnly, LockInfo[]>(),
  release_lock: in_tab<{ path: string }, unknown>(),
  get_changelists: in_tab<TabOnly, Changelist[]>(),
  create_changelist: in_tab<{ name: string; description: string }, unknown>(),
  rename_changelist: in_tab<{ changelistId: number; name: string; description: string }, unknown>(),
  delete_changelist: in_tab<{ changelistId: number }, unknown>(),
  move_files_to_changelist: in_tab<{ paths: string[]; changelistId: number }, unknown>(),
  start_watching: command<{ path: string }, null>(),
  stop_watching: command<None, null>(),

  // Files, check-in and sync
  list_files: in_tab<TabOnly, FileEntry[]>(),
  list_local_files: in_tab<TabOnly, FileEntry[]>(),
  // `overwrite`: the files at risk the user agreed to replace, with the stamps
  // their question carried (`overwriteStamps`; a file without one is not agreed
  // to); a forced sync writes nothing while another file it would replace is at
  // risk, and one without force keeps (`kept`) the edited files not among them.
  sync_files: in_tab<{ paths?: Opt<string[]>; force?: Opt<boolean> } & Consent, SyncResult>(),
  /**
   * The listed files (none: the whole workspace) checked out or edited in the
   * workspace, or locked by the user, that a forced sync would replace.
   */
  sync_paths_at_risk: in_tab<{ paths: string[] }, ConsentQuestion>(),
  checkin_files: in_tab<{ paths: string[]; message: string; deletePaths: string[]; compiledOk?: Opt<boolean> }, unknown>(),
  checkout_files: in_tab<{ paths: string[] }, CheckoutShortfall | null>(),
  revert_files: in_tab<{ paths: string[]; releaseElsewhere?: Opt<string[]> }, unknown>(),
  get_file_status: in_tab<{ paths: string[] }, unknown>(),
  check_pending_sync: in_tab<TabOnly, number>(),
  get_dismissed_paths: in_tab<TabOnly, string[]>(),
  set_dismissed_paths: in_tab<{ paths: string[] }, unknown>(),
  cancel_upload: command<{ workspaceId?: string }, null>(),

  // History and restores
  get_repository_history: in_tab<{ limit?: Opt<number>; offset?: Opt<number> }, HistoryEntry[]>(),
  get_file_history: in_tab<{ path: string }, HistoryEntry[]>(),
  get_revision_content: in_tab<{ path: string; revision: number }, RevisionContent>(),
  // The consent as for `sync_files`; the restore writes nothing while another
  // file it would replace is at risk.
  download_file_revision: in_tab<{ path: string; revision: number; saveTo: string } & Consent, unknown>(),
  download_commit_files: in_tab<
    { commitHash: string; files: Array<{ path: string; revision: number }>; mode: string } & Consent,
    number
  >(),
  /** The files checked out or edited in the workspace that the same restore would replace. */
  restore_paths_at_risk: in_tab<
    { commitHash: string; files: Array<{ path: string; revision: number }>; mode: string },
    ConsentQuestion
  >(),
  /** Stops the download of `workspaceId` (a tab's sync, a clone) and no other; one without it is refused. */
  cancel_download: command<{ workspaceId: string; operation?: 'download' | 'restore' | 'preview' }, unknown>(),

  // The engine
  detect_unreal_project: in_tab<TabOnly, ProjectInfo | null>(),
  set_unreal_engine_path: in_tab<{ enginePath: string }, unknown>(),
  launch_unreal_editor: in_tab<TabOnly, unknown>(),
  is_unreal_editor_running: in_tab<TabOnly, boolean>(),
  open_project_folder: in_tab<TabOnly, unknown>(),
  generate_project_files: in_tab<TabOnly, number>(),
  compile_project: in_tab<TabOnly, number>(),
  unreal_needs_compile: in_tab<TabOnly, boolean>(),
  package_game: in_tab<
    { config: string; platform?: Opt<string>; pak: boolean; compressed: boolean; clean: boolean },
    number
  >(),
  cancel_build: command<None, number>(),
  diff_uasset_in_unreal: in_tab<{ path: string; fromRevision: number; toRevision: number }, unknown>(),
  ensure_ue_plugin: command<
    { uprojectPath: string; enginePath?: Opt<string>; engineAssociation?: Opt<string>; apply: boolean },
    PluginState
  >(),
  publish_editor_binaries_manual: in_tab<TabOnly, string>(),
  try_install_editor_binaries: in_tab<TabOnly, BinariesInstallResult>(),

  // Packaged builds and distribution
  publish_build: in_tab<{ config: string; version: string; releaseNotes?: Opt<string> }, PublishBuildResult>(),
  cancel_publish_build: command<{ workspaceId?: string }, null>(),
  download_build: command<{ repoId: number; buildId: number; destDir: string; subfolder: string }, string>(),
  cancel_download_build: command<None, null>(),
  list_builds: command<Repo & { platform?: Opt<string> }, BuildInfo[]>(),
  list_projects_with_builds: command<None, ProjectWithBuildsInfo[]>(),
  get_build_manifest: command<Repo & { buildId: number }, BuildManifest>(),
  list_packaged_configs: in_tab<TabOnly, string[]>(),
  list_distribution_links: command<{ repoId?: Opt<number> }, DistributionLinkInfo[]>(),
  create_distribution_link: command<
    { sourceRepoId: number; targetRepoId: number; pathPatterns: string[] },
    DistributionLinkInfo
  >(),
  update_distribution_link: command<Link & { pathPatterns?: Opt<string[]>; isActive?: Opt<boolean> }, null>(),
  delete_distribution_link: command<Link, null>(),
  publish_distribution: command<Link, PublishDistResult>(),
  distribution_status: command<Link, DistributionStatusInfo>(),
  distribution_history: command<Link, DistHistoryEntry[]>(),

  // Tasks
  get_board: command<Repo, BoardInfo>(),
  create_task: command<
    Repo & TaskFields & { title: string; origin?: Opt<string>; assigneeIds?: Opt<number[]> },
    TaskCardInfo
  >(),
  update_task: command<
    Task & TaskFields & { title?: Opt<string>; position?: Opt<number>; clearDueDate?: Opt<boolean> },
    TaskCardInfo
  >(),
  delete_task: command<Task, null>(),
  set_task_assignees: command<Task & { userIds: number[] }, TaskCardInfo>(),
  add_task_link: command<Task & { filePath: string }, TaskCardInfo>(),
  remove_task_link: command<Task & { filePath: string }, TaskCardInfo>(),
  list_task_comments: command<Task, TaskCommentInfo[]>(),
  add_task_comment: command<Task & { body: string }, TaskCommentInfo>(),
  list_task_attachments: command<Task, AttachmentInfo[]>(),
  upload_task_attachment: command<Task & { filename: string; mime: string; data: number[] }, AttachmentInfo>(),
  get_attachment_content: command<Attachment, number[]>(),
  set_attachment_cover: command<Attachment, null>(),
  delete_attachment: command<Attachment, null>(),
  create_task_column: command<Repo & ColumnFields & { name: string }, TaskColumnInfo>(),
  update_task_column: command<Repo & ColumnFields & { columnId: number; name?: Opt<string> }, null>(),
  delete_task_column: command<Repo & { columnId: number }, null>(),
  list_assignable_users: command<Repo, TaskUser[]>(),

  // Reviews, comments, watches, notifications and activity
  list_users_simple: command<Repo, SimpleUserInfo[]>(),
  list_comments: command<Commit, CommentInfo[]>(),
  create_comment: command<Commit & { body: string; filePath?: Opt<string>; parentId?: Opt<number> }, CommentInfo>(),
  list_reviews: command<Commit, unknown[]>(),
  submit_review: command<Commit & { status: string; comment?: Opt<string> }, unknown>(),
  list_watches: command<Repo, WatchEntry[]>(),
  add_watch: command<Repo & { pathPattern: string; notifyOn?: Opt<string[]> }, WatchEntry>(),
  remove_watch: command<Repo & { watchId: number }, null>(),
  list_notifications: command<
    { limit?: Opt<number>; offset?: Opt<number>; unreadOnly?: Opt<boolean> },
    NotificationInfo[]
  >(),
  unread_notification_count: command<None, { count: number }>(),
  mark_notifications_read: command<{ notificationIds: number[] }, null>(),
  get_activity_dashboard: command<Repo, ActivityDashboard>(),
  get_heatmap: command<Repo & { since?: Opt<string> }, HeatmapEntry[]>(),
  get_activity_calendar: command<Repo & { since?: Opt<string>; user?: Opt<string> }, CalendarEntry[]>(),
  get_timeline: command<
    Repo & { user?: Opt<string>; pathPrefix?: Opt<string>; page?: Opt<number>; pageSize?: Opt<number> },
    TimelineResponse
  >(),

  // Administration: users and groups
  admin_create_user: command<{ username: string; email: string; password: string; role: string }, AdminUserInfo>(),
  admin_update_user: command<
    { userId: number; email?: Opt<string>; role?: Opt<string>; isActive?: Opt<boolean> },
    AdminUserInfo
  >(),
  admin_reset_password: command<{ userId: number; newPassword: string }, null>(),
  admin_delete_user: command<{ userId: number }, null>(),
  admin_list_users: command<{ role?: Opt<string>; isActive?: Opt<boolean>; search?: Opt<string> }, AdminUserInfo[]>(),
  admin_list_groups: command<None, GroupInfo[]>(),
  admin_create_group: command<{ name: string; description?: Opt<string> }, GroupInfo>(),
  admin_get_group: command<{ groupId: number }, GroupWithMembers>(),
  admin_update_group: command<{ groupId: number; name?: Opt<string>; description?: Opt<string> }, GroupInfo>(),
  admin_delete_group: command<{ groupId: number }, null>(),
  admin_list_group_members: command<{ groupId: number }, GroupMemberInfo[]>(),
  admin_add_group_member: command<{ groupId: number; userId: number }, null>(),
  admin_remove_group_member: command<{ groupId: number; userId: number }, null>(),

  // Administration: a project's access
  admin_list_permissions: command<Repo, PermissionInfo[]>(),
  admin_create_permission: command<
    Repo & Subject & { pathPattern: string; permissionLevel: string; priority: number },
    PermissionInfo
  >(),
  admin_update_permission: command<
    Repo & { permId: number; pathPattern?: Opt<string>; permissionLevel?: Opt<string>; priority?: Opt<number> },
    PermissionInfo
  >(),
  admin_delete_permission: command<Repo & { permId: number }, null>(),
  admin_test_permission: command<Repo & { userId: number; path: string }, TestPermissionResult>(),
  admin_resolve_user: command<Repo & { username: string }, SimpleUserInfo>(),
  admin_list_repo_admins: command<Repo, ProjectAdminInfo[]>(),
  admin_grant_repo_admin: command<Repo & { userId: number }, ProjectAdminInfo>(),
  admin_revoke_repo_admin: command<Repo & { userId: number }, null>(),
  admin_list_build_access: command<Repo, BuildAccessInfo[]>(),
  admin_grant_build_access: command<Repo & Subject, BuildAccessInfo>(),
  admin_revoke_build_access: command<Repo & { accessId: number }, null>(),

  // Administration: locks, audit, storage and files
  admin_list_locks: command<{ repoId?: Opt<number>; userId?: Opt<number> }, AdminLockInfo[]>(),
  admin_force_release_lock: command<{ lockId: string }, null>(),
  admin_list_audit_log: command<
    {
      page?: Opt<number>
      perPage?: Opt<number>
      userId?: Opt<number>
      action?: Opt<string>
      entityType?: Opt<string>
      from?: Opt<string>
      to?: Opt<string>
    },
    PaginatedAudit
  >(),
  admin_get_stats: command<None, ServerStats>(),
  admin_get_storage_metrics: command<Repo, StorageMetrics>(),
  admin_list_repository_files: command<Repo & { path?: Opt<string>; includeDeleted?: Opt<boolean> }, RepoFile[]>(),
  admin_obliterate_files: command<Repo & { paths: string[] }, ObliterateResult>(),

  // Administration: projects, rules, webhooks, storage and reports
  admin_list_repositories: command<{ includeInactive?: Opt<boolean> }, AdminRepoInfo[]>(),
  admin_create_repository: command<{ name: string; description?: Opt<string> }, AdminRepoInfo>(),
  admin_update_repository: command<Repo & { name?: Opt<string>; description?: Opt<string> }, AdminRepoInfo>(),
  admin_delete_repository: command<Repo, null>(),
  admin_restore_repository: command<Repo, AdminRepoInfo>(),
  admin_get_notifications: command<Repo, NotificationSettings>(),
  admin_update_notifications: command<Repo & { discordWebhookUrl?: Opt<string> }, NotificationSettings>(),
  admin_test_discord_webhook: command<Repo, string>(),
  admin_list_rules: command<Repo, ValidationRule[]>(),
  admin_update_rule: command<
    Repo & { ruleKey: string; enabled: boolean; severity: string; config: unknown },
    ValidationRule
  >(),
  admin_reset_rules: command<Repo, ValidationRule[]>(),
  admin_get_templates: command<Repo, CommitTemplate[]>(),
  admin_list_webhooks: command<Repo, WebhookInfo[]>(),
  admin_create_webhook: command<
    Repo & WebhookFields & { name: string; url: string; webhookType: string; events: string[] },
    WebhookInfo
  >(),
  admin_update_webhook: command<Repo & WebhookFields & { webhookId: number }, WebhookInfo>(),
  admin_delete_webhook: command<Repo & { webhookId: number }, null>(),
  admin_test_webhook: command<Repo & { webhookId: number }, unknown>(),
  admin_gc_preview: command<Gc, GcResult>(),
  admin_gc_run: command<Gc, GcResult>(),
  admin_get_activity_report: command<Repo & { from?: Opt<string>; to?: Opt<string> }, unknown>(),
  admin_get_lead_dashboard: command<Repo, LeadDashboardInfo>(),
  check_server_update: command<None, ServerUpdateCheck>(),
  trigger_server_update: command<None, unknown>(),
}

type NativeCommands = typeof COMMANDS

declare module '../shell/shell_api' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type -- the entries come from the table above
  interface CommandMap extends NativeCommands {}
}
