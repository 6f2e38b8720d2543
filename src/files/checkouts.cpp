#include "files/checkouts.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <system_error>

#include "core/state_folder.h"
#include "core/read_file.h"
#include "core/text.h"
#include "files/state_file.h"
#include "records/local_state_records.h"

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

// Serialises the load-modify-save of every check-out list of this process
// (and the writes of `dismissed.json`): both use one temporary name per
// process, and an update must not lose the paths of one running beside it.
std::mutex& checkouts_lock() {
  static std::mutex lock;
  return lock;
}
std::mutex& dismissed_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<PathSet> parse_path_set(std::string_view text) {
  auto set = records::read_json<PathSet>(text);
  if (!set) return std::nullopt;
  return std::move(*set);
}

}  // namespace

std::optional<PathSet> read_checkouts(const fs::path& root, std::string_view workspace_id) {
  const auto text = read_whole_file(checkouts_file_path(root, workspace_id));
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return PathSet{};
    return std::nullopt;
  }
  return parse_path_set(*text);
}

PathSet load_checkouts(const fs::path& root, std::string_view workspace_id) {
  const auto text = read_state_file(checkouts_file_path(root, workspace_id));
  if (!text) return {};
  return parse_path_set(*text).value_or(PathSet{});
}

PathSet load_all_checkouts(const fs::path& root) {
  PathSet all;
  std::error_code ec;
  fs::directory_iterator it(state_folder(root), ec);
  if (ec) return all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().native());
    if (!name.starts_with("checkouts_") || !name.ends_with(".json")) continue;
    const auto text = read_state_file(it->path());
    if (!text) continue;
    if (auto set = parse_path_set(*text)) all.merge(*set);
  }
  return all;
}

void save_checkouts(const fs::path& root, std::string_view workspace_id, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) {
  const std::lock_guard guard(checkouts_lock());
  const StateFolderLock folder_lock(state_folder(root));
  const fs::path target = checkouts_file_path(root, workspace_id);
  std::optional<PathSet> loaded = read_checkouts(root, workspace_id);
  if (!loaded) {
    // Never written over: what could not be read goes aside, or stays.
    if (!clear_unread_state_file(target)) return;
    loaded.emplace();
  }
  PathSet& set = *loaded;
  for (const std::string& path : add) set.insert(path);
  for (const std::string& path : remove) set.erase(path);
  const auto written = replace_state_file(target, records::to_json(set));
  if (!written) {
    files_log().warn("save_checkouts: failed to write {}: {} - checkout state will be lost on restart",
                     log_escape(target), log_escape(written.error().detail));
  }
}

std::vector<std::string> load_dismissed(const fs::path& root) {
  const auto text = read_state_file(dismissed_file_path(root));
  if (!text) return {};
  auto paths = records::read_json<std::vector<std::string>>(*text);
  return paths ? std::move(*paths) : std::vector<std::string>{};
}

void save_dismissed(const fs::path& root, const std::vector<std::string>& paths) {
  const std::lock_guard guard(dismissed_lock());
  const fs::path target = dismissed_file_path(root);
  const auto written = replace_state_file(target, records::to_json(paths));
  if (!written) files_log().warn("save_dismissed: failed to write {}: {}",
                                 log_escape(target), log_escape(written.error().detail));
}

}  // namespace quarvell::files
