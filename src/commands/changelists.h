// The changelist commands of the current workspace: list (keeping only the
// paths still checked out), create, rename, delete and move files.
//
//   auto lists = get_changelists(*handle);               // [{"id":0,"name":"Default",...}]
//   auto id = create_changelist(*handle, "Lighting", ""); // "1"
//
// Each copies the workspace out of the state under its read lock, then
// holds the store file's own locks around load-change-save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::commands {

Result<std::string> get_changelists(state::SharedAppState& state, const state::WorkspaceTarget& target = {});
Result<std::string> create_changelist(state::SharedAppState& state, std::string_view name,
                                      std::string_view description, const state::WorkspaceTarget& target = {});
Result<std::string> rename_changelist(state::SharedAppState& state, std::uint32_t changelist_id, std::string_view name,
                                      std::string_view description, const state::WorkspaceTarget& target = {});
Result<std::string> delete_changelist(state::SharedAppState& state, std::uint32_t changelist_id,
                                      const state::WorkspaceTarget& target = {});
Result<std::string> move_files_to_changelist(state::SharedAppState& state, const std::vector<std::string>& paths,
                                             std::uint32_t changelist_id, const state::WorkspaceTarget& target = {});

// The changelist upkeep of the file commands, each one load-change-save
// under the store file's locks: newly checked-out paths that no changelist
// lists go to Default; reverted, checked-in or released paths leave every
// changelist. FileError when the locks stay taken or an unreadable store
// cannot be set aside (nothing changed then).
Result<void> file_paths_under_default(const std::filesystem::path& root, const std::string& workspace_id,
                                      const std::vector<std::string>& paths);
Result<void> drop_paths_from_changelists(const std::filesystem::path& root, const std::string& workspace_id,
                                         const std::vector<std::string>& paths);

}  // namespace quarvell::commands
