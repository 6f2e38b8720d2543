#include "commands/settled_workspace.h"

#include "commands/checkin.h"
#include "core/ignored.h"
#include "core/log.h"
#include "files/file_list.h"
#include "state/dirs.h"

namespace quarvell::commands {

files::FolderCheckouts SettledWorkspace::checkouts() const { return files::FolderCheckouts::load(root, workspace_id); }

files::AccountAsks account_asks(state::SharedAppState& shared, const std::optional<std::string>& username,
                                std::string_view server_url) {
  std::optional<std::filesystem::path> settings;
  {
    auto s = shared.read();
    settings = state::config_dir(s->dirs);
  }
  return files::account_asks_file(settings, username, server_url);
}

files::WorkspaceLocks SettledWorkspace::locks() const {
  return files::WorkspaceLocks{client, repo_id, root, workspace_id, account.username, asks_};
}

Result<files::LockStateHold> SettledWorkspace::hold_lock_state(std::chrono::milliseconds wait) const {
  return files::LockStateHold::acquire(root, wait);
}

Result<files::FolderCheckouts> SettledWorkspace::settled_checkouts(const files::LockStateHold& hold) const {
  return files::settled_checkouts(hold, locks());
}

Result<files::TakenCheckouts> SettledWorkspace::take_checkouts(const files::LockStateHold& hold,
                                                               const std::vector<std::string>& paths,
                                                               std::int64_t looked_at) const {
  return files::take_checkouts(hold, locks(), paths, looked_at);
}

Result<files::AskedCheckouts> SettledWorkspace::ask_checkouts(const files::LockStateHold& hold,
                                                              const std::vector<std::string>& paths,
                                                              std::int64_t looked_at) const {
  return files::ask_checkouts(hold, locks(), paths, looked_at);
}

Result<files::TakenCheckouts> SettledWorkspace::record_taken_checkouts(const files::LockStateHold& hold,
                                                                       files::AskedCheckouts asked,
                                                                       const api::LockCounts& counts) const {
  return files::record_taken_checkouts(hold, locks(), std::move(asked), counts);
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
  files::AccountAsks asks = account_asks(shared, session.account.username, session.account.server_url);
  SettledWorkspace settled_session(std::move(session), std::move(asks));
  // Locks an earlier command asked the server to take or release and did
  // not record: settled for every command, a sync's included (a released
  // lock still listed would keep its file from every sync). The commands
  // that decide whose a lock is ask again and refuse when the server
  // cannot say. Another command changing the lists now settles them itself
  // (it holds their lock): this one goes on without waiting for it.
  if (!settled_session.root.empty() &&
      !files::load_asked_checkouts(settled_session.root, settled_session.workspace_id).empty()) {
    auto hold = settled_session.hold_lock_state(std::chrono::milliseconds(0));
    auto settled = hold ? settled_session.settled_checkouts(*hold)
                        : Result<files::FolderCheckouts>{std::unexpected(std::move(hold.error()))};
    log_ignored(logs::commands(),
                settled ? Result<void>{} : Result<void>{std::unexpected(std::move(settled.error()))},
                "settling the locks an earlier command asked about", "the lists stay as they stand");
  }
  return settled_session;
}

Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  return settle_workspace(shared, std::move(*session));
}

}  // namespace quarvell::commands
