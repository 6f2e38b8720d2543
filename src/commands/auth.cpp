/*
 * Signs accounts in and out, changes passwords, renews tokens and brings back the saved sessions
 * at start, answering with JSON text. The commands that call the server copy what they need under
 * the read lock, make the request without a lock and take the write lock to record the outcome.
 * Another account can become active in between, so password change and renewal carry the key of
 * the account they began with. Restoring works on a copy of the settings: it lists candidate
 * accounts, finds and tests their tokens, renews those near expiry and then picks the active
 * account. Settings files, keychain, sessions in memory and the local manifest have to be kept in
 * step, which is what the order of steps in each command is for.
 */
#include "commands/auth.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "api/http_error.h"
#include "api/operations.h"
#include "api/refresher.h"
#include "api/token_claims.h"
#include "api/token_store.h"
#include "api/url.h"
#include "commands/accounts.h"
#include "commands/helpers.h"
#include "core/ignored.h"
#include "core/log.h"
#include "local_api/manifest.h"
#include "records/account_records.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "core/text.h"

namespace quarvell::commands {

using state::AccountEntry;
using state::GlobalTabEntry;
using state::Repository;

namespace {

// Hands the expiry reckoning to the state code as a function, so the answer comes from the session
// in memory and the token's remaining time, without a request.
bool authenticated(const state::AppState& s) {
  return state::is_authenticated(s, [](std::string_view t) { return api::token_seconds_left(t); });
}

api::ApiClient client_with_token(const std::shared_ptr<api::HttpEngine>& http, std::string_view server,
                                 std::string token) {
  api::ApiClient client(http, server);
  client.set_token(std::move(token));
  return client;
}

// Writes to the log and nothing more; the sign-in goes on either way. An address that is not plain
// HTTP yields no host and no message.
void log_plain_http_notice(std::string_view server_url) {
  const auto host = plain_http_host(server_url);
  if (!host) return;
  // The IPv6 loopback is listed in two forms because `plain_http_host` keeps brackets when the
  // address has them.
  if (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]" || *host == "::1") {
    logs::commands().warn("Connecting over plain HTTP (localhost dev mode)");
  } else {
    logs::commands().warn(
        "Connecting over plain HTTP to non-localhost server '{}'. Credentials will be sent unencrypted. Consider "
        "enabling TLS on the server.",
        log_escape(*host));
  }
}

std::string reply_user(const records::CurrentUser& user) {
  std::string out;
  records::JsonWriter w(out);
  records::write_current_user(w, user);
  return out;
}

// Drops the account's workspaces; the current one goes too.
void close_account_workspaces(state::AppState& s, std::string_view key) {
  std::erase_if(s.open_workspaces, [&](const Repository& r) { return r.account_key == key; });
  // Reset without comparing its account key, so this helper is for an account that is, or is about
  // to be, the active one. `change_password` handles the other case itself.
  s.current_repo.reset();
  s.file_status_cache.clear();
}

}  // namespace

std::optional<std::string> plain_http_host(std::string_view url) {
  constexpr std::string_view kPrefix = "http://";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view host = url.substr(kPrefix.size());
  // Without a slash `find` returns `npos`, and `min` turns that into the full length.
  host = host.substr(0, std::min(host.find('/'), host.size()));
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // A colon starts a port only when it comes after the closing bracket, if there is one. In
  // "[::1]" the last colon lies inside the brackets, so the host is left whole.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    // Without brackets an IPv6 address has several colons: no port then.
    if (bracket != std::string_view::npos || host.find(':') == colon) host = host.substr(0, colon);
  }
  return std::string(host);
}

// The server is asked first. Then, under one write lock, the leaving account's settings are saved,
// the new account's are prepared in a local copy and written to disk, the token is stored, and
// only after that are the session and settings in memory replaced. Each failure before that last
// stage returns with the memory state unchanged.
Result<std::string> login(state::SharedAppState& shared, std::string_view typed_server_url,
                          std::string_view typed_username, std::string_view password) {
  // One form of the address names the account, its settings file and its
  // keychain item from here on; credentials typed into it are dropped.
  const auto normalized = api::normalize_server_url(typed_server_url);
  if (!normalized) {
    // The message quotes the typed address, so it goes through `without_credentials` first: a
    // password typed into the address must not turn up in an error.
    return std::unexpected(api::network_error(
        api::HttpFailure{api::FailureKind::Builder, api::without_credentials(typed_server_url), {normalized.error()}}));
  }
  const std::string& server_url = *normalized;
  log_plain_http_notice(server_url);
  std::shared_ptr<api::HttpEngine> http;
  {
    // Copying the shared pointer keeps the engine alive without holding the lock during the
    // request.
    auto s = shared.read();
    http = s->http;
  }

  api::ApiClient client(http, server_url);
  std::string body;
  {
    records::JsonWriter w(body);
    w.begin_object();
    w.key("username");
    w.string(typed_username);
    w.key("password");
    w.string(password);
    w.end_object();
  }
  auto reply = client.send(api::EndpointCall(api::Endpoint::AuthLogin), api::RequestBody::json(std::move(body)));
  if (!reply) return std::unexpected(reply.error());
  auto response = records::read_login_response(reply->body);
  if (!response) return std::unexpected(api::decode_error(response.error()));
  const records::CurrentUser user = records::current_user_from_login(*response);
  // References into `response` and `user`, which therefore have to live until the function
  // returns.
  const std::string& token = response->token;
  // The server's spelling names the account from here on.
  const std::string& username = user.username;

  auto s = shared.write();
  // The settings of the account active so far, before another's are loaded.
  if (s->active_account_key) {
    // `s->config` is overwritten at the end of the sign-in, so changes to the previous account's
    // settings that exist only in memory would be lost without this save.
    if (auto saved = state::save_config(s->dirs, s->config); !saved) return std::unexpected(saved.error());
  }
  const std::string key = state::account_key(server_url, username);

  // When nothing can be loaded for this account the sign-in goes on with default settings; the
  // address and user name are set on either kind just below.
  auto loaded = state::load_scoped_config(s->dirs, server_url, username);
  state::AppConfig config = loaded ? std::move(*loaded) : state::default_config(s->dirs);
  config.default_server_url = std::string(server_url);
  config.default_username = username;

  // Asked before `mark_account_signed_in` touches the list, since the tab step below needs to know
  // whether the account was there beforehand. Entries are compared by key rather than by their
  // spelling.
  const bool listed = std::any_of(config.accounts.begin(), config.accounts.end(), [&](const AccountEntry& e) {
    return state::account_key(e.server_url, e.username) == key;
  });
  state::mark_account_signed_in(config, server_url, username);

  const auto has_tabs_of_key = [&] {
    return std::any_of(config.global_open_tabs.begin(), config.global_open_tabs.end(),
                       [&](const GlobalTabEntry& t) { return t.account_key == key; });
  };
  // Takes the account's own open tabs into the list shared by all accounts, unless it was listed
  // already and has tabs there. A tab whose id is present keeps its owner: with open tabs a and b
  // and a shared list holding a, only b is added under this key.
  if (!(listed && has_tabs_of_key())) {
    for (const std::string& id : config.open_tab_ids) {
      const bool present = std::any_of(config.global_open_tabs.begin(), config.global_open_tabs.end(),
                                       [&](const GlobalTabEntry& t) { return t.workspace_id == id; });
      if (!present) config.global_open_tabs.push_back(GlobalTabEntry{id, key});
    }
  }
  // The active tab has to belong to the account being signed in. The first one in list order is
  // taken, and with none the field is emptied so that it does not point at another account's tab.
  const auto first_tab = std::find_if(config.global_open_tabs.begin(), config.global_open_tabs.end(),
                                      [&](const GlobalTabEntry& t) { return t.account_key == key; });
  config.global_active_tab =
      first_tab != config.global_open_tabs.end() ? std::optional(first_tab->workspace_id) : std::nullopt;

  // A plaintext token left by the previous default account is not this
  // account's; the token store puts this one where it belongs.
  config.auth_token.reset();
  config.auth_username = username;

  // The sign-in is saved before anything changes in memory: when it cannot
  // be, the answer is that failure and the client stays as it was, as it
  // would be after a restart.
  if (auto saved = state::save_config(s->dirs, config); !saved) {
    logs::commands().error("login: failed to save config: {}", log_escape(error_message(saved.error())));
    return std::unexpected(saved.error());
  }
  const api::TokenStoredIn where = api::store_token(s->keychain, s->dirs, server_url, username, token, nullptr);
  if (where == api::TokenStoredIn::Failed) return std::unexpected(config_error("the sign-in token could not be saved"));
  // Applied to the local copy, before it is moved into the state, so that the settings in memory
  // agree with where the token was put.
  api::mirror_stored_token(config, where, server_url, username, token);

  state::insert_account_session(*s, server_url, user, token);
  state::set_active_account(*s, key);
  // Must come before the move two lines down, which leaves `config` without its contents.
  s->known_workspaces = config.recent_repositories;
  close_account_workspaces(*s, key);
  s->config = std::move(config);
  local_api::refresh_manifest_accounts(*s);
  return reply_user(user);
}

// The write lock is held across `sign_out`, as that function requires. A session without an
// account key has no account to sign out, so it is simply dropped along with all open workspaces.
Result<std::string> logout(state::SharedAppState& shared) {
  auto s = shared.write();
  if (s->active_account_key) {
    // A copy, because `sign_out` takes a view and clears or changes the active key while it works;
    // a view into the state would be left dangling.
    const std::string key = *s->active_account_key;
    if (auto done = sign_out(*s, key); !done) return std::unexpected(done.error());
  } else {
    state::drop_active_session(*s);
    s->open_workspaces.clear();
    s->current_repo.reset();
    s->file_status_cache.clear();
  }
  return std::string("null");
}

Result<std::string> check_auth(state::SharedAppState& shared) {
  auto s = shared.read();
  return std::string(authenticated(*s) ? "true" : "false");
}

Result<std::string> get_current_user(state::SharedAppState& shared) {
  auto s = shared.read();
  return records::reply_optional_current_user(s->user);
}

// A successful change also ends the account's session: its token is deleted, its entry marked
// signed out and its workspaces closed, so the user has to sign in again with the new password.
// When the request fails or its reply cannot be read, nothing local is touched.
Result<std::string> change_password(state::SharedAppState& shared, std::string_view current_password,
                                    std::string_view new_password) {
  std::string token;
  std::string server;
  records::CurrentUser user;
  std::shared_ptr<api::HttpEngine> http;
  std::shared_ptr<platform::Keychain> keychain;
  // The account the request is made for: another may be made active while
  // it is out, and that one must keep its session.
  std::optional<std::string> owner_key;
  std::string owner_server;
  {
    auto s = shared.read();
    if (!s->token || !s->user) return std::unexpected(AppError::not_authenticated());
    server = s->config.default_server_url;
    auto owned = token_for_server(*s, server);
    if (!owned) return std::unexpected(owned.error());
    token = std::move(*owned);
    user = *s->user;
    http = s->http;
    keychain = s->keychain;
    owner_key = s->active_account_key;
    // Kept apart from `server`: the request goes to the address in the settings, while the
    // keychain item is named by the address the token's owner signed in with.
    owner_server = token_owner_server(*s);
  }

  std::string body;
  {
    records::JsonWriter w(body);
    w.begin_object();
    w.key("username");
    w.string(user.username);
    w.key("current_password");
    w.string(current_password);
    w.key("new_password");
    w.string(new_password);
    w.end_object();
  }
  const api::ApiClient client = client_with_token(http, server, token);
  auto reply = client.send(api::EndpointCall(api::Endpoint::AuthChangePassword), api::RequestBody::json(body));
  if (!reply) return std::unexpected(reply.error());
  // The value itself is not used; the reply just has to be readable JSON before the account is
  // signed out here.
  if (auto value = records::read_json_value_body(reply->body); !value) {
    return std::unexpected(api::decode_error(value.error()));
  }
  api::delete_account_token(keychain, owner_server, user.username);

  auto s = shared.write();
  // A session without an account key gets one built from the server and user name, so the steps
  // below have something to look for.
  const std::string key = owner_key ? *owner_key : state::account_key(server, user.username);
  // When another account became active meanwhile, the settings in memory are
  // its own: the plaintext token goes only when stored under this user name
  // and not under the name of those settings' own account.
  const bool still_active = s->active_account_key == owner_key;
  if (still_active ||
      (s->config.auth_username == user.username && user.username != s->config.default_username)) {
    s->config.auth_token.reset();
    s->config.auth_username.reset();
  }
  state::mark_account_signed_out(s->config.accounts, key);
  log_ignored(logs::commands(), state::save_config(s->dirs, s->config), "saving the signed-out account",
              "the session ends in memory either way");
  s->accounts.erase(key);
  if (still_active) {
    state::drop_active_session(*s);
    close_account_workspaces(*s, key);
  } else {
    // Another account is on screen now. Its workspaces stay, and the current one is closed only if
    // it belongs to the account whose password changed. The status cache is not divided by account
    // here and is emptied whole.
    std::erase_if(s->open_workspaces, [&](const Repository& r) { return r.account_key == key; });
    if (s->current_repo && s->current_repo->account_key == key) s->current_repo.reset();
    s->file_status_cache.clear();
  }
  local_api::refresh_manifest_accounts(*s);
  return std::string("null");
}

// Renews the token of the account that is active at the start, even if another becomes active
// during the request. The answer "false" means the account was signed out meanwhile and the new
// token was thrown away.
Result<std::string> refresh_token(state::SharedAppState& shared) {
  std::string token;
  std::string server;
  std::shared_ptr<api::HttpEngine> http;
  // The account whose token is sent: another may be made active while the
  // renewal is out, and the new token is this one's alone.
  std::optional<std::string> owner_key;
  {
    auto s = shared.read();
    if (!s->token) return std::unexpected(AppError::not_authenticated());
    auto owned = token_for_server(*s, s->config.default_server_url);
    if (!owned) return std::unexpected(owned.error());
    token = std::move(*owned);
    // The account's own spelling of the address names its key.
    server = token_owner_server(*s);
    http = s->http;
    owner_key = s->active_account_key;
  }
  api::ApiClient client = client_with_token(http, server, token);
  auto renewed = client.refresh();
  if (!renewed) return std::unexpected(renewed.error());
  const auto claims = api::read_token_claims(*renewed);
  if (!claims) return std::string("true");

  auto s = shared.write();
  // The key noted before the request comes first; without one it is built from the owner's address
  // and the user name in the new token.
  const std::string key = owner_key ? *owner_key : state::account_key(server, claims->username);
  // Two answers in one: an error means the token could not be kept, a plain false that the account
  // is no longer signed in. Both have to be tested, since a false value is not an error.
  const Result<bool> kept = api::persist_renewed_token(*s, key, *claims, *renewed);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) {
    logs::commands().info("refresh_token: account signed out mid-refresh, discarding token");
    return std::string("false");
  }
  return std::string("true");
}

Result<std::string> try_restore_auth(state::SharedAppState& shared) {
  return try_restore_auth(shared, api::unix_now);
}

namespace restore {

// The accounts to restore: those marked signed in with both address and user name set. If there
// are none, the default account stands in, provided the list does not mention it. A default
// account that is listed as signed out thus stays signed out, while settings with an empty list
// still restore theirs.
std::vector<Candidate> candidates(const state::AppConfig& config) {
  std::vector<Candidate> found;
  for (const AccountEntry& e : config.accounts) {
    if (e.signed_in && !e.server_url.empty() && !e.username.empty()) found.push_back({e.server_url, e.username});
  }
  if (found.empty() && !config.default_server_url.empty() && !config.default_username.empty()) {
    const std::string default_key = state::account_key(config.default_server_url, config.default_username);
    const bool listed = std::any_of(config.accounts.begin(), config.accounts.end(), [&](const AccountEntry& e) {
      return state::account_key(e.server_url, e.username) == default_key;
    });
    if (!listed) found.push_back({config.default_server_url, config.default_username});
  }
  return found;
}

// Compares the exact spelling, not the account key, so the same account written differently is not
// taken for the default one.
bool is_default(const state::AppConfig& config, const Candidate& c) {
  return c.server_url == config.default_server_url && c.username == config.default_username;
}

// Looks in the keychain first and falls back to the plaintext token when the item cannot be opened
// or read. The flag in the result is true only after a successful keychain read;
// `try_restore_auth` relies on it before it removes the plaintext token.
StoredToken read_token(const std::shared_ptr<platform::Keychain>& keychain, const state::AppConfig& config,
                       const Candidate& c) {
  const bool default_account = is_default(config, c);
  // The plaintext token only stands for the account it was stored for.
  const auto fallback = [&]() -> std::optional<std::string> {
    if (default_account && config.auth_token && api::fallback_token_belongs_to(config, c.server_url, c.username))
      return config.auth_token;
    return std::nullopt;
  };
  auto entry = api::account_keychain_entry(keychain, c.server_url, c.username);
  if (!entry) {
    logs::commands().warn("Keyring entry failed for '{}': {}", log_escape(c.username), log_escape(entry.error()));
    return {fallback(), false};
  }
  auto read = entry->get_password();
  if (!read) {
    logs::commands().warn("Keyring read failed for '{}': {}{}", log_escape(c.username), log_escape(read.error()),
                          default_account ? ", trying config fallback" : "");
    return {fallback(), false};
  }
  logs::commands().info("Restored token from keyring for user '{}'", log_escape(c.username));
  return {std::move(*read), true};
}

// Only a `NotAuthenticated` error counts as a rejection, because the caller then deletes the
// token. Every other failure, such as a server that is down, leaves the token in place, so
// starting offline does not sign the user out.
ServerVerdict check_with_server(const api::ApiClient& client, const Candidate& c) {
  // The repositories only prove that the server still takes the token.
  const auto tested = api::list_server_repositories(client);
  if (tested) return ServerVerdict::Accepted;
  if (tested.error().kind == ErrorKind::NotAuthenticated) {
    logs::commands().info("Token rejected (401) for '{}' - needs re-login", log_escape(c.username));
    return ServerVerdict::Rejected;
  }
  logs::commands().warn("Could not validate token for '{}' (server unreachable?): {}. Keeping it.",
                        log_escape(c.username), log_escape(error_debug(tested.error())));
  return ServerVerdict::Unreachable;
}

std::optional<std::string> renew_if_due(api::ApiClient& client, const Candidate& c, std::string_view token,
                                        std::int64_t now) {
  const auto left = api::token_seconds_left(token, now);
  // A token with no readable expiry is left alone, and so is one with exactly the threshold left.
  // A failed renewal gives the same empty answer, and the caller goes on with the token it has.
  if (!left || *left >= api::kRenewalThresholdSeconds) return std::nullopt;
  auto renewed = client.refresh();
  if (!renewed) {
    logs::commands().warn("Token refresh failed for '{}': {}", log_escape(c.username),
                          log_escape(error_debug(renewed.error())));
    return std::nullopt;
  }
  logs::commands().info("Token refreshed for '{}'", log_escape(c.username));
  return std::move(*renewed);
}

void scrub_plaintext_token(const state::UserDirs& dirs) {
  // Works on the settings as they are on disk, so nothing but the two token fields differs in what
  // is written back. Without a token there the file is not rewritten.
  auto disk = state::load_config(dirs);
  if (!disk || !disk->auth_token) return;
  logs::commands().info("Keyring healthy - scrubbing plaintext token from config");
  disk->auth_token.reset();
  disk->auth_username.reset();
  log_ignored(logs::commands(), state::save_config(dirs, *disk), "removing the plaintext token from the settings",
              "the keyring holds the token; the next start tries again");
}

// Takes the first of these that has a session: the saved active account, the owner of the active
// tab, the default account. Failing that, it is the lowest key in the map's order. `sessions` must
// not be empty, as the last line reads its first element; the caller returns before that.
std::string choose_active_account(const state::AppConfig& config,
                                  const std::map<std::string, state::AccountSession>& sessions) {
  if (config.active_account && sessions.contains(*config.active_account)) return *config.active_account;
  if (config.global_active_tab) {
    const auto tab = std::find_if(config.global_open_tabs.begin(), config.global_open_tabs.end(),
                                  [&](const GlobalTabEntry& t) { return t.workspace_id == *config.global_active_tab; });
    if (tab != config.global_open_tabs.end() && sessions.contains(tab->account_key)) return tab->account_key;
  }
  const std::string default_key = state::account_key(config.default_server_url, config.default_username);
  if (sessions.contains(default_key)) return default_key;
  return sessions.begin()->first;
}

}  // namespace restore

// Takes the clock as a function so that the current time is read afresh for each token, as the
// requests in between can take a while. An existing valid session is returned at once.
Result<std::string> try_restore_auth(state::SharedAppState& shared, const std::function<std::int64_t()>& now) {
  state::AppConfig copied;
  std::shared_ptr<api::HttpEngine> http;
  std::shared_ptr<platform::Keychain> keychain;
  state::UserDirs dirs;
  {
    auto s = shared.read();
    if (authenticated(*s)) return records::reply_optional_current_user(s->user);
    copied = s->config;
    http = s->http;
    keychain = s->keychain;
    dirs = s->dirs;
  }
  const std::vector<restore::Candidate> candidates = restore::candidates(copied);
  if (candidates.empty()) return std::string("null");

  // One successful keychain read for any candidate is enough to set this, and it then decides
  // whether the plaintext token is removed from disk and memory.
  bool keychain_healthy = false;
  std::vector<std::string> rejected;
  for (const restore::Candidate& c : candidates) {
    restore::StoredToken stored = restore::read_token(keychain, copied, c);
    keychain_healthy = keychain_healthy || stored.from_keychain;
    // No token, or one whose claims cannot be read, passes the account over without counting it as
    // rejected: its entry in the list keeps its signed-in mark.
    if (!stored.token) continue;
    std::string token = std::move(*stored.token);
    auto claims = api::read_token_claims(token, now());
    if (!claims) continue;

    api::ApiClient client = client_with_token(http, c.server_url, token);
    // Inside the switch `continue` moves on to the next candidate, while `break` only leaves the
    // switch and leads to the renewal below. An accepted token is therefore the only kind that is
    // renewed.
    switch (restore::check_with_server(client, c)) {
      case restore::ServerVerdict::Rejected: {
        api::delete_account_token(keychain, c.server_url, c.username);
        if (restore::is_default(copied, c)) {
          auto s = shared.write();
          s->config.auth_token.reset();
          s->config.auth_username.reset();
        }
        // Collected here and applied to the account list under the final write lock, together with
        // the save.
        rejected.push_back(state::account_key(c.server_url, c.username));
        continue;
      }
      case restore::ServerVerdict::Unreachable: {
        auto s = shared.write();
        // The session is opened with the claims read from the token itself, since the server could
        // not confirm them.
        state::insert_account_session(*s, c.server_url, *claims, token);
        continue;
      }
      case restore::ServerVerdict::Accepted:
        break;
    }
    if (auto renewed = restore::renew_if_due(client, c, token, now())) {
      const auto where = api::store_token(keychain, dirs, c.server_url, c.username, *renewed, nullptr);
      {
        // The inner block releases the lock before the next `shared.write()` a few lines down asks
        // for it again.
        auto s = shared.write();
        api::mirror_stored_token(s->config, where, c.server_url, c.username, *renewed);
      }
      token = std::move(*renewed);
    }
    // The renewed token may carry new claims. If they cannot be read, those from the token before
    // it remain in use.
    if (auto fresh = api::read_token_claims(token, now())) claims = std::move(fresh);
    auto s = shared.write();
    state::insert_account_session(*s, c.server_url, *claims, token);
  }

  if (keychain_healthy && copied.auth_token) restore::scrub_plaintext_token(dirs);

  auto s = shared.write();
  if (keychain_healthy) {
    s->config.auth_token.reset();
    s->config.auth_username.reset();
  }
  for (const std::string& key : rejected) state::mark_account_signed_out(s->config.accounts, key);
  // An empty list means the sole candidate was the default account, so it is entered now that a
  // session exists. The settings are saved only when this or a rejection changed the list.
  const bool enlist_default = copied.accounts.empty() && !s->accounts.empty();
  if (enlist_default) state::mark_account_signed_in(s->config, copied.default_server_url, copied.default_username);
  if (!rejected.empty() || enlist_default)
    log_ignored(logs::commands(), state::save_config(s->dirs, s->config), "saving the restored accounts",
                "the sessions hold in memory and the next save writes them");
  if (s->accounts.empty()) return std::string("null");

  // Chosen from the copy made at the start but checked against the live sessions, so an account
  // that failed to restore is not picked.
  const std::string chosen = restore::choose_active_account(copied, s->accounts);
  state::set_active_account(*s, chosen);
  const state::AccountSession& session = s->accounts.at(chosen);
  // Replaces the settings in memory with the chosen account's, so it has to follow the save above:
  // marks just made in the old settings would otherwise never reach the disk. The recent
  // workspaces are then taken from the new settings.
  s->config = load_for_scope(s->dirs, session.server_url, session.username);
  s->known_workspaces = s->config.recent_repositories;
  local_api::refresh_manifest_accounts(*s);
  return records::reply_optional_current_user(s->user);
}

}  // namespace quarvell::commands
