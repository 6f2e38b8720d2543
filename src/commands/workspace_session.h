// What the transfer commands copy out of the state before they talk to the
// server: a client for the open workspace's own server with the active
// token, the repository id, the workspace folder and id, and the download
// cancel flag of that workspace (cancel_download with its id, or with none).
// No token renewal is tried here.
//
//   auto session = open_workspace_session(*handle);   // NotAuthenticated, RepositoryNotFound
//   auto files = api::list_server_files(session->client, session->repo_id);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

struct WorkspaceSession {
  api::ApiClient client;
  std::string repo_id;
  std::filesystem::path root;
  std::string workspace_id;
  state::Flag download_cancel;
};

// Under the read lock, released before returning: a valid sign-in
// (NotAuthenticated), a current workspace (RepositoryNotFound "No
// repository open"), and a token that belongs to the workspace's server
// (AccountReauthRequired otherwise: a token never goes to another server).
Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared);

// The same checks on a state already locked by the caller.
Result<WorkspaceSession> workspace_session_locked(const state::AppState& state);

// A write over the user's work needs the user's consent: none when every
// path of `risky` is among `overwrite`, the paths the user agreed to
// replace; else the FileError "{head}: N file(s) {what} would be
// overwritten: " with the first five paths (", " between them) and " and M
// more" after them.
std::optional<AppError> unconfirmed_overwrite(std::vector<std::string> risky, const std::vector<std::string>& overwrite,
                                              std::string_view head, std::string_view what);

}  // namespace quarvell::commands
