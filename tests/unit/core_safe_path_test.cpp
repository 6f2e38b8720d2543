// The part of a file name made from a text that is not ours (a user name
// from a server, a workspace id read from a state file).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/replace_file.h"
#include "core/safe_path.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

namespace fs = std::filesystem;

// A name that fits stays the very name stored files have today; only a
// text no file name could hold becomes its first bytes and the SHA-256 of
// the whole (the digests below computed elsewhere).
TEST(FileNamePart, ANameThatFitsStaysAsItIsAndOnlyALongerOneIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    std::string part;
  };
  const std::string x204(204, 'x');
  const std::string accented = std::string(63, 'x') + "\xC3\xA9" + std::string(200, 'y');
  std::string halves;
  for (int k = 0; k < 150; ++k) halves += "a/";
  std::string head_of_halves;
  for (int k = 0; k < 32; ++k) head_of_halves += "a_";
  const std::vector<Case> cases = {
      {"a plain name", "alice", "alice"},
      {"a slash and a NUL", std::string("a/b\0c", 5), "a_b_c"},
      {"the longest kept", x204, x204},
      {"one byte more", std::string(205, 'x'),
       std::string(64, 'x') + "-33f5317795897e10b26a58395fb15e1d568a73e9048917843cc640c96f9ea8e9"},
      {"300 bytes", std::string(300, 'x'),
       std::string(64, 'x') + "-0d4e2ca9e9cbced7a7a5380eb29e1a3783b9b6d0db72de36a1051038e1c1fbc7"},
      {"slashes in a long text: the hash is of the text itself", halves,
       head_of_halves + "-dde6e103c2c3673ae9aa8e4095470d166b070c3dfdf5b9b15a87a2548ef1a2d7"},
      {"a UTF-8 sequence across the cut is not halved", accented,
       std::string(63, 'x') + "-2a86203656f2b2ad6b5948d596085d45bdc742cfc554bcebae340c67393f3757"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_name_part(c.text), c.part);
  }
  // Two long texts alike up to their last byte name two files.
  EXPECT_NE(file_name_part(std::string(299, 'x') + "a"), file_name_part(std::string(299, 'x') + "b"));
}

// A short text that has the very form of a bounded part is bounded too: a
// user can pick the name a longer user's bounded part has, and the two must
// still name two files.
TEST(FileNamePart, AShortTextOfTheBoundedFormNeverNamesALongTextsFile) {
  const std::string long_text(300, 'x');
  const std::string bounded = file_name_part(long_text);
  ASSERT_EQ(bounded.size(), 64U + 1 + 64);
  EXPECT_NE(file_name_part(bounded), bounded);
  EXPECT_EQ(file_name_part(bounded).size(), bounded.size());
  // Near misses keep their names: capitals, one digit short, no "-".
  for (std::string near : {bounded.substr(0, 64) + "-" + std::string(63, 'a'), bounded.substr(0, 64) + "_" + bounded.substr(65),
                           bounded.substr(0, 64) + "-" + std::string(64, 'A')})
    EXPECT_EQ(file_name_part(near), near);
}

// Escaped, texts that differ stay apart, and a text without the escaped
// bytes is unchanged.
TEST(PercentEscaped, TwoTextsStayTwoAndNoSeparatorIsLeft) {
  struct Case {
    std::string text;
    std::string also;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"alice", "_", "alice"},
      {"a/b", "", "a%2Fb"},
      {"a_b", "", "a_b"},
      {"a_b", "_", "a%5Fb"},
      {"a%2Fb", "", "a%252Fb"},
      {std::string("a\0b", 3), "", "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_escaped(c.text, c.also), c.escaped);
  }
  const std::vector<std::string> texts = {"a/b", "a_b", "a%2Fb", "a%5Fb", std::string("a\0b", 3), "a%00b", "a%b", "a%%b"};
  std::set<std::string> parts;
  for (const std::string& text : texts) parts.insert(percent_escaped(text, "_"));
  EXPECT_EQ(parts.size(), texts.size());
}

// A bounded part makes a name the one file writer can write (its temporary
// carries a longer name still) in the longest wrapper of ours.
TEST(FileNamePart, ANameMadeOfABoundedPartCanBeWrittenByTheOneWriter) {
  testing::TempDir dir{"quarvell-name-part"};
  for (const std::string& name :
       {"asked_checkouts_" + file_name_part(std::string(300, 'w')) + ".json",
        "lock_asks_" + file_name_part(std::string(4000, 'u') + "@http://127.0.0.1:1") + ".json"}) {
    SCOPED_TRACE(name);
    const auto written = replace_file(dir.path() / name, "{}");
    ASSERT_TRUE(written.has_value()) << error_message(written.error());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / name));
  }
}

}  // namespace
}  // namespace quarvell
