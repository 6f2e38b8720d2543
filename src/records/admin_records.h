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

// One member inside GroupWithMembers, declared first because that struct holds a vector of it. The
// email is not optional here, whereas UserInfo in account_records.h allows none.
struct GroupMemberInfo {
  std::int64_t user_id = 0;
  std::string username;
  std::string email;
  std::string role;
  std::string added_at;
  // The defaulted comparison covers a newly added member by itself; the record lists further down
  // do not and have to be extended by hand.
  bool operator==(const GroupMemberInfo&) const = default;
};

struct GroupWithMembers {
  std::int64_t id = 0;
  std::string name;
  // Optional, so a group without a description stays apart from one whose description is empty
  // text.
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  // Order counts in ==: members 3, 5 and members 5, 3 make two unequal groups, since vectors are
  // compared element by element.
  std::vector<GroupMemberInfo> members;
  bool operator==(const GroupWithMembers&) const = default;
};

// The outcome of a permission test for one user and one path. Both matched fields can be empty
// while effective_permission still holds a value, so check them before naming a rule.
struct TestPermissionResult {
  std::int64_t user_id = 0;
  std::string username;
  std::string path;
  // Text rather than an enum, so a permission name the client does not know still fits.
  std::string effective_permission;
  std::optional<std::int64_t> matched_rule_id;
  std::optional<std::string> matched_pattern;
  std::string source;
  bool operator==(const TestPermissionResult&) const = default;
};

// Ties a user to a repository. It has no id of its own, unlike BuildAccessInfo, so an entry is
// told apart by user_id together with repository_id.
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
  // The user pair and the group pair are both optional, and the struct does not enforce that just
  // one of them is set. Test user_id and group_id before using either.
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
  // Compared as text, so "7" and "07" are different ids.
  std::string id;
  std::int64_t file_id = 0;
  std::string file_path;
  std::int64_t repository_id = 0;
  std::string repository_name;
  std::int64_t user_id = 0;
  std::string username;
  std::string acquired_at;
  // Held as text like acquired_at; telling whether a lock has run out takes parsing it first,
  // which nothing here does.
  std::string expires_at;
  bool operator==(const AdminLockInfo&) const = default;
};

struct AuditEntry {
  std::int64_t id = 0;
  // An entry may carry no user; the empty optional says so, where a 0 would look like an id.
  std::optional<std::int64_t> user_id;
  std::optional<std::string> username;
  std::string action;
  std::string entity_type;
  std::optional<std::int64_t> entity_id;
  // There are two empty states in memory: no value at all, and a JsonValue that itself holds null.
  // The comparison treats them as different.
  std::optional<JsonValue> details;
  std::string created_at;
  bool operator==(const AuditEntry&) const = default;
};

struct PaginatedAudit {
  std::vector<AuditEntry> items;
  // Kept apart from items: nothing ties it to items.size(), so an empty items beside a total of
  // 120 is a valid value.
  std::int64_t total = 0;
  std::int32_t page = 0;
  std::int32_t per_page = 0;
  bool operator==(const PaginatedAudit&) const = default;
};

// Every member must be present; each may be null.
struct ServerStats {
  // A plain JsonValue, not an optional one as in AuditEntry::details, because the null is held by
  // the JsonValue itself. The shape of each part is left to whoever reads it.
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
  // Optional, so a file without a revision number is not mistaken for one at revision 0.
  std::optional<std::int32_t> current_revision;
  std::int64_t file_size = 0;
  // Deleted files have a place in this record too; a caller that wants only the others has to
  // filter on this flag.
  bool is_deleted = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const RepoFileInfo&) const = default;
};

// An element of StorageMetrics::largest_files. It has no rank, so its place in that list is the
// only order it has.
struct LargestFile {
  std::string path;
  std::int64_t size_bytes = 0;
  std::int64_t revision_count = 0;
  bool operator==(const LargestFile&) const = default;
};

// A point of StorageMetrics::growth_trend. The date is text and nothing here sorts the points, so
// they stay in the order of the list.
struct GrowthEntry {
  std::string date;
  std::int64_t cumulative_size = 0;
  std::int64_t revision_count = 0;
  bool operator==(const GrowthEntry&) const = default;
};

struct StorageMetrics {
  std::int64_t total_size_bytes = 0;
  std::int64_t compressed_size_bytes = 0;
  // A number of its own, not worked out from the two sizes above. The comparison is exact: 1.5 and
  // 1.5000001 make two unequal records.
  double dedup_ratio = 0;  // written in the shortest form, 2 as 2.0
  std::int64_t total_files = 0;
  std::int64_t total_revisions = 0;
  std::int64_t total_chunks = 0;
  std::vector<LargestFile> largest_files;
  std::vector<GrowthEntry> growth_trend;
  bool operator==(const StorageMetrics&) const = default;
};

// The counters are unsigned, so a difference taken the wrong way round wraps: 2 - 3 gives
// 18446744073709551615.
struct GcResult {
  std::uint64_t revisions_deleted = 0;
  std::uint64_t revision_chunks_deleted = 0;
  std::uint64_t orphan_chunks_deleted = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t phantom_files_deleted = 0;  // absent reads as 0
  bool operator==(const GcResult&) const = default;
};

// Its three counters have the same names as the last three of ObliterateProgress, but the types
// are separate: renaming a member in one leaves the other as it was.
struct ObliterateResult {
  std::uint64_t files_deleted = 0;
  std::uint64_t revisions_deleted = 0;
  std::uint64_t chunks_deleted = 0;
  bool operator==(const ObliterateResult&) const = default;
};

// The payload of every "obliterate-progress" event.
struct ObliterateProgress {
  // Nothing keeps batch within total_batches, and the totals start at 0, so a percentage needs a
  // check for 0 before dividing. Multiply first, too: in whole numbers 3 / 8 * 100 is 0, while 3 *
  // 100 / 8 is 37.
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
  // The trailing underscore is there because template is a C++ keyword; the JSON key has none.
  std::string template_;
  bool required = false;  // absent reads as false
  bool operator==(const CommitTemplate&) const = default;
};

struct NotificationSettings {
  std::int64_t repository_id = 0;
  // An empty optional means no address is held for the repository, which is not the same as an
  // empty text.
  std::optional<std::string> discord_webhook_url;
  bool operator==(const NotificationSettings&) const = default;
};

// A row of LeadDashboard::per_user. It has active_locks, which UserActivityReport lacks, so the
// two row types are not interchangeable.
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
  // Separate from the figures above: nothing checks that the active_locks of the rows add up to
  // the dashboard's own active_locks.
  std::vector<UserBreakdown> per_user;
  bool operator==(const LeadDashboard&) const = default;
};

struct UserActivityReport {
  std::string username;
  std::int64_t commits = 0;
  std::int64_t files_modified = 0;
  bool operator==(const UserActivityReport&) const = default;
};

// Held by value in ActivityReport, so it has to be complete before that struct is declared.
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
  // Not optional: a default-built report has lock figures of 0 rather than none.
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
  // Both versions are text. Comparing them as strings would put "1.10.0" before "1.9.0", because
  // '1' sorts before '9'; an ordering has to go by the numbers.
  std::string current;
  std::string latest;
  // Says nothing on whether the check worked, as false is also its starting value; read it
  // together with check_failed.
  bool update_available = false;
  std::optional<std::string> status;
  bool check_failed = false;
  bool operator==(const ServerUpdateCheck&) const = default;
};

// From here on each struct gets the list of fields by which it is read and written. The member's
// name serves as the JSON key, so renaming a member changes the JSON as well. A member left out of
// its list is still compared by ==, but is neither read nor written.
QUARVELL_RECORD(GroupMemberInfo, QUARVELL_FIELD(GroupMemberInfo, user_id), QUARVELL_FIELD(GroupMemberInfo, username),
                QUARVELL_FIELD(GroupMemberInfo, email), QUARVELL_FIELD(GroupMemberInfo, role),
                QUARVELL_FIELD(GroupMemberInfo, added_at));
// The elements of members go by the GroupMemberInfo list above.
QUARVELL_RECORD(GroupWithMembers, QUARVELL_FIELD(GroupWithMembers, id), QUARVELL_FIELD(GroupWithMembers, name),
                QUARVELL_FIELD(GroupWithMembers, description), QUARVELL_FIELD(GroupWithMembers, created_at),
                QUARVELL_FIELD(GroupWithMembers, updated_at), QUARVELL_FIELD(GroupWithMembers, members));
QUARVELL_RECORD(TestPermissionResult, QUARVELL_FIELD(TestPermissionResult, user_id),
                QUARVELL_FIELD(TestPermissionResult, username), QUARVELL_FIELD(TestPermissionResult, path),
                QUARVELL_FIELD(TestPermissionResult, effective_permission),
                QUARVELL_FIELD(TestPermissionResult, matched_rule_id),
                QUARVELL_FIELD(TestPermissionResult, matched_pattern), QUARVELL_FIELD(TestPermissionResult, source));
QUARVELL_RECORD(ProjectAdminInfo, QUARVELL_FIELD(ProjectAdminInfo, user_id), QUARVELL_FIELD(ProjectAdminInfo, username),
                QUARVELL_FIELD(ProjectAdminInfo, repository_id), QUARVELL_FIELD(ProjectAdminInfo, repository_name),
                QUARVELL_FIELD(ProjectAdminInfo, granted_by_username), QUARVELL_FIELD(ProjectAdminInfo, created_at));
QUARVELL_RECORD(BuildAccessInfo, QUARVELL_FIELD(BuildAccessInfo, id), QUARVELL_FIELD(BuildAccessInfo, repository_id),
                QUARVELL_FIELD(BuildAccessInfo, user_id), QUARVELL_FIELD(BuildAccessInfo, username),
                QUARVELL_FIELD(BuildAccessInfo, group_id), QUARVELL_FIELD(BuildAccessInfo, group_name),
                QUARVELL_FIELD(BuildAccessInfo, granted_by_username), QUARVELL_FIELD(BuildAccessInfo, created_at));
QUARVELL_RECORD(AdminLockInfo, QUARVELL_FIELD(AdminLockInfo, id), QUARVELL_FIELD(AdminLockInfo, file_id),
                QUARVELL_FIELD(AdminLockInfo, file_path), QUARVELL_FIELD(AdminLockInfo, repository_id),
                QUARVELL_FIELD(AdminLockInfo, repository_name), QUARVELL_FIELD(AdminLockInfo, user_id),
                QUARVELL_FIELD(AdminLockInfo, username), QUARVELL_FIELD(AdminLockInfo, acquired_at),
                QUARVELL_FIELD(AdminLockInfo, expires_at));
// Keep the list in the struct's order, since keys are written in that order.
QUARVELL_RECORD(AuditEntry, QUARVELL_FIELD(AuditEntry, id), QUARVELL_FIELD(AuditEntry, user_id),
                QUARVELL_FIELD(AuditEntry, username), QUARVELL_FIELD(AuditEntry, action),
                QUARVELL_FIELD(AuditEntry, entity_type), QUARVELL_FIELD(AuditEntry, entity_id),
                QUARVELL_FIELD(AuditEntry, details), QUARVELL_FIELD(AuditEntry, created_at));
QUARVELL_RECORD(PaginatedAudit, QUARVELL_FIELD(PaginatedAudit, items), QUARVELL_FIELD(PaginatedAudit, total),
                QUARVELL_FIELD(PaginatedAudit, page), QUARVELL_FIELD(PaginatedAudit, per_page));
// No field has a default, which is what makes all five keys required. A default, as in GcResult,
// would let a missing part pass unnoticed.
QUARVELL_RECORD(ServerStats, QUARVELL_FIELD(ServerStats, users), QUARVELL_FIELD(ServerStats, repositories),
                QUARVELL_FIELD(ServerStats, files), QUARVELL_FIELD(ServerStats, locks),
                QUARVELL_FIELD(ServerStats, storage));
QUARVELL_RECORD(RepoFileInfo, QUARVELL_FIELD(RepoFileInfo, id), QUARVELL_FIELD(RepoFileInfo, path),
                QUARVELL_FIELD(RepoFileInfo, current_revision), QUARVELL_FIELD(RepoFileInfo, file_size),
                QUARVELL_FIELD(RepoFileInfo, is_deleted), QUARVELL_FIELD(RepoFileInfo, created_at),
                QUARVELL_FIELD(RepoFileInfo, updated_at));
QUARVELL_RECORD(LargestFile, QUARVELL_FIELD(LargestFile, path), QUARVELL_FIELD(LargestFile, size_bytes),
                QUARVELL_FIELD(LargestFile, revision_count));
QUARVELL_RECORD(GrowthEntry, QUARVELL_FIELD(GrowthEntry, date), QUARVELL_FIELD(GrowthEntry, cumulative_size),
                QUARVELL_FIELD(GrowthEntry, revision_count));
QUARVELL_RECORD(StorageMetrics, QUARVELL_FIELD(StorageMetrics, total_size_bytes),
                QUARVELL_FIELD(StorageMetrics, compressed_size_bytes), QUARVELL_FIELD(StorageMetrics, dedup_ratio),
                QUARVELL_FIELD(StorageMetrics, total_files), QUARVELL_FIELD(StorageMetrics, total_revisions),
                QUARVELL_FIELD(StorageMetrics, total_chunks), QUARVELL_FIELD(StorageMetrics, largest_files),
                QUARVELL_FIELD(StorageMetrics, growth_trend));
// The last entry calls field directly in order to pass a default. It is spelled std::uint64_t{0}
// to have the member's own type, a bare 0 being an int. A reply with just the first four keys
// therefore reads with a phantom_files_deleted of 0.
QUARVELL_RECORD(GcResult, QUARVELL_FIELD(GcResult, revisions_deleted),
                QUARVELL_FIELD(GcResult, revision_chunks_deleted), QUARVELL_FIELD(GcResult, orphan_chunks_deleted),
                QUARVELL_FIELD(GcResult, files_scanned),
                field("phantom_files_deleted", &GcResult::phantom_files_deleted, std::uint64_t{0}));
QUARVELL_RECORD(ObliterateResult, QUARVELL_FIELD(ObliterateResult, files_deleted),
                QUARVELL_FIELD(ObliterateResult, revisions_deleted), QUARVELL_FIELD(ObliterateResult, chunks_deleted));
QUARVELL_RECORD(ObliterateProgress, QUARVELL_FIELD(ObliterateProgress, batch),
                QUARVELL_FIELD(ObliterateProgress, total_batches), QUARVELL_FIELD(ObliterateProgress, files_processed),
                QUARVELL_FIELD(ObliterateProgress, total_files), QUARVELL_FIELD(ObliterateProgress, files_deleted),
                QUARVELL_FIELD(ObliterateProgress, revisions_deleted),
                QUARVELL_FIELD(ObliterateProgress, chunks_deleted));
// Two direct field calls for two reasons: the first because the key "template" differs from the
// member's name, the second to pass a default. An object with only name and template reads with
// required false.
QUARVELL_RECORD(CommitTemplate, QUARVELL_FIELD(CommitTemplate, name), field("template", &CommitTemplate::template_),
                field("required", &CommitTemplate::required, false));
QUARVELL_RECORD(NotificationSettings, QUARVELL_FIELD(NotificationSettings, repository_id),
                QUARVELL_FIELD(NotificationSettings, discord_webhook_url));
QUARVELL_RECORD(UserBreakdown, QUARVELL_FIELD(UserBreakdown, username), QUARVELL_FIELD(UserBreakdown, commits),
                QUARVELL_FIELD(UserBreakdown, files_modified), QUARVELL_FIELD(UserBreakdown, active_locks));
QUARVELL_RECORD(LeadDashboard, QUARVELL_FIELD(LeadDashboard, wip_count),
                QUARVELL_FIELD(LeadDashboard, commits_this_week), QUARVELL_FIELD(LeadDashboard, active_users),
                QUARVELL_FIELD(LeadDashboard, member_count), QUARVELL_FIELD(LeadDashboard, active_locks),
                QUARVELL_FIELD(LeadDashboard, per_user));
QUARVELL_RECORD(UserActivityReport, QUARVELL_FIELD(UserActivityReport, username),
                QUARVELL_FIELD(UserActivityReport, commits), QUARVELL_FIELD(UserActivityReport, files_modified));
QUARVELL_RECORD(LockActivityReport, QUARVELL_FIELD(LockActivityReport, total_locks_acquired),
                QUARVELL_FIELD(LockActivityReport, current_active_locks));
// lock_stats is a record inside the record and per_user a list of them; both go by their own lists
// above.
QUARVELL_RECORD(ActivityReport, QUARVELL_FIELD(ActivityReport, period_from), QUARVELL_FIELD(ActivityReport, period_to),
                QUARVELL_FIELD(ActivityReport, total_commits), QUARVELL_FIELD(ActivityReport, total_files_changed),
                QUARVELL_FIELD(ActivityReport, total_active_users), QUARVELL_FIELD(ActivityReport, per_user),
                QUARVELL_FIELD(ActivityReport, lock_stats));
QUARVELL_RECORD(ServerSelfInfo, QUARVELL_FIELD(ServerSelfInfo, version), QUARVELL_FIELD(ServerSelfInfo, update_status));
// version has no default, so a manifest without it is not read as one with an empty version.
QUARVELL_RECORD(ServerReleaseManifest, QUARVELL_FIELD(ServerReleaseManifest, version));
QUARVELL_RECORD(ServerUpdateCheck, QUARVELL_FIELD(ServerUpdateCheck, current),
                QUARVELL_FIELD(ServerUpdateCheck, latest), QUARVELL_FIELD(ServerUpdateCheck, update_available),
                QUARVELL_FIELD(ServerUpdateCheck, status), QUARVELL_FIELD(ServerUpdateCheck, check_failed));

}  // namespace quarvell::records
