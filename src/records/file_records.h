// Files, sync, locks and commits as the server sends them, and the file
// list rows the client sends to the front end.
//
// Every list reader takes the `data` of a reply: null gives none, an array
// the list. One bad element fails the whole list.
//
//   auto files = read_server_file_info_list(data);
//   std::vector<FileEntry> rows = server_files_to_entries(files->value_or({}));
//   std::string json = reply_file_entry_list(rows);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace quarvell::records {

// A file of the server's file list. Only what the client uses is kept;
// `id`, `repository_id`, `content_hash`, `created_at` and `updated_at` are
// still checked (presence and type) but not stored, which keeps a list of
// a hundred thousand files small.
struct ServerFileInfo {
  std::string path;
  std::optional<std::int32_t> current_revision;
  std::int64_t file_size = 0;
  bool is_deleted = false;
  bool operator==(const ServerFileInfo&) const = default;
};

// One row of the file list of the front end. Written only.
struct FileEntry {
  std::string path;
  std::string status;       // "tracked", "locked" or "untracked"
  std::string sync_status;  // "synced", "modified", "server_only", "local_only" or ""
  bool is_locked = false;
  std::optional<std::string> locked_by;
  std::int32_t version = 0;
  bool modified = false;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> last_modified;
  bool operator==(const FileEntry&) const = default;
};

struct HistoryFileEntry {
  std::string path;
  std::int32_t revision_number = 0;
  std::int64_t file_size = 0;
  bool operator==(const HistoryFileEntry&) const = default;
};

struct HistoryEntry {
  std::string commit_hash;
  std::string message;
  std::string author;
  std::string created_at;  // as the server sent it, never parsed
  std::vector<HistoryFileEntry> files;
  bool operator==(const HistoryEntry&) const = default;
};

struct SnapshotFileEntry {
  std::string path;
  std::int32_t revision_number = 0;
  std::int64_t file_size = 0;
  bool operator==(const SnapshotFileEntry&) const = default;
};

struct SyncChangeInfo {
  std::string path;
  std::int32_t revision_number = 0;
  std::int64_t file_size = 0;
  bool operator==(const SyncChangeInfo&) const = default;
};

struct ServerLockInfo {
  std::string id;  // text: a JSON number here is refused
  std::int64_t file_id = 0;
  std::string file_path;
  std::int64_t user_id = 0;
  std::string username;
  std::string acquired_at;
  std::string expires_at;
  bool operator==(const ServerLockInfo&) const = default;
};

struct ServerFileStatus {
  std::string path;
  std::string state;
  std::optional<std::int32_t> current_revision;
  std::optional<std::string> server_hash;
  std::optional<std::string> locked_by;
  std::optional<std::string> lock_expires_at;
  bool operator==(const ServerFileStatus&) const = default;
};

struct CheckChunksResponse {
  std::vector<std::string> existing;
  bool operator==(const CheckChunksResponse&) const = default;
};

struct ChunkUploadResponse {
  bool stored = false;
  bool operator==(const ChunkUploadResponse&) const = default;
};

struct CommitRevisionInfo {
  std::string path;
  std::int32_t revision_number = 0;
  bool operator==(const CommitRevisionInfo&) const = default;
};

struct CommitResult {
  std::string commit_hash;
  std::uint64_t files_committed = 0;
  std::vector<CommitRevisionInfo> revisions;  // absent: empty; null is refused
  bool operator==(const CommitResult&) const = default;
};

// One item of a commit request body.
struct ChunkRef {
  std::string hash;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct CommitEntry {
  std::string path;
  std::string action;  // "add" or "delete"
  std::vector<ChunkRef> chunks;
  bool operator==(const CommitEntry&) const = default;
};


template <>
struct RecordDef<ServerFileInfo> {
  static constexpr std::string_view name = "ServerFileInfo";
  static auto fields() {
    using T = ServerFileInfo;
    return std::tuple{unstored<std::int64_t, T>("id"),
                      unstored<std::int64_t, T>("repository_id"),
                      QUARVELL_FIELD(T, path),
                      QUARVELL_FIELD(T, current_revision),
                      QUARVELL_FIELD(T, file_size),
                      unstored<std::optional<std::string>, T>("content_hash"),
                      QUARVELL_FIELD(T, is_deleted),
                      unstored<std::string, T>("created_at"),
                      unstored<std::string, T>("updated_at")};
  }
};
template <>
struct RecordDef<FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static auto fields() {
    using T = FileEntry;
    return std::tuple{QUARVELL_FIELD(T, path),      QUARVELL_FIELD(T, status),   QUARVELL_FIELD(T, sync_status),
                      QUARVELL_FIELD(T, is_locked), QUARVELL_FIELD(T, locked_by), QUARVELL_FIELD(T, version),
                      QUARVELL_FIELD(T, modified),  QUARVELL_FIELD(T, file_size), QUARVELL_FIELD(T, last_modified)};
  }
};
template <>
struct RecordDef<HistoryFileEntry> {
  static constexpr std::string_view name = "HistoryFileEntry";
  static auto fields() {
    using T = HistoryFileEntry;
    return std::tuple{QUARVELL_FIELD(T, path), QUARVELL_FIELD(T, revision_number), QUARVELL_FIELD(T, file_size)};
  }
};
template <>
struct RecordDef<HistoryEntry> {
  static constexpr std::string_view name = "HistoryEntry";
  static auto fields() {
    using T = HistoryEntry;
    return std::tuple{QUARVELL_FIELD(T, commit_hash), QUARVELL_FIELD(T, message), QUARVELL_FIELD(T, author),
                      QUARVELL_FIELD(T, created_at), QUARVELL_FIELD(T, files)};
  }
};
template <>
struct RecordDef<SnapshotFileEntry> {
  static constexpr std::string_view name = "SnapshotFileEntry";
  static auto fields() {
    using T = SnapshotFileEntry;
    return std::tuple{QUARVELL_FIELD(T, path), QUARVELL_FIELD(T, revision_number), QUARVELL_FIELD(T, file_size)};
  }
};
template <>
struct RecordDef<SyncChangeInfo> {
  static constexpr std::string_view name = "SyncChangeInfo";
  static auto fields() {
    using T = SyncChangeInfo;
    return std::tuple{QUARVELL_FIELD(T, path), QUARVELL_FIELD(T, revision_number), QUARVELL_FIELD(T, file_size)};
  }
};
template <>
struct RecordDef<ServerLockInfo> {
  static constexpr std::string_view name = "ServerLockInfo";
  static auto fields() {
    using T = ServerLockInfo;
    return std::tuple{QUARVELL_FIELD(T, id),       QUARVELL_FIELD(T, file_id),     QUARVELL_FIELD(T, file_path),
                      QUARVELL_FIELD(T, user_id),  QUARVELL_FIELD(T, username),    QUARVELL_FIELD(T, acquired_at),
                      QUARVELL_FIELD(T, expires_at)};
  }
};
template <>
struct RecordDef<ServerFileStatus> {
  static constexpr std::string_view name = "ServerFileStatus";
  static auto fields() {
    using T = ServerFileStatus;
    return std::tuple{QUARVELL_FIELD(T, path),        QUARVELL_FIELD(T, state),
                      QUARVELL_FIELD(T, current_revision), QUARVELL_FIELD(T, server_hash),
                      QUARVELL_FIELD(T, locked_by),   QUARVELL_FIELD(T, lock_expires_at)};
  }
};
template <>
struct RecordDef<CheckChunksResponse> {
  static constexpr std::string_view name = "CheckChunksResponse";
  static auto fields() { return std::tuple{QUARVELL_FIELD(CheckChunksResponse, existing)}; }
};
template <>
struct RecordDef<ChunkUploadResponse> {
  static constexpr std::string_view name = "ChunkUploadResponse";
  static auto fields() { return std::tuple{QUARVELL_FIELD(ChunkUploadResponse, stored)}; }
};
template <>
struct RecordDef<CommitRevisionInfo> {
  static constexpr std::string_view name = "CommitRevisionInfo";
  static auto fields() {
    return std::tuple{QUARVELL_FIELD(CommitRevisionInfo, path), QUARVELL_FIELD(CommitRevisionInfo, revision_number)};
  }
};
template <>
struct RecordDef<CommitResult> {
  static constexpr std::string_view name = "CommitResult";
  static auto fields() {
    return std::tuple{QUARVELL_FIELD(CommitResult, commit_hash), QUARVELL_FIELD(CommitResult, files_committed),
                      field("revisions", &CommitResult::revisions, std::vector<CommitRevisionInfo>{})};
  }
};
template <>
struct RecordDef<ChunkRef> {
  static constexpr std::string_view name = "ChunkRef";
  static auto fields() {
    return std::tuple{QUARVELL_FIELD(ChunkRef, hash), QUARVELL_FIELD(ChunkRef, offset), QUARVELL_FIELD(ChunkRef, size),
                      QUARVELL_FIELD(ChunkRef, compressed_size)};
  }
};
template <>
struct RecordDef<CommitEntry> {
  static constexpr std::string_view name = "CommitEntry";
  static auto fields() {
    return std::tuple{QUARVELL_FIELD(CommitEntry, path), QUARVELL_FIELD(CommitEntry, action),
                      QUARVELL_FIELD(CommitEntry, chunks)};
  }
};


template <class T>
using OptionalList = std::optional<std::vector<T>>;

// Readers of reply data (null gives none).
ReadResult<OptionalList<ServerFileInfo>> read_server_file_info_list(std::string_view data);

// The file list row of a server file: "tracked", not locked, version the
// server revision (0 for none), size only when above 0. Deleted files give
// no row.
FileEntry server_file_to_entry(const ServerFileInfo& file);
// Makes `entry` (whatever it held) that row, its strings' room reused.
void assign_server_file_entry(FileEntry& entry, const ServerFileInfo& file);
std::vector<FileEntry> server_files_to_entries(const std::vector<ServerFileInfo>& files);
// The same rows, taking the paths over from `files` instead of copying them.
std::vector<FileEntry> server_files_to_entries(std::vector<ServerFileInfo>&& files);

// Command replies (compact).
std::string reply_file_entry_list(const std::vector<FileEntry>& entries);
std::string reply_history_entry_list(const std::vector<HistoryEntry>& entries);

}  // namespace quarvell::records
