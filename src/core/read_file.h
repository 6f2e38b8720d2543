// Reading a whole small file (state files, ignore files, descriptors) with
// the operating system's error when it cannot be read: a missing file, a
// folder in its place, a read error, or more than `max_bytes` bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarvell {

inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kMaxStateFileBytes);

}  // namespace quarvell
