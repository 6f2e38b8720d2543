/*
 * Reads the server's file list, turns its files into rows for the front end and prints such rows
 * as JSON. The row builders share one helper for everything but the path, so the copying and the
 * moving form give equal rows.
 */
#include "records/file_records.h"

#include "records/record.h"

namespace quarvell::records {

ReadResult<OptionalList<ServerFileInfo>> read_server_file_info_list(std::string_view data) {
  return read_json<OptionalList<ServerFileInfo>>(data);
}

namespace {

// Every field of the row of `file` but its path, which the callers copy or
// move in.
void assign_all_but_path(FileEntry& entry, const ServerFileInfo& file) {
  // An entry may come in with an older row's values, so every field other than the path has to be
  // set here, the empty ones too.
  entry.status.assign("tracked");
  entry.sync_status.clear();
  entry.is_locked = false;
  entry.locked_by.reset();
  entry.version = file.current_revision.value_or(0);
  entry.modified = false;
  entry.file_size = file.file_size > 0 ? std::optional<std::int64_t>(file.file_size) : std::nullopt;
  entry.last_modified.reset();
}

}  // namespace

FileEntry server_file_to_entry(const ServerFileInfo& file) {
  FileEntry entry;
  assign_server_file_entry(entry, file);
  return entry;
}

void assign_server_file_entry(FileEntry& entry, const ServerFileInfo& file) {
  entry.path.assign(file.path);
  assign_all_but_path(entry, file);
}

std::vector<FileEntry> server_files_to_entries(const std::vector<ServerFileInfo>& files) {
  std::vector<FileEntry> out;
  // Room for the worst case, where no file is deleted.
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
    FileEntry entry;
    // Moving the path out first is fine because the helper never reads it.
    entry.path = std::move(file.path);
    assign_all_but_path(entry, file);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string reply_file_entry_list(const std::vector<FileEntry>& entries) { return to_json(entries); }
std::string reply_history_entry_list(const std::vector<HistoryEntry>& entries) { return to_json(entries); }

}  // namespace quarvell::records
