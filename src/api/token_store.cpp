/*
 * Saves, mirrors and deletes access tokens, trying the keychain first and the settings file after
 * it. A store reads the settings afresh from disk, changes the token fields and writes them back,
 * then brings the caller's in-memory settings into line if it passed any. Whether an account may
 * use the plaintext slot is decided by comparing account keys, and the same test guards both the
 * writing and the later use of that slot.
 */
#include "api/token_store.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "api/url.h"
#include "core/ignored.h"
#include "core/log.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "core/text.h"

namespace quarvell::api {
namespace {

// Comparing keys rather than raw text means two spellings that account_key maps to one key count
// as the same account.
bool is_default_account(const state::AppConfig& config, std::string_view server_url, std::string_view username) {
  return state::account_key(config.default_server_url, config.default_username) ==
         state::account_key(server_url, username);
}

}  // namespace

platform::KeychainResult<KeychainEntry> account_keychain_entry(const std::shared_ptr<platform::Keychain>& keychain,
                                                               std::string_view server_url, std::string_view username) {
  // KeychainEntry uses its keychain pointer without a check, so a null one has to be stopped here.
  if (!keychain) return std::unexpected(std::string("no secret store in this session"));
  if (username.empty()) return std::unexpected(std::string("empty user name"));
  return KeychainEntry(keychain, platform::KeychainItem{state::server_slug(server_url), std::string(username)});
}

bool fallback_token_belongs_to(const state::AppConfig& config, std::string_view server_url,
                               std::string_view username) {
  if (!is_default_account(config, server_url, username)) return false;
  // A slot without a user name is accepted on the default account alone; with "bob" recorded, a
  // default user "alice" is refused.
  return !config.auth_username || *config.auth_username == username;
}

void mirror_stored_token(state::AppConfig& config, TokenStoredIn where, std::string_view server_url,
                         std::string_view username, std::string_view token) {
  // Nowhere and Failed change nothing, since no new token reached the settings file.
  switch (where) {
    case TokenStoredIn::Keychain:
      config.auth_token.reset();
      break;
    case TokenStoredIn::SettingsFile:
      if (is_default_account(config, server_url, username)) {
        config.auth_token = std::string(token);
        config.auth_username = std::string(username);
      }
      break;
    case TokenStoredIn::Nowhere:
    case TokenStoredIn::Failed:
      break;
  }
}

TokenStoredIn store_token(const std::shared_ptr<platform::Keychain>& keychain, const state::UserDirs& dirs,
                          std::string_view server_url, std::string_view username, std::string_view token,
                          state::AppConfig* in_memory) {
  TokenStoredIn where = TokenStoredIn::Nowhere;
  // The lambda is called at once, so each early return still reaches the mirroring step below.
  // `where` is therefore set before any return that depends on it.
  [&] {
    auto entry = account_keychain_entry(keychain, server_url, username);
    if (!entry) {
      logs::api().error("Failed to create keyring entry: {}", log_escape(entry.error()));
    } else if (auto stored = entry->set_password(token); !stored) {
      logs::api().error("Failed to store token in keyring: {}", log_escape(stored.error()));
    } else {
      logs::api().info("Token stored in keyring for user '{}'", log_escape(username));
      where = TokenStoredIn::Keychain;
      // The keychain works again: a plaintext token has no business in the
      // settings any more.
      auto config = state::load_config(dirs);
      if (!config) return;  // the scrub waits for the next store or restore
      if (config->auth_token) {
        config->auth_token.reset();
        // A failed save is logged and does not change the outcome, because the keychain already
        // holds the token.
        log_ignored(logs::api(), state::save_config(dirs, *config), "removing the plaintext token from the settings",
                    "the keyring holds the token; the next store or start removes it");
      }
      if (in_memory != nullptr) in_memory->auth_token.reset();
      return;
    }

    logs::api().info("Saving token to config file as fallback (keyring unavailable)");
    where = TokenStoredIn::Failed;
    // The file's own settings are the base for the write, so unsaved in-memory changes are not
    // written along with the token.
    auto config = state::load_config(dirs);
    if (!config) return;
    // The plaintext slot is read back only for the default account, at the
    // next start; a token of any other account written there would later
    // be sent to the default account's server.
    if (!is_default_account(*config, server_url, username)) {
      logs::api().info("Not saving the token of '{}' on {} to the config file: it is not the default account",
                       log_escape(username),
                       server_url);
      // The client holds it as the default account and the file says
      // otherwise (or cannot be read as settings): the token that stands for
      // it after a restart cannot be replaced.
      const bool meant_for_the_file = in_memory != nullptr && is_default_account(*in_memory, server_url, username);
      where = meant_for_the_file ? TokenStoredIn::Failed : TokenStoredIn::Nowhere;
      return;
    }
    // Token and user name are set together; fallback_token_belongs_to relies on the pair to tell
    // whose token it is.
    config->auth_token = std::string(token);
    config->auth_username = std::string(username);
    if (auto saved = state::save_config(dirs, *config); !saved) {
      logs::api().error("Failed to save the token to the config file: {}", log_escape(error_message(saved.error())));
      return;
    }
    where = TokenStoredIn::SettingsFile;
  }();
  // The keychain case has already cleared the in-memory token above, so only the fallback is
  // copied here. mirror_stored_token tests the default account again, this time against the
  // in-memory settings, which may differ from the file.
  if (in_memory != nullptr && where == TokenStoredIn::SettingsFile) {
    mirror_stored_token(*in_memory, where, server_url, username, token);
  }
  return where;
}

void drop_fallback_of_other_server(state::AppConfig& loaded, std::string_view previous_default_server) {
  if (!loaded.auth_token) return;
  const auto before = origin_of_url(previous_default_server);
  // A previous address that yields no origin counts as a different server, so the token is dropped
  // when in doubt.
  if (before && before == origin_of_url(loaded.default_server_url)) return;
  loaded.auth_token.reset();
  // The name goes with its token; left behind, it would describe a token that is no longer there.
  loaded.auth_username.reset();
}

void delete_account_token(const std::shared_ptr<platform::Keychain>& keychain, std::string_view server_url,
                          std::string_view username) {
  // When no entry can be made, for a null keychain or an empty user name, there is nothing to
  // delete.
  if (auto entry = account_keychain_entry(keychain, server_url, username)) (void)entry->delete_password();
}

}  // namespace quarvell::api
