// Reading a whole small file (settings, the shell profile) without the
// stream library, whose file buffer throws on a read error (for example
// when the path names a folder) and would end the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace quarvell::app {

// The file's bytes; none when nothing is at the path; the error when
// something is there but cannot be opened or read (a folder, no permission).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace quarvell::app
