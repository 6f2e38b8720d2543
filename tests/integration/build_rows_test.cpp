// The build catalogue and the distribution links through the dispatch
// against the test double: the exact request of every row, replies in the
// records' key order with null for what the server left out, and a link's
// whole life (create, pending files, publish, history, switch off, delete).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "integration/server_command_support.h"

namespace quarvell::testing {
namespace {

// Runs build and distribution commands as JSON text through the fixture's call and checks both
// ends: the HTTP request the server recorded and the text the caller gets back. The parameterised
// suite pins down requests only, one table row per case. The plain suite scripts single replies to
// test how they are converted, then runs a link against the server's own state, and last checks
// that bad arguments stop before the network. The command tests share the fixture's server, repo
// and token.
class BuildRowBytes : public ServerCommandTest, public ::testing::WithParamInterface<Wire> {};

TEST_P(BuildRowBytes, AreExactlyTheRowsMethodTargetAndBody) {
  const Wire& want = GetParam();
  // Dropping earlier requests makes the count below cover this command alone, so a retry or an
  // extra lookup would fail the test.
  server->clear_requests();
  call(want.command, want.args);
  ASSERT_EQ(request_count(), 1u);
  const auto got = last_request();
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.body, want.body);
  // A request without a body must carry no Content-Type at all. The publish row is such a case: it
  // is a POST, yet its expected body is empty.
  EXPECT_EQ(got.header("Content-Type"),
            want.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  EXPECT_EQ(got.header("Authorization"), "Bearer " + token);
}

INSTANTIATE_TEST_SUITE_P(
    CatalogueAndLinks, BuildRowBytes,
    ::testing::Values(
        Wire{"list_projects_with_builds", "{}", "GET", "/api/builds"},
        Wire{"list_builds", R"({"repoId":1})", "GET", "/api/builds/1"},
        Wire{"list_builds", R"({"repoId":1,"platform":null})", "GET", "/api/builds/1"},
        Wire{"list_builds", R"({"repoId":1,"platform":""})", "GET", "/api/builds/1?platform="},
        Wire{"list_builds", R"({"repoId":1,"platform":"Mac"})", "GET", "/api/builds/1?platform=Mac"},
        Wire{"get_build_manifest", R"({"repoId":1,"buildId":-4})", "GET", "/api/builds/1/-4/manifest"},
        Wire{"list_distribution_links", "{}", "GET", "/api/distribution/links"},
        Wire{"list_distribution_links", R"({"repoId":7})", "GET", "/api/distribution/links?repo_id=7"},
        Wire{"create_distribution_link", R"({"sourceRepoId":1,"targetRepoId":2,"pathPatterns":["b/*","a/*"]})",
             "POST", "/api/distribution/links", R"({"path_patterns":["b/*","a/*"],"source_repo_id":1,"target_repo_id":2})"},
        Wire{"create_distribution_link", R"({"sourceRepoId":1,"targetRepoId":2,"pathPatterns":[]})", "POST",
             "/api/distribution/links", R"({"path_patterns":[],"source_repo_id":1,"target_repo_id":2})"},
        Wire{"update_distribution_link", R"({"linkId":3,"isActive":false})", "PUT", "/api/distribution/links/3",
             R"({"is_active":false})"},
        Wire{"update_distribution_link", R"({"linkId":3,"pathPatterns":[],"isActive":null})", "PUT",
             "/api/distribution/links/3", R"({"path_patterns":[]})"},
        Wire{"update_distribution_link", R"({"linkId":3})", "PUT", "/api/distribution/links/3", "{}"},
        Wire{"delete_distribution_link", R"({"linkId":-3})", "DELETE", "/api/distribution/links/-3"},
        Wire{"publish_distribution", R"({"linkId":3})", "POST", "/api/distribution/links/3/publish"},
        Wire{"distribution_status", R"({"linkId":3})", "GET", "/api/distribution/links/3/status"},
        Wire{"distribution_history", R"({"linkId":3})", "GET", "/api/distribution/links/3/history"}));

class BuildRows : public ServerCommandTest {};

// Each scripted reply belongs to the call right after it, and several routes are scripted twice
// with different data, so the pairs must stay together and in order.
TEST_F(BuildRows, RepliesKeepTheRecordsOrderAndWriteNullForWhatTheServerLeftOut) {
  // The reply has its keys shuffled and carries an unknown key, "extra". The result must restore
  // the record's order, drop "extra" and write null for executable_path and release_notes.
  answer_once("GET", "/api/builds/{repo}", 200,
              R"({"success":true,"data":[{"created_at":"t","is_active":true,"published_by":"ann","file_count":2,)"
              R"("total_size":9,"platform":"Linux","config":"Shipping","version":"1.0","id":5,"extra":1}]})");
  EXPECT_EQ(call("list_builds", R"({"repoId":1})"),
            ok(R"([{"id":5,"version":"1.0","config":"Shipping","platform":"Linux","total_size":9,"file_count":2,)"
               R"("executable_path":null,"release_notes":null,"published_by":"ann","is_active":true,"created_at":"t"}])"));
  // Here is_active is missing as well as the two optional fields. Those become null, as above, but
  // a required field has no such fallback and the whole call fails.
  answer_once("GET", "/api/builds/{repo}", 200,
              R"({"success":true,"data":[{"id":5,"version":"1.0","config":"Shipping","platform":"Linux",)"
              R"("total_size":9,"file_count":2,"published_by":"ann","created_at":"t"}]})");
  EXPECT_EQ(call("list_builds", R"({"repoId":1})").ok, false) << "a build without is_active fails";

  // The manifest has no fixed record to follow: its keys come out alphabetically, "files" before
  // "size", and the fractional size 1.5 survives.
  answer_once("GET", "/api/builds/{repo}/{build}/manifest", 200,
              R"({"success":true,"data":{"size":3,"files":[{"path":"a","size":1.5}]}})");
  EXPECT_EQ(call("get_build_manifest", R"({"repoId":1,"buildId":2})"),
            ok(R"({"files":[{"path":"a","size":1.5}],"size":3})"));
  // Without data, a command that returns one object reports an error, because it has nothing to
  // hand back. The list commands below turn the same gap into an empty list.
  answer_once("GET", "/api/builds/{repo}/{build}/manifest", 200, R"({"success":true})");
  EXPECT_EQ(call("get_build_manifest", R"({"repoId":1,"buildId":2})"),
            error("SERVER_ERROR", "Server error: No data returned"));
  answer_once("GET", "/api/builds", 200, R"({"success":true})");
  EXPECT_EQ(call("list_projects_with_builds", "{}"), ok("[]"));

  answer_once("GET", "/api/distribution/links/{link}/status", 200,
              R"({"success":true,"data":{"total_pending":1,"pending_files":[{"path":"p","source_revision":2,)"
              R"("source_hash":"h","status":"new"}]}})");
  EXPECT_EQ(call("distribution_status", R"({"linkId":1})"),
            ok(R"({"pending_files":[{"path":"p","source_revision":2,"source_hash":"h","target_hash":null,)"
               R"("status":"new"}],"total_pending":1})"));
  answer_once("GET", "/api/distribution/links/{link}/status", 200,
              R"({"success":true,"data":{"total_pending":-1,"pending_files":[]}})");
  EXPECT_EQ(call("distribution_status", R"({"linkId":1})").ok, false) << "a negative count fails";
  // An explicit null counts as no data, just like a missing key: an error for publish, an empty
  // list for history.
  answer_once("POST", "/api/distribution/links/{link}/publish", 200, R"({"success":true,"data":null})");
  EXPECT_EQ(call("publish_distribution", R"({"linkId":1})"), error("SERVER_ERROR", "Server error: No data returned"));
  answer_once("GET", "/api/distribution/links/{link}/history", 200, R"({"success":true,"data":null})");
  EXPECT_EQ(call("distribution_history", R"({"linkId":1})"), ok("[]"));
}

// The steps build on each other: the counts come from the files stored first, and later calls
// reuse the id of the link created here.
TEST_F(BuildRows, ALinkIsCreatedInspectedPublishedSwitchedOffAndDeleted) {
  using nlohmann::json;
  auto& state = server->state();
  const std::int64_t target = state.add_repository("client-game", std::nullopt);
  state.put_file(repo, "Plugins/Tool/Tool.uplugin", "tool v1", "alice");
  state.put_file(repo, "Plugins/Tool/Source/A.cpp", "int a;", "alice");
  state.put_file(repo, "Content/Map.umap", "map", "alice");
  state.put_file(target, "Plugins/Tool/Source/A.cpp", "int a;", "alice");

  const Answer created = call("create_distribution_link", json({{"sourceRepoId", repo}, {"targetRepoId", target},
                                                                {"pathPatterns", {"Plugins/Tool/*"}}})
                                                              .dump());
  ASSERT_TRUE(created.ok) << created.text;
  const json link = json::parse(created.text);
  // Key order is checked on the raw text, since a parsed json object sorts its keys and would hide
  // it. The prefix {"id": is exactly 6 characters.
  EXPECT_EQ(created.text.substr(0, 6), R"({"id":)");
  EXPECT_EQ(link["last_publish_at"], nullptr) << "never published";
  EXPECT_EQ(link["target_repo_name"], "client-game");
  const std::string id = R"({"linkId":)" + std::to_string(link["id"].get<std::int64_t>()) + "}";

  const Answer status = call("distribution_status", id);
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(json::parse(status.text)["total_pending"], 1) << "the equal file is not pending";
  EXPECT_EQ(call("distribution_history", id), ok("[]"));

  const Answer published = call("publish_distribution", id);
  ASSERT_TRUE(published.ok) << published.text;
  const json result = json::parse(published.text);
  EXPECT_EQ(result["source_files_found"], 2);
  EXPECT_EQ(result["files_updated"], 1);
  EXPECT_EQ(result["files_unchanged"], 1);
  EXPECT_EQ(state.content(target, "Plugins/Tool/Tool.uplugin"), "tool v1");
  EXPECT_FALSE(state.content(target, "Content/Map.umap").has_value()) << "outside the patterns";
  const Answer history = call("distribution_history", id);
  // The matching commit hash ties the history entry to this very publish.
  EXPECT_EQ(json::parse(history.text).at(0)["commit_hash"], result["commit_hash"]);

  const std::string switch_off = R"({"linkId":)" + std::to_string(link["id"].get<std::int64_t>()) + R"(,"isActive":false})";
  EXPECT_EQ(call("update_distribution_link", switch_off), ok("null"));
  // The filter is given the target's id, not the source's, so this also shows that a link is
  // listed for its receiving repository.
  const Answer listed = call("list_distribution_links", R"({"repoId":)" + std::to_string(target) + "}");
  EXPECT_EQ(json::parse(listed.text).at(0)["is_active"], false);
  EXPECT_FALSE(call("publish_distribution", id).ok) << "the server refuses a link that is off";

  EXPECT_EQ(call("delete_distribution_link", id), ok("null"));
  EXPECT_EQ(call("list_distribution_links", "{}"), ok("[]"));
  // Deleting again shows that the link is really gone, and that the server's own message reaches
  // the caller behind the "Server error: " prefix.
  EXPECT_EQ(call("delete_distribution_link", id), error("SERVER_ERROR", "Server error: Distribution link not found"));
}

// The cases cover a required list that is null or missing, a missing id, and values of the wrong
// type: a string for a number and a string for a boolean.
TEST_F(BuildRows, ArgumentsAreCheckedBeforeAnyRequest) {
  server->clear_requests();
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_distribution_link", R"({"sourceRepoId":1,"targetRepoId":2,"pathPatterns":null})"},
           {"create_distribution_link", R"({"sourceRepoId":1,"targetRepoId":2})"},
           {"list_builds", R"({"repoId":"1"})"},
           {"get_build_manifest", R"({"repoId":1})"},
           {"update_distribution_link", R"({"linkId":1,"isActive":"no"})"}}) {
    const Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << args;
    EXPECT_TRUE(answer.text.starts_with("invalid args `")) << answer.text;
  }
  // The count is taken after the loop, so it covers all five cases: one request sent by any of
  // them would fail here.
  EXPECT_EQ(request_count(), 0u);
}

}  // namespace
}  // namespace quarvell::testing
