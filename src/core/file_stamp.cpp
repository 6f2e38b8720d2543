#include "core/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace quarvell {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool FileStamp::absent() const { return error == ENOENT || error == ENOTDIR; }

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat status {};
  FileStamp stamp;
  if (::lstat(path.c_str(), &status) != 0) {
    stamp.error = errno;
    return stamp;
  }
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.mode = status.st_mode;
  stamp.size = status.st_size;
  stamp.mtime_ns = nanoseconds(status.st_mtim);
  stamp.ctime_ns = nanoseconds(status.st_ctim);
  return stamp;
}

}  // namespace quarvell
