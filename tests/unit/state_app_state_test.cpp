/*
 * Checks the state the application shares between threads: the order in which RwLock lets threads
 * in, account keys and sign-in, the lists of open and known workspaces, and the cancel flags of
 * transfers. Most tests call the state functions on a local AppState with no lock, then look at
 * the lists and at the copy kept in its config. The ws helper builds the repositories they open,
 * and ids reduces a list to its order. Only the RwLock tests start threads, and the first of them
 * uses wait_for_waiting to put those threads in a known order.
 */
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/wait_on.h"

namespace quarvell::state {
namespace {

// Spins until at least n threads are queued on the lock. A started thread may not have reached the
// lock yet, so the tests wait for the queue itself instead of sleeping.
void wait_for_waiting(const RwLock& lock, std::uint64_t n) {
  while (lock.waiting() < n) std::this_thread::yield();
}

TEST(RwLock, WaitingWriterGoesBeforeLaterReaders) {
  RwLock lock;
  // The readers may hold the lock at the same time, so the list needs a mutex of its own.
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(who));
  };

  lock.lock_shared();  // a reader holds the lock
  std::thread writer([&] {
    WriteGuard g(lock);
    note("writer");
  });
  wait_for_waiting(lock, 1);  // the writer waits behind the reader
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) {
    readers.emplace_back([&] {
      ReadGuard g(lock);
      note("reader");
    });
    // The count includes the writer: 2 is the writer and the first reader, and the last round
    // waits for 4.
    wait_for_waiting(lock, 2 + static_cast<std::uint64_t>(k));  // queued behind the writer
  }
  // All four threads are still queued here, so none has reached its note call.
  EXPECT_TRUE(order.empty());
  lock.unlock_shared();
  writer.join();
  for (auto& t : readers) t.join();
  // The readers all note the same word because their order among themselves is not fixed; only the
  // writer's first place is checked.
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader", "reader", "reader"}));
}

TEST(RwLock, ReadersShareTheLock) {
  RwLock lock;
  lock.lock_shared();
  // The async policy forces a thread of its own; a deferred task would not run until get and the
  // wait would never report ready.
  auto second = std::async(std::launch::async, [&] { ReadGuard g(lock); });
  // The answer has to be taken while the first read lock is still held. After the unlock, a second
  // reader that got in would prove nothing.
  const bool shared = second.wait_for(testing::kHangGuard) == std::future_status::ready;
  lock.unlock_shared();  // lets a second reader that was kept out finish either way
  second.get();
  EXPECT_TRUE(shared) << "a second reader waited for the first";
}

TEST(AccountKey, SlugsAndKeys) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://10.0.0.5:8443/", "10.0.0.5_8443"}, {"HTTPS://10.0.0.5:8443", "10.0.0.5_8443"},
      {"http://10.0.0.5:3000/api", "10.0.0.5_3000_api"}, {"  Host.Example  ", "host.example"},
      {"", "_"}, {"   ", "_"}, {"https://", "_"}, {"ftp://a_b é", "a_b__"},
      {" https://10.1.2.3:8443// ", "10.1.2.3_8443"}, {"http://a/b://c", "a_b___c"},
  };
  for (const auto& [url, slug] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(server_slug(url), slug);
  }
  EXPECT_EQ(account_key("https://Srv/", "Ann"), "srv|Ann");
  EXPECT_EQ(account_key("https://srv:1", "Ann"), "srv_1|Ann");
  // The scheme is not part of the key, so http and https on the same host and port are one
  // account. The user name, by contrast, keeps its case.
  EXPECT_EQ(account_key("HTTP://SRV:1/", "Ann"), account_key("https://srv:1", "Ann"));
  EXPECT_NE(account_key("https://srv:1", "ann"), account_key("https://srv:1", "Ann"));
}

TEST(Accounts, TokenCountsUntilItsExpiry) {
  AppState s;
  s.user = records::CurrentUser{"1", "ann", std::nullopt, "user", false};
  auto left = [](std::optional<std::int64_t> seconds) {
    return [seconds](std::string_view) { return seconds; };
  };
  EXPECT_FALSE(is_authenticated(s, left(std::nullopt)));  // a user without a token
  s.token = "t";
  EXPECT_TRUE(is_authenticated(s, left(std::nullopt)));  // no readable expiry
  EXPECT_TRUE(is_authenticated(s, left(1)));
  // Zero seconds left already counts as expired; one second is still enough.
  EXPECT_FALSE(is_authenticated(s, left(0)));
  EXPECT_FALSE(is_authenticated(s, left(-30)));
  s.user.reset();
  EXPECT_FALSE(is_authenticated(s, left(100)));
}

// The id is copied, not moved, because the name and folder below are made from it. An empty key
// lets open_workspace fill in the active account's.
Repository ws(std::string id, std::string key = "") {
  Repository r;
  r.workspace_id = id;
  r.account_key = std::move(key);
  r.workspace_name = "name-" + id;
  r.id = "1";
  r.name = "repo";
  r.server_url = "https://srv";
  r.local_path = "/w/" + id;
  return r;
}

std::vector<std::string> ids(const std::vector<Repository>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.workspace_id);
  return out;
}

TEST(Workspaces, OpenKeepsTenTabsAndTwentyKnown) {
  AppState s;  // no home folder: saves fail quietly
  s.active_account_key = "srv|ann";
  // Tabs are added at the back and dropped from the front, so 21 opens leave w12 to w21. Known
  // workspaces run the other way, newest first, and keep w21 down to w2.
  for (int k = 1; k <= 21; ++k) open_workspace(s, ws("w" + std::to_string(k)));
  ASSERT_EQ(s.open_workspaces.size(), 10u);
  EXPECT_EQ(s.open_workspaces.front().workspace_id, "w12");
  EXPECT_EQ(s.open_workspaces.back().account_key, "srv|ann");
  ASSERT_EQ(s.known_workspaces.size(), 20u);
  EXPECT_EQ(s.known_workspaces.front().workspace_id, "w21");
  EXPECT_EQ(s.known_workspaces.back().workspace_id, "w2");
  EXPECT_EQ(s.config.recent_repositories, s.known_workspaces);
  EXPECT_EQ(s.current_repo->workspace_id, "w21");
  EXPECT_EQ(s.config.global_active_tab, "w21");
  EXPECT_EQ(s.config.open_tab_ids.size(), 10u);
}

TEST(Workspaces, ReopenMovesToFrontWithNewNameAndFolder) {
  AppState s;
  open_workspace(s, ws("a"));
  // Set on the stored entry only, to show that opening the workspace again updates that entry and
  // does not replace it.
  s.known_workspaces[0].last_synced_revision = 9;
  open_workspace(s, ws("b"));
  Repository again = ws("a");
  again.workspace_name = "renamed";
  again.local_path = "";
  again.name = "ignored";
  open_workspace(s, again);
  EXPECT_EQ(ids(s.known_workspaces), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.known_workspaces[0].workspace_name, "renamed");
  EXPECT_EQ(s.known_workspaces[0].local_path, "/w/a");   // empty folder keeps the old one
  EXPECT_EQ(s.known_workspaces[0].name, "repo");         // server fields stay
  EXPECT_EQ(s.known_workspaces[0].last_synced_revision, 9);
  EXPECT_EQ(ids(s.open_workspaces), (std::vector<std::string>{"a", "b"}));  // not reopened as a tab
}

TEST(Workspaces, CloseSelectsTheLastTabOfTheSameAccount) {
  AppState s;
  s.active_account_key = "k1";
  open_workspace(s, ws("a", "k1"));
  open_workspace(s, ws("b", "k2"));
  open_workspace(s, ws("c", "k1"));
  open_workspace(s, ws("d", "k2"));
  open_workspace(s, ws("e", "k1"));
  // The last opened tab, "e", is current. "d" lies nearer but belongs to k2, so the choice falls
  // on "c", the later of the two k1 tabs left.
  close_workspace(s, "e");
  EXPECT_EQ(s.current_repo->workspace_id, "c");
  close_workspace(s, "b");  // not current: nothing else changes
  EXPECT_EQ(s.current_repo->workspace_id, "c");
  // Current is set directly, without an open, so the lists stay as they are. With "b" closed, "d"
  // is the only k2 tab.
  s.current_repo = ws("d", "k2");
  close_workspace(s, "d");
  EXPECT_FALSE(s.current_repo);  // no other tab of k2
  EXPECT_EQ(ids(s.open_workspaces), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(s.config.global_active_tab, std::nullopt);
}

// A fixed target names its tab whichever tab is current by then, and a tab
// closed since is an error, never the tab current now.
TEST(Workspaces, AFixedTargetNamesItsOwnTabOrFails) {
  AppState s;
  open_workspace(s, ws("a"));
  open_workspace(s, ws("b"));
  // Taken while "b" is current, since it was opened last.
  const WorkspaceTarget on_b = fix_current_workspace(s);
  s.current_repo = s.open_workspaces.front();  // a switch to "a"
  // The outer star opens the result and the arrow follows the workspace pointer inside it.
  EXPECT_EQ((*target_workspace(s, on_b))->workspace_id, "b");
  EXPECT_EQ((*target_workspace(s, WorkspaceTarget{}))->workspace_id, "a") << "unfixed: the tab current now";
  // A target fixed when no tab was current is not an error: it succeeds with a null pointer, which
  // callers have to check for.
  EXPECT_EQ(*target_workspace(s, WorkspaceTarget{true, std::nullopt}), nullptr) << "none was current";
  close_workspace(s, "b");
  EXPECT_EQ(target_workspace(s, on_b).error(), repository_not_found("Workspace b is no longer open"));
}

// Each transfer has a flag of its own: a Cancel raises those of the runs
// under way that it names, and a run that starts clears no other's.
TEST(WorkspaceCancels, ACancelRaisesTheRunsItNamesAndAStartClearsNoOther) {
  const auto cancels = std::make_shared<WorkspaceCancels>();
  const auto sync = WorkspaceCancels::begin(cancels, "w1", Transfer::Download);
  const auto preview = WorkspaceCancels::begin(cancels, "w1", Transfer::Preview);
  const auto other_tab = WorkspaceCancels::begin(cancels, "w2", Transfer::Download);
  struct Press {
    std::optional<std::string> workspace;
    std::optional<Transfer> kind;
    std::vector<bool> raised;  // sync, preview, other tab
  };
  // A missing workspace stands for all of them and a missing kind for every kind. A name or kind
  // with no run under way raises nothing.
  const std::vector<Press> presses = {
      {"w1", Transfer::Preview, {false, true, false}},  {"w1", std::nullopt, {true, true, false}},
      {"w2", Transfer::Download, {false, false, true}}, {std::nullopt, std::nullopt, {true, true, true}},
      {"made-up", std::nullopt, {false, false, false}}, {"w1", Transfer::Restore, {false, false, false}},
  };
  for (const Press& press : presses) {
    SCOPED_TRACE(press.workspace.value_or("every workspace"));
    cancels->cancel(press.workspace, press.kind);
    // exchange reads each flag and lowers it again, so that every row starts with all three down.
    // With a plain load, the preview flag from the first row would still be up in the third.
    EXPECT_EQ((std::vector<bool>{sync.flag()->exchange(false), preview.flag()->exchange(false),
                                 other_tab.flag()->exchange(false)}),
              press.raised);
  }
  cancels->cancel("w1", Transfer::Download);
  // Same workspace and kind as the earlier preview, and the same workspace as the cancelled
  // download, yet it begins with its own flag down.
  const auto next_preview = WorkspaceCancels::begin(cancels, "w1", Transfer::Preview);
  EXPECT_TRUE(sync.flag()->load()) << "a Cancel pressed before another run started stays";
  EXPECT_FALSE(next_preview.flag()->load());
}

TEST(Workspaces, TabKeysFollowTheActiveAccount) {
  AppState s;
  s.other_tabs = {GlobalTabEntry{"z", "k9"}};
  s.open_workspaces = {ws("a", ""), ws("b", "k1"), ws("c", "k2")};
  // With no active account only the tab without a key is listed in open_tab_ids. The global list
  // takes all three open tabs and then the one in other_tabs, four in total.
  sync_global_open_tabs(s);
  EXPECT_EQ(s.config.open_tab_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(s.config.global_open_tabs.size(), 4u);
  EXPECT_EQ(s.config.global_open_tabs.back(), (GlobalTabEntry{"z", "k9"}));
  s.active_account_key = "k1";
  // Tabs without a key count for whichever account is active, so "a" stays beside "b", while "c"
  // of k2 is left out.
  sync_global_open_tabs(s);
  EXPECT_EQ(s.config.open_tab_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.config.active_account, "k1");
}

TEST(Accounts, SessionsAndSignInMarks) {
  AppState s;
  records::CurrentUser ann{"3", "ann", std::nullopt, "admin", false};
  // Adding a session returns its key but does not make it active, so the token stays empty until
  // set_active_account.
  const std::string key = insert_account_session(s, "https://Srv/", ann, "t1");
  EXPECT_EQ(key, "srv|ann");
  EXPECT_FALSE(s.token);
  // A key with no session behind it leaves no account active.
  set_active_account(s, "nobody");
  EXPECT_FALSE(s.active_account_key);
  set_active_account(s, key);
  EXPECT_EQ(s.token, "t1");
  EXPECT_TRUE(is_authenticated(s, [](std::string_view) { return std::nullopt; }));
  EXPECT_FALSE(is_authenticated(s, [](std::string_view) { return std::optional<std::int64_t>(0); }));
  drop_active_session(s);
  EXPECT_TRUE(s.accounts.empty());
  EXPECT_FALSE(s.user);

  AppConfig c;
  mark_account_signed_in(c, "https://srv", "ann");
  // The same account in another spelling: the entry is found by its key and updated, and the
  // newest spelling of the address is kept.
  mark_account_signed_in(c, "HTTPS://SRV/", "ann");
  ASSERT_EQ(c.accounts.size(), 1u);
  EXPECT_EQ(c.accounts[0].server_url, "HTTPS://SRV/");
  c.accounts.push_back(c.accounts[0]);
  // With two entries of one key, only the first is marked signed out.
  mark_account_signed_out(c.accounts, "srv|ann");
  EXPECT_FALSE(c.accounts[0].signed_in);
  EXPECT_TRUE(c.accounts[1].signed_in);
}

TEST(SharedState, GuardsGiveAccessUnderTheLock) {
  SharedAppState shared{AppState{}};
  { shared.write()->token = "x"; }
  // The write guard above is gone by the end of its statement; were it still held, this read would
  // wait for it.
  EXPECT_EQ(shared.read()->token, "x");
}

}  // namespace
}  // namespace quarvell::state
