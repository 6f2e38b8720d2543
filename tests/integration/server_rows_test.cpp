// Every row of the server commands: it fits its endpoint, the dispatch
// runs it, and every failure of the exchange maps as the frame says, with
// each row's own rule for a reply without data.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/server_commands.h"
#include "integration/server_command_support.h"
#include "records/record.h"

namespace quarvell::testing {
namespace {

using fake_server::FaultKind;

// The code expected in three cases of the failure table where a reply did arrive, with a 2xx
// status, but its body was no usable envelope. The transport failures further down spell the same
// code out inside longer texts.
const std::string kNetwork = "NETWORK_ERROR";

// ---------------------------------------------------------------------------
// The failure table, over every row

// What each command answers when the envelope carries no data.
const std::map<std::string, std::string> kMissingData = {
    {"get_board", "NDR"}, {"create_task", "NDR"}, {"update_task", "NDR"}, {"delete_task", "null"},
    {"set_task_assignees", "NDR"}, {"create_task_column", "NDR"}, {"update_task_column", "null"},
    {"delete_task_column", "null"}, {"add_task_link", "NDR"}, {"remove_task_link", "NDR"},
    {"list_task_comments", "[]"}, {"add_task_comment", "NDR"}, {"list_task_attachments", "[]"},
    {"set_attachment_cover", "null"}, {"delete_attachment", "null"}, {"list_assignable_users", "[]"},
    {"list_comments", "[]"}, {"create_comment", "NDR"}, {"list_reviews", "[]"}, {"submit_review", "NDR"},
    {"list_users_simple", "[]"}, {"list_watches", "[]"}, {"add_watch", "NDR"}, {"remove_watch", "null"},
    {"list_notifications", "[]"}, {"unread_notification_count", "NDR"}, {"mark_notifications_read", "null"},
    {"get_activity_dashboard", "NDR"}, {"get_heatmap", "[]"}, {"get_activity_calendar", "[]"},
    {"get_timeline", "NDR"},
    {"admin_create_user", "NDI"}, {"admin_update_user", "NDI"}, {"admin_reset_password", "null"},
    {"admin_delete_user", "null"}, {"admin_list_users", "[]"}, {"admin_list_groups", "[]"},
    {"admin_create_group", "NDI"}, {"admin_get_group", "NDI"}, {"admin_update_group", "NDI"},
    {"admin_delete_group", "null"}, {"admin_list_group_members", "[]"}, {"admin_add_group_member", "null"},
    {"admin_remove_group_member", "null"}, {"admin_list_permissions", "[]"}, {"admin_create_permission", "NDI"},
    {"admin_update_permission", "NDI"}, {"admin_delete_permission", "null"}, {"admin_test_permission", "NDI"},
    {"admin_resolve_user", "NDI"}, {"admin_list_repo_admins", "[]"}, {"admin_grant_repo_admin", "NDI"},
    {"admin_revoke_repo_admin", "null"}, {"admin_list_build_access", "[]"}, {"admin_grant_build_access", "NDI"},
    {"admin_revoke_build_access", "null"}, {"admin_list_locks", "[]"}, {"admin_force_release_lock", "null"},
    {"admin_list_audit_log", "NDI"}, {"admin_get_stats", "NDI"}, {"admin_get_storage_metrics", "NDR"},
    {"admin_list_repository_files", "[]"}, {"admin_list_repositories", "[]"}, {"admin_create_repository", "NDI"},
    {"admin_update_repository", "NDI"}, {"admin_delete_repository", "null"}, {"admin_restore_repository", "NDI"},
    {"admin_get_notifications", "NDI"}, {"admin_update_notifications", "NDI"}, {"admin_test_discord_webhook", "NDI"},
    {"admin_list_rules", "[]"}, {"admin_update_rule", "NDI"}, {"admin_reset_rules", "[]"},
    {"admin_get_templates", "[]"}, {"admin_list_webhooks", "[]"}, {"admin_create_webhook", "NDR"},
    {"admin_update_webhook", "NDR"}, {"admin_delete_webhook", "null"}, {"admin_test_webhook", "null"},
    {"admin_gc_preview", "NDR"}, {"admin_gc_run", "NDR"}, {"admin_get_activity_report", "NDR"},
    {"admin_get_lead_dashboard", "NDR"}, {"trigger_server_update", R"("")"},
};

// The smallest arguments of a row: ids 1, texts "k", empty lists.
std::string minimal_args(const commands::server::CommandSpec& spec) {
  using commands::server::Type;
  // The result is a JSON object built by hand. For a row with a required id "repoId", an optional
  // text and a required text "name" it would be {"repoId":1,"name":"k"}.
  std::string out = "{";
  for (const auto& arg : spec.args) {
    // Arguments with any other need are written, so a row that demands more than its path segments
    // still gets a value for each of them.
    if (arg.need == commands::server::Need::Optional) continue;
    // The length is above 1 once something follows the opening brace, so the first written
    // argument gets no comma even when optional ones were skipped before it.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(arg.key) + "\":";
    // The values for ids and texts must stay the ones minimal_path puts into the path. If they
    // differ, the faults of the failure table match no request and the double answers in its usual
    // way.
    switch (arg.type) {
      case Type::Id:
      case Type::I32: out += "1"; break;
      case Type::Text: out += "\"k\""; break;
      case Type::Bool: out += "true"; break;
      case Type::Json: out += "null"; break;
      default: out += "[]"; break;
    }
  }
  return out + "}";
}

// The target the minimal arguments give, without its query.
std::string minimal_path(const commands::server::CommandSpec& spec) {
  // The endpoint's path is a template with one {} per segment; this copy is filled in from left to
  // right.
  std::string path(api::endpoint_info(spec.endpoint).path);
  std::size_t k = 0;
  // Each search starts again at the front. That ends because neither "k" nor "1" contains {}, so
  // every round leaves one placeholder fewer: /a/{}/b/{} becomes /a/1/b/{} and then /a/1/b/1 for
  // two ids.
  for (auto at = path.find("{}"); at != std::string::npos; at = path.find("{}")) {
    // The k-th placeholder takes the k-th argument of the row, with no bounds check here.
    // FitTheirEndpoints below holds the rows to this: at least as many arguments as segments, the
    // leading ones required and of type Id or Text.
    path.replace(at, 2, spec.args[k].type == commands::server::Type::Text ? "k" : "1");
    ++k;
  }
  return path;
}

// The rows the failure table runs over: those without a handler of their own that also have an
// entry in kMissingData. A new row is covered only once its entry is added there, and the lookup
// in the test relies on that entry.
std::vector<std::string> framed_rows() {
  std::vector<std::string> names;
  for (const auto* spec : commands::server::all_server_commands())
    if (spec->handler == nullptr && kMissingData.contains(std::string(spec->name))) names.emplace_back(spec->name);
  return names;
}

// The parameter is a command name. Each one is a test of its own with a new double, so a fault or
// a sign-in never carries over from one command to the next.
class FailureTable : public ServerCommandTest, public ::testing::WithParamInterface<std::string> {};

// Builds the path and arguments of the row, then plays one faulty reply after another to the same
// command and compares the answers. The transport failure comes last because it destroys the
// double.
TEST_P(FailureTable, MapsEveryFailureOfTheExchange) {
  const auto* spec = commands::server::find_server_command(GetParam());
  ASSERT_NE(spec, nullptr);
  // SetUp signed in alice with the role user. Rows guarded for admins need boss, whom the double
  // also holds as an admin. This comes before the first call because sign_in replaces the whole
  // state.
  if (spec->guard == commands::server::Guard::Admin) sign_in(boss, "boss", "admin");
  const std::string args = minimal_args(*spec);
  const std::string path = minimal_path(*spec);
  const std::string method(api::method_name(api::endpoint_info(spec->endpoint).method));

  struct Case {
    std::string label;
    fake_server::Fault fault;
    Answer answer;
  };
  // Makes a fault for exactly this row's method and path. It serves one request only, so a client
  // that tried again would get an ordinary reply and show up as a second request in the count.
  const auto status = [&](int code, std::string body) {
    return fake_server::Fault{.method = method, .path_pattern = path, .kind = FaultKind::Status, .status = code,
                              .body = std::move(body), .times = 1, .body_as_given = true};
  };
  // A 401 or 429 gets a fixed text whatever the body says, while a 403 and a 500 quote the
  // server's own error member. A 2xx must hold an envelope, so even an empty 204 is a decoding
  // failure. The columns count the characters read: 0 for the empty body, 1 for the < of <html>,
  // and 13 for {"data":null}, which is 13 characters long and ends before a success member was
  // found.
  std::vector<Case> cases = {
      {"401", status(401, R"({"error":"expired"})"), error("NOT_AUTHENTICATED", "Not authenticated")},
      {"403", status(403, R"({"error":"not yours","code":"FORBIDDEN"})"),
       error("PERMISSION_DENIED", "Permission denied: not yours")},
      {"429", status(429, "slow down"),
       error("SERVER_ERROR", "Server error: Too many requests - please wait a moment and retry")},
      {"500 with an error body", status(500, R"({"error":"x"})"), error("SERVER_ERROR", "Server error: x")},
      {"500 empty", status(500, ""), error("SERVER_ERROR", "Server error: HTTP 500 Internal Server Error")},
      {"502 with text", status(502, "bad <b>"), error("SERVER_ERROR", "Server error: HTTP 502 Bad Gateway: bad <b>")},
      {"204 empty", status(204, ""),
       error(kNetwork, "Network error: error decoding response body: EOF while parsing a value at line 1 column 0")},
      {"undecodable 2xx", status(200, "<html>"),
       error(kNetwork, "Network error: error decoding response body: expected value at line 1 column 1")},
      {"no success member", status(200, R"({"data":null})"),
       error(kNetwork, "Network error: error decoding response body: missing field `success` at line 1 column 13")},
  };
  // at() throws for an unknown name, which cannot happen here because framed_rows only yields
  // names that are in the map.
  const std::string missing = kMissingData.at(GetParam());
  // NDR and NDI stand for two wordings of the same server error. Any other entry is the literal
  // text of a successful answer: null, [] or, for trigger_server_update, a quoted empty string.
  const Answer no_data = missing == "NDR"   ? error("SERVER_ERROR", "Server error: No data returned")
                         : missing == "NDI" ? error("SERVER_ERROR", "Server error: No data in response")
                                            : ok(missing);
  // A data member that is absent and one that is null must give the same answer, so both cases
  // share no_data.
  cases.push_back({"missing data", status(200, R"({"success":true})"), no_data});
  cases.push_back({"null data", status(200, R"({"success":true,"data":null})"), no_data});
  // An entry of [] marks a row that answers with a list. Only there can a single element of the
  // wrong type be tried.
  if (missing == "[]") {
    // The empty answer is a filler that is never compared: the loop below recognises this label
    // and checks a part of the text instead.
    cases.push_back({"one bad list element", status(200, R"({"success":true,"data":[7]})"), {}});
  }

  for (const Case& c : cases) {
    // Emptied for every case, so the count at the end of the round covers this one call.
    server->clear_requests();
    server->add_fault(c.fault);
    const Answer got = call(GetParam(), args);
    if (c.label == "one bad list element") {
      EXPECT_FALSE(got.ok) << c.label;
      // The name after "expected struct" depends on the row's element type, so the check stops
      // just before it.
      EXPECT_NE(got.text.find("invalid type: integer `7`, expected struct "), std::string::npos) << got.text;
    } else {
      // Compares both the ok flag and the complete text, so a change in wording fails here too.
      EXPECT_EQ(got, c.answer) << c.label;
    }
    EXPECT_EQ(request_count(), 1u) << c.label << ": sent once, never repeated";
  }

  // A transport failure: nothing listens any more.
  server.reset();
  // The old pool may still hold a connection from the cases above. With a new one the command has
  // to connect, and that is what must fail.
  fresh_engine();
  const Answer dropped = call(GetParam(), args);
  EXPECT_FALSE(dropped.ok);
  // The compared prefix stops right before the port, which belongs to the address of the double
  // that was just destroyed.
  EXPECT_TRUE(dropped.text.starts_with(R"({"code":"NETWORK_ERROR","error":"Network error: error sending request for url (https://127.0.0.1:)"))
      << dropped.text;
}

// gtest accepts only letters, digits and underscores in these names and needs them to be distinct.
// Command names meet both, so a failure shows which command it was.
INSTANTIATE_TEST_SUITE_P(Rows, FailureTable, ::testing::ValuesIn(framed_rows()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// A server whose certificate changed since it was trusted: every command
// that would talk to it is refused before anything is sent, with the one
// text the page knows it by (what happened, what to do, and the refusal
// the sign-in reads), whatever its road: a record, a list, a transfer that
// words other failures by their first line, the server's own description.
class ChangedCertificate : public ServerCommandTest, public ::testing::WithParamInterface<std::string> {};

// Unlike framed_rows this keeps rows with their own handler, and adds list_repositories by hand.
// The test therefore allows for a name without a row.
std::vector<std::string> every_row() {
  std::vector<std::string> names{"list_repositories"};
  for (const auto* spec : commands::server::all_server_commands()) names.emplace_back(spec->name);
  return names;
}

// Calls the command twice: once with the right pin to learn whether it sends anything, then with a
// wrong pin, where it must be refused.
TEST_P(ChangedCertificate, IsToldOneWayAndNothingIsSent) {
  const auto* spec = commands::server::find_server_command(GetParam());
  if (spec != nullptr && spec->guard == commands::server::Guard::Admin) sign_in(boss, "boss", "admin");
  // Without a row there is no argument list to build from, so the command gets an empty object.
  const std::string args = spec != nullptr ? minimal_args(*spec) : "{}";
  // A row its smallest arguments do not send (refused before any request) meets no certificate.
  (void)call(GetParam(), args);
  // Without this the final check for zero requests would also pass for a command that never sends
  // any, and would prove nothing about the certificate.
  if (request_count() == 0) GTEST_SKIP() << "its smallest arguments send nothing";

  // The double keeps its certificate; only the trusted value changes. The real fingerprint is kept
  // because the message must report it as the one received.
  const std::string pinned = server->fingerprint();
  pins->set("127.0.0.1", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff");
  // A connection opened by the first call has already passed the check against the right pin. A
  // new pool forces a new handshake, which meets the changed one.
  fresh_engine();
  // Drops the request of the first call, so the count at the end can be zero.
  server->clear_requests();
  const Answer got = call(GetParam(), args);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.text.starts_with(
      R"({"code":"NETWORK_ERROR","error":"Network error: error sending request for url (https://127.0.0.1:)"))
      << got.text;
  EXPECT_NE(got.text.find("): server identity changed: the certificate of 127.0.0.1 is not the one trusted on this "
                          "machine; sign out of this account and sign in again to check the new fingerprint with "
                          "your administrator (quarvell-pinning: FINGERPRINT_MISMATCH host=127.0.0.1 expected=00:11:"),
            std::string::npos)
      << got.text;
  // The raw string has the delimiter x because its content, )"}, would end a plain one early.
  // Those characters close the parenthesis, the JSON string and the object, so the received
  // fingerprint must be the last thing in the text.
  EXPECT_TRUE(got.text.ends_with(" got=" + pinned + R"x()"})x")) << got.text;
  EXPECT_EQ(request_count(), 0u) << "nothing reaches a server whose certificate changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangedCertificate, ::testing::ValuesIn(every_row()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// A reply longer than its endpoint's cap fails while it arrives instead of
// being read whole: a record's reply may hold 4 MiB.
TEST_F(ServerCommandTest, ARecordReplyPastItsEndpointsCapIsRefused) {
  // The padding alone is as long as the cap, so any envelope in front of it goes over. Blanks
  // after a JSON value are legal, so the length is the only thing wrong with the reply.
  const std::string padding(api::kRecordReplyBytes, ' ');
  struct Case {
    std::string command;
    std::string args;
    std::string method;
    std::string path;
    std::string data;
    std::string failure;  // a piece of the error text
  };
  // The first command shows the exact limit in its text. The ids 1 and 2 in the second one's
  // arguments are the two numbers in its path.
  const Case cases[] = {
      {"unread_notification_count", "{}", "GET", "/api/watchlist/notifications/count", R"({"count":3})",
       "reply body exceeds 4194304 bytes"},
      // The transfers word a failed exchange by its first line alone.
      {"upload_task_attachment", R"({"repoId":1,"taskId":2,"filename":"a","mime":"b","data":[1]})", "POST",
       "/api/tasks/1/tasks/2/attachments", R"({"id":1,"filename":"a","mime":"b","size":1,"is_cover":false})",
       R"({"code":"NETWORK_ERROR")"},
  };
  for (const Case& c : cases) {
    server->clear_requests();
    // With {"count":3} the envelope is 35 characters, so the body comes to 4194304 + 35 = 4194339
    // bytes.
    server->add_fault({.method = c.method, .path_pattern = c.path, .kind = FaultKind::Status, .status = 200,
                       .body = R"({"success":true,"data":)" + c.data + "}" + padding, .times = 1,
                       .body_as_given = true});
    const Answer got = call(c.command, c.args);
    EXPECT_FALSE(got.ok) << c.command;
    EXPECT_NE(got.text.find(c.failure), std::string::npos) << c.command << ": " << got.text;
    EXPECT_EQ(request_count(), 1u) << c.command;
  }
}

// ---------------------------------------------------------------------------
// Text values in the query

// A text the user typed or chose, as the server reads it back from the
// query: each one whole under its own key, nothing cut, added or decoded
// twice. Numbers and booleans beside it keep their plain form.
struct QueryText {
  std::string command;
  std::string args;  // the other arguments, as a JSON object's members
  std::string arg;   // the text argument
  std::string key;   // its query key
  // Includes what the client sends unasked: get_timeline with only a repoId and a user still
  // expects page 1 and page_size 20.
  std::map<std::string, std::string> others;  // the rest of the query as the server reads it
};

// gtest prints a parameter through this operator; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const QueryText& q) { return out << q.command << " " << q.arg; }

class QueryTexts : public ServerCommandTest, public ::testing::WithParamInterface<QueryText> {};

TEST_P(QueryTexts, ReachTheServerWholeAsTyped) {
  const QueryText& c = GetParam();
  if (c.command.starts_with("admin_")) sign_in(boss, "boss", "admin");
  // Each value breaks a different mistake: # and & would cut the text, %41 would turn into A if
  // decoded twice, a plus could come back as a blank, and a lone blank could be trimmed. The last
  // ones try text beyond ASCII, a tab, dot segments and a question mark.
  for (const std::string value : {"Content/R&D", "a#b&c=d", "%41", "a+b", " ", "Ünïcödé 名前", "tab\there/..\\x?y"}) {
    SCOPED_TRACE(value);
    server->clear_requests();
    // Joins the fixed members and the tried text into one object. For get_heatmap and a+b this
    // gives {"repoId":1,"since":"a+b"}.
    std::string args = "{" + c.args + (c.args.empty() ? "" : ",") + "\"" + c.arg + "\":" + records::to_json(value) + "}";
    // The answer is ignored, since many of these values make no sense for the argument, such as a
    // blank as a date. Only the request counts.
    call(c.command, args);
    ASSERT_EQ(request_count(), 1u);
    std::map<std::string, std::string> want = c.others;
    want[c.key] = value;
    // The whole query is compared, so an extra or a missing key fails as well as a changed value.
    EXPECT_EQ(last_request().query, want) << last_request().target;
  }
}

// The test name joins command and argument, so that pair must be unique: a command may appear
// several times, but each time with another text argument. The argument and its query key can
// differ, as with pathPrefix and path_prefix.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueryTexts,
    ::testing::Values(
        QueryText{"get_timeline", R"("repoId":1)", "user", "user", {{"page", "1"}, {"page_size", "20"}}},
        QueryText{"get_timeline", R"("repoId":1,"user":"ann","page":2)", "pathPrefix", "path_prefix",
                  {{"page", "2"}, {"page_size", "20"}, {"user", "ann"}}},
        QueryText{"get_heatmap", R"("repoId":1)", "since", "since", {}},
        QueryText{"get_activity_calendar", R"("repoId":1,"since":"2024-01-01")", "user", "user",
                  {{"since", "2024-01-01"}}},
        QueryText{"admin_list_users", R"("isActive":true,"search":"x")", "role", "role",
                  {{"is_active", "true"}, {"search", "x"}}},
        QueryText{"admin_list_users", R"("role":"admin")", "search", "search", {{"role", "admin"}}},
        QueryText{"admin_list_audit_log", R"("page":3,"userId":5)", "action", "action",
                  {{"page", "3"}, {"user_id", "5"}}},
        QueryText{"admin_list_audit_log", R"("action":"login")", "entityType", "entity_type", {{"action", "login"}}},
        QueryText{"admin_list_audit_log", R"("to":"2024-02-01")", "from", "from", {{"to", "2024-02-01"}}},
        QueryText{"admin_list_audit_log", R"("from":"2024-01-01")", "to", "to", {{"from", "2024-01-01"}}},
        QueryText{"admin_get_activity_report", R"("repoId":1,"to":"2024-02-01")", "from", "from",
                  {{"to", "2024-02-01"}}},
        QueryText{"admin_get_activity_report", R"("repoId":1,"from":"2024-01-01")", "to", "to",
                  {{"from", "2024-01-01"}}},
        QueryText{"admin_list_repository_files", R"("repoId":1)", "path", "path", {{"include_deleted", "false"}}},
        QueryText{"list_builds", R"("repoId":1)", "platform", "platform", {}},
        QueryText{"list_comments", R"("repoId":1)", "commitHash", "commit_hash", {}},
        QueryText{"list_reviews", R"("repoId":1)", "commitHash", "commit_hash", {}}),
    [](const ::testing::TestParamInfo<QueryText>& row) { return row.param.command + "_" + row.param.arg; });

// Every row fits its endpoint: a required id or text leading argument per
// path segment, arguments that exist, the endpoint's query keys in its
// order, a body exactly when the endpoint takes one.
TEST(ServerCommandRows, FitTheirEndpoints) {
  using namespace commands::server;
  for (const CommandSpec* spec : all_server_commands()) {
    const api::EndpointInfo& info = api::endpoint_info(spec->endpoint);
    const auto has_arg = [&](std::string_view key) {
      return std::any_of(spec->args.begin(), spec->args.end(), [&](const Arg& a) { return a.key == key; });
    };
    std::size_t segments = 0;
    // The template stays unchanged here, so the search moves on by the two characters of each {}
    // it found.
    for (auto at = info.path.find("{}"); at != std::string_view::npos; at = info.path.find("{}", at + 2)) ++segments;
    // Has to stop the test, because the loop below indexes the arguments up to this count.
    ASSERT_GE(spec->args.size(), segments) << spec->name;
    for (std::size_t k = 0; k < segments; ++k) {
      // An optional argument in this place could be left out of a call and leave its path segment
      // without a value.
      EXPECT_EQ(spec->args[k].need, Need::Required) << spec->name << " " << spec->args[k].key;
      EXPECT_TRUE(spec->args[k].type == Type::Id || spec->args[k].type == Type::Text)
          << spec->name << " " << spec->args[k].key;
    }
    for (const BodyKey& key : spec->keys) EXPECT_TRUE(has_arg(key.arg)) << spec->name << " " << key.arg;
    ASSERT_LE(spec->query.size(), info.query_count) << spec->name;
    // Keys are compared by position, so a row may leave out keys only at the end. For an endpoint
    // with the keys a, b, c a row with a, b passes, while one with a, c fails at the second.
    for (std::size_t k = 0; k < spec->query.size(); ++k) {
      EXPECT_EQ(spec->query[k].key, info.query[k].key) << spec->name;
      EXPECT_TRUE(has_arg(spec->query[k].arg)) << spec->name << " " << spec->query[k].arg;
    }
    // Rows with their own handler are exempt from these two checks; the path, argument and query
    // checks above hold for them too.
    if (spec->handler == nullptr) {
      // Compares two yes-or-no values, so a body where the endpoint takes none fails just like a
      // missing one.
      EXPECT_EQ(spec->body != BodyStyle::None, info.body == api::BodyKind::Json) << spec->name;
      EXPECT_NE(spec->reply, nullptr) << spec->name;
    }
  }
}

// Goes through the names in kMissingData and looks each up twice: as a server row, and as a
// command of the dispatch that takes its arguments as text. The names listed at the end have no
// entry in that map, so they are checked separately, for their row only.
TEST(ServerCommandRows, EveryCommandHasARowAndTheDispatchRunsIt) {
  for (const auto& [name, missing] : kMissingData) {
    const auto* spec = commands::server::find_server_command(name);
    ASSERT_NE(spec, nullptr) << name;
    const auto* entry = app::find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->args, app::ArgsForm::Text) << name;
  }
  for (const char* name :
       {"upload_task_attachment", "get_attachment_content", "admin_obliterate_files", "check_server_update"})
    EXPECT_NE(commands::server::find_server_command(name), nullptr) << name;
}

}  // namespace
}  // namespace quarvell::testing
