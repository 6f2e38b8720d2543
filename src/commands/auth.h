// Sign-in commands of the active account and the restore of the previous
// run's sessions at start.
//
// After a sign-in the server's spelling of the user name is the account's
// name everywhere (session, settings, keychain, default user), so a name
// typed in another letter case is one account, also after a restart.
//
//   auto user = login(*handle, "https://srv:8443", "alice", "pw");  // CurrentUser JSON
//   auto ok = check_auth(*handle);                                   // "true" / "false"
//   auto restored = try_restore_auth(*handle);                       // CurrentUser JSON or "null"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

Result<std::string> login(state::SharedAppState& state, std::string_view server_url, std::string_view username,
                          std::string_view password);
Result<std::string> logout(state::SharedAppState& state);
Result<std::string> check_auth(state::SharedAppState& state);
Result<std::string> get_current_user(state::SharedAppState& state);
Result<std::string> change_password(state::SharedAppState& state, std::string_view current_password,
                                    std::string_view new_password);
Result<std::string> refresh_token(state::SharedAppState& state);
Result<std::string> try_restore_auth(state::SharedAppState& state);
// The same with the clock (seconds since the Unix epoch) that decides which
// tokens have expired and which are renewed.
Result<std::string> try_restore_auth(state::SharedAppState& state, const std::function<std::int64_t()>& now);

// The stages of try_restore_auth, each on its own so that it can be tested
// alone: which accounts to try, where each one's token comes from, what the
// server says of it, its renewal, the removal of a plaintext token once the
// keychain works, and which restored account becomes the active one.
namespace restore {

struct Candidate {
  std::string server_url;
  std::string username;
};

// The accounts marked signed in; with none, the default account of the
// settings when the account list does not name it (settings written before
// there was a list).
std::vector<Candidate> candidates(const state::AppConfig& config);

// Whether `c` is the settings' default account.
bool is_default(const state::AppConfig& config, const Candidate& c);

struct StoredToken {
  std::optional<std::string> token;
  bool from_keychain = false;  // the keychain answered: it works on this machine
};
// The account's token from `keychain`; when the keychain cannot give it,
// the plaintext token of the settings, for the default account it was
// stored for only.
StoredToken read_token(const std::shared_ptr<platform::Keychain>& keychain, const state::AppConfig& config,
                       const Candidate& c);

enum class ServerVerdict : std::uint8_t { Accepted, Rejected, Unreachable };
// One authenticated request: a 401 rejects the token, any other failure
// keeps it (the server may be down at start).
ServerVerdict check_with_server(const api::ApiClient& client, const Candidate& c);

// A renewed token when `token` has less than the renewal threshold left
// and the server renews it; none otherwise.
std::optional<std::string> renew_if_due(api::ApiClient& client, const Candidate& c, std::string_view token,
                                        std::int64_t now);

// Removes the plaintext token from the settings file on disk.
void scrub_plaintext_token(const state::UserDirs& dirs);

// The account to make active among the restored `sessions` (not empty): the
// settings' active account, else the account of the active tab, else the
// default account, else the first.
std::string choose_active_account(const state::AppConfig& config,
                                  const std::map<std::string, state::AccountSession>& sessions);

}  // namespace restore

// The host of a plain-HTTP address ("http://" and up to the first "/",
// without a trailing port; brackets of an IPv6 address kept), or none for
// any other address.
std::optional<std::string> plain_http_host(std::string_view server_url);

}  // namespace quarvell::commands
