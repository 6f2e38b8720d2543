// Server records that the REST client reads for its own operations: the
// error body of a failed reply, the administration view of a repository,
// the progress of a resumable upload, the server's self-description, and
// the client's own lock row; plus the records of the generic requests
// (webhooks, groups, permissions, users, task cards, validation rules).
//
//   auto error = read_json<ApiError>(body);           // {"error":"..."}
//   auto repo = read_api_data<AdminRepoInfo>(body);  // none for null data
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/date_time.h"
#include "records/json_value.h"
#include "records/record.h"

namespace quarvell::records {

// The body of a failed reply as the server writes it. `code` is read but
// never shown.
struct ApiError {
  std::string error;
  std::optional<std::string> code;
  // Compares member by member, so a member added later takes part here without a change. It has no
  // part in `fields()` until it is listed there as well, and the two must be kept in step by hand.
  bool operator==(const ApiError&) const = default;
};

// The description is optional, so an absent one stays distinct from an empty text. Both times are
// plain strings, so the type itself does not check their form.
struct AdminRepoInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string storage_path;
  bool is_active = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AdminRepoInfo&) const = default;
};

// What the server holds of one file being uploaded in pieces.
struct UploadStatus {
  // A flag of its own: the record holds no total that `received` could be compared with, so
  // whether the upload is done must be read here.
  bool complete = false;
  std::uint64_t received = 0;
  bool operator==(const UploadStatus&) const = default;
};

// The reply of GET /api/server-info (no envelope).
struct ServerInfoJson {
  std::string version;
  std::string tls_mode;
  // May be none while `tls_mode` is plain text, so a known mode does not imply a fingerprint; test
  // this before reading it.
  std::optional<std::string> tls_fingerprint;
  bool operator==(const ServerInfoJson&) const = default;
};

// One lock as the client shows it; written only.
struct LockInfo {
  std::string path;
  std::string locked_by;
  // The two times of a lock are held as `DateTime`; the other records of this header keep theirs
  // as strings.
  DateTime acquired_at;
  DateTime expires_at;
  bool is_owned = false;
  bool operator==(const LockInfo&) const = default;
};

struct WebhookInfo {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string name;
  std::string url;
  std::string webhook_type;
  std::vector<std::string> events;
  bool enabled = false;
  // Held as a JSON value rather than a map of strings, so its shape must be checked before entries
  // are taken from it.
  JsonValue headers;
  // The underscore is needed because `template` is a reserved word; `RecordDef<WebhookInfo>`
  // supplies the JSON key. Two kinds of nothing are possible: no value at all, and a value that is
  // itself a JSON null.
  std::optional<JsonValue> template_;
  // None is distinct from the id 0, which is what the plain ids of this record start with.
  std::optional<std::int64_t> created_by;
  std::string created_at;
  std::string updated_at;
  bool operator==(const WebhookInfo&) const = default;
};

struct GroupInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  // A number of its own: the record carries no list of members from which it could be recounted.
  std::int64_t member_count = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const GroupInfo&) const = default;
};

struct PermissionInfo {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  // User and group are each an id and a name, and all four are independent optionals. The type
  // allows `user_id` 7 with no `username`, or a user beside a group, so test each one before
  // reading it.
  std::optional<std::int64_t> user_id;
  std::optional<std::string> username;
  std::optional<std::int64_t> group_id;
  std::optional<std::string> group_name;
  std::string path_pattern;
  std::string permission_level;
  // A number here, while `TaskCardInfo::priority` is text: the two share a name but cannot be
  // compared.
  std::int32_t priority = 0;
  std::string created_at;
  bool operator==(const PermissionInfo&) const = default;
};

struct AdminUserInfo {
  std::int64_t id = 0;
  std::string username;
  std::string email;
  std::string role;
  bool is_active = false;
  std::string created_at;
  // None and an empty string are different values; `created_at`, by contrast, has no way to say
  // that it is absent.
  std::optional<std::string> last_login_at;
  bool operator==(const AdminUserInfo&) const = default;
};

// Nested in `TaskCardInfo::assignees`, so a change to this record changes every task card that
// lists one.
struct TaskUser {
  std::int64_t id = 0;
  std::string username;
  bool operator==(const TaskUser&) const = default;
};

struct TaskCardInfo {
  std::int64_t id = 0;
  std::int64_t column_id = 0;
  std::string title;
  // A plain string, unlike the optional descriptions of repositories and groups: a card without a
  // description and one with an empty description look the same here.
  std::string description;
  std::string priority;
  std::vector<std::string> labels;
  std::int64_t creator_id = 0;
  std::string creator_name;
  // 32 bits wide, while the ids and `comment_count` have 64; a value taken from one of those needs
  // a range check before it is stored here.
  std::int32_t position = 0;
  std::optional<std::string> due_date;
  std::string origin;
  std::vector<TaskUser> assignees;
  std::vector<std::string> asset_links;
  std::vector<std::string> commit_links;
  std::int64_t comment_count = 0;
  // None stands for no cover, so the id need not reserve a number such as 0 for that case.
  std::optional<std::int64_t> cover_attachment_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const TaskCardInfo&) const = default;
};

struct ValidationRule {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string rule_key;
  bool enabled = false;
  std::string severity;
  // Not wrapped in an optional, unlike `WebhookInfo::template_`: absence is expressed by the JSON
  // value itself, so test the value for null before looking inside.
  JsonValue config;  // may be null
  std::string description;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ValidationRule&) const = default;
};


// Each specialization from here on gives a record its name and a tuple of its fields, in the order
// the struct declares them. `fields()` has a deduced return type, so its body must stay in the
// header, where callers can see it before they use it.
template <>
struct RecordDef<ApiError> {
  static constexpr std::string_view name = "ApiError";
  static auto fields() { return std::tuple{QUARVELL_FIELD(ApiError, error), QUARVELL_FIELD(ApiError, code)}; }
};
template <>
struct RecordDef<AdminRepoInfo> {
  static constexpr std::string_view name = "AdminRepoInfo";
  static auto fields() {
    using T = AdminRepoInfo;
    return std::tuple{QUARVELL_FIELD(T, id),        QUARVELL_FIELD(T, name),       QUARVELL_FIELD(T, description),
                      QUARVELL_FIELD(T, storage_path), QUARVELL_FIELD(T, is_active), QUARVELL_FIELD(T, created_at),
                      QUARVELL_FIELD(T, updated_at)};
  }
};
template <>
struct RecordDef<UploadStatus> {
  static constexpr std::string_view name = "UploadStatus";
  static auto fields() { return std::tuple{QUARVELL_FIELD(UploadStatus, complete), QUARVELL_FIELD(UploadStatus, received)}; }
};
template <>
struct RecordDef<ServerInfoJson> {
  static constexpr std::string_view name = "ServerInfoJson";
  static auto fields() {
    using T = ServerInfoJson;
    return std::tuple{QUARVELL_FIELD(T, version), QUARVELL_FIELD(T, tls_mode), QUARVELL_FIELD(T, tls_fingerprint)};
  }
};
// `reply_lock_info_list` hands a whole vector of these rows to `to_json`, so a field changed here
// changes the reply's rows.
template <>
struct RecordDef<LockInfo> {
  static constexpr std::string_view name = "LockInfo";
  static auto fields() {
    using T = LockInfo;
    return std::tuple{QUARVELL_FIELD(T, path), QUARVELL_FIELD(T, locked_by), QUARVELL_FIELD(T, acquired_at),
                      QUARVELL_FIELD(T, expires_at), QUARVELL_FIELD(T, is_owned)};
  }
};
template <>
struct RecordDef<WebhookInfo> {
  static constexpr std::string_view name = "WebhookInfo";
  static auto fields() {
    using T = WebhookInfo;
    // `template_` goes through `field` with its key written out: the macro is given only the
    // member's name, and that name ends in an underscore which the key must not have.
    return std::tuple{QUARVELL_FIELD(T, id),         QUARVELL_FIELD(T, repository_id), QUARVELL_FIELD(T, name),
                      QUARVELL_FIELD(T, url),        QUARVELL_FIELD(T, webhook_type),  QUARVELL_FIELD(T, events),
                      QUARVELL_FIELD(T, enabled),    QUARVELL_FIELD(T, headers),       field("template", &T::template_),
                      QUARVELL_FIELD(T, created_by), QUARVELL_FIELD(T, created_at),    QUARVELL_FIELD(T, updated_at)};
  }
};
template <>
struct RecordDef<GroupInfo> {
  static constexpr std::string_view name = "GroupInfo";
  static auto fields() {
    using T = GroupInfo;
    return std::tuple{QUARVELL_FIELD(T, id),           QUARVELL_FIELD(T, name),       QUARVELL_FIELD(T, description),
                      QUARVELL_FIELD(T, member_count), QUARVELL_FIELD(T, created_at), QUARVELL_FIELD(T, updated_at)};
  }
};
template <>
struct RecordDef<PermissionInfo> {
  static constexpr std::string_view name = "PermissionInfo";
  static auto fields() {
    using T = PermissionInfo;
    // Ten entries for the ten members. Each entry names its own member, so moving one changes the
    // order of the tuple but does not attach a value to the wrong member.
    return std::tuple{QUARVELL_FIELD(T, id),           QUARVELL_FIELD(T, repository_id),    QUARVELL_FIELD(T, user_id),
                      QUARVELL_FIELD(T, username),     QUARVELL_FIELD(T, group_id),         QUARVELL_FIELD(T, group_name),
                      QUARVELL_FIELD(T, path_pattern), QUARVELL_FIELD(T, permission_level), QUARVELL_FIELD(T, priority),
                      QUARVELL_FIELD(T, created_at)};
  }
};
template <>
struct RecordDef<AdminUserInfo> {
  static constexpr std::string_view name = "AdminUserInfo";
  static auto fields() {
    using T = AdminUserInfo;
    return std::tuple{QUARVELL_FIELD(T, id),        QUARVELL_FIELD(T, username),   QUARVELL_FIELD(T, email),
                      QUARVELL_FIELD(T, role),      QUARVELL_FIELD(T, is_active),  QUARVELL_FIELD(T, created_at),
                      QUARVELL_FIELD(T, last_login_at)};
  }
};
// Stands ahead of the task card that contains it: an explicit specialization must be declared
// before any use that would otherwise instantiate the general template. Keep that order when
// records are moved.
template <>
struct RecordDef<TaskUser> {
  static constexpr std::string_view name = "TaskUser";
  static auto fields() { return std::tuple{QUARVELL_FIELD(TaskUser, id), QUARVELL_FIELD(TaskUser, username)}; }
};
template <>
struct RecordDef<TaskCardInfo> {
  static constexpr std::string_view name = "TaskCardInfo";
  static auto fields() {
    using T = TaskCardInfo;
    // Eighteen entries for eighteen members. `assignees` is the one list whose elements are
    // records themselves, described by `RecordDef<TaskUser>`; the other lists hold strings.
    return std::tuple{QUARVELL_FIELD(T, id),           QUARVELL_FIELD(T, column_id),   QUARVELL_FIELD(T, title),
                      QUARVELL_FIELD(T, description),  QUARVELL_FIELD(T, priority),    QUARVELL_FIELD(T, labels),
                      QUARVELL_FIELD(T, creator_id),   QUARVELL_FIELD(T, creator_name), QUARVELL_FIELD(T, position),
                      QUARVELL_FIELD(T, due_date),     QUARVELL_FIELD(T, origin),      QUARVELL_FIELD(T, assignees),
                      QUARVELL_FIELD(T, asset_links),  QUARVELL_FIELD(T, commit_links), QUARVELL_FIELD(T, comment_count),
                      QUARVELL_FIELD(T, cover_attachment_id), QUARVELL_FIELD(T, created_at),
                      QUARVELL_FIELD(T, updated_at)};
  }
};
template <>
struct RecordDef<ValidationRule> {
  static constexpr std::string_view name = "ValidationRule";
  static auto fields() {
    using T = ValidationRule;
    // `config` is listed like any other member although its type is a free JSON value; the fields
    // around it have fixed types.
    return std::tuple{QUARVELL_FIELD(T, id),       QUARVELL_FIELD(T, repository_id), QUARVELL_FIELD(T, rule_key),
                      QUARVELL_FIELD(T, enabled),  QUARVELL_FIELD(T, severity),      QUARVELL_FIELD(T, config),
                      QUARVELL_FIELD(T, description), QUARVELL_FIELD(T, created_at), QUARVELL_FIELD(T, updated_at)};
  }
};


}  // namespace quarvell::records
