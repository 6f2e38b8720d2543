#include "records/file_records.h"

#include "records/record.h"

namespace quarvell::records {

ReadResult<OptionalList<ServerFileInfo>> read_server_file_info_list(std::string_view data) {
  return read_json<OptionalList<ServerFileInfo>>(data);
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

}  // namespace quarvell::records
