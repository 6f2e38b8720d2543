// Deleting workspaces, the changelist commands and the lock list, against
// the server test double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "api/operations.h"
#include "commands/changelists.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "commands/locks.h"
#include "commands/repos.h"
#include "core/state_folder.h"
#include "files/checkouts.h"
#include "files/lock_ledger.h"
#include "files/owned_checkouts.h"
#include "integration/workspace_fixture.h"
#include "state/dirs.h"
#include "support/wait_on.h"
#include "watcher/file_watcher.h"
#include "workspace/changelist_store.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using records::Repository;
using testing::WorkspaceFixture;

std::string error_text(const Result<std::string>& r) { return r ? std::string("ok: ") + *r : error_message(r.error()); }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DeleteWorkspace : public WorkspaceFixture {
 protected:
  // A workspace folder of alice's, open as her current tab, with these
  // paths checked out.
  Repository workspace_with(const std::string& id, const std::string& repo_id, const std::vector<std::string>& out) {
    const fs::path root = make_folder(id, binding(repo_id, "game", a->base_url()));
    std::string list = "[";
    for (const std::string& p : out) list += (list.size() > 1 ? ",\"" : "\"") + p + "\"";
    write_file(root / ".quarvell" / ("checkouts_" + id + ".json"), list + "]");
    write_file(root / "Content/Hero.uasset", "bytes");
    Repository r = record(id, alice_key, repo_id, root);
    auto s = handle->write();
    state::open_workspace(*s, r);
    return s->current_repo.value();
  }
};

TEST_F(DeleteWorkspace, RefusesUnknownUnsafeAndForeignFoldersWithoutTouchingAnything) {
  const fs::path plain = home.path() / "work" / "plain";
  write_file(plain / "keep.txt", "x");
  // The home folder bound as a workspace by an older client, and a link to it.
  fs::create_directories(home.path() / ".quarvell");
  const fs::path to_home = home.path() / "work" / "to-home";
  fs::create_directory_symlink(home.path(), to_home);
  struct Case {
    fs::path folder;
    std::string error;
  };
  const std::vector<Case> cases{
      {"", "Invalid path: refusing to delete unsafe path: "},
      {"relative/ws", "Invalid path: refusing to delete unsafe path: relative/ws"},
      {"/", "Invalid path: refusing to delete unsafe path: /"},
      {"/tmp/..", "Invalid path: refusing to delete unsafe path: /tmp/.."},
      {home.path(), "Invalid path: refusing to delete unsafe path: " + home.path().string()},
      {home.path().string() + "/", "Invalid path: refusing to delete unsafe path: " + home.path().string() + "/"},
      {to_home, "Invalid path: refusing to delete unsafe path: " + to_home.string()},
      {plain, "Invalid path: refusing to delete " + plain.string() +
                  ": not a Quarvell workspace (no .quarvell directory)"},
  };
  for (const Case& c : cases) {
    { handle->write()->known_workspaces = {record("w", alice_key, "1", c.folder)}; }
    EXPECT_EQ(error_text(delete_workspace(*handle, nullptr, "w")), c.error);
    EXPECT_EQ(handle->read()->known_workspaces.size(), 1u);
  }
  EXPECT_EQ(read_file(plain / "keep.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(to_home));
  EXPECT_EQ(error_text(delete_workspace(*handle, nullptr, "nope")), "Repository not found: workspace nope not found");
  EXPECT_TRUE(a->requests().empty());
}

TEST_F(DeleteWorkspace, AFailedReleaseStillDeletesAndAnswersTheWarning) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  // The locks its list names are held at the server (one the server no
  // longer lists is nobody's, and nothing is asked to give it back).
  for (const char* path : {"a", "b", "c"}) a->state().add_lock({.repository_id = repo, .path = path, .user_id = alice_id});
  const Repository ws = workspace_with("w3", std::to_string(repo), {"a", "b", "c"});
  a->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = fake_server::FaultKind::Drop});
  auto reply = delete_workspace(*handle, nullptr, "w3");
  ASSERT_TRUE(reply) << error_message(reply.error());
  EXPECT_EQ(*reply, R"("Workspace deleted; 3 lock(s) could not be released")");
  EXPECT_TRUE(log.starts(spdlog::level::warn, "delete_workspace: could not release 3 lock(s) for workspace w3: Network error: "));
  EXPECT_FALSE(fs::exists(ws.local_path));
  auto s = handle->read();
  EXPECT_TRUE(s->open_workspaces.empty());
  EXPECT_TRUE(s->known_workspaces.empty());
  EXPECT_FALSE(s->current_repo);
  EXPECT_TRUE(testing::disk_config(home.path()).recent_repositories.empty());
}

TEST_F(DeleteWorkspace, AnEmptyRepositoryIdOrNoCheckoutsMakeNoRequest) {
  const Repository no_id = workspace_with("w-noid", "", {"a"});
  EXPECT_EQ(*delete_workspace(*handle, nullptr, "w-noid"), R"("Workspace deleted; 1 lock(s) could not be released")");
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "delete_workspace: could not release 1 lock(s) for workspace w-noid: Configuration error: "
                      "workspace has no repo id"));
  const Repository none = workspace_with("w-none", "5", {});
  EXPECT_EQ(*delete_workspace(*handle, nullptr, "w-none"), "null");
  EXPECT_FALSE(fs::exists(none.local_path));
  EXPECT_TRUE(a->requests().empty());
}

TEST_F(DeleteWorkspace, ReleasesWithTheTokenOfTheWorkspacesOwnAccount) {
  const auto repo = b->state().add_repository("game", std::nullopt);
  b->state().add_lock({.repository_id = repo, .path = "Content/A.uasset", .user_id = bob_id});
  b->state().add_lock({.repository_id = repo, .path = "Content/B.uasset", .user_id = bob_id});
  b->state().add_lock({.repository_id = repo, .path = "Content/Other.uasset", .user_id = bob_id});
  std::string bob_key;
  { bob_key = sign_in(*handle->write(), *b, "bob", bob_id); }
  const fs::path root = make_folder("wb", binding(std::to_string(repo), "game", b->base_url()));
  write_file(root / ".quarvell/checkouts_wb.json", R"(["Content/B.uasset","Content/A.uasset"])");
  Repository ws = record("wb", bob_key, std::to_string(repo), root);
  ws.server_url = b->base_url();
  { handle->write()->open_workspaces.push_back(ws); }

  EXPECT_EQ(*delete_workspace(*handle, nullptr, "wb"), "null");
  EXPECT_EQ(b->state().locked_paths(repo), std::vector<std::string>{"Content/Other.uasset"});
  const auto sent = b->requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + token_of(bob_key));
  EXPECT_EQ(sent.body, R"({"paths":["Content/A.uasset","Content/B.uasset"]})");
  EXPECT_TRUE(log.has(spdlog::level::info, "delete_workspace: released 2 lock(s) for workspace wb"));
  EXPECT_TRUE(a->requests().empty());
}

// A workspace gives back only the locks the account's ledger says it holds:
// one its list still names (a revert whose answer was lost) that the ledger
// gives another workspace of the account is that workspace's. A record of
// older settings naming no account releases nothing, as for an account not
// signed in.
TEST_F(DeleteWorkspace, ReleasesOnlyTheLocksTheWorkspaceHoldsItself) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const std::string repo_id = std::to_string(repo);
  for (const char* path : {"own.txt", "taken.txt", "far.txt"})
    a->state().add_lock({.repository_id = repo, .path = path, .user_id = alice_id});
  const Repository ws = workspace_with("wd", repo_id, {"own.txt", "taken.txt"});
  write_file(ws.local_path / ".quarvell/asked_checkouts_wd.json", R"(["taken.txt"])");
  const auto settings = state::config_dir(handle->read()->dirs);
  ASSERT_TRUE(settings);
  fs::create_directories(*settings);
  {
    auto ledger = files::LedgerHold::acquire(files::account_ledger_file(settings, std::string("alice"), a->base_url()),
                                             std::chrono::milliseconds(0));
    ASSERT_TRUE(ledger) << error_message(ledger.error());
    ledger->entry(repo_id, "taken.txt").held_by("ws-elsewhere", files::lock_ask_span());
    ASSERT_TRUE(ledger->save());
  }

  EXPECT_EQ(*delete_workspace(*handle, nullptr, "wd"), "null");
  EXPECT_THAT(a->state().locked_paths(repo), ::testing::UnorderedElementsAre("far.txt", "taken.txt"));
  EXPECT_FALSE(fs::exists(ws.local_path));

  Repository older = workspace_with("wo", repo_id, {"far.txt"});
  older.account_key.clear();
  {
    auto s = handle->write();
    s->open_workspaces = {older};
    s->current_repo = older;
  }
  a->clear_requests();
  EXPECT_EQ(*delete_workspace(*handle, nullptr, "wo"), R"("Workspace deleted; 1 lock(s) could not be released")");
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "delete_workspace: could not release 1 lock(s) for workspace wo: Not authenticated"));
  EXPECT_TRUE(a->requests().empty());
  EXPECT_THAT(a->state().locked_paths(repo), ::testing::UnorderedElementsAre("far.txt", "taken.txt"));
}

// A deletion is one of the roads that give back the account's locks: while
// another command holds the account's ledger it is refused, and neither the
// folder nor its lock goes. Once the ledger is free it goes through.
TEST_F(DeleteWorkspace, ADeletionThatCannotHoldTheLedgerIsRefusedAndKeepsTheFolderAndItsLock) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const std::string repo_id = std::to_string(repo);
  a->state().put_file(repo, "X.txt", "original");
  const Repository ws = workspace_with("wd", repo_id, {});
  write_file(ws.local_path / "X.txt", "original");
  ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, state::WorkspaceTarget{true, "wd"}), "null");
  const auto settings = state::config_dir(handle->read()->dirs);
  ASSERT_TRUE(settings);
  {
    auto ledger = files::LedgerHold::acquire(files::account_ledger_file(settings, std::string("alice"), a->base_url()),
                                             std::chrono::milliseconds(0));
    ASSERT_TRUE(ledger) << error_message(ledger.error());
    files::set_ledger_wait(std::chrono::milliseconds(0));
    const auto refused = delete_workspace(*handle, nullptr, "wd");
    files::set_ledger_wait(files::kLedgerWait);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_THAT(error_message(refused.error()), ::testing::HasSubstr("another command of this account is changing its locks"));
    EXPECT_TRUE(fs::exists(ws.local_path / "X.txt"));
    EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
  }
  EXPECT_EQ(*delete_workspace(*handle, nullptr, "wd"), "null");
  EXPECT_FALSE(fs::exists(ws.local_path));
  EXPECT_TRUE(a->state().locked_paths(repo).empty());
}

// A deletion while a check-in holds the workspace (uploading in this
// process, or a check-in of another client program on the same folder) is
// refused with a message that says so, and takes nothing from it: the
// check-in keeps its lock and its folder and commits. Once the check-in
// has ended the deletion goes through.
TEST_F(DeleteWorkspace, IsRefusedWhileACheckinHoldsTheWorkspace) {
  struct Case {
    const char* name;
    bool other_program;
  };
  for (const Case& c : {Case{"a check-in of this process uploading", false},
                        Case{"a check-in of another client program", true}}) {
    SCOPED_TRACE(c.name);
    const auto repo = a->state().add_repository(std::string("game-") + (c.other_program ? "b" : "a"), std::nullopt);
    const std::string repo_id = std::to_string(repo);
    a->state().put_file(repo, "X.txt", "original");
    const std::string id = c.other_program ? "wb" : "wa";
    const Repository ws = workspace_with(id, repo_id, {});
    write_file(ws.local_path / "X.txt", "original");
    const state::WorkspaceTarget target{true, id};
    ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, target), "null");
    write_file(ws.local_path / "X.txt", "edited");

    const auto refused = [&] {
      const auto deleted = delete_workspace(*handle, nullptr, id);
      ASSERT_FALSE(deleted) << *deleted;
      EXPECT_EQ(error_message(deleted.error()),
                "Lock error: cannot delete " + ws.local_path.string() +
                    " while a check-in runs in it; wait for it to end, or cancel its upload, and delete it again");
      EXPECT_EQ(read_file(ws.local_path / "X.txt"), "edited");
      EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
      EXPECT_THAT(files::load_checkouts(ws.local_path, id), ::testing::ElementsAre("X.txt"));
      EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);
    };
    if (c.other_program) {
      auto other = StateFolderLock::acquire(ws.local_path / ".quarvell", std::chrono::steady_clock::now(),
                                            "checkin_" + id + ".lock");
      ASSERT_TRUE(other && other->held());
      refused();
    } else {
      // Held at its upload of the edit's first chunk.
      std::promise<void> at_upload;
      auto reached = at_upload.get_future();
      testing::Gate upload;
      a->add_fault({.method = "PUT", .path_pattern = "/api/files/{repo}/chunks/{hash}",
                    .kind = fake_server::FaultKind::Delay, .times = 1,
                    .before = [&at_upload, hold = upload.hold()](const std::string& body) {
                      at_upload.set_value();
                      hold(body);
                    }});
      auto running = std::async(std::launch::async, [&] {
        return checkin_files(*handle, nullptr, {{"X.txt"}, "while deleted", {}, false}, {}, target);
      });
      const auto at_upload_now = [&] { return reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
      ASSERT_TRUE(testing::wait_on(at_upload_now, testing::returned(running)));
      refused();
      upload.open();
      const auto checked_in = running.get();
      ASSERT_TRUE(checked_in) << error_message(checked_in.error());
      EXPECT_EQ(a->state().content(repo, "X.txt"), "edited");
      a->clear_faults();
    }
    EXPECT_EQ(*delete_workspace(*handle, nullptr, id), "null");
    EXPECT_FALSE(fs::exists(ws.local_path));
  }
}

// A workspace whose last check-in lost its commit's answers (the server
// took the commit, which ended its lock on X) is deleted after another
// workspace of the account checked X out: the deletion finishes the commit
// record first and gives back only what the ledger says the deleted
// workspace holds, so the other keeps its lock.
TEST_F(DeleteWorkspace, AnUnfinishedCommitRecordDoesNotMakeAnotherWorkspacesLockTheDeletedOnes) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const std::string repo_id = std::to_string(repo);
  a->state().put_file(repo, "X.txt", "original");
  std::vector<Repository> workspaces;
  for (const char* id : {"wd1", "wd2"}) {
    workspaces.push_back(workspace_with(id, repo_id, {}));
    write_file(workspaces.back().local_path / "X.txt", "original");
  }
  const state::WorkspaceTarget first{true, "wd1"};
  const state::WorkspaceTarget second{true, "wd2"};
  ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, first), "null");
  write_file(workspaces[0].local_path / "X.txt", "edited in the first");
  a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fake_server::FaultKind::Truncate,
                .truncate_after = 5, .times = 3});
  ASSERT_FALSE(checkin_files(*handle, nullptr, {{"X.txt"}, "from the first", {}, false}, {}, first));
  a->clear_faults();
  ASSERT_EQ(a->state().content(repo, "X.txt"), "edited in the first");
  ASSERT_EQ(a->state().lock_count(repo), 0U) << "the commit ended the lock";
  ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, second), "null");

  EXPECT_EQ(*delete_workspace(*handle, nullptr, "wd1"), "null");
  EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"X.txt"}) << "the second's lock stays";
  EXPECT_THAT(files::load_checkouts(workspaces[1].local_path, "wd2"), ::testing::ElementsAre("X.txt"));
  write_file(workspaces[1].local_path / "X.txt", "edited in the second");
  EXPECT_TRUE(checkin_files(*handle, nullptr, {{"X.txt"}, "from the second", {}, false}, {}, second));
  EXPECT_EQ(a->state().content(repo, "X.txt"), "edited in the second");
}

// A deletion gives back only the locks the server's look lists with the
// ids the workspace recorded. Not a lock whose check-out (or renewal) was
// answered while every look after the answer failed, which then ended (an
// administrator's force release) and which the user's other machine took
// ten minutes later: that lock is the other machine's, as it is after a
// check-out whose look was read. Nor one held here until such a force
// release, taken by the other machine while the deletion's release of the
// workspace's own locks is held at the double.
TEST_F(DeleteWorkspace, GivesBackNoLockTheServerDoesNotListWithTheWorkspacesId) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const std::string repo_id = std::to_string(repo);
  struct Row {
    const char* name;
    bool renewal;     // checked out here before
    bool look_fails;  // every look after the answer fails
    bool taken_while_released;  // the other machine takes it while the release is held
  };
  const Row rows[] = {
      {"a check-out, every look after its answer failed", false, true, false},
      {"a renewal, every look after its answer failed", true, true, false},
      {"a check-out whose look after the answer was read", false, false, false},
      {"a check-out force-released, taken while the release is held", false, false, true},
  };
  api::ApiClient elsewhere(engine, a->base_url());
  elsewhere.set_token(token_of(alice_key));
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "wg" + std::to_string(++serial);
    const Repository ws = workspace_with(id, repo_id, {});
    const state::WorkspaceTarget target{true, id};
    const std::string path = id + ".txt";
    const std::string own = id + "-own.txt";
    for (const std::string& p : {path, own}) {
      a->state().put_file(repo, p, "original");
      write_file(ws.local_path / p, "original");
    }
    ASSERT_EQ(*checkout_files(*handle, {own}, {}, target), "null");
    if (row.renewal) {
      ASSERT_EQ(*checkout_files(*handle, {path}, {}, target), "null");
    }
    if (row.look_fails)
      a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout",
                    .kind = fake_server::FaultKind::Delay, .times = 1, .after = [this](const std::string&) {
                      a->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status", .status = 503,
                                    .times = files::kLooksAfterAnswer});
                    }});
    (void)checkout_files(*handle, {path}, {}, target);
    a->clear_faults();
    ASSERT_FALSE(a->state().lock_on(repo, path).first.empty()) << "the server took the lock";
    ASSERT_TRUE(a->state().force_release(repo, path));
    std::string theirs;
    const auto take = [&] {
      a->state().set_clock_offset(600);
      ASSERT_TRUE(api::acquire_locks(elsewhere, repo_id, {path}));
      a->state().set_clock_offset(0);
      theirs = a->state().lock_on(repo, path).first;
    };
    if (row.taken_while_released) {
      a->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release",
                    .kind = fake_server::FaultKind::Delay, .times = 1,
                    .before = [&](const std::string&) { take(); }});
    } else {
      take();
    }

    EXPECT_EQ(*delete_workspace(*handle, nullptr, id), "null");
    a->clear_faults();
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(a->state().lock_on(repo, path).first, theirs) << "the other machine's lock stays";
    EXPECT_TRUE(a->state().lock_on(repo, own).first.empty()) << "the workspace's own lock is given back";
    EXPECT_FALSE(fs::exists(ws.local_path));
    ASSERT_TRUE(a->state().force_release(repo, path));
  }
}

TEST_F(DeleteWorkspace, ReadOnlyFilesGo) {
  const Repository ws = workspace_with("w-ro", "1", {});
  write_file(ws.local_path / "Content/Maps/Main.umap", "m");
  ::chmod((ws.local_path / "Content/Maps/Main.umap").c_str(), 0444);
  ::chmod((ws.local_path / "Content/Hero.uasset").c_str(), 0644);
  EXPECT_EQ(*delete_workspace(*handle, nullptr, "w-ro"), "null");
  EXPECT_FALSE(fs::exists(ws.local_path));

}

TEST_F(DeleteWorkspace, ALinkedWorkspaceLosesOnlyItsLinkHoweverItsFolderIsWritten) {
  // The workspace folder is a link to a folder elsewhere: the link goes,
  // the folder and the modes of its files stay (nobody else may write to
  // them afterwards). "L/" and "L/." name the folder the link points to;
  // an older open_repository kept them so.
  const fs::path target = make_folder("real", binding("1", "game", a->base_url()));
  write_file(target / "Content/Locked.uasset", "l");
  write_file(target / "Content/Maps/Main.umap", "m");
  ::chmod((target / "Content/Locked.uasset").c_str(), 0444);
  // The state folder's lock files aside: the deletion holds the workspace's
  // check-in lock while it runs, as a check-in does.
  const auto listing = [&] {
    std::map<fs::path, mode_t> entries;
    for (const auto& entry : fs::recursive_directory_iterator(target))
      if (entry.path().extension() != ".lock") entries[entry.path()] = mode_of(entry.path());
    return entries;
  };
  const auto before = listing();
  const fs::path link = home.path() / "work" / "linked";
  for (const std::string spelling : {"", "/", "/.", "//./"}) {
    SCOPED_TRACE("written as L" + spelling);
    fs::create_directory_symlink(target, link);
    { handle->write()->known_workspaces = {record("w-link", alice_key, "1", link.string() + spelling)}; }
    EXPECT_EQ(error_text(delete_workspace(*handle, nullptr, "w-link")), "ok: null");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(handle->read()->known_workspaces.empty());
    fs::remove(link);
  }
  // The removal itself, given such a spelling, takes the link alone too.
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(remove_workspace_tree(link.string() + "/."));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(mode_of(target / "Content/Locked.uasset"), 0444u);
  EXPECT_EQ(read_file(target / "Content/Maps/Main.umap"), "m");
}

TEST_F(DeleteWorkspace, StopsAWatcherOnTheFolderOrAroundItAndLeavesOthers) {
  watcher::FileWatcherState watcher(std::chrono::hours(1));
  const Repository first = workspace_with("w-a", "1", {});
  const Repository second = workspace_with("w-b", "1", {});
  watcher.start_watching(second.local_path.string(), nullptr);
  ASSERT_TRUE(delete_workspace(*handle, &watcher, "w-a"));
  EXPECT_EQ(watcher.watched_path(), second.local_path.string());
  {
    // The deleted tab was not current; the current one stays.
    auto s = handle->read();
    EXPECT_EQ(s->current_repo->workspace_id, "w-b");
  }
  watcher.start_watching((home.path() / "work").string(), nullptr);
  ASSERT_TRUE(delete_workspace(*handle, &watcher, "w-b"));
  EXPECT_EQ(watcher.watched_path(), std::nullopt);
  EXPECT_TRUE(log.has(spdlog::level::info, "File watcher released for delete of " + second.local_path.string()));
}

TEST_F(DeleteWorkspace, TheCurrentTabIsFollowedByTheLastTabOfItsAccount) {
  workspace_with("w1", "1", {});
  workspace_with("w2", "1", {});
  workspace_with("w3", "1", {});
  { handle->write()->open_workspaces.push_back(record("other", "127.0.0.1_9|carol", "1")); }
  ASSERT_TRUE(delete_workspace(*handle, nullptr, "w3"));
  EXPECT_EQ(handle->read()->current_repo->workspace_id, "w2");
}

class Changelists : public WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    root = make_folder("cl", binding("1", "game", a->base_url()));
    auto s = handle->write();
    state::open_workspace(*s, record("ws", alice_key, "1", root));
  }
  fs::path store_file() const { return root / ".quarvell/changelists_ws.json"; }
  void checked_out(const std::string& json) { write_file(root / ".quarvell/checkouts_ws.json", json); }
  std::vector<std::vector<std::string>> files() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : workspace::load_changelists(root, "ws").changelists) out.push_back(c.files);
    return out;
  }
  fs::path root;
};

TEST_F(Changelists, NeedAWorkspaceAndKeepDefault) {
  EXPECT_EQ(error_text(delete_changelist(*handle, 0)), "Server error: Cannot delete Default changelist");
  { handle->write()->current_repo.reset(); }
  EXPECT_EQ(error_text(get_changelists(*handle)), "Server error: No repository open");
  EXPECT_EQ(error_text(create_changelist(*handle, "x", "")), "Server error: No repository open");
  EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(Changelists, AFreshWorkspaceGetsTheDefaultStoreWritten) {
  auto reply = get_changelists(*handle);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, MatchesRegex(R"(\[\{"id":0,"name":"Default","description":"","files":\[\],"created_at":"[-0-9T:.]+\+00:00"\}\])"));
  EXPECT_THAT(read_file(store_file()), ::testing::StartsWith("{\n  \"version\": 1,\n  \"next_id\": 1,\n"));
}

TEST_F(Changelists, IdsGrowAndDefaultKeepsItsName) {
  EXPECT_EQ(*create_changelist(*handle, "Lighting", ""), "1");
  EXPECT_EQ(*create_changelist(*handle, " ", "d"), "2");
  EXPECT_EQ(*delete_changelist(*handle, 2), "null");
  EXPECT_EQ(*create_changelist(*handle, "Art", ""), "3");
  EXPECT_EQ(*rename_changelist(*handle, 0, "Other", "mine"), "null");
  EXPECT_EQ(*rename_changelist(*handle, 1, "Light", "x"), "null");
  const auto store = workspace::load_changelists(root, "ws");
  EXPECT_EQ(store.next_id, 4u);
  ASSERT_EQ(store.changelists.size(), 3u);
  EXPECT_EQ(store.changelists[0].name, "Default");
  EXPECT_EQ(store.changelists[0].description, "mine");
  EXPECT_EQ(store.changelists[1].name, "Light");
  EXPECT_EQ(store.changelists[2].name, "Art");
}

TEST_F(Changelists, MovingAndDeletingKeepEachPathInOneList) {
  ASSERT_EQ(*create_changelist(*handle, "One", ""), "1");
  ASSERT_EQ(*create_changelist(*handle, "Two", ""), "2");
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 0));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"a", "a", "c"}, 1));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"c", "d"}, 2));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"b"}, {"a"}, {"c", "d"}}));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 1));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"c", "d"}}));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 0));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 1));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 0));
  {
    // Default holds b while changelist 1 holds a and b (hand-edited).
    auto store = workspace::load_changelists(root, "ws");
    store.changelists[1].files = {"a", "b"};
    ASSERT_TRUE(workspace::save_changelists(root, "ws", store));
  }
  ASSERT_TRUE(delete_changelist(*handle, 1));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"b", "a"}, {"c", "d"}}));
}

// A changelist gone meanwhile (deleted in another window) is refused by
// every command that names it, and the files stay where they were: a move
// to it would leave checked-out files in no changelist at all.
TEST_F(Changelists, AnIdNoChangelistHasIsRefusedAndNothingMoves) {
  ASSERT_EQ(*create_changelist(*handle, "One", "first"), "1");
  ASSERT_EQ(*create_changelist(*handle, "Two", ""), "2");
  ASSERT_TRUE(move_files_to_changelist(*handle, {"a"}, 0));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"b"}, 1));
  ASSERT_TRUE(delete_changelist(*handle, 2));
  const std::string before = read_file(store_file());
  struct Case {
    std::string name;
    std::function<Result<std::string>()> call;
  };
  const std::vector<Case> cases = {
      {"a move to a deleted one", [&] { return move_files_to_changelist(*handle, {"a", "b"}, 2); }},
      {"a move to one never made", [&] { return move_files_to_changelist(*handle, {"a"}, 4'000'000'000u); }},
      {"a rename", [&] { return rename_changelist(*handle, 2, "Two again", "x"); }},
      {"a delete", [&] { return delete_changelist(*handle, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.call();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ErrorKind::ConfigError);
    EXPECT_THAT(error_message(reply.error()), MatchesRegex("Configuration error: Changelist [0-9]+ not found"));
    EXPECT_EQ(read_file(store_file()), before);
  }
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// A changelist's name and description have bounds, so that the store of
// many changelists stays far below what may still be read back; at the
// bound they are kept exactly, past it the call is refused and nothing
// changes.
TEST_F(Changelists, NamesAndDescriptionsPastTheirBoundsAreRefused) {
  std::string name_at_bound;
  for (int k = 0; k < 256; ++k) name_at_bound += "\xc3\xa9";  // 256 characters, 512 bytes
  const std::string description_at_bound(64u << 10, 'd');
  ASSERT_EQ(*create_changelist(*handle, name_at_bound, description_at_bound), "1");
  EXPECT_EQ(*rename_changelist(*handle, 1, name_at_bound, description_at_bound), "null");
  const std::string before = read_file(store_file());
  struct Case {
    std::string name;
    std::string description;
    std::string error;
  };
  const std::vector<Case> cases = {
      {name_at_bound + "x", "", "Configuration error: Changelist name is longer than 256 characters"},
      {"n", description_at_bound + "x", "Configuration error: Changelist description is longer than 64 KiB"},
      {std::string(100u << 10, 'n'), "", "Configuration error: Changelist name is longer than 256 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_text(create_changelist(*handle, c.name, c.description)), c.error);
    EXPECT_EQ(error_text(rename_changelist(*handle, 1, c.name, c.description)), c.error);
  }
  EXPECT_EQ(read_file(store_file()), before);
  const auto store = workspace::load_changelists(root, "ws");
  ASSERT_EQ(store.changelists.size(), 2u);
  EXPECT_EQ(store.changelists[1].name, name_at_bound);
  EXPECT_EQ(store.changelists[1].description, description_at_bound);
  EXPECT_EQ(store.next_id, 2u);
}

TEST_F(Changelists, ListingKeepsOnlyCheckedOutPathsUnlessTheirListIsUnreadable) {
  ASSERT_EQ(*create_changelist(*handle, "One", ""), "1");
  ASSERT_TRUE(move_files_to_changelist(*handle, {"a", "b"}, 1));
  ASSERT_TRUE(move_files_to_changelist(*handle, {"c"}, 0));

  // A check-out list that cannot be read says nothing about the paths: the
  // changelists keep them, on disk too.
  checked_out("{\"not\": \"a list\"");
  auto reply = get_changelists(*handle);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, HasSubstr(R"("files":["a","b"])"));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"c"}, {"a", "b"}}));

  checked_out(R"(["b","zzz"])");
  reply = get_changelists(*handle);
  EXPECT_THAT(*reply, HasSubstr(R"("files":["b"])"));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{}, {"b"}}));

  // A missing list means nothing is checked out.
  fs::remove(root / ".quarvell/checkouts_ws.json");
  ASSERT_TRUE(get_changelists(*handle));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{}, {}}));
}

TEST_F(Changelists, CheckOutsFileUnderDefaultAndLeavingPathsGoEverywhere) {
  ASSERT_EQ(*create_changelist(*handle, "One", ""), "1");
  ASSERT_TRUE(move_files_to_changelist(*handle, {"a"}, 1));
  file_paths_under_default(root, "ws", {"a", "b", "c"});
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"b", "c"}, {"a"}}));
  drop_paths_from_changelists(root, "ws", {"a", "c"});
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"b"}, {}}));
}

TEST_F(Changelists, LargeMovesAndDeletesKeepEachPathOnceInOrder) {
  ASSERT_EQ(*create_changelist(*handle, "One", ""), "1");
  std::vector<std::string> paths;
  for (int k = 0; k < 100'000; ++k) {
    paths.push_back("Content/Level" + std::to_string(k % 97) + "/A" + std::to_string(k) + ".uasset");
  }
  std::vector<std::string> twice = paths;
  twice.insert(twice.end(), paths.begin(), paths.begin() + 1000);
  ASSERT_TRUE(move_files_to_changelist(*handle, twice, 1));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{}, paths}));

  // Default already holds the first half: the deleted list's paths join it
  // after that half, each once.
  const std::vector<std::string> half(paths.begin(), paths.begin() + 50'000);
  {
    auto store = workspace::load_changelists(root, "ws");
    store.changelists[0].files = half;
    ASSERT_TRUE(workspace::save_changelists(root, "ws", store));
  }
  ASSERT_TRUE(delete_changelist(*handle, 1));
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{paths}));
}

// The changelist commands let the state's lock go before the store's file
// work: a command that needs the state is not held up by a large edit.
TEST_F(Changelists, TheStateLockIsFreeWhileTheStoreIsEdited) {
  std::unique_lock store_lock(workspace::changelists_file_lock(root, "ws"));
  Result<std::string> moved = std::unexpected(server_error("not run"));
  std::thread mover;
  {
    auto s = handle->write();
    mover = std::thread([&] { moved = move_files_to_changelist(*handle, {"a"}, 0); });
    while (handle->lock().waiting() == 0) std::this_thread::yield();
  }
  // The lock admits in the order of arrival: the mover reads the state
  // first, then waits for the store while this write asks for the state.
  auto writer = std::async(std::launch::async, [&] { auto s = handle->write(); });
  const bool state_free = writer.wait_for(testing::kHangGuard) == std::future_status::ready;
  store_lock.unlock();
  mover.join();
  writer.get();
  EXPECT_TRUE(state_free) << "the state's lock was held while the store's edit waited";
  ASSERT_TRUE(moved);
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"a"}}));
}

class Locks : public WorkspaceFixture {};

TEST_F(Locks, FailBeforeAnyRequestWithoutWorkspaceOrSignIn) {
  EXPECT_EQ(error_text(get_locks(*handle)), "Repository not found: No repository open");
  EXPECT_EQ(error_text(release_lock(*handle, "a")), "Repository not found: No repository open");
  {
    auto s = handle->write();
    state::open_workspace(*s, record("ws", alice_key, "1", "/x"));
    // Signed out: the workspace's account has no session left.
    s->accounts.erase(alice_key);
    s->token.reset();
  }
  EXPECT_EQ(error_text(get_locks(*handle)), "Not authenticated");
  EXPECT_EQ(error_text(release_lock(*handle, "a")), "Not authenticated");
  EXPECT_TRUE(a->requests().empty());
}

TEST_F(Locks, MarkTheUsersOwnAndReleaseOne) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const auto carl = a->state().add_user({.username = "carl", .password = "pw"});
  const std::vector<std::pair<std::string, std::int64_t>> held{
      {"Content/A.uasset", carl}, {"Content/B.uasset", alice_id}, {"Content/C.uasset", carl},
      {"Content/D.uasset", alice_id}, {"Content/E.uasset", carl}};
  for (const auto& [path, user] : held) {
    a->state().add_lock({.repository_id = repo, .path = path, .user_id = user,
                         .acquired_at = "2025-03-01T10:00:00Z", .expires_at = "2025-03-02T10:00:00.5Z"});
  }
  // D is checked out in this workspace's folder; B is alice's lock of another workspace.
  const fs::path root = make_folder("locks", binding(std::to_string(repo), "game", a->base_url()));
  write_file(root / ".quarvell/checkouts_ws.json", R"(["Content/D.uasset"])");
  {
    auto s = handle->write();
    state::open_workspace(*s, record("ws", alice_key, std::to_string(repo), root));
  }
  auto reply = get_locks(*handle);
  ASSERT_TRUE(reply) << error_message(reply.error());
  EXPECT_THAT(*reply, HasSubstr(R"({"path":"Content/B.uasset","locked_by":"alice","acquired_at":"2025-03-01T10:00:00Z",)"
                                R"("expires_at":"2025-03-02T10:00:00.500Z","is_owned":true})"));
  std::size_t owned = 0;
  for (std::size_t at = reply->find("\"is_owned\":true"); at != std::string::npos;
       at = reply->find("\"is_owned\":true", at + 1)) {
    ++owned;
  }
  EXPECT_EQ(owned, 2u);

  const auto released = release_lock(*handle, "Content/D.uasset");
  ASSERT_TRUE(released) << error_message(released.error());
  EXPECT_EQ(*released, "null");
  EXPECT_EQ(a->requests().back().body, R"({"paths":["Content/D.uasset"]})");
  EXPECT_EQ(a->state().locked_paths(repo),
            (std::vector<std::string>{"Content/A.uasset", "Content/B.uasset", "Content/C.uasset", "Content/E.uasset"}));
}

}  // namespace
}  // namespace quarvell::commands
