// Whole-file reads and writes of the small state files of a workspace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::workspace {

// The file's text. FileError with the system's text when it cannot be
// opened or read, and "stream did not contain valid UTF-8" when it is not
// UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces a file of the workspace's state folder through a temporary beside
// it, named after the target, the process and a counter of this process (so
// two writers of one file in this process never share a temporary); `mode`
// before the umask. A folder that is a link or missing is refused (see
// core/state_folder.h).
Result<void> replace_whole_file(const std::filesystem::path& target, std::string_view contents, mode_t mode);

}  // namespace quarvell::workspace
