// The background renewal of access tokens: one task for the life of the
// process that, 300 s after start and then 12 h after each pass ended,
// renews the token of every live session that expires within 7 days.
//
// A pass copies the sessions under a short read lock and renews them one at
// a time without any lock; a new token is stored (keychain, settings and
// accounts map, under the write lock) only when the account still has its
// session when the token arrives. Nothing here signs an account out.
//
// The clock, the waits and the renewal call are seams, so that tests drive
// the task without waiting and without a server:
//
//   auto task = start_token_refresher(handle);     // start-up; runs until the process ends
//   run_token_refresher(*handle, {.sleep = fake_sleep, .now = fake_now, .renew = fake_renew});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/token_claims.h"
#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::api {

inline constexpr std::chrono::seconds kRefresherFirstDelay{300};
inline constexpr std::chrono::seconds kRefresherPeriod{43200};
inline constexpr std::int64_t kRenewalThresholdSeconds = 604800;

// The server's renewal of `token` at `server_url`: the new token or the
// error (production: `ApiClient::refresh` over the shared HTTP client).
using RenewToken = std::function<Result<std::string>(const std::shared_ptr<HttpEngine>& http,
                                                     std::string_view server_url, std::string_view token)>;

Result<std::string> renew_with_server(const std::shared_ptr<HttpEngine>& http, std::string_view server_url,
                                      std::string_view token);

struct RefresherSeams {
  // Waits; false ends the task (tests, and the process shutting down).
  std::function<bool(std::chrono::seconds)> sleep;
  // Seconds since the Unix epoch.
  std::function<std::int64_t()> now = unix_now;
  RenewToken renew = renew_with_server;
  // Asked before each session of a pass, so that a shutdown does not wait
  // for the renewals still to come.
  std::function<bool()> stop_requested = [] { return false; };
};

// One pass over a snapshot of the live sessions.
void run_refresh_pass(state::SharedAppState& state, const RefresherSeams& seams);

// First delay, then passes separated by the period, until `sleep` says stop.
void run_token_refresher(state::SharedAppState& state, const RefresherSeams& seams);

// The production task on a thread of its own; destroying the handle stops
// it at its next wait or before the next session of a pass (a renewal
// already sent runs to its end).
std::jthread start_token_refresher(state::AppStateHandle state);

// Under the write lock: when `key` still has a session, stores the new
// token (`store_token` under that session's server and user name, the
// accounts map, and the active token and user when the key is active) and
// answers true; otherwise stores nothing and answers false. When the token
// cannot be saved (the settings file that stands in for the keychain cannot
// be written) it is a ConfigError and the session keeps its old token, as
// the next start would; a token whose claims name another user than the
// session's is a ServerError, and nothing is stored.
Result<bool> persist_renewed_token(state::AppState& state, std::string_view key, const TokenClaims& claims,
                           std::string_view token);

}  // namespace quarvell::api
