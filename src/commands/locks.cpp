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

Result<void> look_before_release(files::LockStateHold& hold, const std::vector<std::string>& paths) {
  // A lock held for another workspace's check-out is not this one's to
  // give back: that workspace's edits would have nothing to be checked in
  // with. The revert asks the user about it by name.
  QUARVELL_TRY_VOID(files::settled_checkouts(hold));
  QUARVELL_TRY(const std::vector<std::string> elsewhere, files::checked_out_elsewhere(hold, paths));
  if (!elsewhere.empty()) return std::unexpected(files::checked_out_elsewhere_error(elsewhere.front()));
  // Noted first, so that a release whose answer is lost is settled by the
  // next command.
  return files::ask_releases(hold, paths);
}

Result<void> finish_release(files::LockStateHold& hold, const std::vector<std::string>& paths) {
  return files::record_released(hold, paths);
}

Result<std::string> release_lock(state::SharedAppState& shared, std::string_view path,
                                 const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::vector<std::string> paths{std::string(path)};
  QUARVELL_TRY(files::LockStateHold hold, session->hold_lock_state());
  QUARVELL_TRY_VOID(look_before_release(hold, paths));
  if (auto released = api::release_locks(session->client, session->repo_id, paths); !released)
    return std::unexpected(files::release_failed(hold, std::move(released.error())));
  QUARVELL_TRY_VOID(finish_release(hold, paths));
  return std::string("null");
}

}  // namespace quarvell::commands
