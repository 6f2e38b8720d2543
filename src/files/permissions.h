// The permission passes: working files are read-only unless checked out.
//
//   checkout_chmod(root, held);        // owner write bit 0o200 added
//   checkout_chmod_anew(root, held);   // the same, set even where the file had it
//   revert_chmod(root, paths);         // all write bits 0o222 cleared
//   post_commit_chmod(root, committed);
//
// Each treats its paths in parallel, links followed. A path that leaves the
// root is logged and skipped, a missing file skipped silently, a failed
// change logged; the pass itself never fails. The caller blocks until it
// is done. Each pass reports the mode changes it made on a file's own
// descriptor, so that a baseline the file still matched just before its
// change can follow it (the change moves the change time, not the bytes).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_stamp.h"

namespace quarvell::files {

// One file's mode as the pass found it and left it, both stamps taken on
// the descriptor the change was made through (equal when the mode already
// was the one wanted and the pass left it as it was).
struct ModeChange {
  std::string path;
  FileStamp before;
  FileStamp after;
};

std::vector<ModeChange> checkout_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);
// The check-out's own pass: the mode is set even on a file that already has
// the owner's write bit, so that its change time moves and a step that
// stamped the file before (a sync about to put a read-only copy in its
// place) finds it changed.
std::vector<ModeChange> checkout_chmod_anew(const std::filesystem::path& root, const std::vector<std::string>& paths);
std::vector<ModeChange> revert_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);
std::vector<ModeChange> post_commit_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);

// Runs a pass and moves along the baselines of the files it changed that
// still were what their baselines describe (those loaded before the pass:
// nothing is read of the disk after it). Any other file keeps its baseline
// as it was: an edit made before a check-out or a revert stays an edit. A
// pass that could not run at all (it threw) is the error.
using PermissionPass = std::vector<ModeChange> (*)(const std::filesystem::path&, const std::vector<std::string>&);
Result<void> permission_pass(PermissionPass pass, const std::filesystem::path& root,
                             const std::vector<std::string>& paths);

}  // namespace quarvell::files
