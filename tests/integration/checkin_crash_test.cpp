// A client killed in the middle of a check-in: the next check-in of the same
// files with the same message finishes, sends no chunk the server already
// holds, and commits exactly the bytes on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/files.h"
#include "commands/locks.h"
#include "commands/sync.h"
#include "files/checkouts.h"
#include "files/lock_ledger.h"
#include "files/snapshots.h"
#include "integration/checkin_fixture.h"
#include "storage/chunk_file.h"
#include "support/spawn.h"
#include "support/state_lock_holder.h"
#include "support/wait_on.h"
#include "support/written_baselines.h"

namespace quarvell::commands {
namespace {

std::string random_text(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(CheckinCrash, AKilledCheckInIsFinishedByTheNextOneWithoutResendingHeldChunks) {
  testing::CheckinWorld w;
  std::vector<std::string> paths;
  for (int k = 0; k < 4; ++k) {
    paths.push_back("Content/Big" + std::to_string(k) + ".uasset");
    w.ws.write(paths.back(), random_text(6 << 20, 100 + k));
  }
  // The uploads after the sixth are held at the server until the client is
  // killed, so that the kill lands among them.
  testing::Gate killed;
  std::atomic<bool> one_held{false};
  w.server->add_fault({.method = "PUT", .path_pattern = "/api/files/{repo}/chunks/{hash}",
                       .kind = fake_server::FaultKind::Delay, .skip = 6,
                       .before = [&one_held, hold = killed.hold()](const std::string& body) {
                         one_held = true;
                         hold(body);
                       }});

  std::vector<std::string> argv_text = {CHECKIN_CLIENT,        w.server->base_url(),     w.token,
                                        std::to_string(w.repo_id), w.ws.root().string(), w.home.root().string(),
                                        "big assets"};
  argv_text.insert(argv_text.end(), paths.begin(), paths.end());
  const pid_t pid = testing::spawn_program(argv_text);
  ASSERT_GT(pid, 0);

  const bool among = testing::wait_on([&] { return one_held.load(); }, testing::child_ended(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  killed.open();
  ASSERT_TRUE(among) << "the client ended before it was killed";
  ASSERT_TRUE(WIFSIGNALED(status));
  // Requests the client sent before it died are still answered (and their
  // chunks stored) until its connections end.
  ASSERT_TRUE(testing::eventually([&] { return w.server->open_connections() == 0; }))
      << "the dead client's connections stay open";
  EXPECT_FALSE(w.server->state().file(w.repo_id, paths[0]).has_value()) << "killed before the commit";

  w.server->clear_faults();
  w.server->clear_requests();
  std::set<std::string> held;
  std::size_t chunk_count = 0;
  for (const auto& path : paths) {
    const auto chunks = storage::chunk_file(w.ws / path);
    ASSERT_TRUE(chunks.has_value());
    for (const auto& chunk : *chunks) {
      ++chunk_count;
      if (w.server->state().has_chunk(chunk.hash)) held.insert(chunk.hash);
    }
  }
  ASSERT_FALSE(held.empty());

  ASSERT_TRUE(w.checkin(paths, "big assets"));
  const auto puts = w.requests("PUT", "/chunks/");
  EXPECT_EQ(puts.size() + held.size(), chunk_count);
  for (const auto& put : puts) EXPECT_FALSE(held.contains(put.target.substr(put.target.rfind('/') + 1)));
  for (const auto& path : paths) EXPECT_EQ(w.server->state().content(w.repo_id, path), w.ws.read(path)) << path;
}

bool writable(const testing::CheckinWorld& w, const std::string& path) { return (w.ws.mode(path) & 0222) != 0; }

// Runs checkin_client with `options` before its usual arguments, to its end.
int run_client(const testing::CheckinWorld& w, const std::vector<std::string>& options, const std::string& message,
               const std::vector<std::string>& paths) {
  std::vector<std::string> argv_text = {CHECKIN_CLIENT};
  argv_text.insert(argv_text.end(), options.begin(), options.end());
  for (std::string arg :
       {w.server->base_url(), w.token, std::to_string(w.repo_id), w.ws.root().string(), w.home.root().string(), message})
    argv_text.push_back(std::move(arg));
  argv_text.insert(argv_text.end(), paths.begin(), paths.end());
  const pid_t pid = testing::spawn_program(argv_text);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two files synced at their first revisions and edited since.
std::vector<std::string> edited_synced_files(testing::CheckinWorld& w) {
  const std::vector<std::string> paths = {"Content/A.uasset", "Content/B.uasset"};
  for (const std::string& path : paths) {
    const std::int32_t revision = w.server->state().put_file(w.repo_id, path, "first " + path);
    w.ws.write(path, "first " + path);
    EXPECT_TRUE(testing::record_as_written(w.ws.root(), {{path, revision}}));
    w.ws.write(path, "edited " + path);
  }
  return paths;
}

Result<void> plain_sync(testing::CheckinWorld& w) {
  auto synced = sync_files(*w.state, &w.events, std::nullopt, std::nullopt);
  if (!synced) return std::unexpected(std::move(synced.error()));
  return {};
}

// A check-in that ends after the server took its commit, before it
// finished the workspace (where it clears the write bits): whichever
// command reads or changes the workspace's check-out list next finishes it
// from the server's word, so the files are no longer checked out, match
// the revision committed, and a teammate's later revision is fetched by a
// plain sync, not skipped.
TEST(CheckinCrash, ACheckInEndedAfterItsCommitIsFinishedByTheNextCommand) {
  struct Row {
    std::string name;
    std::function<Result<void>(testing::CheckinWorld&)> next;
  };
  const std::vector<Row> rows = {
      {"a plain sync", plain_sync},
      {"the file list",
       [](testing::CheckinWorld& w) -> Result<void> {
         auto listed = list_files(*w.state);
         if (!listed) return std::unexpected(std::move(listed.error()));
         return {};
       }},
      {"a check-in of another file",
       [](testing::CheckinWorld& w) {
         w.ws.write("Content/C.uasset", "new");
         return w.checkin({"Content/C.uasset"}, "another");
       }},
      {"a revert of a committed file",
       [](testing::CheckinWorld& w) { return revert_files(*w.state, {"Content/B.uasset"}); }},
      {"a release of a committed file's lock",
       [](testing::CheckinWorld& w) -> Result<void> {
         auto released = release_lock(*w.state, "Content/B.uasset");
         if (!released) return std::unexpected(std::move(released.error()));
         return {};
       }},
      {"a check-out of another file",
       [](testing::CheckinWorld& w) -> Result<void> {
         w.server->state().put_file(w.repo_id, "Content/C.uasset", "c");
         auto taken = checkout_files(*w.state, {"Content/C.uasset"});
         if (!taken) return std::unexpected(std::move(taken.error()));
         return {};
       }},
      {"the pending-sync count",
       [](testing::CheckinWorld& w) -> Result<void> {
         auto pending = count_pending_sync(*w.state, {});
         if (!pending) return std::unexpected(std::move(pending.error()));
         return {};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::CheckinWorld w;
    const std::vector<std::string> paths = edited_synced_files(w);
    ASSERT_EQ(run_client(w, {"--die-at-mode-change"}, "edits", paths), 9);
    auto& server = w.server->state();
    for (const std::string& path : paths) ASSERT_EQ(server.content(w.repo_id, path), "edited " + path);
    ASSERT_EQ(server.lock_count(w.repo_id), 0U) << "the commit released the locks";
    const std::int32_t committed = server.file(w.repo_id, paths[1])->current_revision;
    const auto bob = server.add_user({.username = "bob", .password = "pw"});
    (void)bob;
    server.put_file(w.repo_id, paths[0], "bob's", "bob");

    const auto done = row.next(w);
    ASSERT_TRUE(done.has_value()) << error_message(done.error());
    const files::PathSet checked_out = files::load_checkouts(w.ws.root(), "ws-1");
    for (const std::string& path : paths) EXPECT_FALSE(checked_out.contains(path)) << path;
    const auto baselines = files::load_snapshots(w.ws.root());
    EXPECT_EQ(files::snapshot_revision(baselines, paths[1]), committed);
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), paths[1], baselines));
    EXPECT_FALSE(writable(w, paths[1]));

    ASSERT_TRUE(plain_sync(w).has_value());
    EXPECT_EQ(w.ws.read(paths[0]), "bob's");
    EXPECT_EQ(w.ws.read(paths[1]), "edited " + paths[1]);
    EXPECT_EQ(server.content(w.repo_id, paths[0]), "bob's");
  }
}

// A check-in that ended without the commit's answer: the next command asks
// the server what became of it and finishes what it took; what it did not
// take stays checked out, to be checked in again.
TEST(CheckinCrash, ACommitWithoutAnAnswerIsSettledByTheNextCommand) {
  struct Row {
    std::string name;
    fake_server::Fault fault;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"taken, its answer cut off",
       {.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fake_server::FaultKind::Truncate,
        .truncate_after = 5},
       true},
      {"never taken",
       {.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fake_server::FaultKind::Status,
        .status = 503},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::CheckinWorld w;
    const std::vector<std::string> paths = edited_synced_files(w);
    w.server->add_fault(row.fault);
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    ASSERT_FALSE(w.checkin(paths, "edits", {}, services).has_value());
    w.server->clear_faults();

    ASSERT_TRUE(plain_sync(w).has_value());
    const auto baselines = files::load_snapshots(w.ws.root());
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(w.ws.read(path), "edited " + path);
      EXPECT_EQ(files::load_checkouts(w.ws.root(), "ws-1").contains(path), !row.taken);
      EXPECT_EQ(writable(w, path), !row.taken);
      EXPECT_EQ(files::is_locally_modified(w.ws.root(), path, baselines), !row.taken);
      if (row.taken) {
        EXPECT_EQ(files::snapshot_revision(baselines, path), w.server->state().file(w.repo_id, path)->current_revision);
      }
    }
    EXPECT_EQ(w.server->state().lock_count(w.repo_id), row.taken ? 0U : paths.size());
    // Nothing is left to ask about: the next command sends no question.
    w.server->clear_requests();
    ASSERT_TRUE(plain_sync(w).has_value());
    EXPECT_TRUE(w.requests("GET", "/history").empty());
    EXPECT_TRUE(w.requests("POST", "/status").empty());
  }
}

// A check-in of two batches whose larger batch's answers were all cut (the
// server took it each time): it says what it knows, never that those files
// were not checked in, and the next command finishes them from the record.
TEST(CheckinCrash, BatchesWhoseAnswersWereCutAreNotSaidToBeLeftOutAndTheNextCommandFinishesThem) {
  testing::CheckinWorld w;
  std::vector<std::string> paths;
  for (std::size_t k = 0; k <= kCommitBatchSize; ++k) {
    paths.push_back("F" + std::to_string(k) + ".txt");
    w.ws.write(paths.back(), "new " + paths.back());
  }
  // The answer of the batch of one (some 200 bytes) passes whole, that of
  // fifty (some 2,000) is cut, at every attempt.
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                       .kind = fake_server::FaultKind::Truncate, .truncate_after = 600});
  CheckinServices services;
  services.sleep = [](std::chrono::milliseconds) {};
  const auto done = w.checkin(paths, "many", {}, services);
  ASSERT_FALSE(done.has_value());
  w.server->clear_faults();
  const std::string told = error_message(done.error());
  EXPECT_THAT(told, ::testing::HasSubstr("1 of 51 files were checked in; no answer came back for the other 50: the "
                                         "next command asks the server whether they were checked in: "));
  EXPECT_THAT(told, ::testing::Not(::testing::HasSubstr("were not")));
  EXPECT_THAT(told, ::testing::Not(::testing::HasSubstr("Only")));
  auto& server = w.server->state();
  for (const std::string& path : paths) ASSERT_EQ(server.content(w.repo_id, path), "new " + path) << path;

  ASSERT_TRUE(plain_sync(w).has_value());
  const auto baselines = files::load_snapshots(w.ws.root());
  const files::PathSet checked_out = files::load_checkouts(w.ws.root(), "ws-1");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(checked_out.contains(path));
    EXPECT_FALSE(writable(w, path));
    EXPECT_EQ(files::snapshot_revision(baselines, path), server.file(w.repo_id, path)->current_revision);
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), path, baselines));
  }
}

// A commit's answer that names no revision for one of its files: that file
// gets no guessed revision. The check-in asks the server which revision its
// commit gave it (as the finishing of a record does), so the user's next
// check-in of it is not out of date by this very commit. A sync would mend
// such a baseline by the file's bytes: none runs in between here.
TEST(CheckinCrash, AFileTheCommitAnswerLeavesOutGetsTheRevisionTheCommitGaveIt) {
  testing::CheckinWorld w;
  const std::vector<std::string> paths = edited_synced_files(w);
  const std::string left_out = paths[1];
  fake_server::Fault answer{.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                            .kind = fake_server::FaultKind::Delay, .times = 1};
  answer.reply = [&](std::string& reply) {
    nlohmann::json body = nlohmann::json::parse(reply);
    auto& revisions = body["data"]["revisions"];
    revisions.erase(std::remove_if(revisions.begin(), revisions.end(),
                                   [&](const nlohmann::json& r) { return r["path"] == left_out; }),
                    revisions.end());
    reply = body.dump();
  };
  w.server->add_fault(answer);
  ASSERT_TRUE(w.checkin(paths, "edits"));
  auto& server = w.server->state();
  ASSERT_EQ(server.content(w.repo_id, left_out), "edited " + left_out);
  const std::int32_t committed = server.file(w.repo_id, left_out)->current_revision;

  const auto baselines = files::load_snapshots(w.ws.root());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
    EXPECT_FALSE(writable(w, path));
    EXPECT_EQ(files::snapshot_revision(baselines, path), server.file(w.repo_id, path)->current_revision);
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), path, baselines));
  }
  EXPECT_EQ(files::snapshot_revision(baselines, left_out), committed);
  EXPECT_FALSE(std::filesystem::exists(w.ws / ".quarvell/committing_ws-1.json"));

  // The user's next edit of it checks in.
  std::filesystem::permissions(w.ws / left_out, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  w.ws.write(left_out, "edited again");
  const auto again = w.checkin({left_out}, "again");
  ASSERT_TRUE(again.has_value()) << error_message(again.error());
  EXPECT_EQ(server.content(w.repo_id, left_out), "edited again");
}

// The baselines of a commit cannot be recorded when its answer comes (the
// journal is held by another program past the wait): the commit stands and
// the check-in says so, and its record stays, so that the next command gives
// the committed files their revision; left without it, their next check-in
// would be refused as out of date by the user's own commit.
TEST(CheckinCrash, ACommitWhoseBaselinesCannotBeRecordedIsFinishedByTheNextCommand) {
  testing::CheckinWorld w;
  const std::vector<std::string> paths = edited_synced_files(w);
  const std::filesystem::path journal = w.ws / ".quarvell/snapshots.journal";
  const std::filesystem::path record = w.ws / ".quarvell/committing_ws-1.json";
  std::atomic<int> held{-1};
  w.events.on_emit = [&](const nlohmann::json& e) {
    if (e["phase"] != "committing" || e["current_file"] != "Committing...") return;
    const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int none = -1;
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || !held.compare_exchange_strong(none, fd)) {
      if (fd >= 0) ::close(fd);
    }
  };
  {
    const testing::ShortStateLockWait short_wait;
    const auto done = w.checkin(paths, "edits");
    ASSERT_TRUE(done) << error_message(done.error());
  }
  w.events.on_emit = nullptr;
  ASSERT_GE(held.load(), 0) << "the journal was held while the commit was answered";
  ::close(held.load());
  auto& server = w.server->state();
  for (const std::string& path : paths) ASSERT_EQ(server.content(w.repo_id, path), "edited " + path);
  EXPECT_TRUE(std::filesystem::exists(record));

  ASSERT_TRUE(plain_sync(w).has_value());
  EXPECT_FALSE(std::filesystem::exists(record));
  const auto baselines = files::load_snapshots(w.ws.root());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(files::snapshot_revision(baselines, path), server.file(w.repo_id, path)->current_revision);
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), path, baselines));
    EXPECT_FALSE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
  }
  std::filesystem::permissions(w.ws / paths[0], std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  w.ws.write(paths[0], "edited again");
  const auto again = w.checkin({paths[0]}, "again");
  ASSERT_TRUE(again) << error_message(again.error());
  EXPECT_EQ(server.content(w.repo_id, paths[0]), "edited again");
}

// Finishing an earlier commit from its record touches only what that
// check-in sent or judged, as it then stood: a file saved since keeps its
// mode and stays an edit; a deletion's local file goes only while it is
// what the check-in judged, and one saved again since is kept.
TEST(CheckinCrash, FinishingARecordTouchesOnlyWhatTheCheckInSentAsItStood) {
  {
    SCOPED_TRACE("a record naming a real commit and a file edited since");
    testing::CheckinWorld w;
    w.ws.write("Content/P.uasset", "first");
    ASSERT_TRUE(w.checkin({"Content/P.uasset"}, "first"));
    const auto commits = w.requests("POST", "/commit");
    ASSERT_EQ(commits.size(), 1U);
    const std::string hash = nlohmann::json::parse(commits[0].body)["commit_hash"];
    std::filesystem::permissions(w.ws / "Content/P.uasset", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    w.ws.write("Content/P.uasset", "edited without a check-out");
    w.ws.write(".quarvell/committing_ws-1.json",
               nlohmann::json({{"workspace_id", "ws-1"},
                               {"commit_hash", hash},
                               {"files", {{{"path", "Content/P.uasset"}, {"action", "add"}, {"server_revision", 0}}}}})
                   .dump());
    auto listed = list_files(*w.state);
    ASSERT_TRUE(listed) << error_message(listed.error());
    EXPECT_TRUE(writable(w, "Content/P.uasset"));
    EXPECT_TRUE(files::is_locally_modified(w.ws.root(), "Content/P.uasset", files::load_snapshots(w.ws.root())));
  }
  struct Row {
    const char* name;
    bool saved_again;
    bool status_without_revision;  // the server's status of a deleted file names no current revision
  };
  for (const Row& row : {Row{"a deletion as judged", false, false}, Row{"a deletion saved again since", true, false},
                         Row{"a deletion as judged, its status without a revision", false, true}}) {
    SCOPED_TRACE(row.name);
    testing::CheckinWorld w;
    const std::vector<std::string> paths = edited_synced_files(w);
    w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                         .kind = fake_server::FaultKind::Truncate, .truncate_after = 5});
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    ASSERT_FALSE(w.checkin({}, "gone", {paths[0]}, services).has_value());
    w.server->clear_faults();
    ASSERT_TRUE(w.server->state().file(w.repo_id, paths[0])->is_deleted);
    if (row.saved_again) w.ws.write(paths[0], "saved again");
    if (row.status_without_revision) {
      fake_server::Fault status{.method = "POST", .path_pattern = "/api/files/{repo}/status",
                                .kind = fake_server::FaultKind::Delay};
      status.reply = [](std::string& reply) {
        nlohmann::json body = nlohmann::json::parse(reply);
        for (nlohmann::json& state : body["data"])
          if (state["state"] == "deleted") state.erase("current_revision");
        reply = body.dump();
      };
      w.server->add_fault(status);
    }
    ASSERT_TRUE(plain_sync(w).has_value());
    EXPECT_EQ(std::filesystem::exists(w.ws / paths[0]), row.saved_again);
    EXPECT_FALSE(files::load_checkouts(w.ws.root(), "ws-1").contains(paths[0]));
    EXPECT_FALSE(std::filesystem::exists(w.ws / ".quarvell/committing_ws-1.json"));
  }
}

// All of a check-in's commit answers were cut (the server took it), and the
// next command, a check-out of the file, could not finish the commit (the
// server's history was not to be had) and took its lock again; the user
// then saved over it. The finishing gives the file the committed revision
// whatever the disk holds: the save is the user's edit of it, listed
// modified and checked out, kept by a sync, and checked in as the next
// revision, never refused as out of date by the user's own commit. The lock
// taken again is known by its id, not by when this machine's clock says it
// was taken: a clock set back before the check-out changes nothing.
TEST(CheckinCrash, AFileCheckedOutAndSavedBeforeItsCommitWasFinishedChecksInAsTheNextRevision) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Row {
    const char* name;
    std::int64_t step;  // seconds this machine's clock moves before the check-out
  };
  const Row table[] = {
      {"the clock as it was", 0},
      {"the clock set back two minutes", -120},
      {"the clock set on two minutes", 120},
  };
  // The clock is put right whatever a row's end.
  struct ClockStep {
    explicit ClockStep(std::int64_t seconds) { files::set_lock_ask_clock_step(seconds * kSecond); }
    ~ClockStep() { files::set_lock_ask_clock_step(0); }
    ClockStep(const ClockStep&) = delete;
    ClockStep& operator=(const ClockStep&) = delete;
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    testing::CheckinWorld w;
    const std::string path = "Content/A.uasset";
    auto& server = w.server->state();
    const std::int32_t first = server.put_file(w.repo_id, path, "first");
    w.ws.write(path, "first");
    ASSERT_TRUE(testing::record_as_written(w.ws.root(), {{path, first}}));
    w.ws.write(path, "committed");
    w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                         .kind = fake_server::FaultKind::Truncate, .truncate_after = 5});
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    ASSERT_FALSE(w.checkin({path}, "committed", {}, services).has_value());
    w.server->clear_faults();
    ASSERT_EQ(server.content(w.repo_id, path), "committed");
    const std::int32_t committed = server.file(w.repo_id, path)->current_revision;
    ASSERT_GT(committed, first);

    {
      const ClockStep stepped(row.step);
      w.server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/history",
                           .kind = fake_server::FaultKind::Status, .status = 500});
      const auto taken = checkout_files(*w.state, {path});
      ASSERT_TRUE(taken) << error_message(taken.error());
      w.server->clear_faults();
    }
    ASSERT_TRUE(std::filesystem::exists(w.ws / ".quarvell/committing_ws-1.json")) << "left unfinished";
    ASSERT_TRUE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
    w.ws.write(path, "saved since");

    auto listed = list_files(*w.state);
    ASSERT_TRUE(listed) << error_message(listed.error());
    bool found = false;
    for (const nlohmann::json& file : nlohmann::json::parse(*listed)) {
      if (file["path"] != path) continue;
      found = true;
      EXPECT_EQ(file["sync_status"], "modified");
      EXPECT_EQ(file["status"], "locked") << "checked out here";
    }
    EXPECT_TRUE(found) << *listed;
    EXPECT_FALSE(std::filesystem::exists(w.ws / ".quarvell/committing_ws-1.json"));
    EXPECT_EQ(files::snapshot_revision(files::load_snapshots(w.ws.root()), path), committed);
    EXPECT_TRUE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
    ASSERT_TRUE(plain_sync(w).has_value());
    EXPECT_EQ(w.ws.read(path), "saved since");

    const auto again = w.checkin({path}, "saved since");
    ASSERT_TRUE(again) << error_message(again.error());
    EXPECT_EQ(server.content(w.repo_id, path), "saved since");
    EXPECT_GT(server.file(w.repo_id, path)->current_revision, committed);
    EXPECT_FALSE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
    EXPECT_EQ(server.lock_count(w.repo_id), 0U);
  }
}

// The record of a commit belongs to the folder while its check-in runs,
// whichever process runs it: a second client process on the same
// workspace, whose check-in starts while the server holds the first one's
// commit (not taken yet: no revision has moved), neither removes that
// record nor checks in beside it. The first one's answer then lost, the
// next command still finishes its commit from the record.
TEST(CheckinCrash, AnotherProcessNeverRemovesTheRecordOfACommitStillBeingSent) {
  testing::CheckinWorld w;
  const std::vector<std::string> paths = edited_synced_files(w);
  const std::filesystem::path record = w.ws / ".quarvell" / "committing_ws-1.json";
  std::atomic<bool> ran{false};
  int other = -1;
  bool kept = false;
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                       .kind = fake_server::FaultKind::Truncate, .truncate_after = 5,
                       .before = [&](const std::string&) {
                         if (ran.exchange(true)) return;
                         other = run_client(w, {}, "another", {"Content/Gone.uasset"});
                         kept = std::filesystem::exists(record);
                       }});
  CheckinServices services;
  services.sleep = [](std::chrono::milliseconds) {};
  ASSERT_FALSE(w.checkin(paths, "edits", {}, services).has_value());
  w.server->clear_faults();
  EXPECT_EQ(other, 1) << "refused: a check-in of this workspace is already running";
  EXPECT_TRUE(kept);

  ASSERT_TRUE(plain_sync(w).has_value());
  const auto baselines = files::load_snapshots(w.ws.root());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(files::load_checkouts(w.ws.root(), "ws-1").contains(path));
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), path, baselines));
    EXPECT_EQ(files::snapshot_revision(baselines, path), w.server->state().file(w.repo_id, path)->current_revision);
  }
}

}  // namespace
}  // namespace quarvell::commands
