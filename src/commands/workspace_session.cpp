#include "commands/workspace_session.h"

#include <unordered_set>

#include "api/token_claims.h"
#include "commands/helpers.h"
#include "core/text.h"

namespace quarvell::commands {

Result<WorkspaceSession> workspace_session_locked(const state::AppState& s, const state::WorkspaceTarget& target) {
  if (!state::is_authenticated(s, [](std::string_view t) { return api::token_seconds_left(t); }))
    return std::unexpected(AppError::not_authenticated());
  const auto found = target_repository(s, target);
  if (!found) return std::unexpected(found.error());
  const records::Repository& repo = **found;
  auto token = token_for_server(s, repo.server_url);
  if (!token) return std::unexpected(std::move(token.error()));
  api::ApiClient client(s.http, repo.server_url);
  client.set_token(std::move(*token));
  return WorkspaceSession{std::move(client), repo.id, repo.local_path, repo.workspace_id, nullptr,
                          s.workspace_download_cancels};
}

Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto s = shared.read();
  return workspace_session_locked(*s, target);
}

state::WorkspaceCancels::Scope begin_transfer(WorkspaceSession& session, state::Transfer kind) {
  auto run = state::WorkspaceCancels::begin(session.cancels, session.workspace_id, kind);
  session.download_cancel = run.flag();
  return run;
}

std::optional<AppError> unconfirmed_overwrite(std::vector<std::string> risky, const std::vector<std::string>& overwrite,
                                              std::string_view head, std::string_view what) {
  const std::unordered_set<std::string_view> agreed(overwrite.begin(), overwrite.end());
  std::erase_if(risky, [&](const std::string& path) { return agreed.contains(path); });
  if (risky.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 5;
  std::string text = std::string(head) + ": " + std::to_string(risky.size()) +
                     (risky.size() == 1 ? " file " : " files ") + std::string(what) + " would be overwritten: ";
  for (std::size_t i = 0; i < risky.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += clipped_for_message(risky[i]);
  }
  if (risky.size() > kNamed) text += " and " + std::to_string(risky.size() - kNamed) + " more";
  return file_error_text(std::move(text));
}

}  // namespace quarvell::commands
