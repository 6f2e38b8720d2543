// A commit another program on this machine (the engine plug-in) sends
// through the local API for a workspace. The client holds it to its own
// check-in's rules, with the check-in's own steps: the workspace settled
// first, the same check of every path on the server (a file out of date
// with the server is refused), the same record of the commit in the
// workspace before it is sent, and the same finishing of what the server
// took (baselines of the bytes the client read, write bits, check-out list,
// changelists), from its answer or, without one, from its word later.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "commands/checkin.h"
#include "commands/checkin_call.h"
#include "files/owned_checkouts.h"
#include "files/snapshots.h"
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
    // The account's ledger is this commit's from the look at its locks to
    // the result of its answer saved.
    auto held = files::LockStateHold::acquire(detail::locks_of(call_));
    if (!held) return std::unexpected(held.error());
    hold_.emplace(std::move(*held));
    // A file the user holds checked out in another workspace is refused as
    // the client's own check-in refuses it.
    if (auto checked = detail::check_paths_on_server(call_, &*hold_); !checked)
      return std::unexpected(checked.error());
    // A file the plug-in sends without holding its lock is locked for the
    // workspace as the client's own check-in locks it, and judged again
    // under that lock: a teammate's commit in between is not replaced; so
    // is every deletion.
    std::vector<std::string> judged = call_.unlocked;
    judged.insert(judged.end(), call_.deletes.begin(), call_.deletes.end());
    if (!judged.empty())
      if (auto locked = detail::lock_and_judge(call_, *hold_, call_.unlocked, call_.deletes, judged); !locked)
        return std::unexpected(locked.error());
    // Committed only over locks the server's look lists with the ids this
    // workspace recorded: the commit ends them, as a release would.
    std::vector<std::string> committing = call_.uploads;
    committing.insert(committing.end(), call_.deletes.begin(), call_.deletes.end());
    auto looked = files::look_before_release(*hold_, committing);
    if (!looked) return std::unexpected(looked.error());
    for (const std::string& path : committing)
      if (std::find(looked->own.begin(), looked->own.end(), path) == looked->own.end())
        return std::unexpected(files::checked_out_elsewhere_error(path));

    // The bytes the commit sends, read before it is sent: a save made while
    // the server holds it stays an edit. A file that holds other bytes
    // already is committed all the same, and its save is the user's edit.
    for (const auto& [path, chunks] : request.added) {
      std::uint64_t size = 0;
      for (const local_api::CommitChunk& chunk : chunks) size += chunk.size;
      sizes_.insert_or_assign(path, size);
      if (auto read = local_api::read_committed_file(call_.root, path, 0, chunks))
        baselines_.insert_or_assign(path, std::move(*read));
    }
    hash_ = request.commit_hash;
    // The commit ends the locks it commits over: noted before it is sent.
    if (auto noted = files::ask_releases(*hold_, committing); !noted)
      return std::unexpected(
          file_error_text("cannot record the commit before sending it: " + error_message(noted.error())));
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
      // A file the answer gives no revision is never finished at a guessed
      // one: the commit is finished from the server's word, as one whose
      // answer was lost (a commit without a hash cannot be asked about).
      auto revisions = local_api::commit_revisions(body);
      if (revisions && (hash_.empty() || names_every_upload(*revisions))) return finish(*revisions);
    } else if (status && *status >= 400 && *status <= 499) {
      // Refused: nothing of it was taken, and its locks stay as they were.
      std::vector<std::string> committing = call_.uploads;
      committing.insert(committing.end(), call_.deletes.begin(), call_.deletes.end());
      log_ignored(log(), files::record_refused_releases(*hold_, committing),
                  "recording a refused commit of the engine plug-in's", "the next command settles its locks");
      if (!hash_.empty()) detail::settle_sent_commit(call_, hash_, {}, baselines_);
      return;
    }
    if (hash_.empty()) {
      log().warn("local-api: what the server took of a commit without a commit hash is unknown: its files stay as "
                 "they were");
      return;
    }
    log_ignored(log(), detail::finish_sent_commit(call_, &*hold_), "finishing a commit of the engine plug-in's",
                "its files stay as they were until a later command finishes them");
  }

 private:
  bool names_every_upload(const std::vector<std::pair<std::string, std::int32_t>>& revisions) const {
    std::map<std::string, std::int32_t, std::less<>> revision_of(revisions.begin(), revisions.end());
    return std::all_of(call_.uploads.begin(), call_.uploads.end(), [&](const std::string& path) {
      const auto revision = revision_of.find(path);
      return revision != revision_of.end() && revision->second >= 1;
    });
  }

  // The server took the whole commit and gave each file's revision: each
  // file sent gets it as its baseline, the bytes read before it was sent or,
  // where the disk held other bytes then, the revision alone, so whatever
  // the disk holds is the user's edit of that revision.
  void finish(const std::vector<std::pair<std::string, std::int32_t>>& revisions) {
    std::map<std::string, std::int32_t, std::less<>> revision_of(revisions.begin(), revisions.end());
    std::vector<UploadedContent> baselines;
    std::vector<files::UnreadCommitted> unread;
    // An answer that gives a file no revision past the one the server held
    // before this commit was sent made none (a repeated request answered
    // from the commit the server already has): it ended no lock, and the
    // lock taken for it stays this workspace's check-out.
    std::set<std::string, std::less<>> unmoved;
    for (const std::string& path : call_.uploads) {
      const auto revision = revision_of.find(path);
      if (revision == revision_of.end() || revision->second < 1) continue;
      if (const auto before = call_.server_revisions.find(path);
          before != call_.server_revisions.end() && revision->second <= before->second)
        unmoved.insert(path);
      if (const auto read = baselines_.find(path); read != baselines_.end()) {
        baselines.push_back(read->second);
        baselines.back().revision = revision->second;
      } else if (const auto size = sizes_.find(path); size != sizes_.end()) {
        unread.push_back({path, revision->second, size->second});
      }
    }
    if (!unmoved.empty())
      log_ignored(log(),
                  files::record_refused_releases(*hold_, std::vector<std::string>(unmoved.begin(), unmoved.end())),
                  "recording the locks a repeated commit of the engine plug-in's did not end",
                  "the next command settles them from the server's locks");
    auto done = detail::finalise(*hold_, call_, call_.uploads, call_.deletes, std::move(baselines), unread, unmoved);
    if (!done)
      log_ignored(log(), std::unexpected(std::move(done.error())), "finishing a commit of the engine plug-in's",
                  "the commit stands");
    // Its record stays while the baselines could not be recorded: the next
    // command finishes it again.
    if (!hash_.empty() && done && !done->baselines_refused) detail::settle_sent_commit(call_, hash_, {}, baselines_);
    log().info("local-api: finished {} file(s) of a commit routed through the desktop",
               call_.uploads.size() + call_.deletes.size());
  }

  CheckinServices services_;
  detail::CheckinCall call_;
  detail::CheckinClaim claim_;  // the workspace is this commit's until it is finished
  std::optional<files::LockStateHold> hold_;  // and the account's ledger
  std::string hash_;
  std::map<std::string, UploadedContent, std::less<>> baselines_;
  std::map<std::string, std::uint64_t, std::less<>> sizes_;  // of the bytes each added file is committed with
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
