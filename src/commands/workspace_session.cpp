#include "commands/workspace_session.h"

#include "api/token_claims.h"
#include "commands/helpers.h"

namespace quarvell::commands {

Result<WorkspaceSession> workspace_session_locked(const state::AppState& s) {
  if (!state::is_authenticated(s, [](std::string_view t) { return api::token_seconds_left(t); }))
    return std::unexpected(AppError::not_authenticated());
  if (!s.current_repo) return std::unexpected(repository_not_found("No repository open"));
  const records::Repository& repo = *s.current_repo;
  auto token = token_for_server(s, repo.server_url);
  if (!token) return std::unexpected(std::move(token.error()));
  api::ApiClient client(s.http, repo.server_url);
  client.set_token(std::move(*token));
  return WorkspaceSession{std::move(client), repo.id, repo.local_path, repo.workspace_id, s.download_cancel};
}

Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared) {
  auto s = shared.read();
  return workspace_session_locked(*s);
}

}  // namespace quarvell::commands
