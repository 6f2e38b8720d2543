#include "workspace/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/replace_file.h"
#include "records/repository_records.h"

namespace quarvell::workspace {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(file_error(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!records::is_valid_utf8(text)) {
    return std::unexpected(file_error_text("stream did not contain valid UTF-8"));
  }
  return text;
}

Result<void> replace_whole_file(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return replace_file(target, temporary, contents, ReplaceOptions{.mode = mode, .exact = false});
}

}  // namespace quarvell::workspace
