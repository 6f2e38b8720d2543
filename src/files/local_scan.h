// The walk of a workspace that finds its files, the ignore rules applied.
//
//   std::vector<std::string> paths = scan_local_files(root);
//   std::vector<LocalFile> files = scan_local_tree(root, ScanDetail::WithMetadata);
//
// Symbolic links are not followed (the root itself is); a link to a folder
// is left out and not walked. ".git" and ".quarvell" folders are skipped at
// any depth; the build and IDE folders (".vs", ".idea", ".vscode", "Saved",
// "Build", "Binaries", "Intermediate", "DerivedDataCache") only when the
// rules ignore a file inside them ("{folder}/dummy"), so an ignore file
// that keeps one of them keeps its contents. The ignore file
// ".quarvellignore", relative paths that begin with ".git" (".gitignore", a
// top-level ".github" folder) and ignored paths are left out; names that
// only begin like the state folder (".quarvell-tools/x.txt") are not.
// Entries that cannot be read are skipped. Folders are walked in parallel, so the order of the
// result is not defined: callers sort.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ignore/ignore_rules.h"

namespace quarvell::files {

struct FileMetadata {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  mode_t mode = 0;
  // What a baseline also tells a file by (files/snapshots.h).
  struct timespec ctime {};
  ino_t inode = 0;
};

// What the scan keeps of a file's status.
FileMetadata metadata_of(const struct stat& status);

struct LocalFile {
  std::string path;                     // relative, "/" separators, UTF-8
  std::optional<FileMetadata> metadata;  // links followed; none when unreadable
};

enum class ScanDetail : std::uint8_t { PathsOnly, WithMetadata };

// With the rules given; `load_ignore(root)` otherwise.
std::vector<LocalFile> scan_local_tree(const std::filesystem::path& root, const ignore::IgnoreRules& rules,
                                       ScanDetail detail);
std::vector<LocalFile> scan_local_tree(const std::filesystem::path& root, ScanDetail detail);

std::vector<std::string> scan_local_files(const std::filesystem::path& root);

}  // namespace quarvell::files
