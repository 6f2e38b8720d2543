// Sign-in, accounts, restore and the token refresh before commands, against
// the server test double over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../unit/auth_test_support.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "api/token_claims.h"
#include "commands/accounts.h"
#include "commands/auth.h"
#include "commands/helpers.h"
#include "commands/settings.h"
#include "fake_server/fake_server.h"
#include "records/json_writer.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "support/wait_on.h"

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
    auto h = testing::make_state(home.path(), keychain);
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
  // Until the double has received a request for `target` (it is logged
  // before a fault holds its answer), so the test acts while the request is
  // surely on the wire, however slow the machine.
  void wait_until_received(FakeServer& server, const std::string& target) {
    ASSERT_TRUE(testing::eventually([&] { return count(server, target) > 0; })) << target << " never reached the server";
  }
  // A token the server accepts, left in the account's keychain item by an
  // earlier run.
  std::string keep_in_keychain(FakeServer& server, const std::string& user, std::optional<std::int64_t> exp) {
    const std::string token = server.state().mint_token(*server.state().user_id(user), exp);
    EXPECT_TRUE(keychain->set_secret({state::server_slug(server.base_url()), user}, token));
    return token;
  }
  // Settings naming `user` on `server` as the default account.
  state::AppConfig settings_of(FakeServer& server, const std::string& user) {
    state::AppConfig config = state::default_config(handle->read()->dirs);
    config.default_server_url = server.base_url();
    config.default_username = user;
    return config;
  }
  // The settings an earlier run saved; the state starts afresh from them.
  void earlier_run(const state::AppConfig& config) {
    ASSERT_TRUE(state::save_config(handle->read()->dirs, config));
    handle = fresh_state();
  }
  std::optional<std::string> session_token(const std::string& key) {
    auto s = handle->read();
    const auto it = s->accounts.find(key);
    return it == s->accounts.end() ? std::nullopt : std::optional(it->second.token);
  }
  testing::TempDir home;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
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
  EXPECT_EQ(keychain->secret({state::server_slug(a->base_url()), "alice"}), token);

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
  EXPECT_TRUE(require_admin(*handle, {})) << "b's user is an admin";

  EXPECT_EQ(*activate_account(*handle, key_a), "null");
  EXPECT_EQ(require_admin(*handle, {}).error().kind, ErrorKind::ServerError);
  auto client = authed_client(*handle, {});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), a->base_url());
  EXPECT_TRUE(a->state().token_valid(*client->token()));

  // Signing out a's alice keeps b's alice, its session and its token.
  ASSERT_TRUE(sign_out_account(*handle, key_a));
  EXPECT_EQ(handle->read()->active_account_key, key_b);
  EXPECT_FALSE(keychain->secret({state::server_slug(a->base_url()), "alice"}));
  EXPECT_TRUE(keychain->secret({state::server_slug(b->base_url()), "alice"}));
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

// The plaintext token is the default account's; a key that only shares its
// user name names another account and must not take the token with it.
TEST_F(AuthFlow, SigningOutOrForgettingAnUnknownKeyKeepsTheActiveAccountsSavedToken) {
  keychain->set_unavailable("no secret service on this bus");
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string token = *handle->read()->token;
  ASSERT_EQ(testing::disk_config(home.path()).auth_token, token);
  for (const char* other : {"other.example|alice", "|alice", "alice"}) {
    ASSERT_TRUE(sign_out_account(*handle, other)) << other;
    ASSERT_TRUE(forget_account(*handle, other)) << other;
    EXPECT_EQ(testing::disk_config(home.path()).auth_token, token) << other;
    EXPECT_EQ(handle->read()->config.auth_token, token) << other;
  }
  auto restarted = fresh_state();
  ASSERT_TRUE(try_restore_auth(*restarted));
  EXPECT_EQ(*check_auth(*restarted), "true") << "the session is back after a restart";
}

// Settings that cannot be written: every sign-in change answers with the
// failure, and what the client holds stays what the next start would find.
class UnwritableSettings : public AuthFlow {
 protected:
  std::filesystem::path config_dir() const { return *state::config_dir(state::UserDirs::with_home(home.path())); }
  // A file where the settings folder is: nothing can be written there.
  void block() {
    std::filesystem::create_directories(config_dir());
    std::filesystem::rename(config_dir(), moved());
    std::ofstream(config_dir()) << "not a folder";
  }
  void unblock() {
    std::filesystem::remove(config_dir());
    std::filesystem::rename(moved(), config_dir());
  }
  std::filesystem::path moved() const { return home.path() / "settings-away"; }
};

TEST_F(UnwritableSettings, SignOutLogoutAndForgetFailAndTheSessionStays) {
  keychain->set_unavailable("no secret service on this bus");
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string key = state::account_key(a->base_url(), "alice");
  const std::string token = *handle->read()->token;
  block();
  const std::vector<std::pair<std::string, std::function<Result<std::string>()>>> changes = {
      {"logout", [&] { return logout(*handle); }},
      {"sign_out_account", [&] { return sign_out_account(*handle, key); }},
      {"forget_account", [&] { return forget_account(*handle, key); }},
  };
  for (const auto& [name, change] : changes) {
    const Result<std::string> answer = change();
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().kind, ErrorKind::FileError) << name;
    EXPECT_EQ(*check_auth(*handle), "true") << name;
    EXPECT_EQ(handle->read()->active_account_key, key) << name;
    EXPECT_EQ(handle->read()->config.auth_token, token) << name;
    EXPECT_TRUE(handle->read()->config.accounts.at(0).signed_in) << name;
  }
  unblock();
  auto restarted = fresh_state();
  ASSERT_TRUE(try_restore_auth(*restarted));
  EXPECT_EQ(*check_auth(*restarted), "true");
}

TEST_F(UnwritableSettings, SignInAndRenewalFailAndChangeNothingInMemory) {
  keychain->set_unavailable("no secret service on this bus");
  block();
  const auto signed_in = login(*handle, a->base_url(), "alice", "pw-a");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().kind, ErrorKind::FileError);
  EXPECT_EQ(*check_auth(*handle), "false");
  EXPECT_TRUE(handle->read()->accounts.empty());

  unblock();
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string token = *handle->read()->token;
  block();
  const auto renewed = refresh_token(*handle);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().kind, ErrorKind::ConfigError);
  EXPECT_EQ(handle->read()->token, token) << "the session keeps the token the next start would restore";
  unblock();
  EXPECT_EQ(testing::disk_config(home.path()).auth_token, token);
}

TEST_F(AuthFlow, EverySpellingOfOneServerIsOneAccountOneSettingsFileAndNoCredentialsAreKept) {
  const std::string port = std::to_string(a->port());
  const std::string key = state::account_key(a->base_url(), "alice");
  for (const std::string& spelling :
       {"http://127.1:" + port, "http://0x7f.1:" + port, "http://2130706433:" + port, "HTTP://127.0.0.1:" + port + "/",
        "http://127.0.0.1:000" + port, "http://bob:secret@127.0.0.1:" + port}) {
    SCOPED_TRACE(spelling);
    const auto signed_in = login(*handle, spelling, "alice", "pw-a");
    ASSERT_TRUE(signed_in) << error_message(signed_in.error());
    auto s = handle->read();
    EXPECT_EQ(s->active_account_key, key);
    ASSERT_EQ(s->accounts.size(), 1u);
    EXPECT_EQ(s->accounts.begin()->second.server_url, a->base_url());
    ASSERT_EQ(s->config.accounts.size(), 1u);
    EXPECT_EQ(s->config.default_server_url, a->base_url());
  }
  EXPECT_EQ(keychain->size(), 1u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(*state::config_dir(handle->read()->dirs))) {
    files.push_back(e.path().filename().string());
    std::ifstream in(e.path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text.find("secret"), std::string::npos) << e.path();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config.toml", "config_127.0.0.1_" + port + "_alice.toml"}));

  // A refused sign-in names the address without its password.
  const auto refused = login(*handle, "http://bob:secret@127.0.0.1:" + port, "alice", "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(serialize_error(refused.error()).find("secret"), std::string::npos);
  const auto bad_address = login(*handle, "ftp://bob:secret@127.0.0.1:" + port, "alice", "pw-a");
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().kind, ErrorKind::NetworkError);
  EXPECT_EQ(serialize_error(bad_address.error()).find("secret"), std::string::npos);
}

// A server's user names of 300 characters, alike but for their last: each
// signs in, keeps a settings file of its own under a name the system takes,
// and comes back after a restart.
TEST_F(AuthFlow, AUserNameTooLongForAFileNameSignsInAndComesBackAfterARestart) {
  const std::string first = std::string(299, 'n') + "1";
  const std::string second = std::string(299, 'n') + "2";
  for (const std::string& user : {first, second}) a->state().add_user({.username = user, .password = "pw-long"});
  for (const std::string& user : {first, second}) {
    const auto signed_in = login(*handle, a->base_url(), user, "pw-long");
    ASSERT_TRUE(signed_in) << error_message(signed_in.error());
  }
  const state::UserDirs dirs = handle->read()->dirs;
  const auto first_file = state::scoped_config_path(dirs, a->base_url(), first);
  const auto second_file = state::scoped_config_path(dirs, a->base_url(), second);
  ASSERT_TRUE(first_file && second_file);
  EXPECT_NE(*first_file, *second_file);
  for (const auto& file : {*first_file, *second_file}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_LE(file.filename().native().size(), 255u);
  }

  auto restarted = fresh_state();
  const auto restored = try_restore_auth(*restarted);
  ASSERT_TRUE(restored) << error_message(restored.error());
  EXPECT_NE(restored->find(R"("username":")" + second + "\""), std::string::npos) << *restored;
  auto s = restarted->read();
  EXPECT_EQ(s->accounts.size(), 2u);
  EXPECT_EQ(s->config.default_username, second);
  for (const auto& [file, user] : {std::pair{*first_file, first}, std::pair{*second_file, second}}) {
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find(user), std::string::npos) << file;
  }
}

TEST_F(AuthFlow, ActivatingAnAccountWhoseWorkspaceFolderIsNotUtf8FailsInsteadOfReplyingBadText) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string key_a = state::account_key(a->base_url(), "alice");
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  {
    auto s = handle->write();
    state::Repository workspace;
    workspace.workspace_id = "w1";
    workspace.name = "Game";
    workspace.server_url = a->base_url();
    workspace.account_key = key_a;
    workspace.local_path = std::string("/w/caf\xe9");
    s->open_workspaces.push_back(workspace);
  }
  const auto activated = activate_account(*handle, key_a);
  ASSERT_FALSE(activated) << *activated;
  EXPECT_EQ(activated.error().detail, "path contains invalid UTF-8 characters");
}

TEST_F(AuthFlow, WrongPasswordStoresNothing) {
  const auto refused = login(*handle, a->base_url(), "alice", "nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotAuthenticated);
  EXPECT_TRUE(handle->read()->accounts.empty());
  EXPECT_EQ(keychain->size(), 0u);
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
    auto client = authed_client(*handle, {});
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
  // The refresh is held at the server until the writer has written: a lock
  // held across it would keep the writer waiting until the hold's end.
  testing::Gate written;
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = written.hold()});
  auto guarded = std::async(std::launch::async, [&] { return authed_client(*handle, {}); });
  wait_until_received(*a, "/api/auth/refresh");
  handle->write()->config.theme = "light";  // a concurrent writer
  EXPECT_EQ(guarded.wait_for(0ms), std::future_status::timeout) << "the refresh is still on the wire";
  written.open();
  ASSERT_TRUE(guarded.get());
}

TEST_F(AuthFlow, ProactiveRefreshKeepsNothingForAnAccountSignedOutMeanwhile) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string expiring = a->state().mint_token(*a->state().user_id("alice"), api::unix_now() + 60);
  {
    auto s = handle->write();
    s->token = expiring;
    s->accounts.begin()->second.token = expiring;
  }
  testing::Gate signed_out;
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = signed_out.hold()});
  auto guarded = std::async(std::launch::async, [&] { return authed_client(*handle, {}); });
  wait_until_received(*a, "/api/auth/refresh");
  ASSERT_TRUE(logout(*handle));
  const int writes_before = keychain->writes();
  signed_out.open();
  EXPECT_EQ(guarded.get().error().kind, ErrorKind::NotAuthenticated);
  EXPECT_TRUE(log.has(spdlog::level::info, "persist_refreshed_token: 'alice' signed out mid-refresh, discarding token"));
  EXPECT_EQ(keychain->writes(), writes_before);
  EXPECT_TRUE(handle->read()->accounts.empty());

  // Without a user name in the settings nothing is renewed, not even an
  // expired token.
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string expired = a->state().mint_token(*a->state().user_id("alice"), api::unix_now() - 60);
  {
    auto s = handle->write();
    s->token = expired;
    s->config.default_username.clear();
  }
  a->clear_requests();
  ASSERT_TRUE(authed_client(*handle, {}));
  EXPECT_EQ(count(*a, "/api/auth/refresh"), 0);
}

TEST_F(AuthFlow, RefusedPasswordChangeKeepsTheSession) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const auto refused = change_password(*handle, "not-my-password", "a-new-password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotAuthenticated);
  EXPECT_EQ(*check_auth(*handle), "true");
  EXPECT_TRUE(keychain->secret({state::server_slug(a->base_url()), "alice"}));
  EXPECT_TRUE(handle->read()->config.accounts.at(0).signed_in);
  EXPECT_EQ(a->state().password_of("alice"), "pw-a");
}

TEST_F(AuthFlow, RefreshRacingWithLogoutAnswersFalse) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  testing::Gate signed_out;
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = signed_out.hold()});
  auto refreshed = std::async(std::launch::async, [&] { return refresh_token(*handle); });
  wait_until_received(*a, "/api/auth/refresh");
  ASSERT_TRUE(logout(*handle));
  const int writes_before = keychain->writes();
  signed_out.open();
  EXPECT_EQ(refreshed.get(), "false");
  EXPECT_TRUE(log.has(spdlog::level::info, "refresh_token: account signed out mid-refresh, discarding token"));
  EXPECT_EQ(keychain->writes(), writes_before);
}

TEST_F(AuthFlow, PasswordChangeSignsOutItsOwnAccountWhenAnotherIsActivatedMeanwhile) {
  const std::string key_a = state::account_key(a->base_url(), "alice");
  const std::string key_b = state::account_key(b->base_url(), "alice");
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const auto workspace = [](std::string id, std::string key, std::string server) {
    state::Repository r;
    r.workspace_id = std::move(id);
    r.account_key = std::move(key);
    r.server_url = std::move(server);
    return r;
  };
  handle->write()->open_workspaces = {workspace("wa", key_a, a->base_url()), workspace("wb", key_b, b->base_url())};
  testing::Gate activated;
  a->add_fault({.method = "POST", .path_pattern = "/api/auth/change-password", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = activated.hold()});
  auto changed = std::async(std::launch::async, [&] { return change_password(*handle, "pw-a", "pw-a-second"); });
  wait_until_received(*a, "/api/auth/change-password");
  ASSERT_TRUE(activate_account(*handle, key_b));
  activated.open();
  const auto reply = changed.get();
  ASSERT_TRUE(reply) << error_message(reply.error());
  EXPECT_EQ(a->state().password_of("alice"), "pw-a-second");

  EXPECT_EQ(*check_auth(*handle), "true");
  const auto signed_in = [](const state::AppConfig& config, const std::string& key) {
    for (const auto& e : config.accounts) {
      if (state::account_key(e.server_url, e.username) == key) return e.signed_in;
    }
    ADD_FAILURE() << key << " is not listed";
    return false;
  };
  {
    auto s = handle->read();
    EXPECT_EQ(s->active_account_key, key_b);
    EXPECT_FALSE(s->accounts.contains(key_a));
    ASSERT_TRUE(s->accounts.contains(key_b));
    EXPECT_EQ(s->token, s->accounts.at(key_b).token);
    ASSERT_EQ(s->open_workspaces.size(), 1u);
    EXPECT_EQ(s->open_workspaces[0].workspace_id, "wb");
    ASSERT_TRUE(s->current_repo);
    EXPECT_EQ(s->current_repo->workspace_id, "wb");
    EXPECT_FALSE(signed_in(s->config, key_a));
    EXPECT_TRUE(signed_in(s->config, key_b));
    EXPECT_EQ(s->config.auth_username, "alice") << "the settings loaded for b keep b's own";
  }
  const auto disk = testing::disk_config(home.path());
  EXPECT_FALSE(signed_in(disk, key_a));
  EXPECT_TRUE(signed_in(disk, key_b));
  EXPECT_FALSE(keychain->secret({state::server_slug(a->base_url()), "alice"}));
  EXPECT_TRUE(keychain->secret({state::server_slug(b->base_url()), "alice"}));
}

// The settings' user name is text the page may set to anything; a renewed
// token must not land in the item of the user it names.
TEST_F(AuthFlow, RenewedTokenIsStoredUnderItsOwnUserName) {
  const platform::KeychainItem alice_item{state::server_slug(a->base_url()), "alice"};
  const platform::KeychainItem bob_item{state::server_slug(a->base_url()), "bob"};
  struct Case {
    const char* path;
    std::function<void()> renew;
  };
  const Case cases[] = {
      {"before a command", [&] { ASSERT_TRUE(authed_client(*handle, {})); }},
      {"on request", [&] { EXPECT_EQ(refresh_token(*handle), "true"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
    const std::string expiring = a->state().mint_token(*a->state().user_id("alice"), api::unix_now() + 60);
    {
      auto s = handle->write();
      s->token = expiring;
      s->accounts.begin()->second.token = expiring;
      s->config.default_username = "bob";
    }
    ASSERT_TRUE(keychain->set_secret(bob_item, "bob's own token"));
    c.renew();
    const std::string renewed = *handle->read()->token;
    EXPECT_NE(renewed, expiring);
    EXPECT_EQ(keychain->secret(alice_item), renewed);
    EXPECT_EQ(keychain->secret(bob_item), "bob's own token");
  }
}

// A workspace may spell its server's address otherwise than the account
// did (a default port, a path); the renewal still belongs to the account.
TEST_F(AuthFlow, RenewalBeforeACommandUsesTheAccountsOwnAddress) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string key = state::account_key(a->base_url(), "alice");
  const std::string expiring = a->state().mint_token(*a->state().user_id("alice"), api::unix_now() + 60);
  {
    auto s = handle->write();
    s->token = expiring;
    s->accounts.at(key).token = expiring;
    state::Repository workspace;
    workspace.workspace_id = "w1";
    workspace.account_key = key;
    workspace.server_url = a->base_url() + "/quarvell";
    s->current_repo = workspace;
  }
  a->clear_requests();
  ASSERT_TRUE(authed_client(*handle, {}));
  EXPECT_EQ(count(*a, "/api/auth/refresh"), 1);
  EXPECT_FALSE(log.mentions("signed out mid-refresh"));
  const auto renewed = session_token(key);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, expiring);
  EXPECT_EQ(handle->read()->token, renewed);
  EXPECT_EQ(keychain->secret({state::server_slug(a->base_url()), "alice"}), renewed);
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
  EXPECT_FALSE(keychain->secret({state::server_slug(a->base_url()), "alice"}));
}


TEST_F(AuthFlow, OnlyTheDefaultAccountFallsBackToThePlaintextToken) {
  b->state().add_user({.username = "bob", .password = "pw-bob"});
  const std::string plain = a->state().mint_token(*a->state().user_id("alice"), a->state().now() + 86400 * 30);
  state::AppConfig config = settings_of(*a, "alice");
  config.accounts = {{a->base_url(), "alice", "", true}, {b->base_url(), "bob", "", true}};
  config.auth_token = plain;
  config.auth_username = "alice";
  earlier_run(config);

  const auto restored = try_restore_auth(*handle);
  ASSERT_TRUE(restored);
  EXPECT_NE(restored->find(R"("username":"alice")"), std::string::npos) << *restored;
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Keyring read failed for 'alice': No matching entry found in secure storage, trying config "
                      "fallback"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Keyring read failed for 'bob': No matching entry found in secure storage"));
  EXPECT_EQ(session_token(state::account_key(a->base_url(), "alice")), plain);
  EXPECT_FALSE(session_token(state::account_key(b->base_url(), "bob"))) << "bob had no token of his own";
  EXPECT_EQ(count(*b, "/api/repositories"), 0);

  // Without a session bob stays listed as signed in, and with no keychain
  // read the plaintext token must survive for the next start.
  const state::AppConfig disk = testing::disk_config(home.path());
  ASSERT_EQ(disk.accounts.size(), 2u);
  EXPECT_TRUE(disk.accounts[1].signed_in);
  EXPECT_EQ(disk.auth_token, plain);
  EXPECT_FALSE(log.mentions("scrubbing"));
}

TEST_F(AuthFlow, RestoreRenewsTokensWithUnderSevenDaysLeft) {
  const std::int64_t now = api::unix_now();
  const auto clock = [now] { return now; };
  const std::string key = state::account_key(a->base_url(), "alice");
  struct Case {
    const char* name;
    std::optional<std::int64_t> left;  // none: no "exp" claim
    bool refused;                      // the server fails the renewal
    bool sent;
    bool renewed;
  };
  for (const Case& c : {Case{"a second short of seven days", 604799, false, true, true},
                        Case{"exactly seven days", 604800, false, false, false},
                        Case{"no expiry", std::nullopt, false, false, false},
                        Case{"renewal refused", 60, true, true, false}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture case_log;
    a->clear_faults();
    if (c.refused) {
      a->add_fault({.method = "POST", .path_pattern = "/api/auth/refresh", .kind = fake_server::FaultKind::Status,
                    .status = 500, .times = 1});
    }
    const std::string old = keep_in_keychain(*a, "alice", c.left ? std::optional(now + *c.left) : std::nullopt);
    state::AppConfig config = settings_of(*a, "alice");
    config.accounts = {{a->base_url(), "alice", "", true}};
    earlier_run(config);
    a->clear_requests();

    ASSERT_TRUE(try_restore_auth(*handle, clock));
    EXPECT_EQ(count(*a, "/api/auth/refresh"), c.sent ? 1 : 0);
    const auto in_use = session_token(key);
    ASSERT_TRUE(in_use);
    EXPECT_EQ(*in_use != old, c.renewed);
    EXPECT_EQ(handle->read()->token, in_use) << "the restored account is the active one";
    EXPECT_EQ(keychain->secret({state::server_slug(a->base_url()), "alice"}), in_use);
    EXPECT_EQ(case_log.has(spdlog::level::info, "Token refreshed for 'alice'"), c.renewed);
    EXPECT_EQ(case_log.starts(spdlog::level::warn, "Token refresh failed for 'alice': "), c.refused);
  }
}

TEST_F(AuthFlow, RestoreChoosesTheActiveAccount) {
  b->state().add_user({.username = "bob", .password = "pw-bob"});
  keep_in_keychain(*a, "alice", std::nullopt);
  keep_in_keychain(*b, "bob", std::nullopt);
  const std::string ka = state::account_key(a->base_url(), "alice");
  const std::string kb = state::account_key(b->base_url(), "bob");
  // Listed as signed in, but without a token: it gets no session.
  const std::string kc = state::account_key(a->base_url(), "carol");
  struct Case {
    const char* name;
    std::optional<std::string> active_account;
    std::string active_tab;
    FakeServer* default_server;
    std::string default_user;
    std::string expected;
  };
  for (const Case& c : {
           Case{"the saved active account", ka, "w-b", b.get(), "bob", ka},
           Case{"the active tab's account when the saved one did not come back", kc, "w-a", b.get(), "bob", ka},
           Case{"the active tab's account before the default", std::nullopt, "w-b", a.get(), "alice", kb},
           Case{"the default when the tab's account did not come back", std::nullopt, "w-c", a.get(), "alice", ka},
           Case{"the other default when the tab's account did not come back", std::nullopt, "w-c", b.get(), "bob",
                kb},
       }) {
    SCOPED_TRACE(c.name);
    state::AppConfig config = settings_of(*c.default_server, c.default_user);
    config.accounts = {{a->base_url(), "alice", "", true}, {b->base_url(), "bob", "", true},
                       {a->base_url(), "carol", "", true}};
    config.global_open_tabs = {{"w-a", ka}, {"w-b", kb}, {"w-c", kc}};
    config.global_active_tab = c.active_tab;
    config.active_account = c.active_account;
    earlier_run(config);

    const auto restored = try_restore_auth(*handle);
    ASSERT_TRUE(restored);
    auto s = handle->read();
    EXPECT_EQ(s->accounts.size(), 2u);
    EXPECT_EQ(s->active_account_key, c.expected);
    const std::string user = c.expected == ka ? "alice" : "bob";
    EXPECT_NE(restored->find(R"("username":")" + user + "\""), std::string::npos) << *restored;
    EXPECT_EQ(s->config.default_username, user) << "the active account's settings are loaded";
  }
}

TEST_F(AuthFlow, AWorkingKeychainScrubsThePlaintextToken) {
  const std::string token = keep_in_keychain(*a, "alice", std::nullopt);
  state::AppConfig config = settings_of(*a, "alice");
  config.accounts = {{a->base_url(), "alice", "", true}};
  config.auth_token = "left-from-a-keychain-outage";
  config.auth_username = "alice";
  earlier_run(config);

  ASSERT_TRUE(try_restore_auth(*handle));
  EXPECT_TRUE(log.has(spdlog::level::info, "Keyring healthy - scrubbing plaintext token from config"));
  EXPECT_EQ(session_token(state::account_key(a->base_url(), "alice")), token);
  const state::AppConfig disk = testing::disk_config(home.path());
  EXPECT_FALSE(disk.auth_token);
  EXPECT_FALSE(disk.auth_username);
  // A later save of the in-memory settings must not bring it back.
  auto s = handle->read();
  EXPECT_FALSE(s->config.auth_token);
  EXPECT_FALSE(s->config.auth_username);
}

TEST_F(AuthFlow, UnlistedDefaultAccountComesBackAndIsListed) {
  struct Case {
    const char* name;
    std::vector<state::AccountEntry> accounts;
    bool token_kept;
    bool restored;
  };
  for (const Case& c : {
           Case{"no accounts listed", {}, true, true},
           Case{"the default listed as signed out", {{a->base_url(), "alice", "", false}}, true, false},
           Case{"no accounts listed and no token", {}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    (void)keychain->delete_item({state::server_slug(a->base_url()), "alice"});
    if (c.token_kept) keep_in_keychain(*a, "alice", std::nullopt);
    state::AppConfig config = settings_of(*a, "alice");
    config.accounts = c.accounts;
    earlier_run(config);
    a->clear_requests();

    const auto reply = try_restore_auth(*handle);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply == "null", !c.restored) << *reply;
    const state::AppConfig disk = testing::disk_config(home.path());
    if (c.restored) {
      ASSERT_EQ(disk.accounts.size(), 1u);
      EXPECT_EQ(disk.accounts[0].server_url, a->base_url());
      EXPECT_EQ(disk.accounts[0].username, "alice");
      EXPECT_TRUE(disk.accounts[0].signed_in);
    } else {
      EXPECT_EQ(disk.accounts, c.accounts);
    }
    if (!c.accounts.empty()) {
      EXPECT_EQ(count(*a, "/api/repositories"), 0) << "a signed-out default is not tried";
    }
  }
}

TEST_F(AuthFlow, LoginMergesTheAccountsOpenTabIds) {
  const std::string k = state::account_key(a->base_url(), "alice");
  const std::string other = state::account_key(b->base_url(), "alice");
  using Tabs = std::vector<state::GlobalTabEntry>;
  struct Case {
    const char* name;
    bool listed;
    std::vector<std::string> open_tab_ids;
    Tabs before;
    Tabs after;
    std::optional<std::string> active_tab;
  };
  for (const Case& c : {
           Case{"new account: ids no tab has yet", false, {"w1", "w2"}, {{"w2", other}}, {{"w2", other}, {"w1", k}},
                "w1"},
           Case{"listed account with tabs: nothing merged", true, {"w1", "w2"}, {{"w3", k}}, {{"w3", k}}, "w3"},
           Case{"listed account without tabs", true, {"w1"}, {{"w2", other}}, {{"w2", other}, {"w1", k}}, "w1"},
           Case{"unlisted account with tabs", false, {"w1"}, {{"w3", k}}, {{"w3", k}, {"w1", k}}, "w3"},
       }) {
    SCOPED_TRACE(c.name);
    state::AppConfig config = settings_of(*a, "alice");
    if (c.listed) config.accounts = {{a->base_url(), "alice", "", false}};
    config.open_tab_ids = c.open_tab_ids;
    config.global_open_tabs = c.before;
    earlier_run(config);

    ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
    {
      auto s = handle->read();
      EXPECT_EQ(s->config.global_open_tabs, c.after);
      EXPECT_EQ(s->config.global_active_tab, c.active_tab);
    }
    const state::AppConfig disk = testing::disk_config(home.path());
    EXPECT_EQ(disk.global_open_tabs, c.after);
    EXPECT_EQ(disk.global_active_tab, c.active_tab);
  }
}

TEST_F(AuthFlow, SeveralAccountsSignedInAtOnce) {
  b->state().add_user({.username = "bob", .password = "pw-bob"});
  a->state().add_user({.username = "carol", .password = "pw-carol", .role = "project_admin"});
  const std::string ka = state::account_key(a->base_url(), "alice");
  const std::string kb = state::account_key(b->base_url(), "bob");
  const std::string kc = state::account_key(a->base_url(), "carol");
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  ASSERT_TRUE(login(*handle, b->base_url(), "bob", "pw-bob"));
  ASSERT_TRUE(login(*handle, a->base_url(), "carol", "pw-carol"));
  EXPECT_NE(get_current_user(*handle)->find(R"("username":"carol")"), std::string::npos);
  const auto row = [](const std::string& key, const std::string& server, const std::string& user, bool active) {
    return "{\"key\":\"" + key + "\",\"server_url\":\"" + server + "\",\"username\":\"" + user +
           "\",\"display_name\":\"\",\"signed_in\":true,\"active\":" + (active ? "true" : "false") +
           ",\"open_tabs\":0}";
  };
  EXPECT_EQ(*list_accounts(*handle), "[" + row(ka, a->base_url(), "alice", false) + "," +
                                         row(kb, b->base_url(), "bob", false) + "," +
                                         row(kc, a->base_url(), "carol", true) + "]");
  EXPECT_TRUE(require_admin(*handle, {})) << "carol is a project admin";

  // A renewal on request replaces the active token everywhere it is kept.
  const std::string before = *handle->read()->token;
  EXPECT_EQ(refresh_token(*handle), "true");
  const std::string after = *handle->read()->token;
  EXPECT_NE(after, before);
  EXPECT_EQ(session_token(kc), after);
  EXPECT_EQ(keychain->secret({state::server_slug(a->base_url()), "carol"}), after);
  EXPECT_TRUE(a->state().token_valid(after));

  EXPECT_EQ(*activate_account(*handle, kb), "null");
  EXPECT_NE(get_current_user(*handle)->find(R"("username":"bob")"), std::string::npos);
  // Signing out an inactive account leaves the active one alone.
  ASSERT_TRUE(sign_out_account(*handle, ka));
  EXPECT_EQ(handle->read()->active_account_key, kb);
  // Logging the active one out hands over to the one still signed in.
  EXPECT_EQ(*logout(*handle), "null");
  EXPECT_EQ(handle->read()->active_account_key, kc);
  EXPECT_EQ(*check_auth(*handle), "true");
  EXPECT_EQ(handle->read()->config.default_username, "carol") << "carol's settings are loaded";
  ASSERT_TRUE(forget_account(*handle, kb));
  const auto listed = *list_accounts(*handle);
  EXPECT_EQ(listed.find(kb), std::string::npos) << listed;
  EXPECT_NE(listed.find(row(kc, a->base_url(), "carol", true)), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("username":"alice","display_name":"","signed_in":false)"), std::string::npos) << listed;
}

// Without any secret store the settings file is where the token outlives
// the run; later saves of the in-memory settings must not undo it.
TEST_F(AuthFlow, FallbackTokenSurvivesLaterSavesAndARestart) {
  keychain->set_unavailable("no secret service on this bus");
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  const std::string token = *handle->read()->token;
  {
    auto s = handle->write();
    s->config.theme = "light";
    ASSERT_TRUE(state::save_config(s->dirs, s->config));
  }
  EXPECT_EQ(testing::disk_config(home.path()).auth_token, token);

  a->clear_requests();
  auto restarted = fresh_state();
  const auto restored = try_restore_auth(*restarted);
  ASSERT_TRUE(restored);
  EXPECT_NE(restored->find(R"("username":"alice")"), std::string::npos) << *restored;
  ASSERT_FALSE(a->requests().empty());
  EXPECT_EQ(a->requests().front().header("Authorization"), "Bearer " + token) << "the saved token was tested";
  // The double's tokens live a day, so the restore renewed it; the renewed
  // one went to the same place.
  EXPECT_EQ(testing::disk_config(home.path()).auth_token, restarted->read()->token);
}

// The settings file names the plaintext token's user, not its server: after
// switching to a same-named account elsewhere it must not stand for that one.
TEST_F(AuthFlow, PlaintextTokenIsNeverSentToAnotherServer) {
  keychain->set_unavailable("no secret service on this bus");
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  const std::string token_b = *handle->read()->token;
  ASSERT_TRUE(activate_account(*handle, state::account_key(a->base_url(), "alice")));
  EXPECT_NE(testing::disk_config(home.path()).auth_token, token_b);

  a->clear_requests();
  auto restarted = fresh_state();
  ASSERT_TRUE(try_restore_auth(*restarted));
  for (const auto& request : a->requests()) {
    EXPECT_NE(request.header("Authorization"), "Bearer " + token_b) << request.target;
  }
  EXPECT_FALSE(restarted->read()->accounts.contains(state::account_key(a->base_url(), "alice")));
}

// The Settings screen's default server is the signed-in account's: a Save
// naming another one is refused whole, the calls without a workspace still
// go to the account's own server, and the other account's file keeps its own.
TEST_F(AuthFlow, SavingAnotherDefaultServerNeverRepointsTheSignedInAccount) {
  ASSERT_TRUE(login(*handle, b->base_url(), "alice", "pw-b"));
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  SettingsUpdate moved;
  moved.default_server_url = b->base_url();
  moved.theme = "light";
  const auto refused = save_settings(*handle, moved);
  ASSERT_FALSE(refused);
  EXPECT_THAT(error_message(refused.error()), ::testing::HasSubstr("add or switch accounts from Accounts"));

  const auto client = authed_client(*handle, {});
  ASSERT_TRUE(client) << error_message(client.error());
  EXPECT_EQ(client->base_url(), a->base_url());
  EXPECT_EQ(state::load_scoped_config(handle->read()->dirs, b->base_url(), "alice")->theme, "dark");

  SettingsUpdate theme;
  theme.theme = "light";
  ASSERT_TRUE(save_settings(*handle, theme));
  auto restarted = fresh_state();
  EXPECT_EQ(restarted->read()->config.default_server_url, a->base_url());
  EXPECT_EQ(restarted->read()->config.theme, "light");
}

TEST_F(AuthFlow, PlainHttpSignInIsAnnouncedForLocalHosts) {
  ASSERT_TRUE(login(*handle, a->base_url(), "alice", "pw-a"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Connecting over plain HTTP (localhost dev mode)"));
  EXPECT_FALSE(log.mentions("non-localhost"));
}

TEST(PlainHttpHost, HostWithoutPortOnlyForPlainHttp) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  for (const Case& c : {Case{"http://localhost:8080", "localhost"}, Case{"http://[::1]:8080/x", "[::1]"},
                        Case{"http://::1", "::1"}, Case{"http://build.example.com:9000/api", "build.example.com"},
                        Case{"http://10.0.0.5", "10.0.0.5"}, Case{"https://localhost:8443", std::nullopt},
                        Case{"HTTP://localhost", std::nullopt}}) {
    EXPECT_EQ(plain_http_host(c.url), c.host) << c.url;
  }
}

}  // namespace
}  // namespace quarvell::commands
