// The workspace's own record of its check-outs, and the paths the user
// dismissed from the pending changes.
//
// Each workspace of a folder keeps the paths it checked out in
// `.quarvell/checkouts_{workspace id}.json`, a compact JSON array of
// strings; several workspaces may share a folder, so readers that ask
// "is this checked out here at all" unite every list of the folder.
// `dismissed.json` is the front end's list of dismissed paths, kept in the
// order and with the repetitions it sent.
//
//   save_checkouts(root, "ws-1", {"Content/A.uasset"}, {});
//   load_checkouts(root, "ws-1");      // {"Content/A.uasset"}
//   load_all_checkouts(root);          // every list of the folder
//
// Reading never fails: a missing, unreadable or malformed file reads as
// empty, and so does one larger than a real list holds (it is set aside:
// files/state_file.h). Writes go to a temporary file renamed into place,
// under one process-wide lock per kind of file and, for the check-out
// lists, the state folder's lock (StateFileLock), so a crash leaves the old
// or the new list and two updates of one list, in this process or another,
// never lose each other's paths. A failed write is the caller's error (the
// ledger keeps what the list is mended to); an update whose locks stay
// taken writes nothing and fails with workspace_busy().
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/state_folder.h"
#include "files/workspace_paths.h"

namespace quarvell::files {

using PathSet = std::set<std::string>;

// A check-out list names files of the repository that the user checked
// out, at most every file of it that the client lists (the server's list
// stops at 100,000): 16 MiB holds 100,000 paths of 160 bytes, far longer
// than a project's paths run. The dismissed paths are rows of the same
// list.
inline constexpr std::size_t kMaxCheckoutListBytes = std::size_t{16} << 20;
// Lists merged by load_all_checkouts: one per workspace sharing the
// folder, which is a handful at most.
inline constexpr std::size_t kMaxMergedCheckoutLists = 8;

PathSet load_checkouts(const std::filesystem::path& root, std::string_view workspace_id);

// As `load_checkouts`, but none when the list exists and cannot be read
// or parsed: for callers that must not act on a list they could not read
// (a missing list is an empty one).
std::optional<PathSet> read_checkouts(const std::filesystem::path& root, std::string_view workspace_id);

// The union of every "checkouts_*.json" of the root's `.quarvell` folder
// (temporary files of a write end in ".tmp" and are left out). Of more
// than kMaxMergedCheckoutLists lists, those merged are the list of
// `own_workspace_id` (when given) and the most recently changed others; the
// rest are left out and logged.
PathSet load_all_checkouts(const std::filesystem::path& root, std::string_view own_workspace_id = {});

// The check-outs of a workspace's folder: the paths its check-out lists
// name, all of them (a folder may hold several workspaces). A lock the
// user holds is this workspace's only where one of them names its path;
// any other lock of the user's was taken for a check-out in another
// workspace, which no command here takes over, ends without the user's
// agreement or counts as its own. Every command that meets one of the
// user's locks asks `held_elsewhere`, and nothing else.
class FolderCheckouts {
 public:
  // A workspace without a folder: no check-out is its.
  FolderCheckouts() = default;
  explicit FolderCheckouts(PathSet paths) : paths_(std::move(paths)) {}
  // load_all_checkouts(root, workspace_id); none for an empty root.
  static FolderCheckouts load(const std::filesystem::path& root, std::string_view workspace_id);

  [[nodiscard]] bool names(const std::string& path) const { return paths_.contains(path); }
  // Whether the user's lock on `path` (`own_lock`: the server names the
  // user as its holder) is held for another workspace.
  [[nodiscard]] bool held_elsewhere(const std::string& path, bool own_lock) const {
    return own_lock && !names(path);
  }
  [[nodiscard]] const PathSet& paths() const { return paths_; }

 private:
  PathSet paths_;
};

// Loads the list, adds `add`, then takes out `remove` (a path in both ends
// up absent) and writes it back, also when nothing changed. A list that
// exists but cannot be read is set aside first, or, when it cannot be
// moved, left as it is and nothing written (an error). The `.quarvell`
// folder is not created. The error when the list is not written.
Result<void> save_checkouts(const std::filesystem::path& root, std::string_view workspace_id,
                    const std::vector<std::string>& add, const std::vector<std::string>& remove);
// For tests: run before each check-out list is written; an error it gives
// stands for the write failing (a full disk, a rename refused). Unset (as
// everywhere but in tests): lists are written.
void set_checkout_list_write_seam(std::function<Result<void>()> seam);

// The paths an older client noted in `.quarvell/asked_checkouts_{id}.json`
// as asked of the server with no answer recorded: read once, when the
// workspace's lists are carried into the account's ledger. Read like a list
// (a missing or unreadable one is empty); a link in its place is no list.
PathSet load_asked_checkouts(const std::filesystem::path& root, std::string_view workspace_id);

// Sets aside every check-out list of the root's `.quarvell` folder (as
// "copied", core/state_folder.h): for a folder found to be a copy of
// another workspace, whose lists name that workspace's check-outs and none
// of this folder's. Done under the lists' locks, so no update of a list
// lands between. FileError when a list cannot be moved (the caller must
// not then take the folder for a workspace of its own), or
// workspace_busy().
Result<void> set_aside_copied_checkouts(const std::filesystem::path& root);

// Drops every given path from the `files` of every changelist (the
// Default one included); the others keep their order. Works on any list of
// changelist records with a `files` vector of texts.
template <class Changelists>
void remove_paths_from_changelists(Changelists& changelists, const std::vector<std::string>& paths) {
  const std::unordered_set<std::string_view> gone(paths.begin(), paths.end());
  for (auto& changelist : changelists) {
    std::erase_if(changelist.files, [&](const std::string& file) { return gone.contains(file); });
  }
}

// The dismissed paths as last saved; [] when the file is missing or not a
// JSON array of strings.
std::vector<std::string> load_dismissed(const std::filesystem::path& root);

// Replaces `dismissed.json` with `paths`, in the given order.
Result<void> save_dismissed(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace quarvell::files
