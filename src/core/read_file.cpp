/*
 * Opens and reads regular files, with failures handed back as error codes. read_whole_file goes
 * through open_regular_file to open_regular_file_at, which checks the kind of file on the open
 * descriptor and fills the stat whose size is then held against the bound. A descriptor returned
 * by the open functions is the caller's to close, while read_whole_file closes its own on each way
 * out.
 */
#include "core/read_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quarvell {

namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file (a named pipe, socket or device)"; }
};

}  // namespace

std::vector<std::string> names_in_folder(int folder) {
  std::vector<std::string> names;
  // Opening "." anew gives a descriptor that can be listed even when `folder` is O_PATH only, and
  // leaves the caller's own open when closedir closes this one.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  // fdopendir takes the descriptor over only when it succeeds, so a failure leaves it to be closed
  // here.
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::error_code not_a_regular_file() {
  // Error categories compare by address, so one static object is needed for two of these errors to
  // be equal. The value is 1 because an error_code of 0 tests as no error.
  static const FileKindCategory category;
  return {1, category};
}

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, struct stat& info,
                                                      LinkAtPath link) {
  return open_regular_file_at(AT_FDCWD, path, info, link);
}

std::expected<int, std::error_code> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                         struct stat& info, LinkAtPath link) {
  auto failure = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  const int fd = ::openat(folder, name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link == LinkAtPath::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return failure(errno);
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  // The check is on the descriptor rather than the path, so what was checked is what gets read,
  // even if the name is given to another file meanwhile.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return failure(EISDIR);
    return std::unexpected(not_a_regular_file());
  }
  return fd;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  return read_whole_file(path, max_bytes, LinkAtPath::Follow);
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                            LinkAtPath link) {
  auto failure = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  struct stat st {};
  const auto opened = open_regular_file(path, st, link);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // One larger than the bound already is refused unread.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return failure(EFBIG);
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    // The file may have grown since fstat, so the bound is checked again before each append. With
    // a bound of 100 and a size of 90 at the open, a first read of 120 bytes fails with EFBIG;
    // exactly 100 bytes pass.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return failure(EFBIG);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace quarvell
