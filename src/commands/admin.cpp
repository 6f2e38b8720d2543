// The administration commands, one row each, and the three that are more
// than one call: obliteration in batches, the server-update check (the
// server and the vendor's manifest) and the version comparison it rests on.
#include <spdlog/spdlog.h>

#include <charconv>

#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/http_error.h"
#include "commands/helpers.h"
#include "commands/server_rows.h"
#include "commands/server_version.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/event_sink.h"
#include "records/admin_records.h"
#include "records/collab_records.h"
#include "records/server_records.h"

namespace quarvell::commands::server {

namespace {

using namespace records;

spdlog::logger& admin_log() { return target_logger("quarvell::commands::admin"); }

// Paths per request. The batch count, the slice bounds and the progress figures are all worked out
// from it: 1,200 paths go out as 500, 500 and 200.
constexpr std::size_t kObliterateBatch = 500;

// Sends the paths one batch after another and adds up the counts the server returns. The first
// failure ends the run and is returned instead of a result. Batches answered before it stay done
// on the server, and their counts remain visible only in the progress events and the log.
Outcome obliterate_files(const CommandSpec& spec, const Call& call) {
  auto ready = prepare(spec, call);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const api::ApiClient& client = ready->client;

  // A reference into `ready`, not a copy; the iterators taken in the loop point into it too, so
  // `ready` has to stay alive and unmoved until the last batch is sent.
  const std::vector<std::string>& paths = ready->args["paths"].texts;
  const std::uint64_t total = paths.size();
  // Division rounded up, so a part batch still counts: 1,000 paths give 1499 / 500 = 2, 1,001 give
  // 1500 / 500 = 3, and an empty list gives 499 / 500 = 0.
  const std::uint64_t batches = (total + kObliterateBatch - 1) / kObliterateBatch;
  ObliterateProgress progress{0, batches, 0, total, 0, 0, 0};
  // Sends the running totals as they stand at the call. A caller that passes no event sink gets
  // the same work done without progress reports.
  const auto emit = [&] {
    if (call.events != nullptr) call.events->emit("obliterate-progress", to_json(progress));
  };
  const api::EndpointInfo& info = api::endpoint_info(spec.endpoint);
  // With no paths the loop does not run: no request is sent, and the caller gets the closing event
  // and a result of three zeros.
  for (std::uint64_t k = 0; k < batches; ++k) {
    // `k` counts from 0 for the offsets, while the reported batch counts from 1. The event goes
    // out before the request, so `files_processed` covers the batches already finished: for the
    // second batch it reads 500.
    progress.batch = k + 1;
    progress.files_processed = k * kObliterateBatch;
    emit();
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(k * kObliterateBatch);
    // The end is cut to the list's length, since a last batch that is not full would otherwise run
    // past it. With 1,200 paths and `k` = 2 the slice is 1000 to 1200, not 1500.
    const auto last = paths.begin() + static_cast<std::ptrdiff_t>(std::min(total, (k + 1) * kObliterateBatch));
    auto reply = client.send_to_address(info.method, ready->target,
                                        api::RequestBody::json(to_json(PathsRequest{{first, last}})),
                                        {.limits = info.limits, .max_reply_bytes = info.max_reply_bytes});
    if (!reply) return std::unexpected(failed(std::move(reply.error())));
    // The reply has two layers: the outer result says whether the body could be read, the inner
    // optional whether it carried data. Both are tested before the double dereference below, and a
    // missing `data` becomes an error with the endpoint's own text.
    auto data = read_api_data<ObliterateResult>(reply->body);
    if (!data) return std::unexpected(failed(api::decode_error(data.error())));
    if (!*data) return std::unexpected(failed(server_error(std::string(api::no_data_text(info.no_data)))));
    const ObliterateResult& done = **data;
    // These are the server's counts, kept apart from `files_processed`, which counts paths sent.
    // Nothing here requires the two to agree.
    progress.files_deleted += done.files_deleted;
    progress.revisions_deleted += done.revisions_deleted;
    progress.chunks_deleted += done.chunks_deleted;
    admin_log().info("Obliterate batch {}/{}: {} files deleted", k + 1, batches, done.files_deleted);
  }
  // The events in the loop precede their batches, so the last one still shows the final batch as
  // open. This one closes the run: for 1,200 paths it reports batch 3 of 3 and 1,200 of 1,200.
  progress.batch = batches;
  progress.files_processed = total;
  emit();
  return to_json(ObliterateResult{progress.files_deleted, progress.revisions_deleted, progress.chunks_deleted});
}

// Makes two requests of unequal weight. Without the server's own version there is nothing to
// compare, so a failure there is the command's error. A failure to get the manifest is logged and
// reported inside a normal reply through `check_failed`.
Outcome check_update(const CommandSpec& spec, const Call& call) {
  auto ready = prepare(spec, call);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const api::ApiClient& client = ready->client;
  std::string manifest_url;
  std::string extra_roots;
  {
    // The lock is held just long enough to copy the two strings, so neither request below keeps
    // other commands waiting for the state.
    auto s = call.state->read();
    manifest_url = s->release_host + "/downloads/server/manifest.json";
    extra_roots = s->release_host_extra_roots;
  }

  // What the server says of itself: no token, and no status test.
  api::HttpRequest ask;
  // The request is built by hand from the client's address and engine instead of going through
  // `send_to_address`. Whatever the status, the body is parsed, and a body that does not fit
  // `ServerSelfInfo` ends the command with a network error.
  ask.url = client.address_of(ready->target);
  ask.max_body_bytes = api::endpoint_info(spec.endpoint).max_reply_bytes;
  api::HttpResult answer = client.http()->perform(std::move(ask));
  if (!answer) return std::unexpected(failed(api::brief_network_error(answer.error())));
  auto info = read_json<ServerSelfInfo>(answer->body);
  if (!info) return std::unexpected(failed(network_error(api::decode_failure(info.error()).headline())));

  // Starts from the answer for a manifest that could not be read: the latest version equals the
  // current one, no update is offered and `check_failed` is true. The block after the manifest
  // fetch corrects these fields when there is something to correct them with.
  ServerUpdateCheck check{info->version, info->version, false, info->update_status, true};
  // Called on the spot, so that each way of failing can log its own reason and leave with
  // `nullopt` without ending the command.
  auto manifest = [&]() -> std::optional<ServerReleaseManifest> {
    // A client separate from the one bound to the user's server; it takes the extra root
    // certificates copied from the state above.
    auto feed = api::public_http_client({.extra_root_pem = extra_roots});
    if (!feed) {
      admin_log().warn("server-update check: manifest fetch failed: {}", log_escape(error_message(feed.error())));
      return std::nullopt;
    }
    api::HttpRequest get;
    get.url = manifest_url;
    get.max_body_bytes = api::kRecordReplyBytes;
    api::HttpResult got = (*feed)->perform(std::move(get));
    if (!got) {
      // The two branches differ in the log text alone: a `Body` failure is logged as a failed
      // read, other kinds as a failed fetch. Both count as no manifest.
      if (got.error().kind == api::FailureKind::Body)
        admin_log().warn("server-update check: manifest read failed: {}", log_escape(got.error().describe()));
      else
        admin_log().warn("server-update check: manifest fetch failed: {}", log_escape(got.error().describe()));
      return std::nullopt;
    }
    // `text` owns the bytes and `rest` is a view into it, so `text` must outlive the parse. Byte
    // order marks at the start are skipped, several in a row too, by moving the view forward three
    // bytes at a time.
    std::string text = utf8_lossy(got->body);
    std::string_view rest = text;
    while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    auto parsed = read_json<ServerReleaseManifest>(rest);
    if (!parsed) {
      admin_log().warn("server-update check: manifest parse failed: {}", log_escape(parsed.error().message));
      return std::nullopt;
    }
    return std::move(*parsed);
  }();
  if (manifest) {
    check.latest = manifest->version;
    check.check_failed = false;
    // Compared as numbers, because as text "1.10.0" would sort before "1.9.3". A manifest version
    // that cannot be read at all becomes 0.0.0 and so never counts as an update. A suffix after
    // the third number has no weight: "2.1.0-rc1" and "2.1.0" are equal here.
    check.update_available = parse_version_triplet(check.latest) > parse_version_triplet(check.current);
  }
  return to_json(check);
}

// The `data` text as a JSON string; an empty one when there is none.
Result<std::string> text_or_empty(std::string_view body, std::string_view) {
  // A reply without `data` is a success here, unlike in `obliterate_files`, where it is an error.
  // An unreadable body still fails. The result is quoted JSON, so the empty case yields a pair of
  // quotes and not an empty reply.
  auto data = read_api_data<std::string>(body);
  if (!data) return std::unexpected(api::decode_error(data.error()));
  return to_json(data->value_or(std::string()));
}

// Shared by the rows for one repository. It stands above the table because the objects of one
// source file are initialised from top to bottom and the rows copy it.
const Arg kRepo = id("repoId");

// One row per command. In `.keys` and `.query` the first string is the name sent to the server and
// the second names an entry of the same row's `.args`, so renaming an argument means changing both
// places. A second parameter to `optional` is the default, written as text, such as "90". A row
// has either a `.reply` converter or a `.handler` that does the whole work. The designated
// initialisers must keep the order in which the struct declares its fields.
const CommandSpec kAdminCommands[] = {
    // Users
    {.name = "admin_create_user",
     .endpoint = E::AdminUserCreate,
     .guard = Guard::Admin,
     .args = {text("username"), text("email"), text("password"), text("role")},
     .body = BodyStyle::Complete,
     .keys = {{"email", "email"}, {"password", "password"}, {"role", "role"}, {"username", "username"}},
     .reply = record<AdminUserInfo>},
    {.name = "admin_update_user",
     .endpoint = E::AdminUserUpdate,
     .guard = Guard::Admin,
     .args = {id("userId"), optional(text("email")), optional(text("role")), optional(flag("isActive"))},
     .body = BodyStyle::Complete,
     .keys = {{"email", "email"}, {"is_active", "isActive"}, {"role", "role"}},
     .reply = record<AdminUserInfo>},
    {.name = "admin_reset_password",
     .endpoint = E::AdminUserResetPassword,
     .guard = Guard::Admin,
     .args = {id("userId"), text("newPassword")},
     .body = BodyStyle::Complete,
     .keys = {{"new_password", "newPassword"}},
     .reply = nothing},
    {.name = "admin_delete_user",
     .endpoint = E::AdminUserDelete,
     .guard = Guard::Admin,
     .args = {id("userId")},
     .reply = nothing},
    {.name = "admin_list_users",
     .endpoint = E::AdminUsers,
     .guard = Guard::Admin,
     .args = {optional(text("role")), optional(flag("isActive")), optional(text("search"))},
     .query = {{"role", "role"}, {"is_active", "isActive"}, {"search", "search"}},
     .reply = list<AdminUserInfo>},
    // Groups
    {.name = "admin_list_groups", .endpoint = E::AdminGroups, .guard = Guard::Admin, .reply = list<GroupInfo>},
    {.name = "admin_create_group",
     .endpoint = E::AdminGroupCreate,
     .guard = Guard::Admin,
     .args = {text("name"), optional(text("description"))},
     .body = BodyStyle::Complete,
     .keys = {{"description", "description"}, {"name", "name"}},
     .reply = record<GroupInfo>},
    {.name = "admin_get_group",
     .endpoint = E::AdminGroup,
     .guard = Guard::Admin,
     .args = {id("groupId")},
     .reply = record<GroupWithMembers>},
    {.name = "admin_update_group",
     .endpoint = E::AdminGroupUpdate,
     .guard = Guard::Admin,
     .args = {id("groupId"), optional(text("name")), optional(text("description"))},
     .body = BodyStyle::Complete,
     .keys = {{"description", "description"}, {"name", "name"}},
     .reply = record<GroupInfo>},
    {.name = "admin_delete_group",
     .endpoint = E::AdminGroupDelete,
     .guard = Guard::Admin,
     .args = {id("groupId")},
     .reply = nothing},
    {.name = "admin_list_group_members",
     .endpoint = E::AdminGroupMembers,
     .guard = Guard::Admin,
     .args = {id("groupId")},
     .reply = list<GroupMemberInfo>},
    {.name = "admin_add_group_member",
     .endpoint = E::AdminGroupMemberAdd,
     .guard = Guard::Admin,
     .args = {id("groupId"), id("userId")},
     .body = BodyStyle::Complete,
     .keys = {{"user_id", "userId"}},
     .reply = nothing},
    {.name = "admin_remove_group_member",
     .endpoint = E::AdminGroupMemberRemove,
     .guard = Guard::Admin,
     .args = {id("groupId"), id("userId")},
     .reply = nothing},
    // Path permissions
    {.name = "admin_list_permissions",
     .endpoint = E::AdminPermissions,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<PermissionInfo>},
    {.name = "admin_create_permission",
     .endpoint = E::AdminPermissionCreate,
     .guard = Guard::Admin,
     .args = {kRepo, optional(id("userId")), optional(id("groupId")), optional(text("username")), text("pathPattern"),
              text("permissionLevel"), i32("priority")},
     .body = BodyStyle::Complete,
     .keys = {{"group_id", "groupId"}, {"path_pattern", "pathPattern"}, {"permission_level", "permissionLevel"},
              {"priority", "priority"}, {"user_id", "userId"}, {"username", "username"}},
     .reply = record<PermissionInfo>},
    {.name = "admin_update_permission",
     .endpoint = E::AdminPermissionUpdate,
     .guard = Guard::Admin,
     .args = {kRepo, id("permId"), optional(text("pathPattern")), optional(text("permissionLevel")),
              optional(i32("priority"))},
     .body = BodyStyle::Complete,
     .keys = {{"path_pattern", "pathPattern"}, {"permission_level", "permissionLevel"}, {"priority", "priority"}},
     .reply = record<PermissionInfo>},
    {.name = "admin_delete_permission",
     .endpoint = E::AdminPermissionDelete,
     .guard = Guard::Admin,
     .args = {kRepo, id("permId")},
     .reply = nothing},
    {.name = "admin_test_permission",
     .endpoint = E::AdminPermissionTest,
     .guard = Guard::Admin,
     .args = {kRepo, id("userId"), text("path")},
     .body = BodyStyle::Complete,
     .keys = {{"path", "path"}, {"user_id", "userId"}},
     .reply = record<TestPermissionResult>},
    {.name = "admin_resolve_user",
     .endpoint = E::AdminPermissionResolveUser,
     .guard = Guard::Admin,
     .args = {kRepo, text("username")},
     .body = BodyStyle::Complete,
     .keys = {{"username", "username"}},
     .reply = record<SimpleUserInfo>},
    // Project administrators and build access
    {.name = "admin_list_repo_admins",
     .endpoint = E::AdminRepoAdmins,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<ProjectAdminInfo>},
    {.name = "admin_grant_repo_admin",
     .endpoint = E::AdminRepoAdminGrant,
     .guard = Guard::Admin,
     .args = {kRepo, id("userId")},
     .body = BodyStyle::Complete,
     .keys = {{"user_id", "userId"}},
     .reply = record<ProjectAdminInfo>},
    {.name = "admin_revoke_repo_admin",
     .endpoint = E::AdminRepoAdminRevoke,
     .guard = Guard::Admin,
     .args = {kRepo, id("userId")},
     .reply = nothing},
    {.name = "admin_list_build_access",
     .endpoint = E::AdminBuildAccess,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<BuildAccessInfo>},
    {.name = "admin_grant_build_access",
     .endpoint = E::AdminBuildAccessGrant,
     .guard = Guard::Admin,
     .args = {kRepo, optional(id("userId")), optional(id("groupId")), optional(text("username"))},
     .body = BodyStyle::Complete,
     .keys = {{"group_id", "groupId"}, {"user_id", "userId"}, {"username", "username"}},
     .reply = record<BuildAccessInfo>},
    {.name = "admin_revoke_build_access",
     .endpoint = E::AdminBuildAccessRevoke,
     .guard = Guard::Admin,
     .args = {kRepo, id("accessId")},
     .reply = nothing},
    // Locks
    {.name = "admin_list_locks",
     .endpoint = E::AdminLocks,
     .guard = Guard::Admin,
     .args = {optional(id("repoId")), optional(id("userId"))},
     .query = {{"repo_id", "repoId"}, {"user_id", "userId"}},
     .reply = list<AdminLockInfo>},
    {.name = "admin_force_release_lock",
     .endpoint = E::AdminLockForceRelease,
     .guard = Guard::Admin,
     .args = {text("lockId")},
     .reply = nothing},
    // Audit, statistics, storage, files
    {.name = "admin_list_audit_log",
     .endpoint = E::AdminAudit,
     .guard = Guard::Admin,
     .args = {optional(i32("page")), optional(i32("perPage")), optional(id("userId")), optional(text("action")),
              optional(text("entityType")), optional(text("from")), optional(text("to"))},
     .query = {{"page", "page"}, {"per_page", "perPage"}, {"user_id", "userId"}, {"action", "action"},
               {"entity_type", "entityType"}, {"from", "from"}, {"to", "to"}},
     .reply = record<PaginatedAudit>},
    {.name = "admin_get_stats", .endpoint = E::AdminStats, .guard = Guard::Admin, .reply = record<ServerStats>},
    {.name = "admin_get_storage_metrics",
     .endpoint = E::AdminStorage,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = record<StorageMetrics>},
    {.name = "admin_list_repository_files",
     .endpoint = E::AdminRepoFiles,
     .guard = Guard::Admin,
     .args = {kRepo, optional(text("path")), optional(flag("includeDeleted"), "false")},
     .query = {{"include_deleted", "includeDeleted"}, {"path", "path"}},
     .reply = list<RepoFileInfo>},
    {.name = "admin_obliterate_files",
     .endpoint = E::AdminObliterate,
     .guard = Guard::Admin,
     .args = {kRepo, texts("paths")},
     .body = BodyStyle::Complete,
     .keys = {{"paths", "paths"}},
     .handler = obliterate_files},
    // Repositories
    {.name = "admin_list_repositories",
     .endpoint = E::RepositoriesListAll,
     .guard = Guard::Admin,
     .args = {optional(flag("includeInactive"), "true")},
     .query = {{.key = "include_inactive", .arg = "includeInactive", .when = When::IfTrue}},
     .reply = list<AdminRepoInfo>},
    {.name = "admin_create_repository",
     .endpoint = E::RepositoryCreate,
     .guard = Guard::Admin,
     .args = {text("name"), optional(text("description"))},
     .body = BodyStyle::Complete,
     .keys = {{"description", "description"}, {"name", "name"}},
     .reply = record<AdminRepoInfo>},
    {.name = "admin_update_repository",
     .endpoint = E::RepositoryUpdate,
     .guard = Guard::Admin,
     .args = {kRepo, optional(text("name")), optional(text("description"))},
     .body = BodyStyle::Complete,
     .keys = {{"description", "description"}, {"name", "name"}},
     .reply = record<AdminRepoInfo>},
    {.name = "admin_delete_repository",
     .endpoint = E::RepositoryDelete,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = nothing},
    {.name = "admin_restore_repository",
     .endpoint = E::RepositoryRestore,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = record<AdminRepoInfo>},
    // Notifications, rules, templates, webhooks
    {.name = "admin_get_notifications",
     .endpoint = E::AdminNotifications,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = record<NotificationSettings>},
    {.name = "admin_update_notifications",
     .endpoint = E::AdminNotificationsUpdate,
     .guard = Guard::Admin,
     .args = {kRepo, optional(text("discordWebhookUrl"))},
     .body = BodyStyle::Complete,
     .keys = {{"discord_webhook_url", "discordWebhookUrl"}},
     .reply = record<NotificationSettings>},
    {.name = "admin_test_discord_webhook",
     .endpoint = E::AdminNotificationsTest,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = record<std::string>},
    {.name = "admin_list_rules",
     .endpoint = E::AdminRules,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<ValidationRule>},
    {.name = "admin_update_rule",
     .endpoint = E::AdminRuleUpdate,
     .guard = Guard::Admin,
     .args = {kRepo, text("ruleKey"), flag("enabled"), text("severity"), present(json("config"))},
     .body = BodyStyle::Complete,
     .keys = {{"config", "config"}, {"enabled", "enabled"}, {"severity", "severity"}},
     .reply = record<ValidationRule>},
    {.name = "admin_reset_rules",
     .endpoint = E::AdminRulesReset,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<ValidationRule>},
    {.name = "admin_get_templates",
     .endpoint = E::FilesTemplates,
     .args = {kRepo},
     .reply = list<CommitTemplate>},
    {.name = "admin_list_webhooks",
     .endpoint = E::AdminWebhooks,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = list<WebhookInfo>},
    {.name = "admin_create_webhook",
     .endpoint = E::AdminWebhookCreate,
     .guard = Guard::Admin,
     .args = {kRepo, text("name"), text("url"), text("webhookType"), texts("events"), optional(json("headers"), "{}"),
              optional(json("template"))},
     .body = BodyStyle::Complete,
     .keys = {{"events", "events"}, {"headers", "headers"}, {"name", "name"}, {"template", "template"},
              {"url", "url"}, {"webhook_type", "webhookType"}},
     .reply = record<WebhookInfo>},
    {.name = "admin_update_webhook",
     .endpoint = E::AdminWebhookUpdate,
     .guard = Guard::Admin,
     .args = {kRepo, id("webhookId"), optional(text("name")), optional(text("url")), optional(text("webhookType")),
              optional(texts("events")), optional(flag("enabled")), optional(json("headers")),
              optional(json("template"))},
     .body = BodyStyle::Partial,
     .keys = {{"enabled", "enabled"}, {"events", "events"}, {"headers", "headers"}, {"name", "name"},
              {"template", "template"}, {"url", "url"}, {"webhook_type", "webhookType"}},
     .reply = record<WebhookInfo>},
    {.name = "admin_delete_webhook",
     .endpoint = E::AdminWebhookDelete,
     .guard = Guard::Admin,
     .args = {kRepo, id("webhookId")},
     .reply = nothing},
    {.name = "admin_test_webhook",
     .endpoint = E::AdminWebhookTest,
     .guard = Guard::Admin,
     .args = {kRepo, id("webhookId")},
     .reply = ignored},
    // Garbage collection
    {.name = "admin_gc_preview",
     .endpoint = E::AdminGcPreview,
     .guard = Guard::Admin,
     .args = {kRepo, optional(id("retentionDays"), "90"), optional(i32("minRevisions"), "5")},
     .query = {{"retention_days", "retentionDays"}, {"min_revisions_to_keep", "minRevisions"}},
     .reply = record<GcResult>},
    {.name = "admin_gc_run",
     .endpoint = E::AdminGcRun,
     .guard = Guard::Admin,
     .args = {kRepo, optional(id("retentionDays"), "90"), optional(i32("minRevisions"), "5")},
     .body = BodyStyle::Complete,
     .keys = {{"min_revisions_to_keep", "minRevisions"}, {"retention_days", "retentionDays"}},
     .reply = record<GcResult>},
    // Reports
    {.name = "admin_get_activity_report",
     .endpoint = E::AdminActivityReport,
     .guard = Guard::Admin,
     .args = {kRepo, optional(text("from")), optional(text("to"))},
     .query = {{"from", "from"}, {"to", "to"}},
     .reply = record<ActivityReport>},
    {.name = "admin_get_lead_dashboard",
     .endpoint = E::AdminDashboard,
     .guard = Guard::Admin,
     .args = {kRepo},
     .reply = record<LeadDashboard>},
    // Server update
    {.name = "check_server_update", .endpoint = E::ServerInfo, .handler = check_update},
    {.name = "trigger_server_update", .endpoint = E::AdminServerUpdate, .reply = text_or_empty},
};

}  // namespace

// The span points at the static table and copies nothing, so callers may keep it for the life of
// the program.
std::span<const CommandSpec> admin_commands() { return kAdminCommands; }

// Takes up to three pieces split at dots or hyphens and never fails. "1.4" gives 1, 4, 0;
// "1.4.2-rc1" gives 1, 4, 2 and the rest is ignored; "2.x.1" gives 2, 0, 1, because a piece that
// is no number counts as 0. An empty text gives three zeros.
VersionTriplet parse_version_triplet(std::string_view text) {
  VersionTriplet out{};
  // Pointers to the three fields in order of weight, so one loop can fill them from left to right.
  std::uint64_t* const parts[] = {&out.major, &out.minor, &out.patch};
  for (std::uint64_t* part : parts) {
    // Without a separator `cut` is `npos`, and `substr` then takes all that is left as the last
    // piece.
    const std::size_t cut = text.find_first_of(".-");
    std::string_view piece = text.substr(0, cut);
    *part = parse_version_piece(piece);
    // Stopping here leaves the remaining fields at the zero they were initialised with. It also
    // keeps `cut + 1` below from wrapping round to 0.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

namespace {

// The length of the Unicode White_Space character at the start, or 0.
std::size_t white_space_at(std::string_view s) {
  // Reads a byte as unsigned, so that values from 0x80 up compare correctly where `char` is
  // signed. Past the end it gives 0, which matches none of the tests below: a sequence cut short,
  // or an empty view, is therefore not white space.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(0);
  // The ASCII cases: the space, and the run from tab to carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The two-byte cases, U+0085 and U+00A0.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The same at the end.
std::size_t white_space_before_end(std::string_view s) {
  // Tries the last one, two and three bytes and accepts a length only when the character found
  // there fills it exactly. For a text ending in U+00A0, bytes C2 A0, the lone A0 matches nothing
  // and the pair matches with length 2. The bound on `s.size()` keeps the subtraction from going
  // below zero.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// Reads one piece as a whole number after trimming white space at both ends. " +12 " gives 12; "",
// "12a", "-3" and "++3" give 0, as does a number too large for 64 bits. The caller cannot tell a
// real 0 from an unreadable piece.
std::uint64_t parse_version_piece(std::string_view piece) {
  while (const std::size_t n = white_space_at(piece)) piece.remove_prefix(n);
  while (const std::size_t n = white_space_before_end(piece)) piece.remove_suffix(n);
  // `std::from_chars` accepts neither leading white space nor a plus sign, so both are taken off
  // by hand. One sign is removed; a second one makes the piece unreadable.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t value = 0;
  if (piece.empty()) return 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Two tests are needed: `ec` reports a piece without leading digits or one that overflows, while
  // "3rc" parses as 3 without an error and is caught by the end pointer stopping short.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace quarvell::commands::server
