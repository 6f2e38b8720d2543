/*
 * Checks how glob patterns are compiled and matched, and how a workspace's ignore rules are loaded
 * and applied. The glob tests compile a pattern, match paths with it directly and through a set,
 * and expect the same answer from both. The rule tests first put ignore files and plug-in
 * descriptors into a temporary folder, then load the rules from it and ask about paths relative to
 * that folder. Log text is captured where a refusal or a fallback has to be reported, so the
 * wording of those messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/read_file.h"
#include "ignore/glob.h"
#include "ignore/ignore_rules.h"
#include "support/named_pipe.h"
#include "workspace_test_support.h"

namespace quarvell::ignore {
namespace {

namespace fs = std::filesystem;

// A folder to hold a workspace's ignore file and descriptors (no state
// folder: the rules need none).
class TempDir : public testing::TempWorkspace {
 public:
  TempDir() : TempWorkspace(/*state_folder=*/false) {}
  const fs::path& path() const { return root(); }
  // Creates missing parents too, so a nested folder such as "Plugins/Vendor/Source" takes one
  // call.
  void mkdir(const std::string& relative) const { fs::create_directories(root() / relative); }
};

using testing::LogCapture;

// Each row is checked twice, once by the glob itself and once by a set that holds just that glob,
// so a shortcut in the set cannot change what a pattern means.
TEST(Glob, MatchesByTheLanguageOfIgnoreFiles) {
  struct Row {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // A pattern has to cover the whole path. "ab*ba" refuses "aba" because its two literals need
  // four characters and the path has three, while "abba" fits with an empty star. The long run of
  // "a" without a "b" is a case where a matcher that retries every split of its stars would take
  // very long. The range of accented letters runs from U+00E0 to U+00FF and holds U+00E9, so a
  // class compares characters, not single bytes.
  const Row rows[] = {
      {"*.sln", "Game.sln", true},
      {"*.sln", "Sub/Game.sln", true},  // "*" crosses "/"
      {"*.sln", "Game.slnx", false},
      {"?.txt", "a.txt", true},
      {"a?b", "a/b", true},  // "?" crosses "/" too
      {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
      {"??.txt", "\xC3\xA9.txt", false},
      {"**/Saved/**", "Saved/x", true},  // no leading folder
      {"**/Saved/**", "A/B/Saved/x", true},
      {"**/Saved/**", "Saved", false},
      {"**/Saved/**", "MySaved/x", false},
      {"Build/**", "Build/", true},  // at least the "/"
      {"Build/**", "Build/x/y", true},
      {"Build/**", "Build", false},
      {"a/**/b", "a/b", true},  // zero folders
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a**b", "a/x/b", true},  // not a whole component: a plain "*"
      {"**", "any/thing", true},
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[^a-c].txt", "a.txt", false},
      {"[]x].txt", "].txt", true},  // "]" first is a member
      {"[!]].txt", "].txt", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // a range of accented letters
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"x{,y}", "x", true},  // an empty alternative
      {"{**/,}Makefile", "Sub/Makefile", true},
      {"\\*.txt", "*.txt", true},  // an escaped star is literal
      {"\\*.txt", "a.txt", false},
      {"\\[x]", "[x]", true},
      {"CaseSensitive", "casesensitive", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"!keep.txt", "!keep.txt", true},  // "!" is an ordinary character
      {"*/a*.txt", "q/a.txt", true},
      {"*/a*.txt", "a.txt", false},
      {"*/a*.txt", "q/a.txt/b", false},
      {"*x*x", "x", false},  // the two literals may not share a character
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"{a,{b,c}}.txt", "c.txt", true},  // alternatives nest
      {"{a,{b,c}}.txt", "d.txt", false},
      {"{a,{b,{c,d/**/e}}}", "d/x/y/e", true},
      {"{*.txt,[ab]?}", "zz/a.txt", true},
      {"{*.txt,[ab]?}", "b/", true},
      {"{*.txt,[ab]?}", "cq", false},
      {"{?}.txt", "\xC3\xA9.txt", true},  // one character in the automaton too
      {"{a/,b/}**/c", "b/c", true},  // every alternative ends a folder
      {"{a/,b/}**/c", "a/x/y/c", true},
      {"{a/,b}**/c", "bx/c", true},  // not every one: a plain "*"
      {"{a/,b}**/c", "bc", false},
      {"x/**/y/**/z/**/w/**/q1*q", "x/y/z/w/q1q", true},
      {"x/**/y/**/z/**/w/**/q1*q", "x/1/y/2/3/z/w/4/q1-q", true},
      {"x/**/y/**/z/**/w/**/q1*q", "x/y/z/wq1q", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.path);
    const auto glob = Glob::compile(row.pattern);
    // A pattern that does not compile ends the test here, before the empty result is dereferenced
    // below.
    ASSERT_TRUE(glob.has_value());
    EXPECT_EQ(glob->matches(row.path), row.matches);
    // The set takes its fast paths for some shapes; it must agree.
    GlobSet set;
    set.add(*glob);
    EXPECT_EQ(set.matches(row.path), row.matches);
  }
}

// The reasons are compared word for word, and they also reach the log for a refused ignore line,
// so a change of wording has to be made here as well.
TEST(Glob, RefusesMalformedPatternsSayingWhy) {
  struct Row {
    const char* pattern;
    const char* reason;
  };
  // The kind of the open construct decides the reason. "[a-" followed by a backslash is reported
  // as an unclosed class, although it also ends in a backslash; "abc" followed by one, outside a
  // class, gets the reason about the end. In "{a,{b,c}" the one closing brace ends the inner
  // group, so the outer group is the one left open.
  const Row rows[] = {
      {"[abc", "an unclosed \"[\""},
      {"[", "an unclosed \"[\""},
      {"[!", "an unclosed \"[\""},
      {"[a-\\", "an unclosed \"[\""},
      {"{a,b", "an unclosed \"{\""},
      {"{a,{b,c}", "an unclosed \"{\""},
      {"a}", "a \"}\" without its \"{\""},
      {"{a,b}}", "a \"}\" without its \"{\""},
      {"[z-a]", "a range whose end comes before its start"},
      {"abc\\", "a \"\\\" at the very end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    const auto glob = Glob::compile(row.pattern);
    // Must hold before error() is read, since a compiled glob carries no reason.
    ASSERT_FALSE(glob.has_value());
    EXPECT_EQ(glob.error(), row.reason);
  }
}

// Each glob beside a regular expression of what it means; the glob must
// agree with it on every path of up to six characters from "a", "b" and
// "/", both as written (the wildcard walk, for few brace-free forms) and
// followed by groups that add nothing but many forms (the automaton), alone
// and in a set.
TEST(Glob, AgreesWithItsMeaningOnEveryShortPath) {
  struct Row {
    const char* glob;
    const char* meaning;
  };
  const Row rows[] = {
      {"a/**/b", "a/(.*/)?b"},
      {"**/a", "(.*/)?a"},
      {"**/a/**", "(.*/)?a/.*"},
      {"**/", "(.*/)?"},
      {"a/**", "a/.*"},
      {"a/**/b/**/a/**/b", "a/(.*/)?b/(.*/)?a/(.*/)?b"},
      {"**/a/**/b/**/*a", "(.*/)?a/(.*/)?b/.*a"},
      {"*a*/**/b", ".*a.*/(.*/)?b"},
      {"a?/**/?b", "a./(.*/)?.b"},
      {"**/**/a", "(.*/)?a"},
      {"[!a]**/b", "[^a].*/b"},
      {"?**/a", "..*/a"},
      {"*/**/a*", ".*/(.*/)?a.*"},
      {"{a,b/**/}a", "(a|b/(.*/)?)a"},
      {"{**/a,b}/**/b", "((.*/)?a|b)/(.*/)?b"},
      {"{a,{b,{/,ab}}}*", "(a|b|/|ab).*"},
      {"{a/,b/}**/a", "(a/|b/)(.*/)?a"},
      {"{a,b}**/a", "(a|b).*/a"},
      {"{,a/}{,b/}**/a", "(a/)?(b/)?(.*/)?a"},
  };
  // Starts from the empty path, which is tested too, and grows to 1 + 3 + 9 + 27 + 81 + 243 + 729
  // = 1093 paths.
  std::vector<std::string> paths{""};
  // Each pass extends the paths of the previous length by one character. The first pass takes
  // index 0 and adds three paths, the second takes 1 to 3 and adds nine. The last path is among
  // the longest, so its size tells when length six is reached.
  for (std::size_t from = 0; paths.back().size() < 6;) {
    // The end is fixed before the inner loop, because that loop appends to the same vector and
    // would otherwise chase its own additions.
    const std::size_t to = paths.size();
    for (std::size_t k = from; k < to; ++k)
      for (const char c : {'a', 'b', '/'}) paths.push_back(paths[k] + c);
    from = to;
  }
  for (const Row& row : rows) {
    const std::regex meaning(row.meaning);
    // Each "{,}" offers two empty alternatives, so it matches nothing but itself. Four of them
    // make 2 * 2 * 2 * 2 = 16 forms of the pattern without changing which paths it accepts, so one
    // expression serves both versions.
    for (const std::string& pattern : {std::string(row.glob), std::string(row.glob) + "{,}{,}{,}{,}"}) {
      SCOPED_TRACE(pattern);
      const auto glob = Glob::compile(pattern);
      ASSERT_TRUE(glob.has_value()) << glob.error();
      GlobSet set;
      set.add(*glob);
      for (const std::string& path : paths) {
        // regex_match demands that the expression cover the whole path, as a glob does; a search
        // for a part of it would accept too much.
        const bool expected = std::regex_match(path, meaning);
        ASSERT_EQ(glob->matches(path), expected) << "path " << path;
        ASSERT_EQ(set.matches(path), expected) << "path " << path;
      }
    }
  }
}

// Nothing is multiplied out, so the number of "**/" forms and of
// alternatives costs no more than their length; the bounds are the glob's
// length, the alternatives and the nesting, each refused with its reason.
TEST(Glob, HostilePatternsCompileAndMatchWithinTheBounds) {
  std::string folders;
  std::string path;
  for (int k = 0; k < 40; ++k) {
    folders += "d" + std::to_string(k) + "/**/";
    path += "d" + std::to_string(k) + "/junk/more/";
  }
  const auto deep = Glob::compile(folders + "x*x");
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_TRUE(deep->matches(path + "x.x"));
  // The last name has to begin with "x" right after a slash, and in "y.x" the only "x" follows a
  // dot. A matcher that tried each way to share out the folders would have to exhaust them all
  // before it could say no.
  EXPECT_FALSE(deep->matches(path + "y.x"));
  // The pattern starts with the literal "d0/", so a folder in front of the path is not skipped.
  EXPECT_FALSE(deep->matches("d1/" + path + "x.x"));

  std::string groups;
  std::string word;
  // 128 groups of two alternatives reach the limit of 256 exactly and still have to compile. The
  // word takes one letter for each group, "b" at every third position from the first.
  for (int k = 0; k < 128; ++k) {
    groups += "{a,b}";  // 2^128 ways, 256 alternatives
    word += k % 3 == 0 ? "b" : "a";
  }
  const auto many = Glob::compile(groups);
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_TRUE(many->matches(word));
  // Each group consumes exactly one letter, so a word of 129 letters has one too many.
  EXPECT_FALSE(many->matches(word + "a"));
  // One more group brings the count to 258, which is over the limit.
  EXPECT_EQ(Glob::compile(groups + "{a,b}").error(), "more than 256 alternatives");

  // The eight groups take 40 bytes, and each "[x]" adds three bytes to the pattern but one
  // character to the path. With the 4096 bytes named in the reason below, 1352 classes fill the
  // pattern to the last byte and the path is 1360 characters long.
  std::string classes = "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}";
  std::string long_path = "abababab";
  while (classes.size() + 3 <= kMaxPatternBytes) {
    classes += "[x]";
    long_path += "x";
  }
  const auto wide = Glob::compile(classes);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_TRUE(wide->matches(long_path));
  EXPECT_FALSE(wide->matches(long_path + "x"));
  // One byte over the limit, with no wildcard in it, so the length alone is the cause of the
  // refusal.
  EXPECT_EQ(Glob::compile(std::string(kMaxPatternBytes + 1, 'a')).error(), "longer than 4096 bytes");

  std::string nested = "x";
  // Every turn wraps the pattern once more: "{x,y}", then "{{x,y},y}". The result sits exactly at
  // the permitted depth, and "x" is the innermost alternative, so matching it goes through all the
  // levels.
  for (std::size_t k = 0; k < kMaxBraceDepth; ++k) nested = "{" + nested + ",y}";
  ASSERT_TRUE(Glob::compile(nested).has_value());
  EXPECT_TRUE(Glob::compile(nested)->matches("x"));
  // A single further pair of braces crosses the limit. The alternatives are still far below 256,
  // so depth is what gets reported.
  EXPECT_EQ(Glob::compile("{" + nested + ",y}").error(), "braces nested more than 16 deep");
}

TEST(DefaultIgnoreText, IsTheShippedTextByteForByte) {
  // One entry for each line, without its line break; an empty string stands for a blank line.
  const std::vector<std::string> lines = {
      "# Quarvell ignore - Unreal Engine 5 defaults",
      "# Note: Installed plugins, ThirdParty directories, and plugins with",
      "# external library dependencies are automatically whitelisted.",
      "",
      "# Build & intermediate (regenerated by UE5)",
      "Binaries/", "Build/", "DerivedDataCache/", "Intermediate/", "Packages/", "Saved/",
      "",
      "# IDE / editor",
      ".vs/", ".vscode/", ".idea/", ".vsconfig", "*.sln", "*.slnx", "*.xcworkspace/", "*.xcodeproj/",
      "*.code-workspace", "*.suo", "*.sdf", "*.opensdf", "*.opendb", "*.ncb", "*.user",
      "",
      "# Linux project generation (GenerateProjectFiles)",
      "Makefile", ".ignore",
      "",
      "# Build artifacts",
      "*.pdb", "*.obj", "*.o", "*.lib", "*.dll", "*.so", "*.dylib", "*.exe", "*.exp", "*.ilk", "*.iobj", "*.ipdb",
      "*.pch", "*.ipch", "*.res", "*.tlog", "*.manifest",
      "",
      "# Logs & temp",
      "*.log", "*.tmp", "*.bak", "*.swp",
      "",
      "# OS files",
      "Thumbs.db", ".DS_Store", "desktop.ini",
  };
  std::string expected;
  // The last line gets its line break too, so the shipped text has to end with one.
  for (const std::string& line : lines) expected += line + "\n";
  // The line and byte counts are fixed apart from the list, so an edit made alike in the list and
  // in the shipped text still fails until the counts are changed too.
  ASSERT_EQ(lines.size(), 62U);
  EXPECT_EQ(expected.size(), 716U);
  EXPECT_EQ(kDefaultIgnoreText, expected);
}

// The rules of a workspace whose ignore file holds `text` (none: no file).
IgnoreRules rules_for(const TempDir& dir, const std::optional<std::string>& text) {
  // An empty string still writes a file, and that file has no rules; std::nullopt writes none, and
  // the default rules apply. The tests depend on this difference.
  if (text) dir.write(".quarvellignore", *text);
  return load_ignore(dir.path());
}

TEST(IgnoreRules, DefaultRulesDecideTheCommonPaths) {
  TempDir dir;
  dir.mkdir("Plugins/Vendor");
  const IgnoreRules rules = rules_for(dir, std::nullopt);
  struct Row {
    const char* path;
    bool ignored;
  };
  // The rows also fix which rule wins. "ThirdParty/Plugins/Quarvell/x" is ignored, so the plug-in
  // rule beats the ThirdParty exemption. "Source/ThirdParty/lib/foo.lib" is kept although "*.lib"
  // names it, so the exemption beats the globs. With "thirdparty" in lower case the exemption does
  // not apply and "*.lib" decides. A folder rule matches what lies below the folder, not the
  // folder, which is why "Saved/dummy" asks with a made-up name inside it.
  const Row rows[] = {
      {"Saved/Logs/x.log", true},
      {"Binaries/Mac/Game", true},
      {"Game.sln", true},
      {"Sub/Game.sln", true},
      {"Content/Maps/Main.umap", false},
      {"Game/Intermediate/Build/x.h", true},  // a folder rule at any depth
      {"binaries/x", false},                  // case-sensitive
      {"Makefile", true},
      {"Sub/Makefile", true},
      {"MyMakefile", false},
      {"Saved/dummy", true},  // how the scan asks about a folder
      {"Source/Game/Game.cpp", false},
      {"Plugins/Quarvell", true},  // the engine plug-in, at any depth, over every other rule
      {"Plugins/Quarvell/Quarvell.uplugin", true},
      {"Game/Plugins/Quarvell/Binaries/Mac/x.dylib", true},
      {"/Plugins/Quarvell/x", true},
      {"ThirdParty/Plugins/Quarvell/x", true},
      {"Plugins/Quarvell2/x", false},
      {"Plugins/QuarvellTools/x.dylib", true},  // decided by "*.dylib"
      {"Source/ThirdParty/lib/foo.lib", false},  // ThirdParty is never ignored
      {"Source/ThirdParty/Binaries/x", false},
      {"Source/thirdparty/lib/foo.lib", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(is_ignored(rules, row.path), row.ignored);
  }
}

TEST(IgnoreRules, LinesOfTheIgnoreFileBecomeGlobs) {
  struct Row {
    const char* name;
    std::string text;
    const char* path;
    bool ignored;
  };
  // The text with the no-break space is split into two literals because "B" is a hexadecimal
  // digit: written in one piece, the escape before "Build" would swallow it. A folder line matches
  // at any depth but needs something below the folder, so "Cache/" covers "Cache/x" and not
  // "Cache". Lines add up and none takes back another, so "keep.txt" stays ignored by "*.txt"
  // despite the "!" line after it.
  const Row rows[] = {
      {"blanks around a folder line", "  Build/  \n", "Build/x", true},
      {"a tab and a carriage return are trimmed", "\tBuild/\r\n", "Sub/Build/x", true},
      {"a no-break space is trimmed", "\xC2\xA0" "Build/\xC2\xA0\n", "Build/x", true},
      {"a comment after blanks", "  # Build\n", "# Build", false},
      {"a hash inside a line is part of it", "Build #x\n", "Build #x", true},
      {"a hash inside a line is part of it (not a comment)", "Build #x\n", "Build", false},
      {"two slashes are one", "Cache//\n", "Cache/x", true},
      {"a folder rule leaves the folder itself", "Cache/\n", "Cache", false},
      {"a name line matches at any depth", "notes.txt\n", "a/b/notes.txt", true},
      {"a leading ! is literal", "!keep.txt\n", "!keep.txt", true},
      {"a leading ! re-includes nothing", "*.txt\n!keep.txt\n", "keep.txt", true},
      {"an unclosed class is dropped alone", "[abc\nOther\n", "Other", true},
      {"an unclosed class matches nothing", "[abc\n", "[abc", false},
      {"an empty file ignores nothing", "", "Saved/x.log", false},
      {"only comments ignore nothing", "# nothing\n\n", "Game.sln", false},
      {"the fixed rules stay with an empty file", "", "Plugins/Quarvell/x", true},
      {"a leading slash does not anchor", "/Top\n", "/Top", true},
      {"nested alternatives", "{Saved,{Logs,Temp}}/\n", "Game/Temp/x", true},
      {"nested alternatives name only their own", "{Saved,{Logs,Temp}}/\n", "Game/Tmp/x", false},
      {"many folder forms", "x/**/y/**/z/**/w/**/v/**/u/**/t/**/s/**/r/**/q*q\n", "x/y/z/w/v/u/t/s/r/q.q", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps one row's ignore file out of the next. The text is always
    // written, even when it is empty, so the default rules never stand in here.
    TempDir dir;
    EXPECT_EQ(is_ignored(rules_for(dir, row.text), row.path), row.ignored);
  }
}

TEST(IgnoreRules, AnUnreadableIgnoreFileFallsBackToTheDefault) {
  LogCapture log;
  TempDir invalid_utf8;
  // The byte FF cannot occur in UTF-8. "Game.sln" is named by the default rules and not by the
  // "Only" line, so ignoring it shows that the default took over.
  EXPECT_TRUE(is_ignored(rules_for(invalid_utf8, std::string("Only\xFF\n")), "Game.sln"));
  TempDir folder_in_place;
  // A folder under the ignore file's name makes the path exist without there being a file to read.
  folder_in_place.mkdir(".quarvellignore");
  EXPECT_TRUE(is_ignored(load_ignore(folder_in_place.path()), "Saved/x"));
  EXPECT_NE(log.text().find("info ignore: no .quarvellignore found, using default UE5 patterns"), std::string::npos);
  // The default is not written to disk.
  EXPECT_FALSE(fs::exists(folder_in_place.path() / ".quarvellignore" / "x"));
  TempDir missing;
  // The returned rules do not matter here; the call is made to see whether it leaves a file
  // behind.
  load_ignore(missing.path());
  EXPECT_FALSE(fs::exists(missing.path() / ".quarvellignore"));
}

TEST(IgnoreRules, ARefusedLineIsLoggedWithItsReason) {
  TempDir dir;
  LogCapture log;
  const IgnoreRules rules = rules_for(dir, "# rules\n[abc\nOther\n");
  EXPECT_TRUE(is_ignored(rules, "Other"));
  EXPECT_NE(log.text().find("warning ignore: line 2 of the ignore rules, \"[abc\", does not ignore everything it "
                            "names: an unclosed \"[\""),
            std::string::npos);
  EXPECT_EQ(log.text().find("line 3"), std::string::npos);
}

// Reading a named pipe would wait for some program to write to it, and a
// huge file would cost every listing: neither is used, and each is logged.
TEST(IgnoreRules, AnIgnoreFileThatIsNoRegularFileOrTooLargeIsNotUsed) {
  {
    TempDir dir;
    const testing::NamedPipe pipe(dir.path() / ".quarvellignore");
    LogCapture log;
    // Declared outside the callable, which fills it by reference, so that the rules can be
    // examined after the load has ended.
    IgnoreRules rules;
    EXPECT_TRUE(pipe.finishes_alone([&] { rules = load_ignore(dir.path()); }));
    EXPECT_TRUE(is_ignored(rules, "Saved/x"));
    EXPECT_NE(log.text().find("warning ignore: failed to read " + pipe.path().string() + ": not a regular file"),
              std::string::npos);
  }
  {
    TempDir dir;
    // Whole lines are added until the text first exceeds the limit. At nine bytes a line and the
    // 1048576 bytes named in the message, that takes 116509 lines, or 1048581 bytes.
    std::string text;
    while (text.size() <= kMaxIgnoreFileBytes) text += "Content/\n";
    LogCapture log;
    const IgnoreRules rules = rules_for(dir, text);
    // Every line of the file names this folder and the default does not, so a path that is kept
    // shows that not even the first part of the file was used.
    EXPECT_FALSE(is_ignored(rules, "Content/x"));
    EXPECT_TRUE(is_ignored(rules, "Saved/x"));
    EXPECT_NE(log.text().find("warning ignore: " + (dir.path() / ".quarvellignore").string() +
                              " is larger than 1048576 bytes and is not used"),
              std::string::npos);
  }
}

TEST(IgnoreRules, InstalledPluginsWithoutSourceKeepTheirBinaries) {
  // The default rules name this path twice, by "Binaries/" and by "*.dylib", so keeping it takes
  // the whitelist.
  const std::string dylib = "Plugins/Vendor/Binaries/Mac/libVendor.dylib";
  struct Row {
    const char* name;
    std::string descriptor;
    bool with_source;
    bool ignored;
  };
  // A plug-in keeps its binaries when "Installed" is the JSON value true and it has no Source
  // folder. The string "true" does not count, nor does a missing key or a text that cannot be
  // parsed. Two byte-order marks in a row are skipped before parsing.
  const Row rows[] = {
      {"installed, no source", R"({"Installed": true})", false, false},
      {"installed, with source", R"({"Installed": true})", true, true},
      {"not installed", R"({"Installed": false})", false, true},
      {"installed as a string", R"({"Installed": "true"})", false, true},
      {"no key", R"({"FriendlyName": "Vendor"})", false, true},
      {"after byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"Installed\": true}", false, false},
      {"not JSON", "Installed = true", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.write("Plugins/Vendor/Vendor.uplugin", row.descriptor);
    if (row.with_source) dir.mkdir("Plugins/Vendor/Source");
    // The descriptor and the Source folder have to be on disk before this call, because the
    // whitelist is worked out while loading.
    const IgnoreRules rules = load_ignore(dir.path());
    EXPECT_EQ(is_ignored(rules, dylib), row.ignored);
  }
}

TEST(IgnoreRules, PluginsOfProjectsBelowTheRootAreFound) {
  TempDir dir;
  dir.write("Game/Game.uproject", "{}");
  dir.write("Game/Plugins/Vendor/Vendor.uplugin", R"({"Installed": true})");
  // The descriptor lies one folder deeper, below a grouping folder, so the search has to go past
  // the direct children of Plugins.
  dir.write("Game/Plugins/Group/Deep/Deep.uplugin", R"({"Installed": true})");
  // A project three folders down is beyond the search.
  dir.write("A/B/C/Far.uproject", "{}");
  dir.write("A/B/C/Plugins/Far/Far.uplugin", R"({"Installed": true})");
  // Root Plugins folder: scanned when the root is no project root.
  dir.write("Plugins/Root/Root.uplugin", R"({"Installed": true})");
  const IgnoreRules rules = load_ignore(dir.path());
  // The three are Vendor, Deep and Root. The count also shows that the far project added nothing,
  // which the last check confirms from the path's side.
  EXPECT_EQ(rules.whitelisted_prefixes.size(), 3U);
  EXPECT_FALSE(is_ignored(rules, "Game/Plugins/Vendor/Binaries/Mac/x.dylib"));
  EXPECT_FALSE(is_ignored(rules, "Game/Plugins/Group/Deep/Binaries/Mac/x.dylib"));
  EXPECT_FALSE(is_ignored(rules, "Plugins/Root/Binaries/x.dylib"));
  EXPECT_TRUE(is_ignored(rules, "A/B/C/Plugins/Far/Binaries/x.dylib"));
}

// Here the root's Plugins folder could be reached both as the project's own and as the root's, and
// must still give one prefix and one log line.
TEST(IgnoreRules, AProjectAtTheRootScansItsPluginsOnce) {
  TempDir dir;
  dir.write("Game.uproject", "{}");
  dir.write("Plugins/Vendor/Vendor.uplugin", R"({"Installed": true})");
  LogCapture log;
  const IgnoreRules rules = load_ignore(dir.path() / "");  // a trailing separator changes nothing
  // A prefix is relative to the workspace root, uses forward slashes and ends in one, so it covers
  // what lies inside that Binaries folder and not a folder whose name merely begins the same way.
  EXPECT_EQ(rules.whitelisted_prefixes, std::vector<std::string>{"Plugins/Vendor/Binaries/"});
  const std::string text = log.text();
  const std::string line = "debug ignore: " + (dir.path() / "Plugins/Vendor/Vendor.uplugin").string() +
                           " Installed=true, has_source=false";
  // The first and the last occurrence coincide when the line appears once, but also when it is
  // absent, as both searches then return npos. The next check rules that out.
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_NE(text.find(line), std::string::npos);
}

// A descriptor that is not JSON, or too large to be one (it is not read),
// is logged and skipped; the others still count.
TEST(IgnoreRules, AMalformedOrOversizedDescriptorIsLoggedAndSkipped) {
  TempDir dir;
  dir.write("Plugins/Bad/Bad.uplugin", "{not json");
  // Spaces after the object are valid JSON, so this descriptor would count as installed if it were
  // parsed. Its size, 19 bytes over the limit, is what keeps it off the whitelist.
  dir.write("Plugins/Huge/Huge.uplugin", R"({"Installed": true})" + std::string(kMaxDescriptorBytes, ' '));
  dir.write("Plugins/Good/Good.uplugin", R"({"Installed": true})");
  LogCapture log;
  const IgnoreRules rules = load_ignore(dir.path());
  EXPECT_EQ(rules.whitelisted_prefixes, std::vector<std::string>{"Plugins/Good/Binaries/"});
  // The expected text stops after the colon, so the parser's own description of the error may
  // change freely.
  EXPECT_NE(log.text().find("warning ignore: failed to parse " + (dir.path() / "Plugins/Bad/Bad.uplugin").string() +
                            " as JSON: "),
            std::string::npos);
  EXPECT_NE(log.text().find("warning ignore: failed to read " + (dir.path() / "Plugins/Huge/Huge.uplugin").string() +
                            ": larger than 4 MiB"),
            std::string::npos);
}

}  // namespace
}  // namespace quarvell::ignore
