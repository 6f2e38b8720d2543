#include "files/file_list.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/large_pages.h"
#include "core/safe_path.h"
#include "records/date_time.h"

namespace quarvell::files {

namespace {

using records::FileEntry;

// Writes "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00" into `out` and returns its
// length, or 0 for a year that does not take four digits. A list formats
// one per file, so this stays clear of the general formatter and of the
// allocator.
std::size_t format_last_modified(const FileMetadata& m, char* out) {
  std::int64_t days = m.mtime_seconds / 86400;
  std::int64_t secs = m.mtime_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999 || m.mtime_nanoseconds >= 1'000'000'000) return 0;
  auto put = [&out](std::size_t at, unsigned value, int digits) {
    for (int d = digits - 1; d >= 0; --d) {
      out[at + static_cast<std::size_t>(d)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(year), 4);
  out[4] = '-';
  put(5, month, 2);
  out[7] = '-';
  put(8, day, 2);
  out[10] = 'T';
  put(11, static_cast<unsigned>(secs / 3600), 2);
  out[13] = ':';
  put(14, static_cast<unsigned>(secs / 60 % 60), 2);
  out[16] = ':';
  put(17, static_cast<unsigned>(secs % 60), 2);
  std::size_t n = 19;
  const std::uint32_t nanos = m.mtime_nanoseconds;
  if (nanos != 0) {
    out[n++] = '.';
    if (nanos % 1'000'000 == 0) {
      put(n, nanos / 1'000'000, 3);
      n += 3;
    } else if (nanos % 1000 == 0) {
      put(n, nanos / 1000, 6);
      n += 6;
    } else {
      put(n, nanos, 9);
      n += 9;
    }
  }
  std::memcpy(out + n, "+00:00", 6);
  return n + 6;
}

void set_local_fields(FileEntry& row, const std::optional<FileMetadata>& metadata) {
  if (!metadata) return;
  row.file_size = static_cast<std::int64_t>(metadata->size);
  char text[48];
  const std::size_t n = format_last_modified(*metadata, text);
  if (n == 0) {
    row.last_modified = last_modified_text(*metadata);
    return;
  }
  if (!row.last_modified) row.last_modified.emplace();
  row.last_modified->assign(text, n);  // keeps the capacity of a reused row
}

// The file's status as far as the scan read it: what a baseline is
// matched against.
struct stat status_of(const FileMetadata& metadata) {
  struct stat status {};
  status.st_size = static_cast<off_t>(metadata.size);
  status.st_mtim = {static_cast<time_t>(metadata.mtime_seconds), static_cast<long>(metadata.mtime_nanoseconds)};
  status.st_ctim = metadata.ctime;
  status.st_ino = metadata.inode;
  status.st_mode = metadata.mode;
  return status;
}

// The row of `list_local_files`; `row` may still hold another file's.
void fill_local_row(FileEntry& row, const LocalFile& file, const CopyState& state) {
  row.path = file.path;
  if (state.baseline != nullptr) {
    row.status = "tracked";
    row.sync_status = state.edited ? "modified" : "synced";
    row.version = state.baseline->revision;
  } else {
    row.status = "local";
    row.sync_status = "pending";
    row.version = 0;
  }
  row.modified = state.edited;
  if (!file.metadata) {
    row.file_size.reset();
    row.last_modified.reset();
  }
  set_local_fields(row, file.metadata);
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

namespace {

// The lock and local fields of a file the server tracks; `file` is its copy
// on disk, if any, and `modified` whether that copy holds an edit.
void decide_server_row(FileEntry& row, const LocalFile* file, bool modified, const FileListInputs& in) {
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
    // Write bits do not tell: a copy made writable to edit it here, while
    // the lock was taken in another workspace, is no check-out of this one.
    row.is_locked = true;
    if (!in.checkouts.held_elsewhere(row.path, own_lock)) row.status = "locked";
  }
  row.modified = false;
  row.last_modified.reset();
  if (file != nullptr) {
    row.modified = modified;
    row.sync_status = modified ? "modified" : "synced";
    set_local_fields(row, file->metadata);
  } else {
    row.sync_status = "server_only";
  }
}

// The row of a file only on disk.
FileEntry local_only_row(LocalFile& file, const FileListInputs& in, bool server_failed) {
  FileEntry row;
  row.path = std::move(file.path);
  if (server_failed) {
    row.status = "tracked";
    row.sync_status = "synced";
  } else {
    const auto lock = in.locks.find(row.path);
    const bool own_lock = lock != in.locks.end() && lock->second.owned;
    row.sync_status = "local_only";
    row.modified = true;
    row.status = own_lock && !in.checkouts.held_elsewhere(row.path, own_lock) ? "locked" : "untracked";
    row.is_locked = own_lock;
  }
  set_local_fields(row, file.metadata);
  return row;
}

}  // namespace

std::vector<std::uint32_t> shown_server_files(const std::vector<records::ServerFileInfo>& files,
                                              const ignore::IgnoreRules& rules) {
  std::vector<char> shown(files.size(), 0);
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t k) {
    shown[k] = !files[k].is_deleted && !ignore::is_ignored(rules, files[k].path) ? 1 : 0;
  });
  std::vector<std::uint32_t> places;
  places.reserve(files.size());
  for (std::size_t k = 0; k < files.size(); ++k)
    if (shown[k]) places.push_back(static_cast<std::uint32_t>(k));
  return places;
}

FileList::FileList(FileListInputs in) : in_(std::move(in)) {
  const bool server_failed = !in_.server.has_value();
  std::vector<const records::ServerFileInfo*> listed;
  if (in_.server && in_.server->files) {
    const std::vector<records::ServerFileInfo>& files = *in_.server->files;
    if (in_.server->shown) {
      listed.reserve(in_.server->shown->size());
      for (const std::uint32_t k : *in_.server->shown) listed.push_back(&files[k]);
    } else {
      listed.reserve(files.size());
      for (const records::ServerFileInfo& file : files)
        if (!file.is_deleted) listed.push_back(&file);
    }
  }
  // The server's list usually arrives sorted; one row per path, of two rows
  // for a path the later counts.
  const auto path_before = [](const records::ServerFileInfo* a, const records::ServerFileInfo* b) {
    return a->path < b->path;
  };
  if (!std::is_sorted(listed.begin(), listed.end(), path_before))
    std::stable_sort(listed.begin(), listed.end(), path_before);
  server_.reserve(listed.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    if (k + 1 < listed.size() && listed[k + 1]->path == listed[k]->path) continue;
    server_.push_back({listed[k], nullptr});
  }
  sort_by_path(in_.local);

  // The lists and the baselines all sorted: walk them side by side.
  std::vector<LocalFile>& local = in_.local;
  std::size_t li = 0;
  std::vector<ServerRow*> with_copy;
  std::vector<const LocalFile*> copies;
  for (ServerRow& row : server_) {
    while (li < local.size() && local[li].path < row.file->path) {
      if (in_.root_readable) local_only_.push_back(local_only_row(local[li], in_, server_failed));
      ++li;
    }
    if (li == local.size() || local[li].path != row.file->path) continue;
    row.local = &local[li++];
    with_copy.push_back(&row);
    copies.push_back(row.local);
  }
  for (; in_.root_readable && li < local.size(); ++li)
    local_only_.push_back(local_only_row(local[li], in_, server_failed));
  const std::vector<CopyState> states = judge_copies(in_.baselines, copies);
  for (std::size_t k = 0; k < with_copy.size(); ++k) with_copy[k]->modified = states[k].edited;

  order_.reserve(server_.size() + local_only_.size());
  std::size_t s = 0;
  std::size_t l = 0;
  while (s < server_.size() || l < local_only_.size()) {
    const bool take_local =
        s == server_.size() || (l < local_only_.size() && local_only_[l].path < server_[s].file->path);
    order_.push_back(take_local ? static_cast<std::uint32_t>(l++) | kLocalOnly : static_cast<std::uint32_t>(s++));
  }
}

std::vector<CopyState> judge_copies(const FileSnapshots& baselines, const std::vector<const LocalFile*>& copies) {
  std::vector<CopyState> states(copies.size());
  // The copies and the baselines both sorted: walked side by side.
  auto baseline = baselines.files.begin();
  std::vector<std::size_t> content_decides;
  for (std::size_t k = 0; k < copies.size(); ++k) {
    const LocalFile& copy = *copies[k];
    while (baseline != baselines.files.end() && baseline->first < copy.path) ++baseline;
    if (baseline != baselines.files.end() && baseline->first == copy.path) states[k].baseline = &baseline->second;
    // A copy that cannot be read, or that is no file, holds no edit.
    if (!copy.metadata || !S_ISREG(copy.metadata->mode)) continue;
    switch (match_baseline(states[k].baseline, status_of(*copy.metadata))) {
      case BaselineMatch::Same: break;
      case BaselineMatch::Edited: states[k].edited = true; break;
      case BaselineMatch::ContentDecides: content_decides.push_back(k); break;
    }
  }
  if (content_decides.empty()) return states;
  // Without its workspace a copy cannot be read: it may hold an edit.
  if (baselines.root.empty()) {
    for (const std::size_t k : content_decides) states[k].edited = true;
    return states;
  }
  EntryJoiner join(baselines.root);
  BaselineLook look(baselines);
  for (const std::size_t k : content_decides) {
    const auto file = join.content(copies[k]->path);
    states[k].edited = file && edited_here(look, copies[k]->path, *file);
  }
  return states;
}

void judge_rows_on_disk(const std::filesystem::path& root, std::vector<FileEntry>& rows) {
  for (FileEntry& row : rows) row.modified = false;
  if (root.empty() || rows.empty()) return;
  std::vector<LocalFile> copies;
  std::vector<std::size_t> row_of;
  EntryJoiner join(root);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto file = join.content(rows[k].path);
    if (!file || file->error != 0) continue;
    copies.push_back({rows[k].path, metadata_of(file->status)});
    row_of.push_back(k);
  }
  std::vector<std::size_t> order(copies.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return copies[a].path < copies[b].path; });
  std::vector<const LocalFile*> sorted;
  sorted.reserve(order.size());
  for (const std::size_t k : order) sorted.push_back(&copies[k]);
  const FileSnapshots baselines = load_snapshots(root);
  const std::vector<CopyState> states = judge_copies(baselines, sorted);
  for (std::size_t j = 0; j < order.size(); ++j) rows[row_of[order[j]]].modified = states[j].edited;
}

const FileEntry& FileList::row(std::size_t k, FileEntry& row) const {
  const std::uint32_t place = order_[k];
  if ((place & kLocalOnly) != 0) return local_only_[place & ~kLocalOnly];
  const ServerRow& server = server_[place];
  records::assign_server_file_entry(row, *server.file);
  decide_server_row(row, server.local, server.modified, in_);
  return row;
}

FileEntry FileList::operator[](std::size_t k) const {
  FileEntry made;
  const FileEntry& got = row(k, made);
  if (&got != &made) return got;
  return made;
}

std::vector<FileEntry> FileList::rows() const {
  std::vector<FileEntry> out;
  out.reserve(order_.size());
  for (std::size_t k = 0; k < order_.size(); ++k) out.push_back((*this)[k]);
  return out;
}

std::vector<FileEntry> merge_file_list(FileListInputs in) { return FileList(std::move(in)).rows(); }

FileEntry local_file_entry(const LocalFile& file, const CopyState& state) {
  FileEntry row;
  fill_local_row(row, file, state);
  return row;
}

void sort_by_path(std::vector<LocalFile>& files) {
  tbb::parallel_sort(files.begin(), files.end(), [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; });
}

namespace {

// Writes rows 0..count-1 as one compact JSON array. `row_at(k, scratch)`
// gives row k (built in `scratch` or not). The text of every row is made
// twice, once to learn its length and once into its place, so the reply is
// written in parallel straight into one buffer of its final size: on a
// large list the memory touched matters more than the formatting.
template <class RowAt>
std::string rows_json(std::size_t count, RowAt row_at) {
  constexpr std::size_t kChunk = 2048;
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<std::size_t> chunk_bytes(chunks, 0);
  auto format_chunk = [&](std::size_t c, auto&& emit) {
    std::string text;
    FileEntry scratch;
    const std::size_t end = std::min(count, (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      text.clear();
      if (k != 0) text.push_back(',');
      records::JsonWriter writer(text);
      records::write_json(writer, row_at(k, scratch));
      emit(text);
    }
  };
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    format_chunk(c, [&](const std::string& text) { chunk_bytes[c] += text.size(); });
  });
  std::vector<std::size_t> offsets(chunks + 1, 1);
  for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] = offsets[c] + chunk_bytes[c];
  std::string json;
  json.resize_and_overwrite(offsets[chunks] + 1, [&](char* out, std::size_t size) {
    advise_large_pages(out, size);
    out[0] = '[';
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      char* at = out + offsets[c];
      format_chunk(c, [&](const std::string& text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
      });
    });
    out[size - 1] = ']';
    return size;
  });
  return json;
}

}  // namespace

std::string file_entries_json(const FileList& rows) {
  return rows_json(rows.size(), [&](std::size_t k, FileEntry& scratch) -> const FileEntry& { return rows.row(k, scratch); });
}

namespace {

TargetLook look_at_target(EntryJoiner& join, BaselineLook& look, const PathSet& checked_out,
                          const std::string& path) {
  TargetLook target;
  target.checked_out = checked_out.contains(path);
  const auto entry = join.entry(path);
  if (!entry) return target;
  target.stamp = entry->stamp();
  if (target.checked_out) return target;
  // What the entry names is the entry itself, unless it is a link.
  if (entry->error != 0 || !S_ISLNK(entry->status.st_mode)) {
    target.edited = edited_here(look, path, *entry);
  } else if (const auto file = join.content(path)) {
    target.edited = edited_here(look, path, *file);
  }
  return target;
}

}  // namespace

std::vector<TargetLook> look_at_targets(const std::filesystem::path& root, const PathSet& checked_out,
                                        const FileSnapshots& baselines, const std::vector<std::string>& paths) {
  std::vector<TargetLook> looks(paths.size());
  // A whole workspace is looked at in pieces side by side, each with a
  // joiner and a look of its own: what a piece read is recorded in one
  // append.
  constexpr std::size_t kPiece = 4096;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), kPiece),
                    [&](const tbb::blocked_range<std::size_t>& piece) {
                      EntryJoiner join(root);
                      BaselineLook look(baselines);
                      for (std::size_t k = piece.begin(); k != piece.end(); ++k)
                        looks[k] = look_at_target(join, look, checked_out, paths[k]);
                    });
  return looks;
}

std::vector<std::string> paths_at_risk(const std::filesystem::path& root, std::string_view workspace_id,
                                       const std::vector<std::string>& paths) {
  // Each path looked at once, in the order first given.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> distinct;
  for (const std::string& path : paths)
    if (seen.insert(path).second) distinct.push_back(path);
  const std::vector<TargetLook> looks =
      look_at_targets(root, load_all_checkouts(root, workspace_id), load_snapshots(root), distinct);
  std::vector<std::string> risky;
  for (std::size_t k = 0; k < distinct.size(); ++k)
    if (looks[k].at_risk()) risky.push_back(std::move(distinct[k]));
  return risky;
}

bool edited_here(BaselineLook& look, const std::string& path, const EntryJoiner::Entry& file) {
  return file.error == 0 && S_ISREG(file.status.st_mode) && look.modified(path, file.path, file.status);
}

std::string local_files_json(std::vector<LocalFile> files, const FileSnapshots& baselines) {
  sort_by_path(files);
  std::vector<const LocalFile*> copies;
  copies.reserve(files.size());
  for (const LocalFile& file : files) copies.push_back(&file);
  const std::vector<CopyState> states = judge_copies(baselines, copies);
  return rows_json(files.size(), [&](std::size_t k, FileEntry& scratch) -> const FileEntry& {
    fill_local_row(scratch, files[k], states[k]);
    return scratch;
  });
}

}  // namespace quarvell::files
