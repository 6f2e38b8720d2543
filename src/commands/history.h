// Looking back in time in the open workspace: the repository's and one
// file's commit history, one revision's content for the diff view, the
// restore of one revision onto disk, and the restore of a whole commit
// (its changed files, or every file as it was at that commit).
//
//   auto list = get_repository_history(*handle, std::nullopt, std::nullopt);  // limit 50, offset 0
//   auto reply = get_revision_content(*handle, "Config/Game.ini", 4);        // {"text":..., ...}
//   auto count = download_commit_files(*handle, events, "ab12...", {}, "snapshot");
//
// None of them touches the baselines, the check-out records or the
// changelists. Restored files are written through the incoming area (see
// streaming/incoming.h): complete or not at all, read-only unless checked
// out in this workspace, and never over a file that changed after the
// restore checked it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/workspace_session.h"
#include "core/error.h"
#include "records/record.h"
#include "state/app_state.h"

namespace quarvell::platform {
class EventSink;
}

namespace quarvell::commands {

inline constexpr std::int32_t kDefaultHistoryLimit = 50;
inline constexpr std::int32_t kFileHistoryLimit = 50;
// Larger contents are not shown as text; only their size is reported.
inline constexpr std::uint64_t kRevisionPreviewLimit = 8'388'608;
// A zero byte among the first this many bytes marks a content as binary.
inline constexpr std::size_t kBinarySniffBytes = 8192;
inline constexpr std::string_view kCommitDownloadProgressEvent = "commit-download-progress";

struct RevisionContent {
  std::optional<std::string> text;
  std::uint64_t size = 0;
  bool is_binary = false;
  bool too_large = false;
  bool operator==(const RevisionContent&) const = default;
};

// The reply for a content whose decoded length is `size` and whose first
// bytes are `head` (all of it unless it is too large).
RevisionContent revision_content_of(std::string_view head, std::uint64_t size);

struct CommitFileDownload {
  std::string path;
  std::int32_t revision = 0;
  bool operator==(const CommitFileDownload&) const = default;
};

struct CommitDownloadProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string path;
  bool done = true;
};

// JSON list of history entries; `limit` and `offset` default to 50 and 0
// and are passed on as given, negative ones included.
Result<std::string> get_repository_history(state::SharedAppState& state, std::optional<std::int32_t> limit,
                                           std::optional<std::int32_t> offset,
                                           const state::WorkspaceTarget& target = {});
// The last 50 commits that changed `path`.
Result<std::string> get_file_history(state::SharedAppState& state, const std::string& path,
                                     const state::WorkspaceTarget& target = {});
// {"text","size","is_binary","too_large"}; memory stays bounded by the
// preview limit however large the revision, and the read stops one byte
// past that limit: `size` of a content beyond it is then a count that
// passed the limit, not the whole (an endless reply ends too).
// cancel_download stops it (OperationCancelled "Download cancelled").
Result<std::string> get_revision_content(state::SharedAppState& state, const std::string& path,
                                         std::int32_t revision, const state::WorkspaceTarget& target = {});
// A restore writes over the user's work only with consent: the files it
// would write that are checked out in the workspace or edited there
// (files::paths_at_risk, decided when the restore runs) must all be agreed
// to (`agreed`, the user's answer: consent_of), or nothing is written and
// the restore fails with FileError "Not restored: ... would be
// overwritten: {paths}". A file agreed to is replaced only while it is
// still the one the question was asked about (its stamp): one changed
// since is left as it is. The page asks `restore_paths_at_risk` first.

// Writes revision `revision` of `path` to `save_to`: a path relative to the
// workspace folder, or an absolute one inside it. The file ends read-only
// (but for its owner's write bit when it is checked out in this workspace)
// and keeps its other permission bits; on any failure, and when it changed
// after the check of consent ("Not restored: {path} changed on disk since
// it was checked; not overwritten"), it is left as it was. cancel_download
// stops it (OperationCancelled "Download cancelled").
Result<void> download_file_revision(state::SharedAppState& state, const std::string& path, std::int32_t revision,
                                    const std::string& save_to, const Consent& agreed = {},
                                    const state::WorkspaceTarget& target = {});
// Restores the listed files ("commit" mode, any mode text but "snapshot")
// or every file of the commit ("snapshot", each held to its listed size);
// replies the number written. When a file could not be restored it fails
// with ServerError "Restored {n} of {total} files; failed: {path}: {reason}; ..."
// (the first five), the files it wrote staying in place.
Result<std::uint64_t> download_commit_files(state::SharedAppState& state, platform::EventSink* events,
                                            const std::string& commit_hash,
                                            const std::vector<CommitFileDownload>& files, const std::string& mode,
                                            const Consent& agreed = {}, const state::WorkspaceTarget& target = {});
// The question the page asks before it restores, as JSON ConsentQuestion
// {"paths", "stamps"}: the files that `download_commit_files` with the same
// arguments would write over the user's work as the workspace is now (a
// snapshot's files asked from the server), and what stood at each of them.
// A single revision is asked as one file in "commit" mode.
Result<std::string> restore_paths_at_risk(state::SharedAppState& state, const std::string& commit_hash,
                                          const std::vector<CommitFileDownload>& files, const std::string& mode,
                                          const state::WorkspaceTarget& target = {});

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::RevisionContent> {
  static constexpr std::string_view name = "RevisionContent";
  using R = commands::RevisionContent;
  static auto fields() {
    return std::tuple{field("text", &R::text), field("size", &R::size), field("is_binary", &R::is_binary),
                      field("too_large", &R::too_large)};
  }
};
template <>
struct RecordDef<commands::CommitFileDownload> {
  static constexpr std::string_view name = "CommitFileDownload";
  using R = commands::CommitFileDownload;
  static auto fields() { return std::tuple{field("path", &R::path), field("revision", &R::revision)}; }
};
template <>
struct RecordDef<commands::CommitDownloadProgress> {
  static constexpr std::string_view name = "CommitDownloadProgress";
  using R = commands::CommitDownloadProgress;
  static auto fields() {
    return std::tuple{field("current", &R::current), field("total", &R::total), field("path", &R::path),
                      field("done", &R::done)};
  }
};
}  // namespace quarvell::records
