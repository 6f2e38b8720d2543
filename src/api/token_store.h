// Where an account's access token is kept between runs: an item of the
// platform keychain, named by the account's server and user name; when the
// keychain cannot be used, the settings keys `auth_token` and
// `auth_username` (one plaintext token, for the default account only).
//
// The keychain is the state's (`AppState::keychain`, the Secret Service in
// the program); a null one is a session without a secret store.
//
// Every path that produces a new token calls `store_token`. It never fails:
// problems are logged and absorbed, and the caller keeps the token in
// memory. A caller that holds the state's write lock passes the in-memory
// settings, so that memory and `config.toml` say the same thing and the
// next settings save neither undoes the fallback nor brings back a scrubbed
// token; a caller without the lock applies the outcome later with
// `mirror_stored_token`.
//
//   auto where = store_token(state.keychain, state.dirs, "https://srv:8443", "alice", token, &state.config);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"
#include "state/dirs.h"
#include "state/settings_format.h"

namespace quarvell::api {

// A handle on one account's item; making it does not touch the keychain.
class KeychainEntry {
 public:
  KeychainEntry(std::shared_ptr<platform::Keychain> keychain, platform::KeychainItem item)
      : keychain_(std::move(keychain)), item_(std::move(item)) {}
  platform::KeychainResult<void> set_password(std::string_view secret) const {
    return keychain_->set_secret(item_, secret);
  }
  [[nodiscard]] platform::KeychainResult<std::string> get_password() const { return keychain_->get_secret(item_); }
  platform::KeychainResult<void> delete_password() const { return keychain_->delete_item(item_); }
  [[nodiscard]] const platform::KeychainItem& item() const { return item_; }

 private:
  std::shared_ptr<platform::Keychain> keychain_;
  platform::KeychainItem item_;
};

// The item of the account (server slug and user name) in `keychain`; an
// empty user name and a null keychain are refused.
platform::KeychainResult<KeychainEntry> account_keychain_entry(const std::shared_ptr<platform::Keychain>& keychain,
                                                               std::string_view server_url, std::string_view username);

// Nowhere: the account may not use the settings file (not the default
// account); Failed: the settings file could not be read or written.
enum class TokenStoredIn : std::uint8_t { Keychain, SettingsFile, Nowhere, Failed };

// Stores the account's new token: the keychain, else the settings file.
// `in_memory`: the state's settings, when the caller holds the write lock.
TokenStoredIn store_token(const std::shared_ptr<platform::Keychain>& keychain, const state::UserDirs& dirs,
                          std::string_view server_url, std::string_view username, std::string_view token,
                          state::AppConfig* in_memory = nullptr);

// Applies what `store_token` did on disk to in-memory settings.
void mirror_stored_token(state::AppConfig& config, TokenStoredIn where, std::string_view server_url,
                         std::string_view username, std::string_view token);

// The plaintext token belongs to the account that was the default when it
// was written, and the file names only its user, not its server. Settings
// loaded for an account of another server than `previous_default_server`
// lose it: kept, it would stand for a same-named user there, and the next
// restore would send it to a server that never issued it.
void drop_fallback_of_other_server(state::AppConfig& loaded, std::string_view previous_default_server);

// Deletes the account's item; every failure is ignored.
void delete_account_token(const std::shared_ptr<platform::Keychain>& keychain, std::string_view server_url,
                          std::string_view username);

// The settings' plaintext token may stand for the account: it is the
// default account and the token was stored under its user name.
bool fallback_token_belongs_to(const state::AppConfig& config, std::string_view server_url,
                               std::string_view username);

}  // namespace quarvell::api
