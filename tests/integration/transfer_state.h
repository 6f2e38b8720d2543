// The signed-in state the download, sync and history tests run their
// commands as: alice, whose current workspace "ws-1" at `root` is bound to
// the double's repository `repo_id`; settings in `home`. The tests' own
// process and the client process they kill part-way (transfer_client)
// both start from it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/http_engine.h"
#include "state/app_state.h"
#include "state/dirs.h"
#include "state/settings_files.h"

namespace quarvell::testing {

inline state::AppStateHandle transfer_state(const std::string& base_url, const std::string& token,
                                            const std::string& user_id, const std::string& repo_id,
                                            const std::filesystem::path& root, const std::filesystem::path& home,
                                            std::shared_ptr<api::HttpEngine> http) {
  state::AppState s;
  s.dirs = state::UserDirs::with_home(home);
  s.config = state::default_config(s.dirs);
  s.config.default_server_url = base_url;
  s.token = token;
  s.user = records::CurrentUser{user_id, "alice", std::nullopt, "user", false};
  s.http = std::move(http);
  records::Repository workspace;
  workspace.workspace_id = "ws-1";
  workspace.workspace_name = "game";
  workspace.id = repo_id;
  workspace.name = "game";
  workspace.server_url = base_url;
  workspace.local_path = root;
  s.current_repo = workspace;
  s.open_workspaces.push_back(workspace);
  return std::make_shared<state::SharedAppState>(std::move(s));
}

}  // namespace quarvell::testing
