#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A file of ours by its folder, held open, and its name there.
HeldName held(const fs::path& file) { return {HeldFolder::open(file.parent_path()).value(), file.filename().native()}; }

// The entry `path` of the world's workspace as a command judges it now.
Decision decided(const World& w, std::string_view path) { return Judge(w.root).decide(path).value(); }

TEST(GuardedChange, APlacementActsOnlyOnTheEntryAsItWasDecided) {
  struct Case {
    std::string name;
    std::function<void(World&)> before_decision;
    std::function<void(World&)> after_decision;  // what happens meanwhile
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
    if (c.before_decision) c.before_decision(w);
    const Decision decision = decided(w, "a/f.txt");
    if (c.after_decision) c.after_decision(w);
    auto placed = place_file(decision, held(w.from), {});
    EXPECT_EQ(placed.has_value(), c.placed);
    if (!placed) {
      EXPECT_TRUE(placed.error().changed);
      EXPECT_TRUE(fs::exists(w.from)) << "a refused file stays the caller's";
    }
    if (c.left.empty()) EXPECT_FALSE(fs::exists(fs::symlink_status(w.root / "a/f.txt")));
    else EXPECT_EQ(read_text(w.root / "a/f.txt"), c.left);
  }
}

// The user's answer holds the change to the stamp its question carried,
// not to what stands there when the answer comes.
TEST(GuardedChange, ADecisionFromAnAnswerIsHeldToTheStampTheQuestionCarried) {
  World w;
  write(w.root / "f.txt", "asked about");
  const FileStamp asked = stamp_of(w.root / "f.txt");
  write(w.root / "f.txt", "saved while the question was on screen");
  auto refused = place_file(Judge(w.root).answered("f.txt", asked).value(), held(w.from), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().changed);
  EXPECT_EQ(read_text(w.root / "f.txt"), "saved while the question was on screen");
  ASSERT_TRUE(place_file(Judge(w.root).answered("f.txt", stamp_of(w.root / "f.txt")).value(), held(w.from), {}));
  EXPECT_EQ(read_text(w.root / "f.txt"), "server");
  EXPECT_FALSE(Judge(w.root).answered("../f.txt", asked).has_value()) << "a path the joiner refuses";
}

// Also where the judge looked at the folder before the swap and decides
// about more of its files after it: it takes the folder as it was, and the
// guarded step refuses it.
TEST(GuardedChange, AFolderOnTheWaySwappedForALinkIsNeverFollowed) {
  World w;
  fs::create_directories(w.root / "a");
  write(w.root / "a/g.txt", "inside");
  const Judge judge(w.root);
  const Decision place = judge.decide("a/f.txt").value();
  const Decision removal = judge.decide("a/g.txt").value();
  fs::rename(w.root / "a", w.root / "a.moved");
  fs::create_symlink(w.outside, w.root / "a");
  write(w.outside / "g.txt", "outside");
  write(w.outside / "h.txt", "outside");
  const Decision later_place = judge.decide("a/f.txt").value();
  const Decision later_removal = judge.decide("a/h.txt").value();
  for (const Decision* decision : {&place, &later_place}) {
    for (FolderCreation creation : {FolderCreation::Existing, FolderCreation::Create}) {
      auto placed = place_file(*decision, held(w.from), {.folders = creation});
      ASSERT_FALSE(placed.has_value());
      EXPECT_FALSE(placed.error().changed);
      EXPECT_TRUE(placed.error().error == ELOOP || placed.error().error == ENOTDIR) << placed.error().error;
    }
  }
  EXPECT_FALSE(remove_file(removal).has_value());
  EXPECT_FALSE(remove_file(later_removal).has_value());
  EXPECT_EQ(read_text(w.outside / "g.txt"), "outside");
  EXPECT_EQ(read_text(w.outside / "h.txt"), "outside");
  EXPECT_FALSE(fs::exists(w.outside / "f.txt"));
}

TEST(GuardedChange, ALinkAtTheEntryIsReplacedOrRemovedItself) {
  World w;
  write(w.root / "k.txt", "the file the link names");
  fs::create_symlink("k.txt", w.root / "l.txt");
  ASSERT_TRUE(place_file(decided(w, "l.txt"), held(w.from), {}).has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w.root / "l.txt")));
  EXPECT_EQ(read_text(w.root / "l.txt"), "server");

  fs::create_symlink("k.txt", w.root / "m.txt");
  ASSERT_TRUE(remove_file(decided(w, "m.txt")).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.root / "m.txt")));
  EXPECT_EQ(read_text(w.root / "k.txt"), "the file the link names");
  // A link that leads out of the workspace gets no decision at all.
  fs::create_symlink(w.outside, w.root / "out");
  EXPECT_FALSE(Judge(w.root).decide("out").has_value());
}

TEST(GuardedChange, ARemovalActsOnlyOnTheDecidedFileAndEmptiedFoldersGoUpToTheRoot) {
  World w;
  write(w.root / "x/y/f.txt", "synced");
  write(w.root / "x/keep.txt", "other");
  const Decision seen = decided(w, "x/y/f.txt");
  write(w.root / "x/y/f.txt", "saved, longer");
  auto refused = remove_file(seen);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().changed);
  EXPECT_EQ(read_text(w.root / "x/y/f.txt"), "saved, longer");

  ASSERT_TRUE(remove_file(decided(w, "x/y/f.txt")).has_value());
  EXPECT_EQ(remove_empty_folders(w.root, w.root / "x/y/f.txt"), std::vector<fs::path>{w.root / "x/y"});
  EXPECT_TRUE(fs::exists(w.root / "x/keep.txt"));
  fs::remove(w.root / "x/keep.txt");
  fs::remove_all(w.root / ".quarvell");
  write(w.root / "z/f.txt", "last");
  ASSERT_TRUE(remove_file(decided(w, "z/f.txt")).has_value());
  remove_empty_folders(w.root, w.root / "z/f.txt");
  EXPECT_TRUE(fs::is_directory(w.root)) << "the root itself stays";
}

// A removal decided where nothing stood (a file already deleted by the
// user) removes nothing, and leaves a file made there since.
TEST(GuardedChange, ARemovalDecidedWhereNothingStoodLeavesWhatCameSince) {
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made);
    World w;
    fs::create_directories(w.root / "x");
    const Decision gone = decided(w, "x/f.txt");
    ASSERT_TRUE(gone.stamp().absent());
    if (made) write(w.root / "x/f.txt", "made again");
    auto removed = remove_file(gone);
    EXPECT_EQ(removed.has_value(), !made);
    if (made) {
      EXPECT_TRUE(removed.error().changed);
      EXPECT_EQ(read_text(w.root / "x/f.txt"), "made again");
    }
  }
}

// A save that lands while the step changes the entry, at the seam's two
// moments: just after the step's last look before its change, and just
// after the change. An editor that holds the file open appends to it (the
// inode the step judged), or one writes a temporary and renames it over
// the entry. Either way the save stands at the entry afterwards: one that
// reached the judged inode is seen and the file is kept (`changed`); a
// rename that came after the change replaced the client's file, or stands
// where the removed one was.
TEST(GuardedChange, ASaveLandingAroundTheChangeIsNeverLost) {
  enum class Change { Place, Remove };
  enum class Save { None, Append, Rename };
  struct Case {
    std::string name;
    Change change;
    Save save;
    ChangeMoment moment;
    std::optional<bool> changed;  // none: either (the save came after the change)
  };
  const std::vector<Case> cases = {
      {"placement, no save", Change::Place, Save::None, ChangeMoment::BeforeChange, false},
      {"placement, append before", Change::Place, Save::Append, ChangeMoment::BeforeChange, true},
      {"placement, append after", Change::Place, Save::Append, ChangeMoment::AfterChange, true},
      {"placement, rename before", Change::Place, Save::Rename, ChangeMoment::BeforeChange, true},
      {"placement, rename after", Change::Place, Save::Rename, ChangeMoment::AfterChange, std::nullopt},
      {"removal, no save", Change::Remove, Save::None, ChangeMoment::BeforeChange, false},
      {"removal, append before", Change::Remove, Save::Append, ChangeMoment::BeforeChange, true},
      {"removal, append after", Change::Remove, Save::Append, ChangeMoment::AfterChange, true},
      {"removal, rename before", Change::Remove, Save::Rename, ChangeMoment::BeforeChange, true},
      {"removal, rename after", Change::Remove, Save::Rename, ChangeMoment::AfterChange, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const fs::path file = w.root / "a/f.txt";
    write(file, "old");
    const Decision decision = decided(w, "a/f.txt");
    // The editor opened the file before the step's last look.
    const int editor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    bool saved = false;
    set_change_seam([&](ChangeMoment moment, const fs::path& entry) {
      if (saved || moment != c.moment || entry != file) return;
      saved = true;
      if (c.save == Save::Append) {
        ASSERT_EQ(::write(editor, " saved", 6), 6);
      } else if (c.save == Save::Rename) {
        write(w.root / "a/f.txt~", "old saved");
        fs::rename(w.root / "a/f.txt~", file);
      }
    });
    bool done = false;
    bool changed = false;
    if (c.change == Change::Place) {
      const auto placed = place_file(decision, held(w.from), {});
      done = placed.has_value();
      changed = !placed && placed.error().changed;
    } else {
      const auto removed = remove_file(decision);
      done = removed.has_value();
      changed = !removed && removed.error().changed;
    }
    set_change_seam({});
    ::close(editor);
    EXPECT_TRUE(saved) << "the seam was never reached";
    if (c.changed) {
      EXPECT_EQ(changed, *c.changed);
      EXPECT_EQ(done, !*c.changed);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(w.root / "a")) names.push_back(entry.path().filename().string());
    if (c.save != Save::None) {
      EXPECT_EQ(read_text(file), "old saved") << "the save is lost";
      EXPECT_EQ(names, std::vector<std::string>{"f.txt"}) << "nothing of the step is left beside it";
    } else if (c.change == Change::Place) {
      EXPECT_EQ(read_text(file), "server");
      EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
    } else {
      EXPECT_TRUE(names.empty());
    }
    if (c.change == Change::Place && changed) {
      EXPECT_EQ(read_text(w.from), "server") << "a refused file stays the caller's";
    }
    if (c.change == Change::Place && done) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(w.from)));
    }
  }
}

TEST(GuardedChange, MissingFoldersAreMadeOnlyWhenAsked) {
  World w;
  const Decision decision = decided(w, "new/deeper/f.txt");
  auto refused = place_file(decision, held(w.from), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, ENOENT);
  EXPECT_FALSE(fs::exists(w.root / "new"));
  ASSERT_TRUE(place_file(decision, held(w.from), {.folders = FolderCreation::Create}).has_value());
  EXPECT_EQ(read_text(w.root / "new/deeper/f.txt"), "server");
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
    auto placed = place_file(decided(w, c.relative), held(w.from), {.folders = FolderCreation::Create});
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
