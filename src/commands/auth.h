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
#include <string>
#include <string_view>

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

// The host of a plain-HTTP address ("http://" and up to the first "/",
// without a trailing port; brackets of an IPv6 address kept), or none for
// any other address.
std::optional<std::string> plain_http_host(std::string_view server_url);

}  // namespace quarvell::commands
