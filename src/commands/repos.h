// Repositories and workspace tabs: the server's repository list, opening a
// workspace folder, the open tabs across accounts (switch, close, rename,
// select), restoring the saved tabs after a sign-in, and deleting a
// workspace from the disk.
//
//   auto tabs = get_open_tabs(*handle);                 // {"tabs":[..],"active_tab_id":..,"active_account":..}
//   auto repo = open_repository(*handle, "/work/game"); // the workspace record
//   auto warning = delete_workspace(*handle, &watcher, id);  // null or a warning text
//
// Every command answers JSON text or the command error. A token is only
// ever sent to the server of the account it belongs to: where a workspace
// names another server, the call goes out without one (or is refused) rather
// than handing the active account's token to that server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::watcher {
class FileWatcherState;
}

namespace quarvell::commands {

Result<std::string> list_repositories(state::SharedAppState& state);
Result<std::string> get_open_tabs(state::SharedAppState& state);
Result<std::string> get_repository(state::SharedAppState& state);
Result<std::string> switch_repository(state::SharedAppState& state, std::string_view workspace_id);
// Closes the tab (the target, see state::WorkspaceTarget, when none is
// named); always null.
Result<std::string> close_repository(state::SharedAppState& state, const std::optional<std::string>& workspace_id,
                                     const state::WorkspaceTarget& target = {});
Result<std::string> rename_workspace(state::SharedAppState& state, std::string_view workspace_id,
                                     std::string_view new_name);
// Records a workspace for a server repository and makes it current: the
// known workspace of a folder bound to that repository of the default server
// when there is one, else a new workspace id.
Result<std::string> select_repository(state::SharedAppState& state, std::string_view repo_id,
                                      std::string_view repo_name, const std::optional<std::string>& workspace_name);
// `local_path` is checked and kept as `workspace_root` gives it.
Result<std::string> open_repository(state::SharedAppState& state, std::string_view local_path);
// Never fails: every failure on the way is absorbed where it happens.
Result<std::string> restore_open_tabs(state::SharedAppState& state);
// `watcher` may be null (nothing watched). A recorded folder that
// `workspace_root` refuses is not touched.
Result<std::string> delete_workspace(state::SharedAppState& state, watcher::FileWatcherState* watcher,
                                     std::string_view workspace_id);

// Removes `root` and everything below it, giving files without any write
// permission an owner write bit first. A root that is a symbolic link,
// also when written "L/" or "L/.", is removed as a link; the folder it
// names, and the modes of its files, stay as they were.
Result<void> remove_workspace_tree(const std::filesystem::path& root);

// Writes the default ignore rules to root/.quarvellignore when nothing is
// there (a failure is dropped: the defaults apply anyway when the file is
// missing). True when the file was written.
bool write_default_ignore_if_missing(const std::filesystem::path& root);

}  // namespace quarvell::commands
