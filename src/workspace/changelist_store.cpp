/*
 * Loads, saves and locks the JSON file that holds a workspace's changelists. Reading comes in two
 * forms: one for display, which falls back to a default store and leaves the disk alone, and one
 * for editing, which first moves an unusable file aside so that a later save cannot destroy it.
 * Both ensure that the default changelist exists, which the step that files unlisted paths relies
 * on. Saving takes no lock itself, so a caller that loads, edits and saves must hold the lock
 * across all three.
 */
#include "workspace/changelist_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/safe_path.h"
#include "core/state_folder.h"
#include "workspace/file_io.h"
#include "workspace/workspace_config.h"

namespace quarvell::workspace {
namespace fs = std::filesystem;
using records::Changelist;

fs::path changelists_file_path(const fs::path& root, std::string_view workspace_id) {
  // The id comes from the workspace's own binding file, which a copied
  // folder brings along: it names a file of this folder, never another.
  return workspace_folder(root) / ("changelists_" + file_name_part(workspace_id) + ".json");
}

// Writes the UTC offset in numbers: "12:00:00Z" becomes "12:00:00+00:00". Text without a final
// "Z", empty text included, passes unchanged.
std::string changelist_time_text(const records::DateTime& at) {
  std::string text = records::format_rfc3339(at);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

records::DateTime now_utc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down rather than toward zero keeps the nanoseconds between 0 and 999999999 even
  // before the epoch: -0.25 s becomes -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return records::DateTime{seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

Changelist default_changelist(const records::DateTime& created) {
  return Changelist{kDefaultChangelistId, std::string(kDefaultChangelistName), "", {}, changelist_time_text(created)};
}

ChangelistStore default_store(const records::DateTime& created) {
  return ChangelistStore{1, 1, {default_changelist(created)}};
}

namespace {

// A store as read, with the default changelist put first when it has none.
ChangelistStore with_default(ChangelistStore store, const records::DateTime& now) {
  const bool has_default = std::any_of(store.changelists.begin(), store.changelists.end(),
                                       [](const Changelist& c) { return c.id == kDefaultChangelistId; });
  if (!has_default) store.changelists.insert(store.changelists.begin(), default_changelist(now));
  return store;
}

}  // namespace

ChangelistStore parse_changelists(std::string_view text, const records::DateTime& now) {
  auto store = records::read_json<ChangelistStore>(text);
  if (!store) return default_store(now);
  return with_default(std::move(*store), now);
}

// A missing, unreadable or malformed file looks the same to the caller as a fresh store. Saving
// this result could therefore wipe lists that merely failed to load; use load_changelists_to_edit
// before a change.
ChangelistStore load_changelists(const fs::path& root, std::string_view workspace_id, const records::DateTime& now) {
  auto text = read_utf8_file(changelists_file_path(root, workspace_id), kMaxChangelistsBytes);
  if (!text) return default_store(now);
  return parse_changelists(*text, now);
}

Result<ChangelistStore> load_changelists_to_edit(const fs::path& root, std::string_view workspace_id,
                                                 const records::DateTime& now) {
  const fs::path file = changelists_file_path(root, workspace_id);
  // Text that reads but does not parse falls through to the same handling as a file that cannot be
  // read.
  if (auto text = read_utf8_file(file, kMaxChangelistsBytes)) {
    if (auto store = records::read_json<ChangelistStore>(*text)) return with_default(std::move(*store), now);
  }
  // A link there is set aside itself, never the file it names; what cannot
  // be moved must not be written over either.
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link counts as present. When
  // nothing is there, the default store is simply the first one.
  if (fs::exists(fs::symlink_status(file, ec))) {
    if (auto aside = set_aside_state_file(file); !aside) return std::unexpected(std::move(aside.error()));
  }
  return default_store(now);
}

std::string changelists_text(const ChangelistStore& store) { return records::to_json_pretty(store); }

Result<void> save_changelists(const fs::path& root, std::string_view workspace_id, const ChangelistStore& store) {
  return replace_state_file(changelists_file_path(root, workspace_id), changelists_text(store), 0666);
}

std::timed_mutex& changelists_file_lock(const fs::path& root, std::string_view workspace_id) {
  static std::mutex guard;  // held only to look a lock up, never across file work
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;  // kept for the process's life
  // Normalising lets spellings such as "/w/./a" and "/w/a" share one mutex. Links are not
  // resolved, so a folder reached through a link gets a different one.
  const std::string key = changelists_file_path(root, workspace_id).lexically_normal().native();
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  // The reference outlives the guard because entries are never erased.
  return *slot;
}

Result<StateFileLock> lock_changelists(const fs::path& root, std::string_view workspace_id) {
  return StateFileLock::acquire(changelists_file_lock(root, workspace_id), workspace_folder(root));
}

// With "a" already in some changelist, the paths "a" and "b" add only "b", after the files the
// default list has. Paths are checked against the lists but not against each other, so the caller
// must pass each one once.
void add_unlisted_paths_to_default(std::vector<Changelist>& changelists, const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> listed;
  for (const Changelist& c : changelists) listed.insert(c.files.begin(), c.files.end());
  // Collected first, since the set holds views into the lists' own strings and growing a list may
  // move them. The set is no longer used by the time of the insert.
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (!listed.contains(path)) kept.push_back(path);
  }
  const auto target = std::find_if(changelists.begin(), changelists.end(),
                                   [](const Changelist& c) { return c.id == kDefaultChangelistId; });
  // Without a default changelist nothing is added; stores from the load functions have one.
  if (target == changelists.end()) return;
  target->files.insert(target->files.end(), kept.begin(), kept.end());
}

}  // namespace quarvell::workspace
