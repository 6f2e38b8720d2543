#include "commands/settled_workspace.h"

#include <set>

#include "api/url.h"
#include "commands/checkin.h"
#include "commands/helpers.h"
#include "core/ignored.h"
#include "core/log.h"
#include "files/file_list.h"
#include "local_api/checks.h"
#include "state/dirs.h"
#include "state/settings_files.h"

namespace quarvell::commands {

files::FolderCheckouts SettledWorkspace::checkouts() const { return files::FolderCheckouts::load(root, workspace_id); }

files::AccountLedger account_ledger(state::SharedAppState& shared, const std::optional<std::string>& username,
                                    std::string_view server_url) {
  std::optional<std::filesystem::path> settings;
  {
    auto s = shared.read();
    settings = state::config_dir(s->dirs);
  }
  // The program makes it at start; a settings folder removed since is made
  // again, private, rather than leave the account's locks unrecorded.
  if (settings)
    log_ignored(logs::commands(), state::create_private_folders(*settings), "making the settings folder",
                "the account's locks cannot be recorded: lock commands refuse");
  return files::account_ledger_file(settings, username, server_url);
}

namespace {

// Where the workspace `workspace_id` of the session's account and
// repository keeps its lists: among the open tabs, the workspaces the
// settings know and the account's own settings.
std::optional<std::filesystem::path> root_of_workspace(state::SharedAppState& shared, const std::string& username,
                                                       const std::string& server_url, const std::string& repo_id,
                                                       const std::string& workspace_id) {
  const auto origin = api::origin_of_url(server_url);
  const auto same = [&](const records::Repository& r) {
    // Ids compared as the server reads them, as every other workspace lookup does.
    return r.workspace_id == workspace_id && local_api::same_repository_id(r.id, repo_id) && !r.local_path.empty() &&
           api::origin_of_url(r.server_url) == origin;
  };
  state::UserDirs dirs;
  {
    auto s = shared.read();
    for (const auto* list : {&s->open_workspaces, &s->known_workspaces})
      for (const records::Repository& r : *list) {
        const auto account = workspace_account(*s, r);
        if (same(r) && account && files::same_user_name(account->username, username)) return r.local_path;
      }
    dirs = s->dirs;
  }
  // The account's own settings name its workspaces while another account is active.
  if (auto scoped = state::load_scoped_config(dirs, server_url, username))
    for (const records::Repository& r : scoped->recent_repositories)
      if (same(r)) return r.local_path;
  return std::nullopt;
}

}  // namespace

files::WorkspaceLocks workspace_locks(state::SharedAppState& shared, const api::ApiClient& client,
                                     const std::string& repo_id, const std::filesystem::path& root,
                                     const std::string& workspace_id, const std::optional<std::string>& username) {
  const std::string server_url = client.base_url();
  files::WorkspaceLocks locks{client, repo_id, root, workspace_id, username,
                              account_ledger(shared, username, server_url), {}};
  if (username)
    locks.root_of = [&shared, user = *username, server_url, repo_id](const std::string& workspace) {
      return root_of_workspace(shared, user, server_url, repo_id, workspace);
    };
  return locks;
}

files::WorkspaceLocks workspace_locks(state::SharedAppState& shared, const WorkspaceSession& session) {
  return workspace_locks(shared, session.client, session.repo_id, session.root, session.workspace_id,
                         session.account.username);
}

Result<files::LockStateHold> SettledWorkspace::hold_lock_state(std::chrono::milliseconds wait) const {
  return files::LockStateHold::acquire(locks_, wait);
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
  files::WorkspaceLocks locks = workspace_locks(shared, session);
  SettledWorkspace settled_session(std::move(session), std::move(locks));
  // Requests about locks whose answers were lost are settled for every
  // command, a sync's included (a released lock still listed would keep
  // its file from every sync), and the workspace's list mended to the
  // ledger. The commands that decide whose a lock is hold the ledger and
  // settle again; another command holding it now settles itself: this one
  // goes on without waiting for it.
  if (!settled_session.root.empty() && files::look_at_ledger(settled_session.locks()).to_settle) {
    auto hold = settled_session.hold_lock_state(std::chrono::milliseconds(0));
    auto settled = hold ? files::settled_checkouts(*hold)
                        : Result<files::FolderCheckouts>{std::unexpected(std::move(hold.error()))};
    log_ignored(logs::commands(),
                settled ? Result<void>{} : Result<void>{std::unexpected(std::move(settled.error()))},
                "settling the locks of the workspace", "the lists stay as they stand");
  }
  return settled_session;
}

Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  return settle_workspace(shared, std::move(*session));
}

}  // namespace quarvell::commands
