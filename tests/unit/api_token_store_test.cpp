/*
 * Checks where a session token ends up. store_token tries the keychain first and falls back to the
 * plaintext slot in the settings, which exists twice: in the file on disk and in the in-memory
 * config passed in. Both copies have to change together, because the next settings save writes the
 * in-memory one over the file. The slot is open to the default account alone, and the returned
 * TokenStoredIn value tells which way a store went. The tests compare that value with the
 * keychain, the config and the file read back from disk.
 */
#include "api/token_store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "auth_test_support.h"
#include "state/account_key.h"
#include "state/settings_files.h"

namespace quarvell::api {
namespace {

using testing::disk_config;
using testing::LogCapture;
using testing::TempDir;

// The default account's server. The two addresses differ in host and port, so they also give
// different keychain slugs.
constexpr const char* kServerA = "https://127.0.0.1:8443";
constexpr const char* kServerB = "https://[::1]:9443";

class TokenStoreTest : public ::testing::Test {
 protected:
  // Makes alice on server A the default account and writes the settings out, since the fallback
  // needs a readable file on disk.
  void SetUp() override {
    config = state::default_config(dirs);
    config.default_server_url = kServerA;
    config.default_username = "alice";
    ASSERT_TRUE(state::save_config(dirs, config));
  }
  TempDir home;
  state::UserDirs dirs = state::UserDirs::with_home(home.path());
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  LogCapture log;
  state::AppConfig config;  // stands for the state's in-memory settings
};

TEST_F(TokenStoreTest, FallbackTokenSurvivesTheNextSettingsSave) {
  keychain->set_refuse_writes(true);
  // Set in memory but not saved: if the store updated the file alone, the save further down would
  // write "older" back over the new token.
  config.auth_token = "older";
  config.auth_username = "someone-else";
  EXPECT_EQ(store_token(keychain, dirs, kServerA, "alice", "tok-1", &config), TokenStoredIn::SettingsFile);

  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to store token in keyring: the secret store refused the write"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Saving token to config file as fallback (keyring unavailable)"));
  EXPECT_EQ(config.auth_token, "tok-1");
  EXPECT_EQ(config.auth_username, "alice");
  // Any later save of the in-memory settings keeps what the store wrote.
  ASSERT_TRUE(state::save_config(dirs, config));
  const auto disk = disk_config(home.path());
  EXPECT_EQ(disk.auth_token, "tok-1");
  EXPECT_EQ(disk.auth_username, "alice");
}

TEST_F(TokenStoreTest, WorkingKeychainScrubsThePlaintextTokenInMemoryAndOnDisk) {
  config.auth_token = "plain";
  config.auth_username = "alice";
  // The plaintext token now sits in both places. The save after the store would put it back in the
  // file if the in-memory copy had been missed.
  ASSERT_TRUE(state::save_config(dirs, config));

  EXPECT_EQ(store_token(keychain, dirs, kServerA, "alice", "tok-2", &config), TokenStoredIn::Keychain);
  EXPECT_TRUE(log.has(spdlog::level::info, "Token stored in keyring for user 'alice'"));
  EXPECT_EQ(keychain->secret({state::server_slug(kServerA), "alice"}), "tok-2");
  EXPECT_FALSE(config.auth_token);
  ASSERT_TRUE(state::save_config(dirs, config));
  const auto disk = disk_config(home.path());
  EXPECT_FALSE(disk.auth_token);
  EXPECT_EQ(disk.auth_username, "alice") << "the user name of the fallback stays";
}

TEST_F(TokenStoreTest, WorkingKeychainWithoutPlaintextTokenLeavesTheFileAlone) {
  const auto file = *state::config_path(dirs);
  const auto before = std::filesystem::last_write_time(file);
  // The file is dated back an hour so that any rewrite shows, even where file times are coarse.
  // The time is then read back, because the file system may have rounded it.
  std::filesystem::last_write_time(file, before - std::chrono::hours(1));
  const auto backdated = std::filesystem::last_write_time(file);
  EXPECT_EQ(store_token(keychain, dirs, kServerA, "alice", "tok", &config), TokenStoredIn::Keychain);
  EXPECT_EQ(std::filesystem::last_write_time(file), backdated);
}

// Keychain items are keyed by server slug and user name together. With the user name alone,
// token-b would overwrite token-a, and signing out of one server would delete the other's token.
TEST_F(TokenStoreTest, OneUserNameOnTwoServersKeepsTwoItems) {
  store_token(keychain, dirs, kServerA, "alice", "token-a", &config);
  store_token(keychain, dirs, kServerB, "alice", "token-b", &config);
  EXPECT_EQ(keychain->secret({state::server_slug(kServerA), "alice"}), "token-a");
  EXPECT_EQ(keychain->secret({state::server_slug(kServerB), "alice"}), "token-b");

  delete_account_token(keychain, kServerB, "alice");
  EXPECT_EQ(keychain->secret({state::server_slug(kServerA), "alice"}), "token-a");
  EXPECT_FALSE(keychain->secret({state::server_slug(kServerB), "alice"}));
  delete_account_token(keychain, kServerB, "alice");  // a second delete is absorbed
}

TEST_F(TokenStoreTest, EmptyUserNameNeverReachesTheKeychain) {
  // The default user name is set to the one being stored, so the token counts as the default
  // account's and may use the plaintext slot.
  config.default_username = "";
  ASSERT_TRUE(state::save_config(dirs, config));
  EXPECT_EQ(store_token(keychain, dirs, kServerA, "", "tok", &config), TokenStoredIn::SettingsFile);
  EXPECT_EQ(keychain->writes(), 0);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to create keyring entry: empty user name"));
  EXPECT_EQ(disk_config(home.path()).auth_token, "tok");
}

// A null keychain is a valid argument for both functions: storing goes straight to the fallback
// with its own log message, and deleting does nothing.
TEST_F(TokenStoreTest, WithoutASecretStoreTheDefaultAccountsTokenGoesToTheSettingsFile) {
  EXPECT_EQ(store_token(nullptr, dirs, kServerA, "alice", "tok", &config), TokenStoredIn::SettingsFile);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to create keyring entry: no secret store in this session"));
  EXPECT_EQ(disk_config(home.path()).auth_token, "tok");
  EXPECT_EQ(config.auth_token, "tok");
  delete_account_token(nullptr, kServerA, "alice");  // nothing to delete, nothing fails
}

// The plaintext slot is read back for the default account; another
// account's token there would be sent to the default account's server.
TEST_F(TokenStoreTest, FallbackKeepsOtherAccountsTokensOutOfThePlaintextSlot) {
  keychain->set_unavailable("no secret service");
  config.auth_token = "alice-token";
  config.auth_username = "alice";
  ASSERT_TRUE(state::save_config(dirs, config));

  // The user name matches the default account but the server does not, which is enough to refuse
  // the slot. The result is Nowhere, and the token already there stays as it was.
  EXPECT_EQ(store_token(keychain, dirs, kServerB, "alice", "token-of-b", &config), TokenStoredIn::Nowhere);
  EXPECT_EQ(config.auth_token, "alice-token");
  EXPECT_EQ(disk_config(home.path()).auth_token, "alice-token");
}

TEST_F(TokenStoreTest, UnreadableSettingsAreAFailedStoreThatChangesNothing) {
  keychain->set_unavailable("no secret service");
  const auto file = *state::config_path(dirs);
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // a folder where the file should be
  // Failed differs from Nowhere: this account may use the slot, but the settings could not be
  // read. The in-memory config stays unchanged too, so it claims no token that the disk lacks.
  EXPECT_EQ(store_token(keychain, dirs, kServerA, "alice", "tok", &config), TokenStoredIn::Failed);
  EXPECT_FALSE(config.auth_token);
}

// The desktop's Secret Service on a bus that accepts the connection and
// never answers: the token must reach the settings file once the keychain's
// time limit is up, not after the bus's own time-out of about 25 s.
TEST_F(TokenStoreTest, SilentSecretServiceFallsBackWithinTheTimeLimit) {
  const auto socket_path = home.path() / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero that the value-initialized address
  // already holds.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  socket_path.native().copy(address.sun_path, socket_path.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Nothing calls accept. The kernel completes connections from the backlog by itself, so the
  // client connects and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 16), 0);
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the setenv below may invalidate the pointer from getenv; afterwards `previous`
  // is used just for its null check.
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);

  using namespace std::chrono_literals;
  const auto silent = platform::make_secret_service_keychain(400ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_token(silent, dirs, kServerA, "alice", "tok-silent", &config), TokenStoredIn::SettingsFile);
  // Wide enough above the 400 ms limit for a slow machine, yet far below the bus's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log.starts(spdlog::level::err, "Failed to store token in keyring: "));
  EXPECT_EQ(disk_config(home.path()).auth_token, "tok-silent");
  EXPECT_EQ(config.auth_token, "tok-silent");

  // The environment belongs to the whole process, so later tests need it back. A variable that was
  // absent is removed, since an empty value is not the same as none.
  if (previous != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::close(listener);
}

// Three things must match: the server, the default user name and the name recorded beside the
// token. A trailing slash on the server address makes no difference.
TEST(FallbackOwnership, OnlyTheDefaultAccountUnderItsOwnName) {
  state::AppConfig config;
  config.default_server_url = kServerA;
  config.default_username = "alice";
  config.auth_token = "t";
  config.auth_username = "alice";
  EXPECT_TRUE(fallback_token_belongs_to(config, "https://127.0.0.1:8443/", "alice"));
  EXPECT_FALSE(fallback_token_belongs_to(config, kServerB, "alice"));
  config.auth_username = "bob";
  EXPECT_FALSE(fallback_token_belongs_to(config, kServerA, "alice"));
}

}  // namespace
}  // namespace quarvell::api
