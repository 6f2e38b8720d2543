/*
 * Reads a whole file into memory in 16 KiB blocks, keeping apart a file that does not exist (an
 * empty optional), an empty file (an empty string) and a failure (an error).
 */
#include "main/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarvell::app {

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(file_error(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(file_error(err));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace quarvell::app
