// Records of the administration screens (users, groups, permissions,
// project administrators, build access, locks, audit, statistics,
// repositories, storage, clean-up, obliteration, rules, templates,
// notifications, reports) and of the server-update check. Users, groups,
// permissions, webhooks, rules and repositories themselves are in
// server_records.h. Like every server record they are read from a reply's
// `data` and written back unchanged in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_value.h"
#include "records/record.h"
#include "records/server_records.h"

namespace quarvell::records {

struct GroupMemberInfo {
  std::int64_t user_id = 0;
  std::string username;
  std::string email;
  std::string role;
  std::string added_at;
  bool operator==(const GroupMemberInfo&) const = default;
};

struct GroupWithMembers {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::vector<GroupMemberInfo> members;
  bool operator==(const GroupWithMembers&) const = default;
};

struct TestPermissionResult {
  std::int64_t user_id = 0;
  std::string username;
  std::string path;
  std::string effective_permission;
  std::optional<std::int64_t> matched_rule_id;
  std::optional<std::string> matched_pattern;
  std::string source;
  bool operator==(const TestPermissionResult&) const = default;
};

struct ProjectAdminInfo {
  std::int64_t user_id = 0;
  std::string username;
  std::int64_t repository_id = 0;
  std::string repository_name;
  std::optional<std::string> granted_by_username;
  std::string created_at;
  bool operator==(const ProjectAdminInfo&) const = default;
};

struct BuildAccessInfo {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::int64_t> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> granted_by_username;
  std::string created_at;
  bool operator==(const BuildAccessInfo&) const = default;
};

// A lock as the server-wide list shows it; its id is a text.
struct AdminLockInfo {
  std::string id;
  std::int64_t file_id = 0;
  std::string file_path;
  std::int64_t repository_id = 0;
  std::string repository_name;
  std::int64_t user_id = 0;
  std::string username;
  std::string acquired_at;
  std::string expires_at;
  bool operator==(const AdminLockInfo&) const = default;
};

struct AuditEntry {
  std::int64_t id = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> username;
  std::string action;
  std::string entity_type;
  std::optional<std::int64_t> entity_id;
  std::optional<JsonValue> details;
  std::string created_at;
  bool operator==(const AuditEntry&) const = default;
};

struct PaginatedAudit {
  std::vector<AuditEntry> items;
  std::int64_t total = 0;
  std::int32_t page = 0;
  std::int32_t per_page = 0;
  bool operator==(const PaginatedAudit&) const = default;
};

// Every member must be present; each may be null.
struct ServerStats {
  JsonValue users;
  JsonValue repositories;
  JsonValue files;
  JsonValue locks;
  JsonValue storage;
  bool operator==(const ServerStats&) const = default;
};

struct RepoFileInfo {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::int32_t> current_revision;
  std::int64_t file_size = 0;
  bool is_deleted = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const RepoFileInfo&) const = default;
};

struct LargestFile {
  std::string path;
  std::int64_t size_bytes = 0;
  std::int64_t revision_count = 0;
  bool operator==(const LargestFile&) const = default;
};

struct GrowthEntry {
  std::string date;
  std::int64_t cumulative_size = 0;
  std::int64_t revision_count = 0;
  bool operator==(const GrowthEntry&) const = default;
};

struct StorageMetrics {
  std::int64_t total_size_bytes = 0;
  std::int64_t compressed_size_bytes = 0;
  double dedup_ratio = 0;  // written in the shortest form, 2 as 2.0
  std::int64_t total_files = 0;
  std::int64_t total_revisions = 0;
  std::int64_t total_chunks = 0;
  std::vector<LargestFile> largest_files;
  std::vector<GrowthEntry> growth_trend;
  bool operator==(const StorageMetrics&) const = default;
};

struct GcResult {
  std::uint64_t revisions_deleted = 0;
  std::uint64_t revision_chunks_deleted = 0;
  std::uint64_t orphan_chunks_deleted = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t phantom_files_deleted = 0;  // absent reads as 0
  bool operator==(const GcResult&) const = default;
};

struct ObliterateResult {
  std::uint64_t files_deleted = 0;
  std::uint64_t revisions_deleted = 0;
  std::uint64_t chunks_deleted = 0;
  bool operator==(const ObliterateResult&) const = default;
};

// The payload of every "obliterate-progress" event.
struct ObliterateProgress {
  std::uint64_t batch = 0;
  std::uint64_t total_batches = 0;
  std::uint64_t files_processed = 0;
  std::uint64_t total_files = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t revisions_deleted = 0;
  std::uint64_t chunks_deleted = 0;
  bool operator==(const ObliterateProgress&) const = default;
};

struct CommitTemplate {
  std::string name;
  std::string template_;
  bool required = false;  // absent reads as false
  bool operator==(const CommitTemplate&) const = default;
};

struct NotificationSettings {
  std::int64_t repository_id = 0;
  std::optional<std::string> discord_webhook_url;
  bool operator==(const NotificationSettings&) const = default;
};

struct UserBreakdown {
  std::string username;
  std::int64_t commits = 0;
  std::int64_t files_modified = 0;
  std::int64_t active_locks = 0;
  bool operator==(const UserBreakdown&) const = default;
};

struct LeadDashboard {
  std::int64_t wip_count = 0;
  std::int64_t commits_this_week = 0;
  std::int64_t active_users = 0;
  std::int64_t member_count = 0;
  std::int64_t active_locks = 0;
  std::vector<UserBreakdown> per_user;
  bool operator==(const LeadDashboard&) const = default;
};

struct UserActivityReport {
  std::string username;
  std::int64_t commits = 0;
  std::int64_t files_modified = 0;
  bool operator==(const UserActivityReport&) const = default;
};

struct LockActivityReport {
  std::int64_t total_locks_acquired = 0;
  std::int64_t current_active_locks = 0;
  bool operator==(const LockActivityReport&) const = default;
};

struct ActivityReport {
  std::string period_from;
  std::string period_to;
  std::int64_t total_commits = 0;
  std::int64_t total_files_changed = 0;
  std::int64_t total_active_users = 0;
  std::vector<UserActivityReport> per_user;
  LockActivityReport lock_stats;
  bool operator==(const ActivityReport&) const = default;
};

// What the server says of itself (no envelope around it).
struct ServerSelfInfo {
  std::string version;
  std::optional<std::string> update_status;
  bool operator==(const ServerSelfInfo&) const = default;
};

// The vendor's release manifest of the server software.
struct ServerReleaseManifest {
  std::string version;
  bool operator==(const ServerReleaseManifest&) const = default;
};

struct ServerUpdateCheck {
  std::string current;
  std::string latest;
  bool update_available = false;
  std::optional<std::string> status;
  bool check_failed = false;
  bool operator==(const ServerUpdateCheck&) const = default;
};

#define QUARVELL_F(T, m) field(#m, &T::m)
#define QUARVELL_RECORD(T, ...)                              \
  template <>                                                \
  struct RecordDef<T> {                                      \
    static constexpr std::string_view name = #T;             \
    static auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

QUARVELL_RECORD(GroupMemberInfo, QUARVELL_F(GroupMemberInfo, user_id), QUARVELL_F(GroupMemberInfo, username),
                QUARVELL_F(GroupMemberInfo, email), QUARVELL_F(GroupMemberInfo, role),
                QUARVELL_F(GroupMemberInfo, added_at));
QUARVELL_RECORD(GroupWithMembers, QUARVELL_F(GroupWithMembers, id), QUARVELL_F(GroupWithMembers, name),
                QUARVELL_F(GroupWithMembers, description), QUARVELL_F(GroupWithMembers, created_at),
                QUARVELL_F(GroupWithMembers, updated_at), QUARVELL_F(GroupWithMembers, members));
QUARVELL_RECORD(TestPermissionResult, QUARVELL_F(TestPermissionResult, user_id),
                QUARVELL_F(TestPermissionResult, username), QUARVELL_F(TestPermissionResult, path),
                QUARVELL_F(TestPermissionResult, effective_permission),
                QUARVELL_F(TestPermissionResult, matched_rule_id), QUARVELL_F(TestPermissionResult, matched_pattern),
                QUARVELL_F(TestPermissionResult, source));
QUARVELL_RECORD(ProjectAdminInfo, QUARVELL_F(ProjectAdminInfo, user_id), QUARVELL_F(ProjectAdminInfo, username),
                QUARVELL_F(ProjectAdminInfo, repository_id), QUARVELL_F(ProjectAdminInfo, repository_name),
                QUARVELL_F(ProjectAdminInfo, granted_by_username), QUARVELL_F(ProjectAdminInfo, created_at));
QUARVELL_RECORD(BuildAccessInfo, QUARVELL_F(BuildAccessInfo, id), QUARVELL_F(BuildAccessInfo, repository_id),
                QUARVELL_F(BuildAccessInfo, user_id), QUARVELL_F(BuildAccessInfo, username),
                QUARVELL_F(BuildAccessInfo, group_id), QUARVELL_F(BuildAccessInfo, group_name),
                QUARVELL_F(BuildAccessInfo, granted_by_username), QUARVELL_F(BuildAccessInfo, created_at));
QUARVELL_RECORD(AdminLockInfo, QUARVELL_F(AdminLockInfo, id), QUARVELL_F(AdminLockInfo, file_id),
                QUARVELL_F(AdminLockInfo, file_path), QUARVELL_F(AdminLockInfo, repository_id),
                QUARVELL_F(AdminLockInfo, repository_name), QUARVELL_F(AdminLockInfo, user_id),
                QUARVELL_F(AdminLockInfo, username), QUARVELL_F(AdminLockInfo, acquired_at),
                QUARVELL_F(AdminLockInfo, expires_at));
QUARVELL_RECORD(AuditEntry, QUARVELL_F(AuditEntry, id), QUARVELL_F(AuditEntry, user_id),
                QUARVELL_F(AuditEntry, username), QUARVELL_F(AuditEntry, action), QUARVELL_F(AuditEntry, entity_type),
                QUARVELL_F(AuditEntry, entity_id), QUARVELL_F(AuditEntry, details), QUARVELL_F(AuditEntry, created_at));
QUARVELL_RECORD(PaginatedAudit, QUARVELL_F(PaginatedAudit, items), QUARVELL_F(PaginatedAudit, total),
                QUARVELL_F(PaginatedAudit, page), QUARVELL_F(PaginatedAudit, per_page));
QUARVELL_RECORD(ServerStats, QUARVELL_F(ServerStats, users), QUARVELL_F(ServerStats, repositories),
                QUARVELL_F(ServerStats, files), QUARVELL_F(ServerStats, locks), QUARVELL_F(ServerStats, storage));
QUARVELL_RECORD(RepoFileInfo, QUARVELL_F(RepoFileInfo, id), QUARVELL_F(RepoFileInfo, path),
                QUARVELL_F(RepoFileInfo, current_revision), QUARVELL_F(RepoFileInfo, file_size),
                QUARVELL_F(RepoFileInfo, is_deleted), QUARVELL_F(RepoFileInfo, created_at),
                QUARVELL_F(RepoFileInfo, updated_at));
QUARVELL_RECORD(LargestFile, QUARVELL_F(LargestFile, path), QUARVELL_F(LargestFile, size_bytes),
                QUARVELL_F(LargestFile, revision_count));
QUARVELL_RECORD(GrowthEntry, QUARVELL_F(GrowthEntry, date), QUARVELL_F(GrowthEntry, cumulative_size),
                QUARVELL_F(GrowthEntry, revision_count));
QUARVELL_RECORD(StorageMetrics, QUARVELL_F(StorageMetrics, total_size_bytes),
                QUARVELL_F(StorageMetrics, compressed_size_bytes), QUARVELL_F(StorageMetrics, dedup_ratio),
                QUARVELL_F(StorageMetrics, total_files), QUARVELL_F(StorageMetrics, total_revisions),
                QUARVELL_F(StorageMetrics, total_chunks), QUARVELL_F(StorageMetrics, largest_files),
                QUARVELL_F(StorageMetrics, growth_trend));
QUARVELL_RECORD(GcResult, QUARVELL_F(GcResult, revisions_deleted), QUARVELL_F(GcResult, revision_chunks_deleted),
                QUARVELL_F(GcResult, orphan_chunks_deleted), QUARVELL_F(GcResult, files_scanned),
                field("phantom_files_deleted", &GcResult::phantom_files_deleted, std::uint64_t{0}));
QUARVELL_RECORD(ObliterateResult, QUARVELL_F(ObliterateResult, files_deleted),
                QUARVELL_F(ObliterateResult, revisions_deleted), QUARVELL_F(ObliterateResult, chunks_deleted));
QUARVELL_RECORD(ObliterateProgress, QUARVELL_F(ObliterateProgress, batch), QUARVELL_F(ObliterateProgress, total_batches),
                QUARVELL_F(ObliterateProgress, files_processed), QUARVELL_F(ObliterateProgress, total_files),
                QUARVELL_F(ObliterateProgress, files_deleted), QUARVELL_F(ObliterateProgress, revisions_deleted),
                QUARVELL_F(ObliterateProgress, chunks_deleted));
QUARVELL_RECORD(CommitTemplate, QUARVELL_F(CommitTemplate, name), field("template", &CommitTemplate::template_),
                field("required", &CommitTemplate::required, false));
QUARVELL_RECORD(NotificationSettings, QUARVELL_F(NotificationSettings, repository_id),
                QUARVELL_F(NotificationSettings, discord_webhook_url));
QUARVELL_RECORD(UserBreakdown, QUARVELL_F(UserBreakdown, username), QUARVELL_F(UserBreakdown, commits),
                QUARVELL_F(UserBreakdown, files_modified), QUARVELL_F(UserBreakdown, active_locks));
QUARVELL_RECORD(LeadDashboard, QUARVELL_F(LeadDashboard, wip_count), QUARVELL_F(LeadDashboard, commits_this_week),
                QUARVELL_F(LeadDashboard, active_users), QUARVELL_F(LeadDashboard, member_count),
                QUARVELL_F(LeadDashboard, active_locks), QUARVELL_F(LeadDashboard, per_user));
QUARVELL_RECORD(UserActivityReport, QUARVELL_F(UserActivityReport, username), QUARVELL_F(UserActivityReport, commits),
                QUARVELL_F(UserActivityReport, files_modified));
QUARVELL_RECORD(LockActivityReport, QUARVELL_F(LockActivityReport, total_locks_acquired),
                QUARVELL_F(LockActivityReport, current_active_locks));
QUARVELL_RECORD(ActivityReport, QUARVELL_F(ActivityReport, period_from), QUARVELL_F(ActivityReport, period_to),
                QUARVELL_F(ActivityReport, total_commits), QUARVELL_F(ActivityReport, total_files_changed),
                QUARVELL_F(ActivityReport, total_active_users), QUARVELL_F(ActivityReport, per_user),
                QUARVELL_F(ActivityReport, lock_stats));
QUARVELL_RECORD(ServerSelfInfo, QUARVELL_F(ServerSelfInfo, version), QUARVELL_F(ServerSelfInfo, update_status));
QUARVELL_RECORD(ServerReleaseManifest, QUARVELL_F(ServerReleaseManifest, version));
QUARVELL_RECORD(ServerUpdateCheck, QUARVELL_F(ServerUpdateCheck, current), QUARVELL_F(ServerUpdateCheck, latest),
                QUARVELL_F(ServerUpdateCheck, update_available), QUARVELL_F(ServerUpdateCheck, status),
                QUARVELL_F(ServerUpdateCheck, check_failed));

#undef QUARVELL_RECORD
#undef QUARVELL_F

}  // namespace quarvell::records
