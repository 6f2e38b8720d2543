#include "commands/locks.h"

#include <optional>
#include <vector>

#include "api/operations.h"
#include "commands/helpers.h"
#include "commands/workspace_session.h"

namespace quarvell::commands {

Result<std::string> get_locks(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  proactive_refresh(shared);
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  // Owned means held by the workspace's own account.
  auto locks = api::get_locks(session->client, session->repo_id, session->account.user.id);
  if (!locks) return std::unexpected(std::move(locks.error()));
  return records::to_json(*locks);
}

Result<std::string> release_lock(state::SharedAppState& shared, std::string_view path,
                                 const state::WorkspaceTarget& target) {
  auto client = repo_client(shared, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto released = api::release_locks(client->first, client->second, {std::string(path)});
  if (!released) return std::unexpected(std::move(released.error()));
  return std::string("null");
}

}  // namespace quarvell::commands
