// Reading a whole small file (state files, ignore files, descriptors) with
// the operating system's error when it cannot be read: a missing file, a
// folder or anything else but a regular file in its place, a read error, or
// more than `max_bytes` bytes (EFBIG; a file that large is not read at all).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quarvell {

inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;
// An engine descriptor (a project's `.uproject`, a plug-in's `.uplugin`) is
// a JSON file of a few kilobytes; one larger than this is refused unread,
// since parsing it whole would take seconds and gigabytes.
inline constexpr std::size_t kMaxDescriptorBytes = std::size_t{4} << 20;

enum class LinkAtPath { Follow, Refuse };
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kMaxStateFileBytes);
// The same, with a link standing at `path` refused (ELOOP) when `link` says so.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                            LinkAtPath link);

// Opens a file for reading (close-on-exec) only when it is a regular file,
// and fills `info`. The open itself never waits: a named pipe would hold it
// until some other program opened the pipe for writing, and a read of a
// pipe, socket or device may wait for ever. A folder fails with EISDIR,
// anything else that is no regular file with `not_a_regular_file()`. With
// `LinkAtPath::Refuse`, a link standing at `path` fails (ELOOP) rather than
// being followed: for the client's own files, which a copied folder may
// bring as links.
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, struct stat& info,
                                                      LinkAtPath link = LinkAtPath::Follow);
// The same for `name` in the folder open at `folder` (AT_FDCWD: the current
// one), so that a folder swapped for a link since it was opened is not
// followed.
std::expected<int, std::error_code> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                         struct stat& info, LinkAtPath link = LinkAtPath::Follow);

// The names in the folder open at `folder` (an O_PATH descriptor will do),
// "." and ".." left out; none when it cannot be listed.
std::vector<std::string> names_in_folder(int folder);

// The error of a named pipe, socket or device where a file was expected.
std::error_code not_a_regular_file();

}  // namespace quarvell
