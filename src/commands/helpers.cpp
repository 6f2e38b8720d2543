#include "commands/helpers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <vector>

#include "api/operations.h"
#include "api/token_claims.h"
#include "api/refresher.h"
#include "api/token_store.h"
#include "api/url.h"
#include "commands/settings.h"
#include "commands/workspace_session.h"
#include "core/log.h"
#include "core/shared_call.h"
#include "core/text.h"
#include "state/account_key.h"

namespace quarvell::commands {
namespace fs = std::filesystem;

bool parses_as_i64(std::string_view text, std::int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

Result<const records::Repository*> target_repository(const state::AppState& state,
                                                     const state::WorkspaceTarget& target) {
  auto found = state::target_workspace(state, target);
  if (found && *found == nullptr) return std::unexpected(repository_not_found("No repository open"));
  return found;
}

Result<std::pair<fs::path, std::string>> current_repository(const state::AppState& state,
                                                            const state::WorkspaceTarget& target) {
  const auto found = state::target_workspace(state, target);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(server_error("No repository open"));
  return std::pair{(*found)->local_path, (*found)->workspace_id};
}

}  // namespace quarvell::commands

namespace quarvell::commands {
namespace {

std::string user_part(std::string_view key) {
  const auto bar = key.rfind('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

api::ApiClient client_for(const std::shared_ptr<api::HttpEngine>& http, std::string_view base_url,
                          std::string token) {
  api::ApiClient client(http, base_url);
  client.set_token(std::move(token));
  return client;
}

}  // namespace

std::string token_owner_server(const state::AppState& s) {
  if (s.active_account_key) {
    if (const auto it = s.accounts.find(*s.active_account_key); it != s.accounts.end()) {
      return it->second.server_url;
    }
  }
  return s.config.default_server_url;  // a token without a session: the settings' account
}

Result<std::string> token_for_server(const state::AppState& s, std::string_view base_url) {
  if (!s.token) return std::unexpected(AppError::not_authenticated());
  // The whole origin must agree: a slug maps http and https, or another
  // port or path spelling, onto the same text.
  const auto target = api::origin_of_url(base_url);
  if (target && target == api::origin_of_url(token_owner_server(s))) return *s.token;
  std::string username = s.current_repo && !s.current_repo->account_key.empty()
                             ? user_part(s.current_repo->account_key)
                             : (s.user ? s.user->username : std::string());
  return std::unexpected(AppError::account_reauth_required(std::string(base_url), std::move(username)));
}

Result<state::AccountSession> workspace_account(const state::AppState& s, const records::Repository& workspace) {
  const std::string key = state::workspace_account_key(s, workspace);
  state::AccountSession account;
  if (!key.empty()) {
    const auto session = s.accounts.find(key);
    if (session == s.accounts.end())
      return std::unexpected(AppError::account_reauth_required(workspace.server_url, user_part(key)));
    account = session->second;
  } else {
    // A token without a session: the settings' account, as it signed in.
    if (!s.token || !s.user) return std::unexpected(AppError::not_authenticated());
    account = state::AccountSession{token_owner_server(s), s.user->username, *s.token, *s.user};
  }
  const auto target = api::origin_of_url(workspace.server_url);
  if (!target || target != api::origin_of_url(account.server_url))
    return std::unexpected(AppError::account_reauth_required(workspace.server_url, account.username));
  return account;
}

namespace {

// What a renewal needs, copied out under the read lock: the account's key,
// its own server address (a workspace may spell the same origin otherwise)
// and user name, and the token to renew.
struct Renewal {
  std::string key;
  std::string server;
  std::string username;
  std::string token;
  std::shared_ptr<api::HttpEngine> http;
};

std::optional<Renewal> renewal_of(const state::AppState& s, const std::optional<std::string>& key) {
  if (!key) return std::nullopt;  // a token without a session: nowhere to keep a new one
  const auto session = s.accounts.find(*key);
  if (session == s.accounts.end()) return std::nullopt;
  // Settings that name no user renew nothing of the account they belong to.
  if (s.active_account_key == key && s.config.default_username.empty()) return std::nullopt;
  return Renewal{*key, session->second.server_url, session->second.username, session->second.token, s.http};
}

// The account a call on `target` acts as, as seed_for below chooses it.
std::optional<Renewal> renewal_for(const state::AppState& s, const state::WorkspaceTarget& target) {
  const auto found = state::target_workspace(s, target);
  if (!found) return std::nullopt;
  if (*found != nullptr) {
    const auto account = workspace_account(s, **found);
    if (!account) return std::nullopt;
    return renewal_of(s, state::account_key(account->server_url, account->username));
  }
  // Never offer the token to a server it was not issued by.
  if (!token_for_server(s, s.config.default_server_url)) return std::nullopt;
  return renewal_of(s, s.active_account_key);
}

void renew(state::SharedAppState& shared, std::optional<Renewal> due) {
  if (!due || due->username.empty() || due->server.empty()) return;
  const auto left = api::token_seconds_left(due->token);
  if (!left || *left > kProactiveRefreshWindow) return;

  api::ApiClient client = client_for(due->http, due->server, due->token);
  auto renewed = client.refresh();
  if (!renewed) {
    logs::commands().debug("Proactive refresh skipped (will surface on next call): {}",
                           log_escape(error_debug(renewed.error())));
    return;
  }
  const auto claims = api::read_token_claims(*renewed);
  if (!claims) return;

  // Kept for the account whose token was sent, never for the one active now.
  auto s = shared.write();
  const Result<bool> kept = api::persist_renewed_token(*s, due->key, *claims, *renewed);
  if (!kept) {
    logs::commands().error("persist_refreshed_token: '{}' keeps its old token: {}", log_escape(due->username),
                           log_escape(error_message(kept.error())));
  } else if (!*kept) {
    logs::commands().info("persist_refreshed_token: '{}' signed out mid-refresh, discarding token",
                          log_escape(due->username));
  }
}

}  // namespace

void proactive_refresh(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  renew(shared, [&] {
    auto s = shared.read();
    return renewal_for(*s, target);
  }());
}

void proactive_refresh_account(state::SharedAppState& shared, std::string_view account_key) {
  renew(shared, [&] {
    auto s = shared.read();
    return renewal_of(*s, std::string(account_key));
  }());
}

namespace {

// What a client is made of, copied out under the read lock so that no lock
// is held while the client talks to the server.
struct ClientSeed {
  std::string base;
  std::string token;
  std::shared_ptr<api::HttpEngine> http;
  records::CurrentUser user;  // the account the client acts as
};

// The server a command talks to and the account it acts as: its target
// workspace's and that workspace's own account, else, when no tab was
// current, the settings' server and the active account.
Result<ClientSeed> seed_for(const state::AppState& s, const state::WorkspaceTarget& target) {
  const auto found = state::target_workspace(s, target);
  if (!found) return std::unexpected(found.error());
  if (*found != nullptr) {
    auto account = workspace_account(s, **found);
    if (!account) return std::unexpected(std::move(account.error()));
    return ClientSeed{(*found)->server_url, std::move(account->token), s.http, std::move(account->user)};
  }
  if (!s.user) return std::unexpected(AppError::not_authenticated());
  auto owned = token_for_server(s, s.config.default_server_url);
  if (!owned) return std::unexpected(owned.error());
  return ClientSeed{s.config.default_server_url, std::move(*owned), s.http, *s.user};
}

api::ApiClient client_of(ClientSeed seed) { return client_for(seed.http, seed.base, std::move(seed.token)); }

}  // namespace

Result<api::ApiClient> authed_client(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  proactive_refresh(shared, target);
  auto seed = [&]() -> Result<ClientSeed> {
    auto s = shared.read();
    return seed_for(*s, target);
  }();
  if (!seed) return std::unexpected(std::move(seed.error()));
  return client_of(std::move(*seed));
}

Result<std::pair<api::ApiClient, std::string>> repo_client(state::SharedAppState& shared,
                                                           const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::pair{std::move(session->client), std::move(session->repo_id)};
}

Result<api::ApiClient> require_admin(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  proactive_refresh(shared, target);
  const auto is_admin = [](const records::CurrentUser& user) {
    return user.role == "admin" || user.role == "project_admin";
  };
  auto seed = [&]() -> Result<ClientSeed> {
    auto s = shared.read();
    const auto found = state::target_workspace(*s, target);
    if (!found) return std::unexpected(found.error());
    // Without a workspace the active account acts: its user, then its role,
    // then its token, so that a user without the role is told so whatever
    // the state of the token.
    if (*found == nullptr) {
      if (!s->user) return std::unexpected(AppError::not_authenticated());
      if (!is_admin(*s->user)) return std::unexpected(server_error("Admin role required"));
      if (!s->token) return std::unexpected(AppError::not_authenticated());
    }
    return seed_for(*s, target);
  }();
  if (!seed) return std::unexpected(std::move(seed.error()));
  if (!is_admin(seed->user)) return std::unexpected(server_error("Admin role required"));
  return client_of(std::move(*seed));
}

Result<SharedFileRows> shared_server_file_list(const api::ApiClient& client, std::string_view repo) {
  // The token is part of the key: rows fetched for one account never
  // answer another's call. So is the count of server writes answered so far:
  // a caller that comes after a checkout or a check-in returned must not
  // join a fetch that began before it and take rows without its change.
  using Key = std::tuple<std::string, std::string, std::string, std::uint64_t>;
  static SharedCall<Key, Result<SharedFileRows>> lists;
  Key key{client.base_url(), std::string(repo), client.token().value_or(std::string()), api::server_writes_answered()};
  return lists.run(key, [&]() -> Result<SharedFileRows> {
    auto rows = api::list_server_file_records(client, repo);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return SharedFileRows(std::make_shared<const std::vector<records::ServerFileInfo>>(std::move(*rows)));
  });
}

}  // namespace quarvell::commands
