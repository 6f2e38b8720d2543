#include "commands/checkin.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api/operations.h"
#include "commands/checkin_call.h"
#include "commands/helpers.h"
#include "commands/workspace_session.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/state_folder.h"
#include "core/safe_path.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "files/snapshots.h"
#include "uploader/uploader.h"
#include "workspace/changelist_store.h"
#include "core/text.h"

namespace quarvell::commands {

namespace fs = std::filesystem;
using detail::CheckinCall;

namespace {

spdlog::logger& log() { return logs::commands(); }

std::string os_text(int error) { return file_error(error).detail; }

// A file whose local copy came from an older revision than the server's
// `state` would replace that newer revision unseen. None when it did not
// (a file without a known revision, or deleted on the server, is not
// judged so).
std::optional<AppError> out_of_date(const CheckinCall& call, const records::FileEntry& state,
                                    std::optional<files::FileSnapshots>& baselines) {
  if (state.version <= 0 || state.status == "deleted") return std::nullopt;
  if (!baselines) baselines = files::load_snapshots(call.root);
  const std::int32_t local = files::snapshot_revision(*baselines, state.path);
  if (local <= 0 || state.version <= local) return std::nullopt;
  return file_error_text(clipped_for_message(state.path) + " is out of date (revision " +
                         std::to_string(state.version) + " on the server, " + std::to_string(local) +
                         " here): sync first");
}

}  // namespace

AppError detail::before_commit_error(std::string_view step, AppError error) {
  switch (error.kind) {
    case ErrorKind::FileError:
    case ErrorKind::InvalidPath:
    case ErrorKind::ConfigError:
    case ErrorKind::PermissionDenied:
    case ErrorKind::InternalError:
      error.detail = std::string(step) + error.detail;
      return error;
    default:
      return server_error(std::string(step) + error_message(error));
  }
}

namespace {

AppError lock_step_error(AppError error) {
  return detail::before_commit_error("Failed to checkout files before commit: ", std::move(error));
}

}  // namespace

// Before anything is locked, sent or committed, the server's word on every
// path: a deletion of a file it does not hold would be refused only at its
// batch, after earlier batches were committed; and a file the user holds
// locked while the account's ledger does not say this workspace holds it is
// checked out in another workspace, whose check-out the commit would end
// (it releases the lock) with that workspace's edits still unsent. A file
// whose local copy came from an older revision than the server's would
// replace that newer revision unseen: it is refused until a sync brings it
// (a file without a known revision, or deleted on the server, is not
// judged so). The lock step judges all of it again under the ledger.
Result<void> detail::check_paths_on_server(CheckinCall& call, files::LockStateHold* caller_hold) {
  std::vector<std::string> paths = call.uploads;
  paths.insert(paths.end(), call.deletes.begin(), call.deletes.end());
  const std::unordered_set<std::string_view> deleting(call.deletes.begin(), call.deletes.end());
  std::optional<files::FileSnapshots> baselines;
  std::vector<std::string> held_by_user;
  call.unlocked.clear();
  for (std::size_t from = 0; from < paths.size(); from += kPathCheckBatchSize) {
    const std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                         paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), from + kPathCheckBatchSize)));
    auto states = api::get_server_file_status(call.client, call.repo_id, batch);
    if (!states)
      return std::unexpected(server_error("Failed to check files before commit: " + error_message(states.error())));
    std::unordered_map<std::string_view, const records::FileEntry*> state_of;
    for (const records::FileEntry& state : *states) state_of[state.path] = &state;
    for (const std::string& path : batch) {
      const auto found = state_of.find(path);
      const records::FileEntry* state = found == state_of.end() ? nullptr : found->second;
      if (deleting.contains(path) && (state == nullptr || state->version <= 0 || state->status == "deleted"))
        return std::unexpected(invalid_path(clipped_for_message(path) + " is not on the server"));
      const bool held = state != nullptr && files::locked_by_user(*state, call.username);
      // A file to send that the user does not hold locked now may still
      // take a teammate's commit before its lock is taken: it is judged
      // again under that lock (judge_under_locks).
      if (!held && !deleting.contains(path)) call.unlocked.push_back(path);
      if (held) held_by_user.push_back(path);
      if (state == nullptr) continue;
      call.server_revisions.insert_or_assign(path, state->version);
      if (auto stale = out_of_date(call, *state, baselines)) return std::unexpected(std::move(*stale));
    }
  }
  if (held_by_user.empty()) return {};
  std::optional<files::LockStateHold> own;
  if (caller_hold == nullptr) {
    auto acquired = files::LockStateHold::acquire(locks_of(call));
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    own.emplace(std::move(*acquired));
  }
  files::LockStateHold& hold = caller_hold != nullptr ? *caller_hold : *own;
  if (auto settled = files::settled_checkouts(hold); !settled)
    return std::unexpected(detail::before_commit_error("Failed to check files before commit: ", std::move(settled.error())));
  for (const std::string& path : held_by_user)
    if (!hold.holds(path)) return std::unexpected(files::checked_out_elsewhere_error(path));
  return {};
}

// Once the user holds the lock of each of `paths`, no teammate can commit
// it: what the server holds of them now is what the commit replaces. The
// out-of-date test of a file that was not locked when it was first
// checked is made again here, and the revision recorded for the commit is
// this one.
Result<void> detail::judge_under_locks(CheckinCall& call, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto states = files::server_file_states(call.client, call.repo_id, paths);
  if (!states)
    return std::unexpected(server_error("Failed to check files before commit: " + error_message(states.error())));
  const std::unordered_set<std::string_view> asked(paths.begin(), paths.end());
  std::optional<files::FileSnapshots> baselines;
  for (const records::FileEntry& state : *states) {
    if (!asked.contains(state.path)) continue;
    call.server_revisions.insert_or_assign(state.path, state.version);
    if (auto stale = out_of_date(call, state, baselines)) return std::unexpected(std::move(*stale));
  }
  return {};
}


// The check-in's lock step. A failure of this machine (the state folder or
// the ledger cannot be written) is told as what it is, not as the server's.
Result<void> detail::lock_and_judge(CheckinCall& call, files::LockStateHold& hold,
                                    const std::vector<std::string>& uploads, const std::vector<std::string>& deletes,
                                    const std::vector<std::string>& judged) {
  // Check-out before the commit: the server commits only files we lock.
  files::OwnedFilter owned;
  if (call.services.filter_owned_checkouts)
    owned = [&call](const api::ApiClient& client, std::string_view repo, const std::vector<std::string>& asked,
                    std::uint64_t failed, const std::optional<std::string>& username) -> Result<std::vector<std::string>> {
      return call.services.filter_owned_checkouts(client, std::string(repo), asked, failed, username);
    };
  // Whose each lock is, judged now under the ledger: a lock another
  // workspace of the account took since the check-in first looked is its,
  // and committing would end that check-out.
  if (auto settled = files::settled_checkouts(hold); !settled)
    return std::unexpected(lock_step_error(std::move(settled.error())));
  std::vector<std::string> all = uploads;
  all.insert(all.end(), deletes.begin(), deletes.end());
  auto elsewhere = files::checked_out_elsewhere(hold, all);
  if (!elsewhere) return std::unexpected(lock_step_error(std::move(elsewhere.error())));
  if (!elsewhere->empty()) return std::unexpected(files::checked_out_elsewhere_error(elsewhere->front()));
  files::TakenCheckouts counts;
  // The files to send become checked out as a check-out leaves them
  // (writable, listed), so that a check-in that ends before its commit
  // leaves them so; a deletion is left as it was judged.
  for (const auto& [paths, files] : {std::pair{&uploads, files::TakenFiles::MadeWritable},
                                     std::pair{&deletes, files::TakenFiles::LeftAsTheyAre}}) {
    if (paths->empty()) continue;
    auto taken = files::take_checkouts(hold, *paths, files, owned);
    if (!taken) return std::unexpected(lock_step_error(std::move(taken.error())));
    counts.acquired += taken->acquired;
    counts.failed += taken->failed;
    // Answered as taken, but the lock the server lists is the user's held
    // elsewhere: nothing is committed over it.
    if (!taken->elsewhere.empty()) return std::unexpected(files::checked_out_elsewhere_error(taken->elsewhere.front()));
    // Taken, but not known as this workspace's by their ids: nothing is
    // committed over them until a look settles them.
    if (!taken->unconfirmed.empty())
      return std::unexpected(lock_step_error(files::unconfirmed_checkouts_error(taken->unconfirmed)));
  }
  log().info("Pre-commit checkout: acquired={}, failed={}", counts.acquired, counts.failed);
  if (counts.failed > 0)
    return std::unexpected(server_error("Failed to acquire locks for " + std::to_string(counts.failed) +
                                        " file(s). Another user may have them checked out."));
  return judge_under_locks(call, judged);
}

namespace {

// The account's ledger is the lock step's alone from its look through the
// judging under the locks; it is let go before the upload.
Result<void> lock_phase(CheckinCall& call) {
  auto hold = files::LockStateHold::acquire(detail::locks_of(call));
  if (!hold) return std::unexpected(lock_step_error(std::move(hold.error())));
  // Every file sent and every deletion is judged under the lock this step
  // holds: a lock the user held at the first look may have ended at the
  // server since (an administrator, its expiry) and a teammate committed
  // over it before this step took it anew; a teammate's revision made
  // meanwhile is never replaced or deleted by the commit.
  std::vector<std::string> judged = call.uploads;
  judged.insert(judged.end(), call.deletes.begin(), call.deletes.end());
  return detail::lock_and_judge(call, *hold, call.uploads, call.deletes, judged);
}

Result<void> upload_phase(CheckinCall& call, upload_state::UploadSession& session) {

  QUARVELL_TRY_VOID(workspace::update_changelists(call.root, call.workspace_id, [&](workspace::ChangelistStore& store) {
    workspace::add_unlisted_paths_to_default(store.changelists, call.uploads);
    return true;
  }));

  const upload_state::UtcClock now = call.services.utc_now ? call.services.utc_now : upload_state::UtcClock(upload_state::utc_now);
  auto stored = upload_state::load_upload_session(call.root);
  if (!stored) return std::unexpected(server_error("Failed to create upload session: " + stored.error()));
  if (*stored && (*stored)->repo_id == call.repo_id && (*stored)->message == call.message) {
    session = std::move(**stored);
    target_logger("quarvell::upload_state")
        .info("Resuming upload session {} ({}/{} chunks uploaded)", session.id.substr(0, 8),
              upload_state::uploaded_chunk_count(session), upload_state::total_chunk_count(session));
  } else {
    if (*stored) {
      if (auto deleted = upload_state::delete_upload_session(call.root); !deleted)
        return std::unexpected(server_error("Failed to create upload session: " + deleted.error().detail));
    }
    session = upload_state::new_upload_session(call.repo_id, call.message, now);
    session.workspace = state_owner_text(call.root);
  }

  std::set<std::string> listed;
  for (const auto& file : session.files) listed.insert(file.path);
  const std::set<std::string> selected(call.uploads.begin(), call.uploads.end());
  for (auto& file : session.files) {
    // Chunk lists made before the file was last written describe bytes it
    // no longer holds: analyse it again.
    if (!selected.contains(file.path) || file.total_chunks == 0) continue;
    if (!uploader::analysis_is_current(file, call.root / file.path)) {
      log().info("checkin: {} changed since it was analysed, analysing it again", log_escape(file.path));
      upload_state::forget_analysis(file);
    }
  }
  for (const std::string& path : call.uploads) {
    if (listed.insert(path).second) {
      session.files.push_back(upload_state::new_file_state(path));
      session.updated_at = now();
    }
  }

  // Files of an earlier attempt that this one leaves out keep their place
  // in the session but are neither read nor sent now: one that has since
  // gone or become unreadable must not fail a check-in that does not name it.
  // They still count in the progress, as they do at the commit.
  std::vector<upload_state::FileUploadState> parked;
  {
    const auto left_out = std::stable_partition(session.files.begin(), session.files.end(),
                                                [&](const auto& file) { return selected.contains(file.path); });
    parked.assign(std::make_move_iterator(left_out), std::make_move_iterator(session.files.end()));
    session.files.erase(left_out, session.files.end());
  }

  uploader::UploadRun run{call.events,
                          call.workspace_id,
                          {call.concurrency, kChunkCompressionLevel},
                          call.client,
                          call.repo_id,
                          call.root,
                          call.cancel,
                          call.services.monotonic ? call.services.monotonic : adaptive::MonotonicClock(adaptive::steady_now),
                          call.services.analysis_threads};
  auto uploaded = uploader::upload_files_adaptive(run, session, parked);
  session.files.insert(session.files.end(), std::make_move_iterator(parked.begin()),
                       std::make_move_iterator(parked.end()));
  if (auto saved = upload_state::save_upload_session(session, call.root); !saved)
    log().warn("checkin: could not save the upload session: {}", log_escape(error_message(saved.error())));
  if (!uploaded) {
    if (uploaded.error().kind == uploader::UploadFailure::Kind::Cancelled)
      return std::unexpected(server_error("Upload cancelled by user"));
    if (uploaded.error().kind == uploader::UploadFailure::Kind::Changed)
      return std::unexpected(file_error_text(std::move(uploaded.error().text)));
    return std::unexpected(server_error(std::move(uploaded.error().text)));
  }
  return {};
}

}  // namespace

bool is_code_file(std::string_view path) {
  static constexpr std::string_view kSuffixes[] = {".cpp", ".h", ".hpp", ".c", ".cs", ".build.cs", ".target.cs",
                                                   ".uproject", ".uplugin"};
  const std::string lower = ascii_lowered(path);
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                     [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

void cancel_upload(state::SharedAppState& state, const state::WorkspaceTarget& target) {
  std::optional<std::string> workspace_id;
  {
    auto s = state.read();
    workspace_id = state::target_workspace_id(*s, target);
    if (workspace_id) s->workspace_upload_cancels->cancel(workspace_id, state::Transfer::Upload);
  }
  if (workspace_id) log().info("Upload cancellation requested for workspace {}", log_escape(*workspace_id));
  else log().info("Upload cancellation requested with no workspace: nothing to stop");
}

Result<void> checkin_files(state::SharedAppState& state, platform::EventSink* events, const CheckinArgs& args,
                           const CheckinServices& services, const state::WorkspaceTarget& target) {
  CheckinCall call{state, events, services, api::ApiClient(nullptr, ""), {}, {}, {}, {}, {}, 16, args.message,
                   args.compiled_ok, {}, {}, {}, {}, {}, {}};
  call.concurrency = std::min(std::max(state.read()->config.parallel_uploads, 1U), 32U);
  auto resolved = open_workspace_session(state, target);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Held to the end of the call, whatever its road.
  const auto alone =
      detail::claim_checkin(resolved->checkins, resolved->workspace_id, resolved->root, FolderCreation::Create);
  if (!alone) return std::unexpected(alone.error());
  if (!*alone) return std::unexpected(lock_error(std::string(kCheckinRunning)));
  // This run's own cancel flag, from before anything is looked at: a Cancel
  // for this workspace pressed from here on stops it, and only it.
  const auto upload = begin_upload(*resolved, state::Transfer::Upload);
  call.cancel = upload.flag();
  call.username = resolved->account.username;
  call.client = std::move(resolved->client);
  call.repo_id = std::move(resolved->repo_id);
  call.workspace_id = std::move(resolved->workspace_id);
  call.root = std::move(resolved->root);
  if (call.root.empty())
    return std::unexpected(repository_not_found("No local path set. Please clone the repository first."));
  struct stat info {};
  if (::stat(call.root.c_str(), &info) != 0)
    return std::unexpected(workspace_folder_missing(utf8_lossy(call.root.native())));
  // An earlier check-in whose commit was sent but never finished is
  // finished first: its files' check-outs and baselines decide this one.
  if (auto finished = detail::finish_sent_commit(call); !finished) return finished;

  // Each file to delete is judged now, before anything is sent: a file made
  // or saved at its path while the check-in runs is left as it is. A
  // selected file that is gone is judged by the look that finds it gone.
  const Judge judge(call.root);
  call.deletes = args.delete_paths;
  for (const std::string& path : call.deletes) call.deletions.emplace(path, judge.decide(path));
  for (const std::string& path : args.paths) {
    Result<Decision> judged = judge.decide(path);
    if (judged && judged->stamp().absent()) {
      log().warn("checkin: file no longer exists locally, treating as delete: {}", log_escape(path));
      call.deletes.push_back(path);
      call.deletions.emplace(path, std::move(judged));
      continue;
    }
    if (::stat((call.root / path).c_str(), &info) == 0) {
      // Only a regular file can be sent: anything else is refused before
      // its lock is taken, which a failed check-in would leave held.
      if (!S_ISREG(info.st_mode)) {
        const std::string why = S_ISDIR(info.st_mode) ? os_text(EISDIR) : not_a_regular_file().message();
        return std::unexpected(file_error_text("cannot check in " + clipped_for_message(path) + ": " + why));
      }
      call.uploads.push_back(path);
      continue;
    }
    const int error = errno;
    // Only a file that is really gone becomes a deletion: any other
    // failure (permissions, I/O, a name too long) must not commit one.
    if (error != ENOENT && error != ENOTDIR)
      return std::unexpected(file_error_text("cannot read " + clipped_for_message(path) + ": " + os_text(error)));
    // Gone only through a link (one that names nothing) or since the
    // judge's look: the deletion acts on what that look found.
    log().warn("checkin: file no longer exists locally, treating as delete: {}", log_escape(path));
    call.deletes.push_back(path);
    call.deletions.emplace(path, std::move(judged));
  }
  // A file to send or to delete must be one of this workspace's: refused
  // before a lock is taken or anything is sent (its lock is recorded in the
  // account's ledger, which names files of workspaces only).
  for (const std::vector<std::string>* paths : {&call.uploads, &call.deletes})
    for (const std::string& path : *paths)
      if (auto inside = safe_content_path(call.root, path); !inside) return std::unexpected(std::move(inside.error()));
  log().info("Checkin {} files ({} uploads, {} deletes) from {}", call.uploads.size() + call.deletes.size(),
             call.uploads.size(), call.deletes.size(), log_escape(call.root));
  if (auto checked = detail::check_paths_on_server(call); !checked) return checked;

  call.started = services.monotonic ? services.monotonic() : adaptive::steady_now();

  if (auto locked = lock_phase(call); !locked) return locked;
  if (call.uploads.empty()) return detail::commit_and_finalise(call, nullptr);
  upload_state::UploadSession session;
  if (auto uploaded = upload_phase(call, session); !uploaded) return uploaded;
  return detail::commit_and_finalise(call, &session);
}

}  // namespace quarvell::commands
