#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/file_stamp.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

using quarvell::testing::TempDir;

// A stamp goes to the page and back as text: what comes back is the stamp
// that went, for a file and for nothing at all, and no longer matches the
// file once it was written again.
TEST(StampToken, AStampComesBackAsItWent) {
  TempDir dir{"quarvell-stamp"};
  const auto file = dir.path() / "a.txt";
  quarvell::testing::write_text(file, "first");
  const FileStamp stamp = stamp_of(file);
  EXPECT_EQ(parse_stamp_token(stamp_token(stamp)), stamp);
  const FileStamp absent = stamp_of(dir.path() / "missing.txt");
  ASSERT_TRUE(absent.absent());
  EXPECT_EQ(parse_stamp_token(stamp_token(absent)), absent);
  FileStamp far;
  far.mtime_ns = -1'000'000'000;  // before 1970
  far.size = 1LL << 40;
  EXPECT_EQ(parse_stamp_token(stamp_token(far)), far);

  quarvell::testing::write_text(file, "written again");
  EXPECT_NE(parse_stamp_token(stamp_token(stamp)), stamp_of(file));
}

TEST(StampToken, AnythingElseIsNoStamp) {
  const std::string good = stamp_token(FileStamp{});
  ASSERT_TRUE(parse_stamp_token(good).has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"another tag", "s2" + good.substr(2)},
      {"a field missing", good.substr(0, good.rfind('.'))},
      {"a field more", good + ".0"},
      {"text after it", good + "x"},
      {"an empty field", "s1..0.0.0.0.0.0"},
      {"a sign on a field that has none", "s1.0.0.-1.0.0.0.0"},
      {"a plus sign", "s1.+0.0.0.0.0.0.0"},
      {"a device beyond its range", "s1.0.99999999999999999999999.0.0.0.0.0"},
      {"a blank inside", "s1.0.0. 0.0.0.0.0"},
      {"far too long", "s1.0.0.0.0.0.0." + std::string(400, '0')},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_stamp_token(token), std::nullopt);
  }
}

// A stamp names a file that held still through a read only when nothing
// about it moved between the two looks; a mode change of the client's own
// moves it along only while the file is still that one and only its mode
// and change time moved.
TEST(ReadStamps, AStampHoldsOnlyForAFileThatHeldStill) {
  TempDir dir{"quarvell-stamp"};
  const auto file = dir.path() / "a.txt";
  quarvell::testing::write_text(file, "abc");
  const FileStamp before = followed_stamp_of(file);
  FileStamp written = before;
  written.ctime_ns += 1;
  EXPECT_FALSE(ReadStamp::held_still(before, written)) << "written meanwhile";
  EXPECT_FALSE(ReadStamp::held_still(followed_stamp_of(dir.path() / "none"), followed_stamp_of(dir.path() / "none")));
  EXPECT_FALSE(ReadStamp::held_still(followed_stamp_of(dir.path()), followed_stamp_of(dir.path()))) << "a folder";
  const auto read = ReadStamp::held_still(before, followed_stamp_of(file));
  ASSERT_TRUE(read.has_value());

  FileStamp moved = before;
  moved.mode = (before.mode & ~07777) | 0444;
  moved.ctime_ns += 5;
  EXPECT_EQ(read->after_own_mode_change(before, moved).stamp(), moved);
  EXPECT_EQ(read->after_own_mode_change(written, moved), *read) << "not the file read, just before the change";
  FileStamp rewritten = moved;
  rewritten.mtime_ns += 1;
  EXPECT_EQ(read->after_own_mode_change(before, rewritten), *read) << "more than the mode moved";
}

}  // namespace
}  // namespace quarvell
