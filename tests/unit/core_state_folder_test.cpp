// The check every writer of a workspace's `.quarvell` goes through: a real
// folder passes (made when asked), a link or a file in its place never does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/leftovers.h"
#include "core/state_folder.h"
#include "support/run_records.h"
#include "support/state_lock_holder.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StateFolder, OnlyARealFolderPassesAndOnlyAMissingOneIsMade) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
    FolderCreation creation;
    std::string error;  // the end of the message; empty: accepted
  };
  const std::vector<Case> cases = {
      {"a real folder", [](const fs::path& root, const fs::path&) { fs::create_directory(root / ".quarvell"); },
       FolderCreation::Existing, ""},
      {"missing, made", [](const fs::path&, const fs::path&) {}, FolderCreation::Create, ""},
      {"missing, not made", [](const fs::path&, const fs::path&) {}, FolderCreation::Existing,
       "No such file or directory (os error 2)"},
      {"a link to a folder",
       [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root / ".quarvell"); },
       FolderCreation::Create, "/.quarvell is a symbolic link, not a folder"},
      {"a dangling link",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory_symlink(outside / "gone", root / ".quarvell");
       },
       FolderCreation::Create, "/.quarvell is a symbolic link, not a folder"},
      {"a file", [](const fs::path& root, const fs::path&) { testing::write_text(root / ".quarvell", "x"); },
       FolderCreation::Create, "/.quarvell is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    testing::TempDir outside;
    c.plant(root.path(), outside.path());
    auto folder = open_state_folder(root.path(), c.creation);
    if (c.error.empty()) {
      ASSERT_TRUE(folder.has_value()) << error_message(folder.error());
      EXPECT_EQ(*folder, root.path() / ".quarvell");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error().kind, ErrorKind::FileError);
      EXPECT_THAT(error_message(folder.error()), EndsWith(c.error));
    }
    EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing made where a link points";
  }
}

// A run killed while it rewrote a state file leaves its temporary beside
// it; the next write in that folder removes those of ended runs that
// recorded the folder, and only those: a live run's temporary, a link, a
// name of another shape and one in our shape with a process id stay.
TEST(StateFolder, AWriteClearsTheTemporariesThatEndedRunsLeft) {
  testing::ScopedRunRecords records;
  testing::TempDir root;
  testing::TempDir outside;
  testing::write_text(outside.path() / "victim.json", "keep");
  const fs::path folder = root.path() / ".quarvell";
  fs::create_directories(folder);
  const pid_t ended_pid = ::fork();
  ASSERT_GE(ended_pid, 0);
  if (ended_pid == 0) ::_exit(0);
  ::waitpid(ended_pid, nullptr, 0);
  const std::string dead = std::to_string(ended_pid);
  const std::string ended = testing::ended_run(testing::RunSteps()
                                                   .note(folder)
                                                   .write(folder / "snapshots.json.tmp-{run}-0", "half a store")
                                                   .write(folder / "changelists_w.json.tmp-{run}-12", "half a list"));
  const std::string alive = run_id();
  testing::write_text(folder / ("checkouts_w.json.tmp-" + alive + "-3"), "being written");
  testing::write_text(folder / "notes.tmp-x-1", "not a temporary of ours");
  testing::write_text(folder / ("dismissed.json.tmp-" + dead + "-2"), "a name alone");
  fs::create_symlink(outside.path() / "victim.json", folder / ("config.toml.tmp-" + ended + "-4"));

  ASSERT_TRUE(replace_state_file(folder / "snapshots.json", "{}").has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"checkouts_w.json.tmp-" + alive + "-3", "config.toml.tmp-" + ended + "-4",
                                            "dismissed.json.tmp-" + dead + "-2", "notes.tmp-x-1", "snapshots.json"}));
  EXPECT_EQ(testing::read_text(outside.path() / "victim.json"), "keep");
}

// The lock of a state folder is a file of the user's own inside it: an
// account that may only read the folder can hold the folder, never the
// lock; a client program holding the lock makes a waiter give up at its
// deadline with the error the commands answer.
class StateLock : public ::testing::Test {
 protected:
  StateLock() { fs::create_directory(folder); }
  Result<StateFolderLock> take(std::chrono::milliseconds wait) {
    return StateFolderLock::acquire(folder, std::chrono::steady_clock::now() + wait);
  }
  testing::TempDir root;
  fs::path folder = root.path() / ".quarvell";
};

TEST_F(StateLock, IsAPrivateFileOfTheUsersOwnThatAHolderOfTheFolderCannotBlock) {
  const testing::StateLockHolder other_account(folder, testing::StateLockHolder::Kind::Folder);
  const auto started = std::chrono::steady_clock::now();
  auto lock = take(std::chrono::seconds(30));
  ASSERT_TRUE(lock.has_value()) << error_message(lock.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  struct stat info {};
  ASSERT_EQ(::lstat((folder / kStateLockFileName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(StateLock, AWaitForAHeldLockEndsAtItsDeadlineWithTheBusyError) {
  testing::StateLockHolder other_program(folder, testing::StateLockHolder::Kind::LockFile);
  const auto started = std::chrono::steady_clock::now();
  auto lock = take(std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(error_message(lock.error()), "File error: the workspace is in use by another program; try again");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
  other_program.release();
  EXPECT_TRUE(take(std::chrono::milliseconds(300)).has_value()) << "free again once let go";
}

TEST_F(StateLock, AThreadHoldingThisProcesssLockOfTheFileMakesTheOtherGiveUp) {
  const testing::ShortStateLockWait short_wait;
  std::timed_mutex process;
  std::promise<void> holding;
  std::promise<void> done;
  std::thread holder([&] {
    const std::lock_guard guard(process);
    holding.set_value();
    done.get_future().wait();
  });
  holding.get_future().wait();
  const auto busy = StateFileLock::acquire(process, folder);
  const auto alone = lock_state_mutex(process);
  done.set_value();
  holder.join();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), workspace_busy());
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error(), workspace_busy());
  EXPECT_TRUE(StateFileLock::acquire(process, folder).has_value());
}

// Two runs find a link at the lock's name at once, and the other sets it
// aside and takes its lock between this one's look and its change (the
// seam holds this run there): this run never moves the other's lock file,
// and waits for it like any holder's.
TEST_F(StateLock, TwoRunsSettingAsideANonFileNeverBothHoldTheLock) {
  const fs::path lock_file = folder / kStateLockFileName;
  fs::create_symlink("elsewhere", lock_file);
  std::optional<Result<StateFolderLock>> other;
  struct stat others_file {};
  bool fired = false;
  set_lock_set_aside_seam([&] {
    if (std::exchange(fired, true)) return;
    other.emplace(take(std::chrono::seconds(5)));
    ASSERT_EQ(::lstat(lock_file.c_str(), &others_file), 0);
  });
  auto mine = take(std::chrono::milliseconds(300));
  set_lock_set_aside_seam({});
  ASSERT_TRUE(fired) << "the seam was never reached";
  ASSERT_TRUE(other.has_value() && other->has_value());
  ASSERT_FALSE(mine.has_value()) << "both runs hold the lock";
  EXPECT_EQ(error_message(mine.error()), "File error: the workspace is in use by another program; try again");
  struct stat now {};
  ASSERT_EQ(::lstat(lock_file.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, others_file.st_ino) << "the other run's lock file was moved";
  std::vector<std::string> set_aside;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_symlink()) set_aside.push_back(entry.path().filename().string());
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_TRUE(set_aside[0].starts_with("lock.unreadable-")) << set_aside[0];
  other.reset();
  EXPECT_TRUE(take(std::chrono::seconds(5)).has_value()) << "the lock file left is the one to take";
}

// Anything but a file at the lock's name, as a copied or unpacked folder
// may bring it, is kept beside and a lock file of the user's own made
// afresh: the command goes on, never waiting on a pipe nor writing through
// a link. Another user's file stays refused: it may be that user's lock.
TEST_F(StateLock, ALockFileThatIsNotAFileIsSetAsideAndAnotherUsersIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock_file, const fs::path& outside)> plant;
    std::string error;  // the end of the message; empty: locked
  };
  std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const fs::path& lock_file, const fs::path& outside) {
         testing::write_text(outside / "victim", "keep");
         fs::create_symlink(outside / "victim", lock_file);
       },
       ""},
      {"a dangling link",
       [](const fs::path& lock_file, const fs::path& outside) { fs::create_symlink(outside / "made", lock_file); },
       ""},
      {"a folder", [](const fs::path& lock_file, const fs::path&) { fs::create_directory(lock_file); }, ""},
      {"a named pipe", [](const fs::path& lock_file, const fs::path&) { ::mkfifo(lock_file.c_str(), 0600); }, ""},
      {"a socket, which no open takes",
       [](const fs::path& lock_file, const fs::path&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(lock_file.native().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, lock_file.c_str(), lock_file.native().size() + 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       },
       ""},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [](const fs::path& lock_file, const fs::path&) {
                       testing::write_text(lock_file, "");
                       ASSERT_EQ(::chown(lock_file.c_str(), 4242, 4242), 0);
                     },
                     " belongs to another user"});
  }
  // The state folder's own lock, and a lock of another name beside it (the
  // check-out lists' and the check-in's hold theirs so).
  for (const std::string& lock_name : {std::string(kStateLockFileName), std::string("checkouts.lock")})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + lock_name);
    testing::TempDir case_root;
    testing::TempDir outside;
    const fs::path case_folder = case_root.path() / ".quarvell";
    const fs::path lock_file = case_folder / lock_name;
    fs::create_directory(case_folder);
    c.plant(lock_file, outside.path());
    const auto started = std::chrono::steady_clock::now();
    auto lock = StateFolderLock::acquire(case_folder, started + std::chrono::seconds(30), lock_name);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(outside.path() / "made"));
    if (fs::exists(outside.path() / "victim")) {
      EXPECT_EQ(testing::read_text(outside.path() / "victim"), "keep");
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().kind, ErrorKind::FileError);
      EXPECT_THAT(error_message(lock.error()), EndsWith("/.quarvell/" + lock_name + c.error));
      continue;
    }
    ASSERT_TRUE(lock.has_value()) << error_message(lock.error());
    struct stat made {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(case_folder))
      if (entry.path() != lock_file) beside.push_back(entry.path().filename().string());
    EXPECT_THAT(beside, ElementsAre(StartsWith(lock_name + ".unreadable-"))) << "kept beside";
    // Held: another open of the new lock file waits for it.
    const int other = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
}

// A lock file of the user's own that its owner made unreadable is never
// raced unlocked, and the command says why (it cannot be read), not that
// another program uses the workspace. A read-only folder that holds no lock
// file stays usable, unlocked. Root opens any file whatever its mode, so as
// root both run in a child under another account that owns the folders.
TEST_F(StateLock, AnUnreadableLockFileIsRefusedAsUnreadableAndAFolderThatCanHoldNoneGoesOnUnlocked) {
  const fs::path unreadable = root.path() / "unreadable";
  const fs::path read_only = root.path() / "read-only";
  const fs::path lock_file = unreadable / kStateLockFileName;
  fs::create_directory(unreadable);
  fs::create_directory(read_only);
  testing::write_text(lock_file, "");
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;
  if (as_root) {
    ::chmod(root.path().c_str(), 0755);
    for (const fs::path& p : {unreadable, read_only, lock_file}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  }
  ASSERT_EQ(::chmod(lock_file.c_str(), 0), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);

  // Bit 0: the lock file cannot be opened here (else the check says
  // nothing); bit 1: the unreadable one is refused as unreadable; bit 2:
  // the read-only folder is taken, unlocked.
  const auto check = [&] {
    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto refused = StateFolderLock::acquire(unreadable, wait);
    const int fd = ::open(lock_file.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return (fd < 0 ? 1 : 0) |
           (!refused && refused.error() == file_error_text(lock_file.string() + " cannot be read: " +
                                                           file_error(EACCES).detail)
                ? 2
                : 0) |
           (StateFolderLock::acquire(read_only, wait).has_value() ? 4 : 0);
  };
  int outcome = 0;
  if (as_root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(99);
      ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  } else {
    outcome = check();
  }
  ASSERT_NE(outcome, 99) << "could not become another user";
  ASSERT_TRUE(outcome & 1) << "the lock file could be opened: nothing is shown";
  EXPECT_TRUE(outcome & 2) << "an unreadable lock file was passed by unlocked, or not named as unreadable";
  EXPECT_TRUE(outcome & 4) << "a read-only folder without a lock file was refused";
  EXPECT_FALSE(fs::exists(read_only / kStateLockFileName));
}

// A state folder planted as a link is not locked through it: no lock file
// appears where it points, and the writes that follow refuse the folder.
TEST_F(StateLock, AFolderThatIsALinkGetsNoLockFileWhereItPoints) {
  testing::TempDir outside;
  fs::remove(folder);
  fs::create_directory_symlink(outside.path(), folder);
  EXPECT_TRUE(take(std::chrono::milliseconds(300)).has_value());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace quarvell
