// The workspace's own folder, `.quarvell` at its root, and the folders the
// client keeps inside it. Everything that creates or writes there checks
// the folder first: a `.quarvell` (or `.quarvell/incoming`) that is a
// symbolic link or not a folder is refused, so that state files never land
// in, and downloads never clear, a folder outside the workspace that a
// planted link names.
//
//   auto folder = open_state_folder(root, FolderCreation::Create);  // root/.quarvell
//   if (!folder) return std::unexpected(folder.error());             // FileError
//   auto incoming = open_own_folder(*folder / "incoming", FolderCreation::Create);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quarvell {

inline constexpr std::string_view kStateFolderName = ".quarvell";

enum class FolderCreation : std::uint8_t { Existing, Create };

// `folder` itself (never followed if it is a link) is a folder; with
// `Create` a missing one is made (one level, 0777 under the umask). FileError:
// the system's text when it is missing or cannot be made or examined, and
// "<folder> is a symbolic link, not a folder" or "<folder> is not a folder".
Result<void> open_own_folder(const std::filesystem::path& folder, FolderCreation creation);

// root/.quarvell, checked as above.
Result<std::filesystem::path> open_state_folder(const std::filesystem::path& root, FolderCreation creation);

// How a state file that the client replays or trusts names the folder it
// belongs to: the folder's canonical path as text (empty when it cannot be
// resolved). A file that a copied, moved or unpacked folder brought along
// names another folder, or none, and is not followed.
std::string state_owner_text(const std::filesystem::path& folder);
// `named` is non-empty and names `folder`.
bool names_state_owner(std::string_view named, const std::filesystem::path& folder);

// An empty file of this run, under a name no other has, in the state
// folder of `root` while it lives: what the folder is asked about when it
// may be reached by another path. Named as a temporary of the run, so that
// a kill before it goes leaves what a later run clears. No mark (an empty
// name) where the state folder is not one of its own or takes no file.
class StateFolderMark {
 public:
  explicit StateFolderMark(const std::filesystem::path& root);
  StateFolderMark(const StateFolderMark&) = delete;
  StateFolderMark& operator=(const StateFolderMark&) = delete;
  ~StateFolderMark();
  // The mark's name in the state folder; empty when there is none.
  std::filesystem::path name() const { return path_.filename(); }

 private:
  std::filesystem::path path_;
};

// Renames `entry` itself (a link moves as the link) to
// "<name>.<why>-<UTC stamp>" beside it, a number added when that name is
// taken: a file that cannot be read as what it should hold ("unreadable"),
// or that no longer belongs where it stands ("copied": a copied folder
// brought it), is kept, so that a rewrite never destroys it, under a name
// no reader of the state files takes for its own.
[[nodiscard]] Result<void> move_aside_entry(const std::filesystem::path& entry, std::string_view why = "unreadable");
// The same for a file of a state folder, once its folder passes
// open_own_folder(…, Existing): a link planted there is moved, never the
// file it names.
[[nodiscard]] Result<void> set_aside_state_file(const std::filesystem::path& file,
                                                std::string_view why = "unreadable");

// How long a command waits for a lock on a workspace's state: this
// process's lock of a state file and the state folder's lock together.
// Past it the command answers workspace_busy() instead of waiting on: the
// holder may be a program that never lets go. An update holds them for
// the reading and writing of one state file, well below this. Tests
// shorten it.
inline constexpr std::chrono::milliseconds kStateLockWait{5000};
std::chrono::milliseconds state_lock_wait();
void set_state_lock_wait(std::chrono::milliseconds wait);

// FileError "the workspace is in use by another program; try again".
AppError workspace_busy();

// The file inside a state folder whose lock StateFolderLock holds.
inline constexpr std::string_view kStateLockFileName = "lock";

// Holds an exclusive lock on a state folder while it lives, for the
// read-change-replace of one of its files: another client process working
// in the same folder takes the same lock and waits, so neither replaces
// the file from a text read before the other's update and loses that
// update. Callers serialise their own threads first (the lock belongs to
// one open of the lock file).
//
// The lock is held on `<folder>/lock`, a file of the user's own (mode 0600,
// made when missing, never through a link): the folder itself can be
// opened by anyone who may read it, and so could be held by another
// account. The wait ends at `deadline`: FileError workspace_busy() then.
// Anything but a file at the lock's name (a link, a pipe, a folder) is
// set aside (set_aside_state_file) and a lock file made afresh, never
// opened through; another user's file is refused (FileError naming it),
// and one of the user's own that cannot be opened (its read right taken
// away) too: FileError "<file> cannot be read: <the system's reason>" (a
// lease another program holds on it: workspace_busy()). Whoever may hold
// it is never raced unlocked. A folder where no lock file is there and none
// can be made, or where it cannot be locked (missing, a link, read-only,
// a file system without locks), is not locked: the update goes on as
// before and its write reports what is wrong.
class StateFolderLock {
 public:
  // `name`: the lock file inside `folder` (another name locks apart from
  // the state folder's own lock, for a holder that talks to the server).
  [[nodiscard]] static Result<StateFolderLock> acquire(const std::filesystem::path& folder,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view name = kStateLockFileName);
  StateFolderLock(StateFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateFolderLock& operator=(StateFolderLock&&) = delete;
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;
  ~StateFolderLock();
  // Whether a lock is held: false where the folder takes none (see above),
  // for a caller that must not go on unlocked.
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  explicit StateFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// For tests: called once a run that found something other than a file at
// the lock's name has its own lock file ready, just before the two change
// places. Unset (as everywhere but in tests): nothing is called.
void set_lock_set_aside_seam(std::function<void()> seam);

// This process's lock of a state file (`process`, which serialises its
// threads), then the state folder's, both within one state_lock_wait():
// workspace_busy() when either stays taken.
class StateFileLock {
 public:
  [[nodiscard]] static Result<StateFileLock> acquire(std::timed_mutex& process, const std::filesystem::path& folder);
  // The same within `wait` (zero: taken only when both are free now).
  [[nodiscard]] static Result<StateFileLock> acquire(std::timed_mutex& process, const std::filesystem::path& folder,
                                                     std::chrono::milliseconds wait);

 private:
  StateFileLock(std::unique_lock<std::timed_mutex> process, StateFolderLock folder)
      : process_(std::move(process)), folder_(std::move(folder)) {}
  std::unique_lock<std::timed_mutex> process_;
  StateFolderLock folder_;
};

// This process's lock of a state file alone, waited for at most
// state_lock_wait(): workspace_busy() when it stays taken.
[[nodiscard]] Result<std::unique_lock<std::timed_mutex>> lock_state_mutex(std::timed_mutex& process);

// Replaces a file of a state folder (see core/replace_file.h), once its
// folder passes open_own_folder(…, Existing); `mode` before the umask. The
// temporaries that ended runs killed mid-write left in that folder, and
// recorded, go first (core/leftovers.h).
[[nodiscard]] Result<void> replace_state_file(const std::filesystem::path& target, std::string_view contents,
                                              mode_t mode = 0644);

}  // namespace quarvell
