// Bringing the open workspace up to the server's latest revisions, counting
// what a sync would bring, and stopping a download.
//
//   auto reply = sync_files(*handle, events, std::nullopt, false);   // full sync
//   auto some = sync_files(*handle, events, {{"Content/A.uasset"}}, true);
//   auto due = count_pending_sync(*handle, target);                  // files to fetch
//   cancel_download(*handle, "ws-1");                                // that tab's transfers only
//
// A full sync asks for every change since revision 0, skips what is checked
// out or already at its revision, keeps what was edited here (see
// SyncResult::kept), downloads the rest (see
// streaming/parallel_download.h), removes what the server deleted unless it
// is checked out or edited here, and raises the workspace's last synced
// revision. A selective sync fetches the given paths (each once) at the
// revisions of the server's list and removes nothing.
// What stands at a file's path is taken when the sync decides about it
// (core/guarded_change.h), and a file that changed after that is not
// overwritten (it is reported under `failed`, as is a file whose baseline
// could not be noted before it would land: it is not put in place).
// Only the files a sync wrote get new baselines, from the files as written:
// a local edit the sync did not overwrite stays an edit, so a file kept
// because of it is kept again by the next sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "core/error.h"
#include "files/snapshots.h"
#include "records/file_records.h"
#include "records/record.h"
#include "state/app_state.h"
#include "streaming/parallel_download.h"

namespace quarvell::platform {
class EventSink;
}

namespace quarvell::commands {

struct SyncResult {
  std::uint64_t downloaded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t total_server_files = 0;
  // The files the sync put in place, in the order of its download.
  std::vector<std::string> downloaded_paths;
  std::uint64_t removed = 0;
  // One text per file that could not be downloaded, "{path}: {reason}", in
  // order of failure: the page says which files the sync did not bring.
  std::vector<std::string> failed;
  // The files a sync without force left as they are rather than write the
  // server's version over the user's edit there (changed since its
  // baseline, or without one, whatever its mode), as deletion propagation
  // keeps a modified file: the page names them and offers to replace them
  // (a selective sync of them with `overwrite` and these stamps). Still
  // pending.
  std::vector<std::string> kept;
  // The stamp of each kept file as the sync found it (see StampedPath): the
  // offer to replace them carries these back, and a file changed since is
  // kept again.
  std::vector<StampedPath> kept_stamps;
  bool operator==(const SyncResult&) const = default;
};

// One row per path of a change list: its highest revision, with the size
// of the first entry that carried it (revision 0 and size 0 when no entry
// is above 0); sorted by the bytes of the path.
struct ChangeRow {
  std::string path;
  std::int32_t revision = 0;
  std::int64_t size = 0;
};
std::vector<ChangeRow> fold_changes(const std::vector<records::SyncChangeInfo>& list);

// The download of a row to `target`: its revision when above 0, its size
// (negative as 0), held to that size when the row is above revision 0.
streaming::DownloadItem download_item(const ChangeRow& row, Decision target);

// The highest revision among the items a download put in place (`written`,
// its summary's written_paths), one without a revision counted as 0; none
// when none was put in place.
std::optional<std::int32_t> max_written_revision(
    const std::vector<streaming::DownloadItem>& items,
    const std::unordered_map<std::string, streaming::WrittenFile>& written);

// What a download calls as each file lands (DownloadOptions::on_placed):
// records that one file's baseline in the command's journal from what was
// written, at the revision it was fetched at, so that a run killed or
// cancelled at any point leaves baselines that match the disk.
std::function<void(const streaming::DownloadItem&, const streaming::WrittenFile&)> record_each_landed(
    files::BaselineJournal& journal);
// What a download calls just before each file lands
// (DownloadOptions::on_landing): notes the baseline the file will have
// once the rename is done (BaselineJournal::landing), so that a run killed
// between the rename and record_each_landed leaves it too; a note that
// cannot be written keeps the file out.
std::function<Result<void>(const streaming::DownloadItem&, const streaming::WrittenFile&)> record_each_landing(
    files::BaselineJournal& journal);

// A file checked out in this workspace keeps its owner's write bit when a
// download (a sync, a restore) replaces it: the user goes on editing it.
void keep_owner_write_bits(const SettledWorkspace& session, std::vector<streaming::DownloadItem>& items);

// `paths` absent or empty: a full sync. `force` absent: false.
// `agreed` is the user's answer to a question of consent (consent_of): a
// file agreed to is written over only while it is still the one the
// question was asked about (its stamp).
// A selective sync without force writes over an edit only where the user
// agreed to it (an edit changed since is kept again, with its new stamp),
// and fails before it downloads anything when the server's list (the
// revisions) cannot be read.
// A forced sync writes over the user's work only with consent: of listed
// paths, the files among them checked out or edited in the workspace, or
// locked by the user (whose locks it gives back); of the whole workspace,
// the files it would write that are checked out or edited there. They
// must all be agreed to, or nothing is written or given back and the sync
// fails with FileError "Not synced: ... would be overwritten: {paths}". A
// file agreed to that changed since the question is left as it is (its
// lock too), under `failed` ("{path}: changed on disk since it was checked;
// not overwritten"). The page asks `sync_paths_at_risk` first.
Result<SyncResult> sync_files(state::SharedAppState& state, platform::EventSink* events,
                              const std::optional<std::vector<std::string>>& paths, std::optional<bool> force,
                              const Consent& agreed = {}, const state::WorkspaceTarget& target = {});

// The question the page asks before it forces a sync of `paths` (empty:
// of the whole workspace), as JSON ConsentQuestion {"paths", "stamps"}: the
// files a forced sync of them would cost the user as the workspace and the
// server are now, and what stood at each of them.
Result<std::string> sync_paths_at_risk(state::SharedAppState& state, const std::vector<std::string>& paths,
                                       const state::WorkspaceTarget& target = {});

// The server files the workspace still has to fetch: not ignored, not
// checked out, at a revision of 1 or more, and either missing on disk or
// newer than the revision recorded here. Asked of the workspace's own
// server with the active account's token (never of another server).
Result<std::int32_t> count_pending_sync(state::SharedAppState& state, const state::WorkspaceTarget& target);

// Stops the transfers under way in workspace `workspace_id` (its sync or
// clone, restores, previews), of `kind` only when one is named, and no
// other's; without a workspace, those of every workspace. A transfer that
// starts later runs: a Cancel stops what is under way. Replies null.
Result<void> cancel_download(state::SharedAppState& state,
                             const std::optional<std::string>& workspace_id = std::nullopt,
                             std::optional<state::Transfer> kind = std::nullopt);

// The transfer a Cancel of the page names: "download" (a sync or a clone),
// "restore" or "preview"; none for any other text.
std::optional<state::Transfer> transfer_named(std::string_view name);

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::SyncResult> {
  static constexpr std::string_view name = "SyncResult";
  using R = commands::SyncResult;
  static auto fields() {
    return std::tuple{field("downloaded", &R::downloaded), field("skipped", &R::skipped),
                      field("total_server_files", &R::total_server_files),
                      field("downloaded_paths", &R::downloaded_paths), field("removed", &R::removed),
                      field("failed", &R::failed), field("kept", &R::kept), field("kept_stamps", &R::kept_stamps)};
  }
};
}  // namespace quarvell::records
