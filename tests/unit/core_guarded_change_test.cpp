#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {
namespace fs = std::filesystem;

using quarvell::testing::read_text;
using quarvell::testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workspace "ws" with a file of ours to put in place ("new" in the
// run's folder) and a folder outside the workspace.
struct World {
  TempDir dir{"quarvell-guarded"};
  fs::path root = fs::canonical(dir.path()) / "ws";
  fs::path from = root / ".quarvell" / "new";
  fs::path outside = fs::canonical(dir.path()) / "outside";
  World() {
    write(from, "server");
    fs::create_directories(outside);
  }
};

TEST(GuardedChange, APlacementActsOnlyOnTheEntryAsItWasStamped) {
  struct Case {
    std::string name;
    std::function<void(World&)> before_stamp;
    std::function<void(World&)> after_stamp;  // what happens meanwhile
    bool placed;
    std::string left;  // what stands at the entry afterwards
  };
  const std::vector<Case> cases = {
      {"nothing there, nothing meanwhile", {}, {}, true, "server"},
      {"nothing there, a file made meanwhile", {}, [](World& w) { write(w.root / "a/f.txt", "made"); }, false, "made"},
      {"a file there, unchanged", [](World& w) { write(w.root / "a/f.txt", "old"); }, {}, true, "server"},
      {"a file there, saved meanwhile", [](World& w) { write(w.root / "a/f.txt", "old"); },
       [](World& w) { write(w.root / "a/f.txt", "saved, longer"); }, false, "saved, longer"},
      {"a file there, removed meanwhile", [](World& w) { write(w.root / "a/f.txt", "old"); },
       [](World& w) { fs::remove(w.root / "a/f.txt"); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    fs::create_directories(w.root / "a");
    if (c.before_stamp) c.before_stamp(w);
    const FileStamp seen = stamp_of(w.root / "a/f.txt");
    if (c.after_stamp) c.after_stamp(w);
    auto placed = place_file(w.root, w.from, w.root / "a/f.txt", {.expected = seen});
    EXPECT_EQ(placed.has_value(), c.placed);
    if (!placed) {
      EXPECT_TRUE(placed.error().changed);
      EXPECT_TRUE(fs::exists(w.from)) << "a refused file stays the caller's";
    }
    if (c.left.empty()) EXPECT_FALSE(fs::exists(fs::symlink_status(w.root / "a/f.txt")));
    else EXPECT_EQ(read_text(w.root / "a/f.txt"), c.left);
  }
}

TEST(GuardedChange, AFolderOnTheWayThatIsALinkIsNeverFollowed) {
  World w;
  fs::create_symlink(w.outside, w.root / "a");
  const fs::path entry = w.root / "a" / "f.txt";
  for (FolderCreation creation : {FolderCreation::Existing, FolderCreation::Create}) {
    auto placed = place_file(w.root, w.from, entry, {.folders = creation});
    ASSERT_FALSE(placed.has_value());
    EXPECT_FALSE(placed.error().changed);
    EXPECT_TRUE(placed.error().error == ELOOP || placed.error().error == ENOTDIR) << placed.error().error;
  }
  write(w.outside / "g.txt", "outside");
  auto removed = remove_file(w.root, w.root / "a" / "g.txt", stamp_of(w.outside / "g.txt"));
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(read_text(w.outside / "g.txt"), "outside");
  EXPECT_FALSE(fs::exists(w.outside / "f.txt"));
}

TEST(GuardedChange, ALinkAtTheEntryIsReplacedOrRemovedItself) {
  World w;
  write(w.outside / "k.txt", "the file the link names");
  fs::create_directories(w.root);
  fs::create_symlink(w.outside / "k.txt", w.root / "l.txt");
  ASSERT_TRUE(place_file(w.root, w.from, w.root / "l.txt", {.expected = stamp_of(w.root / "l.txt")}).has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w.root / "l.txt")));
  EXPECT_EQ(read_text(w.root / "l.txt"), "server");

  fs::create_symlink(w.outside / "k.txt", w.root / "m.txt");
  ASSERT_TRUE(remove_file(w.root, w.root / "m.txt", stamp_of(w.root / "m.txt")).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.root / "m.txt")));
  EXPECT_EQ(read_text(w.outside / "k.txt"), "the file the link names");
}

TEST(GuardedChange, ARemovalActsOnlyOnTheStampedFileAndEmptiedFoldersGoUpToTheRoot) {
  World w;
  write(w.root / "x/y/f.txt", "synced");
  write(w.root / "x/keep.txt", "other");
  const FileStamp seen = stamp_of(w.root / "x/y/f.txt");
  write(w.root / "x/y/f.txt", "saved, longer");
  auto refused = remove_file(w.root, w.root / "x/y/f.txt", seen);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().changed);
  EXPECT_EQ(read_text(w.root / "x/y/f.txt"), "saved, longer");

  ASSERT_TRUE(remove_file(w.root, w.root / "x/y/f.txt", stamp_of(w.root / "x/y/f.txt")).has_value());
  EXPECT_EQ(remove_empty_folders(w.root, w.root / "x/y/f.txt"), std::vector<fs::path>{w.root / "x/y"});
  EXPECT_TRUE(fs::exists(w.root / "x/keep.txt"));
  fs::remove(w.root / "x/keep.txt");
  fs::remove_all(w.root / ".quarvell");
  write(w.root / "z/f.txt", "last");
  ASSERT_TRUE(remove_file(w.root, w.root / "z/f.txt", stamp_of(w.root / "z/f.txt")).has_value());
  remove_empty_folders(w.root, w.root / "z/f.txt");
  EXPECT_TRUE(fs::is_directory(w.root)) << "the root itself stays";
}

TEST(GuardedChange, MissingFoldersAreMadeOnlyWhenAsked) {
  World w;
  const fs::path entry = w.root / "new/deeper/f.txt";
  auto refused = place_file(w.root, w.from, entry, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, ENOENT);
  EXPECT_FALSE(fs::exists(w.root / "new"));
  ASSERT_TRUE(place_file(w.root, w.from, entry, {.folders = FolderCreation::Create}).has_value());
  EXPECT_EQ(read_text(entry), "server");
}

// The folders of a path are made only when the whole of it fits the
// system: a name longer than a folder may hold, or a path longer than the
// system takes, is refused before the first folder is made, so nothing is
// left behind; a name at the limit is made.
TEST(GuardedChange, APathBeyondTheSystemsLimitsMakesNoFolder) {
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  struct Case {
    std::string name;
    std::string relative;
    bool made;
  };
  const std::vector<Case> cases = {
      {"2,100 folders deep", deep + "f.txt", false},
      {"a folder's name of 256 bytes", "a/b/" + std::string(256, 'n') + "/f.txt", false},
      {"a file's name of 256 bytes", "a/b/" + std::string(256, 'n'), false},
      {"names of 255 bytes", "a/" + std::string(255, 'n') + "/" + std::string(255, 'f'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto placed = place_file(w.root, w.from, w.root / c.relative, {.folders = FolderCreation::Create});
    EXPECT_EQ(placed.has_value(), c.made);
    if (placed) continue;
    EXPECT_TRUE(placed.error().folder);
    EXPECT_EQ(placed.error().error, ENAMETOOLONG);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(w.root)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".quarvell"});
  }
}

}  // namespace
}  // namespace quarvell
