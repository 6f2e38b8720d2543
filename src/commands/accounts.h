// Several accounts signed in at once: the account menu's commands and the
// shared sign-out used by `logout` too.
//
// An account is known by its key (server slug, "|", user name). The settings
// list the accounts that signed in and were not forgotten; the state holds a
// live session per account signed in during this run; at most one is active.
//
//   auto rows = list_accounts(*handle);            // [{"key":..,"signed_in":true,..}]
//   auto repo = activate_account(*handle, key);    // ACCOUNT_REAUTH_REQUIRED without a session
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

// Signs the account out: its keychain item, legacy plaintext token, session,
// workspaces and tabs go; another live account becomes active when the
// active one left. The caller holds the write lock. When the settings that
// mark it signed out cannot be saved, nothing changes and that is the error.
Result<void> sign_out(state::AppState& state, std::string_view key);

// The account's settings, or minimal settings naming it when they cannot
// be loaded. Never fails.
state::AppConfig load_for_scope(const state::UserDirs& dirs, std::string_view server_url, std::string_view username);

Result<std::string> list_accounts(state::SharedAppState& state);
// The current workspace after the switch as a Repository object, or null.
Result<std::string> activate_account(state::SharedAppState& state, std::string_view key);
Result<std::string> sign_out_account(state::SharedAppState& state, std::string_view key);
Result<std::string> forget_account(state::SharedAppState& state, std::string_view key);

}  // namespace quarvell::commands
