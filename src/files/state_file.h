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

// `target` with its file name followed by "." and the process id and
// `suffix` ("snapshots.json.4242.qrtmp").
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix);

// Writes `text` to the temporary path and renames it over `target`, a file
// of the state folder; on failure nothing but the old `target` remains. A
// folder that is a link or missing is refused (see core/state_folder.h).
Result<void> replace_state_file(const std::filesystem::path& target, std::string_view suffix, std::string_view text);

spdlog::logger& files_log();

std::string shown(const std::filesystem::path& path);

}  // namespace quarvell::files
