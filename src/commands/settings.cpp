#include "commands/settings.h"

#include <algorithm>

#include "api/url.h"
#include "core/text.h"
#include "core/try.h"
#include "records/json_writer.h"
#include "state/settings_files.h"

namespace quarvell::commands {

records::ReadResult<SettingsUpdate> read_settings_argument(const records::JsonValue& settings) {
  return records::read_argument<SettingsUpdate>(settings);
}

Result<std::string> get_settings(state::SharedAppState& shared) {
  std::string out;
  {
    auto s = shared.read();
    const state::AppConfig& c = s->config;
    records::JsonWriter w(out);
    w.begin_object();
    w.key("default_server_url");
    w.string(c.default_server_url);
    w.key("default_username");
    w.string(c.default_username);
    w.key("theme");
    w.string(c.theme);
    w.key("show_hidden_files");
    w.boolean(c.show_hidden_files);
    w.key("auto_sync_interval");
    w.u64(c.auto_sync_interval);
    w.key("default_repos_path");
    w.string(utf8_lossy(c.default_repos_path.native()));
    w.key("parallel_uploads");
    w.u64(c.parallel_uploads);
    w.end_object();
  }
  return out;
}

namespace {

// The default server must be an address a sign-in takes (the one check of
// `normalize_server_url`): a port of 0, above 65535 or with letters, or no
// host, is refused rather than kept as a server nothing can reach.
Result<void> check_server_address(std::string_view url) {
  if (url.empty()) return {};  // no default server
  const auto normalized = api::normalize_server_url(url);
  if (normalized) return {};
  return std::unexpected(config_error("the default server address " +
                                      clipped_for_message(api::without_credentials(url)) +
                                      " cannot be used: " + normalized.error() + ". Nothing was saved."));
}

// One server in two spellings ("https://srv:443" and "https://srv") keeps
// the stored one: the settings file is named by its text.
bool same_server(std::string_view given, std::string_view stored) {
  if (given == stored) return true;
  const auto a = api::normalize_server_url(given);
  const auto b = api::normalize_server_url(stored);
  return a && b && *a == *b;
}

// While a session runs, the default server and user are its account's: they
// pick the server calls without a workspace go to and the settings file the
// account's theme, workspaces and tabs are saved in.
bool session_runs(const state::AppState& s) { return s.active_account_key.has_value() || s.token.has_value(); }

}  // namespace

Result<std::string> save_settings(state::SharedAppState& shared, const SettingsUpdate& settings) {
  auto s = shared.write();
  state::AppConfig& c = s->config;
  if (settings.default_server_url) QUARVELL_TRY_VOID(check_server_address(*settings.default_server_url));
  const bool new_server = settings.default_server_url && !same_server(*settings.default_server_url, c.default_server_url);
  const bool new_user = settings.default_username && *settings.default_username != c.default_username;
  if (new_server || new_user) {
    // Changing them would re-point the signed-in session at another server
    // and write its settings into another account's file: another account
    // is added or chosen in Accounts.
    if (session_runs(*s)) {
      return std::unexpected(config_error(
          "the default server and user name are those of the signed-in account (" +
          clipped_for_message(c.default_username) + " on " + clipped_for_message(c.default_server_url) +
          "); to use another server or user, add or switch accounts from Accounts. Nothing was saved."));
    }
    // Signed out: the account named from now on keeps its own workspaces and
    // tabs; only what this save sets is taken from the screen.
    auto rescoped = state::config_for_account(s->dirs, c, new_server ? *settings.default_server_url : c.default_server_url,
                                              new_user ? *settings.default_username : c.default_username);
    if (!rescoped) return std::unexpected(std::move(rescoped.error()));
    c = std::move(*rescoped);
  }
  if (settings.theme) c.theme = *settings.theme;
  if (settings.show_hidden_files) c.show_hidden_files = *settings.show_hidden_files;
  if (settings.auto_sync_interval) c.auto_sync_interval = *settings.auto_sync_interval;
  if (settings.default_repos_path) c.default_repos_path = std::filesystem::path(*settings.default_repos_path);
  if (settings.parallel_uploads) {
    c.parallel_uploads = std::clamp(*settings.parallel_uploads, kMinParallelUploads, kMaxParallelUploads);
  }
  if (auto saved = state::save_config(s->dirs, c); !saved) return std::unexpected(std::move(saved.error()));
  return std::string("null");
}


}  // namespace quarvell::commands
