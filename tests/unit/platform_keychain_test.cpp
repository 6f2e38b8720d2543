// The Secret Service keychain, for real. The "SecretService" cases need an
// unlocked keyring on a private bus (tests/keychain/run-with-keyring.sh sets
// QUARVELL_REAL_KEYRING); the "NoSecretService" cases point the process at
// a bus that is absent or never answers, so each must run in a fresh process
// (libsecret keeps its bus connection for the life of the process).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keychain/keychain.h"
#include "support/temp_dir.h"

namespace quarvell::platform {
namespace {

using namespace std::chrono_literals;

bool real_keyring() { return std::getenv("QUARVELL_REAL_KEYRING") != nullptr; }

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_keyring()) GTEST_SKIP() << "needs tests/keychain/run-with-keyring.sh";
  }
  std::shared_ptr<Keychain> keychain = make_secret_service_keychain(10s);
};

TEST_F(SecretService, StoresReplacesReadsAndDeletesOneItem) {
  const KeychainItem item{"127.0.0.1_8443", "alice"};
  ASSERT_TRUE(keychain->set_secret(item, "first"));
  ASSERT_TRUE(keychain->set_secret(item, "second \xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(keychain->get_secret(item), "second \xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(keychain->delete_item(item));
  EXPECT_FALSE(keychain->get_secret(item));
  EXPECT_FALSE(keychain->delete_item(item)) << "deleting a missing item is an error";
}

TEST_F(SecretService, OneUserNameOnTwoServersKeepsTwoItems) {
  const KeychainItem on_a{"server-a", "bob"};
  const KeychainItem on_b{"server-b", "bob"};
  ASSERT_TRUE(keychain->set_secret(on_a, "token-a"));
  ASSERT_TRUE(keychain->set_secret(on_b, "token-b"));
  EXPECT_EQ(keychain->get_secret(on_a), "token-a");
  EXPECT_EQ(keychain->get_secret(on_b), "token-b");
  ASSERT_TRUE(keychain->delete_item(on_a));
  EXPECT_FALSE(keychain->get_secret(on_a));
  EXPECT_EQ(keychain->get_secret(on_b), "token-b");
  (void)keychain->delete_item(on_b);
}

TEST_F(SecretService, RefusesAnEmptyAccountName) {
  EXPECT_FALSE(keychain->set_secret({"server-a", ""}, "t"));
  EXPECT_FALSE(keychain->get_secret({"server-a", ""}));
}

void expect_every_call_fails_within(Keychain& keychain, std::chrono::milliseconds limit) {
  const KeychainItem item{"server-a", "carol"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(keychain.set_secret(item, "t"));
  EXPECT_FALSE(keychain.get_secret(item));
  EXPECT_FALSE(keychain.delete_item(item));
  // Three calls, each bounded by the limit; generous slack for a loaded
  // machine, far below libsecret's own 25 s bus time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * limit + 5s);
}

TEST(NoSecretService, BusAbsentFailsEveryCall) {
  if (real_keyring()) GTEST_SKIP() << "runs without a secret store";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarvell-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto keychain = make_secret_service_keychain(2s);
  expect_every_call_fails_within(*keychain, 2s);
}

// A bus socket that accepts connections and never says a word: the calls
// must come back at the time limit instead of waiting for the bus.
TEST(NoSecretService, SilentBusFailsAtTheTimeLimit) {
  if (real_keyring()) GTEST_SKIP() << "runs without a secret store";
  const quarvell::testing::TempDir temp("quarvell-silent-bus");
  const auto& dir = temp.path();
  const std::string path = (dir / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  ::unsetenv("DISPLAY");

  auto keychain = make_secret_service_keychain(300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto stored = keychain->set_secret({"server-a", "dave"}, "t");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("300 ms"), std::string::npos) << stored.error();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  expect_every_call_fails_within(*keychain, 300ms);
  ::close(listener);
}

}  // namespace
}  // namespace quarvell::platform
