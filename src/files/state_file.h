// Shared steps of the workspace state files: reading one whole, and
// replacing one through "{name}.{pid}{suffix}" beside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/read_file.h"

namespace spdlog {
class logger;
}

namespace quarvell::files {

// The file's text, or none when it is missing or cannot be read. A file
// larger than `max_bytes`, more than a real one of its kind ever holds
// (planted, or damaged), is not read at all: it is logged and set aside
// (set_aside_state_file), so that no later reader pays for it either; when
// an update of the folder holds its lock at that moment, the next reader
// sets it aside. Readers take no lock: this one only looks, and moves
// the file under the folder's lock once it has seen it is still too large.
// `link`: whether a link standing at `path` is followed or read as no file
// (the client's own files, which a copied or planted folder may bring as links).
std::optional<std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           LinkAtPath link = LinkAtPath::Follow);

// For a read-change-write that starts afresh because `file` did not read
// as its record: whatever stands there (a damaged file, one we may not
// read, a link) is set aside first (set_aside_state_file), so the rewrite
// never destroys what could not be read. True when nothing is there or it
// was moved; false, logged, when it stays: the caller then writes nothing.
bool clear_unread_state_file(const std::filesystem::path& file);


spdlog::logger& files_log();

std::string shown(const std::filesystem::path& path);

}  // namespace quarvell::files
