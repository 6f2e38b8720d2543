// Repositories and workspace tabs: the server's repository list, opening a
// workspace folder, the open tabs across accounts (switch, close, rename,
// select), restoring the saved tabs after a sign-in, and deleting a
// workspace from the disk.
//
//   auto tabs = get_open_tabs(*handle);                 // {"tabs":[..],"active_tab_id":..,"active_account":..}
//   auto repo = open_repository(*handle, "/work/game"); // the workspace record
//   auto asked = delete_workspace_at_risk(*handle, id);          // what deleting it loses, stamped
//   auto warning = delete_workspace(*handle, &watcher, id, consent_of(paths, stamps));  // null or a warning text
//
// Every command answers JSON text or the command error. A token is only
// ever sent to the server of the account it belongs to: where a workspace
// names another server, the call goes out without one (or is refused) rather
// than handing the active account's token to that server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/workspace_session.h"
#include "core/error.h"
#include "records/record.h"
#include "state/app_state.h"

namespace quarvell::watcher {
class FileWatcherState;
}

namespace quarvell::commands {

Result<std::string> list_repositories(state::SharedAppState& state);
Result<std::string> get_open_tabs(state::SharedAppState& state);
Result<std::string> get_repository(state::SharedAppState& state);
Result<std::string> switch_repository(state::SharedAppState& state, std::string_view workspace_id);
// Closes the tab (the target, see state::WorkspaceTarget, when none is
// named); always null.
Result<std::string> close_repository(state::SharedAppState& state, const std::optional<std::string>& workspace_id,
                                     const state::WorkspaceTarget& target = {});
Result<std::string> rename_workspace(state::SharedAppState& state, std::string_view workspace_id,
                                     std::string_view new_name);
// Records a workspace for a server repository and makes it current: the
// known workspace of a folder bound to that repository of the default server
// when there is one, else a new workspace id.
Result<std::string> select_repository(state::SharedAppState& state, std::string_view repo_id,
                                      std::string_view repo_name, const std::optional<std::string>& workspace_name);
// `local_path` is checked and kept as `workspace_root` gives it.
Result<std::string> open_repository(state::SharedAppState& state, std::string_view local_path);
// Never fails: every failure on the way is absorbed where it happens.
Result<std::string> restore_open_tabs(state::SharedAppState& state);
// A file whose work is not checked in, which deleting its workspace loses:
// new (no baseline), edited (its copy is not its baseline's), checked out
// (the workspace holds its lock), as `what` says ("checked out, edited").
struct UnsentWork {
  std::string path;
  std::string what;
  bool operator==(const UnsentWork&) const = default;
};

// The question asked before a workspace is deleted: a question of consent
// (ConsentQuestion: the paths, each with the stamp of what stood there when
// it was looked at), and what each holds.
struct DeletionQuestion {
  std::vector<std::string> paths;
  std::vector<StampedPath> stamps;
  std::vector<UnsentWork> work;
  bool operator==(const DeletionQuestion&) const = default;
};

// What deleting workspace `workspace_id` (open or known) would lose, as
// JSON DeletionQuestion, from one look at its folder now: every file whose
// work is not checked in (new or edited, the ignore rules applied as the
// file list applies them), and every file the account's ledger says the
// workspace holds checked out (its folder's own list when the account is
// not signed in), in the order of their paths. A folder that is a link
// loses no file (only the link goes); one that is missing or empty, none.
// Refused as delete_workspace refuses the folder.
Result<std::string> delete_workspace_at_risk(state::SharedAppState& state, std::string_view workspace_id);

// Deletes workspace `workspace_id` (open or known): its folder, its locks
// given back, its entry in the ledger and the settings. `shown` is the
// user's answer to the question (consent_of the question's paths and
// stamps); a caller that showed nothing passes none. `watcher` may be null
// (nothing watched). A recorded folder that `workspace_root` refuses is
// not touched.
//
// It carries what its question showed and looks again when it deletes:
// alone in the workspace (no check-in, and its transfers called off and
// waited for: none starts while it runs), it looks at the folder as the
// question does; anything not checked in that `shown` does not name with
// the stamp it has now (new, edited or saved again since, checked out)
// refuses it (UnshownWork, naming them) before anything is given back or
// removed. Each file then goes only while it is what that look found; one
// saved or made since stays, and refuses the rest of the deletion the same
// way. Its locks are given back only once its files are gone, the state
// folder goes last, then the folder itself (one filled again meanwhile gets
// its state folder back), and only then the ledger's and the settings'
// entries: a deletion that fails or is killed at any point leaves a
// workspace (its state folder there, and every lock while its files are),
// an empty folder or none, and the next deletion of it finishes.
Result<std::string> delete_workspace(state::SharedAppState& state, watcher::FileWatcherState* watcher,
                                     std::string_view workspace_id, const Consent& shown = {});

// How long a deletion waits for the transfers it called off to stop before
// it is refused; tests shorten it.
inline constexpr std::chrono::milliseconds kDeletionTransferWait{10000};
void set_deletion_transfer_wait(std::chrono::milliseconds wait);

// Where a test stops a deletion: once the user's files are gone (the state
// folder still there), once the state folder is gone (the folder still
// there, empty), and once the folder is gone (the ledger and the settings
// not yet told). Unset (as everywhere but in tests): nothing is called.
enum class DeletionStep : std::uint8_t { FilesRemoved, StateFolderRemoved, FolderRemoved };
void set_deletion_seam(std::function<void(DeletionStep)> seam);

// Removes `root` and everything below it, giving files without any write
// permission an owner write bit first. A root that is a symbolic link,
// also when written "L/" or "L/.", is removed as a link; the folder it
// names, and the modes of its files, stay as they were.
Result<void> remove_workspace_tree(const std::filesystem::path& root);

// Writes the default ignore rules to root/.quarvellignore when nothing is
// there (a failure is dropped: the defaults apply anyway when the file is
// missing). True when the file was written.
bool write_default_ignore_if_missing(const std::filesystem::path& root);

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::UnsentWork> {
  static constexpr std::string_view name = "UnsentWork";
  using R = commands::UnsentWork;
  static auto fields() { return std::tuple{field("path", &R::path), field("what", &R::what)}; }
};
template <>
struct RecordDef<commands::DeletionQuestion> {
  static constexpr std::string_view name = "DeletionQuestion";
  using R = commands::DeletionQuestion;
  static auto fields() {
    return std::tuple{field("paths", &R::paths), field("stamps", &R::stamps), field("work", &R::work)};
  }
};
}  // namespace quarvell::records
