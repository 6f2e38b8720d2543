// Making a new workspace for the signed-in account: bind a folder to an
// existing server repository and download its files (`clone_repository`),
// or create an empty server repository from a folder and bind the folder
// to it (`create_repository_from_folder`). Both write `.quarvell/config.toml`
// and the default `.quarvellignore`, then open the workspace as the current
// tab and reply its record.
//
//   auto reply = clone_repository(*handle, events, "7", "game", "/work/game", std::nullopt, std::nullopt);
//   auto made = create_repository_from_folder(*handle, events, "/work/tools", " tools ");
//
// A folder that already is a workspace is refused by both: replacing its
// binding would orphan its check-out records and changelists. So are the
// file-system root, the home folder and the folders above it
// (`workspace_root`); the folder is kept in its lexical form.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::platform {
class EventSink;
}

namespace quarvell::commands {

inline constexpr std::string_view kAlreadyAWorkspaceText =
    "This folder is already a Quarvell repository - use \"Open Local Repository\" instead.";

// Replies the workspace record (JSON).
Result<std::string> clone_repository(state::SharedAppState& state, platform::EventSink* events,
                                     const std::string& repo_id, const std::string& repo_name,
                                     const std::string& local_path, const std::optional<std::string>& workspace_name,
                                     std::optional<bool> skip_download);

Result<std::string> create_repository_from_folder(state::SharedAppState& state, platform::EventSink* events,
                                                  const std::string& local_path, const std::string& name);

}  // namespace quarvell::commands
