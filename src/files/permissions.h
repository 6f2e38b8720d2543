// The permission passes: working files are read-only unless checked out.
//
//   checkout_chmod(root, held);        // owner write bit 0o200 added
//   revert_chmod(root, paths);         // all write bits 0o222 cleared
//   post_commit_chmod(root, committed);
//
// Each treats its paths in parallel, links followed. A path that leaves the
// root is logged and skipped, a missing file skipped silently, a failed
// change logged; the pass itself never fails. The caller blocks until it
// is done.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarvell::files {

void checkout_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);
void revert_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);
void post_commit_chmod(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace quarvell::files
