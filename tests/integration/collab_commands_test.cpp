// The task board, comments, reviews, watches, notifications and activity
// commands through the dispatch against the test double: the exact bytes
// each row sends, the exact replies, the address handling, argument
// errors, the guard, and the failure table over every row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "commands/server_commands.h"
#include "fake_server/collab.h"
#include "integration/server_command_support.h"
#include "support/wait_on.h"

namespace quarvell::testing {
namespace {

using fake_server::FaultKind;

// A fresh double holding repository 1 with two columns (ids 1 and 2), one
// task (id 3) and three commits, at a fixed time.
class Collab : public ServerCommandTest {
 protected:
  // The base fixture goes first because everything below needs its server, repository and users.
  // The ASSERT_EQ lines turn the ids that the tests spell out in their JSON into checked
  // preconditions: if the double numbered its records differently, the test would stop here
  // instead of failing later on a confusing reply.
  void SetUp() override {
    ServerCommandTest::SetUp();
    ASSERT_EQ(repo, 1);
    auto& s = server->state();
    // Columns and tasks draw their ids from one shared sequence: the columns get 1 and 2, the task
    // gets 3. The next numbered record made by a test is therefore 4, whatever its kind, and the
    // expected replies below depend on that. Seeding another numbered record here would shift all
    // those ids.
    ASSERT_EQ(fake_server::add_task_column(s, repo, "Todo"), 1);
    ASSERT_EQ(fake_server::add_task_column(s, repo, "Done", true), 2);
    ASSERT_EQ(fake_server::add_task(s, repo, 1, "Fix the door", alice), 3);
    // The order of these three calls decides the hashes: Hero.uasset is hash_of(1), Game.ini
    // hash_of(2) and Map.umap hash_of(3), the newest. Alice owns two commits and boss one, and two
    // paths lie under Content/ and one under Config/; the heatmap, calendar, timeline and
    // dashboard replies are counted from this.
    s.put_file(repo, "Content/Hero.uasset", "hero", "alice");
    s.put_file(repo, "Config/Game.ini", "ini", "boss");
    s.put_file(repo, "Content/Map.umap", "map", "alice");
    // Must stay last, so that request_count() and last_request() speak only of what the test
    // itself sends.
    server->clear_requests();
  }
};

// ---------------------------------------------------------------------------
// What reaches the server

struct Wire {
  std::string command;
  std::string args;
  // The expected request line, compared as text. The target includes the query string, so the
  // order of the query keys and their encoding are part of the expectation.
  std::string method;
  std::string target;
  std::optional<std::string> content_type{};  // none: no such header
  // Left out in a case, this means the request must carry no body at all, just as an omitted
  // content_type means the header must be absent. Cases for plain reads and deletes can therefore
  // stop after the target.
  std::string body{};
};

// GoogleTest prints the parameter of a failing case through this operator, which it finds because
// it lives in the same namespace as the type. Without it the report would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const Wire& w) { return out << w.command << " " << w.args; }

// A test name from the case's label.
template <class T>
std::string by_label(const ::testing::TestParamInfo<T>& param) {
  // GoogleTest accepts only letters, digits and underscores in a test name and requires names to
  // be unique within a suite. Each other character becomes one underscore, so "quotes, angles and
  // non-ASCII" turns into "quotes__angles_and_non_ASCII". Two labels that differ only in
  // punctuation would collide.
  std::string name = param.param.label;
  // The cast matters for labels with bytes above 127: std::isalnum has undefined behaviour for
  // negative values, and char may be signed.
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// Each case gets its own freshly seeded fixture, so a case that deletes the task or a column can't
// disturb the next one. The suites below pass no naming function, so cases are numbered and the
// same command may appear several times.
class RequestBytes : public Collab, public ::testing::WithParamInterface<Wire> {};

TEST_P(RequestBytes, AreExactlyTheRowsMethodTargetHeadersAndBody) {
  const Wire& want = GetParam();
  // The reply is deliberately not looked at. Several cases name records that the fixture never
  // made, such as attachment 9, watch 4 or repository -5, and the only question here is what was
  // sent for them.
  call(want.command, want.args);
  // Asserted rather than expected, because last_request() below is only meaningful once a request
  // has been logged.
  ASSERT_EQ(request_count(), 1u) << "one request, never repeated";
  const auto got = last_request();
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.target, want.target);
  // Both sides are optional strings, so a case without a content type passes only if the header is
  // missing altogether; an empty header value would not match.
  EXPECT_EQ(got.header("Content-Type"), want.content_type);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.header("Authorization"), "Bearer " + token);
}

const std::string kJson = "application/json";

// The double's hash of its n-th commit.
std::string hash_of(int n) { return std::string(63, '0') + std::to_string(n); }

// Creating and updating treat absent arguments differently. A create sends each optional member,
// as null when it was not given, while an update sends just the members that carry a value:
// "labels":null and "clearDueDate":false both vanish, leaving {"title":"T"}. A false isDone does
// go out, since there false is a value. Body members are in alphabetical order, whatever the order
// of the arguments. Negative ids and positions pass through unchecked.
INSTANTIATE_TEST_SUITE_P(
    Board, RequestBytes,
    ::testing::Values(
        Wire{"get_board", R"({"repoId":1})", "GET", "/api/tasks/1/board"},
        Wire{"get_board", R"({"repoId":-5})", "GET", "/api/tasks/-5/board"},
        Wire{"create_task", R"({"repoId":1,"title":"Door"})", "POST", "/api/tasks/1/tasks", kJson,
             R"({"assignee_ids":null,"column_id":null,"description":null,"due_date":null,"labels":null,"origin":null,"priority":null,"title":"Door"})"},
        Wire{"create_task",
             R"({"repoId":1,"title":"Door","description":"","priority":"high","labels":[],"columnId":2,"dueDate":"2024-01-02T12:00:00Z","origin":"request","assigneeIds":[2,1]})",
             "POST", "/api/tasks/1/tasks", kJson,
             R"({"assignee_ids":[2,1],"column_id":2,"description":"","due_date":"2024-01-02T12:00:00Z","labels":[],"origin":"request","priority":"high","title":"Door"})"},
        Wire{"update_task", R"({"repoId":1,"taskId":3})", "PUT", "/api/tasks/1/tasks/3", kJson, "{}"},
        Wire{"update_task", R"({"repoId":1,"taskId":3,"title":"T","clearDueDate":false,"labels":null})", "PUT",
             "/api/tasks/1/tasks/3", kJson, R"({"title":"T"})"},
        Wire{"update_task", R"({"repoId":1,"taskId":3,"dueDate":"d","clearDueDate":true,"position":-1,"columnId":2})",
             "PUT", "/api/tasks/1/tasks/3", kJson,
             R"({"clear_due_date":true,"column_id":2,"due_date":"d","position":-1})"},
        Wire{"delete_task", R"({"repoId":1,"taskId":3})", "DELETE", "/api/tasks/1/tasks/3"},
        Wire{"set_task_assignees", R"({"repoId":1,"taskId":3,"userIds":[2,1]})", "PUT",
             "/api/tasks/1/tasks/3/assignees", kJson, R"({"user_ids":[2,1]})"},
        Wire{"create_task_column", R"({"repoId":1,"name":"Review"})", "POST", "/api/tasks/1/columns", kJson,
             R"({"is_done":null,"is_review_target":null,"name":"Review","position":null})"},
        Wire{"update_task_column", R"({"repoId":1,"columnId":2,"isDone":false})", "PUT", "/api/tasks/1/columns/2",
             kJson, R"({"is_done":false})"},
        Wire{"delete_task_column", R"({"repoId":1,"columnId":2})", "DELETE", "/api/tasks/1/columns/2"}));

// Uploads put the file name and type into the query and the bytes, unwrapped, into the body. That
// query uses form encoding: a space becomes "+", "~" becomes %7E and "*" stays, unlike the
// percent-encoded query texts of the other commands. The expected body is built from a C string,
// so a case here can't contain a zero byte. Text in JSON bodies stays as UTF-8 and is not escaped.
// Removing a link is a DELETE with a body, and both user-list commands share one route.
INSTANTIATE_TEST_SUITE_P(
    LinksCommentsAttachments, RequestBytes,
    ::testing::Values(
        Wire{"add_task_link", R"({"repoId":1,"taskId":3,"filePath":"Content/My Map é.umap"})", "POST",
             "/api/tasks/1/tasks/3/links", kJson, R"({"file_path":"Content/My Map é.umap"})"},
        Wire{"remove_task_link", R"({"repoId":1,"taskId":3,"filePath":"Content/A.uasset"})", "DELETE",
             "/api/tasks/1/tasks/3/links", kJson, R"({"file_path":"Content/A.uasset"})"},
        Wire{"list_task_comments", R"({"repoId":1,"taskId":3})", "GET", "/api/tasks/1/tasks/3/comments"},
        Wire{"add_task_comment", R"({"repoId":1,"taskId":3,"body":""})", "POST", "/api/tasks/1/tasks/3/comments",
             kJson, R"({"body":""})"},
        Wire{"list_task_attachments", R"({"repoId":1,"taskId":3})", "GET", "/api/tasks/1/tasks/3/attachments"},
        Wire{"upload_task_attachment",
             R"({"repoId":1,"taskId":3,"filename":"my photo (1).png","mime":"image/png","data":[1,2,255]})", "POST",
             "/api/tasks/1/tasks/3/attachments?filename=my+photo+%281%29.png&mime=image%2Fpng",
             "application/octet-stream", "\x01\x02\xff"},
        Wire{"upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"a~b*","mime":"","data":[]})", "POST",
             "/api/tasks/1/tasks/3/attachments?filename=a%7Eb*&mime=", "application/octet-stream", ""},
        Wire{"get_attachment_content", R"({"repoId":1,"attId":9})", "GET", "/api/tasks/1/attachments/9/content"},
        Wire{"set_attachment_cover", R"({"repoId":1,"attId":9})", "PUT", "/api/tasks/1/attachments/9/cover"},
        Wire{"delete_attachment", R"({"repoId":1,"attId":9})", "DELETE", "/api/tasks/1/attachments/9"},
        Wire{"list_assignable_users", R"({"repoId":1})", "GET", "/api/tasks/1/assignable-users"},
        Wire{"list_users_simple", R"({"repoId":1})", "GET", "/api/tasks/1/assignable-users"}));

// For add_watch an absent notifyOn and a null one both become ["checkin"], while an explicit empty
// list is sent empty; a default applied to empty lists would break the last add_watch case. A
// comment's body keeps its surrounding spaces. An empty commitHash still sends its key, as
// "commit_hash=", because the argument is required and not optional.
INSTANTIATE_TEST_SUITE_P(
    CommentsReviewsWatches, RequestBytes,
    ::testing::Values(
        Wire{"list_comments", R"({"repoId":1,"commitHash":"abc"})", "GET", "/api/comments/1/comments?commit_hash=abc"},
        Wire{"list_comments", R"({"repoId":1,"commitHash":""})", "GET", "/api/comments/1/comments?commit_hash="},
        Wire{"create_comment", R"({"repoId":1,"commitHash":"h","body":"  hi  "})", "POST", "/api/comments/1/comments",
             kJson, R"({"body":"  hi  ","commit_hash":"h","file_path":null,"parent_id":null})"},
        Wire{"create_comment", R"({"repoId":1,"commitHash":"h","body":"b","filePath":"Content/A.uasset","parentId":17})",
             "POST", "/api/comments/1/comments", kJson,
             R"({"body":"b","commit_hash":"h","file_path":"Content/A.uasset","parent_id":17})"},
        Wire{"list_reviews", R"({"repoId":1,"commitHash":"abc"})", "GET", "/api/comments/1/reviews?commit_hash=abc"},
        Wire{"submit_review", R"({"repoId":1,"commitHash":"h","status":"approved"})", "POST",
             "/api/comments/1/reviews", kJson, R"({"comment":null,"commit_hash":"h","status":"approved"})"},
        Wire{"list_watches", R"({"repoId":1})", "GET", "/api/watchlist/1/watchlist"},
        Wire{"add_watch", R"({"repoId":1,"pathPattern":"Content/**"})", "POST", "/api/watchlist/1/watchlist", kJson,
             R"({"notify_on":["checkin"],"path_pattern":"Content/**"})"},
        Wire{"add_watch", R"({"repoId":1,"pathPattern":"p","notifyOn":null})", "POST", "/api/watchlist/1/watchlist",
             kJson, R"({"notify_on":["checkin"],"path_pattern":"p"})"},
        Wire{"add_watch", R"({"repoId":1,"pathPattern":"p","notifyOn":[]})", "POST", "/api/watchlist/1/watchlist",
             kJson, R"({"notify_on":[],"path_pattern":"p"})"},
        Wire{"remove_watch", R"({"repoId":1,"watchId":4})", "DELETE", "/api/watchlist/1/watchlist/4"}));

// Null counts as absent, so "limit":null falls back to 50, but numbers that are present are passed
// on as they are, including offset -1 and page size -3. Optional texts are left out when null and
// kept when empty: since "" gives "?since=", while since null gives no query at all. The order of
// the keys is fixed by the command: since comes before user, and user before path_prefix.
INSTANTIATE_TEST_SUITE_P(
    NotificationsActivity, RequestBytes,
    ::testing::Values(
        Wire{"list_notifications", "{}", "GET", "/api/watchlist/notifications?limit=50&offset=0&unread_only=false"},
        Wire{"list_notifications", R"({"limit":20,"unreadOnly":true})", "GET",
             "/api/watchlist/notifications?limit=20&offset=0&unread_only=true"},
        Wire{"list_notifications", R"({"limit":null,"offset":-1})", "GET",
             "/api/watchlist/notifications?limit=50&offset=-1&unread_only=false"},
        Wire{"unread_notification_count", "{}", "GET", "/api/watchlist/notifications/count"},
        Wire{"mark_notifications_read", R"({"notificationIds":[]})", "POST", "/api/watchlist/notifications/read",
             kJson, R"({"notification_ids":[]})"},
        Wire{"get_activity_dashboard", R"({"repoId":1})", "GET", "/api/files/1/activity"},
        Wire{"get_heatmap", R"({"repoId":1})", "GET", "/api/files/1/heatmap"},
        Wire{"get_heatmap", R"({"repoId":1,"since":null})", "GET", "/api/files/1/heatmap"},
        Wire{"get_heatmap", R"({"repoId":1,"since":""})", "GET", "/api/files/1/heatmap?since="},
        Wire{"get_activity_calendar", R"({"repoId":1})", "GET", "/api/files/1/activity-calendar"},
        Wire{"get_activity_calendar", R"({"repoId":1,"user":"Ann Lee/é-._~"})", "GET",
             "/api/files/1/activity-calendar?user=Ann%20Lee%2F%C3%A9-._~"},
        Wire{"get_activity_calendar", R"({"repoId":1,"user":"u","since":"2024-01-01"})", "GET",
             "/api/files/1/activity-calendar?since=2024-01-01&user=u"},
        Wire{"get_timeline", R"({"repoId":1})", "GET", "/api/files/1/timeline?page=1&page_size=20"},
        Wire{"get_timeline", R"({"repoId":1,"page":0,"pageSize":-3,"user":null,"pathPrefix":null})", "GET",
             "/api/files/1/timeline?page=0&page_size=-3"},
        Wire{"get_timeline", R"({"repoId":1,"user":"","pathPrefix":"Content/"})", "GET",
             "/api/files/1/timeline?page=1&page_size=20&user=&path_prefix=Content%2F"}));

// ---------------------------------------------------------------------------
// Address handling: a query text goes percent-encoded whole, so the address
// parsing that follows finds nothing in it to cut, strip or resolve.

struct Address {
  // Becomes the test's name through by_label, so it has to stay unique within the suite.
  std::string label;
  std::string command;
  std::string args;
  std::string target;
};

// The label is enough in a failure report, since it says which kind of character is under test.
std::ostream& operator<<(std::ostream& out, const Address& a) { return out << a.label; }

// Looks at the target alone; method, headers and body of the same commands are covered by
// RequestBytes.
class AddressHandling : public Collab, public ::testing::WithParamInterface<Address> {};

TEST_P(AddressHandling, ReachesTheServerAsParsed) {
  const Address& want = GetParam();
  call(want.command, want.args);
  ASSERT_EQ(request_count(), 1u);
  EXPECT_EQ(last_request().target, want.target);
}

// Each value holds something that an address parser would otherwise act on. "../../x" has its
// slashes encoded to "..%2F..%2Fx", so no dot segment is left to climb out of the path. The
// percent sign is itself encoded, so "%41%zz" goes out as "%2541%25zz" and is never taken for the
// letter A. Tabs, line breaks and trailing spaces, which parsing would strip, survive as %09, %0A,
// %0D and %20, and "+" becomes %2B so that it can't be read back as a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressHandling,
    ::testing::Values(
        Address{"space", "list_comments", R"({"repoId":1,"commitHash":"a b"})",
                "/api/comments/1/comments?commit_hash=a%20b"},
        Address{"hash", "list_comments", R"({"repoId":1,"commitHash":"a#b&c=d"})",
                "/api/comments/1/comments?commit_hash=a%23b%26c%3Dd"},
        Address{"ampersand", "list_reviews", R"({"repoId":1,"commitHash":"a&b=c"})",
                "/api/comments/1/reviews?commit_hash=a%26b%3Dc"},
        Address{"backslash", "get_heatmap", R"({"repoId":1,"since":"a\\b"})",
                "/api/files/1/heatmap?since=a%5Cb"},
        Address{"dots", "get_timeline", R"({"repoId":1,"pathPrefix":"../../x"})",
                "/api/files/1/timeline?page=1&page_size=20&path_prefix=..%2F..%2Fx"},
        Address{"quotes, angles and non-ASCII", "get_heatmap", R"({"repoId":1,"since":"\"<'>é"})",
                "/api/files/1/heatmap?since=%22%3C%27%3E%C3%A9"},
        Address{"percent signs", "get_heatmap", R"({"repoId":1,"since":"%41%zz"})",
                "/api/files/1/heatmap?since=%2541%25zz"},
        Address{"tabs and line breaks", "get_heatmap", R"({"repoId":1,"since":"a\tb\nc\r"})",
                "/api/files/1/heatmap?since=a%09b%0Ac%0D"},
        Address{"trailing spaces", "get_heatmap", R"({"repoId":1,"since":"a  "})",
                "/api/files/1/heatmap?since=a%20%20"},
        Address{"plus", "get_timeline", R"({"repoId":1,"user":"a+b"})",
                "/api/files/1/timeline?page=1&page_size=20&user=a%2Bb"},
        Address{"encoded value untouched", "get_activity_calendar", R"({"repoId":1,"user":"a#b&c d"})",
                "/api/files/1/activity-calendar?user=a%23b%26c%20d"}),
    by_label<Address>);

// The Activity screen's path filter names one folder, not every folder
// that begins with the text before its "&".
TEST_F(Collab, ATimelinePathFilterWithReservedCharactersMatchesThatFolderOnly) {
  auto& s = server->state();
  // All three new folders begin with "Content/R". If the "&" went out unencoded, the server would
  // see the filter end there, and the total would be 3 instead of 1.
  s.put_file(repo, "Content/R&D/Plan.uasset", "plan", "alice");
  s.put_file(repo, "Content/Rx/Other.uasset", "other", "alice");
  s.put_file(repo, "Content/R#1/First.uasset", "first", "alice");
  const Answer answer = call("get_timeline", R"({"repoId":1,"pathPrefix":"Content/R&D/"})");
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto reply = nlohmann::json::parse(answer.text);
  EXPECT_EQ(reply["total"], 1);
  // Asserted so that the index below never reaches into an empty list.
  ASSERT_EQ(reply["commits"].size(), 1u);
  EXPECT_EQ(reply["commits"][0]["files"], nlohmann::json::array({"Content/R&D/Plan.uasset"}));
}

// The server's own address may carry a path with "\" and dot segments.
class AddressBase : public Collab {
 protected:
  // Resolved step by step: the backslash counts as a slash, giving /sub/./x/%2e%2E/.. ; the single
  // dot drops out; %2e%2E is a percent-encoded "..", in either letter case, and removes x; the
  // final ".." removes sub. Nothing of the path remains, so the command's own route starts at the
  // root. This reads server, which must exist before the base class asks for the address.
  std::string base_url() override { return server->base_url() + "\\sub/./x/%2e%2E/.."; }
};

TEST_F(AddressBase, DotSegmentsAndBackslashesOfThePathAreResolved) {
  EXPECT_EQ(call("get_board", R"({"repoId":1})").ok, true);
  // Any leftover of the extra path would show up in front of /api here.
  EXPECT_EQ(last_request().target, "/api/tasks/1/board");
}

// ---------------------------------------------------------------------------
// Replies of the double, written by the record writers

struct Reply {
  std::string command;
  std::string args;
  // The whole text of a successful reply. Commands that return no data are expected to answer
  // "null", not an empty text.
  std::string reply;
};

std::ostream& operator<<(std::ostream& out, const Reply& r) { return out << r.command << " " << r.args; }

class Replies : public Collab, public ::testing::WithParamInterface<Reply> {};

// The comparison is made on text, not on parsed JSON, so a member that moves, disappears or
// changes its number format fails the case. Members keep the order in which the record declares
// them, whereas the request bodies above are sorted by name.
TEST_P(Replies, AreTheRecordsInDeclarationOrder) {
  const Answer answer = call(GetParam().command, GetParam().args);
  EXPECT_EQ(answer, ok(GetParam().reply));
}

// The seeded task exactly as the fixture leaves it, with every time equal to the double's fixed
// clock. A case whose command alters the card spells the card out in full instead, so a new card
// member has to be added in each of those places too.
const std::string kCard3 =
    R"({"id":3,"column_id":1,"title":"Fix the door","description":"","priority":"normal","labels":[],"creator_id":1,"creator_name":"alice","position":0,"due_date":null,"origin":"manual","assignees":[],"asset_links":[],"commit_links":[],"comment_count":0,"cover_attachment_id":null,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})";

// Follows from the seed: a created record gets id 4, and a third column gets position 2 after 0
// and 1. Assignees come back in the order they were given, boss before alice. Alice's timeline
// with a page size of 1 reports a total of 2 but lists only her newest commit, hash_of(3). A
// parentId of -2 is echoed although no such comment exists, and marking notifications that don't
// exist still answers null.
INSTANTIATE_TEST_SUITE_P(
    Seeded, Replies,
    ::testing::Values(
        Reply{"get_board", R"({"repoId":1})",
              R"({"columns":[{"id":1,"name":"Todo","position":0,"is_review_target":false,"is_done":false},{"id":2,"name":"Done","position":1,"is_review_target":false,"is_done":true}],"tasks":[)" +
                  kCard3 + "]}"},
        Reply{"update_task", R"({"repoId":1,"taskId":3,"dueDate":"2024-01-02T12:00:00Z","labels":["a"]})",
              R"({"id":3,"column_id":1,"title":"Fix the door","description":"","priority":"normal","labels":["a"],"creator_id":1,"creator_name":"alice","position":0,"due_date":"2024-01-02T12:00:00Z","origin":"manual","assignees":[],"asset_links":[],"commit_links":[],"comment_count":0,"cover_attachment_id":null,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"},
        Reply{"set_task_assignees", R"({"repoId":1,"taskId":3,"userIds":[2,1]})",
              R"({"id":3,"column_id":1,"title":"Fix the door","description":"","priority":"normal","labels":[],"creator_id":1,"creator_name":"alice","position":0,"due_date":null,"origin":"manual","assignees":[{"id":2,"username":"boss"},{"id":1,"username":"alice"}],"asset_links":[],"commit_links":[],"comment_count":0,"cover_attachment_id":null,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"},
        Reply{"create_task_column", R"({"repoId":1,"name":"Review","isReviewTarget":true})",
              R"({"id":4,"name":"Review","position":2,"is_review_target":true,"is_done":false})"},
        Reply{"update_task_column", R"({"repoId":1,"columnId":2,"name":"Shipped"})", "null"},
        Reply{"delete_task", R"({"repoId":1,"taskId":3})", "null"},
        Reply{"add_task_comment", R"({"repoId":1,"taskId":3,"body":"On it"})",
              R"({"id":4,"author_id":1,"author_name":"alice","body":"On it","created_at":"2023-11-14T22:13:20Z"})"},
        Reply{"list_task_comments", R"({"repoId":1,"taskId":3})", "[]"},
        Reply{"list_assignable_users", R"({"repoId":1})", R"([{"id":1,"username":"alice"},{"id":2,"username":"boss"}])"},
        Reply{"list_users_simple", R"({"repoId":1})", R"([{"id":1,"username":"alice"},{"id":2,"username":"boss"}])"},
        Reply{"create_comment", R"({"repoId":1,"commitHash":"h","body":"b","parentId":-2})",
              R"({"id":4,"repository_id":1,"commit_hash":"h","file_path":null,"author_id":1,"author_name":"alice","body":"b","parent_id":-2,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"},
        Reply{"submit_review", R"({"repoId":1,"commitHash":"h","status":"approved","comment":"ok"})",
              R"({"id":4,"repository_id":1,"commit_hash":"h","reviewer_id":1,"reviewer_name":"alice","status":"approved","comment":"ok","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"},
        Reply{"add_watch", R"({"repoId":1,"pathPattern":"Content/**"})",
              R"({"id":4,"user_id":1,"repository_id":1,"path_pattern":"Content/**","notify_on":["checkin"],"created_at":"2023-11-14T22:13:20Z"})"},
        Reply{"list_watches", R"({"repoId":1})", "[]"},
        Reply{"unread_notification_count", "{}", R"({"count":0})"},
        Reply{"mark_notifications_read", R"({"notificationIds":[1,2]})", "null"},
        Reply{"get_heatmap", R"({"repoId":1})", R"([{"path_prefix":"Config/","change_count":1},{"path_prefix":"Content/","change_count":2}])"},
        Reply{"get_activity_calendar", R"({"repoId":1,"user":"alice"})", R"([{"date":"2023-11-14","count":2}])"},
        Reply{"get_timeline", R"({"repoId":1,"user":"alice","pageSize":1})",
              R"({"commits":[{"commit_hash":")" + hash_of(3) + R"(","username":"alice","message":"Add Content/Map.umap","file_count":1,"created_at":"2023-11-14T22:13:20Z","files":["Content/Map.umap"]}],"total":2,"page":1,"page_size":1})"}));

// Links are checked through a removal that has nothing to remove: the card it returns must still
// hold the link added just before. The second half then follows two notifications from being
// listed to being read.
TEST_F(Collab, CardsKeepTheirLinksAndNotificationsComeBackWithSortedDetails) {
  EXPECT_EQ(call("add_task_link", R"({"repoId":1,"taskId":3,"filePath":"Content/A B.uasset"})").ok, true);
  const Answer removed = call("remove_task_link", R"({"repoId":1,"taskId":3,"filePath":"Content/Z.uasset"})");
  EXPECT_NE(removed.text.find(R"("asset_links":["Content/A B.uasset"])"), std::string::npos) << removed.text;

  // The details text is chosen so that copying it through unchanged would fail. The reply has its
  // keys sorted at both levels, 1.50 written as 1.5, and the repeated key "z" holding its last
  // value, 2. The id is 4 because adding a link to the card used up no id.
  fake_server::add_notification(server->state(), alice, repo, "checkin", "alice checked in",
                                R"({"z":1,"a":{"y":1.50,"b":[true,null]},"a2":"x","z":2})");
  // Without details the reply must still carry the member, as null.
  fake_server::add_notification(server->state(), alice, repo, "lock", "locked");
  // Belongs to the other user, so it must show up neither in Alice's list nor in her unread count.
  fake_server::add_notification(server->state(), boss, repo, "lock", "not yours");
  EXPECT_EQ(call("list_notifications", R"({"limit":5})"),
            ok(R"([{"id":4,"user_id":1,"repository_id":1,"event_type":"checkin","message":"alice checked in","details":{"a":{"b":[true,null],"y":1.5},"a2":"x","z":2},"is_read":false,"created_at":"2023-11-14T22:13:20Z"},)"
               R"({"id":5,"user_id":1,"repository_id":1,"event_type":"lock","message":"locked","details":null,"is_read":false,"created_at":"2023-11-14T22:13:20Z"}])"));
  // Of Alice's two notifications, 4 is now read and 5 is not, so the count is 1. It would be 2 if
  // marking had no effect or if the one for boss were counted.
  EXPECT_EQ(call("mark_notifications_read", R"({"notificationIds":[4]})"), ok("null"));
  EXPECT_EQ(call("unread_notification_count", "{}"), ok(R"({"count":1})"));
}

// The double keeps the board reply it served; each kind of change must
// reach the next board read all the same.
class BoardAfterAChange;

struct BoardChange {
  std::string label;
  // Takes the fixture, so that a case can make its change either through a command or directly in
  // the double's state. The fixture's own base class needs BoardChange in turn, which is why the
  // fixture is declared ahead of this struct and defined after it.
  std::function<void(BoardAfterAChange&)> change;
  std::string shown;  // a piece of the next board reply
};

std::ostream& operator<<(std::ostream& out, const BoardChange& c) { return out << c.label; }

// The cases' lambdas are not members of the fixture, so they work through these two public
// methods.
class BoardAfterAChange : public Collab, public ::testing::WithParamInterface<BoardChange> {
 public:
  Answer command(const std::string& name, const std::string& args) { return call(name, args); }
  fake_server::State& state() { return server->state(); }
};

TEST_P(BoardAfterAChange, ShowsTheChange) {
  // This first read is essential: it gives the double a reply to keep. Without it the second read
  // would build the board anew and prove nothing.
  const Answer before = call("get_board", R"({"repoId":1})");
  ASSERT_TRUE(before.ok) << before.text;
  // The piece must be absent beforehand, or finding it later would not show that the change got
  // through.
  ASSERT_EQ(before.text.find(GetParam().shown), std::string::npos) << before.text;
  // The answer of the command inside is not checked here; a change that failed shows up as the
  // missing piece in the next read.
  GetParam().change(*this);
  const Answer after = call("get_board", R"({"repoId":1})");
  EXPECT_NE(after.text.find(GetParam().shown), std::string::npos) << after.text;
}

// The first four cases change the board through requests, the last one writes to the state
// directly, so a kept reply has to be given up in both situations. The pieces are picked to be
// impossible before the change: the seeded card starts with a comment count of 0, for instance, so
// "comment_count":1 can only come from the new comment.
INSTANTIATE_TEST_SUITE_P(
    KeptBoard, BoardAfterAChange,
    ::testing::Values(
        BoardChange{"renamed",
                    [](BoardAfterAChange& board) {
                      board.command("update_task", R"({"repoId":1,"taskId":3,"title":"Fix the gate"})");
                    },
                    R"("title":"Fix the gate")"},
        BoardChange{"commented",
                    [](BoardAfterAChange& board) {
                      board.command("add_task_comment", R"({"repoId":1,"taskId":3,"body":"On it"})");
                    },
                    R"("comment_count":1)"},
        BoardChange{"deleted",
                    [](BoardAfterAChange& board) { board.command("delete_task", R"({"repoId":1,"taskId":3})"); },
                    R"("tasks":[])"},
        BoardChange{"column added",
                    [](BoardAfterAChange& board) {
                      board.command("create_task_column", R"({"repoId":1,"name":"Review"})");
                    },
                    R"("name":"Review")"},
        BoardChange{"seeded task", [](BoardAfterAChange& board) { fake_server::add_task(board.state(), 1, 2, "Paint"); },
                    R"("title":"Paint")"}),
    by_label<BoardChange>);

TEST_F(Collab, TheDashboardListsRecentCheckinsLocksAndUsers) {
  // The double's fixed time, 22:13:20 on 14 November, lies between these two times, so the lock is
  // current. The reply calls acquired_at "locked_at" and gives the user's name in place of the id.
  server->state().add_lock({.repository_id = repo,
                            .path = "Content/Hero.uasset",
                            .user_id = alice,
                            .acquired_at = "2023-11-14T20:00:00Z",
                            .expires_at = "2023-11-15T20:00:00Z"});
  const Answer dashboard = call("get_activity_dashboard", R"({"repoId":1})");
  // All three commits carry the same time, so their order in the reply, from 3 down to 1, comes
  // from the order of the commits and not from the timestamps. Alice is listed before boss, with
  // two commits against one.
  EXPECT_EQ(dashboard,
            ok(R"({"recent_checkins":[{"commit_hash":")" + hash_of(3) + R"(","username":"alice","message":"Add Content/Map.umap","file_count":1,"created_at":"2023-11-14T22:13:20Z"},)"
               R"({"commit_hash":")" + hash_of(2) + R"(","username":"boss","message":"Add Config/Game.ini","file_count":1,"created_at":"2023-11-14T22:13:20Z"},)"
               R"({"commit_hash":")" + hash_of(1) + R"(","username":"alice","message":"Add Content/Hero.uasset","file_count":1,"created_at":"2023-11-14T22:13:20Z"}],)"
               R"("active_locks":[{"path":"Content/Hero.uasset","username":"alice","locked_at":"2023-11-14T20:00:00Z","expires_at":"2023-11-15T20:00:00Z"}],)"
               R"("active_users":[{"username":"alice","commit_count":2,"last_activity":"2023-11-14T22:13:20Z"},{"username":"boss","commit_count":1,"last_activity":"2023-11-14T22:13:20Z"}]})"));
}

// ---------------------------------------------------------------------------
// Replies shaped by hand: what the writers keep, drop, order and fill in.

struct Shaped {
  std::string label;
  std::string command;
  std::string args;
  std::string path;  // the double's route
  // Sent as it stands with status 200, so a case can give the client members, gaps and types of
  // its own choosing.
  std::string reply_body;
  // The complete outcome, success or error, so that one struct serves both the tolerated shapes
  // and the refused ones.
  Answer answer;
};

class ShapedReplies : public Collab, public ::testing::WithParamInterface<Shaped> {};

TEST_P(ShapedReplies, AreReadAndWrittenAsTheRecordsSay) {
  const Shaped& c = GetParam();
  // The route is given without its query; list_reviews, for example, asks for it with
  // ?commit_hash=h and is still served this body.
  answer_once("*", c.path, 200, c.reply_body);
  EXPECT_EQ(call(c.command, c.args), c.answer);
}

// Shared by failures of the connection and by bodies that arrive but can't be decoded; the text
// after the code tells them apart.
const std::string kNetwork = "NETWORK_ERROR";

// The success flag doesn't decide anything when data is present: false with a count of 7 still
// answers 7. A record may also arrive as an array read by position, so [true,[["2024-01-01",3]]]
// is the flag, then a list with one date and count. In the errors, the column of a missing member
// is that of the record's closing brace (127 for author_name), and that of a wrong type is where
// the value begins (31 for the quoted 9). Editing a body therefore moves the column.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapedReplies,
    ::testing::Values(
        Shaped{"extra members dropped, order and nulls restored", "list_task_comments", R"({"repoId":1,"taskId":3})",
               "/api/tasks/1/tasks/3/comments",
               R"({"data":[{"created_at":"t","body":"b","extra":{"x":[1]},"author_name":"n","author_id":2,"id":1}],"success":true})",
               ok(R"([{"id":1,"author_id":2,"author_name":"n","body":"b","created_at":"t"}])")},
        Shaped{"absent optionals written as null in place", "create_comment",
               R"({"repoId":1,"commitHash":"h","body":"b"})", "/api/comments/1/comments",
               R"({"success":true,"data":{"id":1,"repository_id":1,"commit_hash":"h","author_id":2,"author_name":"n","body":"b","created_at":"c","updated_at":"u"}})",
               ok(R"({"id":1,"repository_id":1,"commit_hash":"h","file_path":null,"author_id":2,"author_name":"n","body":"b","parent_id":null,"created_at":"c","updated_at":"u"})")},
        Shaped{"success false with data is a success", "unread_notification_count", "{}",
               "/api/watchlist/notifications/count", R"({"success":false,"data":{"count":7}})", ok(R"({"count":7})")},
        Shaped{"array forms read by position", "get_activity_calendar", R"({"repoId":1})",
               "/api/files/1/activity-calendar", R"([true,[["2024-01-01",3]]])",
               ok(R"([{"date":"2024-01-01","count":3}])")},
        Shaped{"data null on a list is empty", "list_reviews", R"({"repoId":1,"commitHash":"h"})",
               "/api/comments/1/reviews", R"({"success":true,"data":null})", ok("[]")},
        Shaped{"empty board", "get_board", R"({"repoId":1})", "/api/tasks/1/board",
               R"({"success":true,"data":{"columns":[],"tasks":[]}})", ok(R"({"columns":[],"tasks":[]})")},
        Shaped{"pickers drop the e-mail", "list_users_simple", R"({"repoId":1})", "/api/tasks/1/assignable-users",
               R"({"success":true,"data":[{"email":"e","username":"u","id":9}]})", ok(R"([{"id":9,"username":"u"}])")},
        Shaped{"a missing member fails the whole list", "list_comments", R"({"repoId":1,"commitHash":"h"})",
               "/api/comments/1/comments",
               R"({"success":true,"data":[{"id":1,"repository_id":1,"commit_hash":"h","author_id":2,"body":"b","created_at":"c","updated_at":"u"}]})",
               error(kNetwork, "Network error: error decoding response body: missing field `author_name` at line 1 column 127")},
        Shaped{"an id as text fails", "list_assignable_users", R"({"repoId":1})", "/api/tasks/1/assignable-users",
               R"({"success":true,"data":[{"id":"9","username":"u"}]})",
               error(kNetwork, "Network error: error decoding response body: invalid type: string \"9\", expected i64 at line 1 column 31")},
        Shaped{"a notification without is_read fails", "list_notifications", "{}", "/api/watchlist/notifications",
               R"({"success":true,"data":[{"id":1,"user_id":1,"repository_id":1,"event_type":"e","message":"m","created_at":"c"}]})",
               error(kNetwork, "Network error: error decoding response body: missing field `is_read` at line 1 column 110")},
        Shaped{"a timeline commit without files fails", "get_timeline", R"({"repoId":1})", "/api/files/1/timeline",
               R"({"success":true,"data":{"commits":[{"commit_hash":"h","username":"u","message":"m","file_count":1,"created_at":"c"}],"total":1,"page":1,"page_size":20}})",
               error(kNetwork, "Network error: error decoding response body: missing field `files` at line 1 column 115")},
        Shaped{"data on a call that expects none fails", "remove_watch", R"({"repoId":1,"watchId":4})",
               "/api/watchlist/1/watchlist/4", R"({"success":true,"data":{}})",
               error(kNetwork, "Network error: error decoding response body: invalid type: map, expected unit at line 1 column 24")}),
    by_label<Shaped>);

// ---------------------------------------------------------------------------
// Arguments come first

struct BadArgs {
  std::string command;
  std::string args;
  // The whole rejection as plain text, without the error code that failures further down the line
  // carry.
  std::string text;
};

class ArgumentErrors : public Collab, public ::testing::WithParamInterface<BadArgs> {};

// Each case runs twice, signed in and signed out, and must give the same text both times. That
// fixes the order of the checks: arguments are read before the sign-in is looked at. The count at
// the end covers both runs.
TEST_P(ArgumentErrors, AreTheShellsPlainTextAndNothingIsSent) {
  EXPECT_EQ(call(GetParam().command, GetParam().args), rejected(GetParam().text));
  sign_out();
  EXPECT_EQ(call(GetParam().command, GetParam().args), rejected(GetParam().text)) << "signed out: still arguments first";
  EXPECT_EQ(request_count(), 0u);
}

// Builds the common form of the message, which names both the key and the command. An argument
// value that is not an object at all has no key to name, so that case writes its text out itself.
std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Numbers sit just past each limit: 9223372036854775808 is 2^63, one above the largest i64;
// 2147483648 is 2^31, one above the largest i32; 256 is one above u8. Being out of range is an
// "invalid value", being of the wrong kind an "invalid type", and 7.0 is of the wrong kind even
// though it is whole. A null for a required key is reported as missing, and an error inside a list
// is reported under the list's key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        BadArgs{"get_board", R"({"repoId":"5"})", arg_error("repoId", "get_board", "invalid type: string \"5\", expected i64")},
        BadArgs{"get_board", R"({"repoId":7.5})", arg_error("repoId", "get_board", "invalid type: floating point `7.5`, expected i64")},
        BadArgs{"get_board", R"({"repoId":7.0})", arg_error("repoId", "get_board", "invalid type: floating point `7.0`, expected i64")},
        BadArgs{"get_board", R"({"repoId":9223372036854775808})",
                arg_error("repoId", "get_board", "invalid value: integer `9223372036854775808`, expected i64")},
        BadArgs{"get_board", "{}", arg_error("repoId", "get_board", "command get_board missing required key repoId")},
        BadArgs{"get_board", R"({"repoId":null})", arg_error("repoId", "get_board", "command get_board missing required key repoId")},
        BadArgs{"update_task", R"({"repoId":1,"taskId":3,"position":2147483648})",
                arg_error("position", "update_task", "invalid value: integer `2147483648`, expected i32")},
        BadArgs{"update_task", R"({"repoId":1,"taskId":3,"clearDueDate":1})",
                arg_error("clearDueDate", "update_task", "invalid type: integer `1`, expected a boolean")},
        // The declared order decides which error wins, not the text's order.
        BadArgs{"create_task", R"({"assigneeIds":["x"],"title":5,"repoId":1})",
                arg_error("title", "create_task", "invalid type: integer `5`, expected a string")},
        BadArgs{"upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"f","mime":"m","data":[1,256]})",
                arg_error("data", "upload_task_attachment", "invalid value: integer `256`, expected u8")},
        BadArgs{"upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"f","mime":"m","data":[-1]})",
                arg_error("data", "upload_task_attachment", "invalid value: integer `-1`, expected u8")},
        BadArgs{"upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"f","mime":"m","data":[1.5]})",
                arg_error("data", "upload_task_attachment", "invalid type: floating point `1.5`, expected u8")},
        BadArgs{"upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"f","mime":"m","data":"AQI="})",
                arg_error("data", "upload_task_attachment", "invalid type: string \"AQI=\", expected a sequence")},
        BadArgs{"add_watch", R"({"repoId":1,"pathPattern":"p","notifyOn":"checkin"})",
                arg_error("notifyOn", "add_watch", "invalid type: string \"checkin\", expected a sequence")},
        BadArgs{"mark_notifications_read", R"({"notificationIds":[1,"2"]})",
                arg_error("notificationIds", "mark_notifications_read", "invalid type: string \"2\", expected i64")},
        BadArgs{"admin_update_rule", R"({"repoId":1,"ruleKey":"k","enabled":true,"severity":"s"})",
                arg_error("config", "admin_update_rule", "command admin_update_rule missing required key config")},
        BadArgs{"admin_list_repositories", R"({"includeInactive":"true"})",
                arg_error("includeInactive", "admin_list_repositories", "invalid type: string \"true\", expected a boolean")},
        BadArgs{"admin_create_permission",
                R"({"repoId":1,"pathPattern":"p","permissionLevel":"read","priority":2147483648})",
                arg_error("priority", "admin_create_permission", "invalid value: integer `2147483648`, expected i32")},
        BadArgs{"list_notifications", "[]",
                "invalid args for command `list_notifications`: the arguments must be a JSON object"}));

TEST_F(Collab, SignedOutWithGoodArgumentsIsNotAuthenticatedAndSendsNothing) {
  // The counterpart of ArgumentErrors: with arguments that are fine, the sign-in check is the next
  // to stop the call, and it answers with a coded error instead of plain text.
  sign_out();
  EXPECT_EQ(call("get_board", R"({"repoId":1})"), error("NOT_AUTHENTICATED", "Not authenticated"));
  EXPECT_EQ(request_count(), 0u);
}

// The state lock is taken only inside the guard: while a request waits on
// the server, another command may take the state for writing.
TEST_F(Collab, NoStateLockIsHeldAcrossTheRequest) {
  // The delay keeps the reply back long enough for the checks below to run while the command is
  // still waiting.
  server->add_fault({.method = "GET", .path_pattern = "/api/tasks/1/board", .kind = FaultKind::Delay,
                     .delay = kHangGuard});
  // std::launch::async is required: a deferred call would only start at get(), and no request
  // would ever be seen in the meantime.
  std::future<Answer> pending = std::async(std::launch::async, [&] { return call("get_board", R"({"repoId":1})"); });
  // Waits until the double has logged the request, which shows that the command is past its guard
  // and in the middle of the exchange. The second condition ends the wait early if the call comes
  // back on its own.
  ASSERT_TRUE(wait_on([&] { return request_count() > 0; }, returned(pending))) << "the request never reached the double";
  { auto locked = handle->write(); }  // would wait until the reply if the command held the lock
  // Confirms that the request was still open when the write lock was obtained. Had the call
  // already returned, getting the lock would prove nothing.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server.reset();  // closes the connection the request waits on
  // The command has to come back with a failure once its connection is gone. The server no longer
  // exists at this point, so nothing after the reset may use it.
  EXPECT_EQ(pending.get().ok, false);
}

// ---------------------------------------------------------------------------
// Attachments: raw bytes both ways, and their own error mapping

TEST_F(Collab, AttachmentBytesGoUpAndComeBackAsByteArrays) {
  // The steps build on each other: this upload becomes attachment 4, which is then read, made the
  // cover, listed and deleted. The reported size, 3, is the number of bytes and not the length of
  // the JSON array.
  EXPECT_EQ(call("upload_task_attachment",
                 R"({"repoId":1,"taskId":3,"filename":"a+b.png","mime":"image/png","data":[137,80,78]})"),
            ok(R"({"id":4,"filename":"a+b.png","mime":"image/png","size":3,"is_cover":false})"));
  // The three numbers 137, 80 and 78 are the bytes 0x89, "P" and "N", so the double stored them
  // raw. The escape ends before the P because P is not a hexadecimal digit.
  EXPECT_EQ(fake_server::attachment_bytes(server->state(), 4), "\x89PN");
  EXPECT_EQ(call("get_attachment_content", R"({"repoId":1,"attId":4})"), ok("[137,80,78]"));
  // Has to follow the download directly, since last_request() speaks of the latest request only.
  // The content is asked for without offering any compression, so that the bytes received are the
  // attachment's own.
  EXPECT_FALSE(last_request().header("Accept-Encoding").has_value());
  EXPECT_EQ(call("set_attachment_cover", R"({"repoId":1,"attId":4})"), ok("null"));
  // The same record as after the upload, except that is_cover has turned true.
  EXPECT_EQ(call("list_task_attachments", R"({"repoId":1,"taskId":3})"),
            ok(R"([{"id":4,"filename":"a+b.png","mime":"image/png","size":3,"is_cover":true}])"));
  // An empty file is valid: it is stored as attachment 5 and read back as an empty array, not as
  // null or an error.
  EXPECT_EQ(call("upload_task_attachment", R"({"repoId":1,"taskId":3,"filename":"e","mime":"m","data":[]})").ok, true);
  EXPECT_EQ(call("get_attachment_content", R"({"repoId":1,"attId":5})"), ok("[]"));
  EXPECT_EQ(call("delete_attachment", R"({"repoId":1,"attId":4})"), ok("null"));
  // The download reports the bare status line of the 404, not a message from the reply's body.
  EXPECT_EQ(call("get_attachment_content", R"({"repoId":1,"attId":4})"),
            error("SERVER_ERROR", "Server error: HTTP 404 Not Found"));
}

struct TransferCase {
  std::string label;
  std::string command;
  std::string args;
  std::string path;
  // Unlike the hand-shaped replies above, which are all sent with 200, these cases vary the
  // status, because uploads and downloads translate the same status differently.
  int status;
  std::string body;
  Answer answer;
};

class AttachmentTransfers : public Collab, public ::testing::WithParamInterface<TransferCase> {};

// As with ShapedReplies, the reply is set by hand; the attachment named in the download cases
// doesn't exist in the double and doesn't need to.
TEST_P(AttachmentTransfers, MapTheirOwnFailures) {
  const TransferCase& c = GetParam();
  answer_once("*", c.path, c.status, c.body);
  EXPECT_EQ(call(c.command, c.args), c.answer);
}

// The arguments shared by the transfer cases. The paths used with them repeat these ids, so
// changing an id here means changing the paths too, or the prepared reply would no longer be the
// one served.
const std::string kDownload = R"({"repoId":1,"attId":9})";
const std::string kUpload = R"({"repoId":1,"taskId":3,"filename":"f","mime":"m","data":[1]})";

// A 401 on a download is a plain SERVER_ERROR, while on an upload it becomes NOT_AUTHENTICATED; a
// 403 on an upload carries the server's text, on a download just the status. A status without a
// known phrase, such as 599, gets a placeholder. A successful download is never parsed: {"a":1}
// comes back as its seven bytes, 123 to 125. An upload is parsed, and its decoding error ends
// without the field and column that other commands report.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentTransfers,
    ::testing::Values(
        TransferCase{"download 401 is a server error", "get_attachment_content", kDownload,
                     "/api/tasks/1/attachments/9/content", 401, R"({"error":"expired"})",
                     error("SERVER_ERROR", "Server error: HTTP 401 Unauthorized")},
        TransferCase{"download 403 ignores the body", "get_attachment_content", kDownload,
                     "/api/tasks/1/attachments/9/content", 403, R"({"error":"no"})",
                     error("SERVER_ERROR", "Server error: HTTP 403 Forbidden")},
        TransferCase{"download unknown status", "get_attachment_content", kDownload,
                     "/api/tasks/1/attachments/9/content", 599, "",
                     error("SERVER_ERROR", "Server error: HTTP 599 <unknown status code>")},
        TransferCase{"download envelope is bytes", "get_attachment_content", kDownload,
                     "/api/tasks/1/attachments/9/content", 200, R"({"a":1})", ok("[123,34,97,34,58,49,125]")},
        TransferCase{"upload 401 needs sign-in", "upload_task_attachment", kUpload, "/api/tasks/1/tasks/3/attachments",
                     401, R"({"error":"expired"})", error("NOT_AUTHENTICATED", "Not authenticated")},
        TransferCase{"upload 403 keeps the text", "upload_task_attachment", kUpload,
                     "/api/tasks/1/tasks/3/attachments", 403, R"({"error":"read only"})",
                     error("PERMISSION_DENIED", "Permission denied: read only")},
        TransferCase{"upload without data", "upload_task_attachment", kUpload, "/api/tasks/1/tasks/3/attachments", 200,
                     R"({"success":true,"data":null})", error("SERVER_ERROR", "Server error: No data returned")},
        TransferCase{"upload decoding failure has no causes", "upload_task_attachment", kUpload,
                     "/api/tasks/1/tasks/3/attachments", 200, R"({"success":true,"data":{"id":1}})",
                     error(kNetwork, "Network error: error decoding response body")}),
    by_label<TransferCase>);

// Attachment content is fetched up to 16 MiB: a reply that declares more
// is refused before its body is read, one that declares nothing once 16 MiB
// have come; 16 MiB itself still arrives.
TEST_F(Collab, AttachmentContentBeyondTheBoundIsRefused) {
  // 16 shifted left by 20 bits is 16777216, the largest size that is still accepted. The test goes
  // through that size, one byte more, and a reply of undeclared size.
  constexpr std::size_t kBound = std::size_t{16} << 20;
  const std::string path = "/api/tasks/1/attachments/9/content";
  answer_once("*", path, 200, std::string(kBound, 'A'));
  const Answer whole = call("get_attachment_content", kDownload);
  // Only the start of the text is printed on failure, since a full reply here runs to some fifty
  // million characters.
  ASSERT_TRUE(whole.ok) << whole.text.substr(0, 200);
  // Each "A" is written as 65, two digits. For n bytes that makes 2n digits, n - 1 commas and 2
  // brackets, so 3n + 1 characters.
  EXPECT_EQ(whole.text.size(), kBound * 3 + 1);
  EXPECT_TRUE(whole.text.starts_with("[65,65,") && whole.text.ends_with(",65]"));

  // One byte over the limit. The declared length is known up front, which is why this message can
  // state 16777217 bytes.
  answer_once("*", path, 200, std::string(kBound + 1, 'A'));
  EXPECT_EQ(call("get_attachment_content", kDownload),
            error("FILE_ERROR", "File error: attachment larger than 16 MiB (16777217 bytes): not fetched"));
  // This reply has no declared length and no end, so the limit can take effect only while the body
  // is being read. The message leaves out the byte count accordingly.
  server->add_fault({.path_pattern = path, .kind = FaultKind::Endless, .times = 1});
  EXPECT_EQ(call("get_attachment_content", kDownload),
            error("FILE_ERROR", "File error: attachment larger than 16 MiB: not fetched"));
}

// A server that reads a request on a kept-alive connection and closes it
// without a reply may have acted on it: the request is never sent again
// (a task or a comment would be made twice), and the call fails.
TEST_F(Collab, ARequestDroppedOnAKeptConnectionIsSentOnceAndFails) {
  // Two commands that create something and one that only reads: none of them may be repeated, not
  // even the harmless read.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"create_task", R"({"repoId":1,"title":"Door"})", "/api/tasks/1/tasks"},
      {"create_comment", R"({"repoId":1,"commitHash":"h","body":"b"})", "/api/comments/1/comments"},
      {"get_board", R"({"repoId":1})", "/api/tasks/1/board"},
  };
  for (const auto& [command, args, path] : cases) {
    SCOPED_TRACE(command);
    // Puts the connection into the state under test: the next call finds it open and reuses it. A
    // drop on a reused connection is the case in which an HTTP client may be inclined to send the
    // request again.
    ASSERT_TRUE(call("list_task_comments", R"({"repoId":1,"taskId":3})").ok);  // leaves its connection open
    // Removes the warm-up request, and those of earlier rounds, from the log before the counting
    // starts.
    server->clear_requests();
    // The fault applies once only, so a repeated request would get a normal reply. It would then
    // be noticed twice over: the call would succeed, and the target would be logged two times.
    server->add_fault({.path_pattern = path, .kind = FaultKind::Drop, .times = 1});
    const Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find(R"("code":"NETWORK_ERROR")"), std::string::npos) << answer.text;
    const auto requests = server->requests();
    // Counts by target, so a second sending is found even though the call itself reports just one
    // failure.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const fake_server::LoggedRequest& r) { return r.target == path; }),
              1);
  }
}

TEST_F(Collab, TransferFailuresOfTheAttachmentsCarryNoCauses) {
  // Both tuples have to deduce to the same type for the braced list to compile, so a row must keep
  // the mix of literals and std::string constants used here.
  for (const auto& [command, args, path] :
       {std::tuple{"upload_task_attachment", kUpload, "/api/tasks/1/tasks/3/attachments"},
        std::tuple{"get_attachment_content", kDownload, "/api/tasks/1/attachments/9/content"}}) {
    server->add_fault({.path_pattern = path, .kind = FaultKind::Drop, .times = 1});
    const Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(R"("code":"NETWORK_ERROR")"), std::string::npos) << answer.text;
    // A headline that ends in a closing bracket would be followed by a colon and the cause, so the
    // absence of this sequence shows that the text stops at the headline.
    EXPECT_EQ(answer.text.find("): "), std::string::npos) << "no cause after the headline: " << answer.text;
  }
}

}  // namespace
}  // namespace quarvell::testing
