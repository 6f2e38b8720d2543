#include "commands/files.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "api/operations.h"
#include "commands/checkin.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "core/debug_quote.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/local_scan.h"
#include "files/owned_checkouts.h"
#include "files/permissions.h"
#include "files/snapshots.h"
#include "ignore/ignore_rules.h"
#include "records/local_state_records.h"

namespace quarvell::records {
template <>
struct RecordDef<commands::CheckoutShortfall> {
  static constexpr std::string_view name = "CheckoutShortfall";
  using R = commands::CheckoutShortfall;
  static auto fields() {
    return std::tuple{field("locked_by_others", &R::locked_by_others), field("held_elsewhere", &R::held_elsewhere)};
  }
};
}  // namespace quarvell::records

namespace quarvell::commands {

namespace fs = std::filesystem;

namespace {

bool readable(const fs::path& root) {
  struct stat st {};
  return !root.empty() && ::stat(root.c_str(), &st) == 0;
}

// What a file command copies out of the state before any file or network
// work: one read of the state, so the client, the workspace and the user
// all belong to the same moment.
struct WorkspaceCall {
  api::ApiClient client;
  std::string repository_id;
  fs::path root;
  std::string workspace_id;
  std::optional<std::string> username;
  std::optional<std::string> user_id;
  SettledWorkspace session;  // the resolved target the fields above were taken from
};

Result<WorkspaceCall> start(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  // Settled first: a check-in that ended before it finished its commit left
  // check-outs and baselines that every file command would act on.
  auto session = open_settled_workspace(shared, target);
  if (!session) return std::unexpected(std::move(session.error()));
  // The user of the workspace's own account, not of the one active now.
  return WorkspaceCall{session->client,   session->repo_id,          session->root,
                       session->workspace_id, session->account.username, session->account.user.id,
                       std::move(*session)};
}

// The workspace root of the current repository (no sign-in needed).
Result<fs::path> current_root(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto s = shared.read();
  const auto found = target_repository(*s, target);
  if (!found) return std::unexpected(found.error());
  return (*found)->local_path;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

}  // namespace

Result<std::string> list_local_files(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto root = current_root(shared, target);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!readable(*root)) return std::string("[]");
  // Read beside the scan: each copy is told by its baseline, as in the full list.
  auto baselines = std::async(std::launch::async, [&] { return files::load_snapshots(*root); });
  auto files = files::scan_local_tree(*root, files::ScanDetail::WithMetadata);
  return files::local_files_json(std::move(files), baselines.get());
}

Result<std::string> list_files(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto started = start(shared, target);
  if (!started) return std::unexpected(std::move(started.error()));
  WorkspaceCall& call = *started;
  const fs::path& root = call.root;
  if (!root.empty() && !readable(root)) return std::unexpected(workspace_folder_missing(utf8_lossy(root.native())));
  const ignore::IgnoreRules rules =
      root.empty() ? ignore::IgnoreRules{ignore::compile_ignore_text(ignore::kDefaultIgnoreText), {}}
                   : ignore::load_ignore(root);
  // The locks, the scan and the workspace's records are read beside the
  // server list; none holds a lock of the state. The scan may use every
  // processor: with the reply sized once, receiving and reading a list of a
  // hundred thousand files takes a fraction of the scan's time and one thread.
  auto locks_job =
      std::async(std::launch::async, [&] { return api::get_server_locks(call.client, call.repository_id); });
  auto scan_job = std::async(std::launch::async, [&] {
    if (!readable(root)) return std::vector<files::LocalFile>{};
    return files::scan_local_tree(root, rules, files::ScanDetail::WithMetadata);
  });
  // The ledger's word, settled under its hold: shown as the lists stand
  // when the server cannot settle it now, or another command holds the
  // ledger (it settles them itself).
  const auto settled_here = [&]() -> files::FolderCheckouts {
    auto hold = call.session.hold_lock_state(std::chrono::milliseconds(0));
    auto settled = hold ? files::settled_checkouts(*hold)
                        : Result<files::FolderCheckouts>{std::unexpected(std::move(hold.error()))};
    return settled ? std::move(*settled) : call.session.checkouts();
  };
  // Baselines and check-out lists (of a synced workspace, as many entries as files).
  std::optional<files::LedgerLook> unsettled;
  auto records_job = std::async(std::launch::async, [&] {
    files::FileListInputs records;
    if (root.empty()) return records;
    records.baselines = files::load_snapshots(root);
    // Settled first when the ledger has lost answers or a list to mend.
    files::LedgerLook look = files::look_at_ledger(call.session.locks());
    if (!look.to_settle) {
      records.checkouts = files::FolderCheckouts(look.held);
      unsettled = std::move(look);
      return records;
    }
    records.checkouts = settled_here();
    return records;
  });
  auto server = shared_server_file_list(call.client, call.repository_id);
  auto raw_locks = locks_job.get();
  std::vector<files::LocalFile> local;
  try {
    local = scan_job.get();
  } catch (const std::exception& failure) {
    logs::commands().warn("list_files: local scan failed: {}", log_escape(failure.what()));
  }

  files::FileListInputs inputs = records_job.get();
  // A lock the ledger gives this workspace that the server's list, read
  // just now, no longer gives the user under the same id (ended, or taken
  // again elsewhere) is not shown as checked out here: settled first.
  if (raw_locks && unsettled && files::disagrees(*unsettled, *raw_locks, call.session.locks().username))
    inputs.checkouts = settled_here();
  auto locks = raw_locks ? Result<std::vector<records::LockInfo>>(api::lock_infos(std::move(*raw_locks), call.user_id))
                         : Result<std::vector<records::LockInfo>>(std::unexpected(std::move(raw_locks.error())));
  if (server) {
    // Read where it is: the pending-sync count may be reading the same rows.
    std::vector<std::uint32_t> shown = files::shown_server_files(**server, rules);
    inputs.server = files::ServerFiles{std::move(*server), std::move(shown)};
  } else {
    logs::commands().warn(
        "list_files: Server fetch failed, local-only files will be shown as tracked to avoid false pending");
  }
  logs::commands().debug("list_files: Got {} server files (after ignore filter)",
                         inputs.server ? inputs.server->shown->size() : 0);
  if (locks) {
    logs::commands().debug("list_files: Got {} locks, current_user_id={}", locks->size(), debug_option(call.user_id));
    for (auto& lock : *locks) inputs.locks.insert_or_assign(lock.path, files::LockHolder{lock.locked_by, lock.is_owned});
  } else {
    logs::commands().warn("list_files: Failed to get locks: {}", log_escape(error_message(locks.error())));
  }
  inputs.local = std::move(local);
  inputs.root_readable = readable(root);
  const files::FileList rows(std::move(inputs));

  if (logs::commands().should_log(spdlog::level::debug)) {
    std::vector<std::string> eligible;
    records::FileEntry scratch;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const records::FileEntry& row = rows.row(k, scratch);
      if (row.is_locked && !row.locked_by) eligible.push_back(row.path);
    }
    logs::commands().debug("list_files: {} files eligible for checkin", eligible.size());
    for (const std::string& path : eligible)
      logs::commands().debug("  Checkin eligible: path={}, is_locked={}, locked_by=None", log_escape(path), true);
  }
  return files::file_entries_json(rows);
}

namespace {

// The check-out's reply: null when it took every path; otherwise those it
// did not take, so that the user hears which and why.
std::string checkout_reply(const std::vector<std::string>& paths, const files::TakenCheckouts& taken) {
  const std::unordered_set<std::string_view> held(taken.held.begin(), taken.held.end());
  std::unordered_set<std::string_view> told;
  CheckoutShortfall shortfall;
  for (const std::string& path : paths)
    if (!held.contains(path) && told.insert(path).second) shortfall.locked_by_others.push_back(path);
  if (shortfall.locked_by_others.empty()) return "null";
  return records::to_json(shortfall);
}

}  // namespace

Result<void> look_before_checkout(files::LockStateHold& hold, const std::vector<std::string>& paths) {
  // A file the user holds for another workspace's check-out is not taken
  // over: that workspace's edits would then have nothing to be checked in
  // with, and this one's check-in would end its check-out. Refused before
  // any lock is asked for, as the check-in refuses it.
  QUARVELL_TRY_VOID(files::settled_checkouts(hold));
  QUARVELL_TRY(const std::vector<std::string> elsewhere, files::checked_out_elsewhere(hold, paths));
  if (!elsewhere.empty()) return std::unexpected(files::checked_out_elsewhere_error(elsewhere.front()));
  return {};
}

Result<void> finish_checkout(const SettledWorkspace& session, const files::TakenCheckouts& taken,
                             std::size_t asked, const ChangelistHooks& changelists) {
  logs::commands().debug("checkout_files: acquired={}, failed={}", taken.acquired, taken.failed);
  const std::vector<std::string>& held = taken.held;
  if (held.size() < asked) {
    logs::commands().warn("checkout_files: {} of {} path(s) are locked by another user and were not checked out",
                          asked - held.size(), asked);
  }
  // The files taken were made writable as they were recorded.
  if (session.root.empty()) return {};  // no folder to keep records in
  if (changelists.add_to_default)
    QUARVELL_TRY_VOID(changelists.add_to_default(session.root, session.workspace_id, held));
  return {};
}

Result<std::string> checkout_files(state::SharedAppState& shared, const std::vector<std::string>& paths,
                            const ChangelistHooks& changelists, const state::WorkspaceTarget& target) {
  auto started = start(shared, target);
  if (!started) return std::unexpected(std::move(started.error()));
  WorkspaceCall& call = *started;
  // The account's ledger is this command's alone from its reading to the
  // ledger saved from its own answer.
  QUARVELL_TRY(files::LockStateHold hold, call.session.hold_lock_state());
  QUARVELL_TRY_VOID(look_before_checkout(hold, paths));
  QUARVELL_TRY(const files::TakenCheckouts taken, files::take_checkouts(hold, paths, files::TakenFiles::CheckedOut));
  QUARVELL_TRY_VOID(finish_checkout(call.session, taken,
                                    paths.size() - taken.unconfirmed.size() - taken.elsewhere.size(), changelists));
  // Answered as taken, but the lock the server lists is the user's held
  // elsewhere (her other machine's): refused as before the ask.
  if (!taken.elsewhere.empty()) return std::unexpected(files::checked_out_elsewhere_error(taken.elsewhere.front()));
  // Taken, but not yet known as this workspace's: told as a lost answer is.
  if (!taken.unconfirmed.empty()) return std::unexpected(files::unconfirmed_checkouts_error(taken.unconfirmed));
  return checkout_reply(paths, taken);
}

Result<void> revert_files(state::SharedAppState& shared, const std::vector<std::string>& paths,
                          const ChangelistHooks& changelists, const state::WorkspaceTarget& target,
                          const std::vector<std::string>& release_elsewhere) {
  auto started = start(shared, target);
  if (!started) return std::unexpected(std::move(started.error()));
  WorkspaceCall& call = *started;
  // A lock the user holds for another workspace's check-out is released
  // only where the user agreed to it by name: that workspace's edits would
  // have nothing to be checked in with. The account's ledger is this
  // command's alone from its reading to the ledger saved from its answer.
  QUARVELL_TRY(files::LockStateHold hold, call.session.hold_lock_state());
  // Only a lock the server's look lists with the id this workspace recorded
  // is given back as its own; a file no lock of the user's stands on is
  // reverted without a release (one sent would end the lock the user's
  // other machine took meanwhile).
  QUARVELL_TRY(const files::ReleaseLook look, files::look_before_release(hold, paths));
  const std::unordered_set<std::string_view> agreed(release_elsewhere.begin(), release_elsewhere.end());
  for (const std::string& path : look.elsewhere)
    if (!agreed.contains(path))
      return std::unexpected(lock_error(clipped_for_message(path) +
                                        " is checked out by you in another workspace; releasing its lock there "
                                        "needs your agreement"));
  // A lock given back for another workspace's check-out ends it there too:
  // the ledger's holder goes, and that workspace's list is mended.
  QUARVELL_TRY(std::vector<std::string> released, files::send_releases(hold, look, release_elsewhere));
  if (!call.root.empty()) {
    // No content is restored: what the user changed stays on disk and stays
    // an edit (its baseline as it was), so that a sync keeps it.
    QUARVELL_TRY_VOID(files::permission_pass(&files::revert_chmod, call.root, paths));
  }
  released.insert(released.end(), look.unheld.begin(), look.unheld.end());
  QUARVELL_TRY_VOID(files::record_released(hold, released));
  if (!call.root.empty() && changelists.remove_everywhere)
    QUARVELL_TRY_VOID(changelists.remove_everywhere(call.root, call.workspace_id, paths));
  return {};
}

Result<std::string> get_file_status(state::SharedAppState& shared, const std::vector<std::string>& paths,
                                    const state::WorkspaceTarget& target) {
  auto started = start(shared, target);
  if (!started) return std::unexpected(std::move(started.error()));
  auto rows = api::get_server_file_status(started->client, started->repository_id, paths);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Whether the copy here holds an edit, by the file list's own look.
  files::judge_rows_on_disk(started->root, *rows);
  {
    auto s = shared.write();
    for (const auto& row : *rows) s->file_status_cache.insert_or_assign(row.path, row);
  }
  return records::reply_file_entry_list(*rows);
}

Result<std::string> get_dismissed_paths(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  auto root = current_root(shared, target);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->empty()) return std::string("[]");
  return records::to_json(files::load_dismissed(*root));
}

Result<void> set_dismissed_paths(state::SharedAppState& shared, const std::vector<std::string>& paths,
                                 const state::WorkspaceTarget& target) {
  auto root = current_root(shared, target);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->empty()) return {};
  return files::save_dismissed(*root, paths);
}

}  // namespace quarvell::commands
