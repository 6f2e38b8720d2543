// The check every writer of a workspace's `.quarvell` goes through: a real
// folder passes (made when asked), a link or a file in its place never does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/state_folder.h"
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

}  // namespace
}  // namespace quarvell
