#include "commands/sync.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/endpoints.h"
#include "api/operations.h"
#include "api/requests.h"
#include "commands/changelists.h"
#include "commands/checkin.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/snapshots.h"
#include "files/workspace_paths.h"
#include "ignore/ignore_rules.h"
#include "streaming/parallel_download.h"
#include "workspace/changelist_store.h"
#include "workspace/workspace_config.h"
#include "core/text.h"

namespace quarvell::commands {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logs::commands(); }

std::string revision_debug(std::optional<std::int32_t> revision) {
  return revision ? "Some(" + std::to_string(*revision) + ")" : "None";
}

struct Outcome {
  SyncResult result;
  std::optional<std::int32_t> new_revision;
};

// What a sync fetches of a file it does not skip: one missing here, or one
// whose baseline is older than the server's revision. The pending count asks
// the same question, so the two never disagree.
bool behind_server(const fs::path& root, const files::FileSnapshots& baselines, const std::string& path,
                   std::int32_t revision) {
  const std::int32_t recorded = files::snapshot_revision(baselines, path);
  if (recorded < 1 || recorded < revision) return true;
  // A folder where the file belongs holds no copy of it.
  struct stat status {};
  return ::stat((root / path).c_str(), &status) != 0 || S_ISDIR(status.st_mode);
}

void report_kept(const std::vector<std::string>& kept) {
  for (const std::string& path : kept)
    log().warn("sync_files: '{}' KEPT locally (modified=true) - the server's version was not downloaded",
               log_escape(path));
  if (!kept.empty()) log().info("sync_files: Kept {} locally modified file(s)", kept.size());
}

// Runs the download; each file's baseline is noted in `journal` before it
// lands and recorded as it lands.
Result<streaming::DownloadSummary> download(const WorkspaceSession& session, files::BaselineJournal& journal,
                                            platform::EventSink* events,
                                            const std::vector<streaming::DownloadItem>& items, std::uint64_t total,
                                            const std::unordered_set<std::string_view>& listed) {
  // A path the server lists is never cleared as a killed run's part file,
  // also one the sync kept or skipped rather than fetched.
  auto tracked = [&listed, baselined = files::has_baseline_test(session.root)](std::string_view path) {
    return listed.contains(path) || baselined(path);
  };
  return streaming::parallel_download(items, session.client, session.repo_id, session.root, events,
                                      session.workspace_id, session.download_cancel, total,
                                      {.tracked = tracked,
                                       .content_hashes = true,
                                       .on_landing = record_each_landing(journal),
                                       .on_placed = record_each_landed(journal)});
}

std::vector<std::string> table_paths(const std::vector<ChangeRow>& table) {
  std::vector<std::string> paths;
  paths.reserve(table.size());
  for (const ChangeRow& row : table) paths.push_back(row.path);
  return paths;
}

// Each path once, in the order first given.
std::vector<std::string> distinct(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& path : paths)
    if (seen.insert(path).second) out.push_back(path);
  return out;
}

// The user's own locks among `selected` that this workspace holds (`here`:
// by the account's ledger, when the forced sync gives them back; by its
// list, mended to the ledger, when the user is asked), which a forced sync
// of them gives back, in the server's order. A lock the user holds for
// another workspace's check-out is not this one's to give back: that
// workspace's edits would have nothing to be checked in with. It stays
// held, and only the copy here is replaced.
Result<std::vector<std::string>> own_locks_among(const SettledWorkspace& session,
                                                 const std::vector<std::string>& selected,
                                                 const files::FolderCheckouts& here) {
  auto locks = api::get_locks(session.client, session.repo_id, session.account.user.id);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const std::unordered_set<std::string> wanted(selected.begin(), selected.end());
  std::vector<std::string> own;
  for (const auto& lock : *locks)
    if (lock.is_owned && wanted.contains(lock.path) && !here.held_elsewhere(lock.path, true)) own.push_back(lock.path);
  return own;
}

// The look at each of `paths` in the workspace as it is now
// (files::look_at_targets), before anything is decided about them.
std::vector<files::TargetLook> look_at(const SettledWorkspace& session, const std::vector<std::string>& paths) {
  return files::look_at_targets(session.root, session.all_checkouts(),
                                files::load_snapshots(session.root), paths);
}

// What a forced sync of `selected` would cost the user, decided from the
// look at each (`looks`, in the same order: checked out or edited here) and
// from the user's locks among them (`own`). In the order of `selected`,
// each once.
std::vector<std::string> forced_sync_risks(const std::vector<std::string>& selected,
                                           const std::vector<files::TargetLook>& looks,
                                           const std::vector<std::string>& own) {
  const std::unordered_set<std::string_view> locked(own.begin(), own.end());
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> risky;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const std::string& path = selected[k];
    if ((looks[k].at_risk() || (!locked.empty() && locked.contains(path))) && seen.insert(path).second)
      risky.push_back(path);
  }
  return risky;
}

// The paths a download put in place, in the order of its items.
std::vector<std::string> placed_paths(const std::vector<streaming::DownloadItem>& items,
                                      const streaming::DownloadSummary& summary) {
  std::vector<std::string> placed;
  for (const streaming::DownloadItem& item : items)
    if (summary.written_paths.contains(item.path())) placed.push_back(item.path());
  return placed;
}

Result<Outcome> selective_sync(const SettledWorkspace& session,
                               files::BaselineJournal& journal, platform::EventSink* events,
                               const std::vector<std::string>& requested, bool force, const Consent& agreed) {
  Outcome out;
  const std::vector<std::string> selected = distinct(requested);
  // Each path judged now, before anything is decided about it: a file that
  // changes after this is not overwritten.
  const Judge judge(session.root);
  std::unordered_map<std::string, Result<Decision>> judged;
  SeenStamps seen;
  for (const std::string& path : selected) {
    auto decided = judge.decide(path);
    seen.emplace(path, decided ? std::optional(decided->stamp()) : std::nullopt);
    judged.emplace(path, std::move(decided));
  }
  // What each holds (checked out, edited here), looked at once judged: an
  // edit in between is seen here, or stops the rename.
  const std::vector<files::TargetLook> looks = look_at(session, selected);
  // A file agreed to that is no longer the one the user was asked about.
  auto changed = [&](const std::string& path) { return changed_since_question(agreed, path, seen.at(path)); };
  std::vector<std::string> to_fetch;
  if (force) {
    // A lock list that cannot be read gives nothing back. The account's
    // ledger is this command's alone from its reading to the saved answer.
    QUARVELL_TRY(files::LockStateHold hold, session.hold_lock_state());
    // Only the locks the server's look lists with the ids this workspace
    // recorded are its own to give back (a lock it cannot show is its own
    // may be the user's other machine's).
    QUARVELL_TRY(files::ReleaseLook look, files::look_before_release(hold, selected));
    if (auto refused = unconfirmed_overwrite(forced_sync_risks(selected, looks, look.own), agreed, "Not synced",
                                             "checked out, modified or locked by you"))
      return std::unexpected(std::move(*refused));
    // Such a file is left as it is, and its lock with it: the user went on
    // with it after answering.
    std::erase_if(look.own, changed);
    if (!look.own.empty()) {
      log().info("sync_files: Force sync - reverting {} locked file(s)", look.own.size());
      // Noted first, and refused when it cannot be: a release whose answer
      // is lost is settled by the next command from the server's locks.
      if (auto released = files::send_releases(hold, look); !released) {
        // Not even noted (the ledger cannot be written): nothing was sent,
        // and the sync stops; a release the server did not carry out is
        // told, and the copies are fetched all the same.
        if (released.error().kind == ErrorKind::FileError) return std::unexpected(std::move(released.error()));
        log().warn("sync_files: Failed to revert locks: {}", log_escape(error_message(released.error())));
      } else {
        QUARVELL_TRY_VOID(files::record_released(hold, *released));
        QUARVELL_TRY_VOID(drop_paths_from_changelists(session.root, session.workspace_id, *released));
      }
    }
    for (const std::string& path : selected) {
      if (changed(path)) out.result.failed.push_back(streaming::changed_on_disk_text(path));
      else to_fetch.push_back(path);
    }
  } else {
    // Without force an edit is replaced only where the user agreed to it,
    // and only as the user was shown it: one changed since is kept again.
    std::size_t skipped_checked_out = 0;
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const std::string& path = selected[k];
      if (looks[k].checked_out) ++skipped_checked_out;
      else if (looks[k].edited && (!agreed.contains(path) || changed(path))) out.result.kept.push_back(path);
      else to_fetch.push_back(path);
    }
    if (skipped_checked_out > 0) log().info("sync_files: Skipped {} checked-out file(s)", skipped_checked_out);
    out.result.kept_stamps = stamped_paths(out.result.kept, seen);
    report_kept(out.result.kept);
  }

  if (to_fetch.empty()) {
    log().info("sync_files: No files to download (all checked out or empty selection)");
    return out;
  }
  log().info("sync_files: Selective download of {} file(s)", to_fetch.size());
  // A file's baseline is the revision it is fetched at, read from the
  // server's list: without the list nothing is fetched.
  auto listed = api::list_server_file_records(session.client, session.repo_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_map<std::string, std::int32_t> versions;
  // The size the server's record lists for each version, 0 included: its
  // download is held to it. (The page's rows hold no size for an empty
  // file, so the records are read here, not the rows.)
  std::unordered_map<std::string, std::int64_t> sizes;
  for (const auto& entry : *listed) {
    const std::int32_t version = entry.current_revision.value_or(0);
    if (entry.is_deleted || version < 1) continue;
    versions[entry.path] = version;
    if (entry.file_size >= 0) sizes[entry.path] = entry.file_size;
    else sizes.erase(entry.path);
  }
  std::vector<streaming::DownloadItem> items;
  items.reserve(to_fetch.size());
  for (const std::string& path : to_fetch) {
    const auto version = versions.find(path);
    if (version == versions.end()) {
      out.result.failed.push_back(path + ": not in the server's file list");
      continue;
    }
    auto target = acting_decision(judge, agreed, path, std::move(judged.at(path)));
    if (!target) {
      out.result.failed.push_back(streaming::refused_path_text(path, target.error()));
      continue;
    }
    const auto size = sizes.find(path);
    const bool size_listed = size != sizes.end();
    items.push_back({std::move(*target), version->second,
                     size_listed ? static_cast<std::uint64_t>(size->second) : 0, size_listed});
  }
  out.result.total_server_files = items.size();
  if (items.empty()) return out;
  keep_owner_write_bits(session, items);
  std::unordered_set<std::string_view> listed_paths;
  for (const auto& [path, version] : versions) listed_paths.insert(path);
  auto summary = download(session, journal, events, items, 0, listed_paths);
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.result.downloaded = summary->files_downloaded;
  out.result.downloaded_paths = placed_paths(items, *summary);
  out.result.failed.insert(out.result.failed.end(), summary->errors.begin(), summary->errors.end());
  log().info("sync_files: Selective download complete ({} files, {} network bytes, {} errors)",
             summary->files_downloaded, summary->network_bytes, summary->errors.size());
  out.new_revision = max_written_revision(items, summary->written_paths);
  return out;
}

Result<Outcome> full_sync(const SettledWorkspace& session, files::BaselineJournal& journal,
                          platform::EventSink* events, bool force, const Consent& agreed) {
  Outcome out;
  log().info("sync_files: Fetching all server files (force={})", force);
  auto changes = api::get_sync_changes(session.client, session.repo_id, std::nullopt);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (changes->empty()) {
    log().info("sync_files: No changes to download");
    return out;
  }
  const std::vector<ChangeRow> table = fold_changes(*changes);
  std::int32_t overall = changes->front().revision_number;
  for (const auto& entry : *changes) overall = std::max(overall, entry.revision_number);
  out.result.total_server_files = table.size();

  const Judge judge(session.root);
  std::vector<streaming::DownloadItem> items;
  // Paths no file may be written at: not fetched, and still due.
  std::size_t refused = 0;
  auto refuse = [&](const std::string& path, const AppError& error) {
    out.result.failed.push_back(streaming::refused_path_text(path, error));
    ++refused;
  };
  if (force) {
    // Every file judged before the consent is looked at.
    std::vector<std::pair<const ChangeRow*, Result<Decision>>> judged;
    judged.reserve(table.size());
    for (const ChangeRow& change : table) judged.emplace_back(&change, judge.decide(change.path));
    // The whole workspace asks the same consent as listed paths (it gives
    // back no locks).
    const std::vector<std::string> paths = table_paths(table);
    if (auto unagreed = unconfirmed_overwrite(forced_sync_risks(paths, look_at(session, paths), {}), agreed,
                                              "Not synced", "checked out or modified here"))
      return std::unexpected(std::move(*unagreed));
    for (auto& [change, decided] : judged) {
      const std::optional<FileStamp> seen = decided ? std::optional(decided->stamp()) : std::nullopt;
      if (changed_since_question(agreed, change->path, seen)) {
        out.result.failed.push_back(streaming::changed_on_disk_text(change->path));
        continue;
      }
      auto target = acting_decision(judge, agreed, change->path, std::move(decided));
      if (!target) refuse(change->path, target.error());
      else items.push_back(download_item(*change, std::move(*target)));
    }
  } else {
    const files::PathSet checked_out = session.all_checkouts();
    const files::FileSnapshots baselines = files::load_snapshots(session.root);
    std::size_t skipped_checked_out = 0;
    std::size_t skipped_current = 0;
    std::vector<const ChangeRow*> behind;
    for (const ChangeRow& change : table) {
      if (checked_out.contains(change.path)) ++skipped_checked_out;
      else if (!behind_server(session.root, baselines, change.path, change.revision)) ++skipped_current;
      else behind.push_back(&change);
    }
    // Each judged before its content is looked at: an edit after this is
    // seen by the look, or caught at the rename.
    std::vector<std::string> paths;
    std::vector<Result<Decision>> judged;
    paths.reserve(behind.size());
    judged.reserve(behind.size());
    for (const ChangeRow* change : behind) {
      paths.push_back(change->path);
      judged.push_back(judge.decide(change->path));
    }
    const std::vector<files::TargetLook> looks = files::look_at_targets(session.root, checked_out, baselines, paths);
    SeenStamps kept_seen;
    for (std::size_t k = 0; k < behind.size(); ++k) {
      if (!judged[k]) {
        refuse(paths[k], judged[k].error());
        continue;
      }
      if (looks[k].edited) {
        out.result.kept.push_back(paths[k]);
        kept_seen.emplace(paths[k], looks[k].stamp);
        continue;
      }
      items.push_back(download_item(*behind[k], std::move(*judged[k])));
    }
    if (skipped_checked_out > 0) log().info("sync_files: Skipped {} checked-out file(s)", skipped_checked_out);
    if (skipped_current > 0) log().info("sync_files: Skipped {} up-to-date file(s)", skipped_current);
    out.result.kept_stamps = stamped_paths(out.result.kept, kept_seen);
    report_kept(out.result.kept);
  }
  out.result.skipped = table.size() - items.size();
  if (items.empty()) {
    if (refused > 0) {
      log().info("sync_files: Nothing could be downloaded");
      return out;
    }
    log().info("sync_files: All files already up to date locally");
    out.new_revision = overall;
    return out;
  }

  std::uint64_t total = 0;
  for (const streaming::DownloadItem& item : items) total += item.size;
  keep_owner_write_bits(session, items);
  log().info("sync_files: Downloading {} file(s), {} bytes", items.size(), total);
  std::unordered_set<std::string_view> listed_paths;
  for (const ChangeRow& change : table) listed_paths.insert(change.path);
  auto summary = download(session, journal, events, items, total, listed_paths);
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.result.downloaded = summary->files_downloaded;
  out.result.downloaded_paths = placed_paths(items, *summary);
  out.result.failed.insert(out.result.failed.end(), summary->errors.begin(), summary->errors.end());
  log().info("sync_files: Download complete ({} files, {} network bytes, {} errors)", summary->files_downloaded,
             summary->network_bytes, summary->errors.size());

  if (summary->errors.empty() && refused == 0) {
    out.new_revision = overall;
  } else {
    out.new_revision = max_written_revision(items, summary->written_paths);
    log().warn("sync_files: {} download errors, advancing last_synced_revision to max successful = {}",
               summary->errors.size() + refused, revision_debug(out.new_revision));
  }
  return out;
}

// What the server deleted goes here too, unless it never came from the
// server here, is checked out, or was edited here. One kept is named among
// the kept files, and among those the sync did not bring, saying the server
// deleted it: listed as a new file, a later check-in would bring the
// deletion back unseen. Fails only when the workspace's records of what it
// removed stay locked.
Result<void> propagate_deletions(const SettledWorkspace& session, Outcome& out) {
  auto deleted = api::request<std::vector<std::string>>(session.client,
                                                        api::EndpointCall(api::Endpoint::FilesDeletions,
                                                                          {session.repo_id}));
  if (!deleted) {
    log().warn("sync_files: could not fetch server deletions (skipping propagation): {}",
               log_escape(error_message(deleted.error())));
    return {};
  }
  const std::vector<std::string> paths = deleted->value_or(std::vector<std::string>{});
  if (paths.empty()) return {};
  const files::FileSnapshots baselines = files::load_snapshots(session.root);
  const files::PathSet checked_out = session.all_checkouts();

  std::vector<std::string> removed;
  std::vector<std::string> kept;
  SeenStamps kept_seen;
  const auto keep = [&](const std::string& path, const FileStamp& stamp) {
    kept.push_back(path);
    kept_seen.emplace(path, stamp);
  };
  const Judge judge(session.root);
  for (const std::string& path : paths) {
    if (files::snapshot_revision(baselines, path) < 1) continue;
    // A link goes itself, never the file it names. Decided before it is
    // judged (the judging may read the whole file): a save made meanwhile
    // keeps the file.
    auto target = judge.decide(path);
    if (!target || target->stamp().absent()) continue;
    const bool is_checked_out = checked_out.contains(path);
    const bool modified = files::is_locally_modified(session.root, path, baselines);
    if (is_checked_out || modified) {
      log().warn("sync_files: server-deleted '{}' KEPT locally (checked_out={} modified={}) - resolve manually",
                 log_escape(path), is_checked_out, modified);
      keep(path, target->stamp());
      continue;
    }
    // Unlinking needs no write bit on the file itself; none is added, so a
    // file that cannot be removed is not left writable by everyone.
    if (auto gone = remove_file(*target); !gone) {
      if (gone.error().changed) {
        log().warn("sync_files: server-deleted '{}' KEPT locally (changed on disk since it was checked)",
                   log_escape(path));
        keep(path, target->stamp());
      } else {
        log().warn("sync_files: failed to remove server-deleted file {}: {}", log_escape(path),
                   file_error(gone.error().error).detail);
      }
      continue;
    }
    log().info("sync_files: removed server-deleted file {}", log_escape(path));
    removed.push_back(path);
    remove_empty_folders(session.root, target->entry());
  }
  if (!removed.empty() || !kept.empty())
    log().info("sync_files: deletion propagation - {} removed, {} kept (conflict)", removed.size(), kept.size());
  for (const std::string& path : kept) {
    out.result.kept.push_back(path);
    out.result.failed.push_back(path + ": deleted on the server; kept here, where it is checked out or changed");
  }
  for (StampedPath& stamped : stamped_paths(kept, kept_seen)) out.result.kept_stamps.push_back(std::move(stamped));
  if (removed.empty()) return {};
  out.result.removed = removed.size();
  QUARVELL_TRY_VOID(files::remove_snapshot_entries(session.root, removed));
  // The files are gone either way; a list that keeps naming one is mended
  // from the account's ledger by the next command that holds it.
  log_ignored(log(), session.save_checkouts({}, removed), "taking deleted files out of the check-out list",
              "the files are removed");
  return drop_paths_from_changelists(session.root, session.workspace_id, removed);
}

// Records the sync in the state and the workspace file (each fetched file's
// baseline was recorded as it landed). The synced workspace is found by its
// id: the user may have switched tabs while it ran. Once files are in
// place, a lock another program took meanwhile only delays the workspace
// file's revision (a longer next sync).
Result<void> record_sync(state::SharedAppState& state, const WorkspaceSession& session, const Outcome& out) {
  const auto now = workspace::now_utc();
  std::optional<std::int32_t> recorded;
  // The state is let go before the workspace's files are locked: another
  // program may hold them for seconds, and every command waits for the state.
  {
    auto s = state.write();
    auto raise = [&](records::Repository& repo) {
      if (*out.new_revision > repo.last_synced_revision) repo.last_synced_revision = *out.new_revision;
      recorded = std::max(recorded.value_or(repo.last_synced_revision), repo.last_synced_revision);
    };
    state::update_workspace_records(*s, session.workspace_id, [&](records::Repository& repo) {
      repo.last_synced = now;
      if (out.new_revision) raise(repo);
    });
  }
  if (out.new_revision) {
    const fs::path config = workspace::config_path(session.root);
    std::error_code ec;
    if (fs::exists(config, ec)) {
      log_ignored(log(), workspace::set_last_synced_revision(config, recorded.value_or(*out.new_revision)),
                  "recording the synced revision", "the next sync looks at more files");
    }
  }
  return {};
}

}  // namespace

streaming::DownloadItem download_item(const ChangeRow& row, Decision target) {
  // A row above revision 0 carries the size listed for that revision.
  const bool listed = row.revision > 0 && row.size >= 0;
  return {std::move(target), row.revision > 0 ? std::optional(row.revision) : std::nullopt,
          row.size > 0 ? static_cast<std::uint64_t>(row.size) : 0, listed};
}

std::optional<std::int32_t> max_written_revision(
    const std::vector<streaming::DownloadItem>& items,
    const std::unordered_map<std::string, streaming::WrittenFile>& written) {
  std::optional<std::int32_t> highest;
  for (const streaming::DownloadItem& item : items)
    if (written.contains(item.path())) {
      const std::int32_t revision = item.revision.value_or(0);
      highest = std::max(highest.value_or(revision), revision);
    }
  return highest;
}

std::function<Result<void>(const streaming::DownloadItem&, const streaming::WrittenFile&)> record_each_landing(
    files::BaselineJournal& journal) {
  return [&journal](const streaming::DownloadItem& item, const streaming::WrittenFile& written) {
    return journal.landing(item.target, item.revision.value_or(0), written.status, written.content_hash);
  };
}

std::function<void(const streaming::DownloadItem&, const streaming::WrittenFile&)> record_each_landed(
    files::BaselineJournal& journal) {
  return [&journal](const streaming::DownloadItem& item, const streaming::WrittenFile& written) {
    log_ignored(log(), journal.landed(item.target, item.revision.value_or(0), written.status, written.content_hash),
                "recording the baseline of " + log_escape(item.path()),
                "the file is judged by its content at the next sync");
  };
}

void keep_owner_write_bits(const SettledWorkspace& session, std::vector<streaming::DownloadItem>& items) {
  const files::PathSet mine = session.own_checkouts();
  for (streaming::DownloadItem& item : items) item.owner_writable = mine.contains(item.path());
}

std::vector<ChangeRow> fold_changes(const std::vector<records::SyncChangeInfo>& list) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<ChangeRow> table;
  for (const auto& entry : list) {
    auto [at, fresh] = index.try_emplace(entry.path, table.size());
    if (fresh) table.push_back({entry.path, 0, 0});
    ChangeRow& change = table[at->second];
    if (change.revision < entry.revision_number) {
      change.revision = entry.revision_number;
      change.size = entry.file_size;
    }
  }
  std::sort(table.begin(), table.end(), [](const ChangeRow& a, const ChangeRow& b) { return a.path < b.path; });
  return table;
}

Result<SyncResult> sync_files(state::SharedAppState& state, platform::EventSink* events,
                              const std::optional<std::vector<std::string>>& paths, std::optional<bool> force,
                              const Consent& agreed, const state::WorkspaceTarget& target) {
  // Settled first: a check-in that ended before it finished its commit left
  // check-outs and baselines that decide what is fetched.
  auto session = open_settled_workspace(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  QUARVELL_TRY(const auto run, begin_transfer(*session, state::Transfer::Download));
  std::error_code ec;
  if (session->root.empty())
    return std::unexpected(repository_not_found("No local path set. Please clone the repository first."));
  // The path is set: its folder was moved or deleted since.
  if (!fs::exists(session->root, ec)) return std::unexpected(workspace_folder_missing(utf8_lossy(session->root.native())));
  // What a sync downloads but cannot record looks like the user's own to
  // the next one: while another program holds the workspace, nothing is
  // fetched.
  QUARVELL_TRY_VOID(
      StateFolderLock::acquire(files::state_folder(session->root), std::chrono::steady_clock::now() + state_lock_wait()));

  const bool forced = force.value_or(false);
  const bool selective = paths && !paths->empty();
  files::BaselineJournal journal(session->root);
  auto outcome = selective ? selective_sync(*session, journal, events, *paths, forced, agreed)
                           : full_sync(*session, journal, events, forced, agreed);
  log_ignored(log(), journal.end(), "folding the baselines into their store",
              "the next update of the workspace folds them");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // What was put in place is recorded first: a lock another program takes
  // from now on costs no baseline.
  QUARVELL_TRY_VOID(record_sync(state, *session, *outcome));
  if (!selective) {
    const auto propagated = propagate_deletions(*session, *outcome);
    if (!propagated && propagated.error() != workspace_busy()) return std::unexpected(propagated.error());
    log_ignored(log(), propagated, "recording the removal of server-deleted files",
                "the removed files keep their baselines and check-out records");
  }
  return std::move(outcome->result);
}

Result<std::string> sync_paths_at_risk(state::SharedAppState& state, const std::vector<std::string>& paths,
                                       const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  std::vector<std::string> targets;
  std::vector<std::string> own;
  if (paths.empty()) {
    // Every file a forced sync of the whole workspace writes.
    auto changes = api::get_sync_changes(session->client, session->repo_id, std::nullopt);
    if (!changes) return std::unexpected(std::move(changes.error()));
    targets = table_paths(fold_changes(*changes));
  } else {
    targets = distinct(paths);
    auto locks = own_locks_among(*session, targets, session->checkouts());
    if (!locks) return std::unexpected(std::move(locks.error()));
    own = std::move(*locks);
  }
  // Stamped as they are looked at: the answer is held to what was asked about.
  const std::vector<files::TargetLook> looks = look_at(*session, targets);
  std::vector<std::string> risky = forced_sync_risks(targets, looks, own);
  const std::unordered_set<std::string_view> asked(risky.begin(), risky.end());
  SeenStamps seen;
  for (std::size_t k = 0; k < targets.size() && !asked.empty(); ++k)
    if (asked.contains(targets[k])) seen.emplace(targets[k], looks[k].stamp);
  return records::to_json(consent_question(std::move(risky), seen));
}

Result<std::int32_t> count_pending_sync(state::SharedAppState& state, const state::WorkspaceTarget& target) {
  {
    auto s = state.read();
    const auto found = state::target_workspace(*s, target);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(server_error("No repository open"));
  }
  // The workspace's own account and server: its token is never offered to
  // another server, nor another account's used for it. Settled first: the
  // check-outs of a check-in that ended before it finished its commit would
  // keep its files out of the count.
  auto opened = open_settled_workspace(state, target);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const SettledWorkspace& session = *opened;
  const fs::path& root = session.root;
  const std::string& repo_id = session.repo_id;
  std::error_code ec;
  if (root.empty() || !fs::exists(root, ec)) return 0;
  // The workspace's own records are read while the list is fetched.
  struct WorkspaceRecords {
    ignore::IgnoreRules rules;
    files::FileSnapshots baselines;
    files::PathSet checked_out;
  };
  auto records_job = std::async(std::launch::async, [&] {
    return WorkspaceRecords{ignore::load_ignore(root), files::load_snapshots(root),
                            session.all_checkouts()};
  });
  auto listed = shared_server_file_list(session.client, repo_id);
  const WorkspaceRecords workspace = records_job.get();
  if (!listed) return std::unexpected(std::move(listed.error()));

  const ignore::IgnoreRules& rules = workspace.rules;
  const files::FileSnapshots& baselines = workspace.baselines;
  const files::PathSet& checked_out = workspace.checked_out;
  const std::vector<records::ServerFileInfo>& files = **listed;
  const std::vector<std::uint32_t> shown = files::shown_server_files(files, rules);
  // In a synced workspace each file is looked for on disk: in parallel.
  const std::int32_t pending = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, shown.size()), std::int32_t{0},
      [&](const tbb::blocked_range<std::size_t>& range, std::int32_t count) {
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          const records::ServerFileInfo& file = files[shown[k]];
          const std::int32_t version = file.current_revision.value_or(0);
          if (checked_out.contains(file.path) || version < 1) continue;
          if (behind_server(root, baselines, file.path, version)) ++count;
        }
        return count;
      },
      std::plus<>());
  return pending;
}

Result<void> cancel_download(state::SharedAppState& state, const std::optional<std::string>& workspace_id,
                             std::optional<state::Transfer> kind) {
  auto s = state.read();
  s->workspace_download_cancels->cancel(workspace_id, kind);
  log().info("Download cancellation requested");
  return {};
}

std::optional<state::Transfer> transfer_named(std::string_view name) {
  if (name == "download") return state::Transfer::Download;
  if (name == "restore") return state::Transfer::Restore;
  if (name == "preview") return state::Transfer::Preview;
  return std::nullopt;
}

}  // namespace quarvell::commands
