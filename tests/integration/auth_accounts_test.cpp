// Sign-in, accounts, restore and the token refresh before commands, against
// the server test double over loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../unit/auth_test_support.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "api/token_claims.h"
#include "commands/accounts.h"
#include "commands/auth.h"
#include "commands/helpers.h"
#include "fake_server/fake_server.h"
#include "state/account_key.h"

namespace quarvell::commands {
namespace {

using namespace std::chrono_literals;
using fake_server::FakeServer;

std::unique_ptr<FakeServer> start_server() {
  auto server = FakeServer::start({.transport = fake_server::Transport::Http});
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

class AuthFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    a->state().add_user({.username = "alice", .password = "pw-a"});
    b->state().add_user({.username = "alice", .password = "pw-b", .role = "admin"});
    handle = fresh_state();
  }
  state::AppStateHandle fresh_state() {
    auto h = testing::make_state(home.path());
    auto loaded = state::load_config(h->read()->dirs);
    auto s = h->write();
    if (loaded) s->config = *loaded;
    s->http = engine;
    return h;
  }
  int count(FakeServer& server, const std::string& target) {
    int n = 0;
    for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  testing::TempDir home;
  testing::KeychainScope keychain;
  testing::LogCapture log;
  std::shared_ptr<api::HttpEngine> engine;
  std::unique_ptr<FakeServer> a = start_server();
  std::unique_ptr<FakeServer> b = start_server();
  state::AppStateHandle handle;
};

TEST_F(AuthFlow, ServerSpellingOfTheUserNameIsOneAccountAcrossARestart) {
  const auto id = *a->state().user_id("alice");
  const std::string token = a->state().mint_token(id, a->state().now() + 86400 * 30);
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/login", .kind = fake_server::FaultKind::Status,
                .status = 200,
                .body = R"({"token":")" + token + R"(","user":{"id":)" + std::to_string(id) +
                        R"(,"username":"alice","email":null,"role":"user"}})",
                .times = 1});
  auto reply = login(*handle, a->base_url(), "Alice", "pw-a");
  ASSERT_TRUE(reply) << error_message(reply.error());
  EXPECT_EQ(*reply, R"({"id":")" + std::to_string(id) + R"(","username":"alice","email":null,"role":"user","must_change_password":false})");
  {
    auto s = handle->read();
    EXPECT_EQ(s->config.default_username, "alice");
    ASSERT_EQ(s->config.accounts.size(), 1u);
    EXPECT_EQ(s->config.accounts[0].username, "alice");
  }
  EXPECT_EQ(keychain.keychain->secret({state::server_slug(a->base_url()), "alice"}), token);

  auto restarted = fresh_state();
  auto restored = try_restore_auth(*restarted);
  ASSERT_TRUE(restored);
  EXPECT_NE(restored->find(R"("username":"alice")"), std::string::npos) << *restored;
  EXPECT_EQ(*list_accounts(*restarted), "[{\"key\":\"" + state::account_key(a->base_url(), "alice") +
                                            "\",\"server_url\":\"" + a->base_url() +
                                            "\",\"username\":\"alice\",\"display_name\":\"\",\"signed_in\":true,"
                                            "\"active\":true,\"open_tabs\":0}]");
}

TEST_F(AuthFlow, OneUserNameOnTwoServersStaysTwoAccounts) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  const std::string key_a = state::account_key(a->base_url(), "alice");
  const std::string key_b = state::account_key(b->base_url(), "alice");
  EXPECT_EQ(*check_auth(*handle), "true");
  EXPECT_EQ(handle->read()->active_account_key, key_b);
  EXPECT_TRUE(require_admin(*handle)) << "b's user is an admin";

  EXPECT_EQ(*activate_account(*handle, key_a), "null");
  EXPECT_EQ(require_admin(*handle).error().kind, ErrorKind::ServerError);
  auto client = authed_client(*handle);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), a->base_url());
  EXPECT_TRUE(a->state().token_valid(*client->token()));

  // Signing out a's alice keeps b's alice, its session and its token.
  ASSERT_TRUE(sign_out_account(*handle, key_a));
  EXPECT_EQ(handle->read()->active_account_key, key_b);
  EXPECT_FALSE(keychain.keychain->secret({state::server_slug(a->base_url()), "alice"}));
  EXPECT_TRUE(keychain.keychain->secret({state::server_slug(b->base_url()), "alice"}));
  const auto reauth = activate_account(*handle, key_a);
  ASSERT_FALSE(reauth);
  EXPECT_EQ(reauth.error(), AppError::account_reauth_required(a->base_url(), "alice"));
  ASSERT_TRUE(forget_account(*handle, key_a));
  EXPECT_EQ(handle->read()->config.accounts.size(), 1u);

  // A password change signs b's account out and activates nobody.
  const auto changed = change_password(*handle, "pw-b", "pw-b-second");
  ASSERT_TRUE(changed) << error_message(changed.error()) << " " << handle->read()->config.default_server_url;
  EXPECT_EQ(*check_auth(*handle), "false");
  EXPECT_EQ(*get_current_user(*handle), "null");
  EXPECT_EQ(b->state().password_of("alice"), "pw-b-second");
  EXPECT_FALSE(handle->read()->config.accounts.at(0).signed_in);
  EXPECT_EQ(*logout(*handle), "null");
}

TEST_F(AuthFlow, WrongPasswordStoresNothing) {
  const auto refused = login(*handle, a->base_url(), "alice", "nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotAuthenticated);
  EXPECT_TRUE(handle->read()->accounts.empty());
  EXPECT_EQ(keychain.keychain->size(), 0u);
}

TEST_F(AuthFlow, ProactiveRefreshWindowEndsAt1799Seconds) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const auto id = *a->state().user_id("alice");
  // The double refuses an expired token, so that one is sent and kept.
  struct Case {
    int left;
    bool sent;
    bool renewed;
  };
  for (const auto& [left, sent, renewed] : {Case{1800, false, false}, Case{1799, true, true}, Case{-60, true, false}}) {
    const std::string token = a->state().mint_token(id, api::unix_now() + left);
    {
      auto s = handle->write();
      s->token = token;
      s->accounts.begin()->second.token = token;
    }
    a->clear_requests();
    auto client = authed_client(*handle);
    ASSERT_TRUE(client);
    EXPECT_EQ(count(*a, "/api/auth/refresh"), sent ? 1 : 0) << left;
    EXPECT_EQ(*client->token() != token, renewed) << left;
    EXPECT_EQ(handle->read()->accounts.begin()->second.token, *client->token());
  }
}

TEST_F(AuthFlow, NoLockIsHeldWhileARefreshWaitsOnTheServer) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string token = a->state().mint_token(*a->state().user_id("alice"), api::unix_now() + 60);
  {
    auto s = handle->write();
    s->token = token;
    s->accounts.begin()->second.token = token;
  }
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Delay,
                .delay = 1500ms, .times = 1});
  auto guarded = std::async(std::launch::async, [&] { return authed_client(*handle); });
  std::this_thread::sleep_for(300ms);
  const auto before_writer = std::chrono::steady_clock::now();
  handle->write()->config.theme = "light";  // a concurrent writer
  EXPECT_LT(std::chrono::steady_clock::now() - before_writer, 1s);
  EXPECT_EQ(guarded.wait_for(0ms), std::future_status::timeout) << "the refresh is still on the wire";
  ASSERT_TRUE(guarded.get());
}

TEST_F(AuthFlow, RefreshRacingWithLogoutAnswersFalse) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Delay,
                .delay = 800ms, .times = 1});
  auto refreshed = std::async(std::launch::async, [&] { return refresh_token(*handle); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(logout(*handle));
  const int writes_before = keychain.keychain->writes();
  EXPECT_EQ(refreshed.get(), "false");
  EXPECT_TRUE(log.has(spdlog::level::info, "refresh_token: account signed out mid-refresh, discarding token"));
  EXPECT_EQ(keychain.keychain->writes(), writes_before);
}

TEST_F(AuthFlow, RestoreSignsOutOnlyRejectedAccounts) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  a->state().revoke_tokens(*a->state().user_id("alice"));
  b->add_fault({.method = "GET", .path_pattern = "/api/repositories", .kind = fake_server::FaultKind::Status,
                .status = 503, .times = 1});
  auto restarted = fresh_state();
  auto restored = try_restore_auth(*restarted);
  ASSERT_TRUE(restored);
  EXPECT_NE(*restored, "null");
  auto s = restarted->read();
  EXPECT_EQ(s->accounts.size(), 1u);
  EXPECT_EQ(s->active_account_key, state::account_key(b->base_url(), "alice"));
  EXPECT_TRUE(log.mentions("Could not validate token for 'alice' (server unreachable?)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Token rejected (401) for 'alice' - needs re-login"));
  EXPECT_FALSE(keychain.keychain->secret({state::server_slug(a->base_url()), "alice"}));
}

}  // namespace
}  // namespace quarvell::commands
