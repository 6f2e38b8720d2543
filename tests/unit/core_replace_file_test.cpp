/*
 * Exercises replacing a file through a temporary beside it, on a real folder made for each test.
 * The new text goes to the temporary first and then takes the target's name, so a failed write
 * leaves the old contents readable. The tests plant leftovers, links and a folder at the
 * temporary's name, cut a write short with a process limit, and then look at the target, the
 * temporary and the files the links point to. open_new_file, the step that claims the temporary's
 * name, is also tested alone.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/replace_file.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {
namespace fs = std::filesystem;

using quarvell::testing::TempDir;

TEST(ReplaceFile, NewTextReplacesTheOldAndNoTemporaryStays) {
  TempDir dir{"quarvell-replace"};
  const fs::path target = dir.path() / "state.json";
  const fs::path temp = dir.path() / "state.json.1.tmp";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before replace_file runs.
  std::ofstream(target) << "old";
  ASSERT_TRUE(replace_file(target, temp, "new text"));
  EXPECT_EQ(quarvell::testing::read_text(target), "new text");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(ReplaceFile, ALeftoverTemporaryOfAKilledWriterIsReplaced) {
  TempDir dir{"quarvell-replace"};
  const fs::path target = dir.path() / "t.json";
  const fs::path temp = dir.path() / "t.json.7.tmp";
  std::ofstream(temp) << "half-written";
  ASSERT_TRUE(replace_file(target, temp, "whole"));
  EXPECT_EQ(quarvell::testing::read_text(target), "whole");
}

TEST(ReplaceFile, ALinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir dir{"quarvell-replace"};
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path target = dir.path() / "t.json";
  const fs::path temp = dir.path() / "t.json.7.tmp";
  fs::create_symlink(victim, temp);
  ASSERT_TRUE(replace_file(target, temp, "whole"));
  EXPECT_EQ(quarvell::testing::read_text(victim), "keep");
  EXPECT_EQ(quarvell::testing::read_text(target), "whole");
}

TEST(ReplaceFile, ModesFollowTheUmaskUnlessExact) {
  TempDir dir{"quarvell-replace"};
  // The umask belongs to the whole process, so it is fixed for the two writes and then put back.
  // Without exact, 0666 less 022 gives 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(replace_file(dir.path() / "a", dir.path() / "a.tmp", "x", {.mode = 0666}));
  ASSERT_TRUE(replace_file(dir.path() / "b", dir.path() / "b.tmp", "x", {.mode = 0600, .exact = true}));
  ::umask(old);
  struct stat a{}, b{};
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir.path() / "b").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 0777, 0644u);
  EXPECT_EQ(b.st_mode & 0777, 0600u);
}

TEST(ReplaceFile, AWriteCutShortLeavesTheOldFileWholeAndNoTemporary) {
  TempDir dir{"quarvell-replace"};
  const fs::path target = dir.path() / "t.json";
  const fs::path temp = dir.path() / "t.json.tmp";
  std::ofstream(target) << "old contents";
  // A file-size limit makes the write fail part way, as a full disk would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit and the ignored signal stay with the process that sets them, so a child takes them.
  // SIGXFSZ would by default kill the child at the limit; ignored, it lets the write fail with an
  // error that replace_file can return. Only 4 of the 100 bytes fit.
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto result = replace_file(target, temp, std::string(100, 'x'));
    ::_exit(result ? 0 : (result.error().kind == ErrorKind::FileError ? 3 : 4));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 is the child's code for a FileError; 0 would mean the write succeeded, and 4 an error of
  // another kind.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(quarvell::testing::read_text(target), "old contents");
  EXPECT_FALSE(fs::exists(temp));
}

// The one open of temporary and part files: always a new file of our own,
// whatever stands at the name.
TEST(OpenNewFile, TakesTheNameWithoutFollowingWhatStandsThere) {
  TempDir dir{"quarvell-new-file"};
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    int error;  // 0: opened
  } cases[] = {
      {"nothing there", [](const fs::path&) {}, 0},
      {"a leftover", [](const fs::path& at) { std::ofstream(at) << "half-written"; }, 0},
      {"a link", [&](const fs::path& at) { fs::create_symlink(victim, at); }, 0},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "missing", at); }, 0},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, EEXIST},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a name of its own, so nothing left by one stands in the way of the next.
    const fs::path at = dir.path() / ("part." + std::to_string(n++));
    c.plant(at);
    const int fd = open_new_file(at, 0600);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    // A link has to be replaced by a regular file; writing through it would put the text in its
    // target.
    EXPECT_FALSE(fs::is_symlink(at));
    EXPECT_EQ(quarvell::testing::read_text(at), "new");
  }
  EXPECT_EQ(quarvell::testing::read_text(victim), "keep");
  // Opening through the dangling link with creation allowed would have made this file.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ReplaceFile, AMissingFolderIsAFileError) {
  TempDir dir{"quarvell-replace"};
  const auto result = replace_file(dir.path() / "no/t.json", dir.path() / "no/t.tmp", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::FileError);
}

}  // namespace
}  // namespace quarvell
