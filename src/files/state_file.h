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


spdlog::logger& files_log();

std::string shown(const std::filesystem::path& path);

}  // namespace quarvell::files
