// Check-in: new and changed files of the open workspace are uploaded as
// content-defined, deduplicated, compressed chunks and committed; files
// named for deletion are committed as deletions and removed from disk.
//
//   checkin_files(state, events, {.paths = {"Content/A.uasset"}, .message = "Door", .delete_paths = {}})
//
// The road of one call: copy what is needed from the state; selected files
// that are gone become deletions, and anything but a regular file is
// refused; ask the server about every path (a deletion of a file it does
// not hold, or a file the user has checked out in another workspace, ends
// the call before anything is locked or sent); check the uploads out (the
// commit needs the locks) and record the owned check-outs; file new paths
// into the Default changelist; resume or start the upload session and run
// the chunk uploader; commit the entries in batches of 50 (six in flight,
// three attempts each, none again after a refusal (4xx) and none started
// after a failed one); then finalise what was committed: last synced
// revision, session file, permissions, baselines (of the bytes uploaded),
// check-out record, changelists, deleted files and emptied folders, and the
// decision to publish editor binaries. When only some batches were
// committed, those are finalised and the error says how many.
//
// A resumed session never commits stale content: a file whose stamp (size,
// times, inode) differs from the one it held through its analysis is
// analysed again, every chunk is hashed again before it is sent, and the
// uploads are checked once more just before the commit. The baseline of a
// committed file is the stamp it held through that read, with the hash of
// the bytes read (moved along with the write bits the check-in clears only
// while the file is still that one): a save made meanwhile stays an edit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adaptive/adaptive_concurrency.h"
#include "api/api_client.h"
#include "core/error.h"
#include "files/owned_checkouts.h"
#include "files/permissions.h"
#include "local_api/server.h"
#include "platform/event_sink.h"
#include "records/file_records.h"
#include "state/app_state.h"
#include "upload_state/upload_session.h"

namespace quarvell::commands {

struct WorkspaceSession;  // commands/workspace_session.h

struct CheckinArgs {
  std::vector<std::string> paths;         // to upload, workspace-relative
  std::string message;                    // used as is
  std::vector<std::string> delete_paths;  // to commit as deleted
  bool compiled_ok = false;               // the editor binaries match this commit
};

// Paths asked about in one file-state request before the commit.
inline constexpr std::size_t kPathCheckBatchSize = files::kFileStatesPerRequest;
inline constexpr std::size_t kCommitBatchSize = 50;
inline constexpr std::size_t kCommitBatchesInFlight = 6;
inline constexpr int kCommitAttempts = 3;
inline constexpr std::int64_t kLockRefreshAfterSeconds = 3000;
inline constexpr int kChunkCompressionLevel = 3;
// The refusal of a check-in while another of the same workspace runs.
inline constexpr std::string_view kCheckinRunning = "a check-in of this workspace is already running";

// What the publish of editor binaries after a check-in is given; it runs
// detached and reports its own failure.
struct BinariesPublishRequest {
  api::ApiClient client;
  std::filesystem::path root;
  std::string commit_hash;
  std::int64_t repo_id = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds;
  platform::EventSink* events = nullptr;
};

// The outside world of a check-in, replaceable in tests. Unset members take
// the production behaviour.
struct CheckinServices {
  adaptive::MonotonicClock monotonic;               // upload duration, progress speed
  std::function<std::int64_t()> utc_seconds;        // the commit hash's time
  std::function<std::string()> commit_nonce;        // the commit hash's random part
  std::function<void(std::chrono::milliseconds)> sleep;  // commit retry waits
  upload_state::UtcClock utc_now;                   // session dates
  unsigned analysis_threads = 0;                    // 0: hardware threads
  // Starts the background publish (the engine integration provides it);
  // unset: the decision is logged and nothing is published.
  std::function<void(BinariesPublishRequest)> publish_binaries;
  // The paths of `paths` whose lock the user holds, given the number of
  // locks the server could not give.
  std::function<std::vector<std::string>(const api::ApiClient&, const std::string& repo,
                                         const std::vector<std::string>& paths, std::uint64_t failed,
                                         const std::optional<std::string>& username)>
      filter_owned_checkouts;
  // Clears the write bits of the committed files (single failures logged)
  // and reports the changes it made (files/permissions.h); a failure is the
  // text of "Permission update failed: {}".
  std::function<Result<std::vector<files::ModeChange>>(const std::filesystem::path& root,
                                                       const std::vector<std::string>& paths)>
      post_commit_chmod;
};

// One at a time per workspace: LockError `kCheckinRunning` while another
// check-in of the same workspace runs, before anything is read or sent.
[[nodiscard]] Result<void> checkin_files(state::SharedAppState& state, platform::EventSink* events,
                                         const CheckinArgs& args, const CheckinServices& services = {},
                                         const state::WorkspaceTarget& target = {});

// A check-in records its commit in the workspace's state folder before it
// sends it, and removes the record once it has finished what the server
// took: a record found later is that of a check-in that ended (killed, or
// failed without an answer) with its commit's outcome unknown. This asks
// the server which of the record's files that commit holds (their
// revisions, then the file's history), finishes those as the check-in
// would have (baselines of the bytes sent, write bits, check-out list,
// changelists; a file the user has since checked out again keeps its
// check-out) and removes the record; the rest stays as the check-in left
// it (checked out). Nothing without a record or while a check-in of the
// workspace runs; an error, the record kept, when the server cannot say.
// Under `held`, the account's ledger its caller holds; else under a hold
// taken without waiting (another command holding the ledger: an error, the
// record kept for a later command).
[[nodiscard]] Result<void> finish_interrupted_checkin(state::SharedAppState& state, const WorkspaceSession& session,
                                                      const CheckinServices& services = {},
                                                      files::LockStateHold* held = nullptr);

namespace detail {
struct CheckinClaim;  // commands/checkin_call.h
}

// The workspace's check-in claim taken by a command that must neither run
// beside a check-in, a commit of the engine plug-in's or the finishing of
// an earlier commit record in the workspace (in this process or another)
// nor let one start while it runs: the deletion of the workspace. Held
// while it lives.
class WorkspaceCheckinClaim {
 public:
  explicit WorkspaceCheckinClaim(detail::CheckinClaim claim);
  WorkspaceCheckinClaim(WorkspaceCheckinClaim&&) noexcept;
  WorkspaceCheckinClaim& operator=(WorkspaceCheckinClaim&&) = delete;
  ~WorkspaceCheckinClaim();

 private:
  std::unique_ptr<detail::CheckinClaim> claim_;
};

// None while one of those runs holds the workspace `workspace_id` in
// `root`; an error when the folder's lock file is refused (another user's,
// not a file).
[[nodiscard]] Result<std::optional<WorkspaceCheckinClaim>> claim_workspace_checkin(
    const std::shared_ptr<state::WorkspaceClaims>& claims, const std::string& workspace_id,
    const std::filesystem::path& root);

// finish_interrupted_checkin for a caller that holds the workspace's
// check-in claim itself (`claimed`), under its hold of the account's ledger.
[[nodiscard]] Result<void> finish_interrupted_checkin(state::SharedAppState& state, const WorkspaceSession& session,
                                                      const WorkspaceCheckinClaim& claimed,
                                                      files::LockStateHold& held);

// The gate of a commit the engine plug-in sends through the local API for
// `workspace`, its record as the service found it (local_api/server.h
// CommitGate), `request` what its body names: held to the check-in's own rules
// and steps. The workspace is settled first (finish_interrupted_checkin);
// the paths the commit names are checked on the server as a check-in's
// are (a file out of date with the server refuses it: sync first); the
// bytes each added file holds are read; and the commit is recorded in the
// workspace before it is sent. The commit returned holds the workspace's
// check-in claim (LockError `kCheckinRunning` while a check-in runs there)
// until it is finished from the server's answer: baselines, write bits,
// check-out list and changelists as a check-in finishes them; without an
// answer, from the server's word, now or at the next command.
[[nodiscard]] Result<std::unique_ptr<local_api::ForwardedRequest>> ready_forwarded_commit(
    state::SharedAppState& state, const records::Repository& workspace, const local_api::CommitRequestFiles& request,
    const CheckinServices& services = {});

// Asks the check-in running in the target workspace (the one the call
// names, else the tab current when it was sent) to stop at its next
// cancellation point; a check-in of another workspace runs on. Always
// succeeds, also when nothing runs there; a check-in started later is not
// stopped by it.
void cancel_upload(state::SharedAppState& state, const state::WorkspaceTarget& target = {});

// Source code or an Unreal project or plug-in descriptor: the path, ASCII
// letters lower-cased, ends in .cpp .h .hpp .c .cs .build.cs .target.cs
// .uproject or .uplugin.
[[nodiscard]] bool is_code_file(std::string_view path);

// The commit's hash: SHA-256 of the message, then per entry its path and
// its chunk digests, then the time as 8 little-endian bytes, then `nonce`
// (drawn at random for each check-in); lower-case hex. The server groups
// the batches of one commit by it and takes a hash it knows for more of
// that commit: two check-ins of the same files and message within one
// second would otherwise be one commit.
[[nodiscard]] std::string commit_hash_of(std::string_view message, const std::vector<records::CommitEntry>& entries,
                                         std::int64_t utc_seconds, std::string_view nonce);

// The body of one commit request (compact; keys message, files, commit_hash).
[[nodiscard]] std::string commit_request_json(std::string_view message, const records::CommitEntry* first,
                                              std::size_t count, std::string_view commit_hash);

}  // namespace quarvell::commands
