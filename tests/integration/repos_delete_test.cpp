// Deleting workspaces, the changelist commands and the lock list, against
// the server test double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/operations.h"
#include "commands/changelists.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "commands/locks.h"
#include "commands/history.h"
#include "commands/repos.h"
#include "commands/sync.h"
#include "core/guarded_change.h"
#include "core/state_folder.h"
#include "files/checkouts.h"
#include "files/lock_ledger.h"
#include "files/owned_checkouts.h"
#include "integration/consent_answer.h"
#include "integration/workspace_fixture.h"
#include "state/dirs.h"
#include "support/ledger.h"
#include "support/spawn.h"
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
  // The question a deletion of `id` asks, as the page shows it (JSON
  // DeletionQuestion: paths, stamps and what each holds).
  std::string question(const std::string& id) {
    const auto asked = delete_workspace_at_risk(*handle, id);
    EXPECT_TRUE(asked) << error_message(asked.error());
    return asked ? *asked : R"({"paths":[],"stamps":[],"work":[]})";
  }
  static std::vector<std::string> asked_paths(const std::string& asked) {
    return nlohmann::json::parse(asked).at("paths").get<std::vector<std::string>>();
  }
  // What the question names: "{path} — {what}" each.
  static std::vector<std::string> told(const std::string& asked) {
    std::vector<std::string> out;
    const nlohmann::json question = nlohmann::json::parse(asked);
    for (const auto& work : question.at("work"))
      out.push_back(work.at("path").get<std::string>() + " — " + work.at("what").get<std::string>());
    return out;
  }
  // `id` deleted as the user agreed to what its question showed.
  Result<std::string> delete_as_asked(const std::string& id) { return delete_as_asked(nullptr, id); }
  Result<std::string> delete_as_asked(watcher::FileWatcherState* watcher, const std::string& id) {
    const std::string asked = question(id);
    return delete_workspace(*handle, watcher, id, testing::answer(asked, asked_paths(asked)));
  }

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
  auto reply = delete_as_asked("w3");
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
  EXPECT_EQ(*delete_as_asked("w-noid"), R"("Workspace deleted; 1 lock(s) could not be released")");
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "delete_workspace: could not release 1 lock(s) for workspace w-noid: Configuration error: "
                      "workspace has no repo id"));
  const Repository none = workspace_with("w-none", "5", {});
  EXPECT_EQ(*delete_as_asked("w-none"), "null");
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

  EXPECT_EQ(*delete_as_asked("wb"), "null");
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

  EXPECT_EQ(*delete_as_asked("wd"), "null");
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
  EXPECT_EQ(*delete_as_asked("wo"), R"("Workspace deleted; 1 lock(s) could not be released")");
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
  EXPECT_EQ(*delete_as_asked("wd"), "null");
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
    EXPECT_EQ(*delete_as_asked(id), "null");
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

  EXPECT_EQ(*delete_as_asked("wd1"), "null");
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

    EXPECT_EQ(*delete_as_asked(id), "null");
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
  EXPECT_EQ(*delete_as_asked("w-ro"), "null");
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
  ASSERT_TRUE(delete_as_asked(&watcher, "w-a"));
  EXPECT_EQ(watcher.watched_path(), second.local_path.string());
  {
    // The deleted tab was not current; the current one stays.
    auto s = handle->read();
    EXPECT_EQ(s->current_repo->workspace_id, "w-b");
  }
  watcher.start_watching((home.path() / "work").string(), nullptr);
  ASSERT_TRUE(delete_as_asked(&watcher, "w-b"));
  EXPECT_EQ(watcher.watched_path(), std::nullopt);
  EXPECT_TRUE(log.has(spdlog::level::info, "File watcher released for delete of " + second.local_path.string()));
}

TEST_F(DeleteWorkspace, TheCurrentTabIsFollowedByTheLastTabOfItsAccount) {
  workspace_with("w1", "1", {});
  workspace_with("w2", "1", {});
  workspace_with("w3", "1", {});
  { handle->write()->open_workspaces.push_back(record("other", "127.0.0.1_9|carol", "1")); }
  ASSERT_TRUE(delete_as_asked("w3"));
  EXPECT_EQ(handle->read()->current_repo->workspace_id, "w2");
}

// The question names every file whose work is not checked in, with the
// stamp of what stood there, and the deletion carries it back. Work the
// question did not show as it is now (a file made, saved again, edited or
// checked out since it looked), or a deletion that carries no question at
// all (an older page's), refuses the deletion, naming that work: nothing is
// given back or removed. Asked again, the question names it, and the
// answer deletes the workspace.
TEST_F(DeleteWorkspace, WorkTheQuestionDidNotShowRefusesTheDeletionUntilItIsAskedAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const state::WorkspaceTarget& target)> after_question;
    std::string unshown;
    std::vector<std::string> asked_again;
    bool carried = true;
  };
  const std::vector<Case> cases{
      {"a file made since",
       [&](const fs::path& root, const state::WorkspaceTarget&) { write_file(root / "Content/New.uasset", "new"); },
       "Content/New.uasset (new)",
       {"Content/Hero.uasset — new", "Content/New.uasset — new"}},
      {"a new file saved again",
       [&](const fs::path& root, const state::WorkspaceTarget&) { write_file(root / "Content/Hero.uasset", "more bytes"); },
       "Content/Hero.uasset (new, changed since it was shown)",
       {"Content/Hero.uasset — new"}},
      {"a synced file edited",
       [&](const fs::path& root, const state::WorkspaceTarget&) { write_file(root / "Synced.txt", "edited"); },
       "Synced.txt (edited)",
       {"Content/Hero.uasset — new", "Synced.txt — edited"}},
      {"a file checked out",
       [&](const fs::path&, const state::WorkspaceTarget& target) {
         ASSERT_EQ(*checkout_files(*handle, {"Locked.txt"}, {}, target), "null");
       },
       "Locked.txt (checked out)",
       {"Content/Hero.uasset — new", "Locked.txt — checked out"}},
      {"nothing, by a caller that carries no question", [](const fs::path&, const state::WorkspaceTarget&) {},
       "Content/Hero.uasset (new)", {"Content/Hero.uasset — new"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wq" + std::to_string(++n);
    const auto repo = a->state().add_repository("game-" + id, std::nullopt);
    a->state().put_file(repo, "Synced.txt", "s");
    a->state().put_file(repo, "Locked.txt", "l");
    const Repository ws = workspace_with(id, std::to_string(repo), {});
    const state::WorkspaceTarget target{true, id};
    const auto synced = sync_files(*handle, nullptr, std::nullopt, std::nullopt, {}, target);
    ASSERT_TRUE(synced) << error_message(synced.error());

    const std::string asked = question(id);
    EXPECT_EQ(told(asked), std::vector<std::string>{"Content/Hero.uasset — new"});
    c.after_question(ws.local_path, target);
    const std::set<std::string> locked_before = [&] {
      const auto paths = a->state().locked_paths(repo);
      return std::set<std::string>(paths.begin(), paths.end());
    }();
    const auto refused =
        delete_workspace(*handle, nullptr, id, c.carried ? testing::answer(asked, asked_paths(asked)) : Consent{});
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().kind, ErrorKind::UnshownWork);
    EXPECT_EQ(error_message(refused.error()),
              "Not deleted: 1 file holds work that is not checked in and was not shown when you were asked: " +
                  c.unshown);
    // Nothing given back, nothing removed, nothing forgotten.
    EXPECT_TRUE(fs::exists(ws.local_path / "Content/Hero.uasset"));
    EXPECT_EQ(read_file(ws.local_path / "Synced.txt"), c.name == "a synced file edited" ? "edited" : "s");
    EXPECT_TRUE(fs::is_directory(ws.local_path / ".quarvell"));
    const auto locked_after = a->state().locked_paths(repo);
    EXPECT_EQ(std::set<std::string>(locked_after.begin(), locked_after.end()), locked_before);
    EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);

    const std::string again = question(id);
    EXPECT_EQ(told(again), c.asked_again);
    EXPECT_EQ(*delete_workspace(*handle, nullptr, id, testing::answer(again, asked_paths(again))), "null");
    EXPECT_FALSE(fs::exists(ws.local_path));
    EXPECT_TRUE(a->state().locked_paths(repo).empty());
    EXPECT_TRUE(handle->read()->open_workspaces.empty());
  }
}

// A file saved or made while the deletion removes the folder (after its own
// look) is not removed: it stays with what is left of the workspace, its
// state folder too, and the deletion is refused naming it. The next
// deletion asks about it and finishes.
TEST_F(DeleteWorkspace, AFileSavedWhileItDeletesStaysAndTheNextDeletionFinishes) {
  struct Case {
    std::string name;
    fs::path saved;
    std::string kept;
  };
  const std::vector<Case> cases{
      {"a file it was about to remove, saved again", "Z.txt", "Z.txt (changed)"},
      {"a file made in a folder it empties", "Content/Late.uasset", "Content/Late.uasset (new)"},
      {"a file made beside the state folder", "Late.txt", "Late.txt (new)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ws" + std::to_string(++n);
    const Repository ws = workspace_with(id, "1", {});
    write_file(ws.local_path / "Z.txt", "z");
    const std::string asked = question(id);
    // The first file the deletion removes (Content/Hero.uasset): the save lands then.
    bool saved = false;
    set_change_seam([&](ChangeMoment moment, const fs::path&) {
      if (moment != ChangeMoment::BeforeChange || std::exchange(saved, true)) return;
      write_file(ws.local_path / c.saved, "saved while deleted");
    });
    const auto refused = delete_workspace(*handle, nullptr, id, testing::answer(asked, asked_paths(asked)));
    set_change_seam({});
    ASSERT_TRUE(saved);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().kind, ErrorKind::UnshownWork);
    EXPECT_EQ(error_message(refused.error()),
              "Not deleted: 1 file was saved or made while the workspace was being deleted, and kept with what is "
              "left of it: " + c.kept);
    EXPECT_EQ(read_file(ws.local_path / c.saved), "saved while deleted");
    EXPECT_FALSE(fs::exists(ws.local_path / "Content/Hero.uasset"));
    EXPECT_TRUE(fs::is_directory(ws.local_path / ".quarvell"));
    EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);

    const std::string again = question(id);
    EXPECT_THAT(told(again), ::testing::Contains(c.saved.string() + " — new"));
    EXPECT_EQ(*delete_workspace(*handle, nullptr, id, testing::answer(again, asked_paths(again))), "null");
    EXPECT_FALSE(fs::exists(ws.local_path));
    EXPECT_TRUE(handle->read()->open_workspaces.empty());
  }
}

// A deletion stopped part way leaves a workspace the next deletion finishes.
// Stopped before its files are all gone (a checked-out file saved again
// while they go), it gives back no lock: each stays the workspace's, with
// the id the server gave it. Stopped once its state folder went (something
// made in the folder then), the folder is still a workspace. The next
// deletion, asked again, gives back what is left and removes the rest.
TEST_F(DeleteWorkspace, ADeletionStoppedPartWayLeavesAWorkspaceTheNextDeletionFinishes) {
  struct Case {
    std::string name;
    // Sets the seam that interferes with the first deletion of `root`.
    std::function<void(const fs::path& root)> interfere;
    std::string refused;  // the first deletion's message
    bool locks_kept;      // the workspace still holds its locks after it
  };
  const std::vector<Case> cases{
      {"a checked-out file saved again while the files go",
       [](const fs::path& root) {
         set_change_seam([root, saved = false](ChangeMoment moment, const fs::path& entry) mutable {
           if (moment != ChangeMoment::BeforeChange || entry.filename() != "A.txt" || std::exchange(saved, true)) return;
           write_file(root / "B.txt", "saved again");
         });
       },
       "Not deleted: 1 file was saved or made while the workspace was being deleted, and kept with what is left of "
       "it: B.txt (changed)",
       true},
      {"a file made once the state folder went",
       [](const fs::path& root) {
         set_deletion_seam([root](DeletionStep step) {
           if (step == DeletionStep::StateFolderRemoved) write_file(root / "Saved/x.log", "log");
         });
       },
       "Not deleted: 1 file was saved or made while the workspace was being deleted, and kept with what is left of "
       "it: Saved/x.log (new)",
       false},
  };
  const auto settings = state::config_dir(handle->read()->dirs);
  ASSERT_TRUE(settings);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wp" + std::to_string(++n);
    const auto repo = a->state().add_repository("game-" + id, std::nullopt);
    const std::string repo_id = std::to_string(repo);
    const Repository ws = workspace_with(id, repo_id, {});
    const state::WorkspaceTarget target{true, id};
    for (const std::string path : {"A.txt", "B.txt"}) {
      a->state().put_file(repo, path, "original");
      write_file(ws.local_path / path, "original");
    }
    ASSERT_EQ(*checkout_files(*handle, {"A.txt", "B.txt"}, {}, target), "null");
    write_file(ws.local_path / "A.txt", "edited");
    write_file(ws.local_path / "B.txt", "edited");
    const auto ledger = files::account_ledger_file(settings, std::string("alice"), a->base_url());
    // Each lock as the server and the ledger know it: "id held by workspace".
    const auto locks = [&] {
      std::vector<std::string> known;
      for (const std::string path : {"A.txt", "B.txt"}) {
        auto held = files::LedgerHold::acquire(ledger, std::chrono::milliseconds(0));
        const files::LedgerEntry* entry = held ? held->find(repo_id, path) : nullptr;
        known.push_back(path + ": " + a->state().lock_on(repo, path).first + " / " +
                        (entry == nullptr ? std::string("-") : entry->lock + " held by " + entry->holder));
      }
      return known;
    };
    std::vector<std::string> before;
    for (const std::string path : {"A.txt", "B.txt"}) {
      const std::string lock = a->state().lock_on(repo, path).first;
      ASSERT_FALSE(lock.empty());
      before.push_back(path + ": " + lock + " / " + lock + " held by " + id);
    }
    ASSERT_EQ(locks(), before);

    const std::string asked = question(id);
    c.interfere(ws.local_path);
    const auto refused = delete_workspace(*handle, nullptr, id, testing::answer(asked, asked_paths(asked)));
    set_change_seam({});
    set_deletion_seam({});
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().kind, ErrorKind::UnshownWork);
    EXPECT_EQ(error_message(refused.error()), c.refused);
    EXPECT_TRUE(fs::is_directory(ws.local_path / ".quarvell")) << "what is left is a workspace";
    EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);
    if (c.locks_kept) {
      EXPECT_EQ(locks(), before);
    }

    const std::string again = question(id);
    const auto deleted = delete_workspace(*handle, nullptr, id, testing::answer(again, asked_paths(again)));
    ASSERT_TRUE(deleted) << error_message(deleted.error());
    EXPECT_EQ(*deleted, "null");
    EXPECT_FALSE(fs::exists(ws.local_path));
    EXPECT_TRUE(a->state().locked_paths(repo).empty());
    EXPECT_EQ(testing::ledger_holder(ledger, repo_id, "A.txt"), "");
    EXPECT_EQ(testing::ledger_holder(ledger, repo_id, "B.txt"), "");
    EXPECT_TRUE(handle->read()->open_workspaces.empty());
  }
}

// A deletion beside a sync or a restore of the workspace that is fetching a
// file calls it off and waits for it to stop, then deletes the whole
// folder: nothing the run fetched lands there. One that cannot stop in time
// (held on a request that takes no cancel) refuses the deletion with
// nothing given back, removed or forgotten; once it has stopped, the next
// deletion finishes.
TEST_F(DeleteWorkspace, ATransferUnderWayIsCalledOffAndTheDeletionEndsWholeOrNotAtAll) {
  struct Case {
    std::string name;
    std::string held;  // the request the run is held on
    bool stops;        // whether a cancel stops it there
    std::function<Result<std::string>(const state::WorkspaceTarget&, std::int32_t revision)> run;
  };
  const auto sync = [&](const state::WorkspaceTarget& target, std::int32_t) -> Result<std::string> {
    auto synced = sync_files(*handle, nullptr, std::nullopt, std::nullopt, {}, target);
    if (!synced) return std::unexpected(synced.error());
    return std::string("synced");
  };
  const std::vector<Case> cases{
      {"a sync fetching a file", "/api/files/{repo}/content", true, sync},
      {"a restore fetching a revision", "/api/files/{repo}/content", true,
       [&](const state::WorkspaceTarget& target, std::int32_t revision) -> Result<std::string> {
         auto restored = download_commit_files(*handle, nullptr, "abc", {{"Content/Far/a.txt", revision}}, "commit",
                                               {}, target);
         if (!restored) return std::unexpected(restored.error());
         return std::string("restored");
       }},
      {"a sync reading the server's changes", "/api/files/{repo}/sync", false, sync},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wt" + std::to_string(++n);
    const auto repo = a->state().add_repository("game-" + id, std::nullopt);
    const std::int32_t revision = a->state().put_file(repo, "Content/Far/a.txt", "fetched");
    const Repository ws = workspace_with(id, std::to_string(repo), {});
    const state::WorkspaceTarget target{true, id};
    std::promise<void> at_server;
    auto reached = at_server.get_future();
    testing::Gate fetch;
    a->add_fault({.method = "GET", .path_pattern = c.held, .kind = fake_server::FaultKind::Delay, .times = 1,
                  .before = [&at_server, hold = fetch.hold()](const std::string& body) {
                    at_server.set_value();
                    hold(body);
                  }});
    auto running = std::async(std::launch::async, [&] { return c.run(target, revision); });
    const auto at_server_now = [&] { return reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(testing::wait_on(at_server_now, testing::returned(running)));

    const std::string asked = question(id);
    // How long the deletion waits is no part of what it does: a run a
    // cancel stops is waited for as long as it takes, one that cannot stop
    // is not waited for at all.
    set_deletion_transfer_wait(c.stops ? std::chrono::duration_cast<std::chrono::milliseconds>(testing::kHangGuard)
                                       : std::chrono::milliseconds(0));
    const auto deleted = delete_workspace(*handle, nullptr, id, testing::answer(asked, asked_paths(asked)));
    set_deletion_transfer_wait(kDeletionTransferWait);
    if (c.stops) {
      ASSERT_TRUE(deleted) << error_message(deleted.error());
      EXPECT_EQ(*deleted, "null");
      EXPECT_FALSE(fs::exists(ws.local_path));
      EXPECT_TRUE(handle->read()->open_workspaces.empty());
      // It was called off before the deletion went on: the file the server
      // sends now lands nowhere, and nothing is made again.
      fetch.open();
      const auto ran = running.get();
      ASSERT_FALSE(ran) << *ran;
      EXPECT_EQ(error_message(ran.error()), "Operation cancelled: Download cancelled");
      EXPECT_FALSE(fs::exists(ws.local_path));
    } else {
      ASSERT_FALSE(deleted) << *deleted;
      EXPECT_EQ(error_message(deleted.error()),
                "Lock error: cannot delete " + ws.local_path.string() +
                    " while a sync or a restore still runs in it; it was called off: delete it again once it has "
                    "stopped");
      EXPECT_TRUE(fs::exists(ws.local_path / "Content/Hero.uasset"));
      EXPECT_TRUE(fs::is_directory(ws.local_path / ".quarvell"));
      EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);
      fetch.open();
      const auto ran = running.get();
      EXPECT_FALSE(fs::exists(ws.local_path / "Content/Far/a.txt")) << "the run was called off";
      const std::string again = question(id);
      EXPECT_EQ(*delete_workspace(*handle, nullptr, id, testing::answer(again, asked_paths(again))), "null");
      EXPECT_FALSE(fs::exists(ws.local_path));
    }
    a->clear_faults();
  }
}

// While a deletion runs, no sync, restore or preview of the workspace
// starts: one asked for then (here while its locks are being given back) is
// refused at once, and fetches nothing.
TEST_F(DeleteWorkspace, NoTransferStartsInTheWorkspaceWhileItIsDeleted) {
  const auto repo = a->state().add_repository("game", std::nullopt);
  const std::int32_t revision = a->state().put_file(repo, "Content/Far/a.txt", "fetched");
  a->state().put_file(repo, "X.txt", "x");
  const Repository ws = workspace_with("wn", std::to_string(repo), {});
  write_file(ws.local_path / "X.txt", "x");
  const state::WorkspaceTarget target{true, "wn"};
  ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, target), "null");
  std::vector<std::string> refusals;
  a->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = [&](const std::string&) {
                  const auto synced = sync_files(*handle, nullptr, std::nullopt, std::nullopt, {}, target);
                  refusals.push_back(synced ? "synced" : error_message(synced.error()));
                  const auto restored =
                      download_commit_files(*handle, nullptr, "abc", {{"Content/Far/a.txt", revision}}, "commit", {}, target);
                  refusals.push_back(restored ? "restored" : error_message(restored.error()));
                  const auto preview = get_revision_content(*handle, "Content/Far/a.txt", revision, target);
                  refusals.push_back(preview ? "previewed" : error_message(preview.error()));
                }});
  EXPECT_EQ(*delete_as_asked("wn"), "null");
  EXPECT_EQ(refusals, std::vector<std::string>(3, "Operation cancelled: the workspace is being deleted"));
  EXPECT_FALSE(fs::exists(ws.local_path));
  EXPECT_EQ(requests_to(*a, "/api/files/" + std::to_string(repo) + "/content"), 0U);
}

// A client killed at any step of a deletion leaves the workspace (its state
// folder there), an empty folder or nothing, never a folder that is neither;
// the next deletion finishes it: the folder gone, its lock given back, the
// ledger and the settings told.
TEST_F(DeleteWorkspace, AKillAtAnyStepLeavesWhatTheNextDeletionFinishes) {
  int n = 0;
  for (const std::string step : {"file", "files", "state", "folder"}) {
    SCOPED_TRACE("killed once " + step + " removed");
    const std::string id = "wk" + std::to_string(++n);
    const auto repo = a->state().add_repository("game-" + id, std::nullopt);
    const std::string repo_id = std::to_string(repo);
    a->state().put_file(repo, "X.txt", "x");
    const Repository ws = workspace_with(id, repo_id, {});
    write_file(ws.local_path / "X.txt", "x");
    write_file(ws.local_path / "Content/Maps/Main.umap", "m");
    const state::WorkspaceTarget target{true, id};
    ASSERT_EQ(*checkout_files(*handle, {"X.txt"}, {}, target), "null");
    {
      auto s = handle->read();
      ASSERT_TRUE(state::save_config(s->dirs, s->config));
    }

    const fs::path mark = home.path() / ("stopped-" + id);
    std::vector<std::string> argv_text = {DELETE_CLIENT,          a->base_url(), token_of(alice_key), std::to_string(alice_id),
                                          "alice",                repo_id,       id,                  ws.local_path.string(),
                                          home.path().string(),   step,          mark.string()};
    const pid_t pid = testing::spawn_program(argv_text);
    ASSERT_GT(pid, 0);
    const bool stopped = testing::wait_on([&] { return fs::exists(mark); }, testing::child_ended(pid));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(stopped) << "the deletion ended before the step";
    ASSERT_TRUE(WIFSIGNALED(status));

    std::error_code ec;
    EXPECT_TRUE(!fs::exists(ws.local_path) || fs::is_directory(ws.local_path / ".quarvell") ||
                fs::is_empty(ws.local_path, ec))
        << "a folder that is neither a workspace nor gone";
    const std::string again = question(id);
    EXPECT_EQ(*delete_workspace(*handle, nullptr, id, testing::answer(again, asked_paths(again))), "null");
    EXPECT_FALSE(fs::exists(ws.local_path));
    EXPECT_TRUE(a->state().locked_paths(repo).empty());
    const auto settings = state::config_dir(handle->read()->dirs);
    ASSERT_TRUE(settings);
    EXPECT_EQ(testing::ledger_holder(files::account_ledger_file(settings, std::string("alice"), a->base_url()), repo_id,
                                     "X.txt"),
              "");
    EXPECT_TRUE(handle->read()->open_workspaces.empty());
    const auto saved = testing::disk_config(home.path()).recent_repositories;
    EXPECT_TRUE(std::none_of(saved.begin(), saved.end(), [&](const Repository& r) { return r.workspace_id == id; }));
  }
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
