// Shared steps of the workspace state files: reading one whole, and
// replacing one through "{name}.{pid}{suffix}" beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace spdlog {
class logger;
}

namespace quarvell::files {

// The file's text, or none when it is missing or cannot be read.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// For a read-change-write that starts afresh because `file` did not read
// as its record: whatever stands there (a damaged file, one we may not
// read, a link) is set aside first (set_aside_state_file), so the rewrite
// never destroys what could not be read. True when nothing is there or it
// was moved; false, logged, when it stays: the caller then writes nothing.
bool clear_unread_state_file(const std::filesystem::path& file);


spdlog::logger& files_log();

std::string shown(const std::filesystem::path& path);

}  // namespace quarvell::files
