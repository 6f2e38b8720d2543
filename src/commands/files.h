// The file commands of the open workspace: the file list (quick from disk,
// full with the server's state), check-out, revert, the server's file
// states, and the paths dismissed from the pending changes.
//
//   auto rows = list_files(*state);                  // JSON array of FileEntry
//   auto reply = checkout_files(*state, {"Content/A.uasset"}, hooks);   // "null": all taken
//
// Check-out and revert also keep the workspace's changelists: they reach
// them through `ChangelistHooks`, so the commands do not depend on the
// changelist store. A hook left empty is skipped. A record of the
// workspace that cannot be updated because its locks stay taken (another
// program working in it) fails the command with that error; the server's
// side is done by then, and the same command again records it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

struct ChangelistHooks {
  using Update = std::function<Result<void>(const std::filesystem::path& root, const std::string& workspace_id,
                                            const std::vector<std::string>& paths)>;
  // Files the newly held paths that no changelist lists yet into the
  // Default changelist, and saves.
  Update add_to_default;
  // Drops the paths from every changelist, and saves.
  Update remove_everywhere;
};

Result<std::string> list_local_files(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<std::string> list_files(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
// The paths a check-out did not take: those locked by another user, and
// those another workspace of the account asked for while it ran (held for
// that workspace). Its reply: null when it took every path, else this as
// {"locked_by_others":[...],"held_elsewhere":[...]}, in the order asked.
struct CheckoutShortfall {
  std::vector<std::string> locked_by_others;
  std::vector<std::string> held_elsewhere;
};
Result<std::string> checkout_files(state::SharedAppState& state, const std::vector<std::string>& paths,
                                   const ChangelistHooks& changelists = {}, const state::WorkspaceTarget& target = {});
// `release_elsewhere`: the paths among `paths` whose lock the user agreed
// to release although another workspace holds it checked out; any other
// such path refuses the whole revert (LockError) before anything changes.
// A lock so given back ends the check-out of the workspace on this machine
// whose list names it (release_for_other_workspaces).
Result<void> revert_files(state::SharedAppState& state, const std::vector<std::string>& paths,
                          const ChangelistHooks& changelists = {}, const state::WorkspaceTarget& target = {},
                          const std::vector<std::string>& release_elsewhere = {});
Result<std::string> get_file_status(state::SharedAppState& state, const std::vector<std::string>& paths,
                                    const state::WorkspaceTarget& target = {});
Result<std::string> get_dismissed_paths(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<void> set_dismissed_paths(state::SharedAppState& state, const std::vector<std::string>& paths,
                                 const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands
