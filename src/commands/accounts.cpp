/*
 * Lists, switches, signs out and forgets accounts in the shared application state, and answers
 * with JSON text. Listing takes read access and the other commands take write access for their
 * whole run, while sign_out works on a state its caller already holds. Signing out and forgetting
 * share one routine that saves the settings before it touches the session. When the active account
 * changes to another, its own settings are loaded first, and the known workspaces, active account,
 * current workspace and tabs follow from them.
 */
#include "commands/accounts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "api/token_store.h"
#include "core/ignored.h"
#include "core/log.h"
#include "local_api/manifest.h"
#include "records/json_writer.h"
#include "records/repository_records.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "core/text.h"

namespace quarvell::commands {

using state::AccountEntry;
using state::GlobalTabEntry;
using state::Repository;

namespace {

std::string user_part(std::string_view key) {
  const auto bar = key.rfind('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

// The first match in the order of open_workspaces, returned as a copy so that later changes to
// that list do not touch it. None when the account has no workspace open.
std::optional<Repository> first_workspace_of(const state::AppState& s, std::string_view key) {
  const auto it = std::find_if(s.open_workspaces.begin(), s.open_workspaces.end(),
                               [&](const Repository& r) { return r.account_key == key; });
  if (it == s.open_workspaces.end()) return std::nullopt;
  return *it;
}

// The reply of a workspace, written by the one writer of workspace replies:
// a folder whose name is not UTF-8 cannot travel as JSON text, and fails
// the command with the writer's message.
Result<std::string> reply_repository(const std::optional<Repository>& repository) {
  auto written = records::reply_optional_repository(repository);
  if (!written) return std::unexpected(invalid_path(written.error().message));
  return std::move(*written);
}

}  // namespace

// Always returns a usable config. When the scoped settings cannot be loaded, the failure is logged
// and the defaults are returned with only the server and user name filled in, so switching
// accounts does not fail on a bad file.
state::AppConfig load_for_scope(const state::UserDirs& dirs, std::string_view server_url, std::string_view username) {
  auto loaded = state::load_scoped_config(dirs, server_url, username);
  if (loaded) {
    if (loaded->auth_token) {
      // The file's own default account, before this load names another.
      const auto global = state::load_config(dirs);
      api::drop_fallback_of_other_server(*loaded, global ? global->default_server_url : std::string());
    }
    return std::move(*loaded);
  }
  logs::commands().error("load_for_scope({}, {}) failed ({}): falling back to a minimal scoped config",
                         log_escape(server_url),
                         log_escape(username), log_escape(error_message(loaded.error())));
  state::AppConfig config = state::default_config(dirs);
  config.default_server_url = std::string(server_url);
  config.default_username = std::string(username);
  return config;
}

namespace {

// Signs the account out, and with `forget` drops it from the list. The
// settings that say so are saved first: when they cannot be, nothing
// changes, in memory or in the keychain, and the failure is the answer (a
// session kept only in memory would come back at the next start).
Result<void> sign_out_and_maybe_forget(state::AppState& s, std::string_view key_view, bool forget) {
  // The view may point into the state itself, for example at the active key that is reset below,
  // so the key is copied before anything changes.
  const std::string key(key_view);
  // All edits go to this copy. It replaces s.config only after the save has succeeded, which is
  // what leaves the state untouched on failure.
  state::AppConfig config = s.config;
  // The plaintext token is the default account's: its server and the user
  // it was stored under make its whole key.
  if (config.auth_username && state::account_key(config.default_server_url, *config.auth_username) == key) {
    config.auth_token.reset();
    config.auth_username.reset();
  }
  state::mark_account_signed_out(config.accounts, key);
  if (forget) {
    std::erase_if(config.accounts,
                  [&](const AccountEntry& e) { return state::account_key(e.server_url, e.username) == key; });
  }
  if (auto saved = state::save_config(s.dirs, config); !saved) {
    logs::commands().error("sign_out({}): failed to persist config, the account stays signed in: {}", log_escape(key),
                           log_escape(error_message(saved.error())));
    return saved;
  }
  s.config = std::move(config);
  // The session holds the server and user name under which the token is deleted, so this has to
  // happen before the session is erased.
  if (const auto it = s.accounts.find(key); it != s.accounts.end()) {
    api::delete_account_token(s.keychain, it->second.server_url, it->second.username);
  }
  s.accounts.erase(key);
  // The token and user in the state belong to the active account, so they are cleared only when
  // that is the one leaving.
  if (s.active_account_key && *s.active_account_key == key) {
    s.active_account_key.reset();
    s.token.reset();
    s.user.reset();
  }
  std::erase_if(s.open_workspaces, [&](const Repository& r) { return r.account_key == key; });
  std::erase_if(s.other_tabs, [&](const GlobalTabEntry& t) { return t.account_key == key; });
  if (s.current_repo && s.current_repo->account_key == key) s.current_repo.reset();
  s.file_status_cache.clear();

  // Three outcomes: another account is still active and only the tabs are synced; none is active
  // but sessions remain, and the first in map order takes over; or no session is left and the
  // saved tabs and active account are cleared.
  if (s.active_account_key) {
    state::sync_global_open_tabs(s);
  } else if (!s.accounts.empty()) {
    const auto& [next_key, session] = *s.accounts.begin();
    // A copy, because next_key refers into s.accounts while the calls below are given the whole
    // state to change.
    const std::string chosen = next_key;
    // Replacing the config loses nothing of the sign-out, which the save above has already put on
    // disk.
    s.config = load_for_scope(s.dirs, session.server_url, session.username);
    s.known_workspaces = s.config.recent_repositories;
    state::set_active_account(s, chosen);
    s.current_repo = first_workspace_of(s, chosen);
    state::sync_global_open_tabs(s);
  } else {
    std::erase_if(s.config.global_open_tabs, [&](const GlobalTabEntry& t) { return t.account_key == key; });
    s.config.global_active_tab.reset();
    s.config.active_account.reset();
    log_ignored(logs::commands(), state::save_config(s.dirs, s.config), "saving the settings without the account",
                "the account is gone from this session; the next save writes the list");
  }
  // Runs last, so the manifest is refreshed from the final set of accounts whichever branch was
  // taken.
  local_api::refresh_manifest_accounts(s);
  return {};
}

}  // namespace

// For callers that already hold the state; sign_out_account takes write access itself.
Result<void> sign_out(state::AppState& s, std::string_view key) { return sign_out_and_maybe_forget(s, key, false); }

// Writes a JSON array with the saved accounts first, in their stored order, then the sessions that
// have no saved entry, with an empty display name. An account that is saved but has no session
// still appears, with "signed_in" false.
Result<std::string> list_accounts(state::SharedAppState& shared) {
  auto s = shared.read();
  std::string out;
  records::JsonWriter w(out);
  std::vector<std::string> listed;
  const auto row = [&](const std::string& key, std::string_view server_url, std::string_view username,
                       std::string_view display_name) {
    const auto tabs = std::count_if(s->open_workspaces.begin(), s->open_workspaces.end(),
                                    [&](const Repository& r) { return r.account_key == key; });
    w.begin_object();
    w.key("key");
    w.string(key);
    w.key("server_url");
    w.string(server_url);
    w.key("username");
    w.string(username);
    w.key("display_name");
    w.string(display_name);
    w.key("signed_in");
    w.boolean(s->accounts.contains(key));
    w.key("active");
    w.boolean(s->active_account_key && *s->active_account_key == key);
    w.key("open_tabs");
    w.i64(tabs);
    w.end_object();
    // Remembered so that the second loop does not write a session again that its saved entry has
    // already covered.
    listed.push_back(key);
  };
  w.begin_array();
  for (const AccountEntry& entry : s->config.accounts) {
    row(state::account_key(entry.server_url, entry.username), entry.server_url, entry.username,
        entry.display_name);
  }
  for (const auto& [key, session] : s->accounts) {
    if (std::find(listed.begin(), listed.end(), key) == listed.end()) {
      row(key, session.server_url, session.username, "");
    }
  }
  w.end_array();
  return out;
}

Result<std::string> activate_account(state::SharedAppState& shared, std::string_view key_view) {
  const std::string key(key_view);
  auto s = shared.write();
  // Switching to the active account changes and saves nothing; it only answers with the current
  // workspace.
  if (s->active_account_key && *s->active_account_key == key) return reply_repository(s->current_repo);
  const auto it = s->accounts.find(key);
  if (it == s->accounts.end()) {
    for (const AccountEntry& entry : s->config.accounts) {
      // A known account without a session is reported with its server and user name, which tell
      // the caller what to sign in to again.
      if (state::account_key(entry.server_url, entry.username) == key) {
        return std::unexpected(AppError::account_reauth_required(entry.server_url, entry.username));
      }
    }
    // A key no account has names no one: only its start is quoted.
    return std::unexpected(AppError::account_reauth_required("", clipped_for_message(user_part(key))));
  }
  // Must come before the next assignment, which overwrites the config of the account being left.
  log_ignored(logs::commands(), state::save_config(s->dirs, s->config), "saving the settings of the account left",
              "the switch goes on; only that account's latest change is not on disk");
  s->config = load_for_scope(s->dirs, it->second.server_url, it->second.username);
  s->known_workspaces = s->config.recent_repositories;
  state::set_active_account(*s, key);
  // Looked up after the switch; an account without open workspaces leaves no current one.
  s->current_repo = first_workspace_of(*s, key);
  s->file_status_cache.clear();
  state::sync_global_open_tabs(*s);
  // The switch is complete by now. If the folder name cannot be written as JSON, the command
  // reports an error but the new account stays active.
  return reply_repository(s->current_repo);
}

Result<std::string> sign_out_account(state::SharedAppState& shared, std::string_view key) {
  auto s = shared.write();
  if (auto done = sign_out_and_maybe_forget(*s, key, false); !done) return std::unexpected(done.error());
  // The JSON value null: success with nothing to report.
  return std::string("null");
}

// Unlike signing out, this also removes the saved entry, so list_accounts no longer shows the
// account.
Result<std::string> forget_account(state::SharedAppState& shared, std::string_view key) {
  auto s = shared.write();
  if (auto done = sign_out_and_maybe_forget(*s, key, true); !done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace quarvell::commands
