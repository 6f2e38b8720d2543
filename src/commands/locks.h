// The current repository's server locks, with the signed-in user's own
// marked, and giving one lock back.
//
//   auto locks = get_locks(*handle);    // [{"path":..,"locked_by":..,"acquired_at":..,"expires_at":..,"is_owned":..}]
//   release_lock(*handle, "Content/Hero.uasset");
//
// Neither changes anything local (file modes, check-out list, changelists).
// A lock the user holds for a check-out in another workspace is not given
// back here (LockError, as the check-in refuses such a file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/settled_workspace.h"
#include "core/error.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "state/app_state.h"

namespace quarvell::commands {

Result<std::string> get_locks(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<std::string> release_lock(state::SharedAppState& state, std::string_view path,
                                 const state::WorkspaceTarget& target = {});

// The look before a release (files::look_before_release), shared with the
// one the engine plug-in sends through the local API (commands/files.h
// ready_forwarded_locks), run while the account's ledger is held (`hold`):
// the lost answers settled, and a lock of the user's that this workspace
// cannot show is its own (another workspace's check-out, the user's other
// machine's) refused (LockError) before anything is released.
Result<files::ReleaseLook> look_before_lock_release(files::LockStateHold& hold, const std::vector<std::string>& paths);

}  // namespace quarvell::commands
