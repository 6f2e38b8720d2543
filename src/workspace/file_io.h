// Whole-file reads and writes of the small state files of a workspace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::workspace {

// The file's text. FileError with the system's text when it cannot be
// opened or read (also when it holds more than `max_bytes`), and "stream
// did not contain valid UTF-8" when it is not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quarvell::workspace
