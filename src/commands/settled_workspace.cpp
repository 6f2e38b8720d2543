#include "commands/settled_workspace.h"

#include "commands/checkin.h"
#include "core/ignored.h"
#include "core/log.h"
#include "files/file_list.h"

namespace quarvell::commands {

files::FolderCheckouts SettledWorkspace::checkouts() const { return files::FolderCheckouts::load(root, workspace_id); }

Result<files::FolderCheckouts> SettledWorkspace::settled_checkouts() const {
  return files::settled_checkouts(client, repo_id, root, workspace_id, account.username);
}

Result<files::TakenCheckouts> SettledWorkspace::take_checkouts(const std::vector<std::string>& paths) const {
  return files::take_checkouts(client, repo_id, root, workspace_id, paths, account.username);
}

Result<void> SettledWorkspace::update_asked_checkouts(const std::vector<std::string>& add,
                                                      const std::vector<std::string>& remove,
                                                      std::chrono::milliseconds wait) const {
  return files::update_asked_checkouts(root, workspace_id, add, remove, wait);
}

files::PathSet SettledWorkspace::own_checkouts() const { return files::load_checkouts(root, workspace_id); }

files::PathSet SettledWorkspace::all_checkouts() const { return files::load_all_checkouts(root, workspace_id); }

std::vector<std::string> SettledWorkspace::paths_at_risk(const std::vector<std::string>& paths) const {
  return files::paths_at_risk(root, workspace_id, paths);
}

Result<void> SettledWorkspace::save_checkouts(const std::vector<std::string>& add,
                                              const std::vector<std::string>& remove) const {
  return files::save_checkouts(root, workspace_id, add, remove);
}

SettledWorkspace settle_workspace(state::SharedAppState& shared, WorkspaceSession session) {
  log_ignored(logs::commands(), finish_interrupted_checkin(shared, session), "finishing an earlier check-in",
              "its files stay as it left them");
  // Locks an earlier command asked the server to take or release and did
  // not record: settled for every command, a sync's included (a released
  // lock still listed would keep its file from every sync). The commands
  // that decide whose a lock is ask again and refuse when the server
  // cannot say.
  if (!session.root.empty() && !files::load_asked_checkouts(session.root, session.workspace_id).empty()) {
    auto settled = files::settled_checkouts(session.client, session.repo_id, session.root, session.workspace_id,
                                           session.account.username);
    log_ignored(logs::commands(),
                settled ? Result<void>{} : Result<void>{std::unexpected(std::move(settled.error()))},
                "settling the locks an earlier command asked about", "the lists stay as they stand");
  }
  return SettledWorkspace(std::move(session));
}

Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  return settle_workspace(shared, std::move(*session));
}

}  // namespace quarvell::commands
