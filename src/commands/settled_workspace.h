// A workspace command's target (commands/workspace_session.h) once the
// workspace is settled: a check-in of it that ended before it finished its
// commit (killed, or left without the server's answer) has been finished
// from the server's word (finish_interrupted_checkin, commands/checkin.h).
// Such a commit released the locks of its files while their check-outs and
// baselines still say otherwise; a command that read or changed the
// check-out list before it was finished would act on check-outs that no
// longer exist. So the check-out list of a workspace is reached here and
// only here by the commands (the check-in aside, which finishes an earlier
// commit itself under its claim): only a settled target opens it.
//
//   auto target = open_settled_workspace(shared, target_named);   // as open_workspace_session
//   auto hold = target->hold_lock_state();      // the account's ledger, held
//   auto here = files::settled_checkouts(*hold);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "commands/workspace_session.h"
#include "core/error.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "state/app_state.h"

namespace quarvell::commands {

// The account's ledger of locks on this machine (files/lock_ledger.h), in
// the settings folder (made, private, when missing): that of `username` on
// the server of `server_url`.
files::AccountLedger account_ledger(state::SharedAppState& shared, const std::optional<std::string>& username,
                                    std::string_view server_url);

// The workspace's locks as its account (files::WorkspaceLocks) for
// `session`: its ledger, and where the other workspaces of the account on
// this machine keep their lists (the open tabs, the workspaces the
// settings know, the account's own settings).
files::WorkspaceLocks workspace_locks(state::SharedAppState& shared, const WorkspaceSession& session);
// The same for a workspace given by its parts (a check-in's).
files::WorkspaceLocks workspace_locks(state::SharedAppState& shared, const api::ApiClient& client,
                                     const std::string& repo_id, const std::filesystem::path& root,
                                     const std::string& workspace_id, const std::optional<std::string>& username);

class SettledWorkspace : public WorkspaceSession {
 public:
  // The check-outs the folder's lists name (files::FolderCheckouts::load):
  // what a command shows when it cannot hold the ledger now.
  [[nodiscard]] files::FolderCheckouts checkouts() const;
  // The one hold under which the workspace's locks change
  // (files::LockStateHold), waited for at most `wait`.
  [[nodiscard]] Result<files::LockStateHold> hold_lock_state(
      std::chrono::milliseconds wait = files::ledger_wait()) const;
  // The workspace's own list (files::load_checkouts).
  [[nodiscard]] files::PathSet own_checkouts() const;
  // Every path a check-out list of the folder names (files::load_all_checkouts).
  [[nodiscard]] files::PathSet all_checkouts() const;
  // Those of `paths` a write would take from the user (files::paths_at_risk).
  [[nodiscard]] std::vector<std::string> paths_at_risk(const std::vector<std::string>& paths) const;
  // The workspace's own list: `add` added, then `remove` taken out
  // (files::save_checkouts), for a change that is not a lock's (a file
  // the server deleted).
  Result<void> save_checkouts(const std::vector<std::string>& add, const std::vector<std::string>& remove) const;
  // The workspace's locks as its account (files::WorkspaceLocks).
  [[nodiscard]] const files::WorkspaceLocks& locks() const { return locks_; }

 private:
  friend SettledWorkspace settle_workspace(state::SharedAppState& shared, WorkspaceSession session);
  SettledWorkspace(WorkspaceSession session, files::WorkspaceLocks locks)
      : WorkspaceSession(std::move(session)), locks_(std::move(locks)) {}
  files::WorkspaceLocks locks_;
};

// Finishes an earlier check-in of the session's workspace that ended
// before it finished its commit. When the server cannot say what became of
// it, that is logged and its files stay as it left them (checked out): the
// command goes on.
SettledWorkspace settle_workspace(state::SharedAppState& shared, WorkspaceSession session);

// open_workspace_session, then settle_workspace.
Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared,
                                                const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands
