// What most commands need before they talk to the server: an `ApiClient`
// for the account the call acts as (after a renewal of that account's token
// when it is about to expire) and its workspace. The workspace-safe path join
// lives in core/safe_path.h, below every module that touches workspace files.
//
//   auto client = authed_client(*handle, target);   // NotAuthenticated, AccountReauthRequired
//   auto [client, repo_id] = *repo_client(*handle, target);   // the workspace the call was sent for
//
// No guard keeps the state lock: what is needed is copied and the lock let
// go before any network call. A command talks to the server of the
// workspace it was sent for (state::WorkspaceTarget), never to that of a
// tab made current since, and as the account that workspace belongs to,
// never as the one active now (`workspace_account`). Only a call on no
// workspace (sign-in, admin, account lists) acts as the active account. A
// token is only ever given to its own account's server: when the address a
// command would use belongs to another server, the guard fails with
// AccountReauthRequired for that server instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "records/file_records.h"
#include "state/app_state.h"

namespace quarvell::commands {

// A repository id as the server's paths take it: an optional "+" or "-",
// then decimal digits only, within the signed 64-bit range.
[[nodiscard]] bool parses_as_i64(std::string_view text, std::int64_t& value);

// A call renews its account's token when it has this many seconds left or
// fewer.
inline constexpr std::int64_t kProactiveRefreshWindow = 1799;

// The client of the target workspace's own account for its server (else,
// when no tab was current, the active account's for the settings' server);
// the target's error when its tab was closed since.
Result<api::ApiClient> authed_client(state::SharedAppState& state, const state::WorkspaceTarget& target);
// The client and the target workspace's repository id (see
// state::WorkspaceTarget); needs a valid session and a target workspace.
Result<std::pair<api::ApiClient, std::string>> repo_client(state::SharedAppState& state,
                                                           const state::WorkspaceTarget& target = {});
// As `authed_client`, for an account whose role is "admin" or
// "project_admin" (the role of the account the client acts as).
Result<api::ApiClient> require_admin(state::SharedAppState& state, const state::WorkspaceTarget& target);

// Renews, when it expires within the window, the token of the account a
// call on `target` acts as: the one its workspace belongs to
// (`workspace_account`), else, on no workspace, the active one. The new
// token is stored for that account alone, whichever is active by then. The
// guards above and every workspace session (commands/workspace_session.h)
// run it first, so that no command sends a token it could have renewed.
// Never fails; a refused renewal leaves the old token in use.
void proactive_refresh(state::SharedAppState& state, const state::WorkspaceTarget& target);

// The same for the account of key `account_key` (state/account_key.h).
void proactive_refresh_account(state::SharedAppState& state, std::string_view account_key);

// The target workspace's record (see state::WorkspaceTarget); the caller
// holds the lock. RepositoryNotFound "No repository open" when there is
// none, and the state's error when its tab was closed since.
Result<const records::Repository*> target_repository(const state::AppState& state,
                                                     const state::WorkspaceTarget& target);

// The target workspace's folder and workspace id; the caller holds the lock.
Result<std::pair<std::filesystem::path, std::string>> current_repository(const state::AppState& state,
                                                                         const state::WorkspaceTarget& target = {});

// The account a call on `workspace` acts as: the one the workspace belongs
// to, signed in in this run, whose session was issued by the workspace's
// server. AccountReauthRequired for the workspace's server and that
// account's user when it is not signed in, or its session is another
// server's: the call is never run as another account. A workspace recorded
// before tabs named their account belongs to the active one. The token's
// expiry is not looked at here. The caller holds the lock.
Result<state::AccountSession> workspace_account(const state::AppState& state, const records::Repository& workspace);

// The token the active account may send to `base_url`: NotAuthenticated
// without one, AccountReauthRequired when the address is another server's.
// The caller holds the lock.
Result<std::string> token_for_server(const state::AppState& state, std::string_view base_url);

// The address of the server that issued the active token, as its account
// signed in: the active session's, else the settings' server. The caller
// holds the lock.
std::string token_owner_server(const state::AppState& state);

// The server's file list of `repo` as it was read, deleted files included
// (api::list_server_file_records). Callers that ask while a request for the
// same server, repository and token is under way wait for it and take its
// rows, rather than each fetching the same list of a hundred thousand rows
// (the file list and the pending-sync count ask at once when a workspace
// opens). The rows are shared, read-only, by every caller of one fetch;
// none is copied.
using SharedFileRows = std::shared_ptr<const std::vector<records::ServerFileInfo>>;
Result<SharedFileRows> shared_server_file_list(const api::ApiClient& client, std::string_view repo);

}  // namespace quarvell::commands
