// The check every writer of a workspace's `.quarvell` goes through: a real
// folder passes (made when asked), a link or a file in its place never does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/leftovers.h"
#include "core/state_folder.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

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
  const std::string ended = testing::ended_run([&] {
    note_run_place(folder);
    testing::write_text(folder / ("snapshots.json.tmp-" + run_id() + "-0"), "half a store");
    testing::write_text(folder / ("changelists_w.json.tmp-" + run_id() + "-12"), "half a list");
  });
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

}  // namespace
}  // namespace quarvell
