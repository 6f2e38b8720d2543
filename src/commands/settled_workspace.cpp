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
  return files::take_checkouts(hold, locks(), paths, looked_at, files::TakenFiles::MadeWritable);
}

Result<files::AskedCheckouts> SettledWorkspace::ask_checkouts(const files::LockStateHold& hold,
                                                              const std::vector<std::string>& paths,
                                                              std::int64_t looked_at) const {
  return files::ask_checkouts(hold, locks(), paths, looked_at);
}

Result<files::TakenCheckouts> SettledWorkspace::record_taken_checkouts(const files::LockStateHold& hold,
                                                                       files::AskedCheckouts asked,
                                                                       const api::LockCounts& counts) const {
  return files::record_taken_checkouts(hold, locks(), std::move(asked), counts, files::TakenFiles::MadeWritable);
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

namespace {

// The other workspaces of the session's account and repository on this
// machine whose own lists name any of `paths`, each with those it names.
std::vector<files::ListedElsewhere> workspaces_listing(state::SharedAppState& shared, const SettledWorkspace& session,
                                                       const std::vector<std::string>& paths) {
  const auto origin = api::origin_of_url(session.account.server_url);
  std::vector<records::Repository> found;
  state::UserDirs dirs;
  {
    auto s = shared.read();
    const auto of_account = [&](const records::Repository& r) {
      const auto account = workspace_account(*s, r);
      return account && files::same_user_name(account->username, session.account.username) &&
             api::origin_of_url(account->server_url) == origin;
    };
    for (const auto* list : {&s->open_workspaces, &s->known_workspaces})
      for (const records::Repository& r : *list)
        if (of_account(r)) found.push_back(r);
    dirs = s->dirs;
  }
  // The account's own settings name its workspaces while another account is active.
  if (auto scoped = state::load_scoped_config(dirs, session.account.server_url, session.account.username)) {
    for (records::Repository& r : scoped->recent_repositories)
      if (api::origin_of_url(r.server_url) == origin) found.push_back(std::move(r));
  }
  std::vector<files::ListedElsewhere> holders;
  std::set<std::string> seen{session.workspace_id};
  for (const records::Repository& r : found) {
    // Ids compared as the server reads them, as every other workspace lookup does.
    if (!local_api::same_repository_id(r.id, session.repo_id) || r.local_path.empty() ||
        !seen.insert(r.workspace_id).second)
      continue;
    const files::PathSet listed = files::load_checkouts(r.local_path, r.workspace_id);
    files::ListedElsewhere holder{r.local_path, r.workspace_id, {}};
    for (const std::string& path : paths)
      if (listed.contains(path)) holder.paths.push_back(path);
    if (!holder.paths.empty()) holders.push_back(std::move(holder));
  }
  return holders;
}

}  // namespace

Result<void> release_for_other_workspaces(state::SharedAppState& shared, const SettledWorkspace& session,
                                          const std::vector<std::string>& agreed,
                                          const std::function<Result<void>()>& release) {
  if (agreed.empty()) return release();
  return files::release_for_other_workspaces(session.locks(), workspaces_listing(shared, session, agreed), release);
}

Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  return settle_workspace(shared, std::move(*session));
}

}  // namespace quarvell::commands
