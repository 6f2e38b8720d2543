#include "core/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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

StateFolderMark::StateFolderMark(const fs::path& root) {
  auto state = open_state_folder(root, FolderCreation::Existing);
  if (!state) return;
  note_run_place(*state);
  fs::path path = temporary_beside(*state / "folder-mark");
  const int fd = open_new_file(path, 0600);
  if (fd < 0) return;
  ::close(fd);
  path_ = std::move(path);
}

StateFolderMark::~StateFolderMark() {
  if (!path_.empty()) ::unlink(path_.c_str());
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

namespace {

// The free name beside `entry` that a set-aside for `why` takes.
fs::path aside_path(const fs::path& entry, std::string_view why) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp_text[32];
  const std::size_t stamp_size = std::strftime(stamp_text, sizeof stamp_text, "%Y%m%dT%H%M%SZ", &utc);
  const std::string suffix = "." + std::string(why) + "-" + std::string(stamp_text, stamp_size);
  const auto taken = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  fs::path aside = entry;
  aside += suffix;
  for (int n = 2; taken(aside); ++n) {
    aside = entry;
    aside += suffix + "-" + std::to_string(n);
  }
  return aside;
}

}  // namespace

Result<void> move_aside_entry(const fs::path& entry, std::string_view why) {
  if (::rename(entry.c_str(), aside_path(entry, why).c_str()) != 0) return std::unexpected(file_error(errno));
  return {};
}

Result<void> set_aside_state_file(const fs::path& file, std::string_view why) {
  if (auto folder = open_own_folder(file.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  return move_aside_entry(file, why);
}

namespace {

std::atomic<std::int64_t> lock_wait_ms{kStateLockWait.count()};
std::atomic<std::shared_ptr<const std::function<void()>>> lock_set_aside_seam;

// Puts a lock file of our own, locked before any other run can open it, at
// the lock's name in the open folder `dir` in place of `found` (anything
// but a file), by one exchange of the two entries; what that displaced is
// set aside when it is `found`. Anything else it displaced (a lock file
// another run has just put there the same way) goes back, and ours goes.
// The descriptor, locked and at the name; -1 with errno otherwise (EINVAL
// or ENOSYS: the file system cannot exchange two entries).
int lock_in_place_of(int dir, const fs::path& folder, std::string_view lock_name, const struct stat& found) {
  const fs::path lock_file = folder / lock_name;
  const std::string name(lock_name);
  note_run_place(folder);
  const std::string fresh = temporary_beside(lock_file).filename().native();
  const int fd = open_new_file_at(dir, fresh, 0600, O_RDONLY);
  if (fd < 0) return -1;
  const auto drop = [&](int error) {
    ::unlinkat(dir, fresh.c_str(), 0);
    ::close(fd);
    errno = error;
    return -1;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return drop(errno);
  if (const auto seam = lock_set_aside_seam.load(); seam) (*seam)();
  if (::renameat2(dir, fresh.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) return drop(errno);
  struct stat displaced {};
  if (::fstatat(dir, fresh.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 && displaced.st_dev == found.st_dev &&
      displaced.st_ino == found.st_ino) {
    // Ours holds the name; what it displaced is kept beside (a kill before
    // this leaves it under our temporary's name).
    ::renameat(dir, fresh.c_str(), dir, aside_path(lock_file, "unreadable").filename().c_str());
    return fd;
  }
  if (::renameat2(dir, fresh.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    // The name went meanwhile: what is at ours is not ours to unlink.
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  return drop(EAGAIN);
}

}  // namespace

void set_lock_set_aside_seam(std::function<void()> seam) {
  lock_set_aside_seam.store(seam ? std::make_shared<const std::function<void()>>(std::move(seam)) : nullptr);
}

std::chrono::milliseconds state_lock_wait() { return std::chrono::milliseconds(lock_wait_ms.load()); }

void set_state_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms.store(wait.count()); }

AppError workspace_busy() { return file_error_text("the workspace is in use by another program; try again"); }

Result<StateFolderLock> StateFolderLock::acquire(const fs::path& folder,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string_view name) {
  const fs::path lock_file = folder / name;
  const std::string lock_name(name);
  int fd = -1;
  int open_error = 0;
  struct stat found {};
  bool exists = false;
  for (int attempt = 0;; ++attempt) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return StateFolderLock(-1);
    // Made inside the folder opened above, so a link planted in place of the
    // folder never leads the file elsewhere; opening it neither waits (a pipe
    // put there) nor needs write access (a read-only copy still locks).
    fd = ::openat(dir, lock_name.c_str(),
                  O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    open_error = fd < 0 ? errno : 0;
    // What stands at the lock's name: a lock file that exists is another
    // program's to honour even when this one cannot open it (its owner took
    // away the read right), so only a folder where none exists and none can
    // be made goes on unlocked.
    exists = fd < 0 ? ::fstatat(dir, lock_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0
                    : ::fstat(fd, &found) == 0;
    // Something other than a file at the name (a link a copied folder
    // brought, a pipe, a folder) is never locked through, and left there it
    // would refuse every command until removed by hand: it is kept beside,
    // as the baselines' journal is, and a lock file made afresh. The two
    // change places in one exchange, so a lock file another run has just
    // put there is never the one moved; where the file system cannot
    // exchange, it is looked at again just before it is moved.
    if (attempt > 0 || !exists || S_ISREG(found.st_mode)) {
      ::close(dir);
      break;
    }
    if (fd >= 0) ::close(fd);
    fd = lock_in_place_of(dir, folder, name, found);
    const int replace_error = errno;
    ::close(dir);
    if (fd >= 0) {
      found = {};
      exists = ::fstat(fd, &found) == 0;
      open_error = 0;
      break;
    }
    if (replace_error != EINVAL && replace_error != ENOSYS) continue;
    struct stat again {};
    if (::lstat(lock_file.c_str(), &again) != 0 || S_ISREG(again.st_mode) || again.st_ino != found.st_ino ||
        !set_aside_state_file(lock_file))
      break;
  }
  const auto refused = [&](const struct stat& info) -> std::optional<AppError> {
    if (!S_ISREG(info.st_mode)) return file_error_text(lock_file.string() + " is not a file");
    // Another account's file would let that account hold the lock for good.
    if (info.st_uid != ::geteuid()) return file_error_text(lock_file.string() + " belongs to another user");
    return std::nullopt;
  };
  if (fd < 0) {
    if (open_error == ELOOP) return std::unexpected(file_error_text(lock_file.string() + " is a symbolic link, not a file"));
    if (open_error == EISDIR) return std::unexpected(file_error_text(lock_file.string() + " is not a file"));
    if (!exists) return StateFolderLock(-1);
    if (auto refusal = refused(found)) return std::unexpected(std::move(*refusal));
    // A lease another program holds on it refuses an open that does not
    // wait: that program is using it.
    if (open_error == EWOULDBLOCK || open_error == EAGAIN) return std::unexpected(workspace_busy());
    // Nobody need hold it (its read right taken away): the user is told what
    // stands in the way, and nothing goes on unlocked.
    return std::unexpected(file_error_text(lock_file.string() + " cannot be read: " + file_error(open_error).detail));
  }
  StateFolderLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return StateFolderLock(-1);
  if (auto refusal = refused(info)) return std::unexpected(std::move(*refusal));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A lock file another run moved from the name while this one waited
      // for it (a set-aside that found it there and put it back) locks
      // nothing: the file at the name is taken again.
      struct stat at_name {};
      if (::lstat(lock_file.c_str(), &at_name) == 0 && (at_name.st_dev != info.st_dev || at_name.st_ino != info.st_ino))
        return acquire(folder, deadline, name);
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return StateFolderLock(-1);  // no locks here: go on unlocked
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(workspace_busy());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

StateFolderLock::~StateFolderLock() {
  // Closing the lock file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<StateFileLock> StateFileLock::acquire(std::timed_mutex& process, const fs::path& folder) {
  return acquire(process, folder, state_lock_wait());
}

Result<StateFileLock> StateFileLock::acquire(std::timed_mutex& process, const fs::path& folder,
                                             std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock held(process, deadline);
  if (!held.owns_lock()) return std::unexpected(workspace_busy());
  auto folder_lock = StateFolderLock::acquire(folder, deadline);
  if (!folder_lock) return std::unexpected(std::move(folder_lock.error()));
  return StateFileLock(std::move(held), std::move(*folder_lock));
}

Result<std::unique_lock<std::timed_mutex>> lock_state_mutex(std::timed_mutex& process) {
  std::unique_lock held(process, std::chrono::steady_clock::now() + state_lock_wait());
  if (!held.owns_lock()) return std::unexpected(workspace_busy());
  return held;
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
