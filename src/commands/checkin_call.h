// The values one check-in call works with, shared by its two halves
// (checkin.cpp: up to the upload; checkin_commit.cpp: commit and
// finalisation). Private to the check-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "commands/checkin.h"
#include "core/guarded_change.h"
#include "core/state_folder.h"
#include "files/owned_checkouts.h"
#include "files/snapshots.h"
#include "state/app_state.h"
#include "upload_state/upload_session.h"

namespace quarvell::commands::detail {

struct CheckinCall {
  state::SharedAppState& state;
  platform::EventSink* events = nullptr;
  const CheckinServices& services;
  api::ApiClient client;
  std::string repo_id;
  std::string workspace_id;
  std::filesystem::path root;
  std::optional<std::string> username;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t concurrency = 16;
  std::string message;
  bool compiled_ok = false;
  std::vector<std::string> uploads;
  std::vector<std::string> deletes;
  // Each path of `deletes` as the check-in judged it, before anything was
  // sent: the local deletion acts only on that (core/guarded_change.h).
  std::map<std::string, Result<Decision>, std::less<>> deletions;
  std::chrono::steady_clock::time_point started;
  // The revision the server held of each path when the check-in asked
  // about it, before anything was locked or sent.
  std::map<std::string, std::int32_t, std::less<>> server_revisions;
  // The files to send that the user did not hold locked when the server
  // was first asked: judged again once their locks are taken.
  std::vector<std::string> unlocked;
};

// Whether the file as it stands (`now`) still holds the bytes read when it
// was stamped `read`: the same file, size and modification time (a change
// of its mode alone moves only its change time).
bool holds_bytes_read(const FileStamp& read, const FileStamp& now);

// The check-in's workspace's locks as its account (files::WorkspaceLocks).
files::WorkspaceLocks locks_of(const CheckinCall& call);

// Before anything is locked, sent or committed, the server's word on every
// path of `uploads` and `deletes`: a deletion of a file the server does not
// hold, a file the user has checked out in another workspace (by the
// account's ledger, settled first), or a file whose local copy came from an
// older revision than the server's (out of date: sync first) ends the call.
// Fills `server_revisions` and `unlocked`. `hold`: the caller's, when it
// holds the account's ledger already.
Result<void> check_paths_on_server(CheckinCall& call, files::LockStateHold* hold = nullptr);

// The lock step, under the account's ledger (`hold`): the user's locks of
// `uploads` and `deletes` not held by this workspace refused as held
// elsewhere (judged now, under the hold, never by an earlier look); the
// others locked for the workspace (uploads made writable and listed as
// checked out, deletions listed and left as judged); then `judged` (at
// least every path this step may lock anew, and every deletion) judged
// under those locks: one a teammate committed meanwhile is out of date.
// Fills `server_revisions` anew for `judged`.
Result<void> lock_and_judge(CheckinCall& call, files::LockStateHold& hold, const std::vector<std::string>& uploads,
                            const std::vector<std::string>& deletes, const std::vector<std::string>& judged);
Result<void> judge_under_locks(CheckinCall& call, const std::vector<std::string>& paths);

// A failure of a step before the commit (`step`: its words, ending in ": ")
// as told: one of this machine (the state folder or the account's ledger
// cannot be written) keeps its kind; the rest are the server's.
AppError before_commit_error(std::string_view step, AppError error);

// The second half: commit entries, lock refresh, batches, finalisation.
// `session` is none on the delete-only road.
Result<void> commit_and_finalise(CheckinCall& call, upload_state::UploadSession* session);

// What follows a commit of `uploads` and `deletes` (all or part of the
// check-in's), under the account's ledger (`hold`): the write bits (of the
// files that still hold the bytes committed), baselines (`baselines`: the
// bytes committed, as read; `unread`: those committed without a read of
// them, which the disk is never taken to hold), the locks the commit ended
// (off the ledger and the check-out list), changelists and the local
// deletions judged in `call.deletions`. Every committed file gets its
// committed revision whatever the disk holds now: bytes there that differ
// are the user's edit. A path of `kept_checked_out` (checked out here again
// after the commit was recorded, or one whose lock the commit did not end)
// keeps its check-out, its mode and its changelist, and its baseline too
// follows the commit. Baselines that cannot be recorded (the journal cannot
// be written) are no failure of the commit, which stands: the caller keeps
// the commit's record, so that the next command finishes it again.
struct Finalised {
  std::optional<AppError> baselines_refused;  // why the baselines were not recorded
};
Result<Finalised> finalise(files::LockStateHold& hold, const CheckinCall& call,
                           const std::vector<std::string>& uploads, const std::vector<std::string>& deletes,
                           std::vector<UploadedContent> baselines,
                           const std::vector<files::UnreadCommitted>& unread = {},
                           const std::set<std::string, std::less<>>& kept_checked_out = {});

// The record of a commit about to be sent, in the workspace's state folder
// until the check-in is finished: `entries` (`baselines`: the read of each
// upload), under `hash`. The check-in does not send a commit it could not
// record.
Result<void> record_sent_commit(const CheckinCall& call, const std::string& hash,
                                const std::vector<records::CommitEntry>& entries,
                                const std::map<std::string, UploadedContent, std::less<>>& baselines);
// Once the check-in has finished the entries it knows the outcome of:
// none left, the record goes; else it names those left.
void settle_sent_commit(const CheckinCall& call, const std::string& hash,
                        const std::vector<records::CommitEntry>& left,
                        const std::map<std::string, UploadedContent, std::less<>>& baselines);
// The workspace's check-in claim: this process's, and the folder's (a held
// lock of `.quarvell/checkin_{workspace id}.lock`), so that a second client
// process on the same folder neither runs a check-in beside it nor finishes
// or removes the record of a commit it is still sending. The folder's part
// is none where the folder takes no lock (it is missing, or a file system
// without locks), as for any lock of the state folder.
struct CheckinClaim {
  state::WorkspaceClaims::Claim process;
  std::optional<StateFolderLock> folder;
};
// None while another check-in (or a commit of the plug-in's) holds the
// workspace, in this process or another; an error when the folder's lock
// file is refused (another user's, not a file). `create`: the state folder
// is made when missing (a check-in about to write there).
Result<std::optional<CheckinClaim>> claim_checkin(const std::shared_ptr<state::WorkspaceClaims>& claims,
                                                  const std::string& workspace_id, const std::filesystem::path& root,
                                                  FolderCreation creation);

// Finishes what a record left by an earlier check-in of the workspace
// names, by the server's answer (see finish_interrupted_checkin). Called
// with the workspace's check-in claim held; it holds the account's ledger
// from its look at the server to the saved result (`hold`, when the
// caller holds it already).
Result<void> finish_sent_commit(const CheckinCall& call, files::LockStateHold* hold = nullptr);

}  // namespace quarvell::commands::detail
