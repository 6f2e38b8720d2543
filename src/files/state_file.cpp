/*
 * Reads a workspace state file whole under a size limit, and clears the way for a rewrite when one
 * could not be read. A read that fails for size goes on to a locked second check and a move aside;
 * other failures just give none. The rewrite path instead moves aside whatever stands at the name,
 * and its result tells the caller whether it may write.
 */
#include "files/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/log.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/text.h"

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

// Judges the entry itself, so a link, a folder or a failed lstat counts as not larger. The limit
// is inclusive: with 100, a file of 100 bytes passes and one of 101 does not.
bool larger_than(const fs::path& path, std::size_t max_bytes) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::size_t>(status.st_size) > max_bytes;
}

void set_aside_oversized(const fs::path& path, std::size_t max_bytes) {
  // No wait: a reader never holds up, nor waits for, an update.
  const auto lock = StateFolderLock::acquire(path.parent_path(), std::chrono::steady_clock::now());
  if (!lock) {
    files_log().warn("{} is larger than {} bytes, more than it can really hold; it is left out", log_escape(path),
                     max_bytes);
    return;
  }
  // An update may have replaced it since it was looked at.
  if (!larger_than(path, max_bytes)) return;
  // The lock is still in scope here, so the size check above and this move fall under the same
  // hold.
  if (auto aside = set_aside_state_file(path); !aside) {
    files_log().warn("{} is larger than {} bytes, more than it can really hold, and cannot be set aside: {} - it is "
                     "left out",
                     log_escape(path), max_bytes, log_escape(aside.error().detail));
    return;
  }
  files_log().warn("{} is larger than {} bytes, more than it can really hold; it is kept beside as unreadable and "
                   "left out",
                   log_escape(path), max_bytes);
}

}  // namespace

std::optional<std::string> read_state_file(const fs::path& path, std::size_t max_bytes, LinkAtPath link) {
  auto text = read_whole_file(path, max_bytes, link);
  if (!text) {
    // The caller gets none whether or not the move succeeds.
    if (text.error() == std::errc::file_too_large) set_aside_oversized(path, max_bytes);
    return std::nullopt;
  }
  return std::move(*text);
}

bool clear_unread_state_file(const fs::path& file) {
  struct stat status {};
  // lstat also sees a dangling link, which stat would report as ENOENT, as if the name were free.
  if (::lstat(file.c_str(), &status) != 0) {
    // Only ENOENT proves absence; after another error, such as EACCES, something may still stand
    // there.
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
