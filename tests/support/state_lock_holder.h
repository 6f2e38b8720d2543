// Another program holding a workspace's state lock, for the tests of the
// commands that wait for it: an exclusive lock through an open of its own
// (another open conflicts with it even within this process), held until
// `release()` or the end of the holder, so that a test whose command waits
// on can let it go and fail instead of hanging.
//
//   StateLockHolder other(root / ".quarvell", StateLockHolder::Kind::LockFile);
//   auto answer = run(...);   // answers "the workspace is in use ..."
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "core/state_folder.h"

namespace quarvell::testing {

class StateLockHolder {
 public:
  enum class Kind {
    LockFile,  // a client program of the same user: the folder's lock file
    Folder,    // any account that may read the folder: the folder itself
  };

  StateLockHolder(const std::filesystem::path& folder, Kind kind) {
    fd_ = kind == Kind::LockFile ? ::open((folder / kStateLockFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)
                                 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), folder.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::system_error(errno, std::generic_category(), "flock");
  }
  ~StateLockHolder() { release(); }
  StateLockHolder(const StateLockHolder&) = delete;
  StateLockHolder& operator=(const StateLockHolder&) = delete;

  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// How many open descriptions of `file` this process holds (its entries in
// /proc/self/fd): with a StateLockHolder holding a workspace's lock file,
// a second one is a command of this process waiting for that lock.
inline std::size_t descriptors_open_on(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(file, ec);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error) == wanted) ++count;
  }
  return count;
}

// The bound of the waits for those locks, shortened while it lives.
struct ShortStateLockWait {
  explicit ShortStateLockWait(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    set_state_lock_wait(wait);
  }
  ~ShortStateLockWait() { set_state_lock_wait(kStateLockWait); }
  ShortStateLockWait(const ShortStateLockWait&) = delete;
  ShortStateLockWait& operator=(const ShortStateLockWait&) = delete;
};

}  // namespace quarvell::testing
