/*
 * Keeps each workspace's check-out list and the dismissed paths as JSON files, and reads them back
 * as sets or, for the dismissed ones, as a vector. The loaders turn a failed read or parse into an
 * empty result; read_checkouts tells the two apart, and save_checkouts builds on it so that an
 * unreadable list is not taken for an empty one and overwritten. An update holds the lists' mutex
 * and the folder's lock from before its read until after its write, and set_aside_copied_checkouts
 * takes the same pair. Readers take no lock and rely on files being replaced whole.
 */
#include "files/checkouts.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "core/file_stamp.h"
#include "core/state_folder.h"
#include "core/read_file.h"
#include "core/text.h"
#include "core/try.h"
#include "files/state_file.h"
#include "records/local_state_records.h"

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

// Serialises the load-modify-save of every check-out list of this process
// (and the writes of `dismissed.json`): an update must not lose the paths
// of one running beside it.
std::timed_mutex& checkouts_lock() {
  static std::timed_mutex lock;
  return lock;
}
std::timed_mutex& dismissed_lock() {
  static std::timed_mutex lock;
  return lock;
}

// "checkouts_{id}.json"; the temporaries of a write end otherwise.
bool is_checkout_list_name(std::string_view name) {
  // The prefix must start the name, so "asked_checkouts_{id}.json" is not counted as a list.
  return name.starts_with("checkouts_") && name.ends_with(".json");
}

// Repeated paths in the text collapse into one; none when the text does not parse as a list of
// strings.
std::optional<PathSet> parse_path_set(std::string_view text) {
  auto set = records::read_json<PathSet>(text);
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<Result<void>()>& write_seam() {
  static std::function<Result<void>()> seam;
  return seam;
}

// Copies the seam under its mutex and calls the copy after releasing it, so a seam may itself call
// set_checkout_list_write_seam without deadlock. An unset seam counts as success.
Result<void> list_write_seam() {
  std::function<Result<void>()> seam;
  {
    std::scoped_lock lock(seam_mutex());
    seam = write_seam();
  }
  return seam ? seam() : Result<void>{};
}

}  // namespace

void set_checkout_list_write_seam(std::function<Result<void>()> seam) {
  std::scoped_lock lock(seam_mutex());
  write_seam() = std::move(seam);
}

std::optional<PathSet> read_checkouts(const fs::path& root, std::string_view workspace_id) {
  const auto text = read_whole_file(checkouts_file_path(root, workspace_id), kMaxCheckoutListBytes);
  if (!text) {
    // Only a missing file counts as an empty list; every other read error gives none, which
    // save_checkouts answers by setting the file aside.
    if (text.error() == std::errc::no_such_file_or_directory) return PathSet{};
    return std::nullopt;
  }
  return parse_path_set(*text);
}

PathSet load_checkouts(const fs::path& root, std::string_view workspace_id) {
  const auto text = read_state_file(checkouts_file_path(root, workspace_id), kMaxCheckoutListBytes);
  if (!text) return {};
  return parse_path_set(*text).value_or(PathSet{});
}

PathSet load_all_checkouts(const fs::path& root, std::string_view own_workspace_id) {
  // A list and when it last changed; the most recent are read first.
  struct List {
    fs::path path;
    std::int64_t changed = 0;
    // Newest first: a list changed at 300 sorts before one changed at 200. Equal times fall back
    // to the path, so the choice does not depend on the order the directory is walked in.
    bool operator<(const List& other) const {
      return changed != other.changed ? changed > other.changed : path < other.path;
    }
  };
  // Without an own id this stays empty and equals no directory entry, so every list competes by
  // its time.
  const fs::path own = own_workspace_id.empty() ? fs::path() : checkouts_file_path(root, own_workspace_id);
  bool own_found = false;
  std::vector<List> others;  // the most recent, kMaxMergedCheckoutLists at most
  std::size_t lists = 0;
  std::error_code ec;
  fs::directory_iterator it(state_folder(root), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().native());
    if (!is_checkout_list_name(name)) continue;
    ++lists;
    if (it->path() == own) {
      own_found = true;
      continue;
    }
    others.push_back({it->path(), stamp_of(it->path()).mtime_ns});
    // Under this order the greatest element is the oldest list. With eight held, a ninth is added
    // and the oldest of the nine dropped, so the vector stays small however many lists the folder
    // holds.
    if (others.size() > kMaxMergedCheckoutLists) others.erase(std::max_element(others.begin(), others.end()));
  }
  std::sort(others.begin(), others.end());
  // The own list is read however old it is, and takes one of the eight places: with ten others
  // found, eight were kept, the oldest of those goes, and own plus seven are read out of eleven.
  // Its time of 0 is not compared, since sorting is done.
  if (own_found) {
    if (others.size() >= kMaxMergedCheckoutLists) others.resize(kMaxMergedCheckoutLists - 1);
    others.insert(others.begin(), List{own, 0});
  }
  if (lists > others.size()) {
    files_log().warn("{} holds {} check-out lists, more than the workspaces sharing a folder keep; only {} are read",
                     log_escape(state_folder(root)), lists, others.size());
  }
  PathSet all;
  for (const List& list : others) {
    const auto text = read_state_file(list.path, kMaxCheckoutListBytes);
    if (!text) continue;
    if (auto set = parse_path_set(*text)) all.merge(*set);
  }
  return all;
}

FolderCheckouts FolderCheckouts::load(const fs::path& root, std::string_view workspace_id) {
  if (root.empty()) return {};
  return FolderCheckouts(load_all_checkouts(root, workspace_id));
}

Result<void> save_checkouts(const fs::path& root, std::string_view workspace_id, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
  // Taken before the list is read and held until return; reading first would let another update's
  // paths be overwritten by this stale set.
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(checkouts_lock(), state_folder(root)));
  const fs::path target = checkouts_file_path(root, workspace_id);
  std::optional<PathSet> loaded = read_checkouts(root, workspace_id);
  if (!loaded) {
    // Never written over: what could not be read goes aside, or stays.
    if (!clear_unread_state_file(target))
      return std::unexpected(file_error_text(shown(target) + " cannot be read as a check-out list, nor set aside"));
    // The unreadable file is out of the way by now, so the update starts from an empty set.
    loaded.emplace();
  }
  PathSet& set = *loaded;
  for (const std::string& path : add) set.insert(path);
  for (const std::string& path : remove) set.erase(path);
  // An error from the seam skips the replacement, so the list on disk stays as it was.
  Result<void> written = list_write_seam();
  if (written) written = replace_state_file(target, records::to_json(set));
  if (!written) {
    // The error is moved and only its detail gets a prefix, so callers still see its original
    // kind.
    AppError error = std::move(written.error());
    error.detail = "the check-out list " + shown(target) + " cannot be written: " + error.detail;
    return std::unexpected(std::move(error));
  }
  return {};
}

PathSet load_asked_checkouts(const fs::path& root, std::string_view workspace_id) {
  // A link in its place (a copied or planted folder) names another
  // workspace's asks, never this one's.
  const auto text =
      read_state_file(asked_checkouts_file_path(root, workspace_id), kMaxCheckoutListBytes, LinkAtPath::Refuse);
  if (!text) return {};
  PathSet asked = parse_path_set(*text).value_or(PathSet{});
  // Drops paths that lexically_content refuses; the other loaders here return paths as they stand
  // in the file.
  std::erase_if(asked, [](const std::string& path) { return !lexically_content(path); });
  return asked;
}

Result<void> set_aside_copied_checkouts(const fs::path& root) {
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(checkouts_lock(), state_folder(root)));
  // Names are gathered before anything is moved, because renaming entries during a directory walk
  // leaves it unspecified whether the walk meets them.
  std::vector<fs::path> lists;
  std::error_code ec;
  fs::directory_iterator it(state_folder(root), ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(file_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(file_error(ec));
    if (is_checkout_list_name(utf8_lossy(it->path().filename().native()))) lists.push_back(it->path());
  }
  for (const fs::path& list : lists) {
    // The first list that cannot be moved ends the call with its error; lists already moved stay
    // aside.
    if (auto aside = set_aside_state_file(list, "copied"); !aside) return aside;
    files_log().info("{} came with a copied folder: set aside", log_escape(list));
  }
  return {};
}

std::vector<std::string> load_dismissed(const fs::path& root) {
  const auto text = read_state_file(dismissed_file_path(root), kMaxCheckoutListBytes);
  if (!text) return {};
  auto paths = records::read_json<std::vector<std::string>>(*text);
  return paths ? std::move(*paths) : std::vector<std::string>{};
}

Result<void> save_dismissed(const fs::path& root, const std::vector<std::string>& paths) {
  // This mutex covers the process only; no folder lock is taken. The file is replaced whole
  // without reading the old paths, so of two saves the later one wins.
  QUARVELL_TRY(const auto guard, lock_state_mutex(dismissed_lock()));
  const fs::path target = dismissed_file_path(root);
  const auto written = replace_state_file(target, records::to_json(paths));
  if (!written) files_log().warn("save_dismissed: failed to write {}: {}",
                                 log_escape(target), log_escape(written.error().detail));
  return {};
}

}  // namespace quarvell::files
