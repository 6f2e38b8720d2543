// The second half of a check-in: commit entries, the lock refresh after a
// long upload, the commit in batches and the finalisation.
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <unordered_set>
#include <thread>

#include "api/operations.h"
#include "api/requests.h"
#include "commands/checkin.h"
#include "commands/checkin_call.h"
#include "commands/helpers.h"
#include "core/guarded_change.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/owned_checkouts.h"
#include "files/permissions.h"
#include "files/snapshots.h"
#include "records/json_writer.h"
#include "uploader/upload_progress.h"
#include "uploader/uploader.h"
#include "workspace/changelist_store.h"
#include "workspace/workspace_config.h"
#include "core/text.h"
#include "core/uuid.h"

namespace quarvell::commands {

namespace fs = std::filesystem;
using records::CommitEntry;

std::string commit_hash_of(std::string_view message, const std::vector<CommitEntry>& entries,
                           std::int64_t utc_seconds, std::string_view nonce) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, message.data(), message.size());
  for (const CommitEntry& entry : entries) {
    EVP_DigestUpdate(ctx, entry.path.data(), entry.path.size());
    for (const records::ChunkRef& chunk : entry.chunks) EVP_DigestUpdate(ctx, chunk.hash.data(), chunk.hash.size());
  }
  std::uint8_t time[8];
  for (int k = 0; k < 8; ++k) time[k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(utc_seconds) >> (8 * k));
  EVP_DigestUpdate(ctx, time, sizeof time);
  EVP_DigestUpdate(ctx, nonce.data(), nonce.size());
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  return hex_text(digest);
}

std::string commit_request_json(std::string_view message, const CommitEntry* first, std::size_t count,
                                std::string_view commit_hash) {
  std::string out;
  records::JsonWriter w(out);
  w.begin_object();
  w.key("message");
  w.string(message);
  w.key("files");
  w.begin_array();
  for (std::size_t k = 0; k < count; ++k) records::write_json(w, first[k]);
  w.end_array();
  w.key("commit_hash");
  w.string(commit_hash);
  w.end_object();
  return out;
}

namespace detail {
namespace {

spdlog::logger& log() { return logs::commands(); }

std::string os_text(int error) { return file_error(error).detail; }

uploader::UploadProgress committing(const CheckinCall& call, std::string current, std::uint64_t index,
                                    std::uint64_t total, std::uint64_t bytes, std::uint64_t total_bytes) {
  uploader::UploadProgress p;
  p.workspace_id = call.workspace_id;
  p.current_file = std::move(current);
  p.current_file_index = index;
  p.total_files = total;
  p.bytes_uploaded = bytes;
  p.total_bytes = total_bytes;
  p.phase = "committing";
  return p;
}

// Whether a failed commit request may succeed when sent again: a reply
// that never came or a server fault may pass, a refusal of the request
// itself (4xx but a time-out or "too many requests") comes back the same.
bool worth_retrying(const api::ApiClient::Failure& failure) {
  const std::uint16_t status = failure.status;
  return status < 400 || status >= 500 || status == 408 || status == 429;
}

// The server's answer to one batch: the revision it gave each path it names.
using BatchRevisions = std::vector<records::CommitRevisionInfo>;

// `not_taken`, when it fails: the server holds none of the batch, as no
// attempt reached it or it answered each with a refusal (4xx). An attempt
// whose answer did not come back, or could not be read, or was a server
// fault (which a gateway gives for a request the server may have taken),
// leaves it unknown.
Result<BatchRevisions> send_batch(const CheckinCall& call, const api::ApiClient& client, const std::string& hash,
                                  const CommitEntry* first, std::size_t count, std::size_t number, std::size_t batches,
                                  std::atomic<std::uint64_t>& committed, std::uint64_t total_entries,
                                  bool& not_taken) {
  not_taken = true;
  if (call.cancel->load()) return std::unexpected(server_error("Upload cancelled by user"));
  log().info("Committing batch {}/{} ({} files)", number, batches, count);
  const std::string body = commit_request_json(call.message, first, count, hash);
  AppError last;
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    auto sent = client.exchange(api::EndpointCall(api::Endpoint::FilesCommit, {call.repo_id}),
                                api::RequestBody::json(body));
    const bool retry = sent || worth_retrying(sent.error());
    if (sent || sent.error().status < 400 || sent.error().status >= 500) not_taken = false;
    auto reply = sent ? api::read_envelope<records::CommitResult>(*sent)
                      : Result<std::optional<records::CommitResult>>(std::unexpected(std::move(sent.error().error)));
    if (reply) {
      BatchRevisions revisions;
      if (*reply) revisions = std::move((*reply)->revisions);
      const std::uint64_t done = committed.fetch_add(count) + count;
      uploader::emit_upload_progress(
          call.events, committing(call, "Batch " + std::to_string(number) + "/" + std::to_string(batches), done,
                                  total_entries, done, total_entries));
      return revisions;
    }
    last = std::move(reply.error());
    if (!retry) break;
    if (attempt < kCommitAttempts) {
      log().warn("Commit batch {}/{} failed (attempt {}), retrying: {}",
                 number, batches, attempt, log_escape(error_message(last)));
      const std::chrono::milliseconds wait(500 * attempt);
      if (call.services.sleep) call.services.sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
  }
  return std::unexpected(std::move(last));
}

// The outcome of one batch: entries [from, from + count).
struct BatchOutcome {
  std::size_t from = 0;
  std::size_t count = 0;
  Result<BatchRevisions> revisions;
  bool not_taken = false;  // failed, and the server holds none of it
};

// Batches start in order, at most six at once, and each runs to its end;
// after the first failure no further batch starts. The outcomes come back
// in the order the batches ended.
std::vector<BatchOutcome> run_batches(const CheckinCall& call, const std::vector<CommitEntry>& entries,
                                      const std::string& hash) {
  const std::size_t batches = (entries.size() + kCommitBatchSize - 1) / kCommitBatchSize;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> committed{0};
  std::mutex mutex;
  std::vector<BatchOutcome> ended;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(kCommitBatchesInFlight, batches); ++w) {
    workers.emplace_back([&] {
      const api::ApiClient client = call.client;  // each batch its own copy
      for (;;) {
        if (failed.load()) return;
        const std::size_t b = next.fetch_add(1);
        if (b >= batches) return;
        const std::size_t from = b * kCommitBatchSize;
        const std::size_t count = std::min(kCommitBatchSize, entries.size() - from);
        bool not_taken = false;
        Result<BatchRevisions> outcome = [&]() -> Result<BatchRevisions> {
          try {
            return send_batch(call, client, hash, entries.data() + from, count, b + 1, batches, committed,
                              entries.size(), not_taken);
          } catch (const std::exception& e) {
            not_taken = false;
            return std::unexpected(internal_error(std::string("commit batch failed: ") + e.what()));
          }
        }();
        if (!outcome) failed = true;
        std::scoped_lock lock(mutex);
        ended.push_back({from, count, std::move(outcome), not_taken});
      }
    });
  }
  for (auto& t : workers) t.join();
  return ended;
}

std::int64_t system_utc_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void raise_last_synced_revision(CheckinCall& call, std::int32_t revision) {
  {
    auto s = call.state.write();
    state::update_workspace_records(*s, call.workspace_id, [&](records::Repository& repo) {
      if (repo.last_synced_revision < revision) repo.last_synced_revision = revision;
    });
    log().info("Updated last_synced_revision to {}", revision);
  }
  // Written without the state: the workspace's file may stay locked by
  // another program for seconds, and every command waits for the state.
  (void)workspace::set_last_synced_revision(workspace::config_path(call.root), revision);
}

// Removes the committed deletions from the disk, each only while it is
// what the check-in judged before its commit. One that cannot go (saved or
// made again since, a folder there now) is named in the log and left, and
// the others still go: the commit stands either way.
void delete_paths(const CheckinCall& call, const std::vector<std::string>& deletes) {
  for (const std::string& path : deletes) {
    const auto judged = call.deletions.find(path);
    if (judged == call.deletions.end()) continue;
    const Result<Decision>& decision = judged->second;
    if (!decision) {
      log().warn("delete_paths: rejecting unsafe path '{}': {}",
                 log_escape(path), log_escape(error_message(decision.error())));
      continue;
    }
    if (auto gone = remove_file(*decision); !gone) {
      if (gone.error().changed)
        log().warn("delete_paths: '{}' KEPT locally - changed on disk since the check-in looked at it",
                   log_escape(path));
      else
        log().warn("delete_paths: failed to delete local file '{}': {}", log_escape(path),
                   log_escape(os_text(gone.error().error)));
      continue;
    }
    if (decision->stamp().absent()) continue;  // nothing stood there when judged: no folders to clear
    log().info("Deleted local file: {}", log_escape(path));
    for (const fs::path& folder : remove_empty_folders(call.root, decision->entry()))
      log().info("Removed empty directory: {}", log_escape(folder));
  }
}

void decide_binaries_publish(const CheckinCall& call, const std::string& hash) {
  if (!call.compiled_ok || hash.empty()) return;
  if (std::none_of(call.uploads.begin(), call.uploads.end(), [](const std::string& p) { return is_code_file(p); }))
    return;
  if (std::any_of(call.deletes.begin(), call.deletes.end(), [](const std::string& p) { return is_code_file(p); }))
    return;
  std::int64_t repo = 0;
  if (!parses_as_i64(call.repo_id, repo)) {
    log().warn("Skipping editor binaries publish: invalid repo id {}", call.repo_id);
    return;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds;
  {
    auto s = call.state.read();
    running_builds = s->running_builds;
  }
  if (!call.services.publish_binaries) {
    log().info("Editor binaries publish for commit {} is not available in this build", log_escape(hash));
    return;
  }
  call.services.publish_binaries({call.client, call.root, hash, repo, std::move(running_builds), call.events});
}

// The permission pass never fails as a whole; only a pass that could not
// run at all (it threw) fails the command.
Result<std::vector<files::ModeChange>> clear_write_bits(const fs::path& root, const std::vector<std::string>& paths) {
  try {
    return files::post_commit_chmod(root, paths);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e.what()));
  }
}

}  // namespace

// The commit stands: records that stay locked by another program are
// logged, never reported as a failed check-in.
Result<Finalised> finalise(files::LockStateHold& hold, const CheckinCall& call,
                           const std::vector<std::string>& committed_uploads,
                           const std::vector<std::string>& committed_deletes, std::vector<UploadedContent> baselines,
                           const std::vector<files::UnreadCommitted>& unread,
                           const std::set<std::string, std::less<>>& kept_checked_out) {
  // A file this workspace checked out again after the commit was recorded
  // (the commit released its lock), or whose lock the commit did not end,
  // keeps that check-out: its list entry, its changelist and its write bit.
  std::vector<std::string> uploads = committed_uploads;
  std::vector<std::string> deletes = committed_deletes;
  const auto again = [&](const std::string& path) { return kept_checked_out.contains(path); };
  std::erase_if(uploads, again);
  std::erase_if(deletes, again);
  // Only a file that still holds the bytes committed, as their read was
  // stamped, is made read-only: one saved since (or whose read is not
  // known) is the user's edit, and stays as the user left it.
  std::vector<std::string> unchanged;
  for (const std::string& path : uploads) {
    const auto read = std::find_if(baselines.begin(), baselines.end(),
                                   [&](const UploadedContent& baseline) { return baseline.path == path; });
    if (read != baselines.end() && holds_bytes_read(read->read.stamp(), followed_stamp_of(call.root / path)))
      unchanged.push_back(path);
    else
      log().info("checkin: {} was saved again since it was committed: it stays the user's edit", log_escape(path));
  }
  const auto& chmod = call.services.post_commit_chmod ? call.services.post_commit_chmod
                                                      : decltype(call.services.post_commit_chmod)(clear_write_bits);
  auto cleared = chmod(call.root, unchanged);
  if (!cleared) return std::unexpected(server_error("Permission update failed: " + cleared.error().detail));
  // Clearing the write bits moved the change time of each file that still
  // held the bytes committed: their baselines follow it.
  std::map<std::string_view, const files::ModeChange*> change_of;
  for (const files::ModeChange& change : *cleared) change_of.emplace(change.path, &change);
  for (UploadedContent& baseline : baselines)
    if (const auto found = change_of.find(baseline.path); found != change_of.end())
      baseline.read = baseline.read.after_own_mode_change(found->second->before, found->second->after);
  constexpr std::string_view kCommitted = "the check-in itself succeeded";
  Finalised done;
  Result<void> recorded = files::record_uploaded_files(call.root, baselines);
  if (recorded && !unread.empty()) recorded = files::record_unread_committed_files(call.root, unread);
  if (!recorded) {
    log_ignored(log(), recorded, "recording the committed baselines",
                "the record of the commit stays, for the next command to finish it again");
    done.baselines_refused = recorded.error();
  }

  std::vector<std::string> finished = uploads;
  finished.insert(finished.end(), deletes.begin(), deletes.end());
  log_ignored(log(), files::record_committed(hold, finished), "recording the locks the commit ended", kCommitted);
  const auto dropped = workspace::update_changelists(call.root, call.workspace_id, [&](workspace::ChangelistStore& store) {
    files::remove_paths_from_changelists(store.changelists, finished);
    return true;
  });
  if (!dropped)
    log_ignored(log(), std::unexpected(dropped.error()), "taking the committed files out of the changelists", kCommitted);
  delete_paths(call, deletes);
  return done;
}

Result<void> commit_and_finalise(CheckinCall& call, upload_state::UploadSession* session) {
  std::vector<CommitEntry> entries;
  std::uint64_t total_bytes = 0;
  const std::set<std::string> uploads(call.uploads.begin(), call.uploads.end());
  if (session != nullptr) {
    for (const auto& file : session->files) {
      for (std::uint64_t size : file.chunk_sizes) total_bytes += size;
      if (!uploads.contains(file.path)) {
        log().debug("Skipping session file not in current selection: {}", log_escape(file.path));
        continue;
      }
      CommitEntry entry{file.path, "add", {}};
      const std::size_t n = std::min({file.chunk_hashes.size(), file.chunk_offsets.size(), file.chunk_sizes.size()});
      for (std::size_t k = 0; k < n; ++k)
        entry.chunks.push_back({file.chunk_hashes[k], file.chunk_offsets[k], file.chunk_sizes[k], 0});
      entries.push_back(std::move(entry));
    }
  }
  for (const std::string& path : call.deletes) entries.push_back({path, "delete", {}});
  if (entries.empty()) {
    log().info("No files to commit");
    return {};
  }

  // The last look before the commit: a file written since it was analysed
  // would be committed with its old content. The baseline of the commit is
  // the stamp the file held through its analysis, with the hash of the
  // bytes the chunks were cut from, never the disk after the commit: a
  // save made while the commit is under way stays an edit, also one whose
  // time was put back.
  std::map<std::string, UploadedContent, std::less<>> baseline_of;
  if (session != nullptr) {
    for (auto& file : session->files) {
      if (!uploads.contains(file.path)) continue;
      if (auto read = uploader::status_as_analysed(file, call.root / file.path)) {
        baseline_of.insert_or_assign(file.path, UploadedContent{file.path, 0, *read, file.content_hash});
        continue;
      }
      upload_state::forget_analysis(file);
      (void)upload_state::save_upload_session(*session, call.root);
      return std::unexpected(
          file_error_text(file.path + " changed while it was being checked in; check it in again"));
    }
  }

  // The account's ledger is the commit's from the last look at its locks
  // through the batches to the saved result: no other road of the account
  // takes, releases or commits over these locks meanwhile. Never held
  // across the upload.
  auto held = files::LockStateHold::acquire(locks_of(call));
  if (!held) return std::unexpected(before_commit_error("Failed to commit: ", std::move(held.error())));
  files::LockStateHold& hold = *held;
  std::vector<std::string> refresh;
  std::vector<std::string> refresh_deletes;
  for (const CommitEntry& entry : entries)
    (entry.action == "delete" ? refresh_deletes : refresh).push_back(entry.path);
  const auto now = call.services.monotonic ? call.services.monotonic() : adaptive::steady_now();
  const std::int64_t upload_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - call.started).count();
  if (!entries.empty() && upload_seconds >= kLockRefreshAfterSeconds) {
    log().info("Upload took {:.1f}m, refreshing locks before commit for {} files",
               static_cast<double>(upload_seconds) / 60.0, entries.size());
    // Taken again as the lock step takes them (a lock that lapsed during
    // the upload may have let a teammate commit, or another workspace
    // check it out): what is sent, and what is deleted, is judged again
    // under the locks just taken.
    std::vector<std::string> judged = refresh;
    judged.insert(judged.end(), refresh_deletes.begin(), refresh_deletes.end());
    QUARVELL_TRY_VOID(lock_and_judge(call, hold, refresh, refresh_deletes, judged));
  } else {
    log().debug("Upload took {:.1f}s, skipping lock refresh (threshold: {}m)", static_cast<double>(upload_seconds),
                kLockRefreshAfterSeconds / 60);
  }
  // Committed only over locks the server's look, just now under this hold,
  // lists with the ids this workspace recorded (the commit ends them, as a
  // release would): one given back from another workspace with the user's
  // agreement while the files were sent, taken since by another, whose id
  // was never read here, or no longer listed by the server (ended by an
  // administrator, or expired: a teammate may have committed the file
  // since, and the server needs no lock for a deletion) is not this
  // commit's to end, nor to commit over.
  std::vector<std::string> ending;
  for (const CommitEntry& entry : entries) ending.push_back(entry.path);
  auto looked = files::look_before_release(hold, ending);
  if (!looked) return std::unexpected(before_commit_error("Failed to commit: ", std::move(looked.error())));
  const std::unordered_set<std::string_view> own(looked->own.begin(), looked->own.end());
  for (const CommitEntry& entry : entries)
    if (!own.contains(entry.path))
      return std::unexpected(lock_error(clipped_for_message(entry.path) +
                                        " is no longer checked out in this workspace (its lock ended at the server, "
                                        "was given back, or was taken elsewhere while it was being checked in); "
                                        "check it out and check it in again"));

  uploader::emit_upload_progress(call.events,
                                 committing(call, "Committing...", entries.size(), entries.size(), total_bytes, total_bytes));
  const std::string hash =
      commit_hash_of(call.message, entries, call.services.utc_seconds ? call.services.utc_seconds() : system_utc_seconds(),
                     call.services.commit_nonce ? call.services.commit_nonce() : new_uuid_v4());

  // The commit ends the locks it commits over: noted in the ledger as this
  // workspace's release before anything is sent, so that a lost answer is
  // settled from the server's locks.
  std::vector<std::string> committing;
  for (const CommitEntry& entry : entries) committing.push_back(entry.path);
  if (auto noted = files::ask_releases(hold, committing); !noted)
    return std::unexpected(file_error_text("cannot record the commit before sending it: " + error_message(noted.error())));
  if (auto recorded = record_sent_commit(call, hash, entries, baseline_of); !recorded)
    return std::unexpected(file_error_text("cannot record the commit before sending it: " + error_message(recorded.error())));

  // The batches the server took stand whatever happened to the others:
  // they are finalised, and a failure says how far the commit got.
  // Each committed file keeps the revision the server gave it: a teammate's
  // revision of a file committed between two batches stays newer than this
  // workspace's copy. The highest only marks the workspace as synced that
  // far.
  std::int32_t max_revision = 0;
  std::map<std::string, std::int32_t, std::less<>> revision_of;
  std::optional<AppError> failure;
  std::vector<std::string> committed_uploads;
  std::vector<std::string> committed_deletes;
  std::vector<bool> answered(entries.size(), false);
  std::size_t unanswered = 0;  // sent, and no answer says whether the server took them
  std::vector<std::string> not_taken;  // of batches the server surely holds none of
  for (BatchOutcome& batch : run_batches(call, entries, hash)) {
    if (!batch.revisions) {
      if (!failure) failure = std::move(batch.revisions.error());
      if (!batch.not_taken) unanswered += batch.count;
      else
        for (std::size_t k = batch.from; k < batch.from + batch.count; ++k) not_taken.push_back(entries[k].path);
      continue;
    }
    std::fill_n(answered.begin() + static_cast<std::ptrdiff_t>(batch.from), batch.count, true);
    std::set<std::string_view> in_batch;
    for (std::size_t k = batch.from; k < batch.from + batch.count; ++k) {
      in_batch.insert(entries[k].path);
      (entries[k].action == "delete" ? committed_deletes : committed_uploads).push_back(entries[k].path);
    }
    for (const records::CommitRevisionInfo& revision : *batch.revisions) {
      max_revision = std::max(max_revision, revision.revision_number);
      // Only a path this batch sent: an answer naming another is not taken
      // for that file's.
      if (in_batch.contains(revision.path)) {
        std::int32_t& kept = revision_of[revision.path];
        kept = std::max(kept, revision.revision_number);
      }
    }
  }
  const std::size_t committed = committed_uploads.size() + committed_deletes.size();
  // A batch the server surely holds none of ended none of its locks; one
  // without an answer stays asked in the ledger, settled from the server's
  // locks.
  if (!not_taken.empty())
    log_ignored(log(), files::record_refused_releases(hold, not_taken), "recording the locks of batches not taken",
                "the next command settles them from the server's locks");
  // Entries whose batch got no answer that it was taken: perhaps taken.
  // And a file committed that the answer does not name: it has no known
  // revision, and a guessed one would make the user's next check-in of it
  // out of date by this very commit (or let a teammate's newer one pass
  // unseen). It stays in the record, and the finishing of the record asks
  // the server which revision this commit gave it.
  std::vector<CommitEntry> unknown;
  std::set<std::string_view> unnamed;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!answered[k]) {
      unknown.push_back(entries[k]);
    } else if (const auto named = revision_of.find(entries[k].path);
               entries[k].action != "delete" && (named == revision_of.end() || named->second < 1)) {
      log().warn("checkin: the commit's answer names no revision of {}; the server is asked for it",
                 log_escape(entries[k].path));
      unknown.push_back(entries[k]);
      unnamed.insert(entries[k].path);
    }
  }
  std::erase_if(committed_uploads, [&](const std::string& path) { return unnamed.contains(path); });
  // The record stays for what no answer settled: the next run asks the
  // server what became of it.
  if (failure && committed == 0) return std::unexpected(std::move(*failure));
  if (failure)
    log().warn("Committed {} of {} files (max_revision={}); the rest failed: {}", committed, entries.size(), max_revision,
               log_escape(error_message(*failure)));
  else
    log().info("Successfully committed {} files using optimized upload (max_revision={})", entries.size(), max_revision);

  if (max_revision >= 1) raise_last_synced_revision(call, max_revision);
  // A session of a part commit still holds the chunk lists of the rest.
  if (!failure) (void)upload_state::delete_upload_session(call.root);
  std::vector<UploadedContent> baselines;
  for (const std::string& path : committed_uploads) {
    UploadedContent& baseline = baseline_of.at(path);
    baseline.revision = revision_of.at(path);
    baselines.push_back(std::move(baseline));
  }
  auto done = finalise(hold, call, committed_uploads, committed_deletes, std::move(baselines));
  if (!done) return std::unexpected(std::move(done.error()));
  // Committed files whose baselines could not be recorded stay in the
  // record, as those no answer settled: the next command finishes them.
  if (!done->baselines_refused) settle_sent_commit(call, hash, unknown, baseline_of);
  // Those the answer left out are asked about at once, as the next command
  // would ask (their locks are gone already: the commit released them).
  if (!failure && !unnamed.empty())
    log_ignored(log(), finish_sent_commit(call, &hold), "asking the server for the revisions the commit's answer left out",
                "the next command asks again");
  if (failure) {
    // Only what the server refused, or what was never sent, is said not to
    // be checked in: the record keeps the rest for the next command.
    const std::size_t refused = entries.size() - committed - unanswered;
    AppError error = std::move(*failure);
    std::string told = (refused > 0 ? "Only " : "") + std::to_string(committed) + " of " +
                       std::to_string(entries.size()) + " files were checked in; ";
    if (unanswered == 0) {
      told += "the others were not";
    } else {
      if (refused > 0) told += std::to_string(refused) + " were not, and ";
      told += "no answer came back for the other " + std::to_string(unanswered) +
              ": the next command asks the server whether they were checked in";
    }
    error.detail = told + ": " + error.detail;
    return std::unexpected(std::move(error));
  }
  decide_binaries_publish(call, hash);
  return {};
}

}  // namespace detail
}  // namespace quarvell::commands
