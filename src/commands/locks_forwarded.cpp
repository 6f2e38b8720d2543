// A check-out or lock release another program on this machine (the engine
// plug-in) sends through the local API for a workspace. A lock is the
// workspace's only by its own record, so the client records it with its own
// check-out's (or release's) steps: the workspace settled and its lock
// state held, a file checked out by the user in another workspace refused,
// the paths noted as asked before the request goes, and the workspace's
// list saved from the server's answer. Without a readable answer the paths
// stay asked, and the next command settles them from the server's word.
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

#include "api/operations.h"
#include "commands/files.h"
#include "commands/locks.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "core/try.h"

namespace quarvell::commands {

namespace {

spdlog::logger& log() { return logs::commands(); }

class WorkspaceLockRequest final : public local_api::ForwardedRequest {
 public:
  WorkspaceLockRequest(SettledWorkspace session, files::LockStateHold hold, local_api::LockAction action,
                       std::vector<std::string> paths, ChangelistHooks changelists)
      : session_(std::move(session)),
        hold_(std::move(hold)),
        action_(action),
        paths_(std::move(paths)),
        changelists_(std::move(changelists)) {}

  Result<void> ask() {
    if (action_ == local_api::LockAction::Release) {
      // The service forwards the plug-in's request as it is, naming its
      // paths: one the server's look does not list with this workspace's
      // own lock would end whatever lock of the user's stands there when it
      // arrives (the user's other machine's, taken meanwhile). Refused, and
      // nothing is sent.
      QUARVELL_TRY(const files::ReleaseLook look, look_before_lock_release(hold_, paths_));
      if (!look.unheld.empty())
        return std::unexpected(lock_error(clipped_for_message(look.unheld.front()) +
                                          " is not checked out in this workspace (the server lists no lock of yours "
                                          "on it): there is no lock of it to release"));
      return files::ask_releases(hold_, look.own);
    }
    QUARVELL_TRY_VOID(look_before_checkout(hold_, paths_));
    QUARVELL_TRY(asked_, files::ask_checkouts(hold_, paths_));
    return {};
  }

  void answered(std::optional<int> status, std::string_view body) override {
    const bool ok = status && *status >= 200 && *status <= 299;
    if (action_ == local_api::LockAction::Release) {
      if (!ok || !api::release_answered(body)) return unanswered("lock release");
      log_ignored(log(), files::record_released(hold_, paths_), "recording a lock release of the engine plug-in's",
                  "the next command settles it from the server's word");
      return;
    }
    const std::optional<api::LockCounts> counts = ok ? api::read_lock_counts(body) : std::nullopt;
    if (!counts) return unanswered("check-out");
    auto taken = files::record_taken_checkouts(hold_, asked_, *counts, files::TakenFiles::CheckedOut);
    // The plug-in reads the server's answer itself; what this workspace
    // does not hold is told here, and neither listed nor made writable.
    if (taken && !taken->elsewhere.empty())
      log().warn("local-api: the engine plug-in's check-out of {} (and {} more) was answered as taken, but the lock "
                 "the server lists is held by you elsewhere: it is not checked out in this workspace",
                 log_escape(taken->elsewhere.front()), taken->elsewhere.size() - 1);
    const Result<void> recorded =
        taken ? finish_checkout(session_, *taken, paths_.size() - taken->elsewhere.size() - taken->unconfirmed.size(),
                                changelists_)
              : Result<void>{std::unexpected(std::move(taken.error()))};
    log_ignored(log(), recorded, "recording a check-out of the engine plug-in's",
                "the paths it left asked are settled by the next command");
  }

 private:
  void unanswered(std::string_view what) const {
    log().info("local-api: a {} of the engine plug-in's got no answer the client reads: {} path(s) stay asked, for "
               "the next command to settle",
               what, paths_.size());
  }

  SettledWorkspace session_;
  files::LockStateHold hold_;  // the account's ledger is this request's until it is finished
  local_api::LockAction action_;
  std::vector<std::string> paths_;
  ChangelistHooks changelists_;
  files::AskedCheckouts asked_;
};

}  // namespace

Result<std::unique_ptr<local_api::ForwardedRequest>> ready_forwarded_locks(state::SharedAppState& state,
                                                                           const records::Repository& workspace,
                                                                           local_api::LockAction action,
                                                                           const std::vector<std::string>& paths,
                                                                           const ChangelistHooks& changelists) {
  // Nothing asked: no lock changes.
  if (paths.empty()) return nullptr;
  // The workspace the service found, wherever it found it, as the forwarded
  // commit's is: its own account (the one whose token the service sends) asks.
  auto opened = open_workspace_session_of(state, workspace);
  if (!opened) return std::unexpected(std::move(opened.error()));
  SettledWorkspace session = settle_workspace(state, std::move(*opened));
  // Its records name files of this workspace only.
  if (!session.root.empty())
    for (const std::string& path : paths)
      if (auto inside = safe_content_path(session.root, path); !inside)
        return std::unexpected(std::move(inside.error()));
  QUARVELL_TRY(files::LockStateHold hold, session.hold_lock_state());
  auto forwarded =
      std::make_unique<WorkspaceLockRequest>(std::move(session), std::move(hold), action, paths, changelists);
  QUARVELL_TRY_VOID(forwarded->ask());
  return std::unique_ptr<local_api::ForwardedRequest>(std::move(forwarded));
}

}  // namespace quarvell::commands
