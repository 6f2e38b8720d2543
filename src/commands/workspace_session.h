// What the transfer commands copy out of the state before they talk to the
// server: a client for the workspace's own server with the active token,
// the repository id, and the workspace folder and id. The workspace is the
// command's target (state::WorkspaceTarget): the tab that was current when
// the page sent the call. No token renewal is tried here.
//
//   auto session = open_workspace_session(*handle, target);   // NotAuthenticated, RepositoryNotFound
//   auto files = api::list_server_files(session->client, session->repo_id);
//   const auto run = begin_transfer(*session, state::Transfer::Download);  // download_cancel: this run's own
#pragma once

#include <filesystem>
#include <memory>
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
  // The cancel flag of the transfer the command runs (begin_transfer); none before.
  state::Flag download_cancel;
  std::shared_ptr<state::WorkspaceCancels> cancels;
};

// Under the read lock, released before returning: a valid sign-in
// (NotAuthenticated), a target workspace (RepositoryNotFound "No
// repository open", or the target's tab closed since), and a token that
// belongs to the workspace's server (AccountReauthRequired otherwise: a
// token never goes to another server).
Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared,
                                                const state::WorkspaceTarget& target = {});

// The same checks on a state already locked by the caller.
Result<WorkspaceSession> workspace_session_locked(const state::AppState& state,
                                                  const state::WorkspaceTarget& target = {});

// Starts one transfer of `kind` in the session's workspace: its own cancel
// flag, lowered, set as the session's `download_cancel` for as long as the
// returned scope lives. cancel_download naming the workspace (and the kind,
// or none) raises it; a Cancel pressed for another transfer is left as it is.
[[nodiscard]] state::WorkspaceCancels::Scope begin_transfer(WorkspaceSession& session, state::Transfer kind);

// A write over the user's work needs the user's consent: none when every
// path of `risky` is among `overwrite`, the paths the user agreed to
// replace; else the FileError "{head}: N file(s) {what} would be
// overwritten: " with the first five paths (", " between them) and " and M
// more" after them.
std::optional<AppError> unconfirmed_overwrite(std::vector<std::string> risky, const std::vector<std::string>& overwrite,
                                              std::string_view head, std::string_view what);

}  // namespace quarvell::commands
