#include "core/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quarvell {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool FileStamp::absent() const { return error == ENOENT || error == ENOTDIR; }

FileStamp stamp_of(const std::filesystem::path& path) { return stamp_at(AT_FDCWD, path.c_str()); }

FileStamp stamp_at(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    FileStamp stamp;
    stamp.error = errno;
    return stamp;
  }
  return stamp_from(status);
}

FileStamp stamp_from(const struct stat& status) {
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.mode = status.st_mode;
  stamp.size = status.st_size;
  stamp.mtime_ns = nanoseconds(status.st_mtim);
  stamp.ctime_ns = nanoseconds(status.st_ctim);
  return stamp;
}

}  // namespace quarvell
