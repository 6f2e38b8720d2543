#include "commands/changelists.h"

#include <algorithm>
#include <unordered_set>

#include "commands/helpers.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "workspace/changelist_store.h"

namespace quarvell::commands {
namespace {

using records::Changelist;
using workspace::ChangelistStore;

// Runs `change` on the current workspace's store under the file's locks,
// then saves; the store is written also when nothing changed, so a missing
// or unreadable file becomes a valid one. An edit that could not be saved
// fails: the page must not show what is not kept. Locks that stay taken
// (another program working in the workspace) fail the command before
// anything is read. The state's lock is held only to copy the workspace
// out: every other command would wait for it while a large store is read,
// edited and written.
template <class Change>
Result<std::string> with_store(state::SharedAppState& shared, const state::WorkspaceTarget& bound, Change change,
                               bool edits = true) {
  auto workspace = [&] {
    auto s = shared.read();
    return current_repository(*s, bound);
  }();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const auto& [root, workspace_id] = *workspace;
  QUARVELL_TRY(const StateFileLock lock, workspace::lock_changelists(root, workspace_id));
  QUARVELL_TRY(ChangelistStore store, workspace::load_changelists_to_edit(root, workspace_id));
  Result<std::string> answer = change(store, root, workspace_id);
  auto saved = workspace::save_changelists(root, workspace_id, store);
  if (!saved && edits && answer) return std::unexpected(std::move(saved.error()));
  return answer;
}

Changelist* first_with_id(ChangelistStore& store, std::uint32_t id) {
  const auto it = std::find_if(store.changelists.begin(), store.changelists.end(),
                               [&](const Changelist& c) { return c.id == id; });
  return it == store.changelists.end() ? nullptr : &*it;
}

// A changelist the page names by an id that no changelist has (deleted by
// another window or client meanwhile): an edit of it would change nothing,
// or leave checked-out files in no changelist at all, while answering ok.
// The workspace's own store refuses it, not the server.
AppError no_such_changelist(std::uint32_t id) {
  return config_error("Changelist " + std::to_string(id) + " not found");
}

// A name fits a row of the list, a description a long note; a store of many
// changelists then stays far below what it may grow to and still be read.
constexpr std::size_t kMaxNameCharacters = 256;
constexpr std::size_t kMaxDescriptionBytes = std::size_t{64} << 10;

Result<void> check_texts(std::string_view name, std::string_view description) {
  // Characters: the bytes that start one (the page's text is UTF-8).
  const auto characters = std::count_if(name.begin(), name.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (static_cast<std::size_t>(characters) > kMaxNameCharacters)
    return std::unexpected(config_error("Changelist name is longer than 256 characters"));
  if (description.size() > kMaxDescriptionBytes)
    return std::unexpected(config_error("Changelist description is longer than 64 KiB"));
  return {};
}

// Appends each of `paths` that `files` does not hold yet, in order, once.
void append_missing(std::vector<std::string>& files, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> listed(files.begin(), files.end());
  for (const std::string& path : paths) {
    if (listed.insert(path).second) files.push_back(path);
  }
}

}  // namespace

Result<std::string> get_changelists(state::SharedAppState& shared, const state::WorkspaceTarget& bound) {
  const auto listed = [](ChangelistStore& store, const std::filesystem::path& root, const std::string& id) {
    // A check-out list that exists but cannot be read says nothing about
    // what is checked out: the changelists keep their paths rather than
    // being emptied for good.
    if (const auto checked_out = files::read_checkouts(root, id)) {
      for (Changelist& c : store.changelists) {
        std::erase_if(c.files, [&](const std::string& path) { return !checked_out->contains(path); });
      }
    }
    return Result<std::string>(records::to_json(store.changelists));
  };
  return with_store(shared, bound, listed, false);
}

Result<std::string> create_changelist(state::SharedAppState& shared, std::string_view name,
                                      std::string_view description, const state::WorkspaceTarget& bound) {
  QUARVELL_TRY_VOID(check_texts(name, description));
  return with_store(shared, bound, [&](ChangelistStore& store, const auto&, const auto&) {
    const std::uint32_t id = store.next_id++;
    store.changelists.push_back(Changelist{id, std::string(name), std::string(description), {},
                                           workspace::changelist_time_text(workspace::now_utc())});
    return Result<std::string>(std::to_string(id));
  });
}

Result<std::string> rename_changelist(state::SharedAppState& shared, std::uint32_t changelist_id,
                                      std::string_view name, std::string_view description,
                                      const state::WorkspaceTarget& bound) {
  QUARVELL_TRY_VOID(check_texts(name, description));
  return with_store(shared, bound, [&](ChangelistStore& store, const auto&, const auto&) -> Result<std::string> {
    Changelist* target = first_with_id(store, changelist_id);
    if (target == nullptr) return std::unexpected(no_such_changelist(changelist_id));
    // Default keeps its name; its description may change.
    if (target->id != workspace::kDefaultChangelistId) target->name = std::string(name);
    target->description = std::string(description);
    return std::string("null");
  });
}

Result<std::string> delete_changelist(state::SharedAppState& shared, std::uint32_t changelist_id,
                                      const state::WorkspaceTarget& bound) {
  if (changelist_id == workspace::kDefaultChangelistId) {
    return std::unexpected(server_error("Cannot delete Default changelist"));
  }
  return with_store(shared, bound, [&](ChangelistStore& store, const auto&, const auto&) -> Result<std::string> {
    const Changelist* gone = first_with_id(store, changelist_id);
    if (gone == nullptr) return std::unexpected(no_such_changelist(changelist_id));
    const std::vector<std::string> moved = gone->files;
    if (Changelist* fallback = first_with_id(store, workspace::kDefaultChangelistId)) {
      append_missing(fallback->files, moved);
    }
    std::erase_if(store.changelists, [&](const Changelist& c) { return c.id == changelist_id; });
    return std::string("null");
  });
}

Result<std::string> move_files_to_changelist(state::SharedAppState& shared, const std::vector<std::string>& paths,
                                             std::uint32_t changelist_id, const state::WorkspaceTarget& bound) {
  return with_store(shared, bound, [&](ChangelistStore& store, const auto&, const auto&) -> Result<std::string> {
    // Looked up first: the paths leave their lists only for one that exists.
    Changelist* target = first_with_id(store, changelist_id);
    if (target == nullptr) return std::unexpected(no_such_changelist(changelist_id));
    files::remove_paths_from_changelists(store.changelists, paths);
    append_missing(target->files, paths);
    return std::string("null");
  });
}

Result<void> file_paths_under_default(const std::filesystem::path& root, const std::string& workspace_id,
                                      const std::vector<std::string>& paths) {
  QUARVELL_TRY_VOID(workspace::update_changelists(root, workspace_id, [&](ChangelistStore& store) {
    workspace::add_unlisted_paths_to_default(store.changelists, paths);
    return true;
  }));
  return {};
}

Result<void> drop_paths_from_changelists(const std::filesystem::path& root, const std::string& workspace_id,
                                         const std::vector<std::string>& paths) {
  QUARVELL_TRY_VOID(workspace::update_changelists(root, workspace_id, [&](ChangelistStore& store) {
    files::remove_paths_from_changelists(store.changelists, paths);
    return true;
  }));
  return {};
}

}  // namespace quarvell::commands
