// What most commands need before they talk to the server or touch files:
// an `ApiClient` for the active account (after a token refresh when the
// token is about to expire), the current workspace, the one safe way to turn
// a workspace-relative path into a file-system path, and digest text.
//
//   auto client = authed_client(*handle);       // NotAuthenticated, AccountReauthRequired
//   auto [client, repo_id] = *repo_client(*handle);
//   auto path = safe_join(workspace, "Content/Hero.uasset");   // InvalidPath on escape
//
// No guard keeps the state lock: what is needed is copied and the lock let
// go before any network call. A token is only ever given to its own
// account's server: when the address a command would use (the current
// workspace's, else the settings' server) belongs to another server, the
// guard fails with AccountReauthRequired for that server instead.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/api_client.h"
#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

// Refreshes the active token when it has this many seconds left or fewer.
inline constexpr std::int64_t kProactiveRefreshWindow = 1799;

// The active account's client for the current workspace's server (else the
// settings' server).
Result<api::ApiClient> authed_client(state::SharedAppState& state);
// The client and the current workspace's repository id; needs a valid
// session and a current workspace.
Result<std::pair<api::ApiClient, std::string>> repo_client(state::SharedAppState& state);
// As `authed_client`, for users whose role is "admin" or "project_admin".
Result<api::ApiClient> require_admin(state::SharedAppState& state);

// Renews the active token when it expires within the window. Never fails;
// a refused renewal leaves the old token in use.
void proactive_refresh(state::SharedAppState& state);

// The current workspace's folder and workspace id; the caller holds the lock.
Result<std::pair<std::filesystem::path, std::string>> current_repository(const state::AppState& state);

// The token the active account may send to `base_url`: NotAuthenticated
// without one, AccountReauthRequired when the address is another server's.
// The caller holds the lock.
Result<std::string> token_for_server(const state::AppState& state, std::string_view base_url);

// The address of the server that issued the active token, as its account
// signed in: the active session's, else the settings' server. The caller
// holds the lock.
std::string token_owner_server(const state::AppState& state);

// `relative` (from the page, the server or a local tool) below `base`, in
// canonical form; InvalidPath when it is empty, holds a zero byte, is
// absolute, climbs with "..", or leads out of the base (also through a
// symbolic link, a dangling one included).
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// `safe_join` of many paths below one base, which is made canonical once
// (the paths are still resolved one by one). Safe to share between threads.
class SafeJoiner {
 public:
  explicit SafeJoiner(const std::filesystem::path& base);
  [[nodiscard]] Result<std::filesystem::path> operator()(std::string_view relative) const;
  // A file of the workspace's content: also refuses the root itself and
  // anything inside its own state folder (".quarvell" at the root), which a
  // listed path from the server or the page must never overwrite or remove.
  [[nodiscard]] Result<std::filesystem::path> content(std::string_view relative) const;
  // `content` with the last name kept as it is (its folder made canonical):
  // what removing `relative` must unlink, a link itself rather than the file
  // it names.
  [[nodiscard]] Result<std::filesystem::path> entry(std::string_view relative) const;

 private:
  Result<std::filesystem::path> base_;
};

// One-off forms of the joiner's checks.
Result<std::filesystem::path> safe_content_path(const std::filesystem::path& root, std::string_view relative);
Result<std::filesystem::path> safe_entry_path(const std::filesystem::path& root, std::string_view relative);

// A workspace folder as every command keeps it: `folder` without "."
// names and without repeated or trailing separators, so that "/work/L/" and
// "/work/L/." are "/work/L" and a test of the folder itself (is it a
// symbolic link?) sees the folder, not the one a link names. Nothing is
// resolved: ".." stays.
std::filesystem::path lexical_folder(const std::filesystem::path& folder);

// The workspace folder a command may bind, create, watch or delete: the
// lexical form of `folder`. InvalidPath when it is empty or relative (it
// would mean wherever the client runs), holds "..", or is the file-system
// root, the home folder or a folder above it, also when reached through a
// symbolic link: removing such a workspace would take the user's files
// with it. `home` is none when the home folder is unknown.
Result<std::filesystem::path> workspace_root(std::string_view folder,
                                             const std::optional<std::filesystem::path>& home);

// 64 lower-case hex digits.
std::string hex_digest(std::span<const std::uint8_t, 32> digest);

}  // namespace quarvell::commands
