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

Result<std::vector<std::string>> look_before_release(const SettledWorkspace& session,
                                                     const files::LockStateHold& hold,
                                                     const std::vector<std::string>& paths) {
  // A lock held for another workspace's check-out is not this one's to
  // give back: that workspace's edits would have nothing to be checked in
  // with. The revert asks the user about it by name.
  auto here = session.settled_checkouts(hold);
  if (!here) return std::unexpected(std::move(here.error()));
  // The user of the workspace's own account, not of the one active now.
  auto elsewhere = files::checked_out_elsewhere(session.client, session.repo_id, paths, *here,
                                                session.account.username);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (!elsewhere->empty()) return std::unexpected(files::checked_out_elsewhere_error(elsewhere->front()));
  // This workspace's own check-outs of them end with the locks: noted
  // first, so that a release whose answer is lost is settled by the next
  // command.
  std::vector<std::string> listed;
  for (const std::string& path : paths)
    if (here->names(path)) listed.push_back(path);
  if (!listed.empty()) QUARVELL_TRY_VOID(session.update_asked_checkouts(listed, {}));
  return listed;
}

Result<void> finish_release(const SettledWorkspace& session, const std::vector<std::string>& listed) {
  if (listed.empty()) return {};
  QUARVELL_TRY_VOID(session.save_checkouts({}, listed));
  log_ignored(logs::commands(), session.update_asked_checkouts({}, listed), "forgetting the released check-outs",
              "the next command asks the server about them again");
  return {};
}

Result<std::string> release_lock(state::SharedAppState& shared, std::string_view path,
                                 const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::vector<std::string> paths{std::string(path)};
  QUARVELL_TRY(const files::LockStateHold hold, session->hold_lock_state());
  QUARVELL_TRY(const std::vector<std::string> listed, look_before_release(*session, hold, paths));
  auto released = api::release_locks(session->client, session->repo_id, paths);
  if (!released) return std::unexpected(std::move(released.error()));
  QUARVELL_TRY_VOID(finish_release(*session, listed));
  return std::string("null");
}

}  // namespace quarvell::commands
