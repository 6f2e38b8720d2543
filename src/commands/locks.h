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

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

Result<std::string> get_locks(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<std::string> release_lock(state::SharedAppState& state, std::string_view path,
                                 const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands
