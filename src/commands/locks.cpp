#include "commands/locks.h"

#include <optional>
#include <vector>

#include "api/operations.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"

namespace quarvell::commands {

Result<std::string> get_locks(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  // Owned means held by the workspace's own account.
  auto locks = api::get_locks(session->client, session->repo_id, session->account.user.id);
  if (!locks) return std::unexpected(std::move(locks.error()));
  return records::to_json(*locks);
}

Result<std::string> release_lock(state::SharedAppState& shared, std::string_view path,
                                 const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  // The user of the workspace's own account, not of the one active now.
  const std::optional<std::string> username = session->account.username;
  // A lock held for another workspace's check-out is not this one's to
  // give back: that workspace's edits would have nothing to be checked in
  // with. The revert asks the user about it by name.
  const std::vector<std::string> paths{std::string(path)};
  auto here = session->settled_checkouts();
  if (!here) return std::unexpected(std::move(here.error()));
  auto elsewhere = files::checked_out_elsewhere(session->client, session->repo_id, paths, *here, username);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (!elsewhere->empty()) return std::unexpected(files::checked_out_elsewhere_error(path));
  auto released = api::release_locks(session->client, session->repo_id, paths);
  if (!released) return std::unexpected(std::move(released.error()));
  return std::string("null");
}

}  // namespace quarvell::commands
