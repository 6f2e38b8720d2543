/*
 * Checks the background renewal of session tokens, both as a single pass (run_refresh_pass) and as
 * the endless task around it (run_token_refresher). The sleep, clock, renewal call and stop check
 * are passed in as seams, so the tests need neither real time nor a server. A test adds sessions
 * to the shared state, runs the code under test and then compares the state, the in-memory
 * keychain and the recorded log. The renewal lambda also serves as the point where a test changes
 * the state or asks for a stop in the middle of a pass.
 */
#include "api/refresher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "auth_test_support.h"
#include "state/account_key.h"

namespace quarvell::api {
namespace {

using namespace std::chrono_literals;
using testing::make_token;

// Both the fake clock and the expiry times are based on this value, so the remaining lifetimes are
// exact to the second.
constexpr std::int64_t kNow = 1'700'000'000;

class RefresherTest : public ::testing::Test {
 protected:
  // Returns the account key under which the session can be found again. The write lock ends with
  // the function, and the keychain is left untouched, so a later writes() count covers the pass
  // alone.
  std::string add_session(const std::string& server, const std::string& user, const std::string& token) {
    auto s = handle->write();
    return state::insert_account_session(*s, server, testing::user_named(user), token);
  }
  RefresherSeams seams(RenewToken renew) {
    // This sleep returns true at once, meaning "go on". A test of run_token_refresher must replace
    // it with one that returns false at some point, or the task would keep looping.
    return {.sleep = [](std::chrono::seconds) { return true; }, .now = [] { return kNow; }, .renew = std::move(renew)};
  }
  testing::TempDir home;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  testing::LogCapture log;
  // Declared after home and keychain because its initializer uses both, and members are
  // initialized in declaration order.
  state::AppStateHandle handle = testing::make_state(home.path(), keychain);
};

TEST_F(RefresherTest, FirstPassAfter300SecondsThenEvery12Hours) {
  std::vector<std::chrono::seconds> waits;
  int passes = 0;
  RefresherSeams s = seams([&](auto&&...) -> Result<std::string> { return std::unexpected(AppError{}); });
  s.sleep = [&](std::chrono::seconds d) {
    waits.push_back(d);
    // The waits return true, true and false. The third one ends the task without a pass, hence
    // three waits but two passes.
    return waits.size() < 3;
  };
  // A session that needs renewal counts the passes through the renew call.
  add_session("https://a:1", "alice", make_token("alice", kNow + 10));
  // The failure leaves the old token in place, so the session is due again in the next pass and
  // each pass makes one call.
  s.renew = [&](auto&&...) -> Result<std::string> {
    ++passes;
    return std::unexpected(network_error("down"));
  };
  run_token_refresher(*handle, s);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{300s, 43200s, 43200s}));
  EXPECT_EQ(passes, 2);
}

// The limit is 7 * 86400 = 604800 seconds: ann sits exactly on it and is skipped, bob is one
// second below and is renewed. A token without an expiry is not due, while one that expired two
// hours ago is still tried.
TEST_F(RefresherTest, RenewsOnlyTokensBelowSevenDays) {
  const std::string at_limit = make_token("ann", kNow + 604800);
  const std::string below = make_token("bob", kNow + 604799);
  const std::string no_exp = make_token("cid", std::nullopt);
  const std::string expired = make_token("dan", kNow - 7200);
  add_session("https://a:1", "ann", at_limit);
  const auto bob_key = add_session("https://a:1", "bob", below);
  add_session("https://a:1", "cid", no_exp);
  const auto dan_key = add_session("https://a:1", "dan", expired);
  // The write guard is a temporary that goes away with this statement; a guard kept in a variable
  // would still hold the lock when the pass starts.
  state::set_active_account(*handle->write(), bob_key);

  std::vector<std::string> sent;
  const std::string bob_new = make_token("bob", kNow + 86400 * 30, "admin", "new");
  run_refresh_pass(*handle, seams([&](const auto&, std::string_view server, std::string_view token) -> Result<std::string> {
    EXPECT_EQ(server, "https://a:1");
    sent.emplace_back(token);
    if (token == below) return bob_new;
    return std::unexpected(AppError::not_authenticated());
  }));

  EXPECT_EQ(sent, (std::vector<std::string>{below, expired}));
  // The hours are cut to whole numbers: 604799 / 3600 is 167.99 and logs as 167, and -7200 / 3600
  // logs as -2.
  EXPECT_TRUE(log.has(spdlog::level::info, "Background refresh: token for 'bob' expires in 167h, attempting refresh"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Background refresh: token for 'dan' expires in -2h, attempting refresh"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Background refresh failed for 'dan': NotAuthenticated"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Background refresh: token renewed for 'bob'"));

  auto s = handle->read();
  EXPECT_EQ(s->accounts.at(bob_key).token, bob_new);
  EXPECT_EQ(s->token, bob_new) << "the active account follows";
  // The session was added with the role "user", so "admin" can come only from the claims of the
  // new token.
  EXPECT_EQ(s->user->role, "admin");
  EXPECT_EQ(s->accounts.at(dan_key).token, expired) << "a refusal signs nobody out";
  EXPECT_EQ(keychain->secret({"a_1", "bob"}), bob_new);
}

TEST_F(RefresherTest, RenewingAnotherAccountLeavesTheActiveOneAlone) {
  // Without an expiry this session is not due, which leaves the account on the second server as
  // the one renewed.
  const auto active = add_session("https://a:1", "ann", make_token("ann", std::nullopt));
  const auto other = add_session("https://b:2", "ann", make_token("ann", kNow + 60));
  state::set_active_account(*handle->write(), active);
  const std::string renewed = make_token("ann", kNow + 86400 * 30, "user", "r");
  run_refresh_pass(*handle, seams([&](auto&&...) -> Result<std::string> { return renewed; }));
  auto s = handle->read();
  EXPECT_EQ(s->accounts.at(other).token, renewed);
  EXPECT_EQ(s->token, s->accounts.at(active).token);
  EXPECT_NE(s->token, renewed);
  EXPECT_EQ(keychain->secret({"b_2", "ann"}), renewed);
  EXPECT_FALSE(keychain->secret({"a_1", "ann"})) << "items of one user name on two servers stay apart";
}

// The session disappears between the request and its answer, so the pass has to look the account
// up again before storing. Otherwise it would bring back a signed-out account or write its token
// to the keychain.
TEST_F(RefresherTest, AccountSignedOutDuringTheRenewalKeepsNoToken) {
  const auto key = add_session("https://a:1", "alice", make_token("alice", kNow + 60));
  run_refresh_pass(*handle, seams([&](auto&&...) -> Result<std::string> {
    // No lock is held while the renewal is out: a writer gets through.
    handle->write()->accounts.erase(key);
    return make_token("alice", kNow + 86400 * 30);
  }));
  EXPECT_TRUE(log.has(spdlog::level::info, "Background refresh: 'alice' signed out mid-refresh, discarding token"));
  EXPECT_EQ(keychain->writes(), 0);
  EXPECT_TRUE(handle->read()->accounts.empty());
}

TEST_F(RefresherTest, StopRequestedDuringAPassEndsItBeforeTheNextSession) {
  for (const char* user : {"ann", "bob", "cid"}) add_session("https://a:1", user, make_token(user, kNow + 60));
  bool stop = false;
  int sent = 0;
  RefresherSeams s = seams([&](auto&&...) -> Result<std::string> {
    ++sent;
    stop = true;  // the shutdown arrives while this renewal is out
    return std::unexpected(network_error("down"));
  });
  s.stop_requested = [&] { return stop; };
  int waits = 0;
  // The first wait lets the pass start. By the second the flag is set, so the wait returns false
  // and the loop ends. Had the pass ignored the flag, `sent` would be 3.
  s.sleep = [&](std::chrono::seconds) { return ++waits == 1 || !stop; };
  run_token_refresher(*handle, s);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(waits, 2) << "the task ends at the wait after the cut-short pass";
}

TEST_F(RefresherTest, RenewedTokenWithoutClaimsChangesNothing) {
  const std::string old = make_token("alice", kNow + 60);
  const auto key = add_session("https://a:1", "alice", old);
  // The answer has two parts where a JWT has three, so no claims can be read from it. The log
  // still reports the renewal, but neither the session nor the keychain takes the value.
  run_refresh_pass(*handle, seams([&](auto&&...) -> Result<std::string> { return std::string("not.a-token"); }));
  EXPECT_TRUE(log.has(spdlog::level::info, "Background refresh: token renewed for 'alice'"));
  EXPECT_EQ(handle->read()->accounts.at(key).token, old);
  EXPECT_EQ(keychain->writes(), 0);
}

// A renewal answered with a token whose claims name another user is kept
// for no one: not in the renewed account's keychain item or session, nor as
// the other user's session.
TEST_F(RefresherTest, RenewedTokenNamingAnotherUserIsKeptForNoAccount) {
  const std::string alices = make_token("alice", kNow + 60);
  const std::string bobs = make_token("bob", std::nullopt);
  const auto alice_key = add_session("https://a:1", "alice", alices);
  const auto bob_key = add_session("https://a:1", "bob", bobs);
  // Bob is active and his token has no expiry, so alice's is the one renewal, and a token wrongly
  // filed under bob would show up in the state's active token as well.
  state::set_active_account(*handle->write(), bob_key);
  run_refresh_pass(*handle, seams([&](auto&&...) -> Result<std::string> {
    return make_token("bob", kNow + 86400 * 30, "admin", "other");
  }));
  EXPECT_TRUE(log.mentions("Background refresh: 'alice' keeps its old token"));
  auto s = handle->read();
  EXPECT_EQ(s->accounts.size(), 2U);
  EXPECT_EQ(s->accounts.at(alice_key).token, alices);
  EXPECT_EQ(s->accounts.at(bob_key).token, bobs);
  EXPECT_EQ(s->token, bobs);
  EXPECT_EQ(keychain->writes(), 0);
}

}  // namespace
}  // namespace quarvell::api
