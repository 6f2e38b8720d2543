// Every request the client sends to a server, as one table: method, path
// template, query keys in their order, body kind, time limits, and the
// text a caller gives when the reply has no data.
//
// Requests are formed only through `EndpointCall`, which percent-encodes
// every path segment and every query value (the attachment upload's two
// keys use form encoding), refuses a segment that is empty, "." or "..",
// and writes the query keys in the table's order, skipping those the
// caller did not give:
//
//   EndpointCall(Endpoint::FilesFileHistory, {repo}).query("path", "Content/A B.uasset")
//     -> "/api/files/7/history?path=Content%2FA%20B.uasset&limit=50"
//   EndpointCall(Endpoint::AdminAudit).query("page", 2).query("to", "2024-01-01")
//     -> "/api/admin/audit?page=2&to=2024-01-01"
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_engine.h"
#include "core/error.h"

namespace quarvell::api {

enum class Endpoint : std::uint8_t {
  // Authentication
  AuthChangePassword, AuthLogin, AuthRefresh,
  // Repositories
  RepositoriesList, RepositoryCreate, RepositoryUpdate, RepositoryDelete, RepositoryRestore, RepositoriesListAll,
  // Files and content
  FilesActivity, FilesActivityCalendar, FilesCheckout, FilesChunksExists, FilesChunkPut, FilesCommit,
  FilesContent, FilesContentRevision, FilesDeletions, FilesHeatmap, FilesHeatmapSince, FilesHistory,
  FilesFileHistory, FilesList, FilesSnapshot, FilesStatus, FilesSync, FilesTemplates, FilesTimeline,
  // Locks
  LocksRelease, LocksStatus,
  // Builds
  BuildsList, BuildsFinalizeUpload, BuildsPublish, BuildsUploadChunk, BuildsUploadStatus, BuildsFile,
  BuildsManifest, BuildsListForRepo,
  // Editor binaries
  BinariesFile, BinariesFinalizeUpload, BinariesHeadCodeCommit, BinariesLatest, BinariesPublish,
  BinariesUploadChunk, BinariesUploadStatus,
  // Distribution links
  DistributionLinkCreate, DistributionLinkUpdate, DistributionLinkDelete, DistributionLinkHistory,
  DistributionLinkPublish, DistributionLinkStatus, DistributionLinks,
  // Tasks
  TasksAssignableUsers, TaskAttachmentDelete, TaskAttachmentContent, TaskAttachmentCover, TasksBoard,
  TaskColumnCreate, TaskColumnUpdate, TaskColumnDelete, TaskCreate, TaskUpdate, TaskDelete, TaskAssignees,
  TaskAttachments, TaskAttachmentUpload, TaskComments, TaskCommentAdd, TaskLinkAdd, TaskLinkRemove,
  // Comments and reviews
  CommentCreate, Comments, ReviewSubmit, Reviews,
  // Watches and notifications
  NotificationsCount, NotificationsRead, Notifications, Watches, WatchAdd, WatchRemove,
  // Administration
  AdminAudit, AdminGroups, AdminGroupCreate, AdminGroup, AdminGroupUpdate, AdminGroupDelete,
  AdminGroupMembers, AdminGroupMemberAdd, AdminGroupMemberRemove, AdminLockForceRelease, AdminLocks,
  AdminPermissions, AdminPermissionCreate, AdminPermissionResolveUser, AdminPermissionTest,
  AdminPermissionUpdate, AdminPermissionDelete, AdminRepoAdmins, AdminRepoAdminGrant, AdminRepoAdminRevoke,
  AdminBuildAccess, AdminBuildAccessGrant, AdminBuildAccessRevoke, AdminDashboard, AdminRepoFiles,
  AdminGcRun, AdminGcPreview, AdminNotifications, AdminNotificationsUpdate, AdminNotificationsTest,
  AdminObliterate, AdminActivityReport, AdminRules, AdminRulesReset, AdminRuleUpdate, AdminStorage,
  AdminWebhooks, AdminWebhookCreate, AdminWebhookUpdate, AdminWebhookDelete, AdminWebhookTest,
  AdminServerUpdate, AdminStats, AdminUserCreate, AdminUserUpdate, AdminUserDelete, AdminUserResetPassword,
  AdminUsers,
  // Server information
  ServerInfo,
};

enum class BodyKind : std::uint8_t { None, Json, Raw };
enum class QueryEncoding : std::uint8_t { Percent, Form, Fixed };
// The text of the ServerError a caller gives when the reply has no data.
enum class NoData : std::uint8_t { Unspecified, Returned, InResponse };

std::string_view no_data_text(NoData rule);  // "No data returned" / "No data in response"

struct QueryKey {
  std::string_view key;
  QueryEncoding encoding = QueryEncoding::Percent;
  bool required = false;
  std::string_view fixed{};  // the value of a Fixed key
};

inline constexpr std::size_t kMaxQueryKeys = 7;

// The most a reply held in memory may hold, by what the endpoint answers
// with: one record (a sign-in, a settings object, a status), a list (sized
// for 100,000 records of the largest kind), or file content the caller keeps
// in memory. A longer reply is refused ("reply body exceeds N bytes");
// a transfer that streams to a file is not held to it.
inline constexpr std::uint64_t kRecordReplyBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kListReplyBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kContentReplyBytes = kMaxMemoryReplyBytes;

struct EndpointInfo {
  Endpoint id;
  Method method;
  std::string_view path;  // "{}" = one path segment
  BodyKind body;
  TransferLimits limits;
  NoData no_data;
  std::array<QueryKey, kMaxQueryKeys> query{};
  std::size_t query_count = 0;
  std::uint64_t max_reply_bytes = kRecordReplyBytes;
};

std::span<const EndpointInfo> endpoint_table();
const EndpointInfo& endpoint_info(Endpoint endpoint);

// One path segment: a text or a number.
class Segment {
 public:
  Segment(std::string_view text) : text_(text) {}  // NOLINT: implicit on purpose
  Segment(const std::string& text) : text_(text) {}  // NOLINT
  Segment(const char* text) : text_(text) {}  // NOLINT
  Segment(std::int64_t number) : text_(std::to_string(number)) {}  // NOLINT
  Segment(std::int32_t number) : text_(std::to_string(number)) {}  // NOLINT
  Segment(std::uint64_t number) : text_(std::to_string(number)) {}  // NOLINT
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class EndpointCall {
 public:
  explicit EndpointCall(Endpoint endpoint, std::initializer_list<Segment> segments = {});

  EndpointCall& query(std::string_view key, std::string_view value);
  EndpointCall& query(std::string_view key, const std::string& value) { return query(key, std::string_view(value)); }
  EndpointCall& query(std::string_view key, const char* value) { return query(key, std::string_view(value)); }
  EndpointCall& query(std::string_view key, std::int64_t value) { return query(key, std::to_string(value)); }
  EndpointCall& query(std::string_view key, std::int32_t value) { return query(key, std::to_string(value)); }
  EndpointCall& query(std::string_view key, std::uint64_t value) { return query(key, std::to_string(value)); }
  EndpointCall& query(std::string_view key, bool value) { return query(key, std::string_view(value ? "true" : "false")); }
  // Only when the caller has the value.
  template <class V>
  EndpointCall& query(std::string_view key, const std::optional<V>& value) {
    if (value) query(key, *value);
    return *this;
  }

  [[nodiscard]] Endpoint endpoint() const { return endpoint_; }
  [[nodiscard]] const EndpointInfo& info() const { return endpoint_info(endpoint_); }
  // The path with its query, every value encoded; a NetworkError ("builder
  // error: ...") for a bad segment, a missing required value or a key the
  // endpoint does not take.
  [[nodiscard]] Result<std::string> path() const;

 private:
  Endpoint endpoint_;
  std::vector<std::string> segments_;
  std::vector<std::pair<std::string, std::string>> query_;
};

}  // namespace quarvell::api
