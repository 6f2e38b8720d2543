// A call that names a workspace acts as the account that workspace belongs
// to, whichever account is active: its locks, commits and downloads are
// that account's, and a workspace whose account is not signed in is refused,
// never run as another. Through the dispatch, against the server test double
// over loopback HTTP, with two accounts of one server signed in.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/workspace_test_support.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/workspace_session.h"
#include "fake_server/fake_server.h"
#include "files/checkouts.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "platform/keychain/memory_keychain.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace quarvell {
namespace {

using fake_server::FakeServer;
using nlohmann::json;
using testing::TempWorkspace;

struct Answer {
  bool ok = false;
  std::string text;
};

// alice's workspace is open as a tab; bob signed in after her on the same
// server and is the active account, his own workspace the current tab.
class WorkspaceAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::start({.transport = fake_server::Transport::Http});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    auto& st = server->state();
    const std::int64_t alice = st.add_user({.username = "alice", .password = "pw"});
    const std::int64_t bob = st.add_user({.username = "bob", .password = "pw"});
    repo = st.add_repository("game", std::nullopt);
    st.put_file(repo, "Door.txt", "door one");
    alice_token = st.mint_token(alice, st.now() + 86400);
    bob_token = st.mint_token(bob, st.now() + 86400);

    state::AppState s;
    s.dirs = state::UserDirs::with_home(home.path());
    s.config = state::default_config(s.dirs);
    s.keychain = keychain;
    s.http = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    s.config.default_server_url = server->base_url();
    s.config.default_username = "bob";
    alice_key = state::insert_account_session(
        s, server->base_url(), records::CurrentUser{std::to_string(alice), "alice", std::nullopt, "user", false},
        alice_token);
    bob_key = state::insert_account_session(
        s, server->base_url(), records::CurrentUser{std::to_string(bob), "bob", std::nullopt, "user", false},
        bob_token);
    s.open_workspaces.push_back(tab("ws-alice", alice_key, alices.root()));
    s.open_workspaces.push_back(tab("ws-bob", bob_key, bobs.root()));
    state::set_active_account(s, bob_key);
    s.current_repo = s.open_workspaces.back();
    handle = std::make_shared<state::SharedAppState>(std::move(s));
    bind(alices, "ws-alice", "alice");
    bind(bobs, "ws-bob", "bob");
  }

  records::Repository tab(const std::string& id, const std::string& account, const std::filesystem::path& root) {
    records::Repository r;
    r.workspace_id = id;
    r.account_key = account;
    r.id = std::to_string(repo);
    r.name = "game";
    r.server_url = server->base_url();
    r.local_path = root;
    return r;
  }

  void bind(TempWorkspace& ws, const std::string& id, const std::string& owner) {
    ws.write(".quarvell/config.toml", workspace::new_workspace_config_text(
                                          {std::to_string(repo), "game", server->base_url(), id, "main", owner}));
  }

  Answer call(std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    app::CommandContext context;
    context.state = handle;
    EXPECT_TRUE(app::invoke_handler(context, name, args, reply, pool)) << name;
    return future.get();
  }

  // The bearer token of each request the server got from the `from`-th on.
  std::vector<std::string> tokens_since(std::size_t from) {
    std::vector<std::string> out;
    const auto requests = server->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto auth = requests[i].header("Authorization");
      out.push_back(auth && auth->starts_with("Bearer ") ? auth->substr(7) : std::string("(none)"));
    }
    return out;
  }

  // Runs one call and checks that every request it made carried alice's token.
  Answer as_alice(std::string_view name, const std::string& args) {
    const std::size_t before = server->requests().size();
    Answer answer = call(name, args);
    const std::vector<std::string> tokens = tokens_since(before);
    EXPECT_FALSE(tokens.empty()) << name << " asked the server nothing";
    for (const std::string& token : tokens)
      EXPECT_EQ(token == alice_token ? "alice" : token == bob_token ? "bob" : token, "alice") << name;
    return answer;
  }

  std::unique_ptr<FakeServer> server;
  std::int64_t repo = 0;
  std::string alice_token;
  std::string bob_token;
  std::string alice_key;
  std::string bob_key;
  testing::TempDir home;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  TempWorkspace alices;
  TempWorkspace bobs;
  state::AppStateHandle handle;
  app::TaskPool pool;
};

TEST_F(WorkspaceAccounts, ACallNamingAnotherAccountsWorkspaceSyncsLocksAndCommitsAsThatAccount) {
  const Answer synced = as_alice("sync_files", R"({"workspaceId":"ws-alice"})");
  ASSERT_TRUE(synced.ok) << synced.text;
  EXPECT_EQ(alices.read("Door.txt"), "door one");

  const Answer out = as_alice("checkout_files", R"({"paths":["Door.txt"],"workspaceId":"ws-alice"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(files::load_checkouts(alices.root(), "ws-alice").contains("Door.txt"));
  // The lock is alice's: hers in her workspace, another user's in bob's.
  auto owned = [&](const std::string& workspace) {
    const Answer locks = call("get_locks", R"({"workspaceId":")" + workspace + R"("})");
    EXPECT_TRUE(locks.ok) << locks.text;
    const json rows = json::parse(locks.text);
    EXPECT_EQ(rows.size(), 1U) << locks.text;
    return !rows.empty() && rows[0]["is_owned"].get<bool>();
  };
  EXPECT_TRUE(owned("ws-alice"));
  EXPECT_FALSE(owned("ws-bob"));

  alices.write("Door.txt", "door two");
  const Answer in =
      as_alice("checkin_files", R"({"paths":["Door.txt"],"message":"Door","deletePaths":[],"workspaceId":"ws-alice"})");
  ASSERT_TRUE(in.ok) << in.text;
  EXPECT_EQ(server->state().content(repo, "Door.txt"), "door two");
  const Answer history = call("get_file_history", R"({"path":"Door.txt","workspaceId":"ws-alice"})");
  ASSERT_TRUE(history.ok) << history.text;
  EXPECT_NE(history.text.find(R"("alice")"), std::string::npos) << history.text;
  EXPECT_EQ(history.text.find(R"("bob")"), std::string::npos) << history.text;
}

// alice's token is about to expire while bob is the active account: a call
// on her workspace renews her token before anything else and sends only the
// new one; the new token is hers alone (her session and her keychain item),
// and bob's session, the active one, is left as it was.
TEST_F(WorkspaceAccounts, ACallOnAnotherAccountsWorkspaceRenewsThatAccountsExpiringTokenAndKeepsItForThatAccount) {
  struct Case {
    std::string name;
    std::function<bool()> run;
  };
  const auto dispatched = [&](std::string name, std::string args) {
    return Case{name, [this, name, args] {
                  const Answer answer = call(name, args);
                  EXPECT_TRUE(answer.ok) << answer.text;
                  return answer.ok;
                }};
  };
  const std::vector<Case> cases = {
      dispatched("sync_files", R"({"workspaceId":"ws-alice"})"),
      dispatched("check_pending_sync", R"({"workspaceId":"ws-alice"})"),
      dispatched("get_repository_history", R"({"workspaceId":"ws-alice"})"),
      dispatched("checkout_files", R"({"paths":["Door.txt"],"workspaceId":"ws-alice"})"),
      dispatched("get_locks", R"({"workspaceId":"ws-alice"})"),
      {"checkin_files",
       [&] {
         alices.write("Door.txt", "door two");
         const Answer answer = call(
             "checkin_files", R"({"paths":["Door.txt"],"message":"Door","deletePaths":[],"workspaceId":"ws-alice"})");
         EXPECT_TRUE(answer.ok) << answer.text;
         return answer.ok;
       }},
      {"the engine plug-in's read of the server's state",
       [&] {
         const auto states = commands::workspace_server_states(*handle, alices.root(), std::to_string(repo), {"Door.txt"});
         EXPECT_TRUE(states) << (states ? "" : states.error().detail);
         return states.has_value();
       }},
  };
  const platform::KeychainItem alice_item{state::server_slug(server->base_url()), "alice"};
  const platform::KeychainItem bob_item{state::server_slug(server->base_url()), "bob"};
  auto& st = server->state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expiring = st.mint_token(*st.user_id("alice"), st.now() + 60);
    handle->write()->accounts.at(alice_key).token = expiring;
    const int writes_before = keychain->writes();
    const std::size_t before = server->requests().size();
    ASSERT_TRUE(c.run());

    const std::string renewed = handle->read()->accounts.at(alice_key).token;
    EXPECT_NE(renewed, expiring) << "alice's token was not renewed";
    const auto requests = server->requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_EQ(requests[before].target, "/api/auth/refresh");
    const auto whose = [&](const std::string& token) -> std::string {
      if (token == renewed) return "alice's new token";
      if (token == expiring) return "alice's old token";
      return token == bob_token ? "bob's token" : token;
    };
    const std::vector<std::string> tokens = tokens_since(before);
    EXPECT_EQ(whose(tokens.front()), "alice's old token") << "the renewal sends the token it renews";
    for (std::size_t i = 1; i < tokens.size(); ++i)
      EXPECT_EQ(whose(tokens[i]), "alice's new token") << requests[before + i].target;
    EXPECT_EQ(keychain->secret(alice_item), renewed);
    EXPECT_EQ(keychain->secret(bob_item), std::nullopt);
    EXPECT_EQ(keychain->writes(), writes_before + 1) << "one store, of alice's new token";
    const auto s = handle->read();
    EXPECT_EQ(s->active_account_key, bob_key);
    EXPECT_EQ(s->token, bob_token);
    EXPECT_EQ(s->accounts.at(bob_key).token, bob_token);
  }
  EXPECT_EQ(server->state().content(repo, "Door.txt"), "door two");
}

// Signed out, alice's workspace is refused with the text that asks her to
// sign in again, before anything reaches the server; bob's token is never
// offered for it, and the ownership refusal of an open cannot be gone round.
TEST_F(WorkspaceAccounts, AWorkspaceWhoseAccountIsNotSignedInIsRefusedAndNeverRunAsTheActiveOne) {
  handle->write()->accounts.erase(alice_key);
  const std::string refusal = R"({"code":"ACCOUNT_REAUTH_REQUIRED","error":"Account 'alice' on )" + server->base_url() +
                              R"( must sign in again","server_url":")" + server->base_url() +
                              R"(","username":"alice"})";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"sync_files", R"({"workspaceId":"ws-alice"})"},
      {"check_pending_sync", R"({"workspaceId":"ws-alice"})"},
      {"checkout_files", R"({"paths":["Door.txt"],"workspaceId":"ws-alice"})"},
      {"revert_files", R"({"paths":["Door.txt"],"workspaceId":"ws-alice"})"},
      {"checkin_files", R"({"paths":["Door.txt"],"message":"m","deletePaths":[],"workspaceId":"ws-alice"})"},
      {"get_locks", R"({"workspaceId":"ws-alice"})"},
      {"release_lock", R"({"path":"Door.txt","workspaceId":"ws-alice"})"},
      {"get_repository_history", R"({"workspaceId":"ws-alice"})"},
      {"get_file_history", R"({"path":"Door.txt","workspaceId":"ws-alice"})"},
  };
  alices.write("Door.txt", "door two");
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    const std::size_t before = server->requests().size();
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, refusal);
    EXPECT_TRUE(tokens_since(before).empty()) << "the server was asked as " << tokens_since(before).front();
  }
  EXPECT_EQ(server->state().lock_count(repo), 0U);
  EXPECT_EQ(server->state().content(repo, "Door.txt"), "door one");
  // bob's own workspace is his as ever.
  EXPECT_TRUE(call("get_locks", R"({"workspaceId":"ws-bob"})").ok);
}

}  // namespace
}  // namespace quarvell
