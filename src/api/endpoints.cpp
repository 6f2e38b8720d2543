/*
 * Holds the table of server endpoints and builds the path and query of a single call from it. Rows
 * are made at compile time by small helpers and lie in the order of the Endpoint enumeration, so a
 * lookup is a plain index. An EndpointCall collects path segments and query values without judging
 * them; path() then matches both against the row, encodes them and returns the finished text or a
 * builder error. Method, body kind, time limits and reply cap stay in the row for the sending code
 * to read.
 */
#include "api/endpoints.h"

#include "api/url.h"

namespace quarvell::api {

namespace {

using std::chrono::seconds;
using M = Method;
using B = BodyKind;
using N = NoData;
using E = Endpoint;

// The first value bounds the whole request and the second the time without a byte. Zero switches a
// limit off, so ordinary calls get 120 s in all and no stall limit.
constexpr TransferLimits kDefault{seconds(120), seconds(0)};
// Finalising an upload makes the server assemble the file.
constexpr TransferLimits kFinalize{seconds(600), seconds(0)};
// Applies to the upload of a task attachment; the row that downloads one keeps the default limit
// of 120 s.
constexpr TransferLimits kAttachment{seconds(300), seconds(0)};
// Content transfers may be gigabytes on a slow link: no whole-request
// limit, only a stall limit (no byte for 120 s).
constexpr TransferLimits kTransfer{seconds(0), seconds(120)};

// A key the caller must supply through query(), or path() fails. An empty value counts as supplied
// and is written as the key followed by a bare equals sign.
constexpr QueryKey req(std::string_view key) { return {key, QueryEncoding::Percent, true, {}}; }
// A key that is left out of the address when the caller gave no value for it. A given empty value
// is still sent, which the server can tell apart from an absent key.
constexpr QueryKey opt(std::string_view key) { return {key, QueryEncoding::Percent, false, {}}; }
// Optional like opt, but the value goes through form_encode instead of percent_encode, so
// exchanging the two helpers changes the bytes that are sent.
constexpr QueryKey form(std::string_view key) { return {key, QueryEncoding::Form, false, {}}; }
// The value belongs to the row and goes out on every call; a caller who names the key gets an
// error from path(). It is written without encoding, so it must already be valid in a query, as
// "true" and "50" are.
constexpr QueryKey fixed(std::string_view key, std::string_view value) {
  return {key, QueryEncoding::Fixed, true, value};
}

// The trailing keys keep their written order, which is also their order in the address. A row with
// keys has to spell out the no-data rule and the limits as well, because default arguments can
// only be left out from the right.
template <class... Q>
constexpr EndpointInfo row(E id, M method, std::string_view path, B body, N no_data = N::Unspecified,
                           TransferLimits limits = kDefault, Q... keys) {
  // The key count is stored beside the keys because path() walks exactly that many entries. The
  // reply cap keeps its default here; list() and content() replace it on the copy they return.
  return EndpointInfo{id, method, path, body, limits, no_data, {keys...}, sizeof...(keys)};
}

// Replies that are lists, and content kept in memory.
constexpr EndpointInfo list(EndpointInfo info) {
  info.max_reply_bytes = kListReplyBytes;
  return info;
}
// Wraps the rows that return file bytes, such as a file revision, a build file or an attachment,
// so that they get the content cap and not the one for lists.
constexpr EndpointInfo content(EndpointInfo info) {
  info.max_reply_bytes = kContentReplyBytes;
  return info;
}

// Each {} takes one segment, from left to right, so "/api/tasks/{}/columns/{}" needs exactly two.
// Several rows may share a method and path and differ in their keys: FilesHistory asks the caller
// for limit and offset, while FilesFileHistory asks for a path and sends limit=50 itself. The body
// kind is binding, since ApiClient refuses a call whose body is of another kind. A new row goes at
// the position of its enumerator.
constexpr EndpointInfo kTable[] = {
    row(E::AuthChangePassword, M::Post, "/api/auth/change-password", B::Json),
    row(E::AuthLogin, M::Post, "/api/auth/login", B::Json),
    row(E::AuthRefresh, M::Post, "/api/auth/refresh", B::None),

    list(row(E::RepositoriesList, M::Get, "/api/repositories", B::None)),
    row(E::RepositoryCreate, M::Post, "/api/repositories", B::Json, N::InResponse),
    row(E::RepositoryUpdate, M::Put, "/api/repositories/{}", B::Json, N::InResponse),
    row(E::RepositoryDelete, M::Delete, "/api/repositories/{}", B::None),
    row(E::RepositoryRestore, M::Post, "/api/repositories/{}/restore", B::None, N::InResponse),
    list(row(E::RepositoriesListAll, M::Get, "/api/repositories", B::None, N::Unspecified, kDefault,
        fixed("include_inactive", "true"))),

    list(row(E::FilesActivity, M::Get, "/api/files/{}/activity", B::None, N::Returned)),
    list(row(E::FilesActivityCalendar, M::Get, "/api/files/{}/activity-calendar", B::None, N::Unspecified, kDefault,
        opt("since"), opt("user"))),
    list(row(E::FilesCheckout, M::Post, "/api/files/{}/checkout", B::Json)),
    list(row(E::FilesChunksExists, M::Post, "/api/files/{}/chunks/exists", B::Json)),
    row(E::FilesChunkPut, M::Put, "/api/files/{}/chunks/{}", B::Raw, N::Unspecified, kTransfer),
    list(row(E::FilesCommit, M::Post, "/api/files/{}/commit", B::Json)),
    content(row(E::FilesContent, M::Get, "/api/files/{}/content", B::None, N::Unspecified, kTransfer, req("path"))),
    content(row(E::FilesContentRevision, M::Get, "/api/files/{}/content", B::None,
        N::Unspecified, kTransfer, req("path"),
        req("revision"))),
    list(row(E::FilesDeletions, M::Get, "/api/files/{}/deletions", B::None)),
    list(row(E::FilesHeatmap, M::Get, "/api/files/{}/heatmap", B::None)),
    list(row(E::FilesHeatmapSince, M::Get, "/api/files/{}/heatmap", B::None, N::Unspecified, kDefault, req("since"))),
    list(row(E::FilesHistory, M::Get, "/api/files/{}/history", B::None, N::Unspecified, kDefault, req("limit"),
        req("offset"))),
    list(row(E::FilesFileHistory, M::Get, "/api/files/{}/history", B::None, N::Unspecified, kDefault, req("path"),
        fixed("limit", "50"))),
    list(row(E::FilesList, M::Get, "/api/files/{}/list", B::None, N::Unspecified, kDefault, fixed("limit", "100000"))),
    list(row(E::FilesSnapshot, M::Get, "/api/files/{}/snapshot", B::None,
        N::Unspecified, kDefault, req("commit_hash"))),
    list(row(E::FilesStatus, M::Post, "/api/files/{}/status", B::Json)),
    list(row(E::FilesSync, M::Get, "/api/files/{}/sync", B::None, N::Unspecified, kDefault, req("since_revision"))),
    list(row(E::FilesTemplates, M::Get, "/api/files/{}/templates", B::None)),
    list(row(E::FilesTimeline, M::Get, "/api/files/{}/timeline", B::None, N::Returned, kDefault, req("page"),
        req("page_size"), opt("user"), opt("path_prefix"))),

    list(row(E::LocksRelease, M::Post, "/api/locks/{}/release", B::Json)),
    list(row(E::LocksStatus, M::Get, "/api/locks/{}/status", B::None)),

    list(row(E::BuildsList, M::Get, "/api/builds", B::None)),
    row(E::BuildsFinalizeUpload, M::Post, "/api/builds/{}/finalize-upload", B::None, N::Returned, kFinalize,
        req("hash")),
    row(E::BuildsPublish, M::Post, "/api/builds/{}/publish", B::Json, N::Returned),
    row(E::BuildsUploadChunk, M::Post, "/api/builds/{}/upload-chunk", B::Raw, N::Returned, kTransfer, req("hash"),
        req("offset")),
    row(E::BuildsUploadStatus, M::Get, "/api/builds/{}/upload-status", B::None, N::Returned, kDefault, req("hash")),
    content(row(E::BuildsFile, M::Get, "/api/builds/{}/{}/file", B::None, N::Unspecified, kTransfer, req("path"))),
    list(row(E::BuildsManifest, M::Get, "/api/builds/{}/{}/manifest", B::None, N::Returned)),
    list(row(E::BuildsListForRepo, M::Get, "/api/builds/{}", B::None, N::Unspecified, kDefault, opt("platform"))),

    content(row(E::BinariesFile, M::Get, "/api/binaries/{}/file", B::None, N::Unspecified, kTransfer, req("hash"))),
    row(E::BinariesFinalizeUpload, M::Post, "/api/binaries/{}/finalize-upload", B::None, N::Returned, kFinalize,
        req("hash")),
    row(E::BinariesHeadCodeCommit, M::Get, "/api/binaries/{}/head-code-commit", B::None),
    row(E::BinariesLatest, M::Get, "/api/binaries/{}/latest", B::None, N::Unspecified, kDefault, req("platform")),
    row(E::BinariesPublish, M::Post, "/api/binaries/{}/publish", B::Json, N::Returned),
    row(E::BinariesUploadChunk, M::Post, "/api/binaries/{}/upload-chunk", B::Raw, N::Returned, kTransfer,
        req("hash"), req("offset")),
    row(E::BinariesUploadStatus, M::Get, "/api/binaries/{}/upload-status", B::None, N::Returned, kDefault,
        req("hash")),

    row(E::DistributionLinkCreate, M::Post, "/api/distribution/links", B::Json, N::Returned),
    row(E::DistributionLinkUpdate, M::Put, "/api/distribution/links/{}", B::Json),
    row(E::DistributionLinkDelete, M::Delete, "/api/distribution/links/{}", B::None),
    list(row(E::DistributionLinkHistory, M::Get, "/api/distribution/links/{}/history", B::None)),
    row(E::DistributionLinkPublish, M::Post, "/api/distribution/links/{}/publish", B::None, N::Returned),
    row(E::DistributionLinkStatus, M::Get, "/api/distribution/links/{}/status", B::None, N::Returned),
    list(row(E::DistributionLinks, M::Get, "/api/distribution/links", B::None,
        N::Unspecified, kDefault, opt("repo_id"))),

    list(row(E::TasksAssignableUsers, M::Get, "/api/tasks/{}/assignable-users", B::None)),
    row(E::TaskAttachmentDelete, M::Delete, "/api/tasks/{}/attachments/{}", B::None),
    content(row(E::TaskAttachmentContent, M::Get, "/api/tasks/{}/attachments/{}/content", B::None)),
    row(E::TaskAttachmentCover, M::Put, "/api/tasks/{}/attachments/{}/cover", B::None),
    list(row(E::TasksBoard, M::Get, "/api/tasks/{}/board", B::None, N::Returned)),
    row(E::TaskColumnCreate, M::Post, "/api/tasks/{}/columns", B::Json, N::Returned),
    row(E::TaskColumnUpdate, M::Put, "/api/tasks/{}/columns/{}", B::Json),
    row(E::TaskColumnDelete, M::Delete, "/api/tasks/{}/columns/{}", B::None),
    row(E::TaskCreate, M::Post, "/api/tasks/{}/tasks", B::Json, N::Returned),
    row(E::TaskUpdate, M::Put, "/api/tasks/{}/tasks/{}", B::Json, N::Returned),
    row(E::TaskDelete, M::Delete, "/api/tasks/{}/tasks/{}", B::None),
    row(E::TaskAssignees, M::Put, "/api/tasks/{}/tasks/{}/assignees", B::Json, N::Returned),
    list(row(E::TaskAttachments, M::Get, "/api/tasks/{}/tasks/{}/attachments", B::None)),
    row(E::TaskAttachmentUpload, M::Post, "/api/tasks/{}/tasks/{}/attachments", B::Raw, N::Returned, kAttachment,
        form("filename"), form("mime")),
    list(row(E::TaskComments, M::Get, "/api/tasks/{}/tasks/{}/comments", B::None)),
    row(E::TaskCommentAdd, M::Post, "/api/tasks/{}/tasks/{}/comments", B::Json, N::Returned),
    row(E::TaskLinkAdd, M::Post, "/api/tasks/{}/tasks/{}/links", B::Json, N::Returned),
    row(E::TaskLinkRemove, M::Delete, "/api/tasks/{}/tasks/{}/links", B::Json, N::Returned),

    row(E::CommentCreate, M::Post, "/api/comments/{}/comments", B::Json, N::Returned),
    list(row(E::Comments, M::Get, "/api/comments/{}/comments", B::None, N::Unspecified, kDefault, req("commit_hash"))),
    row(E::ReviewSubmit, M::Post, "/api/comments/{}/reviews", B::Json, N::Returned),
    list(row(E::Reviews, M::Get, "/api/comments/{}/reviews", B::None, N::Unspecified, kDefault, req("commit_hash"))),

    row(E::NotificationsCount, M::Get, "/api/watchlist/notifications/count", B::None, N::Returned),
    row(E::NotificationsRead, M::Post, "/api/watchlist/notifications/read", B::Json),
    list(row(E::Notifications, M::Get, "/api/watchlist/notifications", B::None, N::Unspecified, kDefault, req("limit"),
        req("offset"), req("unread_only"))),
    list(row(E::Watches, M::Get, "/api/watchlist/{}/watchlist", B::None)),
    row(E::WatchAdd, M::Post, "/api/watchlist/{}/watchlist", B::Json, N::Returned),
    row(E::WatchRemove, M::Delete, "/api/watchlist/{}/watchlist/{}", B::None),

    list(row(E::AdminAudit, M::Get, "/api/admin/audit", B::None, N::InResponse, kDefault, opt("page"), opt("per_page"),
        opt("user_id"), opt("action"), opt("entity_type"), opt("from"), opt("to"))),
    list(row(E::AdminGroups, M::Get, "/api/admin/groups", B::None)),
    row(E::AdminGroupCreate, M::Post, "/api/admin/groups", B::Json, N::InResponse),
    row(E::AdminGroup, M::Get, "/api/admin/groups/{}", B::None, N::InResponse),
    row(E::AdminGroupUpdate, M::Put, "/api/admin/groups/{}", B::Json, N::InResponse),
    row(E::AdminGroupDelete, M::Delete, "/api/admin/groups/{}", B::None),
    list(row(E::AdminGroupMembers, M::Get, "/api/admin/groups/{}/members", B::None)),
    row(E::AdminGroupMemberAdd, M::Post, "/api/admin/groups/{}/members", B::Json),
    row(E::AdminGroupMemberRemove, M::Delete, "/api/admin/groups/{}/members/{}", B::None),
    row(E::AdminLockForceRelease, M::Post, "/api/admin/locks/{}/force-release", B::None),
    list(row(E::AdminLocks, M::Get, "/api/admin/locks", B::None,
        N::Unspecified, kDefault, opt("repo_id"), opt("user_id"))),
    list(row(E::AdminPermissions, M::Get, "/api/admin/permissions/{}", B::None)),
    row(E::AdminPermissionCreate, M::Post, "/api/admin/permissions/{}", B::Json, N::InResponse),
    row(E::AdminPermissionResolveUser, M::Post, "/api/admin/permissions/{}/resolve-user", B::Json, N::InResponse),
    row(E::AdminPermissionTest, M::Post, "/api/admin/permissions/{}/test", B::Json, N::InResponse),
    row(E::AdminPermissionUpdate, M::Put, "/api/admin/permissions/{}/{}", B::Json, N::InResponse),
    row(E::AdminPermissionDelete, M::Delete, "/api/admin/permissions/{}/{}", B::None),
    list(row(E::AdminRepoAdmins, M::Get, "/api/admin/repositories/{}/admins", B::None)),
    row(E::AdminRepoAdminGrant, M::Post, "/api/admin/repositories/{}/admins", B::Json, N::InResponse),
    row(E::AdminRepoAdminRevoke, M::Delete, "/api/admin/repositories/{}/admins/{}", B::None),
    list(row(E::AdminBuildAccess, M::Get, "/api/admin/repositories/{}/build-access", B::None)),
    row(E::AdminBuildAccessGrant, M::Post, "/api/admin/repositories/{}/build-access", B::Json, N::InResponse),
    row(E::AdminBuildAccessRevoke, M::Delete, "/api/admin/repositories/{}/build-access/{}", B::None),
    list(row(E::AdminDashboard, M::Get, "/api/admin/repositories/{}/dashboard", B::None, N::Returned)),
    list(row(E::AdminRepoFiles, M::Get, "/api/admin/repositories/{}/files", B::None, N::Unspecified, kDefault,
        req("include_deleted"), opt("path"))),
    list(row(E::AdminGcRun, M::Post, "/api/admin/repositories/{}/gc", B::Json, N::Returned)),
    list(row(E::AdminGcPreview, M::Get, "/api/admin/repositories/{}/gc/preview", B::None, N::Returned, kDefault,
        req("retention_days"), req("min_revisions_to_keep"))),
    row(E::AdminNotifications, M::Get, "/api/admin/repositories/{}/notifications", B::None, N::InResponse),
    row(E::AdminNotificationsUpdate, M::Put, "/api/admin/repositories/{}/notifications", B::Json, N::InResponse),
    row(E::AdminNotificationsTest, M::Post, "/api/admin/repositories/{}/notifications/test", B::None, N::InResponse),
    list(row(E::AdminObliterate, M::Post, "/api/admin/repositories/{}/obliterate", B::Json, N::InResponse)),
    list(row(E::AdminActivityReport, M::Get, "/api/admin/repositories/{}/reports/activity", B::None,
        N::Returned, kDefault,
        opt("from"), opt("to"))),
    list(row(E::AdminRules, M::Get, "/api/admin/repositories/{}/rules", B::None)),
    row(E::AdminRulesReset, M::Post, "/api/admin/repositories/{}/rules/reset", B::None),
    row(E::AdminRuleUpdate, M::Put, "/api/admin/repositories/{}/rules/{}", B::Json, N::InResponse),
    list(row(E::AdminStorage, M::Get, "/api/admin/repositories/{}/storage", B::None, N::Returned)),
    list(row(E::AdminWebhooks, M::Get, "/api/admin/repositories/{}/webhooks", B::None)),
    row(E::AdminWebhookCreate, M::Post, "/api/admin/repositories/{}/webhooks", B::Json, N::Returned),
    row(E::AdminWebhookUpdate, M::Put, "/api/admin/repositories/{}/webhooks/{}", B::Json, N::Returned),
    row(E::AdminWebhookDelete, M::Delete, "/api/admin/repositories/{}/webhooks/{}", B::None),
    row(E::AdminWebhookTest, M::Post, "/api/admin/repositories/{}/webhooks/{}/test", B::None),
    row(E::AdminServerUpdate, M::Post, "/api/admin/server/update", B::None),
    row(E::AdminStats, M::Get, "/api/admin/stats", B::None, N::InResponse),
    row(E::AdminUserCreate, M::Post, "/api/admin/users", B::Json, N::InResponse),
    row(E::AdminUserUpdate, M::Put, "/api/admin/users/{}", B::Json, N::InResponse),
    row(E::AdminUserDelete, M::Delete, "/api/admin/users/{}", B::None),
    row(E::AdminUserResetPassword, M::Post, "/api/admin/users/{}/reset-password", B::Json),
    list(row(E::AdminUsers, M::Get, "/api/admin/users", B::None,
        N::Unspecified, kDefault, opt("role"), opt("is_active"),
        opt("search"))),

    row(E::ServerInfo, M::Get, "/api/server-info", B::None),
};

// Compares each row's id with its index during compilation. endpoint_info() depends on this, as it
// indexes without searching: two swapped rows would send one endpoint's call with the other's
// method and path.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "endpoint rows must follow the enumeration");
// The order check walks only the rows that exist and would accept a table that stops early. This
// ties the length to the last enumerator, so ServerInfo must stay last in the enumeration and a
// new endpoint goes before it.
static_assert(std::size(kTable) == static_cast<std::size_t>(E::ServerInfo) + 1);

// Reports a wrongly built call in the form of a failed transfer, with the given text as its single
// cause. Callers of path() can therefore pass it on like any other network error.
AppError builder(std::string cause) { return network_error(HttpFailure{FailureKind::Builder, {}, {std::move(cause)}}); }

}  // namespace

// A row that names no rule gets the same words as Returned. The switch has no default label, so a
// compiler can warn when an enumerator is added without a case; the return after it covers a value
// outside the enumeration.
std::string_view no_data_text(NoData rule) {
  switch (rule) {
    case NoData::InResponse: return "No data in response";
    case NoData::Returned:
    case NoData::Unspecified: return "No data returned";
  }
  return "No data returned";
}

// The span points at static storage and stays valid for the whole run. A row's index in it equals
// the number of its enumerator.
std::span<const EndpointInfo> endpoint_table() { return kTable; }

// There is no range check at run time; the two compile-time checks above make the index valid for
// the enumerators up to ServerInfo. The reference is to a static row, so it may be kept.
const EndpointInfo& endpoint_info(Endpoint endpoint) { return kTable[static_cast<std::size_t>(endpoint)]; }

// Stores the segments as plain text. A wrong number of them, or an empty one, is not noticed here
// but when path() is called.
EndpointCall::EndpointCall(Endpoint endpoint, std::initializer_list<Segment> segments) : endpoint_(endpoint) {
  for (const Segment& s : segments) segments_.push_back(s.text());
}

// Copies both texts, so the caller's views need not outlive the call, and returns the object
// itself so that several values can be chained. The order of the calls has no effect on the
// address.
EndpointCall& EndpointCall::query(std::string_view key, std::string_view value) {
  query_.emplace_back(std::string(key), std::string(value));
  return *this;
}

// Works in three steps: fill the placeholders, refuse keys the row does not accept, then write the
// query. FilesHistory with segment "7", limit 20 and offset 40 gives
// "/api/files/7/history?limit=20&offset=40". The stored call is not changed, so repeated calls
// give the same result.
Result<std::string> EndpointCall::path() const {
  const EndpointInfo& row = info();
  std::string out;
  std::size_t next = 0;
  std::string_view rest = row.path;
  // The search runs on what is left of the template, not on the text built so far, so a segment
  // that itself contains "{}" is never taken for a placeholder.
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out.append(rest.substr(0, at));
    rest.remove_prefix(at + 2);
    // Tested before the segment is read, since the index would otherwise run past the end of the
    // list.
    if (next >= segments_.size()) return std::unexpected(builder("missing path segment in " + std::string(row.path)));
    const std::string& segment = segments_[next++];
    // An empty or dot segment would make the URL name another resource.
    if (segment.empty() || segment == "." || segment == "..")
      return std::unexpected(builder("invalid path segment \"" + segment + "\""));
    // Encoded only after the checks above, which have to see the caller's raw text.
    out += percent_encode(segment);
  }
  // Adds what follows the last placeholder, such as "/history"; for a template without
  // placeholders this is the whole path.
  out.append(rest);
  // Surplus segments are an error and are not dropped: an id passed to RepositoriesList by mistake
  // would otherwise quietly fetch the whole list.
  if (next != segments_.size()) return std::unexpected(builder("too many path segments for " + std::string(row.path)));

  for (const auto& [key, value] : query_) {
    // A key is accepted only if the row has it and leaves its value to the caller. Passing limit
    // to FilesList is refused, because that row fixes it at 100000 and the caller's number would
    // have no effect.
    bool known = false;
    for (std::size_t k = 0; k < row.query_count; ++k)
      known = known || (row.query[k].key == key && row.query[k].encoding != QueryEncoding::Fixed);
    if (!known) return std::unexpected(builder("unexpected query key \"" + key + "\" for " + std::string(row.path)));
  }
  // Changes to an ampersand only once a key has really been written, so skipping an optional first
  // key still leaves a question mark before the next one.
  char separator = '?';
  // Walks the row's keys and not the caller's pairs, so the same values give the same address in
  // whatever order they were added.
  for (std::size_t k = 0; k < row.query_count; ++k) {
    const QueryKey& key = row.query[k];
    std::optional<std::string> value;
    if (key.encoding == QueryEncoding::Fixed) {
      value = std::string(key.fixed);
    } else {
      // The search does not stop at the first match, so when a key was given twice the later value
      // wins and the key is still written once.
      for (const auto& [name, given] : query_) {
        if (name == key.key) value = key.encoding == QueryEncoding::Form ? form_encode(given) : percent_encode(given);
      }
    }
    if (!value) {
      // A fixed key cannot end up here, as its value was set from the row above; only a key left
      // to the caller can be missing.
      if (key.required) return std::unexpected(builder("missing query value \"" + std::string(key.key) + "\""));
      continue;
    }
    out.push_back(separator);
    separator = '&';
    // The key is copied as it stands in the row, so key names in the table must not need encoding.
    out += key.key;
    out.push_back('=');
    out += *value;
  }
  return out;
}

}  // namespace quarvell::api
