// The changelists of one workspace: `.quarvell/changelists_{workspace id}.json`,
// a pretty-printed JSON store. Changelist 0, "Default", is always there after
// loading; checked-out paths that no changelist lists land in it.
//
//   auto store = load_changelists(root, workspace_id);   // never fails
//   add_unlisted_paths_to_default(store.changelists, newly_locked);
//   (void)save_changelists(root, workspace_id, store);   // callers may ignore a failure
//
// A store that cannot be read (missing, not UTF-8, not a valid store,
// larger than a real one) loads as the default store; saving goes through
// a temporary and a rename, so a crash never leaves a truncated file
// behind that would load as an empty store and lose every changelist at
// the next save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/state_folder.h"
#include "records/date_time.h"
#include "records/record.h"
#include "records/repository_records.h"
#include "workspace/workspace_config.h"

namespace quarvell::workspace {

struct ChangelistStore {
  std::uint32_t version = 1;
  std::uint32_t next_id = 1;
  std::vector<records::Changelist> changelists;
  bool operator==(const ChangelistStore&) const = default;
};

}  // namespace quarvell::workspace

template <>
struct quarvell::records::RecordDef<quarvell::workspace::ChangelistStore> {
  static constexpr std::string_view name = "ChangelistStore";
  static auto fields() {
    using S = quarvell::workspace::ChangelistStore;
    return std::tuple{field("version", &S::version), field("next_id", &S::next_id),
                      field("changelists", &S::changelists)};
  }
};

namespace quarvell::workspace {

// The changelists sort the paths of the workspace's check-out list (files/
// checkouts.h: 16 MiB at most), each path once, written with a dozen bytes
// of layout around it, beside their names and descriptions.
inline constexpr std::size_t kMaxChangelistsBytes = std::size_t{32} << 20;

inline constexpr std::uint32_t kDefaultChangelistId = 0;
inline constexpr std::string_view kDefaultChangelistName = "Default";

// root/.quarvell/changelists_{workspace_id}.json
std::filesystem::path changelists_file_path(const std::filesystem::path& root, std::string_view workspace_id);

// "2025-03-01T10:00:00.123456+00:00": UTC, a fraction of 3, 6 or 9 digits
// only when there is one.
std::string changelist_time_text(const records::DateTime& at);
records::DateTime now_utc();

records::Changelist default_changelist(const records::DateTime& created);
ChangelistStore default_store(const records::DateTime& created);

// The store in the file, with a Default made at `now` put in front when it
// has none; the default store when the file cannot be read as one.
ChangelistStore load_changelists(const std::filesystem::path& root, std::string_view workspace_id,
                                 const records::DateTime& now = now_utc());
// The same from text already read.
ChangelistStore parse_changelists(std::string_view text, const records::DateTime& now = now_utc());
// `load_changelists` before the store is rewritten: a file that is there
// but cannot be read as a store is first moved aside, so that what it held
// is not lost with the rewrite; when it cannot be moved, the FileError of
// that move (and nothing may be written).
Result<ChangelistStore> load_changelists_to_edit(const std::filesystem::path& root, std::string_view workspace_id,
                                                 const records::DateTime& now = now_utc());

// The store's text: two spaces per level, no line break at the end.
std::string changelists_text(const ChangelistStore& store);

// Writes the store through a temporary and a rename (FileError on failure;
// a missing `.quarvell` folder is not created).
Result<void> save_changelists(const std::filesystem::path& root, std::string_view workspace_id,
                              const ChangelistStore& store);

// Loads, changes and saves the store while holding the store's locks
// (lock_changelists), so two updates of one workspace's changelists never
// lose each other's change. `change` returns what the caller answers with;
// the save's outcome is dropped, as with `save_changelists`' other callers.
// Fails, changing nothing, when the locks stay taken (workspace_busy()) or
// an unreadable store cannot be set aside. `change` must not take the
// application state's lock, and callers do not hold it here: commands copy
// what they need from the state and let it go before the store's file
// work, so no other command waits on that work.
template <class Change>
auto update_changelists(const std::filesystem::path& root, std::string_view workspace_id, Change change)
    -> Result<decltype(change(std::declval<ChangelistStore&>()))>;

// The lock of one store file, for the whole process.
std::timed_mutex& changelists_file_lock(const std::filesystem::path& root, std::string_view workspace_id);

// Held for one read-change-replace of a workspace's store: this process's
// lock of the file, then the state folder's against another client
// process working in the same folder (StateFileLock).
[[nodiscard]] Result<StateFileLock> lock_changelists(const std::filesystem::path& root,
                                                     std::string_view workspace_id);

// Appends to the first changelist with id 0 every given path that no
// changelist lists yet, in order (a path given twice is kept twice); drops
// them when there is no such changelist.
void add_unlisted_paths_to_default(std::vector<records::Changelist>& changelists,
                                   const std::vector<std::string>& paths);

template <class Change>
auto update_changelists(const std::filesystem::path& root, std::string_view workspace_id, Change change)
    -> Result<decltype(change(std::declval<ChangelistStore&>()))> {
  auto lock = lock_changelists(root, workspace_id);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto store = load_changelists_to_edit(root, workspace_id);
  if (!store) return std::unexpected(std::move(store.error()));
  auto answer = change(*store);
  (void)save_changelists(root, workspace_id, *store);
  return answer;
}

}  // namespace quarvell::workspace
