#include "commands/locks.h"

#include <optional>
#include <vector>

#include "api/operations.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/try.h"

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
  QUARVELL_TRY(const files::LockStateHold hold, session->hold_lock_state());
  auto here = session->settled_checkouts(hold);
  if (!here) return std::unexpected(std::move(here.error()));
  auto elsewhere = files::checked_out_elsewhere(session->client, session->repo_id, paths, *here, username);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (!elsewhere->empty()) return std::unexpected(files::checked_out_elsewhere_error(path));
  // This workspace's own check-out of it ends with the lock: noted first,
  // so that a release whose answer is lost is settled by the next command.
  const bool listed = here->names(std::string(path));
  if (listed) QUARVELL_TRY_VOID(session->update_asked_checkouts(paths, {}));
  auto released = api::release_locks(session->client, session->repo_id, paths);
  if (!released) return std::unexpected(std::move(released.error()));
  if (listed) {
    QUARVELL_TRY_VOID(session->save_checkouts({}, paths));
    log_ignored(logs::commands(), session->update_asked_checkouts({}, paths), "forgetting the released check-out",
                "the next command asks the server about it again");
  }
  return std::string("null");
}

}  // namespace quarvell::commands
