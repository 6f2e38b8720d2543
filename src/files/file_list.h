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
//   name; the user's own lock: "locked" when the file is writable here or in
//   a check-out list of the folder, else "tracked" (both `is_locked`, no
//   holder named);
// - on disk: "synced" with the local size and time, `modified` (own locks
//   only) when the size or time differs from its baseline; not on disk:
//   "server_only" with the server's size.
// For a file only on disk: "untracked"/"local_only", `modified` (or
// "locked" under an own lock with a check-out record or write bits); when
// the server's list could not be fetched, "tracked"/"synced" instead, so an
// outage does not make every file look new. Rows come sorted by path bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/checkouts.h"
#include "files/local_scan.h"
#include "files/snapshots.h"
#include "records/file_records.h"

namespace quarvell::files {

struct LockHolder {
  std::string username;
  bool owned = false;  // held by the current user
};

// Path -> holder; of two locks on one path the later one counts.
using LockMap = std::unordered_map<std::string, LockHolder>;

struct FileListInputs {
  // The server's rows, ignored paths already dropped; none when the list
  // could not be fetched.
  std::optional<std::vector<records::FileEntry>> server;
  LockMap locks;
  std::vector<LocalFile> local;  // with metadata
  bool root_readable = true;     // local-only rows only while the folder is there
  FileSnapshots baselines;
  PathSet own_checkouts;
  PathSet all_checkouts;
};

// The rows in two sorted runs (the server's files, the files only on
// disk) and their merged order, so a large list is never copied whole
// to be merged.
class FileList {
 public:
  explicit FileList(FileListInputs inputs);
  std::size_t size() const { return order_.size(); }
  const records::FileEntry& operator[](std::size_t k) const { return *order_[k]; }
  // The rows, merged (moves them out).
  std::vector<records::FileEntry> take_rows();

 private:
  std::vector<records::FileEntry> server_;
  std::vector<records::FileEntry> local_only_;
  std::vector<records::FileEntry*> order_;
};

std::vector<records::FileEntry> merge_file_list(FileListInputs inputs);

// The row of `list_local_files` for one file: "local", "pending", its size
// and time when they could be read.
records::FileEntry local_file_entry(const LocalFile& file);
// The reply of `list_local_files`: those rows of every file, sorted by
// path, written straight from the scan (no row list).
std::string local_files_json(std::vector<LocalFile> files);

void sort_by_path(std::vector<LocalFile>& files);

// The modification time as RFC 3339 in UTC with "+00:00"; a fraction of 3,
// 6 or 9 digits only when the sub-second part is not zero.
std::string last_modified_text(const FileMetadata& metadata);

// The reply: a compact JSON array of the rows (written in parallel).
std::string file_entries_json(const FileList& rows);

}  // namespace quarvell::files
