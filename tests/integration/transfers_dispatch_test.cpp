// The download, sync and history commands answer through the dispatch,
// with their arguments read by their page keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "core/file_stamp.h"
#include "core/state_folder.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "support/state_lock_holder.h"
#include "transfer_fixture.h"
#include "workspace/workspace_config.h"

namespace quarvell::app {
namespace {

using fake_server::FaultKind;
using ::testing::HasSubstr;

struct Answer {
  bool ok = false;
  std::string text;
};

// A pool whose one worker waits until `open()`: a call sent to it runs only
// after what the test lets run first.
struct HeldPool {
  std::promise<void> gate;
  bool opened = false;
  TaskPool pool{TaskPoolLimits{.max_workers = 1, .max_idle = 1}};
  HeldPool() {
    pool.submit([held = gate.get_future().share()] { held.wait(); });
  }
  ~HeldPool() { open(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  void open() {
    if (!std::exchange(opened, true)) gate.set_value();
  }
};

class TransfersDispatch : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    base.state = signed_in_state();
    base.events = &events;
  }
  std::future<Answer> send(std::string_view name, const std::string& args, TaskPool& on) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(invoke_handler(base, name, args, reply, on)) << name;
    return future;
  }
  Answer call(std::string_view name, const std::string& args) { return send(name, args, pool).get(); }
  // A second tab of the same repository in a folder of its own, not current.
  std::filesystem::path open_second_tab() {
    const std::filesystem::path second = folder.path() / "ws2";
    std::filesystem::create_directories(second / ".quarvell");
    auto s = base.state->write();
    records::Repository tab = *s->current_repo;
    tab.workspace_id = "ws-2";
    tab.local_path = second;
    s->open_workspaces.push_back(tab);
    return second;
  }
  [[nodiscard]] workspace::WorkspaceConfig binding_file() const {
    auto tree = workspace::read_config_tree(workspace::config_path(root));
    return tree ? workspace::read_workspace_config(*tree) : workspace::WorkspaceConfig{};
  }
  TaskPool pool;
  CommandContext base;
};

TEST_F(TransfersDispatch, EveryCommandAnswers) {
  const auto rev = server->state().put_file(repo, "a.txt", "a");
  const std::string clone_to = (folder.path() / "clone").string();
  testing::write_file(root / "mine.txt", "mine", 0644);
  // The stamp a question about it carries, which the answer sends back.
  const std::string mine_stamp = stamp_token(stamp_of(root / "mine.txt"));
  struct Row {
    std::string name;
    std::string args;
    bool ok;
    std::string starts;
  };
  const std::vector<Row> rows = {
      {"check_pending_sync", "{}", true, "1"},
      {"sync_files", R"({"paths":null,"force":null})", true,
       R"({"downloaded":1,"skipped":0,"total_server_files":1,"downloaded_paths":["a.txt"],"removed":0,"failed":[],"kept":[],)"
       R"("kept_stamps":[]})"},
      // The user's own file: a forced sync asks, and writes nothing without consent.
      {"sync_paths_at_risk", R"({"paths":["a.txt","mine.txt"]})", true,
       R"({"paths":["mine.txt"],"stamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})"},
      {"sync_files", R"({"paths":["a.txt","mine.txt"],"force":true})", false,
       R"({"code":"FILE_ERROR","error":"File error: Not synced: 1 file checked out, modified or locked by you would )"
       R"(be overwritten: mine.txt"})"},
      {"sync_files", R"({"paths":["a.txt"],"force":true,"overwrite":"a.txt"})", false,
       "invalid args `overwrite` for command `sync_files`: "},
      {"get_repository_history", R"({"limit":null})", true, R"([{"commit_hash":)"},
      {"get_file_history", R"({"path":"a.txt"})", true, R"([{"commit_hash":)"},
      {"get_revision_content", R"({"path":"a.txt","revision":)" + std::to_string(rev) + "}", true,
       R"({"text":"a","size":1,"is_binary":false,"too_large":false})"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) + R"(,"saveTo":"b.txt"})",
       true, "null"},
      {"download_commit_files", R"({"commitHash":"c","files":[{"path":"a.txt","revision":)" + std::to_string(rev) +
                                    R"(}],"mode":"commit"})",
       true, "1"},
      {"download_commit_files", R"({"commitHash":"c","files":{},"mode":"commit"})", false,
       "invalid args `files` for command `download_commit_files`: "},
      // The user's own file stands where the restore would write.
      {"restore_paths_at_risk",
       R"({"commitHash":"","files":[{"path":"a.txt","revision":1},{"path":"mine.txt","revision":1}],"mode":"commit"})",
       true, R"({"paths":["mine.txt"],"stamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) + R"(,"saveTo":"mine.txt"})",
       false,
       R"({"code":"FILE_ERROR","error":"File error: Not restored: 1 file checked out or modified here would be )"
       R"(overwritten: mine.txt"})"},
      // A name without the question's stamp agrees to nothing.
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"]})",
       false, R"({"code":"FILE_ERROR","error":"File error: Not restored: 1 file)"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"],"overwriteStamps":"s1"})",
       false, "invalid args `overwriteStamps` for command `download_file_revision`: "},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"],)" +
                                     R"("overwriteStamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})",
       true, "null"},
      {"download_commit_files", R"({"commitHash":"c","files":[],"mode":"commit","overwrite":"mine.txt"})", false,
       "invalid args `overwrite` for command `download_commit_files`: "},
      {"cancel_download", "{}", false, "invalid args `workspaceId` for command `cancel_download`: "},
      {"cancel_download", R"({"workspaceId":"ws-1"})", true, "null"},
      {"cancel_download", R"({"workspaceId":7})", false, "invalid args `workspaceId` for command `cancel_download`: "},
      {"clone_repository",
       R"({"repoId":")" + repo_id + R"(","repoName":"game","localPath":")" + clone_to + R"(","skipDownload":true})",
       true, R"({"workspace_id":")"},
      {"create_repository_from_folder", R"({"localPath":"/nowhere","name":"  "})", false,
       R"({"code":"SERVER_ERROR","error":"Server error: Repository name is required"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args);
    const Answer answer = call(row.name, row.args);
    EXPECT_EQ(answer.ok, row.ok) << answer.text;
    EXPECT_THAT(answer.text, ::testing::StartsWith(row.starts));
  }
  EXPECT_EQ(testing::read_file(root / "b.txt"), "a");
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "a") << "replaced once agreed";
}

// However the pool orders its tasks, a call acts on the tab that was current
// when it was sent: a forced sync held until a switch to another tab has run
// still writes into its own tab's folder, and one whose tab was closed
// meanwhile fails rather than write into the tab current by then.
TEST_F(TransfersDispatch, ACallActsOnTheTabCurrentWhenItWasSentWhateverRunsBeforeIt) {
  server->state().put_file(repo, "a.txt", "server");
  struct Row {
    std::string name;
    std::string between;  // the call received after the sync that runs before it
    std::string args;
    bool synced;
  };
  const std::vector<Row> rows = {
      {"a switch to the other tab", "switch_repository", R"({"workspaceId":"ws-2"})", true},
      {"its tab closed", "close_repository", R"({"workspaceId":"ws-1"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base.state = signed_in_state();
    const std::filesystem::path second = open_second_tab();
    testing::write_file(root / "a.txt", "tab 1's edit");
    testing::write_file(second / "a.txt", "tab 2's edit");
    HeldPool held;
    const std::string agreed = std::string(R"({"paths":["a.txt"],"force":true,"overwrite":["a.txt"],)") +
                               R"("overwriteStamps":[{"path":"a.txt","stamp":")" +
                               stamp_token(stamp_of(root / "a.txt")) + R"("}]})";
    auto sync = send("sync_files", agreed, held.pool);
    const Answer between = call(row.between, row.args);
    EXPECT_TRUE(between.ok) << between.text;
    held.open();
    const Answer synced = sync.get();
    EXPECT_EQ(synced.ok, row.synced) << synced.text;
    if (!row.synced) {
      EXPECT_THAT(synced.text, HasSubstr("Workspace ws-1 is no longer open"));
    }
    EXPECT_EQ(testing::read_file(root / "a.txt"), row.synced ? "server" : "tab 1's edit");
    EXPECT_EQ(testing::read_file(second / "a.txt"), "tab 2's edit");
  }
}

// A Cancel stops the transfer it names: the preview's leaves the tab's sync
// running, and one pressed for the sync before its download began still
// stops it after a preview of the same tab has started and ended meanwhile.
TEST_F(TransfersDispatch, ACancelStopsOnlyTheTransferItNamesAndOutlastsTheStartOfAnother) {
  server->state().put_file(repo, "a.txt", "a");
  const auto b = server->state().put_file(repo, "b.txt", "b");
  const std::string preview_b = R"({"path":"b.txt","revision":)" + std::to_string(b) + "}";

  // The file is held at the server until the Cancel has landed.
  testing::Gate pressed;
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .query = {{"path", "a.txt"}}, .before = pressed.hold()});
  auto sync = send("sync_files", "{}", pool);
  wait_for_request(content_target("a.txt"));
  EXPECT_TRUE(call("cancel_download", R"({"workspaceId":"ws-1","operation":"preview"})").ok);
  pressed.open();
  const Answer synced = sync.get();
  EXPECT_TRUE(synced.ok) << synced.text;
  EXPECT_EQ(testing::read_file(root / "a.txt"), "a");

  server->state().put_file(repo, "a.txt", "a2");
  server->clear_requests();
  // The list of changes comes after the Cancel and the preview; the file
  // would come only after a hang.
  testing::Gate previewed_first;
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/sync", .kind = FaultKind::Delay,
                     .times = 1, .before = previewed_first.hold()});
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = testing::kHangGuard, .query = {{"path", "a.txt"}}});
  auto again = send("sync_files", "{}", pool);
  wait_for_request("/api/files/" + repo_id + "/sync");
  EXPECT_TRUE(call("cancel_download", R"({"workspaceId":"ws-1","operation":"download"})").ok);
  const Answer previewed = call("get_revision_content", preview_b);
  EXPECT_TRUE(previewed.ok) << previewed.text;
  previewed_first.open();
  const Answer cancelled = again.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_THAT(cancelled.text, HasSubstr("Download cancelled"));
  EXPECT_EQ(testing::read_file(root / "a.txt"), "a");

  const Answer unknown = call("cancel_download", R"({"workspaceId":"ws-1","operation":"upload"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text,
            "invalid args `operation` for command `cancel_download`: expected download, restore or preview");
}

// A sync or a rename waiting for the workspace's files, which another
// program holds, holds nothing else: the tabs and a Cancel answer while it
// waits, and it goes on once the other program lets go.
TEST_F(TransfersDispatch, TheTabsAndACancelAnswerWhileACommandWaitsForTheWorkspaceLock) {
  // The command waits until the other program lets go (a hang aside),
  // however long the other calls take.
  const testing::ShortStateLockWait long_wait(testing::kHangGuard);
  ASSERT_TRUE(workspace::write_new_workspace_config(
                  root, workspace::new_workspace_config_text({repo_id, "game", server->base_url(), "ws-1", "game",
                                                              "alice"}))
                  .has_value());
  const auto revision = server->state().put_file(repo, "a.txt", "a");
  const std::filesystem::path lock_file = root / ".quarvell" / std::string(kStateLockFileName);
  struct Row {
    std::string name;
    std::string args;
    std::string locked_after;  // the request sent before the other program takes the lock; empty: none
    std::function<bool()> went_on;
  };
  const std::vector<Row> rows = {
      {"sync_files", "{}", content_target("a.txt"), [&] { return binding_file().last_synced_revision == revision; }},
      {"rename_workspace", R"({"workspaceId":"ws-1","newName":"renamed"})", "",
       [&] { return binding_file().workspace_name == "renamed"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<testing::StateLockHolder> other_program;
    std::string not_taken;
    const auto take = [&] {
      try {
        other_program.emplace(root / ".quarvell", testing::StateLockHolder::Kind::LockFile);
      } catch (const std::exception& e) {
        not_taken = e.what();
      }
    };
    // Taken at once, or while the request is at the server.
    if (row.locked_after.empty()) take();
    else
      server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                         .times = 1, .before = [&](const std::string&) { take(); }});
    auto answer = send(row.name, row.args, pool);
    // A second open of the lock file is the command's, waiting for it.
    ASSERT_TRUE(testing::wait_on([&] { return testing::descriptors_open_on(lock_file) >= 2; },
                                 testing::returned(answer)))
        << "the command never asked for the lock " << not_taken;
    ASSERT_TRUE(other_program.has_value()) << not_taken;
    EXPECT_TRUE(call("get_open_tabs", "{}").ok);
    EXPECT_TRUE(call("cancel_download", R"({"workspaceId":"ws-2"})").ok);
    other_program.reset();
    const Answer done = answer.get();
    EXPECT_TRUE(done.ok) << done.text;
    EXPECT_TRUE(row.went_on());
  }
}

}  // namespace
}  // namespace quarvell::app
