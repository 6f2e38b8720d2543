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

Result<files::ReleaseLook> look_before_lock_release(files::LockStateHold& hold, const std::vector<std::string>& paths) {
  // A lock held for another workspace's check-out (or on the user's other
  // machine) is not this one's to give back: that workspace's edits would
  // have nothing to be checked in with. The revert asks the user about it
  // by name.
  QUARVELL_TRY(files::ReleaseLook look, files::look_before_release(hold, paths));
  if (!look.elsewhere.empty()) return std::unexpected(files::checked_out_elsewhere_error(look.elsewhere.front()));
  return look;
}

Result<std::string> release_lock(state::SharedAppState& shared, std::string_view path,
                                 const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::vector<std::string> paths{std::string(path)};
  QUARVELL_TRY(files::LockStateHold hold, session->hold_lock_state());
  QUARVELL_TRY(const files::ReleaseLook look, look_before_lock_release(hold, paths));
  // A file no lock of the user's stands on has nothing to give back here:
  // no request goes, and its list entry, if any, goes.
  QUARVELL_TRY(std::vector<std::string> released, files::send_releases(hold, look));
  released.insert(released.end(), look.unheld.begin(), look.unheld.end());
  QUARVELL_TRY_VOID(files::record_released(hold, released));
  return std::string("null");
}

}  // namespace quarvell::commands
