#include "files/snapshots.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "core/state_folder.h"
#include "core/read_file.h"
#include "core/safe_path.h"
#include "core/try.h"
#include "core/content_hash.h"
#include "files/state_file.h"
#include "core/text.h"

namespace quarvell::records {
template <>
struct RecordDef<files::FileSnapshots> {
  static constexpr std::string_view name = "FileSnapshots";
  static auto fields() { return std::tuple{field("files", &files::FileSnapshots::files)}; }
};
}  // namespace quarvell::records

namespace quarvell::files {

namespace fs = std::filesystem;

std::timed_mutex& snapshot_lock() {
  static std::timed_mutex lock;
  return lock;
}

std::int64_t mtime_ms_of(const struct stat& status) {
  const struct timespec& t = status.st_mtim;
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string snapshots_json(const FileSnapshots& store) { return records::to_json(store); }

FileSnapshots load_snapshots(const fs::path& root) {
  const auto text = read_state_file(snapshots_file_path(root), kMaxSnapshotsBytes);
  if (!text) return {};
  auto store = records::read_json<FileSnapshots>(*text);
  return store ? std::move(*store) : FileSnapshots{};
}

namespace {

// The store as an update holding the locks reads it; none when it cannot
// be read as one.
std::optional<FileSnapshots> read_store(const fs::path& file) {
  const auto text = read_whole_file(file, kMaxSnapshotsBytes);
  if (!text) return std::nullopt;
  auto store = records::read_json<FileSnapshots>(*text);
  if (!store) return std::nullopt;
  return std::move(*store);
}

// The store to change and save back; none when one stands there that could
// not be read and could not be set aside either.
std::optional<FileSnapshots> load_snapshots_to_edit(const fs::path& root) {
  const fs::path file = snapshots_file_path(root);
  if (auto store = read_store(file)) return store;
  if (!clear_unread_state_file(file)) return std::nullopt;
  return FileSnapshots{};
}

}  // namespace

void save_snapshots(const fs::path& root, const FileSnapshots& store) {
  const fs::path target = snapshots_file_path(root);
  const auto written = replace_state_file(target, snapshots_json(store));
  if (!written) {
    files_log().warn(
        "save_snapshots: failed to write {}: {} - workspace state will lag and modified-detection may misfire on "
        "next session",
        log_escape(target.native()), log_escape(written.error().detail));
  }
}

namespace {

// Records a baseline for each of `count` files, under the lock: `path(k)`
// names file k (joined under the root first; one that leaves it is logged
// and skipped), `read(k, joined, status)` gives its metadata or false to
// leave its baseline as it is, `revision(k)` its revision when 1 or more,
// else the recorded one stays (0 for a new entry), and `content_hash(k)`
// its content hash, or none to keep the recorded one while it still
// describes the file (same size and time).
template <class Path, class Read, class Revision, class Hash>
Result<void> record_baselines(const fs::path& root, std::size_t count, Path&& path, Read&& read, Revision&& revision,
                      Hash&& content_hash) {
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(snapshot_lock(), state_folder(root)));
  auto loaded = load_snapshots_to_edit(root);
  if (!loaded) return {};
  FileSnapshots& store = *loaded;
  const SafeJoiner join(root);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string& name = path(k);
    const auto joined = join(name);
    if (!joined) {
      files_log().warn("snapshot_files_with_revisions: skipping unsafe path {}: {}", log_escape(name),
                       log_escape(error_message(joined.error())));
      continue;
    }
    struct stat status {};
    if (!read(k, *joined, status)) continue;
    FileSnapshot& entry = store.files[name];
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::int64_t mtime_ms = mtime_ms_of(status);
    if (std::optional<std::string> given = content_hash(k)) entry.xxh64 = std::move(*given);
    else if (entry.size != size || entry.mtime_ms != mtime_ms) entry.xxh64.clear();
    entry.size = size;
    entry.mtime_ms = mtime_ms;
    if (const std::int32_t given = revision(k); given >= 1) entry.revision = given;
  }
  save_snapshots(root, store);
  return {};
}

}  // namespace

Result<void> snapshot_files_with_revisions(const fs::path& root,
                                           const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  return record_baselines(
      root, entries.size(), [&](std::size_t k) -> const std::string& { return entries[k].first; },
      [](std::size_t, const fs::path& joined, struct stat& status) { return ::stat(joined.c_str(), &status) == 0; },
      [&](std::size_t k) { return entries[k].second; }, [](std::size_t) { return std::optional<std::string>(); });
}

Result<void> record_written_files(const fs::path& root, const std::vector<WrittenBaseline>& files) {
  return record_baselines(
      root, files.size(), [&](std::size_t k) -> const std::string& { return files[k].path; },
      [&](std::size_t k, const fs::path&, struct stat& status) {
        status = files[k].status;
        return true;
      },
      [&](std::size_t k) { return files[k].revision; }, [&](std::size_t k) { return std::optional(files[k].content_hash); });
}

Result<void> snapshot_files(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::int32_t>> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) entries.emplace_back(path, 0);
  return snapshot_files_with_revisions(root, entries);
}

std::int32_t snapshot_revision(const FileSnapshots& store, std::string_view path) {
  const auto found = store.files.find(std::string(path));
  return found == store.files.end() ? 0 : found->second.revision;
}

bool is_locally_modified(const fs::path& root, std::string_view path, const FileSnapshots& store) {
  const fs::path file = root / fs::path(std::string(path));
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  return modified_since_baseline(store, path, file, status);
}

std::function<bool(std::string_view path)> has_baseline_test(const fs::path& root) {
  struct Store {
    std::once_flag read;
    FileSnapshots snapshots;
  };
  auto store = std::make_shared<Store>();
  return [root, store](std::string_view path) {
    std::call_once(store->read, [&] { store->snapshots = load_snapshots(root); });
    return store->snapshots.files.contains(std::string(path));
  };
}

bool modified_since_baseline(const FileSnapshots& store, std::string_view path, const fs::path& file,
                             const struct stat& status) {
  const auto found = store.files.find(std::string(path));
  if (found == store.files.end()) return true;
  const FileSnapshot& baseline = found->second;
  if (baseline.size != static_cast<std::uint64_t>(status.st_size)) return true;
  if (baseline.mtime_ms == mtime_ms_of(status)) return false;
  // Rewritten at the same size: the content decides, when it is known.
  if (baseline.xxh64.empty() || !S_ISREG(status.st_mode)) return true;
  // Read no further than the baseline's size: more is another content.
  return content_hash_of_file(file, baseline.size) != baseline.xxh64;
}

Result<void> remove_snapshot_entries(const fs::path& root, const std::vector<std::string>& paths) {
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(snapshot_lock(), state_folder(root)));
  FileSnapshots store = read_store(snapshots_file_path(root)).value_or(FileSnapshots{});
  std::size_t removed = 0;
  for (const std::string& path : paths) removed += store.files.erase(path);
  if (removed > 0) save_snapshots(root, store);
  return {};
}

}  // namespace quarvell::files
