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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/settled_workspace.h"
#include "core/error.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "local_api/server.h"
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
// The paths a check-out did not take: those locked by another user (a path
// held by the user for another workspace refuses the whole check-out before
// anything is asked, and `held_elsewhere` stays empty). Its reply: null when
// it took every path, else this as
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
// that the account's ledger says holds it (its list mended now when free,
// else at its next command).
Result<void> revert_files(state::SharedAppState& state, const std::vector<std::string>& paths,
                          const ChangelistHooks& changelists = {}, const state::WorkspaceTarget& target = {},
                          const std::vector<std::string>& release_elsewhere = {});
// The steps of a check-out around its lock request, shared with one the
// engine plug-in sends through the local API (commands/locks.h
// ready_forwarded_locks). Both run while the account's ledger is held
// (`hold`). Before it: the lost answers settled and the list mended, and a
// path the user holds for another workspace's check-out refused
// (LockError) before any lock is asked for. After it (`asked`: how many
// paths the check-out named): the paths the user now holds for the
// workspace filed into the Default changelist.
Result<void> look_before_checkout(files::LockStateHold& hold, const std::vector<std::string>& paths);
Result<void> finish_checkout(const SettledWorkspace& session, const files::TakenCheckouts& taken,
                             std::size_t asked, const ChangelistHooks& changelists);

// The gate of a lock request the engine plug-in sends through the local API
// for `workspace`, its record as the service found it (local_api/server.h
// LockGate), `paths` those its body names: recorded as the
// client's own check-out (`action` Acquire) or release is. The workspace is
// settled first and its lock state held until the request is finished; a
// path the user holds for another workspace's check-out refuses it
// (LockError), as one that leaves the workspace does (InvalidPath); the
// paths are noted as asked before it is sent. From the server's answer a
// check-out lists the files the user then holds for the workspace, writable
// and in the Default changelist, and a release takes them off its list; an
// answer that is not one, or does not read as the client's own, leaves the
// paths asked for the next command to settle. None: a request naming no
// paths goes as it is.
[[nodiscard]] Result<std::unique_ptr<local_api::ForwardedRequest>> ready_forwarded_locks(
    state::SharedAppState& state, const records::Repository& workspace, local_api::LockAction action,
    const std::vector<std::string>& paths, const ChangelistHooks& changelists = {});

Result<std::string> get_file_status(state::SharedAppState& state, const std::vector<std::string>& paths,
                                    const state::WorkspaceTarget& target = {});
Result<std::string> get_dismissed_paths(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<void> set_dismissed_paths(state::SharedAppState& state, const std::vector<std::string>& paths,
                                 const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands
