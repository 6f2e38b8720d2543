#include "core/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "core/leftovers.h"

namespace quarvell {
namespace fs = std::filesystem;

int open_new_file(const fs::path& path, mode_t mode, int access) { return open_new_file_at(AT_FDCWD, path, mode, access); }

int open_new_file_at(int folder, const fs::path& name, mode_t mode, int access) {
  const int flags = access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::openat(folder, name.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of a process that was killed mid-write (process ids come
    // back), or a link: the name is ours to take, and unlink never follows
    // a link. O_EXCL on the second try still refuses whatever may be planted
    // there in between.
    ::unlinkat(folder, name.c_str(), 0);
    fd = ::openat(folder, name.c_str(), flags, mode);
  }
  return fd;
}

int write_fully(int fd, std::string_view contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing written for a count above 0 would repeat for ever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<void> replace_file(const fs::path& target, const fs::path& temporary, std::string_view contents,
                          ReplaceOptions options) {
  const int fd = open_new_file(temporary, options.mode);
  if (fd < 0) return std::unexpected(file_error(errno));
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(file_error(err));
  };
  if (options.exact && ::fchmod(fd, options.mode) != 0) return fail(errno);
  if (const int err = write_fully(fd, contents); err != 0) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(file_error(err));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(file_error(err));
  }
  // The rename is visible already; a failed folder flush loses nothing more.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

fs::path temporary_beside(const fs::path& target) {
  static std::atomic<std::uint64_t> sequence{0};
  fs::path temporary = target;
  temporary += ".tmp-" + run_id() + "-" + std::to_string(sequence.fetch_add(1));
  return temporary;
}

Result<void> replace_file(const fs::path& target, std::string_view contents, ReplaceOptions options) {
  note_run_place(target.parent_path());
  return replace_file(target, temporary_beside(target), contents, options);
}

}  // namespace quarvell
