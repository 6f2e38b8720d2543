#include "core/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/leftovers.h"
#include "core/replace_file.h"
#include "core/text.h"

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

std::string state_owner_text(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return {};
  return utf8_lossy(canonical.native());
}

bool names_state_owner(std::string_view named, const fs::path& folder) {
  return !named.empty() && named == state_owner_text(folder);
}

Result<void> move_aside_entry(const fs::path& entry) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp_text[32];
  const std::size_t stamp_size = std::strftime(stamp_text, sizeof stamp_text, "%Y%m%dT%H%M%SZ", &utc);
  const std::string stamp(stamp_text, stamp_size);
  const auto taken = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  fs::path aside = entry;
  aside += ".unreadable-" + stamp;
  for (int n = 2; taken(aside); ++n) {
    aside = entry;
    aside += ".unreadable-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(entry.c_str(), aside.c_str()) != 0) return std::unexpected(file_error(errno));
  return {};
}

Result<void> set_aside_state_file(const fs::path& file) {
  if (auto folder = open_own_folder(file.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  return move_aside_entry(file);
}

StateFolderLock::StateFolderLock(const fs::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return;
  int locked = 0;
  while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

StateFolderLock::~StateFolderLock() {
  // Closing the folder releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> replace_state_file(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
  if (auto folder = open_own_folder(target.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  // What a run killed mid-write left here is nobody's now: its record in
  // the user's settings names this folder and its id the temporary.
  remove_leftovers(target.parent_path(), temporary_owner);
  return replace_file(target, contents, ReplaceOptions{.mode = mode, .exact = false});
}

}  // namespace quarvell
