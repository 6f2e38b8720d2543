#include "core/state_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/replace_file.h"

namespace quarvell {

namespace fs = std::filesystem;

Result<void> open_own_folder(const fs::path& folder, FolderCreation creation) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT || creation == FolderCreation::Existing) return std::unexpected(file_error(errno));
    // Another run may make it at the same moment; what stands there then is
    // examined like any folder found.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(file_error(errno));
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(file_error(errno));
  }
  if (S_ISLNK(info.st_mode))
    return std::unexpected(file_error_text(folder.string() + " is a symbolic link, not a folder"));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(file_error_text(folder.string() + " is not a folder"));
  return {};
}

Result<fs::path> open_state_folder(const fs::path& root, FolderCreation creation) {
  fs::path folder = root / kStateFolderName;
  if (auto opened = open_own_folder(folder, creation); !opened) return std::unexpected(std::move(opened.error()));
  return folder;
}

Result<void> replace_state_file(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
  if (auto folder = open_own_folder(target.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  return replace_file(target, contents, ReplaceOptions{.mode = mode, .exact = false});
}

}  // namespace quarvell
