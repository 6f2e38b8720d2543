#include "files/file_list.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <string_view>

#include "records/date_time.h"

namespace quarvell::files {

namespace {

using records::FileEntry;

bool path_less(const FileEntry& a, const FileEntry& b) { return a.path < b.path; }

bool writable(const FileMetadata& m) { return (m.mode & 0222) != 0; }

void set_local_fields(FileEntry& row, const std::optional<FileMetadata>& metadata) {
  if (!metadata) return;
  row.file_size = static_cast<std::int64_t>(metadata->size);
  row.last_modified = last_modified_text(*metadata);
}

bool modified_since_baseline(const FileSnapshots& baselines, const std::string& path,
                             const std::optional<FileMetadata>& metadata) {
  if (!metadata) return false;  // a file that cannot be read is not modified
  const auto found = baselines.files.find(path);
  if (found == baselines.files.end()) return true;
  const std::int64_t mtime_ms =
      metadata->mtime_seconds < 0 ? 0 : metadata->mtime_seconds * 1000 + metadata->mtime_nanoseconds / 1'000'000;
  return found->second.size != metadata->size || found->second.mtime_ms != mtime_ms;
}

}  // namespace

std::string last_modified_text(const FileMetadata& metadata) {
  std::string text = records::format_rfc3339(records::DateTime{metadata.mtime_seconds, metadata.mtime_nanoseconds});
  if (text.ends_with('Z')) {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::vector<FileEntry> merge_file_list(FileListInputs in) {
  std::unordered_map<std::string_view, const LocalFile*> local;
  local.reserve(in.local.size());
  for (const LocalFile& file : in.local) local.emplace(file.path, &file);

  std::vector<FileEntry> rows;
  std::vector<FileEntry> server = in.server ? std::move(*in.server) : std::vector<FileEntry>{};
  // One row per path: of two server rows for a path the later counts.
  std::stable_sort(server.begin(), server.end(), path_less);
  for (std::size_t k = 0; k < server.size(); ++k) {
    if (k + 1 < server.size() && server[k + 1].path == server[k].path) continue;
    rows.push_back(std::move(server[k]));
  }
  const std::size_t server_rows = rows.size();

  for (std::size_t k = 0; k < server_rows; ++k) {
    FileEntry& row = rows[k];
    const auto here = local.find(row.path);
    const LocalFile* file = here == local.end() ? nullptr : here->second;
    const auto lock = in.locks.find(row.path);
    const bool own_lock = lock != in.locks.end() && lock->second.owned;
    row.is_locked = false;
    row.locked_by.reset();
    row.status = "tracked";
    if (lock != in.locks.end() && !lock->second.owned) {
      row.status = "locked";
      row.is_locked = true;
      row.locked_by = lock->second.username;
    } else if (own_lock) {
      row.is_locked = true;
      const bool out_here = (file != nullptr && file->metadata && writable(*file->metadata)) ||
                            in.own_checkouts.contains(row.path) || in.all_checkouts.contains(row.path);
      if (out_here) row.status = "locked";
    }
    row.modified = false;
    row.last_modified.reset();
    if (file != nullptr) {
      row.sync_status = "synced";
      set_local_fields(row, file->metadata);
      if (own_lock) row.modified = modified_since_baseline(in.baselines, row.path, file->metadata);
    } else {
      row.sync_status = "server_only";
    }
  }

  if (in.root_readable) {
    struct ByPath {
      bool operator()(const FileEntry& row, const std::string& path) const { return row.path < path; }
      bool operator()(const std::string& path, const FileEntry& row) const { return path < row.path; }
    };
    auto in_server = [&](const std::string& path) {
      return std::binary_search(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(server_rows), path,
                                ByPath{});
    };
    for (LocalFile& file : in.local) {
      if (in_server(file.path)) continue;
      FileEntry row;
      row.path = file.path;
      if (!in.server) {
        row.status = "tracked";
        row.sync_status = "synced";
      } else {
        const auto lock = in.locks.find(file.path);
        const bool own_lock = lock != in.locks.end() && lock->second.owned;
        const bool out_here = in.own_checkouts.contains(file.path) || in.all_checkouts.contains(file.path) ||
                              (file.metadata && writable(*file.metadata));
        row.sync_status = "local_only";
        row.modified = true;
        if (own_lock && out_here) {
          row.status = "locked";
          row.is_locked = true;
        } else {
          row.status = "untracked";
        }
      }
      set_local_fields(row, file.metadata);
      rows.push_back(std::move(row));
    }
  }
  tbb::parallel_sort(rows.begin(), rows.end(), path_less);
  return rows;
}

std::vector<FileEntry> local_file_entries(std::vector<LocalFile> files) {
  std::vector<FileEntry> rows(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 1024), [&](const auto& range) {
    for (std::size_t k = range.begin(); k != range.end(); ++k) {
      FileEntry& row = rows[k];
      row.path = std::move(files[k].path);
      row.status = "local";
      row.sync_status = "pending";
      set_local_fields(row, files[k].metadata);
    }
  });
  tbb::parallel_sort(rows.begin(), rows.end(), path_less);
  return rows;
}

std::string file_entries_json(const std::vector<FileEntry>& rows) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
  std::vector<std::string> parts(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    std::string& out = parts[c];
    const std::size_t end = std::min(rows.size(), (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      if (k != c * kChunk) out.push_back(',');
      records::JsonWriter writer(out);
      records::write_json(writer, rows[k]);
    }
  });
  std::size_t total = 2;
  for (const std::string& part : parts) total += part.size() + 1;
  std::string json;
  json.reserve(total);
  json.push_back('[');
  for (std::size_t c = 0; c < chunks; ++c) {
    if (c != 0) json.push_back(',');
    json += parts[c];
  }
  json.push_back(']');
  return json;
}

}  // namespace quarvell::files
