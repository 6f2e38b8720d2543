// The file list of a workspace: one row per file on the server, on disk or
// both, with its state, merged from the server's list, the repository's
// locks, the local scan, the baselines and the check-out lists.
//
//   FileListInputs in{...};                       // gathered by the command
//   FileList rows(std::move(in));
//   std::string reply = file_entries_json(rows);
//
// The rules, for a file the server tracks (after the ignore filter):
// - no lock: "tracked"; another user's lock: "locked" with the holder's
//   name; the user's own lock: "locked" when a check-out list of the folder
//   names the file, else "tracked", a lock taken in another workspace
//   whatever the file's mode here (both `is_locked`, no holder named);
// - on disk: the local size and time, and "synced", or "modified" and
//   `modified` when the copy holds an edit of the user's, whoever holds
//   the lock (the look of a sync, which keeps such a copy: no baseline, or
//   another size, or other times and other bytes than the baseline's; a
//   copy is read only when its times moved at the baseline's size); not
//   on disk: "server_only" with the server's size.
// For a file only on disk: "untracked"/"local_only", `modified` (or
// "locked" under an own lock with a check-out record; an own lock without
// one is `is_locked` and stays "untracked"); when
// the server's list could not be fetched, "tracked"/"synced" instead, so an
// outage does not make every file look new. Rows come sorted by path bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/safe_path.h"
#include "files/checkouts.h"
#include "files/local_scan.h"
#include "files/snapshots.h"
#include "ignore/ignore_rules.h"
#include "records/file_records.h"

namespace quarvell::files {

struct LockHolder {
  std::string username;
  bool owned = false;  // held by the current user
};

// Path -> holder; of two locks on one path the later one counts.
using LockMap = std::unordered_map<std::string, LockHolder>;

// The server's list as it was read, shared read-only with other readers of
// the same fetch (deleted files included), and which of its files the list
// shows: their places in it, in list order (none: every file not deleted).
struct ServerFiles {
  std::shared_ptr<const std::vector<records::ServerFileInfo>> files;
  std::optional<std::vector<std::uint32_t>> shown;
};

// The places of the files of `files` that are not deleted and that the
// rules do not ignore, in list order; the rules are asked in parallel (a
// hundred thousand paths).
std::vector<std::uint32_t> shown_server_files(const std::vector<records::ServerFileInfo>& files,
                                              const ignore::IgnoreRules& rules);

struct FileListInputs {
  // The server's files; none when the list could not be fetched.
  std::optional<ServerFiles> server;
  LockMap locks;
  std::vector<LocalFile> local;  // with metadata
  bool root_readable = true;     // local-only rows only while the folder is there
  FileSnapshots baselines;
  // Whose the user's own locks are.
  FolderCheckouts checkouts;
};

// The rows in merged order. A row of a file the server tracks is made when
// it is asked for, from the server's record and the inputs kept here: a
// list of a hundred thousand files is written out without a row of its own
// per file or a copy of the server's list.
class FileList {
 public:
  explicit FileList(FileListInputs inputs);
  // The rows point into the inputs held here.
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  std::size_t size() const { return order_.size(); }
  // Row k, made in `row` (its strings' room reused); returns it or a row
  // held here.
  const records::FileEntry& row(std::size_t k, records::FileEntry& row) const;
  records::FileEntry operator[](std::size_t k) const;
  // Every row, in order.
  std::vector<records::FileEntry> rows() const;

 private:
  // A file the server tracks, its copy on disk if any, and whether that
  // copy holds an edit.
  struct ServerRow {
    const records::ServerFileInfo* file = nullptr;
    const LocalFile* local = nullptr;
    bool modified = false;
  };
  // A place in `order_`: a server row, or a local-only one with the high bit.
  static constexpr std::uint32_t kLocalOnly = 0x80000000U;

  FileListInputs in_;
  std::vector<ServerRow> server_;
  std::vector<records::FileEntry> local_only_;
  std::vector<std::uint32_t> order_;
};

std::vector<records::FileEntry> merge_file_list(FileListInputs inputs);

// What a file's copy on disk is, as every command that tells a file's
// state sees it (the file list, the quick list from disk, the server's
// file states): its baseline (none: the client never brought it into
// agreement with the server) and whether it holds an edit of the user's.
struct CopyState {
  const FileSnapshot* baseline = nullptr;
  bool edited = false;
};
// The state of each of `copies` (sorted by path, each with the metadata a
// look at it read), in their order: judged against its baseline from that
// look (match_baseline), and read only where that leaves the answer to its
// bytes, through the workspace at `baselines.root` (edited_here, which
// records the verdict; without a root such a copy counts as edited). A
// copy that cannot be read, or that is no file, holds no edit. The states
// point into `baselines`.
std::vector<CopyState> judge_copies(const FileSnapshots& baselines, const std::vector<const LocalFile*>& copies);

// Sets the `modified` of each row (the server's file states) by
// judge_copies, from a look at the file it names in the workspace at
// `root` (links followed, never out of it) and the workspace's baselines;
// a file that is not there, or leaves the root, holds no edit.
void judge_rows_on_disk(const std::filesystem::path& root, std::vector<records::FileEntry>& rows);

// The row of `list_local_files` for one file: with a baseline, "tracked"
// and "synced", or "modified" when its copy holds an edit, at the
// revision it came from; without one, "local" and "pending" at version 0
// (the disk alone cannot tell a new file from one never synced). `modified`
// as judged, and its size and time when they could be read.
records::FileEntry local_file_entry(const LocalFile& file, const CopyState& state);
// The reply of `list_local_files`: those rows of every file, sorted by
// path, each judged against `baselines` (judge_copies), written straight
// from the scan (no row list).
std::string local_files_json(std::vector<LocalFile> files, const FileSnapshots& baselines);

void sort_by_path(std::vector<LocalFile>& files);

// The modification time as RFC 3339 in UTC with "+00:00"; a fraction of 3,
// 6 or 9 digits only when the sub-second part is not zero.
std::string last_modified_text(const FileMetadata& metadata);

// The reply: a compact JSON array of the rows (written in parallel).
std::string file_entries_json(const FileList& rows);

// What a command that may write over `paths` in the workspace at `root`
// decides of each, in one look at it: what stands there (the stamp of its
// entry, no link followed; none for a path that leaves the root, which no
// command writes, so none is at risk), whether a check-out list of the
// folder names it (`checked_out`, from load_all_checkouts), and, for one
// that none names, from that same look, whether its copy holds an edit of
// the user's (edited_here against `baselines`). In the order given; the
// paths are looked at in parallel.
struct TargetLook {
  std::optional<FileStamp> stamp;
  bool checked_out = false;
  bool edited = false;
  [[nodiscard]] bool at_risk() const { return stamp && (checked_out || edited); }
};
std::vector<TargetLook> look_at_targets(const std::filesystem::path& root, const PathSet& checked_out,
                                        const FileSnapshots& baselines, const std::vector<std::string>& paths);

// The files among `paths` whose copy in the workspace at `root` writing
// over would cost the user, decided from the workspace as it is now
// (look_at_targets, with the check-out lists of the folder, that of
// workspace `workspace_id` always among them): each one checked out here,
// edited or not, and each one edited without a record (its copy differs
// from its baseline, or has none), whatever its mode: an edited file can
// be read-only again. Paths that leave the root are left out, as no
// restore writes them. In the order given, each once.
std::vector<std::string> paths_at_risk(const std::filesystem::path& root, std::string_view workspace_id,
                                       const std::vector<std::string>& paths);

// Whether the workspace's copy of `path`, `file` as EntryJoiner::content
// found it, holds an edit of the user's: a regular file there that the
// look finds modified (modified_since_baseline), whatever its mode. No
// file or a folder: false.
bool edited_here(BaselineLook& look, const std::string& path, const EntryJoiner::Entry& file);

}  // namespace quarvell::files
