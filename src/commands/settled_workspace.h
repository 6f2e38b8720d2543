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
//   auto hold = target->hold_lock_state();      // one writer of its lock lists
//   auto here = target->settled_checkouts(*hold);
//   if (here->held_elsewhere(path, own)) ...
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

// The account's record of which workspace asked for which lock
// (files/lock_asks.h), in the settings folder: that of `username` on the
// server of `server_url`.
files::AccountAsks account_asks(state::SharedAppState& shared, const std::optional<std::string>& username,
                                std::string_view server_url);

class SettledWorkspace : public WorkspaceSession {
 public:
  // The check-outs of the workspace's folder (files::FolderCheckouts::load).
  [[nodiscard]] files::FolderCheckouts checkouts() const;
  // The one writer of the workspace's lock state (files::LockStateHold),
  // waited for at most `wait`.
  [[nodiscard]] Result<files::LockStateHold> hold_lock_state(
      std::chrono::milliseconds wait = files::kLockStateWait) const;
  // `checkouts`, once the locks an earlier command of this workspace asked
  // the server to take or release, and did not finish recording, are
  // settled by what the server says now (files::settled_checkouts); the
  // server's error when it cannot be asked.
  [[nodiscard]] Result<files::FolderCheckouts> settled_checkouts(const files::LockStateHold& hold) const;
  // Locks `paths` and records those the user then holds for this workspace
  // in its list, noted as asked first (files::take_checkouts), and writable
  // before their asks are forgotten; `looked_at`: when the command asked the
  // server whose locks they are.
  [[nodiscard]] Result<files::TakenCheckouts> take_checkouts(const files::LockStateHold& hold,
                                                             const std::vector<std::string>& paths,
                                                             std::int64_t looked_at) const;
  // Its halves around a lock request sent by another way (the engine
  // plug-in's): `paths` noted as asked (files::ask_checkouts), then what
  // the server's counts say was taken recorded (files::record_taken_checkouts).
  [[nodiscard]] Result<files::AskedCheckouts> ask_checkouts(const files::LockStateHold& hold,
                                                            const std::vector<std::string>& paths,
                                                            std::int64_t looked_at) const;
  [[nodiscard]] Result<files::TakenCheckouts> record_taken_checkouts(const files::LockStateHold& hold,
                                                                     files::AskedCheckouts asked,
                                                                     const api::LockCounts& counts) const;
  // Notes `add` as asked of the server and forgets `remove`
  // (files::update_asked_checkouts).
  Result<void> update_asked_checkouts(const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                      std::chrono::milliseconds wait = state_lock_wait()) const;
  // The workspace's own list (files::load_checkouts).
  [[nodiscard]] files::PathSet own_checkouts() const;
  // Every path a check-out list of the folder names (files::load_all_checkouts).
  [[nodiscard]] files::PathSet all_checkouts() const;
  // Those of `paths` a write would take from the user (files::paths_at_risk).
  [[nodiscard]] std::vector<std::string> paths_at_risk(const std::vector<std::string>& paths) const;
  // The workspace's own list: `add` added, then `remove` taken out
  // (files::save_checkouts).
  Result<void> save_checkouts(const std::vector<std::string>& add, const std::vector<std::string>& remove) const;
  // The workspace's locks as its account (files::WorkspaceLocks).
  [[nodiscard]] files::WorkspaceLocks locks() const;

 private:
  friend SettledWorkspace settle_workspace(state::SharedAppState& shared, WorkspaceSession session);
  SettledWorkspace(WorkspaceSession session, files::AccountAsks asks)
      : WorkspaceSession(std::move(session)), asks_(std::move(asks)) {}
  files::AccountAsks asks_;
};

// Finishes an earlier check-in of the session's workspace that ended
// before it finished its commit. When the server cannot say what became of
// it, that is logged and its files stay as it left them (checked out): the
// command goes on.
SettledWorkspace settle_workspace(state::SharedAppState& shared, WorkspaceSession session);

// Runs `release`, which gives back locks of `agreed` that the user agreed
// to release while other workspaces of the account hold them checked out,
// so that none of those on this machine (the open tabs, the workspaces the
// settings know, the account's own settings) goes on naming one in its list
// (files::release_for_other_workspaces). The caller holds no lock state.
Result<void> release_for_other_workspaces(state::SharedAppState& shared, const SettledWorkspace& session,
                                          const std::vector<std::string>& agreed,
                                          const std::function<Result<void>()>& release);

// open_workspace_session, then settle_workspace.
Result<SettledWorkspace> open_settled_workspace(state::SharedAppState& shared,
                                                const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands
