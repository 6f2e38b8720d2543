// Sync, the pending-sync count and the download cancel against the test
// double, with real workspace files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include "commands/files.h"
#include "commands/sync.h"
#include "core/guarded_change.h"
#include "consent_answer.h"
#include "files/checkouts.h"
#include "files/snapshots.h"
#include "judged_by_bytes.h"
#include "support/on_first_read.h"
#include "support/returns_within.h"
#include "support/run_records.h"
#include "support/state_lock_holder.h"
#include "support/written_baselines.h"
#include "workspace/changelist_store.h"
#include "workspace/workspace_config.h"
#include "transfer_fixture.h"
#include "unit/workspace_scratch.h"

namespace quarvell::commands {
namespace {

using fake_server::FaultKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST(FoldChanges, OnePathOnceAtItsHighestRevisionSortedByBytes) {
  using records::SyncChangeInfo;
  const std::vector<SyncChangeInfo> list = {
      {"b.txt", 3, 30}, {"B.txt", 1, 10}, {"b.txt", 5, 50}, {"b.txt", 5, 51}, {"b.txt", 4, 40},
      {"zero.txt", 0, 99}, {"neg.txt", -2, 7}, {"a/b.txt", 2, -5},
  };
  const auto rows = fold_changes(list);
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::tuple<std::string, std::int32_t, std::int64_t>> expected = {
      {"B.txt", 1, 10}, {"a/b.txt", 2, -5}, {"b.txt", 5, 50}, {"neg.txt", 0, 0}, {"zero.txt", 0, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(std::tuple(rows[i].path, rows[i].revision, rows[i].size), expected[i]);
  }
}

class Sync : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    handle = signed_in_state();
    ASSERT_TRUE(workspace::write_new_workspace_config(
                    root, workspace::new_workspace_config_text({repo_id, "game", server->base_url(), "ws-1", "game",
                                                                "alice"}))
                    .has_value());
  }
  Result<SyncResult> sync(std::optional<std::vector<std::string>> paths = std::nullopt,
                          std::optional<bool> force = std::nullopt) {
    return sync_files(*handle, &events, paths, force);
  }
  // A forced sync of the whole workspace, the user's yes given to every file
  // its question names.
  Result<SyncResult> agreed_forced_sync() {
    auto asked = sync_paths_at_risk(*handle, {});
    if (!asked) return std::unexpected(asked.error());
    return sync_files(*handle, &events, std::nullopt, true,
                      testing::answer(*asked, nlohmann::json::parse(*asked).at("paths")));
  }
  std::int32_t state_revision() { return handle->read()->current_repo->last_synced_revision; }
  std::int32_t file_revision() {
    auto tree = workspace::read_config_tree(workspace::config_path(root));
    return tree ? workspace::read_workspace_config(*tree).last_synced_revision : -1;
  }
  std::int32_t baseline(const std::string& path) {
    return files::snapshot_revision(files::load_snapshots(root), path);
  }
  void edit(const std::string& path, const std::string& text) { testing::write_file(root / path, text, 0644); }

  state::AppStateHandle handle;
  testing::LogCapture logs;
};

TEST_F(Sync, FullSyncFetchesEveryChangeOnceAtItsLatestRevision) {
  server->state().put_file(repo, "Content/Hero.uasset", "hero 1");
  const auto hero = server->state().put_file(repo, "Content/Hero.uasset", "hero 2");
  const auto ini = server->state().put_file(repo, "Config/Game.ini", "[game]");

  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(records::to_json(*result),
            R"({"downloaded":2,"skipped":0,"total_server_files":2,)"
            R"("downloaded_paths":["Config/Game.ini","Content/Hero.uasset"],"removed":0,"failed":[],"kept":[],)"
            R"("kept_stamps":[]})");
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/sync?since_revision=0"), 1u);
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/content"), 2u) << "duplicates fetched once";
  EXPECT_EQ(testing::read_file(root / "Content/Hero.uasset"), "hero 2");
  EXPECT_EQ(baseline("Content/Hero.uasset"), hero);
  EXPECT_EQ(baseline("Config/Game.ini"), ini);
  EXPECT_EQ(state_revision(), ini);
  EXPECT_EQ(file_revision(), ini);
  EXPECT_TRUE(handle->read()->current_repo->last_synced.has_value());
  EXPECT_EQ(handle->read()->open_workspaces[0].last_synced_revision, ini);

  // Nothing new: nothing fetched, the revision still set. An empty
  // selection is a full sync.
  server->clear_requests();
  auto again = sync(std::vector<std::string>{});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->downloaded, 0u);
  EXPECT_EQ(again->skipped, 2u);
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/content"), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "sync_files: All files already up to date locally"));
}

// Another program working in the workspace holds its lock: the sync's
// recording answers at the end of the wait instead of holding the
// application's state for ever, and an account that may only read the
// state folder cannot hold it up.
TEST_F(Sync, TheRecordingAnswersWhileAnotherProgramHoldsTheWorkspace) {
  const auto hero = server->state().put_file(repo, "Content/Hero.uasset", "hero");
  const testing::ShortStateLockWait short_wait;
  const auto sync_while_held = [&](testing::StateLockHolder& holder) -> std::optional<Result<SyncResult>> {
    auto running = std::async(std::launch::async, [&] { return sync(); });
    if (running.wait_for(testing::kHangGuard) == std::future_status::ready) return running.get();
    holder.release();  // the sync ends, and the test fails instead of hanging
    running.wait();
    return std::nullopt;
  };
  {
    testing::StateLockHolder other_program(root / ".quarvell", testing::StateLockHolder::Kind::LockFile);
    const auto result = sync_while_held(other_program);
    ASSERT_TRUE(result.has_value()) << "the sync waited on";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(error_message(result->error()), "File error: the workspace is in use by another program; try again");
  }
  EXPECT_EQ(baseline("Content/Hero.uasset"), 0) << "nothing recorded";
  EXPECT_FALSE(std::filesystem::exists(root / "Content/Hero.uasset")) << "nothing fetched that could not be recorded";
  {
    testing::StateLockHolder other_account(root / ".quarvell", testing::StateLockHolder::Kind::Folder);
    const auto result = sync_while_held(other_account);
    ASSERT_TRUE(result.has_value()) << "the sync waited on";
    ASSERT_TRUE(result->has_value()) << error_message(result->error());
  }
  EXPECT_EQ(baseline("Content/Hero.uasset"), hero);
  EXPECT_EQ(file_revision(), hero);
}

TEST_F(Sync, SkipsCheckedOutFilesUnlessForcedAndRefetchesMissingOnes) {
  server->state().put_file(repo, "mine.uasset", "server mine");
  server->state().put_file(repo, "gone.uasset", "server gone");
  server->state().put_file(repo, "same.uasset", "server same");
  ASSERT_TRUE(sync().has_value());
  // Another workspace of this folder checked "mine" out and edited it;
  // "gone" was deleted by hand.
  files::save_checkouts(root, "ws-other", {"mine.uasset"}, {});
  edit("mine.uasset", "my local edit");
  std::filesystem::remove(root / "gone.uasset");
  server->state().put_file(repo, "mine.uasset", "server mine 2");

  auto plain = sync();
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(plain->downloaded_paths, ElementsAre("gone.uasset"));
  EXPECT_EQ(plain->skipped, 2u) << "one checked out, one up to date";
  EXPECT_EQ(testing::read_file(root / "mine.uasset"), "my local edit");
  EXPECT_EQ(testing::read_file(root / "gone.uasset"), "server gone");
  EXPECT_TRUE(logs.has(spdlog::level::info, "sync_files: Skipped 1 checked-out file(s)"));

  auto forced = agreed_forced_sync();
  ASSERT_TRUE(forced.has_value()) << error_message(forced.error());
  EXPECT_EQ(forced->skipped, 0u);
  EXPECT_EQ(forced->downloaded, 3u);
  EXPECT_EQ(testing::read_file(root / "mine.uasset"), "server mine 2");
  EXPECT_EQ(files::load_checkouts(root, "ws-other"), files::PathSet{"mine.uasset"}) << "a full sync keeps records";
}

TEST_F(Sync, ServerDeletionsFollowOnlyForUntouchedFiles) {
  for (const char* p : {"Old/Deep/plain.uasset", "edited.uasset", "checked.uasset", "keep/other.txt"})
    server->state().put_file(repo, p, std::string("server ") + p);
  ASSERT_TRUE(sync().has_value());
  server->state().put_file(repo, "local-only.uasset", "someone else's");  // never synced here
  testing::write_file(root / "local-only.uasset", "never synced");
  edit("edited.uasset", "edited here");
  files::save_checkouts(root, "ws-1", {"checked.uasset"}, {});
  auto lists = workspace::load_changelists(root, "ws-1");
  lists.changelists[0].files = {"checked.uasset", "Old/Deep/plain.uasset"};
  ASSERT_TRUE(workspace::save_changelists(root, "ws-1", lists).has_value());
  for (const char* p : {"Old/Deep/plain.uasset", "edited.uasset", "checked.uasset", "local-only.uasset"})
    server->state().delete_file(repo, p);

  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "Old")) << "emptied folders go up to the root";
  EXPECT_EQ(testing::read_file(root / "edited.uasset"), "edited here");
  EXPECT_TRUE(std::filesystem::exists(root / "checked.uasset"));
  EXPECT_EQ(testing::read_file(root / "local-only.uasset"), "never synced");
  EXPECT_TRUE(std::filesystem::exists(root / "keep/other.txt"));
  EXPECT_EQ(baseline("Old/Deep/plain.uasset"), 0);
  EXPECT_EQ(workspace::load_changelists(root, "ws-1").changelists[0].files,
            std::vector<std::string>{"checked.uasset"});
  EXPECT_TRUE(logs.has(spdlog::level::warn, "sync_files: server-deleted 'edited.uasset' KEPT locally "
                                            "(checked_out=false modified=true) - resolve manually"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "sync_files: server-deleted 'checked.uasset' KEPT locally "
                                            "(checked_out=true modified=false) - resolve manually"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "sync_files: deletion propagation - 1 removed, 2 kept (conflict)"));
  // Named as kept, and as not brought, with the server's deletion: as a new
  // file, a later check-in would bring it back unseen.
  EXPECT_THAT(result->kept, ::testing::UnorderedElementsAre("edited.uasset", "checked.uasset"));
  EXPECT_THAT(result->failed,
              ::testing::UnorderedElementsAre(
                  "edited.uasset: deleted on the server; kept here, where it is checked out or changed",
                  "checked.uasset: deleted on the server; kept here, where it is checked out or changed"));
  EXPECT_EQ(result->kept_stamps.size(), 2u);

  // The kept edit is still an edit for the next sync, which keeps it again.
  auto next = sync();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->removed, 0u);
  EXPECT_THAT(next->kept, ::testing::Contains("edited.uasset"));
  EXPECT_EQ(testing::read_file(root / "edited.uasset"), "edited here");
  EXPECT_TRUE(files::is_locally_modified(root, "edited.uasset", files::load_snapshots(root)));
}

TEST_F(Sync, AServerDeletedLinkGoesItselfNotTheFileItNames) {
  server->state().put_file(repo, "real.txt", "real");
  const auto alias = server->state().put_file(repo, "alias.txt", "real");
  ASSERT_TRUE(sync().has_value());
  // Here the alias is a link to the real file, recorded as synced.
  std::filesystem::remove(root / "alias.txt");
  std::filesystem::create_symlink("real.txt", root / "alias.txt");
  ASSERT_TRUE(testing::record_as_written(root, {{"alias.txt", alias}}));
  server->state().delete_file(repo, "alias.txt");

  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->removed, 1u);
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(root / "alias.txt")));
  EXPECT_EQ(testing::read_file(root / "real.txt"), "real");
}

// Judging a file the server deleted may read all of it: a save made while
// it is read keeps the file.
TEST_F(Sync, AFileSavedWhileItsDeletionIsJudgedIsKept) {
  const auto revision = server->state().put_file(repo, "big.bin", "server copy");
  ASSERT_TRUE(sync().has_value());
  testing::make_judged_by_bytes(root, "big.bin", revision);
  server->state().delete_file(repo, "big.bin");
  const std::filesystem::path big = root / "big.bin";
  // The save rewrites bytes the judging has already read, at the same size.
  testing::OnFirstRead save(big, [&] { testing::write_at_start(big, "saved"); });

  auto result = sync();
  ASSERT_TRUE(save.fired()) << "the deletion never read the file";
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->removed, 0u);
  ASSERT_TRUE(std::filesystem::exists(big));
  std::string head(5, '\0');
  std::ifstream(big).read(head.data(), 5);
  EXPECT_EQ(head, "saved");
}

// The folder of a new file is swapped for a link to a folder outside while
// the file downloads: nothing is written outside the workspace.
TEST_F(Sync, AFolderSwappedForALinkDuringTheDownloadSendsNothingOutside) {
  server->state().put_file(repo, "Deep/a.txt", "a");
  ASSERT_TRUE(sync().has_value());
  server->state().put_file(repo, "Deep/new.txt", "new");
  const std::filesystem::path outside = folder.path() / "outside";
  std::filesystem::create_directories(outside);
  // Swapped while the file is at the server.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .query = {{"path", "Deep/new.txt"}}, .before = [&](const std::string&) {
                       std::filesystem::rename(root / "Deep", root / "Moved");
                       std::filesystem::create_symlink(outside, root / "Deep");
                     }});
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  EXPECT_THAT(result->failed, ElementsAre(StartsWith("Deep/new.txt: mkdir failed: ")));
  EXPECT_EQ(testing::tree_of(outside), std::vector<std::string>{});
}

// The folder downloads wait in is swapped for a link while a file arrives,
// to a folder outside that holds a folder of the same name: nothing is
// received there, and the file still lands in the workspace.
TEST_F(Sync, AnIncomingFolderSwappedForALinkDuringTheDownloadReceivesNothing) {
  server->state().put_file(repo, "a.txt", std::string(64 << 10, 'a'));
  const std::filesystem::path incoming = root / ".quarvell" / "incoming";
  const std::filesystem::path outside = folder.path() / "outside";
  std::filesystem::create_directories(outside);
  // Swapped while the file is at the server.
  int watch = -1;
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       for (const auto& run : std::filesystem::directory_iterator(incoming)) {
                         std::filesystem::create_directory(outside / run.path().filename());
                         watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                         ::inotify_add_watch(watch, (outside / run.path().filename()).c_str(), IN_CREATE | IN_MOVED_TO);
                       }
                       std::filesystem::rename(incoming, root / ".quarvell" / "incoming.before");
                       std::filesystem::create_directory_symlink(outside, incoming);
                     }});
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  ASSERT_GE(watch, 0) << "no run folder was there to swap";
  char made[4096];
  EXPECT_LT(::read(watch, made, sizeof made), 1) << "a file was made in the folder the link names";
  ::close(watch);
  for (const auto& run : std::filesystem::directory_iterator(outside))
    EXPECT_TRUE(std::filesystem::is_empty(run.path())) << run.path();
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_EQ(testing::read_file(root / "a.txt"), std::string(64 << 10, 'a'));
  EXPECT_TRUE(std::filesystem::is_symlink(incoming)) << "the link itself is left as it is";
}

// A server path deeper than the system takes is reported, and none of its
// folders is made: the sync checks the whole path before the first.
TEST_F(Sync, AServerPathTooDeepForTheSystemIsReportedAndLeavesNoFolders) {
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  server->state().put_file(repo, deep + "f.txt", "deep");
  server->state().put_file(repo, "ok.txt", "ok");
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  ASSERT_EQ(result->failed.size(), 1U);
  EXPECT_THAT(result->failed.front(), HasSubstr(": mkdir failed: File name too long"));
  EXPECT_FALSE(std::filesystem::exists(root / "d"));
  EXPECT_EQ(testing::read_file(root / "ok.txt"), "ok");
}

TEST_F(Sync, AFailedDeletionListRemovesNothing) {
  server->state().put_file(repo, "a.txt", "a");
  ASSERT_TRUE(sync().has_value());
  server->state().delete_file(repo, "a.txt");
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/deletions", .kind = FaultKind::Status,
                     .status = 503});
  auto result = sync();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->removed, 0u);
  EXPECT_TRUE(std::filesystem::exists(root / "a.txt"));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "sync_files: could not fetch server deletions (skipping propagation): Server error: Injected failure"));
}

TEST_F(Sync, FailedDownloadsAdvanceTheRevisionOnlyToWhatArrived) {
  std::int32_t last_good = 0;
  for (int i = 0; i < 10; ++i) {
    const auto rev = server->state().put_file(repo, "f" + std::to_string(i), "content " + std::to_string(i));
    if (i != 7 && i != 9) last_good = rev;
  }
  for (const char* broken : {"f7", "f9"})
    server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Status,
                       .status = 500, .query = {{"path", broken}}});
  auto result = sync();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->downloaded, 8u);
  EXPECT_THAT(result->downloaded_paths, ElementsAre("f0", "f1", "f2", "f3", "f4", "f5", "f6", "f8"))
      << "only what was put in place";
  EXPECT_THAT(result->failed, UnorderedElementsAre(StartsWith("f7: "), StartsWith("f9: ")));
  EXPECT_EQ(state_revision(), last_good);
  EXPECT_EQ(file_revision(), last_good);
  EXPECT_EQ(baseline("f9"), 0);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "sync_files: 2 download errors, advancing last_synced_revision to max "
                                            "successful = Some(" + std::to_string(last_good) + ")"));
}

TEST_F(Sync, ServerPathsInsideTheWorkspaceStateFolderAreNeverWritten) {
  for (const char* path : {".quarvell/config.toml", "./.quarvell/baselines.json", ".quarvell//incoming/x"})
    server->state().put_file(repo, path, "[repository]\nid = \"hijacked\"\n");
  server->state().put_file(repo, "ok.txt", "ok");

  for (const bool selective : {false, true}) {
    SCOPED_TRACE(selective);
    auto result = selective ? sync(std::vector<std::string>{".quarvell/config.toml", "ok.txt"}, true) : sync();
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    const auto tree = workspace::read_config_tree(workspace::config_path(root));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(workspace::read_workspace_config(*tree).repository_id, repo_id);
    EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/baselines.json") &&
                 testing::read_file(root / ".quarvell/baselines.json").find("hijacked") != std::string::npos);
    EXPECT_EQ(testing::read_file(root / "ok.txt"), "ok");
    EXPECT_EQ(baseline(".quarvell/config.toml"), 0);
  }
}

// A server that lists one size and sends more (or a zstd bomb) gets
// nothing written, and the reply names the files it did not bring, in a
// full sync (sizes of the change list) and a selective one (sizes of the
// server's file records, an empty file's 0 included).
TEST_F(Sync, ContentBeyondTheListedSizeIsReportedNotWritten) {
  server->state().put_file(repo, "big.bin", "ten bytes!");
  server->state().put_file(repo, "bomb.bin", "ten bytes!");
  server->state().put_file(repo, "empty.bin", "");
  server->state().put_file(repo, "empty-bomb.bin", "");
  server->state().put_file(repo, "ok.txt", "ok");
  for (const bool selective : {false, true}) {
    SCOPED_TRACE(selective);
    server->clear_faults();
    server->add_fault(reply_with("big.bin", std::string(3U << 20U, 'x'), false));
    server->add_fault(reply_with("bomb.bin", zstd_bomb(64U << 20U), true));
    server->add_fault(reply_with("empty.bin", std::string(3U << 20U, 'x'), false));
    server->add_fault(reply_with("empty-bomb.bin", zstd_bomb(64U << 20U), true));
    auto result = selective ? sync(std::vector<std::string>{"big.bin", "bomb.bin", "empty.bin", "empty-bomb.bin",
                                                            "ok.txt"},
                                   true)
                            : sync();
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_EQ(result->downloaded, 1u) << "ok.txt";
    EXPECT_THAT(result->failed,
                UnorderedElementsAre("big.bin: Server error: content larger than the 10 bytes the server listed",
                                     "bomb.bin: Server error: content larger than the 10 bytes the server listed",
                                     "empty.bin: Server error: content larger than the 0 bytes the server listed",
                                     "empty-bomb.bin: Server error: content larger than the 0 bytes the server listed"));
    for (const char* path : {"big.bin", "bomb.bin", "empty.bin", "empty-bomb.bin"}) {
      EXPECT_FALSE(std::filesystem::exists(root / path)) << path;
      EXPECT_EQ(baseline(path), 0) << path;
    }
    EXPECT_EQ(testing::read_file(root / "ok.txt"), "ok");
  }
}

// The reply names only the files the sync put in place: a path the joiner
// refuses (through a link to a folder outside) and a file whose content came
// larger than listed are under `failed`, never among `downloaded_paths`, in a
// plain and in a forced sync.
TEST_F(Sync, ASyncNamesOnlyTheFilesItPutInPlace) {
  const auto outside = folder.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / "link");
  server->state().put_file(repo, "link/pwn1", "planted");
  server->state().put_file(repo, "big.bin", "ten bytes!");
  server->state().put_file(repo, "ok.txt", "ok");
  server->add_fault(reply_with("big.bin", std::string(3U << 20U, 'x'), false));
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    auto result = forced ? agreed_forced_sync() : sync();
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_EQ(result->downloaded, 1U);
    EXPECT_THAT(result->downloaded_paths, ElementsAre("ok.txt"));
    EXPECT_THAT(result->failed,
                UnorderedElementsAre(StartsWith("link/pwn1: rejected by safe_join: Invalid path: "),
                                     "big.bin: Server error: content larger than the 10 bytes the server listed"));
    EXPECT_FALSE(std::filesystem::exists(outside / "pwn1"));
    EXPECT_FALSE(std::filesystem::exists(root / "big.bin"));
    EXPECT_EQ(requests_to(content_target("link%2Fpwn1")), 0U) << "a refused path is never fetched";
    EXPECT_EQ(testing::read_file(root / "ok.txt"), "ok");
  }
}

// A `.quarvell/incoming` planted as a link to a folder outside: the sync
// fails with the reason before it fetches, clears or records anything, and
// the folder the link names keeps every entry.
TEST_F(Sync, AnIncomingFolderThatIsALinkFailsTheSyncAndTouchesNothingOutside) {
  server->state().put_file(repo, "a.txt", "a");
  const auto outside = folder.path() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(outside / "2147483646.Ab12Cd/0.part", "looks like a dead run");
  const auto before = testing::tree_of(outside);
  std::filesystem::create_directory_symlink(outside, root / ".quarvell/incoming");

  auto result = sync();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_message(result.error()),
            "File error: " + (root / ".quarvell/incoming").string() + " is a symbolic link, not a folder");
  EXPECT_EQ(testing::tree_of(outside), before);
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_EQ(file_revision(), 0);
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/content"), 0u);
}

TEST_F(Sync, SelectiveSyncFetchesOnlyWhatWasAskedAndRemovesNothing) {
  const auto a = server->state().put_file(repo, "a.txt", "a");
  server->state().put_file(repo, "b.txt", "b");
  server->state().put_file(repo, "c.txt", "c");
  testing::write_file(root / "c.txt", "local c");
  server->state().put_file(repo, "x/deleted.txt", "d");
  server->state().delete_file(repo, "x/deleted.txt");
  testing::write_file(root / "x/deleted.txt", "still here");
  files::save_checkouts(root, "ws-2", {"c.txt"}, {});

  auto result = sync(std::vector<std::string>{"a.txt", "c.txt"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(records::to_json(*result),
            R"({"downloaded":1,"skipped":0,"total_server_files":1,"downloaded_paths":["a.txt"],"removed":0,"failed":[],)"
            R"("kept":[],"kept_stamps":[]})");
  EXPECT_EQ(testing::read_file(root / "a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(root / "b.txt"));
  EXPECT_EQ(testing::read_file(root / "c.txt"), "local c");
  EXPECT_TRUE(std::filesystem::exists(root / "x/deleted.txt"));
  EXPECT_EQ(baseline("a.txt"), a);
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/deletions"), 0u);
}

// Files named like the part files that a killed run leaves, with the id of
// a process that has ended, are the user's: a sync into their folder keeps
// them, and a file the server lists under such a name, edited here, too.
TEST_F(Sync, FilesNamedLikePartFilesOfEndedProcessesStay) {
  const std::string pid = testing::ended_process_id();
  const std::string listed = "Content/Notes.uasset.qrpart." + pid;
  server->state().put_file(repo, listed, "the server's notes");
  server->state().put_file(repo, "Content/Hero.uasset", "hero");
  ASSERT_TRUE(sync(std::vector<std::string>{listed}).has_value());
  edit(listed, "notes edited here");
  const std::vector<std::string> users = {"Content/draft.uasset.qrpart." + pid,
                                          "Content/draft.uasset.qrpart." + pid + ".3", "Content/x.qrpart.1"};
  for (const std::string& path : users) testing::write_file(root / path, "the user's " + path);

  auto result = sync(std::vector<std::string>{"Content/Hero.uasset"});
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_EQ(testing::read_file(root / "Content/Hero.uasset"), "hero");
  EXPECT_EQ(testing::read_file(root / listed), "notes edited here");
  for (const std::string& path : users) EXPECT_EQ(testing::read_file(root / path), "the user's " + path);
}

// A file the sync keeps (untracked here) at a path the server lists stays
// through the clearing of a killed run's part files in its folder, also
// when it is named like one of them.
TEST_F(Sync, AKeptFileNamedLikeAPartFileOfAnEndedRunStays) {
  const testing::ScopedRunRecords records;
  const std::string ended = testing::ended_run(
      testing::RunSteps().folder(root / "Content").note(root / "Content").part(root / "Content", "Notes.uasset",
                                                                               "made here, never checked in"));
  ASSERT_TRUE(is_run_id(ended));
  const std::string listed = "Content/Notes.uasset.qrpart." + ended;
  ASSERT_TRUE(std::filesystem::exists(root / listed));
  server->state().put_file(repo, listed, "the server's file of that name");
  server->state().put_file(repo, "Content/Hero.uasset", "hero");
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(testing::read_file(root / "Content/Hero.uasset"), "hero");
  EXPECT_THAT(result->kept, ::testing::ElementsAre(listed));
  ASSERT_TRUE(std::filesystem::exists(root / listed)) << "a listed path is never cleared";
  EXPECT_EQ(testing::read_file(root / listed), "made here, never checked in");
}

TEST_F(Sync, SelectiveForcedSyncGivesBackOwnLocksFirst) {
  server->state().put_file(repo, "mine.txt", "server");
  server->state().add_lock({.repository_id = repo, .path = "mine.txt", .user_id = user_id});
  files::save_checkouts(root, "ws-1", {"mine.txt"}, {});
  auto lists = workspace::load_changelists(root, "ws-1");
  lists.changelists[0].files = {"mine.txt"};
  ASSERT_TRUE(workspace::save_changelists(root, "ws-1", lists).has_value());
  testing::write_file(root / "mine.txt", "local", 0644);

  auto result = sync_files(*handle, &events, std::vector<std::string>{"mine.txt"}, true,
                           testing::agreed_as_now(root, {"mine.txt"}));
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_EQ(server->state().lock_count(repo), 0u);
  EXPECT_TRUE(files::load_checkouts(root, "ws-1").empty());
  EXPECT_TRUE(workspace::load_changelists(root, "ws-1").changelists[0].files.empty());
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "server");
  EXPECT_TRUE(logs.has(spdlog::level::info, "sync_files: Force sync - reverting 1 locked file(s)"));
}

// The workspace and the server decide what a forced sync would cost, not
// rows a page holds: a check-out here and an edit without one are named,
// and nothing is written or given back until each one is agreed to; a lock
// the user took in another workspace is that workspace's, and stays held.
TEST_F(Sync, ForcedSyncOfListedFilesWritesOverNothingTheUserDidNotAgreeTo) {
  for (const char* path : {"mine.txt", "edited.txt", "far.txt", "plain.txt", "other.txt"})
    server->state().put_file(repo, path, std::string("server ") + path);
  server->state().add_lock({.repository_id = repo, .path = "mine.txt", .user_id = user_id});
  server->state().add_lock({.repository_id = repo, .path = "far.txt", .user_id = user_id});
  const auto bob = server->state().add_user({.username = "bob", .password = "pw"});
  server->state().add_lock({.repository_id = repo, .path = "other.txt", .user_id = bob});
  files::save_checkouts(root, "ws-1", {"mine.txt"}, {});
  edit("mine.txt", "my work");
  edit("edited.txt", "edited without a check-out");
  const std::vector<std::string> listed = {"plain.txt", "far.txt",  "edited.txt",
                                           "other.txt", "mine.txt", "nowhere.txt"};

  auto asked = sync_paths_at_risk(*handle, listed);
  ASSERT_TRUE(asked.has_value()) << error_message(asked.error());
  const auto question = nlohmann::json::parse(*asked);
  // far.txt: the user's lock for another workspace's check-out (no list of
  // this folder names it), which the sync neither asks about nor gives back.
  EXPECT_EQ(question.at("paths"), nlohmann::json::array({"edited.txt", "mine.txt"}));
  EXPECT_EQ(question.at("stamps").size(), 2u) << "one stamp per file asked about";

  struct Case {
    std::vector<std::string> overwrite;
    bool stamped;  // the answer carries the question's stamps back
    std::string refusal;  // empty: the sync runs
  };
  const std::vector<std::string> all = {"edited.txt", "mine.txt"};
  for (const Case& c :
       {Case{{}, true,
             "File error: Not synced: 2 files checked out, modified or locked by you would be overwritten: "
             "edited.txt, mine.txt"},
        Case{{"far.txt", "mine.txt"}, true,
             "File error: Not synced: 1 file checked out, modified or locked by you would be overwritten: "
             "edited.txt"},
        Case{all, false,
             "File error: Not synced: 2 files checked out, modified or locked by you would be overwritten: "
             "edited.txt, mine.txt"},
        Case{all, true, ""}}) {
    SCOPED_TRACE(c.refusal);
    auto result = sync_files(*handle, &events, listed, true,
                             c.stamped ? testing::answer(*asked, c.overwrite) : consent_of(c.overwrite, {}));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_message(result.error()), c.refusal);
      EXPECT_EQ(server->state().lock_count(repo), 3u);
      EXPECT_EQ(files::load_checkouts(root, "ws-1"), files::PathSet{"mine.txt"});
      EXPECT_EQ(testing::read_file(root / "mine.txt"), "my work");
      EXPECT_EQ(testing::read_file(root / "edited.txt"), "edited without a check-out");
      EXPECT_FALSE(std::filesystem::exists(root / "plain.txt"));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_EQ(server->state().lock_count(repo), 2u) << "bob's lock and the one held for another workspace are left";
    EXPECT_TRUE(files::load_checkouts(root, "ws-1").empty());
    EXPECT_EQ(testing::read_file(root / "mine.txt"), "server mine.txt");
    EXPECT_EQ(testing::read_file(root / "edited.txt"), "server edited.txt");
    EXPECT_EQ(testing::read_file(root / "plain.txt"), "server plain.txt");
  }
}

// A sync without force writes the server's newer version only over a copy
// that is as the client left it, whatever its mode: an edit saved after the
// user made the file writable, an edit that left it read-only (sed -i keeps
// the mode) and a file the user made where a teammate then added one are
// kept, named in the reply and still pending, sync after sync; the user's
// consent (`overwrite`) replaces exactly the files agreed to.
TEST_F(Sync, WithoutForceEditsAndTheUsersOwnFilesAreKeptAndNamed) {
  for (const char* path : {"made_writable.txt", "read_only_again.txt", "clean.txt"})
    server->state().put_file(repo, path, std::string("v1 ") + path);
  ASSERT_TRUE(sync().has_value());
  edit("made_writable.txt", "my edit, saved once the editor made it writable");
  testing::write_file(root / "read_only_again.txt", "my edit, read-only as before", 0444);
  testing::write_file(root / "new.txt", "my own new file", 0644);
  std::map<std::string, std::int32_t> latest;
  for (const char* path : {"made_writable.txt", "read_only_again.txt", "clean.txt", "new.txt"})
    latest[path] = server->state().put_file(repo, path, std::string("v2 ") + path);
  const std::vector<std::string> edited = {"made_writable.txt", "new.txt", "read_only_again.txt"};
  auto expect_kept = [&] {
    EXPECT_EQ(testing::read_file(root / "made_writable.txt"), "my edit, saved once the editor made it writable");
    EXPECT_EQ(testing::read_file(root / "read_only_again.txt"), "my edit, read-only as before");
    EXPECT_EQ(testing::read_file(root / "new.txt"), "my own new file");
  };

  auto asked = sync_paths_at_risk(*handle, edited);
  ASSERT_TRUE(asked.has_value()) << error_message(asked.error());
  EXPECT_EQ(nlohmann::json::parse(*asked).at("paths"), nlohmann::json(edited)) << "the same files, at risk";

  auto plain = sync();
  ASSERT_TRUE(plain.has_value()) << error_message(plain.error());
  EXPECT_EQ(plain->kept, edited);
  EXPECT_THAT(plain->downloaded_paths, ElementsAre("clean.txt"));
  EXPECT_EQ(plain->skipped, 3u);
  EXPECT_TRUE(plain->failed.empty());
  EXPECT_EQ(testing::read_file(root / "clean.txt"), "v2 clean.txt");
  expect_kept();
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "sync_files: 'new.txt' KEPT locally (modified=true) - the server's version was not downloaded"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "sync_files: Kept 3 locally modified file(s)"));
  EXPECT_EQ(*count_pending_sync(*handle, {}), 3) << "still behind the server";
  // The file list shows each kept copy as the user's edit, checked out or not.
  auto listed = list_files(*handle);
  ASSERT_TRUE(listed.has_value()) << error_message(listed.error());
  std::map<std::string, std::string> statuses;
  for (const auto& row : nlohmann::json::parse(*listed)) statuses[row.at("path")] = row.at("sync_status");
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"clean.txt", "synced"},
                                                          {"made_writable.txt", "modified"},
                                                          {"new.txt", "modified"},
                                                          {"read_only_again.txt", "modified"}}));

  auto again = sync();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kept, edited);
  auto unasked = sync(std::vector<std::string>{"new.txt", "clean.txt"});
  ASSERT_TRUE(unasked.has_value());
  EXPECT_THAT(unasked->kept, ElementsAre("new.txt")) << "a selection without consent keeps it too";
  expect_kept();

  auto replaced =
      sync_files(*handle, &events, edited, false, consent_of({"made_writable.txt", "new.txt"}, again->kept_stamps));
  ASSERT_TRUE(replaced.has_value()) << error_message(replaced.error());
  EXPECT_THAT(replaced->kept, ElementsAre("read_only_again.txt"));
  EXPECT_EQ(replaced->downloaded, 2u);
  EXPECT_EQ(testing::read_file(root / "made_writable.txt"), "v2 made_writable.txt");
  EXPECT_EQ(testing::read_file(root / "new.txt"), "v2 new.txt");
  EXPECT_EQ(testing::read_file(root / "read_only_again.txt"), "my edit, read-only as before");
  EXPECT_EQ(baseline("new.txt"), latest["new.txt"]);
  EXPECT_EQ(*count_pending_sync(*handle, {}), 1);
}

// The user's yes is to the files the question showed: a save made while
// the question is on screen is not replaced, in the replacement of kept
// files (kept again, with its new stamp for the next question) and in a
// forced sync (left as it is, its lock with it, and named); the files left
// as they were are replaced.
TEST_F(Sync, ASaveAfterTheQuestionIsNotReplacedByTheAnswer) {
  const std::vector<std::string> both = {"a.txt", "b.txt"};
  for (const std::string& path : both) server->state().put_file(repo, path, "v1 " + path);
  ASSERT_TRUE(sync().has_value());
  for (const std::string& path : both) server->state().put_file(repo, path, "v2 " + path);
  edit("a.txt", "my edit");
  edit("b.txt", "my other edit");

  auto kept = sync();
  ASSERT_TRUE(kept.has_value()) << error_message(kept.error());
  ASSERT_EQ(kept->kept, both);
  edit("a.txt", "my later edit");
  auto replaced = sync_files(*handle, &events, both, false, consent_of(both, kept->kept_stamps));
  ASSERT_TRUE(replaced.has_value()) << error_message(replaced.error());
  EXPECT_THAT(replaced->kept, ElementsAre("a.txt"));
  EXPECT_EQ(testing::read_file(root / "a.txt"), "my later edit");
  EXPECT_EQ(testing::read_file(root / "b.txt"), "v2 b.txt");
  auto asked_again = sync_files(*handle, &events, std::vector<std::string>{"a.txt"}, false,
                                consent_of({"a.txt"}, replaced->kept_stamps));
  ASSERT_TRUE(asked_again.has_value()) << error_message(asked_again.error());
  EXPECT_EQ(testing::read_file(root / "a.txt"), "v2 a.txt") << "agreed to as it is now";

  server->state().put_file(repo, "mine.txt", "server mine");
  server->state().put_file(repo, "other.txt", "server other");
  server->state().add_lock({.repository_id = repo, .path = "mine.txt", .user_id = user_id});
  files::save_checkouts(root, "ws-1", {"mine.txt"}, {});
  edit("mine.txt", "my work");
  edit("other.txt", "other work");
  const std::vector<std::string> forced = {"mine.txt", "other.txt"};
  auto asked = sync_paths_at_risk(*handle, forced);
  ASSERT_TRUE(asked.has_value()) << error_message(asked.error());
  edit("mine.txt", "my later work");
  auto result = sync_files(*handle, &events, forced, true, testing::answer(*asked, forced));
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_THAT(result->failed, ElementsAre("mine.txt: changed on disk since it was checked; not overwritten"));
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "my later work");
  EXPECT_EQ(testing::read_file(root / "other.txt"), "server other");
  EXPECT_EQ(server->state().lock_count(repo), 1u) << "the lock of the file left as it is stays";
  EXPECT_EQ(files::load_checkouts(root, "ws-1"), files::PathSet{"mine.txt"});
}

// A forced sync of the whole workspace asks the same consent as one of
// listed files: an edit of a file checked out here is not written over
// until the user agreed to it, whether the paths are absent or empty.
TEST_F(Sync, AForcedSyncOfTheWholeWorkspaceWritesOverNothingTheUserDidNotAgreeTo) {
  server->state().put_file(repo, "mine.txt", "v1");
  server->state().put_file(repo, "plain.txt", "plain");
  ASSERT_TRUE(sync().has_value());
  server->state().put_file(repo, "mine.txt", "v2");
  files::save_checkouts(root, "ws-1", {"mine.txt"}, {});
  edit("mine.txt", "my work");
  for (const auto& paths : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    SCOPED_TRACE(paths ? "empty paths" : "no paths");
    auto refused = sync_files(*handle, &events, paths, true, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_message(refused.error()),
              "File error: Not synced: 1 file checked out or modified here would be overwritten: mine.txt");
    EXPECT_EQ(testing::read_file(root / "mine.txt"), "my work");
  }
  auto asked = sync_paths_at_risk(*handle, {});
  ASSERT_TRUE(asked.has_value()) << error_message(asked.error());
  EXPECT_EQ(nlohmann::json::parse(*asked).at("paths"), nlohmann::json::array({"mine.txt"}));
  auto agreed = sync_files(*handle, &events, std::vector<std::string>{}, true, testing::answer(*asked, {"mine.txt"}));
  ASSERT_TRUE(agreed.has_value()) << error_message(agreed.error());
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "v2");
}

// A synced file rewritten later with the same bytes (a touch, a tool that
// saves it unchanged) is still as the sync wrote it: its content decides,
// and the next sync replaces it.
TEST_F(Sync, AFileRewrittenWithTheSameBytesIsNotAnEdit) {
  server->state().put_file(repo, "a.txt", "v1 a");
  ASSERT_TRUE(sync().has_value());
  const struct timespec later[2] = {{::time(nullptr) + 10, 0}, {::time(nullptr) + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), later, 0), 0);
  server->state().put_file(repo, "a.txt", "v2 a, the server's");
  EXPECT_EQ(sync_paths_at_risk(*handle, {"a.txt"}).value_or(""), R"({"paths":[],"stamps":[]})");
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_TRUE(result->kept.empty());
  EXPECT_EQ(testing::read_file(root / "a.txt"), "v2 a, the server's");
}

// What a sync may write over is decided when it checks the file; a save
// made while a slow server holds the file's body is kept and reported, not
// overwritten: in a plain sync (a synced copy, or a file made where none
// stood), in a forced one (of the file the user agreed to replace, or of
// the whole workspace) and in the replacement of a kept file agreed to.
TEST_F(Sync, AFileChangedWhileItsDownloadIsHeldIsNotOverwritten) {
  enum class How { Plain, ForcedSelection, ForcedWhole, AgreedSelection };
  struct Case {
    std::string name;
    bool synced_before;
    How how;
  };
  const std::vector<Case> cases = {{"a synced copy, plain sync", true, How::Plain},
                                   {"no file when the sync checked, plain sync", false, How::Plain},
                                   {"a synced copy, forced sync with consent", true, How::ForcedSelection},
                                   {"a synced copy, forced sync of the workspace", true, How::ForcedWhole},
                                   {"a synced copy, replacement agreed without force", true, How::AgreedSelection}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string path = "held" + std::to_string(k) + ".txt";
    server->state().put_file(repo, path, "v1");
    if (c.synced_before) {
      ASSERT_TRUE(sync(std::vector<std::string>{path}).has_value());
    }
    server->state().put_file(repo, path, "v2, the server's");
    server->clear_faults();
    server->clear_requests();
    // Saved while the server holds the file's body.
    server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                       .query = {{"path", path}}, .before = [&](const std::string&) {
                         testing::write_file(root / path, "saved while it downloaded", 0644);
                       }});
    const auto run = [&]() -> Result<SyncResult> {
      switch (c.how) {
        case How::Plain:
          return sync();
        case How::ForcedSelection:
          return sync_files(*handle, &events, std::vector<std::string>{path}, true,
                            testing::agreed_as_now(root, {path}));
        case How::ForcedWhole:
          // The earlier cases' saves are agreed to as well.
          return agreed_forced_sync();
        case How::AgreedSelection:
          return sync_files(*handle, &events, std::vector<std::string>{path}, false,
                            testing::agreed_as_now(root, {path}));
      }
      return sync();
    };
    auto result = run();
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_THAT(result->failed, ElementsAre(path + ": changed on disk since it was checked; not overwritten"));
    EXPECT_EQ(testing::read_file(root / path), "saved while it downloaded");
    EXPECT_TRUE(files::is_locally_modified(root, path, files::load_snapshots(root))) << "still the user's edit";
  }
}

// A save that lands between the sync's last look at a file and its change
// (the guarded step's seam holds the save there): an append through a
// descriptor the editor held open, or a temporary renamed over the file.
// The sync keeps it and names it, for a download over a synced copy and for
// a file the server deleted.
TEST_F(Sync, ASaveJustBeforeTheFileIsReplacedOrRemovedIsKept) {
  struct Case {
    std::string name;
    bool by_rename;
    bool deleted_on_server;
  };
  const std::vector<Case> cases = {{"append, download", false, false},
                                   {"temporary renamed over, download", true, false},
                                   {"append, server deletion", false, true},
                                   {"temporary renamed over, server deletion", true, true}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string path = "saved" + std::to_string(k) + ".txt";
    server->state().put_file(repo, path, "v1");
    ASSERT_TRUE(sync(std::vector<std::string>{path}).has_value());
    if (c.deleted_on_server) server->state().delete_file(repo, path);
    else server->state().put_file(repo, path, "v2, the server's");
    const std::filesystem::path file = root / path;
    const int editor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    std::atomic<bool> saved{false};
    set_change_seam([&](ChangeMoment moment, const std::filesystem::path& entry) {
      if (moment != ChangeMoment::BeforeChange || entry.filename() != path || saved.exchange(true)) return;
      if (c.by_rename) {
        testing::write_file(root / (path + "~"), "v1 saved", 0644);
        std::filesystem::rename(root / (path + "~"), file);
      } else {
        EXPECT_EQ(::write(editor, " saved", 6), 6);
      }
    });
    auto result = sync();
    set_change_seam({});
    ::close(editor);
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    ASSERT_TRUE(saved) << "the seam was never reached";
    EXPECT_EQ(testing::read_file(file), "v1 saved");
    EXPECT_TRUE(files::is_locally_modified(root, path, files::load_snapshots(root))) << "still the user's edit";
    if (c.deleted_on_server) {
      EXPECT_EQ(result->removed, 0u);
      EXPECT_TRUE(logs.has(spdlog::level::warn, "sync_files: server-deleted '" + path +
                                                    "' KEPT locally (changed on disk since it was checked)"));
    } else {
      EXPECT_THAT(result->failed, ::testing::Contains(path + ": changed on disk since it was checked; not overwritten"));
      EXPECT_THAT(result->downloaded_paths, ::testing::Not(::testing::Contains(path)));
    }
  }
}

// A file the sync wrote gets the baseline of what it wrote: a save made
// after its rename, while the sync goes on with other files, stays an edit.
TEST_F(Sync, AnEditMadeWhileTheSyncGoesOnStaysAnEdit) {
  const auto early = server->state().put_file(repo, "early.txt", "server early");
  server->state().put_file(repo, "late.txt", "server late");
  // Edited once in place, while the server holds the other file.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .query = {{"path", "late.txt"}}, .before = [&](const std::string&) {
                       (void)testing::eventually([&] { return std::filesystem::exists(root / "early.txt"); });
                       testing::write_file(root / "early.txt", "edited before the sync ended", 0644);
                     }});
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 2u);
  EXPECT_EQ(baseline("early.txt"), early);
  EXPECT_TRUE(files::is_locally_modified(root, "early.txt", files::load_snapshots(root)));
  EXPECT_THAT(sync_paths_at_risk(*handle, {"early.txt"}).value_or(""), ::testing::HasSubstr("early.txt"));
}

// Another program takes the workspace's lock after the sync looked at it,
// while files land: the sync still records what it put in place and
// answers, and the next sync takes none of those files for the user's
// edits.
TEST_F(Sync, ALockTakenDuringTheDownloadCostsNoBaseline) {
  const auto early = server->state().put_file(repo, "early.txt", "server early");
  const auto late = server->state().put_file(repo, "late.txt", "server late");
  const testing::ShortStateLockWait short_wait;
  std::optional<testing::StateLockHolder> other_program;
  // Taken once early.txt is in place, while the server holds the other file.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .query = {{"path", "late.txt"}}, .before = [&](const std::string&) {
                       (void)testing::eventually([&] { return std::filesystem::exists(root / "early.txt"); });
                       other_program.emplace(root / ".quarvell", testing::StateLockHolder::Kind::LockFile);
                     }});
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 2u);
  EXPECT_EQ(baseline("early.txt"), early);
  EXPECT_EQ(baseline("late.txt"), late);
  other_program.reset();

  server->state().put_file(repo, "early.txt", "a teammate's");
  auto next = sync();
  ASSERT_TRUE(next.has_value()) << error_message(next.error());
  EXPECT_THAT(next->kept, ::testing::IsEmpty());
  EXPECT_EQ(testing::read_file(root / "early.txt"), "a teammate's");
}

// A selective sync fetches each file once, at the revision of the server's
// list, which becomes its baseline; without that list it fetches nothing.
TEST_F(Sync, ASelectiveSyncFetchesAtTheListedRevisionsOrNothing) {
  const auto a = server->state().put_file(repo, "a.txt", "a");
  server->state().put_file(repo, "b.txt", "b");
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/list", .kind = FaultKind::Status,
                     .status = 503, .times = 1});
  auto failed = sync(std::vector<std::string>{"a.txt", "b.txt"}, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_message(failed.error()), "Server error: Injected failure");
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/content"), 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));

  auto result = sync(std::vector<std::string>{"a.txt", "nowhere.txt", "a.txt"}, true);
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_THAT(result->downloaded_paths, ElementsAre("a.txt"));
  EXPECT_THAT(result->failed, ElementsAre("nowhere.txt: not in the server's file list"));
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/content"), 1u) << "a path listed twice is fetched once";
  EXPECT_EQ(requests_to(content_target("a.txt&revision=" + std::to_string(a))), 1u);
  EXPECT_EQ(baseline("a.txt"), a);
  EXPECT_EQ(*count_pending_sync(*handle, {}), 1) << "b.txt only";
}

// A folder the user made where a synced file was holds no copy of it: the
// file is pending, as the list shows it, and no sync replaces the folder.
TEST_F(Sync, AFolderWhereASyncedFileWasIsPendingAndNeverReplaced) {
  server->state().put_file(repo, "a.txt", "a");
  ASSERT_TRUE(sync().has_value());
  std::filesystem::remove(root / "a.txt");
  testing::write_file(root / "a.txt/mine.txt", "in my folder");
  EXPECT_EQ(*count_pending_sync(*handle, {}), 1);
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    auto result = sync(std::nullopt, forced);
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_THAT(result->failed, ElementsAre("a.txt: a folder stands at this path; not replaced"));
    EXPECT_EQ(testing::read_file(root / "a.txt/mine.txt"), "in my folder");
  }
}

// A forced sync that writes over a file checked out in this workspace
// leaves it writable for its owner, as the check-out made it; another
// workspace's check-out gets a read-only copy here.
TEST_F(Sync, AForcedSyncLeavesAFileCheckedOutHereWritable) {
  server->state().put_file(repo, "mine.txt", "server mine");
  server->state().put_file(repo, "theirs.txt", "server theirs");
  testing::write_file(root / "mine.txt", "my copy", 0644);
  testing::write_file(root / "theirs.txt", "their copy", 0644);
  // The lists of an older client, whose locks the server holds for this user.
  server->state().add_lock({.repository_id = repo, .path = "mine.txt", .user_id = user_id});
  server->state().add_lock({.repository_id = repo, .path = "theirs.txt", .user_id = user_id});
  files::save_checkouts(root, "ws-1", {"mine.txt"}, {});
  files::save_checkouts(root, "ws-2", {"theirs.txt"}, {});
  auto result = agreed_forced_sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "server mine");
  EXPECT_EQ(testing::mode_of(root / "mine.txt"), 0644u);
  EXPECT_EQ(testing::mode_of(root / "theirs.txt"), 0444u);
}

TEST_F(Sync, SelectionOfCheckedOutFilesOnlyRefreshesTheSyncTime) {
  server->state().add_lock({.repository_id = repo, .path = "a.txt", .user_id = user_id});
  files::save_checkouts(root, "ws-1", {"a.txt"}, {});
  auto result = sync(std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, SyncResult{});
  EXPECT_TRUE(handle->read()->current_repo->last_synced.has_value());
  // Nothing listed or fetched: the one look at the server's locks carries
  // the list of an older client into the account's ledger.
  EXPECT_EQ(requests_to("/api/files/"), 0u);
}

TEST_F(Sync, ACancelledSyncChangesNoRevision) {
  server->state().put_file(repo, "a.txt", "a");
  const auto arrived = server->state().put_file(repo, "0-first.txt", "arrives before the cancel");
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = testing::kHangGuard, .query = {{"path", "a.txt"}}});
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    const auto ended = [&] { return returned.load(); };
    wait_for_request(content_target("a.txt"), ended);
    EXPECT_TRUE(testing::wait_on([&] { return std::filesystem::exists(root / "0-first.txt"); }, ended));
    ASSERT_TRUE(cancel_download(*handle).has_value());
  });
  auto result = sync();
  returned = true;
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_message(result.error()), "Operation cancelled: Download cancelled");
  EXPECT_EQ(state_revision(), 0);
  EXPECT_EQ(file_revision(), 0);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Download cancellation requested"));
  // What arrived before the cancel is the server's, not an edit of the user's.
  EXPECT_EQ(baseline("0-first.txt"), arrived);
  EXPECT_FALSE(files::is_locally_modified(root, "0-first.txt", files::load_snapshots(root)));
}

// A sync killed part-way leaves the baseline of every file it put in place:
// the next sync takes none of them for an edit of the user's.
TEST_F(Sync, FilesPutInPlaceBeforeTheSyncWasKilledAreNotTheUsersEdits) {
  std::vector<std::string> early;
  for (int k = 0; k < 4; ++k) {
    early.push_back("early" + std::to_string(k) + ".txt");
    server->state().put_file(repo, early.back(), "early " + std::to_string(k));
  }
  server->state().put_file(repo, "late.txt", "late");
  // late.txt is held until the client goes: the sync cannot end before the
  // kill, and the early files land whatever the load.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Stall,
                     .query = {{"path", "late.txt"}}});
  const pid_t pid = start_client({"sync"});
  ASSERT_GT(pid, 0);
  const auto all_recorded = [&] {
    const files::FileSnapshots recorded = files::load_snapshots(root);
    return std::all_of(early.begin(), early.end(), [&](const std::string& p) { return recorded.files.contains(p); });
  };
  EXPECT_TRUE(testing::wait_on(all_recorded, testing::child_ended(pid))) << "the sync ended before the early files landed";
  ASSERT_NO_FATAL_FAILURE(kill_child(pid, "the sync"));
  for (const std::string& path : early) ASSERT_TRUE(std::filesystem::exists(root / path)) << path;
  EXPECT_FALSE(std::filesystem::exists(root / "late.txt"));

  server->clear_faults();
  auto next = sync();
  ASSERT_TRUE(next.has_value()) << error_message(next.error());
  EXPECT_THAT(next->kept, ::testing::IsEmpty());
  EXPECT_THAT(next->downloaded_paths, ElementsAre("late.txt"));
  const files::FileSnapshots recorded = files::load_snapshots(root);
  for (const std::string& path : early) EXPECT_FALSE(files::is_locally_modified(root, path, recorded)) << path;
}

// A sync killed between putting a file in place and the line of its
// baseline: the next sync still takes the file for the server's, not the
// user's edit. The kill lands there because the baseline's line waits for
// the journal, which another program holds; a sync that cannot record
// what it is about to put in place puts nothing there.
TEST_F(Sync, AFileKilledBeforeItsBaselineLineIsStillNotTheUsersEdit) {
  server->state().put_file(repo, "early.txt", "early");
  testing::write_file(root / ".quarvell/snapshots.journal", "");
  const int held = ::open((root / ".quarvell/snapshots.journal").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const testing::ShortStateLockWait short_wait;
  const pid_t pid = start_client({"sync"});
  ASSERT_GT(pid, 0);
  // Killed once the file is there, unless the sync ended without it.
  (void)testing::wait_on([&] { return std::filesystem::exists(root / "early.txt"); }, testing::child_ended(pid));
  ::kill(pid, SIGKILL);  // a child that ended by itself is only reaped
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(held);

  server->state().put_file(repo, "early.txt", "early v2");
  auto next = sync();
  ASSERT_TRUE(next.has_value()) << error_message(next.error());
  EXPECT_THAT(next->kept, ::testing::IsEmpty());
  EXPECT_EQ(testing::read_file(root / "early.txt"), "early v2");
  EXPECT_FALSE(files::is_locally_modified(root, "early.txt", files::load_snapshots(root)));
}

// A sync killed between putting a file in place and the line after it
// leaves the file noted without the change time the rename gave it: the
// next sync judges it by its content, so an edit at the same size whose
// time was put back is kept, not overwritten by the server's version.
TEST_F(Sync, AFileNotedButNeverCompletedIsJudgedByItsContent) {
  const auto first = server->state().put_file(repo, "a.txt", "abc");
  server->state().put_file(repo, "a.txt", "new");
  // What the killed sync left: the note, and the file renamed into place.
  testing::write_file(root / ".quarvell/written", "abc", 0444);
  struct stat written {};
  ASSERT_EQ(::stat((root / ".quarvell/written").c_str(), &written), 0);
  {
    files::BaselineJournal journal(root);
    ASSERT_TRUE(journal.landing(Judge(root).decide("a.txt").value(), first, written, "44bc2cf5ad770999"));
    std::filesystem::rename(root / ".quarvell/written", root / "a.txt");
  }
  // The user's edit, at the same size, its time put back.
  ::chmod((root / "a.txt").c_str(), 0644);
  std::ofstream(root / "a.txt", std::ios::binary | std::ios::trunc) << "xyz";
  const struct timespec times[2] = {written.st_atim, written.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);

  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_THAT(result->kept, ElementsAre("a.txt"));
  EXPECT_EQ(testing::read_file(root / "a.txt"), "xyz");
}

// When a file's baseline cannot be noted in the journal before it would
// land, for whatever reason, the file is not put in place and the reply
// names it: the next sync, with a journal it can write, brings it and
// takes none of the files for the user's. A journal held by another
// program costs the sync one wait, not one per file.
TEST_F(Sync, AFileWhoseBaselineCannotBeNotedIsNotPutInPlace) {
  constexpr int kFiles = 12;
  for (int k = 0; k < kFiles; ++k) server->state().put_file(repo, "f" + std::to_string(k) + ".txt", "server bytes");
  const auto journal = root / ".quarvell/snapshots.journal";
  struct Row {
    const char* name;
    // Makes the journal unwritable; what it returns undoes that when it
    // ends. None: this file system cannot do it here.
    std::function<std::optional<std::function<void()>>()> refuse;
  };
  const Row rows[] = {
      {"immutable",
       [&]() -> std::optional<std::function<void()>> {
         testing::write_file(journal, "");
         const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
         if (set) {
           flags |= FS_IMMUTABLE_FL;
           set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
         }
         if (!set) {
           if (fd >= 0) ::close(fd);
           return std::nullopt;
         }
         return [fd, flags]() mutable {
           flags &= ~FS_IMMUTABLE_FL;
           ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
           ::close(fd);
         };
       }},
      {"no room left to grow",
       [&]() -> std::optional<std::function<void()>> {
         testing::write_file(journal, std::string(64U << 10U, '\n'));
         auto limit = std::make_shared<testing::FileSizeLimit>(32U << 10U);
         return [limit]() mutable { limit.reset(); };
       }},
      {"locked by another program",
       [&]() -> std::optional<std::function<void()>> {
         testing::write_file(journal, "");
         const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return std::nullopt;
         return [fd] { ::close(fd); };
       }},
  };
  const testing::ShortStateLockWait short_wait(std::chrono::milliseconds(500));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root / ".quarvell");
    std::filesystem::create_directories(root / ".quarvell");
    for (int k = 0; k < kFiles; ++k) std::filesystem::remove(root / ("f" + std::to_string(k) + ".txt"));
    auto undo = row.refuse();
    if (!undo) {
      std::printf("[  SKIPPED ] %s: not possible on this file system\n", row.name);
      continue;
    }
    std::optional<Result<SyncResult>> refused;
    // Twelve waits would take six seconds; one takes half of one.
    EXPECT_TRUE(testing::returns_within([&] { refused = sync(); }, std::chrono::seconds(4)));
    (*undo)();
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(refused->has_value()) << error_message(refused->error());
    EXPECT_EQ((*refused)->downloaded, 0U);
    EXPECT_THAT((*refused)->downloaded_paths, ::testing::IsEmpty());
    EXPECT_EQ((*refused)->failed.size(), static_cast<std::size_t>(kFiles));
    for (const std::string& failure : (*refused)->failed) EXPECT_THAT(failure, ::testing::HasSubstr(": not put in place: "));
    for (int k = 0; k < kFiles; ++k) EXPECT_FALSE(std::filesystem::exists(root / ("f" + std::to_string(k) + ".txt")));

    auto next = sync();
    ASSERT_TRUE(next.has_value()) << error_message(next.error());
    EXPECT_EQ(next->downloaded, static_cast<std::uint64_t>(kFiles));
    EXPECT_THAT(next->kept, ::testing::IsEmpty());
    auto again = sync();
    ASSERT_TRUE(again.has_value());
    EXPECT_THAT(again->kept, ::testing::IsEmpty()) << "none taken for the user's edit";
    EXPECT_EQ(again->downloaded, 0U);
  }
}

TEST_F(Sync, ACancelForAnotherWorkspaceLeavesTheSyncRunningAndOneForItsOwnStopsIt) {
  server->state().put_file(repo, "a.txt", "a");
  // The Cancels land while the file is at the server.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       EXPECT_TRUE(cancel_download(*handle, std::string("ws-2")).has_value());
                       EXPECT_TRUE(cancel_download(*handle, std::string("made-up")).has_value());
                     }});
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_EQ(testing::read_file(root / "a.txt"), "a");

  server->state().put_file(repo, "a.txt", "a2");
  server->clear_requests();
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = testing::kHangGuard});
  std::thread own([&] {
    wait_for_request("/api/files/" + repo_id + "/content");
    ASSERT_TRUE(cancel_download(*handle, std::string("ws-1")).has_value());
  });
  auto cancelled = sync();
  own.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(error_message(cancelled.error()), "Operation cancelled: Download cancelled");
  EXPECT_EQ(testing::read_file(root / "a.txt"), "a");
}

TEST_F(Sync, RefusesWithoutSignInWorkspaceOrFolder) {
  // The path is set and its folder is gone: the folder is named, not the path called unset.
  std::filesystem::remove_all(root);
  auto missing = sync();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_message(missing.error()), "Workspace folder is missing: " + root.string());
  // The workspace is resolved first, then the account it belongs to.
  handle->write()->user.reset();
  auto signed_out = sync();
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(error_message(signed_out.error()), "Not authenticated");
  handle->write()->current_repo.reset();
  auto none = sync();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_message(none.error()), "Repository not found: No repository open");
  EXPECT_TRUE(server->requests().empty());
}

class PendingSync : public Sync {};

TEST_F(PendingSync, CountsWhatASyncWouldFetch) {
  for (const char* p : {"current.txt", "newer.txt", "deleted-here.txt", "checked.txt", "Saved/Logs/x.log",
                        "never-synced.txt"})
    server->state().put_file(repo, p, p);
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(*count_pending_sync(*handle, {}), 0);

  server->state().put_file(repo, "newer.txt", "v2");
  std::filesystem::remove(root / "deleted-here.txt");
  files::save_checkouts(root, "ws-9", {"checked.txt"}, {});
  server->state().put_file(repo, "checked.txt", "v2");
  server->state().put_file(repo, "Saved/Logs/x.log", "v2");  // ignored by the default rules
  files::remove_snapshot_entries(root, {"never-synced.txt"});
  auto pending = count_pending_sync(*handle, {});
  ASSERT_TRUE(pending.has_value()) << error_message(pending.error());
  EXPECT_EQ(*pending, 3) << "newer, deleted here, without a baseline";
}

TEST_F(PendingSync, AsksTheWorkspaceServerNeverTheDefaultOne) {
  server->state().put_file(repo, "a.txt", "a");
  {
    auto s = handle->write();
    const auto key = state::insert_account_session(*s, server->base_url(), *s->user, token);
    state::set_active_account(*s, key);
    s->config.default_server_url = "http://127.0.0.1:1";  // another server, never asked
  }
  auto pending = count_pending_sync(*handle, {});
  ASSERT_TRUE(pending.has_value()) << error_message(pending.error());
  EXPECT_EQ(*pending, 1);
  EXPECT_EQ(requests_to("/api/files/" + repo_id + "/list?limit=100000"), 1u);

  // A workspace of another server than the account's gets no token.
  {
    auto s = handle->write();
    s->current_repo->server_url = "http://127.0.0.1:2";
  }
  auto foreign = count_pending_sync(*handle, {});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, ErrorKind::AccountReauthRequired);
}

TEST_F(PendingSync, MissingWorkspaceAndFolderCases) {
  std::filesystem::remove_all(root);
  auto gone = count_pending_sync(*handle, {});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 0);
  EXPECT_TRUE(server->requests().empty());
  handle->write()->current_repo.reset();
  auto none = count_pending_sync(*handle, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_code(none.error().kind), "SERVER_ERROR");
  EXPECT_EQ(error_message(none.error()), "Server error: No repository open");
}

}  // namespace
}  // namespace quarvell::commands
