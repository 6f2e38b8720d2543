#include "files/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>

#include "core/log.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/text.h"

namespace quarvell::files {

namespace fs = std::filesystem;

std::optional<std::string> read_state_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool clear_unread_state_file(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    files_log().warn("{} cannot be examined: {} - it is not rewritten", log_escape(file),
                     log_escape(file_error(errno).detail));
    return false;
  }
  if (auto aside = set_aside_state_file(file); !aside) {
    files_log().warn("{} cannot be read and cannot be set aside: {} - it is not rewritten", log_escape(file),
                     log_escape(aside.error().detail));
    return false;
  }
  files_log().warn("{} cannot be read; it is kept beside as unreadable and started afresh", log_escape(file));
  return true;
}

spdlog::logger& files_log() { return target_logger("quarvell::files"); }

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace quarvell::files
