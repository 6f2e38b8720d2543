// checkin_files and cancel_upload as the page calls them.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/state_folder.h"
#include "integration/checkin_fixture.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "support/state_lock_holder.h"
#include "support/wait_on.h"
#include "workspace/workspace_config.h"

namespace quarvell::app {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

std::future<Answer> send(testing::CheckinWorld& w, std::string_view name, const std::string& args, TaskPool& pool) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  CommandContext context{std::string(name), w.state, &w.events, nullptr};
  EXPECT_TRUE(invoke_handler(context, name, args, reply, pool));
  return future;
}

Answer call(testing::CheckinWorld& w, std::string_view name, const std::string& args, TaskPool& pool) {
  return send(w, name, args, pool).get();
}

TEST(CheckinDispatch, CheckInAndCancelAnswerThroughTheCommandTable) {
  testing::CheckinWorld w;
  TaskPool pool;
  w.ws.write("Source/Door.cpp", "int door;");
  const Answer cancelled = call(w, "cancel_upload", "{}", pool);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  // With nothing running, the Cancel stops nothing that starts later.

  const Answer done =
      call(w, "checkin_files", R"({"paths":["Source/Door.cpp"],"message":"Door","deletePaths":[],"compiledOk":null})", pool);
  EXPECT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, "null");
  EXPECT_EQ(w.server->state().content(w.repo_id, "Source/Door.cpp"), "int door;");

  const Answer missing = call(w, "checkin_files", R"({"paths":[],"message":"m"})", pool);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `deletePaths` for command `checkin_files`: command checkin_files missing required key "
            "deletePaths");

  // A failure is the command's error object.
  const Answer failed = call(w, "checkin_files", R"({"paths":[],"message":"m","deletePaths":["nowhere.txt"]})", pool);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"({"code":"INVALID_PATH","error":"Invalid path: nowhere.txt is not on the server"})");
}

// A check-in whose end waits for the workspace's files, which another
// program holds, holds nothing else: the tabs and a Cancel answer while it
// waits, and it records the new revision once the other program lets go.
TEST(CheckinDispatch, TheTabsAndACancelAnswerWhileACheckInWaitsForTheWorkspaceLock) {
  // The check-in waits until the other program lets go (a hang aside),
  // however long the other calls take.
  const testing::ShortStateLockWait long_wait(testing::kHangGuard);
  testing::CheckinWorld w;
  TaskPool pool;
  w.ws.write("Source/Door.cpp", "int door;");
  // The other program takes the lock while the commit is at the server.
  std::optional<testing::StateLockHolder> other_program;
  std::string not_taken;
  fake_server::Fault commit{.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                            .kind = fake_server::FaultKind::Delay, .times = 1};
  commit.before = [&](const std::string&) {
    try {
      other_program.emplace(w.ws.root() / ".quarvell", testing::StateLockHolder::Kind::LockFile);
    } catch (const std::exception& e) {
      not_taken = e.what();
    }
  };
  w.server->add_fault(commit);
  auto checkin =
      send(w, "checkin_files", R"({"paths":["Source/Door.cpp"],"message":"Door","deletePaths":[]})", pool);
  // A second open of the lock file is the check-in's, waiting for it.
  const auto lock_file = w.ws.root() / ".quarvell" / std::string(kStateLockFileName);
  ASSERT_TRUE(testing::wait_on([&] { return testing::descriptors_open_on(lock_file) >= 2; },
                               testing::returned(checkin)))
      << "the check-in never asked for the lock " << not_taken;
  ASSERT_TRUE(other_program.has_value()) << not_taken;
  EXPECT_TRUE(call(w, "get_open_tabs", "{}", pool).ok);
  EXPECT_TRUE(call(w, "cancel_download", R"({"workspaceId":"ws-1"})", pool).ok);
  other_program.reset();
  const Answer done = checkin.get();
  EXPECT_TRUE(done.ok) << done.text;
  auto tree = workspace::read_config_tree(workspace::config_path(w.ws.root()));
  ASSERT_TRUE(tree.has_value());
  EXPECT_GE(workspace::read_workspace_config(*tree).last_synced_revision, 1);
}

// Two check-ins of one workspace would share its upload session file and the
// upload's cancel flag: the second is refused while the first runs, whatever
// sends it, and the workspace takes one again once the first has ended.
// Another workspace's check-in is not held back meanwhile.
TEST(CheckinDispatch, ASecondCheckInOfTheSameWorkspaceIsRefusedWhileTheFirstRuns) {
  testing::CheckinWorld w;
  TaskPool pool;
  w.ws.write("a.bin", "first");
  testing::TempWorkspace other;
  {
    auto s = w.state->write();
    records::Repository repo = *s->current_repo;
    repo.workspace_id = "ws-2";
    repo.local_path = other.root();
    s->open_workspaces.push_back(repo);
  }
  other.write(".quarvell/config.toml", workspace::new_workspace_config_text(
                                            {std::to_string(w.repo_id), "game", w.server->base_url(), "ws-2", "main", "alice"}));
  // The first check-in stops in its analysis until the others have answered.
  std::promise<void> analysing;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  w.events.on_emit = [&analysing, resumed, stopped](const nlohmann::json& e) {
    if (e["phase"] != "chunking" || stopped->exchange(true)) return;
    analysing.set_value();
    resumed.wait();
  };
  auto first = send(w, "checkin_files", R"({"paths":["a.bin"],"message":"First","deletePaths":[]})", pool);
  ASSERT_EQ(analysing.get_future().wait_for(testing::kHangGuard), std::future_status::ready);

  const Answer second = call(w, "checkin_files", R"({"paths":["a.bin"],"message":"Second","deletePaths":[]})", pool);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, R"({"code":"LOCK_ERROR","error":"Lock error: a check-in of this workspace is already running"})");
  EXPECT_TRUE(commands::checkin_files(*w.state, &w.events, {}, {}, {true, "ws-2"}).has_value());

  resume.set_value();
  const Answer done = first.get();
  EXPECT_TRUE(done.ok) << done.text;
  EXPECT_EQ(w.requests("POST", "/commit").size(), 1U);
  w.ws.write("a.bin", "second");
  const Answer next = call(w, "checkin_files", R"({"paths":["a.bin"],"message":"Next","deletePaths":[]})", pool);
  EXPECT_TRUE(next.ok) << next.text;
  EXPECT_EQ(w.server->state().content(w.repo_id, "a.bin"), "second");
}

// A Cancel reaches only the check-in of the workspace it names: another
// workspace's check-in, running or started after it, neither stops nor
// clears it.
TEST(CheckinDispatch, ACancelStopsOnlyItsOwnWorkspacesCheckIn) {
  testing::CheckinWorld w;
  TaskPool pool;
  std::vector<std::unique_ptr<testing::TempWorkspace>> others;
  for (const std::string id : {"ws-2", "ws-3"}) {
    others.push_back(std::make_unique<testing::TempWorkspace>());
    auto s = w.state->write();
    records::Repository repo = *s->current_repo;
    repo.workspace_id = id;
    repo.local_path = others.back()->root();
    s->open_workspaces.push_back(repo);
    others.back()->write(".quarvell/config.toml",
                         workspace::new_workspace_config_text(
                             {std::to_string(w.repo_id), "game", w.server->base_url(), id, "main", "alice"}));
  }
  w.ws.write("one.bin", "first workspace");
  others[0]->write("two.bin", "second workspace");
  others[1]->write("three.bin", "third workspace");

  // The check-ins of ws-1 and ws-2 stop in their analysis until let go.
  struct Gate {
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<bool> hit{false};
  };
  std::map<std::string, std::shared_ptr<Gate>> gates{{"ws-1", std::make_shared<Gate>()},
                                                     {"ws-2", std::make_shared<Gate>()}};
  w.events.on_emit = [gates](const nlohmann::json& e) {
    if (e["phase"] != "chunking" || !e.contains("workspace_id")) return;
    const auto gate = gates.find(e["workspace_id"].get<std::string>());
    if (gate == gates.end() || gate->second->hit.exchange(true)) return;
    gate->second->reached.set_value();
    gate->second->gone.wait();
  };
  auto second = send(w, "checkin_files", R"({"paths":["two.bin"],"message":"Two","deletePaths":[],"workspaceId":"ws-2"})", pool);
  ASSERT_EQ(gates["ws-2"]->reached.get_future().wait_for(testing::kHangGuard), std::future_status::ready);
  auto first = send(w, "checkin_files", R"({"paths":["one.bin"],"message":"One","deletePaths":[],"workspaceId":"ws-1"})", pool);
  ASSERT_EQ(gates["ws-1"]->reached.get_future().wait_for(testing::kHangGuard), std::future_status::ready);

  EXPECT_TRUE(call(w, "cancel_upload", R"({"workspaceId":"ws-1"})", pool).ok);
  // ws-2's check-in, running when ws-1's was cancelled, goes on to its commit.
  gates["ws-2"]->go.set_value();
  const Answer two = second.get();
  EXPECT_TRUE(two.ok) << two.text;
  EXPECT_EQ(w.server->state().content(w.repo_id, "two.bin"), "second workspace");
  // A check-in of ws-3 that starts and ends meanwhile leaves ws-1's Cancel as it was.
  const Answer three =
      call(w, "checkin_files", R"({"paths":["three.bin"],"message":"Three","deletePaths":[],"workspaceId":"ws-3"})", pool);
  EXPECT_TRUE(three.ok) << three.text;

  gates["ws-1"]->go.set_value();
  const Answer one = first.get();
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.text, R"({"code":"SERVER_ERROR","error":"Server error: Upload cancelled by user"})");
  EXPECT_FALSE(w.server->state().file(w.repo_id, "one.bin").has_value());
  EXPECT_EQ(w.server->state().content(w.repo_id, "three.bin"), "third workspace");
}

}  // namespace
}  // namespace quarvell::app
