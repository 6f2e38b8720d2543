// The administration commands through the dispatch against the test
// double: the role guard, the exact request bytes of every row, replies
// the records shape, obliteration in batches, the server-update check with
// the vendor's manifest, and path segments that could name another
// endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../unit/auth_test_support.h"
#include "commands/server_commands.h"
#include "commands/server_version.h"
#include "core/text.h"
#include "fake_server/collab.h"
#include "integration/server_command_support.h"

namespace quarvell::testing {
namespace {

using fake_server::FaultKind;

// Fixture for the administration rows: each test starts signed in as boss with role admin and with
// an empty request list. In the tests' literals alice is user 1 and boss is user 2, so adding a
// user ahead of them would shift the ids written into the expected replies, such as
// "created_by":2. A test that needs another role calls sign_in again, which replaces the client's
// user and the token.
class Admin : public ServerCommandTest {
 protected:
  // The base comes first because it creates the server, the repository and the users that the
  // lines below rely on.
  void SetUp() override {
    ServerCommandTest::SetUp();
    // Arguments and expected targets spell the repository as a literal 1, so any other id would
    // surface as many puzzling mismatches. A fatal failure in SetUp makes gtest skip the test
    // body, which leaves this one clear message instead.
    ASSERT_EQ(repo, 1);
    sign_in(boss, "boss", "admin");
    // Tests compare request_count() with exact numbers, often 0 or 1, so whatever the setup itself
    // sent must be dropped last.
    server->clear_requests();
  }
};

// ---------------------------------------------------------------------------
// The role guard

std::vector<std::string> admin_rows() {
  // The names come from the command table itself, so a new row guarded by Guard::Admin joins the
  // role test without an edit here. What it does need is that kAnyArgs holds every argument the
  // new row requires, or its call would not get as far as a request.
  std::vector<std::string> names;
  for (const auto* spec : commands::server::all_server_commands())
    if (spec->guard == commands::server::Guard::Admin) names.emplace_back(spec->name);
  return names;
}

// Arguments every administration row accepts.
const std::string kAnyArgs =
    R"({"repoId":1,"userId":2,"groupId":3,"permId":4,"accessId":5,"webhookId":6,"lockId":"k","ruleKey":"k",)"
    R"("username":"u","email":"e","password":"p","role":"user","newPassword":"n","name":"n","pathPattern":"/**",)"
    R"("permissionLevel":"read","priority":1,"path":"p","paths":["a"],"enabled":true,"severity":"s","config":null,)"
    R"("url":"u","webhookType":"generic","events":[]})";

// The parameter is a command name; the arguments are the shared kAnyArgs, which carries the union
// of what the rows ask for.
class RoleGuard : public Admin, public ::testing::WithParamInterface<std::string> {};

// Runs each guarded row twice in one test, first with a role that must be stopped on the client
// and then with one that must pass. The second half expects precisely one request, which is why
// kAnyArgs gives "paths" one element: obliteration sends nothing for an empty list and one request
// per started batch of 500, so ["a"] makes one.
TEST_P(RoleGuard, RefusesAUserBeforeAnyRequestAndLetsAProjectAdminThrough) {
  sign_in(alice, "alice", "user");
  EXPECT_EQ(call(GetParam(), kAnyArgs), error("SERVER_ERROR", "Server error: Admin role required"));
  EXPECT_EQ(request_count(), 0u);
  sign_in(boss, "boss", "project_admin");
  // The answer is dropped on purpose. The shared ids, such as group 3 or webhook 6, need not exist
  // in the double, so the call may well end in an error; what counts is that the guard let it out.
  call(GetParam(), kAnyArgs);
  EXPECT_EQ(request_count(), 1u) << "a project administrator's call reaches the server";
}

// The command name serves as the test's name, so a failure points at its row. That works because
// gtest accepts letters, digits and underscores there and each name must occur once.
INSTANTIATE_TEST_SUITE_P(Rows, RoleGuard, ::testing::ValuesIn(admin_rows()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// The guard asks for a user, then the role, then the token.
TEST_F(Admin, TheAdministratorGuardChecksTheUserThenTheRoleThenTheToken) {
  {
    // The inner block ends the write access before call() reads the same state. With the token
    // gone and the role wrong at once, the answer shows which check comes first: the role error
    // means the token was not looked at yet.
    auto s = handle->write();
    s->token.reset();
    s->user->role = "user";
  }
  EXPECT_EQ(call("admin_list_groups", "{}"), error("SERVER_ERROR", "Server error: Admin role required"));
  {
    // Now the token is back and the user is missing. NOT_AUTHENTICATED shows that holding a token
    // does not make up for an unknown user, and that the role is not judged without one.
    auto s = handle->write();
    s->user.reset();
    s->token = token;
  }
  EXPECT_EQ(call("admin_list_groups", "{}"), error("NOT_AUTHENTICATED", "Not authenticated"));
  {
    auto s = handle->write();
    // User and token are both present here, so the capital letter in "Admin" is the one thing left
    // that can cause the refusal.
    s->user = records::CurrentUser{"2", "boss", std::nullopt, "Admin", false};
  }
  EXPECT_EQ(call("admin_list_groups", "{}"), error("SERVER_ERROR", "Server error: Admin role required"))
      << "roles are compared as they are";
  {
    // The user stored by the previous block stays and gets the exact role, so the missing token
    // alone decides. Its error is the same one a missing user gives.
    auto s = handle->write();
    s->user->role = "admin";
    s->token.reset();
  }
  EXPECT_EQ(call("admin_list_groups", "{}"), error("NOT_AUTHENTICATED", "Not authenticated"));
  // Counted once at the end, so it covers all four calls: none of the refusals may cost a request.
  EXPECT_EQ(request_count(), 0u);
}

// These two rows lie outside the role guard although they belong to administration. For an
// ordinary user the templates are answered, and the update is refused with PERMISSION_DENIED, not
// with the guard's SERVER_ERROR text "Admin role required". Moving either row under Guard::Admin
// would change what the page gets to see.
TEST_F(Admin, TemplatesAndTheServerUpdateNeedNoAdministratorRole) {
  sign_in(alice, "alice", "user");
  EXPECT_EQ(call("admin_get_templates", R"({"repoId":1})"),
            ok(R"([{"name":"Feature","template":"feat: ","required":true},{"name":"Fix","template":"fix: ","required":false}])"));
  EXPECT_EQ(call("trigger_server_update", "{}"),
            error("PERMISSION_DENIED", "Permission denied: Only an administrator may update the server"));
  // The same call with an administrator signed in goes through, so the refusal above depended on
  // who asked and not on the state of the double.
  sign_in(boss, "boss", "admin");
  EXPECT_EQ(call("trigger_server_update", "{}"), ok(R"("Update started")"));
}

// ---------------------------------------------------------------------------
// What reaches the server

class AdminRequestBytes : public Admin, public ::testing::WithParamInterface<Wire> {};

// Checks one row's request down to its bytes: method, target with query, body and two headers.
// Comparing the body as text, not as parsed JSON, also pins the key order and the way numbers and
// nulls are written.
TEST_P(AdminRequestBytes, AreExactlyTheRowsMethodTargetAndBody) {
  const Wire& want = GetParam();
  // The answer is not looked at, since rows use ids such as 7 or 41 that the double need not know.
  // The request is recorded whatever the reply turns out to be.
  call(want.command, want.args);
  // Fatal, because last_request() is meaningless without a request, and exact, because a repeated
  // or additional request would otherwise hide behind the last one.
  ASSERT_EQ(request_count(), 1u);
  const auto got = last_request();
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.body, want.body);
  // A Wire without a body expects no Content-Type at all, while any body expects JSON. An object
  // without members still counts as a body: admin_update_webhook with nothing to change sends "{}"
  // and therefore the header too.
  EXPECT_EQ(got.header("Content-Type"),
            want.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  // `token` is the one from the latest sign_in, here the one SetUp made for boss.
  EXPECT_EQ(got.header("Authorization"), "Bearer " + token);
}

// Bodies list their keys alphabetically, and optional arguments left out are written as null:
// {"userId":7,"isActive":true} gives email and role as null. In a query they are left out instead,
// and the order is fixed. Text there is percent-encoded byte by byte: "Ann Lee&b+é" becomes
// Ann%20Lee%26b%2B%C3%A9, with %20 for the blank and two bytes for é. The two priorities are the
// ends of the 32-bit signed range. Without a name function gtest numbers these cases, so a row put
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    UsersGroupsPermissions, AdminRequestBytes,
    ::testing::Values(
        Wire{"admin_create_user", R"({"username":"u","email":"e","password":"p","role":"user"})", "POST",
             "/api/admin/users", R"({"email":"e","password":"p","role":"user","username":"u"})"},
        Wire{"admin_update_user", R"({"userId":7,"isActive":true})", "PUT", "/api/admin/users/7",
             R"({"email":null,"is_active":true,"role":null})"},
        Wire{"admin_reset_password", R"({"userId":7,"newPassword":"n w"})", "POST", "/api/admin/users/7/reset-password",
             R"({"new_password":"n w"})"},
        Wire{"admin_delete_user", R"({"userId":7})", "DELETE", "/api/admin/users/7"},
        Wire{"admin_list_users", "{}", "GET", "/api/admin/users"},
        Wire{"admin_list_users", R"({"isActive":true})", "GET", "/api/admin/users?is_active=true"},
        Wire{"admin_list_users", R"({"role":"admin","isActive":false,"search":"Ann Lee&b+é"})", "GET",
             "/api/admin/users?role=admin&is_active=false&search=Ann%20Lee%26b%2B%C3%A9"},
        Wire{"admin_list_groups", "{}", "GET", "/api/admin/groups"},
        Wire{"admin_create_group", R"({"name":"Art"})", "POST", "/api/admin/groups",
             R"({"description":null,"name":"Art"})"},
        Wire{"admin_get_group", R"({"groupId":3})", "GET", "/api/admin/groups/3"},
        Wire{"admin_update_group", R"({"groupId":3})", "PUT", "/api/admin/groups/3",
             R"({"description":null,"name":null})"},
        Wire{"admin_delete_group", R"({"groupId":3})", "DELETE", "/api/admin/groups/3"},
        Wire{"admin_list_group_members", R"({"groupId":3})", "GET", "/api/admin/groups/3/members"},
        Wire{"admin_add_group_member", R"({"groupId":3,"userId":-2})", "POST", "/api/admin/groups/3/members",
             R"({"user_id":-2})"},
        Wire{"admin_remove_group_member", R"({"groupId":3,"userId":2})", "DELETE", "/api/admin/groups/3/members/2"},
        Wire{"admin_list_permissions", R"({"repoId":3})", "GET", "/api/admin/permissions/3"},
        Wire{"admin_create_permission", R"({"repoId":1,"pathPattern":"/**","permissionLevel":"read","priority":-2147483648})",
             "POST", "/api/admin/permissions/1",
             R"({"group_id":null,"path_pattern":"/**","permission_level":"read","priority":-2147483648,"user_id":null,"username":null})"},
        Wire{"admin_update_permission", R"({"repoId":1,"permId":41,"priority":2147483647})", "PUT",
             "/api/admin/permissions/1/41", R"({"path_pattern":null,"permission_level":null,"priority":2147483647})"},
        Wire{"admin_delete_permission", R"({"repoId":3,"permId":41})", "DELETE", "/api/admin/permissions/3/41"},
        Wire{"admin_test_permission", R"({"repoId":1,"userId":2,"path":"Content/A.uasset"})", "POST",
             "/api/admin/permissions/1/test", R"({"path":"Content/A.uasset","user_id":2})"},
        Wire{"admin_resolve_user", R"({"repoId":1,"username":"alice"})", "POST", "/api/admin/permissions/1/resolve-user",
             R"({"username":"alice"})"}));

// An empty text differs from an absent one: "action":"" is sent as `action=` and "path":"" as
// `path=`, while a missing path adds nothing. Null counts as absent, and absent flags take a
// default that is not the same everywhere: include_deleted is then sent as false, whereas
// admin_list_repositories asks for inactive ones unless told false, and then drops the parameter
// altogether. A slash inside a query value is encoded as %2F.
INSTANTIATE_TEST_SUITE_P(
    AccessLocksAuditRepositories, AdminRequestBytes,
    ::testing::Values(
        Wire{"admin_list_repo_admins", R"({"repoId":1})", "GET", "/api/admin/repositories/1/admins"},
        Wire{"admin_grant_repo_admin", R"({"repoId":1,"userId":2})", "POST", "/api/admin/repositories/1/admins",
             R"({"user_id":2})"},
        Wire{"admin_revoke_repo_admin", R"({"repoId":1,"userId":2})", "DELETE", "/api/admin/repositories/1/admins/2"},
        Wire{"admin_list_build_access", R"({"repoId":1})", "GET", "/api/admin/repositories/1/build-access"},
        Wire{"admin_grant_build_access", R"({"repoId":3,"groupId":9})", "POST",
             "/api/admin/repositories/3/build-access", R"({"group_id":9,"user_id":null,"username":null})"},
        Wire{"admin_revoke_build_access", R"({"repoId":1,"accessId":5})", "DELETE",
             "/api/admin/repositories/1/build-access/5"},
        Wire{"admin_list_locks", "{}", "GET", "/api/admin/locks"},
        Wire{"admin_list_locks", R"({"userId":12})", "GET", "/api/admin/locks?user_id=12"},
        Wire{"admin_list_locks", R"({"repoId":3,"userId":12})", "GET", "/api/admin/locks?repo_id=3&user_id=12"},
        Wire{"admin_force_release_lock", R"({"lockId":"0b9f2c1e-5d4a-4c3b-9e8f-7a6b5c4d3e2f"})", "POST",
             "/api/admin/locks/0b9f2c1e-5d4a-4c3b-9e8f-7a6b5c4d3e2f/force-release"},
        Wire{"admin_list_audit_log", "{}", "GET", "/api/admin/audit"},
        Wire{"admin_list_audit_log",
             R"({"page":2,"perPage":30,"userId":5,"action":"","entityType":"user","from":"2024-01-01","to":"2024-02-01"})",
             "GET", "/api/admin/audit?page=2&per_page=30&user_id=5&action=&entity_type=user&from=2024-01-01&to=2024-02-01"},
        Wire{"admin_get_stats", "{}", "GET", "/api/admin/stats"},
        Wire{"admin_get_storage_metrics", R"({"repoId":1})", "GET", "/api/admin/repositories/1/storage"},
        Wire{"admin_list_repository_files", R"({"repoId":1})", "GET",
             "/api/admin/repositories/1/files?include_deleted=false"},
        Wire{"admin_list_repository_files", R"({"repoId":1,"includeDeleted":true,"path":"Content/Maps/Level 1.umap"})",
             "GET", "/api/admin/repositories/1/files?include_deleted=true&path=Content%2FMaps%2FLevel%201.umap"},
        Wire{"admin_list_repository_files", R"({"repoId":1,"includeDeleted":null,"path":""})", "GET",
             "/api/admin/repositories/1/files?include_deleted=false&path="},
        Wire{"admin_list_repositories", "{}", "GET", "/api/repositories?include_inactive=true"},
        Wire{"admin_list_repositories", R"({"includeInactive":null})", "GET", "/api/repositories?include_inactive=true"},
        Wire{"admin_list_repositories", R"({"includeInactive":false})", "GET", "/api/repositories"},
        Wire{"admin_create_repository", R"({"name":"game","description":""})", "POST", "/api/repositories",
             R"({"description":"","name":"game"})"},
        Wire{"admin_update_repository", R"({"repoId":1})", "PUT", "/api/repositories/1",
             R"({"description":null,"name":null})"},
        Wire{"admin_delete_repository", R"({"repoId":1})", "DELETE", "/api/repositories/1"},
        Wire{"admin_restore_repository", R"({"repoId":1})", "POST", "/api/repositories/1/restore"}));

// admin_update_webhook breaks the pattern of the other updates: absent fields and a null template
// are left out, so {"template":null,"headers":{}} sends {"headers":{}}. Creating a webhook does
// fill in the gaps, with {} for headers and null for the template. Free JSON such as `config` is
// rewritten with sorted keys at each depth, and 1.50 becomes 1.5. Garbage collection defaults to
// 90 days and 5 revisions, yet 0 and -1 given by the caller are passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    NotificationsRulesWebhooksReports, AdminRequestBytes,
    ::testing::Values(
        Wire{"admin_get_notifications", R"({"repoId":1})", "GET", "/api/admin/repositories/1/notifications"},
        Wire{"admin_update_notifications", R"({"repoId":1})", "PUT", "/api/admin/repositories/1/notifications",
             R"({"discord_webhook_url":null})"},
        Wire{"admin_update_notifications", R"({"repoId":1,"discordWebhookUrl":""})", "PUT",
             "/api/admin/repositories/1/notifications", R"({"discord_webhook_url":""})"},
        Wire{"admin_test_discord_webhook", R"({"repoId":1})", "POST", "/api/admin/repositories/1/notifications/test"},
        Wire{"admin_list_rules", R"({"repoId":1})", "GET", "/api/admin/repositories/1/rules"},
        Wire{"admin_update_rule", R"({"repoId":1,"ruleKey":"max_file_size","enabled":false,"severity":"error","config":null})",
             "PUT", "/api/admin/repositories/1/rules/max_file_size",
             R"({"config":null,"enabled":false,"severity":"error"})"},
        Wire{"admin_update_rule",
             R"({"repoId":1,"ruleKey":"naming","enabled":true,"severity":"warning","config":{"z":[1.50],"a":{"y":1,"b":2}}})",
             "PUT", "/api/admin/repositories/1/rules/naming",
             R"({"config":{"a":{"b":2,"y":1},"z":[1.5]},"enabled":true,"severity":"warning"})"},
        Wire{"admin_reset_rules", R"({"repoId":1})", "POST", "/api/admin/repositories/1/rules/reset"},
        Wire{"admin_get_templates", R"({"repoId":1})", "GET", "/api/files/1/templates"},
        Wire{"admin_list_webhooks", R"({"repoId":1})", "GET", "/api/admin/repositories/1/webhooks"},
        Wire{"admin_create_webhook", R"({"repoId":1,"name":"n","url":"u","webhookType":"discord","events":["commit"]})",
             "POST", "/api/admin/repositories/1/webhooks",
             R"({"events":["commit"],"headers":{},"name":"n","template":null,"url":"u","webhook_type":"discord"})"},
        Wire{"admin_create_webhook",
             R"({"repoId":1,"name":"n","url":"u","webhookType":"t","events":[],"headers":{"X-Token":"a","Accept":"b"},"template":{"b":1,"a":2}})",
             "POST", "/api/admin/repositories/1/webhooks",
             R"({"events":[],"headers":{"Accept":"b","X-Token":"a"},"name":"n","template":{"a":2,"b":1},"url":"u","webhook_type":"t"})"},
        Wire{"admin_update_webhook", R"({"repoId":1,"webhookId":6,"template":null,"headers":{}})", "PUT",
             "/api/admin/repositories/1/webhooks/6", R"({"headers":{}})"},
        Wire{"admin_update_webhook", R"({"repoId":1,"webhookId":6})", "PUT", "/api/admin/repositories/1/webhooks/6",
             "{}"},
        Wire{"admin_delete_webhook", R"({"repoId":1,"webhookId":6})", "DELETE", "/api/admin/repositories/1/webhooks/6"},
        Wire{"admin_test_webhook", R"({"repoId":1,"webhookId":6})", "POST", "/api/admin/repositories/1/webhooks/6/test"},
        Wire{"admin_gc_preview", R"({"repoId":1})", "GET",
             "/api/admin/repositories/1/gc/preview?retention_days=90&min_revisions_to_keep=5"},
        Wire{"admin_gc_preview", R"({"repoId":1,"retentionDays":0,"minRevisions":-1})", "GET",
             "/api/admin/repositories/1/gc/preview?retention_days=0&min_revisions_to_keep=-1"},
        Wire{"admin_gc_run", R"({"repoId":1})", "POST", "/api/admin/repositories/1/gc",
             R"({"min_revisions_to_keep":5,"retention_days":90})"},
        Wire{"admin_get_activity_report", R"({"repoId":1,"from":"2024-01-01","to":"2024-02-01"})", "GET",
             "/api/admin/repositories/1/reports/activity?from=2024-01-01&to=2024-02-01"},
        Wire{"admin_get_lead_dashboard", R"({"repoId":1})", "GET", "/api/admin/repositories/1/dashboard"},
        Wire{"trigger_server_update", "{}", "POST", "/api/admin/server/update"}));

// ---------------------------------------------------------------------------
// Replies shaped by the records

struct Shaped {
  // Becomes the test's name through by_label, so two labels must still differ once their blanks
  // and punctuation have turned into underscores.
  std::string label;
  std::string command;
  std::string args;
  // The path without its query: the gc/preview case names the bare path although the request
  // carries retention_days and min_revisions_to_keep.
  std::string path;
  // Sent exactly as written, so odd spellings such as 1.50 or reversed keys reach the reader
  // untouched.
  std::string body;
  // The whole expected outcome, success text or error code with its message, compared in one step.
  Answer answer;
};

// Unlike AdminRequestBytes, which looks at what leaves the client, these cases fix the reply and
// look at what the page receives.
class AdminReplies : public Admin, public ::testing::WithParamInterface<Shaped> {};

// The reply is scripted, so a case can hold shapes the double itself would not produce, such as a
// record without a required field.
TEST_P(AdminReplies, AreReadAndWrittenAsTheRecordsSay) {
  const Shaped& c = GetParam();
  // The method is given as "*" because Shaped records none and the rows mix GET, POST, PUT and
  // DELETE. The status stays 200 in each case, so an expected error stems from the body alone. The
  // reply has to be set before the call, which consumes it.
  answer_once("*", c.path, 200, c.body);
  EXPECT_EQ(call(c.command, c.args), c.answer);
}

// Turns a label into a name gtest accepts: "stats keep nulls" becomes "stats_keep_nulls".
template <class T>
std::string by_label(const ::testing::TestParamInfo<T>& param) {
  std::string name = param.param.label;
  // The cast matters because isalnum is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// Record fields come out in the record's own order, whereas free JSON inside them, such as
// `details` or `config`, gets sorted keys. Absent optional fields are written as null, a few have
// a default instead (`required` false, phantom_files_deleted 0), and a missing required one fails
// the whole reply. A record may also arrive as an array read by position: [1,2,3,4] fills the
// first four counts. Error positions are part of the text: column 71 in the `storage` case is the
// brace that closes `data`, where the field turns out to be missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdminReplies,
    ::testing::Values(
        Shaped{"stats keep nulls", "admin_get_stats", "{}", "/api/admin/stats",
               R"({"success":true,"data":{"users":null,"repositories":{"b":1,"a":2},"files":[],"locks":0,"storage":1.50}})",
               ok(R"({"users":null,"repositories":{"a":2,"b":1},"files":[],"locks":0,"storage":1.5})")},
        Shaped{"stats without storage fail", "admin_get_stats", "{}", "/api/admin/stats",
               R"({"success":true,"data":{"users":1,"repositories":1,"files":1,"locks":1}})",
               error("NETWORK_ERROR", "Network error: error decoding response body: missing field `storage` at line 1 column 71")},
        Shaped{"a test result with nulls", "admin_test_permission", R"({"repoId":1,"userId":2,"path":"p"})",
               "/api/admin/permissions/1/test",
               R"({"success":true,"data":{"source":"default","user_id":2,"username":"u","path":"p","effective_permission":"write"}})",
               ok(R"({"user_id":2,"username":"u","path":"p","effective_permission":"write","matched_rule_id":null,"matched_pattern":null,"source":"default"})")},
        Shaped{"garbage collection counts default", "admin_gc_preview", R"({"repoId":1})",
               "/api/admin/repositories/1/gc/preview", R"({"success":true,"data":[1,2,3,4]})",
               ok(R"({"revisions_deleted":1,"revision_chunks_deleted":2,"orphan_chunks_deleted":3,"files_scanned":4,"phantom_files_deleted":0})")},
        Shaped{"a negative count fails", "admin_gc_run", R"({"repoId":1})", "/api/admin/repositories/1/gc",
               R"({"success":true,"data":{"revisions_deleted":-1,"revision_chunks_deleted":0,"orphan_chunks_deleted":0,"files_scanned":0}})",
               error("NETWORK_ERROR", "Network error: error decoding response body: invalid value: integer `-1`, expected u64 at line 1 column 45")},
        Shaped{"templates default required", "admin_get_templates", R"({"repoId":1})", "/api/files/1/templates",
               R"({"success":true,"data":[{"name":"a","template":"t"}]})",
               ok(R"([{"name":"a","template":"t","required":false}])")},
        Shaped{"dedup ratio keeps a fraction digit", "admin_get_storage_metrics", R"({"repoId":1})",
               "/api/admin/repositories/1/storage",
               R"({"success":true,"data":{"total_size_bytes":4,"compressed_size_bytes":2,"dedup_ratio":2,"total_files":1,"total_revisions":1,"total_chunks":1,"largest_files":[],"growth_trend":[]}})",
               ok(R"({"total_size_bytes":4,"compressed_size_bytes":2,"dedup_ratio":2.0,"total_files":1,"total_revisions":1,"total_chunks":1,"largest_files":[],"growth_trend":[]})")},
        Shaped{"activity report without data", "admin_get_activity_report", R"({"repoId":1})",
               "/api/admin/repositories/1/reports/activity", R"({"success":true})",
               error("SERVER_ERROR", "Server error: No data returned")},
        Shaped{"webhook test ignores data", "admin_test_webhook", R"({"repoId":1,"webhookId":6})",
               "/api/admin/repositories/1/webhooks/6/test", R"({"success":true,"data":{"anything":[1]}})", ok("null")},
        Shaped{"webhook without template", "admin_update_webhook", R"({"repoId":1,"webhookId":6})",
               "/api/admin/repositories/1/webhooks/6",
               R"({"success":true,"data":{"id":6,"repository_id":1,"name":"n","url":"u","webhook_type":"t","events":[],"enabled":true,"headers":{"b":1,"a":1},"created_at":"c","updated_at":"u"}})",
               ok(R"({"id":6,"repository_id":1,"name":"n","url":"u","webhook_type":"t","events":[],"enabled":true,"headers":{"a":1,"b":1},"template":null,"created_by":null,"created_at":"c","updated_at":"u"})")},
        Shaped{"delete with data fails", "admin_delete_webhook", R"({"repoId":1,"webhookId":6})",
               "/api/admin/repositories/1/webhooks/6", R"({"success":true,"data":1})",
               error("NETWORK_ERROR", "Network error: error decoding response body: invalid type: integer `1`, expected unit at line 1 column 24")},
        Shaped{"update text without data is empty", "trigger_server_update", "{}", "/api/admin/server/update",
               R"({"success":true,"data":null})", ok(R"("")")},
        Shaped{"discord test answers its text", "admin_test_discord_webhook", R"({"repoId":1})",
               "/api/admin/repositories/1/notifications/test", R"({"success":true,"data":"sent \"ok\""})",
               ok(R"("sent \"ok\"")")},
        // The lists: the server sends each record's keys in reverse, the
        // reply writes them in the record's own order, absent optional ones
        // as null.
        Shaped{"audit log in record order", "admin_list_audit_log", "{}", "/api/admin/audit",
               R"({"success":true,"data":{"per_page":30,"page":2,"total":2,"items":[)"
               R"({"created_at":"c","details":{"b":1,"a":null},"entity_id":7,"entity_type":"user","action":"login","username":"u","user_id":5,"id":9},)"
               R"({"created_at":"d","entity_type":"repository","action":"create","id":10}]}})",
               ok(R"({"items":[{"id":9,"user_id":5,"username":"u","action":"login","entity_type":"user","entity_id":7,"details":{"a":null,"b":1},"created_at":"c"},)"
                  R"({"id":10,"user_id":null,"username":null,"action":"create","entity_type":"repository","entity_id":null,"details":null,"created_at":"d"}],"total":2,"page":2,"per_page":30})")},
        Shaped{"locks in record order", "admin_list_locks", "{}", "/api/admin/locks",
               R"({"success":true,"data":[{"expires_at":"e","acquired_at":"a","username":"u","user_id":2,"repository_name":"game","repository_id":1,"file_path":"Content/A.uasset","file_id":7,"id":"L1"}]})",
               ok(R"([{"id":"L1","file_id":7,"file_path":"Content/A.uasset","repository_id":1,"repository_name":"game","user_id":2,"username":"u","acquired_at":"a","expires_at":"e"}])")},
        Shaped{"repository files in record order", "admin_list_repository_files", R"({"repoId":1})",
               "/api/admin/repositories/1/files",
               R"({"success":true,"data":[{"updated_at":"u","created_at":"c","is_deleted":false,"file_size":10,"current_revision":3,"path":"p","id":4},)"
               R"({"updated_at":"u","created_at":"c","is_deleted":true,"file_size":0,"path":"q","id":5}]})",
               ok(R"([{"id":4,"path":"p","current_revision":3,"file_size":10,"is_deleted":false,"created_at":"c","updated_at":"u"},)"
                  R"({"id":5,"path":"q","current_revision":null,"file_size":0,"is_deleted":true,"created_at":"c","updated_at":"u"}])")},
        Shaped{"lead dashboard in record order", "admin_get_lead_dashboard", R"({"repoId":1})",
               "/api/admin/repositories/1/dashboard",
               R"({"success":true,"data":{"per_user":[{"active_locks":1,"files_modified":2,"commits":3,"username":"u"}],)"
               R"("active_locks":4,"member_count":5,"active_users":6,"commits_this_week":7,"wip_count":8}})",
               ok(R"({"wip_count":8,"commits_this_week":7,"active_users":6,"member_count":5,"active_locks":4,)"
                  R"("per_user":[{"username":"u","commits":3,"files_modified":2,"active_locks":1}]})")},
        Shaped{"activity report in record order", "admin_get_activity_report", R"({"repoId":1})",
               "/api/admin/repositories/1/reports/activity",
               R"({"success":true,"data":{"lock_stats":{"current_active_locks":1,"total_locks_acquired":2},)"
               R"("per_user":[{"files_modified":3,"commits":4,"username":"u"}],"total_active_users":5,)"
               R"("total_files_changed":6,"total_commits":7,"period_to":"t","period_from":"f"}})",
               ok(R"({"period_from":"f","period_to":"t","total_commits":7,"total_files_changed":6,"total_active_users":5,)"
                  R"("per_user":[{"username":"u","commits":4,"files_modified":3}],"lock_stats":{"total_locks_acquired":2,"current_active_locks":1}})")},
        Shaped{"project administrators in record order", "admin_list_repo_admins", R"({"repoId":1})",
               "/api/admin/repositories/1/admins",
               R"({"success":true,"data":[{"created_at":"c","repository_name":"game","repository_id":1,"username":"u","user_id":2}]})",
               ok(R"([{"user_id":2,"username":"u","repository_id":1,"repository_name":"game","granted_by_username":null,"created_at":"c"}])")},
        Shaped{"build access in record order", "admin_list_build_access", R"({"repoId":1})",
               "/api/admin/repositories/1/build-access",
               R"({"success":true,"data":[{"created_at":"c","granted_by_username":"boss","group_name":"Art","group_id":3,"repository_id":1,"id":5}]})",
               ok(R"([{"id":5,"repository_id":1,"user_id":null,"username":null,"group_id":3,"group_name":"Art","granted_by_username":"boss","created_at":"c"}])")},
        Shaped{"permissions in record order", "admin_list_permissions", R"({"repoId":1})", "/api/admin/permissions/1",
               R"({"success":true,"data":[{"created_at":"c","priority":-1,"permission_level":"read","path_pattern":"Content/**",)"
               R"("username":"u","user_id":2,"repository_id":1,"id":4}]})",
               ok(R"([{"id":4,"repository_id":1,"user_id":2,"username":"u","group_id":null,"group_name":null,)"
                  R"("path_pattern":"Content/**","permission_level":"read","priority":-1,"created_at":"c"}])")},
        Shaped{"group members in record order", "admin_list_group_members", R"({"groupId":3})",
               "/api/admin/groups/3/members",
               R"({"success":true,"data":[{"added_at":"a","role":"user","email":"e","username":"u","user_id":2}]})",
               ok(R"([{"user_id":2,"username":"u","email":"e","role":"user","added_at":"a"}])")},
        Shaped{"rules in record order", "admin_list_rules", R"({"repoId":1})", "/api/admin/repositories/1/rules",
               R"({"success":true,"data":[{"updated_at":"u","created_at":"c","description":"d","config":{"z":1,"a":[true]},)"
               R"("severity":"error","enabled":true,"rule_key":"max_file_size","repository_id":1,"id":4}]})",
               ok(R"([{"id":4,"repository_id":1,"rule_key":"max_file_size","enabled":true,"severity":"error",)"
                  R"("config":{"a":[true],"z":1},"description":"d","created_at":"c","updated_at":"u"}])")},
        Shaped{"repositories in record order", "admin_list_repositories", "{}", "/api/repositories",
               R"({"success":true,"data":[{"updated_at":"u","created_at":"c","is_active":false,"storage_path":"/srv/game","name":"game","id":1}]})",
               ok(R"([{"id":1,"name":"game","description":null,"storage_path":"/srv/game","is_active":false,"created_at":"c","updated_at":"u"}])")}),
    by_label<Shaped>);

// Works against the double's own logic instead of scripted replies, so the steps depend on each
// other. Group, permission and webhook draw their ids from one counter and get 1, 2 and 3;
// creating something in between, or changing the order, shifts the literals below. The equal
// timestamps need a clock that stands still.
TEST_F(Admin, GroupsPermissionsAndWebhooksRoundTripThroughTheDouble) {
  EXPECT_EQ(call("admin_create_group", R"({"name":"Art"})"),
            ok(R"({"id":1,"name":"Art","description":null,"member_count":0,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"));
  EXPECT_EQ(call("admin_add_group_member", R"({"groupId":1,"userId":1})"), ok("null"));
  // Reading the group back shows that the null answered by the previous call did store the
  // membership, with alice's details filled in from her user record.
  EXPECT_EQ(call("admin_get_group", R"({"groupId":1})"),
            ok(R"({"id":1,"name":"Art","description":null,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","members":[{"user_id":1,"username":"alice","email":"alice@example.test","role":"user","added_at":"2023-11-14T22:13:20Z"}]})"));
  // The id is 2 although it is the first permission, since the group already took 1.
  EXPECT_EQ(call("admin_create_permission",
                 R"({"repoId":1,"userId":1,"pathPattern":"Content/**","permissionLevel":"read","priority":10})"),
            ok(R"({"id":2,"repository_id":1,"user_id":1,"username":"alice","group_id":null,"group_name":null,"path_pattern":"Content/**","permission_level":"read","priority":10,"created_at":"2023-11-14T22:13:20Z"})"));
  EXPECT_EQ(call("admin_test_permission", R"({"repoId":1,"userId":1,"path":"Content/A.uasset"})"),
            ok(R"({"user_id":1,"username":"alice","path":"Content/A.uasset","effective_permission":"read","matched_rule_id":2,"matched_pattern":"Content/**","source":"user"})"));
  EXPECT_EQ(call("admin_resolve_user", R"({"repoId":1,"username":"alice"})"), ok(R"({"id":1,"username":"alice"})"));
  // Headers and template were not passed, and the stored webhook shows their defaults, {} and
  // null. The creator is 2, the id of the signed-in boss.
  EXPECT_EQ(call("admin_create_webhook",
                 R"({"repoId":1,"name":"ci","url":"https://ci.example/hook","webhookType":"generic","events":["commit"]})"),
            ok(R"({"id":3,"repository_id":1,"name":"ci","url":"https://ci.example/hook","webhook_type":"generic","events":["commit"],"enabled":true,"headers":{},"template":null,"created_by":2,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"));
  EXPECT_EQ(call("admin_test_webhook", R"({"repoId":1,"webhookId":3})"), ok("null"));
  EXPECT_EQ(call("admin_update_notifications", R"({"repoId":1,"discordWebhookUrl":"https://discord.example/x"})"),
            ok(R"({"repository_id":1,"discord_webhook_url":"https://discord.example/x"})"));
  EXPECT_EQ(call("admin_test_discord_webhook", R"({"repoId":1})"), ok(R"("Test notification sent")"));
  // The filter has something to leave out: alice has the role user, so boss alone may come back.
  const Answer users = call("admin_list_users", R"({"role":"admin"})");
  EXPECT_EQ(users, ok(R"([{"id":2,"username":"boss","email":"","role":"admin","is_active":true,"created_at":"2023-11-14T22:13:20Z","last_login_at":null}])"));
}

// ---------------------------------------------------------------------------
// Obliteration: batches of 500, one after another

std::string paths_args(int count) {
  // Builds the arguments for paths Content/F0 up to Content/F<count-1>; a count of 2 gives
  // {"repoId":1,"paths":["Content/F0","Content/F1"]}. The number in a name is its place in the
  // list, which lets the tests tell by name where a batch begins.
  std::string out = R"({"repoId":1,"paths":[)";
  // The inner parentheses make a std::string first; without them two character pointers would be
  // added, which does not compile.
  for (int k = 0; k < count; ++k) out += (k == 0 ? "\"" : ",\"") + ("Content/F" + std::to_string(k)) + "\"";
  return out + "]}";
}

// Text of one progress event. Revisions and chunks are derived as twice and three times the files,
// which fits the scripted reply of 10, 20 and 30 below: 20 files give 40 and 60. Where the double
// counts for itself this ratio does not hold, so the failure test writes its events out.
std::string progress(int batch, int batches, int processed, int total, int files) {
  return R"({"batch":)" + std::to_string(batch) + R"(,"total_batches":)" + std::to_string(batches) +
         R"(,"files_processed":)" + std::to_string(processed) + R"(,"total_files":)" + std::to_string(total) +
         R"(,"files_deleted":)" + std::to_string(files) + R"(,"revisions_deleted":)" + std::to_string(files * 2) +
         R"(,"chunks_deleted":)" + std::to_string(files * 3) + "}";
}

// 1201 paths make batches of 500, 500 and 201, so both full batches and a partial last one are
// covered.
TEST_F(Admin, ObliterationSendsBatchesOfFiveHundredAndReportsProgress) {
  // Without `times` the fault answers all three requests alike, so the totals expected from the
  // call are three times 10, 20 and 30. The double's own obliteration does not run, and no files
  // need to be seeded.
  server->add_fault({.method = "POST", .path_pattern = "/api/admin/repositories/1/obliterate",
                     .kind = FaultKind::Status, .status = 200,
                     .body = R"({"success":true,"data":{"files_deleted":10,"revisions_deleted":20,"chunks_deleted":30}})"});
  EXPECT_EQ(call("admin_obliterate_files", paths_args(1201)),
            ok(R"({"files_deleted":30,"revisions_deleted":60,"chunks_deleted":90})"));
  const auto requests = server->requests();
  // Fatal, because the lines below index three entries.
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(requests[k].target, "/api/admin/repositories/1/obliterate");
    EXPECT_EQ(requests[k].header("Content-Type"), "application/json");
  }
  // The body holds 500 paths, so a failure prints its first 80 characters only.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"paths":["Content/F0","Content/F1",)")) << requests[0].body.substr(0, 80);
  EXPECT_TRUE(requests[1].body.starts_with(R"({"paths":["Content/F500",)"));
  // The last batch is compared whole: F1000 followed by F1001 to F1200, 201 paths. That catches a
  // path lost or doubled at the end, which the prefix checks on the other two cannot see.
  EXPECT_EQ(requests[2].body, R"({"paths":["Content/F1000",)" + [] {
    std::string rest;
    for (int k = 1001; k < 1201; ++k) rest += (k == 1001 ? "\"" : ",\"") + ("Content/F" + std::to_string(k)) + "\"";
    return rest;
  }() + "]}");
  using Events = std::vector<RecordedEvent>;
  // One event goes out before each batch and tells what is already done, hence 0, 500 and 1000
  // processed with 0, 10 and 20 deleted. One more follows after the last batch; it keeps batch
  // number 3 and reports 1201 processed, the true count and not 1500.
  EXPECT_EQ(events.events(), (Events{{"obliterate-progress", progress(1, 3, 0, 1201, 0)},
                                     {"obliterate-progress", progress(2, 3, 500, 1201, 10)},
                                     {"obliterate-progress", progress(3, 3, 1000, 1201, 20)},
                                     {"obliterate-progress", progress(3, 3, 1201, 1201, 30)}}));
}

TEST_F(Admin, AFailedBatchEndsObliterationAtOnceAndKeepsTheEarlierBatches) {
  // Real files are needed because the first batch is carried out by the double itself, and the
  // test looks afterwards at which of them are left.
  for (int k = 0; k < 1201; ++k) server->state().put_file(repo, "Content/F" + std::to_string(k), "x");
  // `skip` lets the first request through to the double and `times` limits the fault to the one
  // after it. A third request would thus succeed, so the count of 2 below can hold only if the
  // loop stops.
  server->add_fault({.method = "POST", .path_pattern = "/api/admin/repositories/1/obliterate",
                     .kind = FaultKind::Status, .status = 500, .body = R"({"error":"disk full"})", .times = 1,
                     .body_as_given = true, .skip = 1});
  // The error replaces the result entirely; the counts of the finished first batch reach the page
  // through the progress events alone.
  EXPECT_EQ(call("admin_obliterate_files", paths_args(1201)), error("SERVER_ERROR", "Server error: disk full"));
  EXPECT_EQ(request_count(), 2u) << "the third batch is never sent";
  // F0 is the first path of batch one and F500 the first of batch two, so the pair marks the
  // border between what was removed and what the failed request left alone.
  EXPECT_FALSE(server->state().file(repo, "Content/F0").has_value()) << "the first batch stays obliterated";
  EXPECT_TRUE(server->state().file(repo, "Content/F500").has_value());
  using Events = std::vector<RecordedEvent>;
  // The second event carries the first batch's real counts: 500 files with one revision each. It
  // was sent before the failing request, so it is the last one.
  EXPECT_EQ(events.events(), (Events{{"obliterate-progress", R"({"batch":1,"total_batches":3,"files_processed":0,"total_files":1201,"files_deleted":0,"revisions_deleted":0,"chunks_deleted":0})"},
                                     {"obliterate-progress", R"({"batch":2,"total_batches":3,"files_processed":500,"total_files":1201,"files_deleted":500,"revisions_deleted":500,"chunks_deleted":500})"}}))
      << "no final event after a failure";
}

// An empty list is a success and not an error, and it still ends with the closing event, so a page
// waiting for progress gets one.
TEST_F(Admin, ObliteratingNothingSendsNothingAndReportsZeros) {
  EXPECT_EQ(call("admin_obliterate_files", R"({"repoId":1,"paths":[]})"),
            ok(R"({"files_deleted":0,"revisions_deleted":0,"chunks_deleted":0})"));
  EXPECT_EQ(request_count(), 0u);
  using Events = std::vector<RecordedEvent>;
  // With no batches, both the batch number and the total are 0.
  EXPECT_EQ(events.events(), (Events{{"obliterate-progress", progress(0, 0, 0, 0, 0)}}));
  // The recorded events are not cleared between the two calls, so the size of 1 checked below is
  // the event of the empty run, and the refused call must add none.
  sign_in(alice, "alice", "user");
  EXPECT_EQ(call("admin_obliterate_files", R"({"repoId":1,"paths":["a"]})"),
            error("SERVER_ERROR", "Server error: Admin role required"));
  EXPECT_EQ(events.events().size(), 1u) << "no event before the guard passes";
}

// ---------------------------------------------------------------------------
// Text path segments: one segment of the same endpoint, or nothing is sent

struct Segment {
  // Either admin_update_rule or admin_force_release_lock, the rows whose path includes a text
  // given by the caller rather than a number.
  std::string command;
  std::string args;
  // What follows "Invalid path: " in the message: the argument's name and the refused text in
  // quotes.
  std::string error_text;
};

// Kept apart from AdminRequestBytes because here the proof is that no request exists to compare.
class PathSegments : public Admin, public ::testing::WithParamInterface<Segment> {};

// The refusal must come before sending. Once an address has been normalised, a segment such as
// ".." is gone and the request simply names a different endpoint, with the administrator's token
// attached.
TEST_P(PathSegments, ThatCouldNameAnotherEndpointAreRefusedWithoutARequest) {
  EXPECT_EQ(call(GetParam().command, GetParam().args), error("INVALID_PATH", "Invalid path: " + GetParam().error_text));
  EXPECT_EQ(request_count(), 0u);
}

// The key goes through to_json, which adds the quotes and escapes it, so a backslash or a quote
// reaches the command as the very character instead of breaking the arguments. The other fields
// are fixed and valid, leaving the key as the sole reason for a refusal.
std::string rule_args(const std::string& key) {
  return R"({"repoId":1,"ruleKey":)" + records::to_json(key) + R"(,"enabled":true,"severity":"s","config":null})";
}
// Escaped for the same reason: the case with a tab would otherwise not be valid JSON.
std::string lock_args(const std::string& id) { return R"({"lockId":)" + records::to_json(id) + "}"; }

// Refused are separators, the start of a query or fragment, dot segments, control characters,
// blanks at either end and the empty text, also when percent-encoded in upper or lower case. The
// message quotes the text as given and not JSON-escaped, so a\b shows one backslash. In the last
// case the key is 100,002 bytes long; the quote keeps kQuotedInputBytes of them, the two of "a/"
// plus that many less two of "b", and then an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSegments,
    ::testing::Values(
        Segment{"admin_update_rule", rule_args("a/b"), R"(ruleKey cannot be one segment of a request path: "a/b")"},
        Segment{"admin_update_rule", rule_args("a?x=1"), R"(ruleKey cannot be one segment of a request path: "a?x=1")"},
        Segment{"admin_update_rule", rule_args("a#b"), R"(ruleKey cannot be one segment of a request path: "a#b")"},
        Segment{"admin_update_rule", rule_args(".."), R"(ruleKey cannot be one segment of a request path: "..")"},
        Segment{"admin_update_rule", rule_args("a\\b"), R"(ruleKey cannot be one segment of a request path: "a\b")"},
        Segment{"admin_update_rule", rule_args("%2e%2E"), R"(ruleKey cannot be one segment of a request path: "%2e%2E")"},
        Segment{"admin_update_rule", rule_args("a%2Fb"), R"(ruleKey cannot be one segment of a request path: "a%2Fb")"},
        Segment{"admin_update_rule", rule_args(""), R"(ruleKey cannot be one segment of a request path: "")"},
        Segment{"admin_force_release_lock", lock_args("../../users/2"),
                R"(lockId cannot be one segment of a request path: "../../users/2")"},
        Segment{"admin_force_release_lock", lock_args("x\ty"), "lockId cannot be one segment of a request path: \"x\ty\""},
        // Dot segments, which the address normaliser would drop or climb
        // with: "." alone would send POST /api/admin/locks/force-release.
        Segment{"admin_force_release_lock", lock_args("."), R"(lockId cannot be one segment of a request path: ".")"},
        Segment{"admin_force_release_lock", lock_args("%2e"), R"(lockId cannot be one segment of a request path: "%2e")"},
        Segment{"admin_force_release_lock", lock_args("%2E"), R"(lockId cannot be one segment of a request path: "%2E")"},
        Segment{"admin_force_release_lock", lock_args(".."), R"(lockId cannot be one segment of a request path: "..")"},
        Segment{"admin_force_release_lock", lock_args(".%2E"), R"(lockId cannot be one segment of a request path: ".%2E")"},
        Segment{"admin_force_release_lock", lock_args("%2E."), R"(lockId cannot be one segment of a request path: "%2E.")"},
        Segment{"admin_update_rule", rule_args("."), R"(ruleKey cannot be one segment of a request path: ".")"},
        Segment{"admin_update_rule", rule_args("%2e"), R"(ruleKey cannot be one segment of a request path: "%2e")"},
        Segment{"admin_update_rule", rule_args("%2E"), R"(ruleKey cannot be one segment of a request path: "%2E")"},
        Segment{"admin_update_rule", rule_args(". "), R"(ruleKey cannot be one segment of a request path: ". ")"},
        Segment{"admin_update_rule", rule_args("%2e%2e"), R"(ruleKey cannot be one segment of a request path: "%2e%2e")"},
        // Blanks at the end of the address are stripped by the normaliser:
        // "max_file_size " would update the rule "max_file_size", " " would
        // reach the collection. A blank at either end is refused.
        Segment{"admin_update_rule", rule_args("max_file_size "),
                R"(ruleKey cannot be one segment of a request path: "max_file_size ")"},
        Segment{"admin_update_rule", rule_args(" "), R"(ruleKey cannot be one segment of a request path: " ")"},
        Segment{"admin_update_rule", rule_args("   "), R"(ruleKey cannot be one segment of a request path: "   ")"},
        Segment{"admin_update_rule", rule_args(" max_file_size"),
                R"(ruleKey cannot be one segment of a request path: " max_file_size")"},
        Segment{"admin_update_rule", rule_args("max_file_size%20"),
                R"(ruleKey cannot be one segment of a request path: "max_file_size%20")"},
        Segment{"admin_force_release_lock", lock_args("7 "), R"(lockId cannot be one segment of a request path: "7 ")"},
        // Only the start of a huge refused text is quoted.
        Segment{"admin_update_rule", rule_args("a/" + std::string(100'000, 'b')),
                "ruleKey cannot be one segment of a request path: \"a/" + std::string(kQuotedInputBytes - 2, 'b') +
                    "\u2026\""}));

// The counterpart of the refusals: a check that became too strict would fail here. Dots and blanks
// are allowed as long as they are neither the whole segment nor, for blanks, at its ends.
TEST_F(Admin, AnOrdinaryRuleKeyAndLockIdReachTheirEndpoint) {
  EXPECT_EQ(call("admin_update_rule", rule_args("max_file_size")).ok, true);
  EXPECT_EQ(last_request().target, "/api/admin/repositories/1/rules/max_file_size");
  // Only the target is of interest here, since the double need not know a rule of that name.
  call("admin_update_rule", rule_args("v1.2"));
  EXPECT_EQ(last_request().target, "/api/admin/repositories/1/rules/v1.2") << "a dot inside a segment is no dot segment";
  call("admin_update_rule", rule_args("max file"));
  EXPECT_EQ(last_request().target, "/api/admin/repositories/1/rules/max%20file") << "a blank inside a segment is kept";
  // The id is whatever the double hands out, so it also shows that ids of the kind it makes pass
  // the segment check.
  const std::string lock = server->state().add_lock({.repository_id = repo, .path = "Content/A.uasset", .user_id = alice});
  EXPECT_EQ(call("admin_force_release_lock", lock_args(lock)), ok("null"));
  EXPECT_EQ(last_request().target, "/api/admin/locks/" + lock + "/force-release");
  // Reads the state back: the release took effect on the server and was not merely answered with
  // success.
  EXPECT_EQ(server->state().lock_count(repo), 0u);
}

// ---------------------------------------------------------------------------
// Version triplets and the server-update check

TEST(VersionTriplet, ReadsTheFirstThreePiecesAsNumbers) {
  using commands::server::parse_version_triplet;
  using commands::server::VersionTriplet;
  // The largest 64-bit unsigned value, the last one a piece can hold.
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  // The text is cut at each "." and "-", and the first three pieces count; a missing, empty or
  // unreadable one is 0. So "-1.2.3" starts with an empty piece and gives 0, 1, 2. Blanks around a
  // piece are trimmed, Unicode ones included, and one leading plus is accepted. One above kMax
  // gives 0 and is not capped. Some literals are split, as in "\xA0" "2", because a hex escape
  // swallows every hex digit that follows it.
  const std::pair<std::string, VersionTriplet> cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"7", {7, 0, 0}},
      {"", {0, 0, 0}},
      {"1..3", {1, 0, 3}},
      {".1.2", {0, 1, 2}},
      {"1.2.", {1, 2, 0}},
      {"1-2-3", {1, 2, 3}},
      {"1.2-3", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3-rc.1", {1, 2, 3}},
      {" 1 . 2 . 3 ", {1, 2, 3}},
      {"\t1\n.\xC2\xA0" "2\xE2\x80\x83.\xE3\x80\x80" "3\xE2\x80\xA8", {1, 2, 3}},
      {"\xC2\x85" "4\xE1\x9A\x80.\xE2\x80\xAF" "5\xE2\x81\x9F.6", {4, 5, 6}},
      {"+1.+2.+3", {1, 2, 3}},
      {"++1.2.3", {0, 2, 3}},
      {"+.1.1", {0, 1, 1}},
      {"-1.2.3", {0, 1, 2}},
      {"1.2.3beta", {1, 2, 0}},
      {"v1.2.3", {0, 2, 3}},
      {"x2.0.0", {0, 0, 0}},
      {"18446744073709551615.0.0", {kMax, 0, 0}},
      {"18446744073709551616.1.1", {0, 1, 1}},
      {"00012.0.0", {12, 0, 0}},
      {"1.\xEF\xBC\x92.3", {1, 0, 3}},  // a full-width digit is not a digit
  };
  for (const auto& [text, want] : cases) {
    const VersionTriplet got = parse_version_triplet(text);
    EXPECT_EQ(got, want) << "\"" << text << "\" gave " << got.major << "." << got.minor << "." << got.patch;
  }
  // Pairs that a comparison as text would get wrong, such as 1.10.0 against 1.9.9, where "1" sorts
  // before "9".
  const std::pair<std::string, std::string> newer[] = {{"1.10.0", "1.9.9"}, {"1.4.10", "1.4.2"}, {"2.0.0", "1.99.99"}};
  for (const auto& [a, b] : newer) EXPECT_GT(parse_version_triplet(a), parse_version_triplet(b)) << a << " > " << b;
  // The suffix is a fourth piece and is ignored, so both give 2, 0, 0 and neither is newer. A
  // server at 2.0.0 is therefore not offered 2.0.0-hotfix as an update.
  EXPECT_FALSE(parse_version_triplet("2.0.0-hotfix") > parse_version_triplet("2.0.0"));
}

// The vendor's download host is a second double over plain HTTP.
class ServerUpdate : public Admin {
 protected:
  // Needs the base first, since `handle`, the client's state, comes from there.
  void SetUp() override {
    Admin::SetUp();
    auto started = fake_server::FakeServer::start({.transport = fake_server::Transport::Http});
    // Fatal, because the next line takes the server out of the result. After a failure here
    // `vendor` stays null, which TearDown allows for.
    ASSERT_TRUE(started.has_value());
    vendor = std::move(*started);
    // Points the client at the double, so that a manifest request stays on this machine. The
    // address is known only once the double has started.
    handle->write()->release_host = vendor->base_url();
  }
  // `vendor` may be null here, either because it never started or because a test destroyed it to
  // simulate a dead host.
  void TearDown() override {
    if (vendor) vendor->stop();
    Admin::TearDown();
  }
  // Has its own state and its own request list, so requests to the vendor do not show up in the
  // counts of `server`.
  std::unique_ptr<fake_server::FakeServer> vendor;
};

TEST_F(ServerUpdate, ComparesTheServersVersionWithTheVendorsManifest) {
  server->state().set_server_version("1.4.2");
  // The manifest starts with a UTF-8 byte order mark, which a strict JSON parser rejects, so the
  // check has to skip it to find the version.
  fake_server::set_server_manifest(vendor->state(), "\xEF\xBB\xBF{\"version\":\"1.10.0\",\"notes\":\"x\"}");
  // 1.10.0 is newer than 1.4.2 by its numbers though not as text, so a check that compared strings
  // would answer false here.
  EXPECT_EQ(call("check_server_update", "{}"),
            ok(R"({"current":"1.4.2","latest":"1.10.0","update_available":true,"status":null,"check_failed":false})"));
  const auto asked = server->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/server-info");
  EXPECT_FALSE(asked[0].header("Authorization").has_value()) << "the server's self-description is asked without a token";
  EXPECT_EQ(vendor->requests().back().target, "/downloads/server/manifest.json");

  // "1.4.2-rc1" reads as 1, 4, 2 and so equals the installed version: no update is offered. The
  // reply still shows the vendor's text as written.
  fake_server::set_server_manifest(vendor->state(), R"({"version":"1.4.2-rc1"})");
  EXPECT_EQ(call("check_server_update", "{}"),
            ok(R"({"current":"1.4.2","latest":"1.4.2-rc1","update_available":false,"status":null,"check_failed":false})"));
}

TEST_F(ServerUpdate, AManifestFailureIsOnlyLoggedAndTheCheckStillAnswers) {
  // Declared before the calls so that their messages are captured.
  LogCapture log;
  server->state().set_server_version("2.0.0");
  // The answer all four failures share: `latest` repeats the current version, so that the page has
  // something to show, and check_failed is what tells this apart from being up to date.
  const std::string failed = R"({"current":"2.0.0","latest":"2.0.0","update_available":false,"status":null,"check_failed":true})";
  // No manifest has been set yet. The warning asserted next speaks of parsing, so the failure is
  // noticed at the body and not reported as a status.
  EXPECT_EQ(call("check_server_update", "{}"), ok(failed)) << "404 with a page of HTML";
  EXPECT_TRUE(log.starts(spdlog::level::warn, "server-update check: manifest parse failed: "));
  // Valid JSON without a version counts as a failure too.
  fake_server::set_server_manifest(vendor->state(), R"({"name":"server"})");
  EXPECT_EQ(call("check_server_update", "{}"), ok(failed));
  // 9.0.0 would be an update if it were read, so the unchanged answer shows that nothing from the
  // cut reply is used. The cut after 4 bytes makes the read itself fail, which is logged
  // differently from a body that arrives but cannot be parsed.
  fake_server::set_server_manifest(vendor->state(), R"({"version":"9.0.0"})");
  vendor->add_fault({.path_pattern = "/downloads/server/manifest.json", .kind = FaultKind::Truncate,
                     .truncate_after = 4});
  EXPECT_EQ(call("check_server_update", "{}"), ok(failed));
  EXPECT_TRUE(log.starts(spdlog::level::warn, "server-update check: manifest read failed: "));
  // The client keeps the old address, so the connection itself now fails, the third of the logged
  // stages.
  vendor.reset();  // nothing listens any more
  EXPECT_EQ(call("check_server_update", "{}"), ok(failed));
  EXPECT_TRUE(log.starts(spdlog::level::warn, "server-update check: manifest fetch failed: "));
}

// In contrast to the manifest, the server's own version is indispensable: without it there is
// nothing to compare, and the command fails.
TEST_F(ServerUpdate, TheServersOwnDescriptionMustBeReadable) {
  // The body has no version to read, and the error names that and not the status: a 401 here is
  // not turned into NOT_AUTHENTICATED.
  answer_once("GET", "/api/server-info", 401, R"({"error":"no"})");
  EXPECT_EQ(call("check_server_update", "{}"),
            error("NETWORK_ERROR", "Network error: error decoding response body"));
  // The request to /api/server-info carries no token, yet the command still demands a signed-in
  // user.
  sign_out();
  EXPECT_EQ(call("check_server_update", "{}"), error("NOT_AUTHENTICATED", "Not authenticated"));
}

}  // namespace
}  // namespace quarvell::testing
