// The file list of a workspace: one row per file on the server, on disk or
// both, with its state, merged from the server's list, the repository's
// locks, the local scan, the baselines and the check-out lists.
//
//   FileListInputs in{...};                       // gathered by the command
//   std::vector<records::FileEntry> rows = merge_file_list(in);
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

std::vector<records::FileEntry> merge_file_list(FileListInputs inputs);

// The rows of `list_local_files`: "local", "pending", sorted.
std::vector<records::FileEntry> local_file_entries(std::vector<LocalFile> files);

// The modification time as RFC 3339 in UTC with "+00:00"; a fraction of 3,
// 6 or 9 digits only when the sub-second part is not zero.
std::string last_modified_text(const FileMetadata& metadata);

// The reply: a compact JSON array of the rows (written in parallel).
std::string file_entries_json(const std::vector<records::FileEntry>& rows);

}  // namespace quarvell::files
