// A commit another program on this machine (the engine plug-in) sends
// through the local API for a workspace. The client holds it to its own
// check-in's rules, with the check-in's own steps: the workspace settled
// first, the same check of every path on the server (a file out of date
// with the server is refused), the same record of the commit in the
// workspace before it is sent, and the same finishing of what the server
// took (baselines of the bytes the client read, write bits, check-out list,
// changelists), from its answer or, without one, from its word later.
#include <spdlog/spdlog.h>

#include <map>

#include "commands/checkin.h"
#include "commands/checkin_call.h"
#include "commands/workspace_session.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "local_api/checks.h"

namespace quarvell::commands {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logs::commands(); }

class WorkspaceCommit final : public local_api::ForwardedRequest {
 public:
  WorkspaceCommit(state::SharedAppState& state, WorkspaceSession session, detail::CheckinClaim claim,
                  CheckinServices services)
      : services_(std::move(services)),
        call_{state,          nullptr,      services_, std::move(session.client), std::move(session.repo_id),
              std::move(session.workspace_id), std::move(session.root), session.account.username, {}, 16, {}, false,
              {},             {},           {},        {},                        {}, {}},
        claim_(std::move(claim)) {}

  Result<void> ready(const local_api::CommitRequestFiles& request) {
    // An earlier commit left unfinished decides the check-outs and the
    // baselines this one is judged by; and its record is the one this one
    // would replace.
    if (auto finished = detail::finish_sent_commit(call_); !finished) return std::unexpected(finished.error());
    for (const std::string& path : request.named) {
      // Its record and its finishing name files of this workspace only.
      if (auto inside = safe_content_path(call_.root, path); !inside) return std::unexpected(std::move(inside.error()));
      (request.deleted.contains(path) ? call_.deletes : call_.uploads).push_back(path);
    }
    if (auto checked = detail::check_paths_on_server(call_, detail::ListedLocks::Partial); !checked)
      return std::unexpected(checked.error());
    // A file the plug-in sends without holding its lock is locked for the
    // workspace as the client's own check-in locks it, and judged again
    // under that lock: a teammate's commit in between is not replaced.
    if (!call_.unlocked.empty())
      if (auto locked = detail::lock_and_judge(call_, call_.unlocked, call_.unlocked); !locked)
        return std::unexpected(locked.error());

    // The bytes the commit sends, read before it is sent: a save made while
    // the server holds it stays an edit.
    for (const auto& [path, chunks] : request.added)
      if (auto read = local_api::read_committed_file(call_.root, path, 0, chunks))
        baselines_.insert_or_assign(path, std::move(*read));
    hash_ = request.commit_hash;
    if (hash_.empty()) {
      log().warn("local-api: a commit without a commit hash is sent unrecorded: should its answer not come, the "
                 "server cannot be asked what it took");
      return {};
    }
    std::vector<records::CommitEntry> entries;
    for (const std::string& path : call_.uploads) entries.push_back({path, "add", {}});
    for (const std::string& path : call_.deletes) entries.push_back({path, "delete", {}});
    if (auto recorded = detail::record_sent_commit(call_, hash_, entries, baselines_); !recorded)
      return std::unexpected(
          file_error_text("cannot record the commit before sending it: " + error_message(recorded.error())));
    return {};
  }

  void answered(std::optional<int> status, std::string_view body) override {
    if (status && *status >= 200 && *status <= 299) {
      if (auto revisions = local_api::commit_revisions(body)) return finish(*revisions);
    } else if (status && *status >= 400 && *status <= 499) {
      // Refused: nothing of it was taken.
      if (!hash_.empty()) detail::settle_sent_commit(call_, hash_, {}, baselines_);
      return;
    }
    if (hash_.empty()) {
      log().warn("local-api: what the server took of a commit without a commit hash is unknown: its files stay as "
                 "they were");
      return;
    }
    log_ignored(log(), detail::finish_sent_commit(call_), "finishing a commit of the engine plug-in's",
                "its files stay as they were until a later command finishes them");
  }

 private:
  // The server took the whole commit and gave each file's revision.
  void finish(const std::vector<std::pair<std::string, std::int32_t>>& revisions) {
    std::map<std::string, std::int32_t, std::less<>> revision_of(revisions.begin(), revisions.end());
    std::vector<UploadedContent> baselines;
    for (const auto& [path, read] : baselines_) {
      const auto revision = revision_of.find(path);
      if (revision == revision_of.end() || revision->second < 1) continue;
      baselines.push_back(read);
      baselines.back().revision = revision->second;
    }
    log_ignored(log(), detail::finalise(call_, call_.uploads, call_.deletes, std::move(baselines)),
                "finishing a commit of the engine plug-in's", "the commit stands");
    if (!hash_.empty()) detail::settle_sent_commit(call_, hash_, {}, baselines_);
    log().info("local-api: finished {} file(s) of a commit routed through the desktop",
               call_.uploads.size() + call_.deletes.size());
  }

  CheckinServices services_;
  detail::CheckinCall call_;
  detail::CheckinClaim claim_;  // the workspace is this commit's until it is finished
  std::string hash_;
  std::map<std::string, UploadedContent, std::less<>> baselines_;
};

}  // namespace

Result<std::unique_ptr<local_api::ForwardedRequest>> ready_forwarded_commit(state::SharedAppState& state,
                                                                           const records::Repository& workspace,
                                                                           const local_api::CommitRequestFiles& request,
                                                                           const CheckinServices& services) {
  // The workspace the service found, wherever it found it: its own account
  // (the one whose token the service sends) asks, and its gate is the same.
  auto session = open_workspace_session_of(state, workspace);
  if (!session) return std::unexpected(std::move(session.error()));
  auto claim = detail::claim_checkin(session->checkins, session->workspace_id, session->root, FolderCreation::Create);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (!*claim) return std::unexpected(lock_error(std::string(kCheckinRunning)));
  auto commit = std::make_unique<WorkspaceCommit>(state, std::move(*session), std::move(**claim), services);
  if (auto readied = commit->ready(request); !readied) return std::unexpected(std::move(readied.error()));
  return std::unique_ptr<local_api::ForwardedRequest>(std::move(commit));
}

}  // namespace quarvell::commands
