/*
 * Renews access tokens that are close to expiry and puts each new one into the shared state. The
 * thread's loop waits, runs a pass and waits again; a pass works on copies of the sessions, so no
 * lock is held during the network call. The state may have changed by the time a reply arrives, so
 * persist_renewed_token looks the account up again before it stores anything. It saves to the
 * keychain or settings first, then updates the accounts map, then the active account.
 */
#include "api/refresher.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/api_client.h"
#include "api/token_store.h"
#include "core/log.h"
#include "state/account_key.h"
#include "core/text.h"

namespace quarvell::api {

Result<std::string> renew_with_server(const std::shared_ptr<HttpEngine>& http, std::string_view server_url,
                                      std::string_view token) {
  ApiClient client(http, server_url);
  client.set_token(std::string(token));
  return client.refresh();
}

Result<bool> persist_renewed_token(state::AppState& state, std::string_view key, const TokenClaims& claims,
                                   std::string_view token) {
  const auto it = state.accounts.find(std::string(key));
  if (it == state.accounts.end()) return false;
  // A token whose claims name another user would be kept under that user's
  // key and this account's keychain item: it is this account's or no one's.
  if (claims.username != it->second.username)
    return std::unexpected(server_error("the renewed token names another user"));
  // The item is named by the session itself: the settings' user name is
  // page-editable text and could name another user's item.
  const std::string server_url = it->second.server_url;
  const TokenStoredIn where =
      store_token(state.keychain, state.dirs, server_url, it->second.username, token, &state.config);
  // Nowhere is let through: the new token then lives in the accounts map alone. Leaving on Failed
  // before the map is touched is what keeps the session as it was.
  if (where == TokenStoredIn::Failed) return std::unexpected(config_error("the renewed token could not be saved"));
  const std::string stored_key = state::insert_account_session(state, server_url, claims, token);
  // Renewing an account that is not the active one must not switch to it.
  if (state.active_account_key && *state.active_account_key == stored_key) {
    state::set_active_account(state, stored_key);
  }
  return true;
}

void run_refresh_pass(state::SharedAppState& shared, const RefresherSeams& seams) {
  std::vector<state::AccountSession> sessions;
  std::shared_ptr<HttpEngine> http;
  {
    auto s = shared.read();
    for (const auto& [key, session] : s->accounts) sessions.push_back(session);
    // The copied pointer keeps this engine alive for the whole pass, even if the state is given
    // another one meanwhile.
    http = s->http;
  }

  for (const state::AccountSession& session : sessions) {
    if (seams.stop_requested()) return;
    const auto left = token_seconds_left(session.token, seams.now());
    // A token without a readable expiry is skipped. Exactly 604800 s left is skipped too, 604799
    // is renewed, and a negative value (already expired) is still tried.
    if (!left || *left >= kRenewalThresholdSeconds) continue;
    logs::api().info("Background refresh: token for '{}' expires in {}h, attempting refresh",
                     log_escape(session.username),
                     *left / 3600);

    auto renewed = seams.renew(http, session.server_url, session.token);
    if (!renewed) {
      logs::api().warn("Background refresh failed for '{}': {}",
                       log_escape(session.username), log_escape(error_debug(renewed.error())));
      continue;
    }
    const auto claims = read_token_claims(*renewed, seams.now());
    if (!claims) {
      logs::api().info("Background refresh: token renewed for '{}'", log_escape(session.username));
      continue;
    }
    {
      auto s = shared.write();
      const std::string key = state::account_key(session.server_url, session.username);
      const Result<bool> kept = persist_renewed_token(*s, key, *claims, *renewed);
      // There are two levels to test: an error means the token was refused or could not be saved,
      // while a false value inside a good result means the account is gone.
      if (!kept) {
        logs::api().error("Background refresh: '{}' keeps its old token: {}", log_escape(session.username),
                          log_escape(error_message(kept.error())));
        continue;
      }
      if (!*kept) {
        logs::api().info("Background refresh: '{}' signed out mid-refresh, discarding token",
                         log_escape(session.username));
        continue;
      }
    }
    logs::api().info("Background refresh: token renewed for '{}'", log_escape(session.username));
  }
}

void run_token_refresher(state::SharedAppState& state, const RefresherSeams& seams) {
  if (!seams.sleep(kRefresherFirstDelay)) return;
  for (;;) {
    run_refresh_pass(state, seams);
    if (!seams.sleep(kRefresherPeriod)) return;
  }
}

std::jthread start_token_refresher(state::AppStateHandle state) {
  return std::jthread([state = std::move(state)](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    RefresherSeams seams;
    seams.sleep = [&](std::chrono::seconds delay) {
      // The predicate stays false, so a spurious wake-up goes back to waiting; the call ends on
      // the timeout or on a stop request, and the return value tells the two apart.
      std::unique_lock lock(mutex);
      (void)wake.wait_for(lock, stop, delay, [] { return false; });
      return !stop.stop_requested();
    };
    seams.stop_requested = [&] { return stop.stop_requested(); };
    run_token_refresher(*state, seams);
  });
}

}  // namespace quarvell::api
