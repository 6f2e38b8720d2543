#include "records/file_records.h"

#include "core/debug_quote.h"
#include "records/record.h"

namespace quarvell::records {

ReadResult<OptionalList<ServerFileInfo>> read_server_file_info_list(std::string_view data) {
  return read_json<OptionalList<ServerFileInfo>>(data);
}
ReadResult<OptionalList<HistoryEntry>> read_history_entry_list(std::string_view data) {
  return read_json<OptionalList<HistoryEntry>>(data);
}
ReadResult<std::vector<HistoryFileEntry>> read_history_file_entry_list(std::string_view text) {
  return read_json<std::vector<HistoryFileEntry>>(text);
}
ReadResult<OptionalList<SnapshotFileEntry>> read_snapshot_file_entry_list(std::string_view data) {
  return read_json<OptionalList<SnapshotFileEntry>>(data);
}
ReadResult<OptionalList<SyncChangeInfo>> read_sync_change_info_list(std::string_view data) {
  return read_json<OptionalList<SyncChangeInfo>>(data);
}
ReadResult<OptionalList<ServerLockInfo>> read_server_lock_info_list(std::string_view data) {
  return read_json<OptionalList<ServerLockInfo>>(data);
}
ReadResult<OptionalList<ServerFileStatus>> read_server_file_status_list(std::string_view data) {
  return read_json<OptionalList<ServerFileStatus>>(data);
}
ReadResult<std::optional<CheckChunksResponse>> read_check_chunks_response(std::string_view data) {
  return read_json<std::optional<CheckChunksResponse>>(data);
}
ReadResult<std::optional<ChunkUploadResponse>> read_chunk_upload_response(std::string_view data) {
  return read_json<std::optional<ChunkUploadResponse>>(data);
}
ReadResult<std::optional<CommitResult>> read_commit_result(std::string_view data) {
  return read_json<std::optional<CommitResult>>(data);
}
ReadResult<std::vector<CommitRevisionInfo>> read_commit_revision_info_list(std::string_view text) {
  return read_json<std::vector<CommitRevisionInfo>>(text);
}
ReadResult<void> read_empty_data(std::string_view data) {
  auto unit = read_json<Unit>(data);
  if (!unit) return std::unexpected(std::move(unit.error()));
  return {};
}

namespace {

// The row of `file` but its path, which the callers copy or move in.
FileEntry entry_without_path(const ServerFileInfo& file) {
  FileEntry entry;
  entry.status = "tracked";
  entry.version = file.current_revision.value_or(0);
  if (file.file_size > 0) entry.file_size = file.file_size;
  return entry;
}

}  // namespace

FileEntry server_file_to_entry(const ServerFileInfo& file) {
  FileEntry entry = entry_without_path(file);
  entry.path = file.path;
  return entry;
}

std::vector<FileEntry> server_files_to_entries(const std::vector<ServerFileInfo>& files) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const ServerFileInfo& file : files) {
    if (!file.is_deleted) out.push_back(server_file_to_entry(file));
  }
  return out;
}

std::vector<FileEntry> server_files_to_entries(std::vector<ServerFileInfo>&& files) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (ServerFileInfo& file : files) {
    if (file.is_deleted) continue;
    FileEntry entry = entry_without_path(file);
    entry.path = std::move(file.path);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string reply_file_entry_list(const std::vector<FileEntry>& entries) { return to_json(entries); }
std::string reply_history_entry_list(const std::vector<HistoryEntry>& entries) { return to_json(entries); }

std::string commit_revision_info_debug(const CommitRevisionInfo& info) {
  return "CommitRevisionInfo { path: " + debug_quoted(info.path) +
         ", revision_number: " + std::to_string(info.revision_number) + " }";
}

std::string commit_result_debug(const CommitResult& result) {
  std::string out = "CommitResult { commit_hash: " + debug_quoted(result.commit_hash) +
                    ", files_committed: " + std::to_string(result.files_committed) + ", revisions: [";
  for (std::size_t k = 0; k < result.revisions.size(); ++k) {
    if (k > 0) out += ", ";
    out += commit_revision_info_debug(result.revisions[k]);
  }
  out += "] }";
  return out;
}

std::vector<CommitEntry> cloned_commit_entry_list(const CommitEntry* first, std::size_t count) {
  if (count == 0) return {};
  return std::vector<CommitEntry>(first, first + count);
}

}  // namespace quarvell::records
