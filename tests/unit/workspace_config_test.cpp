// The workspace binding file: its reading rules, its one-key rewrites, the
// layout every rewrite produces, and that a refused or cut-short rewrite
// leaves the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>

#include "support/side_by_side.h"
#include "support/wait_on.h"
#include "unit/workspace_scratch.h"
#include "workspace/changelist_store.h"
#include "workspace/workspace_config.h"

namespace quarvell::workspace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Exercises the workspace's binding file and the folder check built on it, mostly by comparing
// whole texts and error messages. The fixture gives a test its own temporary folder: text is put
// into the file, one setter rewrites it, and the result is read back byte for byte, so key order,
// blank lines and quoting are all pinned. Other tests parse text in memory and compare the
// resulting values, race two rewriters on one file, or ask whether a folder is the recorded
// workspace or a copy of it, using first scripted answers and then real folders and links.
class WorkspaceConfigFile : public ::testing::Test {
 protected:
  fs::path file() const { return config_path(dir.path()); }
  void put(const std::string& text) const { testing::write_text(file(), text); }
  std::string text() const { return testing::read_text(file()); }
  testing::TempDir dir;
};

// A `.quarvell` planted as a link to a folder elsewhere: neither the
// binding file nor the changelists are written through it.
TEST(WorkspaceStateFolder, ALinkedStateFolderGetsNoBindingFileOrChangelists) {
  // The link has to stand before the first write. The text passed in is valid, so the link is the
  // reason for the refusal, and the empty outside folder at the end shows that not even a stray
  // helper file went through it.
  testing::TempDir root;
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root.path() / ".quarvell");
  auto made = write_new_workspace_config(root.path(), "[repository]\nid = \"7\"\n");
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(error_message(made.error()), HasSubstr("is a symbolic link, not a folder"));
  EXPECT_FALSE(write_config_text(config_path(root.path()), "[repository]\n").has_value());
  EXPECT_FALSE(save_changelists(root.path(), "ws-1", ChangelistStore{}).has_value());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(WorkspaceConfigFile, ANewWorkspaceThenItsFirstSyncGiveTheFixedLayout) {
  // The quotes inside the workspace name are there to be escaped: Game "main" has to come out as
  // \"main\" within a quoted TOML string.
  const std::string first = new_workspace_config_text({.repository_id = "7",
                                                       .repository_name = "game",
                                                       .server_url = "https://srv:8443",
                                                       .workspace_id = "4b0e2c1a-0000-4000-8000-000000000001",
                                                       .workspace_name = "Game \"main\"",
                                                       .owner = "alice"});
  ASSERT_TRUE(write_new_workspace_config(dir.path(), first));
  // The new workspace has no revision yet. The sync adds the key between id and name, its sorted
  // place, and not at the end of the table.
  ASSERT_TRUE(set_last_synced_revision(file(), 5));
  EXPECT_EQ(text(),
            "[repository]\n"
            "id = \"7\"\n"
            "name = \"game\"\n"
            "server_url = \"https://srv:8443\"\n"
            "\n"
            "[workspace]\n"
            "id = \"4b0e2c1a-0000-4000-8000-000000000001\"\n"
            "last_synced_revision = 5\n"
            "name = \"Game \\\"main\\\"\"\n"
            "owner = \"alice\"\n");
}

struct RewriteCase {
  std::string name;
  std::string before;
  // Takes the path as an argument, so a row can call any setter with its own values without
  // capturing the fixture.
  std::function<Result<void>(const fs::path&)> rewrite;
  std::string after;
};

TEST_F(WorkspaceConfigFile, RewritesKeepOtherKeysAndDropCommentsAndOrder) {
  // Each expected text is the whole file: tables sorted by name, keys sorted within them, one
  // blank line between tables. Untouched values keep their type, so id = 42 stays a number in the
  // first row. In the row with \xE9, that lone byte is not valid UTF-8: root_path disappears,
  // while the inode still changes from 2 to 5. That row also passes no new id, so "w" stays.
  const std::vector<RewriteCase> cases{
      {"owner creates a missing workspace table",
       "[unreal]\nengine_path = \"/opt/UE\"\n[repository]\nserver_url = \"https://s\"\nname = \"g\"\nid = 42\n",
       [](const fs::path& p) { return set_workspace_owner(p, "bob"); },
       "[repository]\nid = 42\nname = \"g\"\nserver_url = \"https://s\"\n\n[unreal]\nengine_path = \"/opt/UE\"\n\n"
       "[workspace]\nowner = \"bob\"\n"},
      {"comments go, keys sort, a negative revision keeps its sign",
       "# hand written\n[workspace]\nowner = \"a\" # me\nname = \"w\"\nextra = true\n[repository]\nname = \"g\"\n",
       [](const fs::path& p) { return set_last_synced_revision(p, -1); },
       "[repository]\nname = \"g\"\n\n[workspace]\nextra = true\nlast_synced_revision = -1\nname = \"w\"\nowner = \"a\"\n"},
      {"name and id replace values of any type",
       "[workspace]\nid = 9\nname = [1]\nlast_synced_revision = 3\n",
       [](const fs::path& p) { return set_workspace_name(p, "uuid-1", ""); },
       "[workspace]\nid = \"uuid-1\"\nlast_synced_revision = 3\nname = \"\"\n"},
      {"the folder replaces the one recorded, with a copy's new id",
       "[workspace]\nid = \"old\"\nroot_device = \"1\"\nroot_inode = \"2\"\nroot_path = \"/old\"\nname = \"w\"\n",
       [](const fs::path& p) { return set_workspace_folder(p, {{3, 4}, "/new"}, "new-id"); },
       "[workspace]\nid = \"new-id\"\nname = \"w\"\nroot_device = \"3\"\nroot_inode = \"4\"\nroot_path = \"/new\"\n"},
      {"a path that is not text is not recorded, nor is the one before kept",
       "[workspace]\nid = \"w\"\nroot_device = \"1\"\nroot_inode = \"2\"\nroot_path = \"/old\"\n",
       [](const fs::path& p) { return set_workspace_folder(p, {{1, 5}, "/caf\xE9"}); },
       "[workspace]\nid = \"w\"\nroot_device = \"1\"\nroot_inode = \"5\"\n"},
      {"an inline table is written as a table",
       "repository = { name = \"g\", server_url = \"u\" }\n",
       [](const fs::path& p) { return set_workspace_owner(p, "c"); },
       "[repository]\nname = \"g\"\nserver_url = \"u\"\n\n[workspace]\nowner = \"c\"\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.before);
    // A failed rewrite ends the whole test here, whereas a wrong text below only fails its row and
    // the next row still runs.
    ASSERT_TRUE(c.rewrite(file()));
    EXPECT_EQ(text(), c.after);
  }
}

TEST_F(WorkspaceConfigFile, RefusedRewritesLeaveTheFileUntouched) {
  struct Refusal {
    std::string name;
    std::string before;
    ErrorKind kind;
    std::string message_start;
  };
  // The column number is left out of the syntax row, which works because messages are compared by
  // their start only. Bytes that are not UTF-8 count as a file error, unlike text that reads well
  // but does not parse.
  const std::vector<Refusal> cases{
      {"workspace is not a table", "workspace = 3\n[repository]\nname = \"g\"\n", ErrorKind::ConfigError,
       "Configuration error: Invalid workspace section"},
      {"syntax error names line and column", "[repository]\nname = \n", ErrorKind::ConfigError,
       "Configuration error: TOML parse error at line 2, column "},
      {"not UTF-8", "[repository]\nname = \"\xff\"\n", ErrorKind::FileError,
       "File error: stream did not contain valid UTF-8"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.before);
    // The file is put once per row and not again between the three setters. Each one therefore
    // starts from what the refused one before it left, which the last check in the loop proves is
    // still the original text.
    for (const auto& rewrite : std::vector<std::function<Result<void>()>>{
             [&] { return set_workspace_owner(file(), "x"); }, [&] { return set_workspace_name(file(), "i", "n"); },
             [&] { return set_last_synced_revision(file(), 1); }}) {
      const Result<void> result = rewrite();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, c.kind);
      EXPECT_THAT(error_message(result.error()), StartsWith(c.message_start));
      EXPECT_EQ(text(), c.before);
    }
  }
  // Here the parent folder is missing too. The rewrite must report the system's "not found" error
  // and must not create the folder on the way.
  const Result<void> missing = set_workspace_owner(dir.path() / "nowhere" / "config.toml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_message(missing.error()), "File error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(WorkspaceConfigFile, ACutShortRewriteKeepsTheOldBinding) {
  const std::string before =
      "[repository]\nid = \"7\"\nname = \"game\"\nserver_url = \"https://srv\"\n\n[workspace]\nname = \"w\"\n";
  // Written before the limit is set, since this text is itself longer than the limit allows.
  put(before);
  {
    // Room for less than the new text: a write in place would leave a
    // truncated file that no longer names the repository.
    testing::FileSizeLimit limit(before.size() - 10);
    // The old text is 87 bytes, so the limit is 77, while the new text with its 51-byte owner line
    // would need 138. The limit ends with this block, so the checks below run under the normal
    // one.
    EXPECT_FALSE(set_workspace_owner(file(), "a-rather-long-owner-name-that-needs-room"));
  }
  EXPECT_EQ(text(), before);
  // A set, because a directory is listed in no fixed order. The lock file may stay behind after a
  // failed rewrite; a partly written temporary file may not.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(workspace_folder(dir.path()))) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"config.toml", std::string(kStateLockFileName)}));
}

// Two clients working in one folder (two processes) rewrite the binding
// file at the same moment, each its own key: a rewrite never starts from a
// text read before the other's and so never takes the other's value back.
TEST_F(WorkspaceConfigFile, RewritesOfTwoProcessesLoseNothing) {
  put("[repository]\nid = \"7\"\nname = \"game\"\nserver_url = \"https://srv\"\n");
  constexpr int kRewrites = 150;
  // An unreadable file gives -1, which can never equal an expected revision, as those start at 1.
  const auto revision = [&] {
    auto tree = read_config_tree(file());
    return tree ? read_workspace_config(*tree).last_synced_revision : -1;
  };
  const auto engine = [&] { return read_unreal_binding(file()).engine_path; };
  // Each child fails as soon as its own last value is missing again.
  const auto rewrites = [](const std::function<bool(int)>& rewrite) {
    for (int k = 1; k <= kRewrites; ++k)
      if (!rewrite(k)) return false;
    return true;
  };
  EXPECT_TRUE(testing::side_by_side({
      [&] {
        // The other side writes only the engine keys, so the value read back straight after the
        // write must still be k. A smaller one would mean that the other side had written back an
        // old text.
        return rewrites([&](int k) { return set_last_synced_revision(file(), k).has_value() && revision() == k; });
      },
      [&] {
        return rewrites([&](int k) {
          // The path changes on every round so that a value taken back is visible: after round 3,
          // finding "/engines/2" is a loss. The version stays the same and is not compared.
          const std::string path = "/engines/" + std::to_string(k);
          return set_unreal_binding(file(), path, "5.4").has_value() && engine() == path;
        });
      },
  }));
  // Checked once more after both sides have ended, since the last write of one side could still
  // have dropped the last value of the other.
  EXPECT_EQ(revision(), kRewrites);
  EXPECT_EQ(engine(), "/engines/" + std::to_string(kRewrites));
}

TEST(WorkspaceConfigValues, FollowTheReadingRules) {
  struct Case {
    std::string text;
    WorkspaceConfig expected;
  };
  // Fields a row does not name must hold their defaults, so a row also shows what is ignored. A
  // repository id of any type is taken as text (42 gives "42"), but a workspace id must be a
  // string. An empty name is kept as a value. A revision must be an integer in range: -7 passes,
  // while "5", 2.0 and 4294967296 (2^32) are ignored without an error. The device number is text
  // because 18446744073709551615 (2^64 - 1) exceeds TOML's signed 64-bit integers.
  const std::vector<Case> cases{
      {"[repository]\nid = 42\nname = \"g\"\nserver_url = \"u\"\n",
       {.has_repository = true, .repository_id = "42", .repository_name = "g", .server_url = "u"}},
      {"[repository]\nid = [1, \"x\"]\nname = 5\n", {.has_repository = true, .repository_id = "[1, \"x\"]"}},
      {"repository = 1\nworkspace = 3\n", {.has_repository = true, .has_workspace = true}},
      {"[workspace]\nid = 1\nname = \"\"\nowner = \"o\"\nlast_synced_revision = \"5\"\n",
       {.has_workspace = true, .owner = "o", .workspace_name = ""}},
      {"[workspace]\nlast_synced_revision = -7\n", {.has_workspace = true, .last_synced_revision = -7}},
      {"[workspace]\nlast_synced_revision = 4294967296\n", {.has_workspace = true}},
      {"[workspace]\nlast_synced_revision = 2.0\n", {.has_workspace = true}},
      {"[workspace]\nroot_device = \"18446744073709551615\"\nroot_inode = \"7\"\nroot_path = \"/w/game\"\n",
       {.has_workspace = true, .folder = FolderIdentity{18446744073709551615ULL, 7}, .folder_path = "/w/game"}},
      // The identity needs both keys, each a decimal text; a path from the root only.
      {"[workspace]\nroot_inode = \"7\"\nroot_path = \"w/game\"\n", {.has_workspace = true}},
      {"[workspace]\nroot_device = 3\nroot_inode = \"7\"\n", {.has_workspace = true}},
      {"[workspace]\nroot_device = \"3x\"\nroot_inode = \"7\"\n", {.has_workspace = true}},
      {"[workspace]\nroot_device = \"-3\"\nroot_inode = \"7\"\n", {.has_workspace = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = parse_config_text(c.text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(read_workspace_config(*tree), c.expected);
  }
}

TEST(WorkspaceConfigValues, RefusalsComeInOrder) {
  // The second row lacks server_url as well, yet only the name is reported: the table is checked
  // first, then the name, then the address.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[workspace]\nname = \"w\"\n", "Configuration error: Invalid repository config: missing [repository]"},
      {"[repository]\nname = 3\n", "Configuration error: Missing repository name"},
      {"[repository]\nname = \"g\"\nserver_url = false\n", "Configuration error: Missing server_url"},
  };
  for (const auto& [text, message] : cases) {
    const Result<void> checked = check_repository_keys(read_workspace_config(*parse_config_text(text)));
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(error_message(checked.error()), message);
  }
  // Empty strings pass, since the check asks whether the keys are there as text, not whether they
  // say anything.
  EXPECT_TRUE(check_repository_keys(read_workspace_config(*parse_config_text("[repository]\nname = \"\"\nserver_url = \"\"\n"))));
}

// The places where the workspace was last known, each answering as a table
// row says: a place that holds the workspace makes this folder a copy, and
// so does one that never answers, without holding up the check. Each place
// is asked about a mark that stands in this folder's state folder while it
// is asked, and is gone after.
TEST(WorkspaceFolderCheck, FollowsTheAnswersOfThePlacesAndWaitsForNoneForEver) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "ws";
  fs::create_directories(root / ".quarvell");
  const auto here = folder_to_record(root);
  ASSERT_TRUE(here);
  std::promise<void> released;
  // Shared, because the callback below is copied and several looks may wait on the same release.
  const std::shared_future<void> release = released.get_future().share();
  struct Case {
    std::string name;
    std::vector<PlaceAnswer> answers;  // of the places "/p0", "/p1", ...; Silent: blocks
    FolderVerdict verdict;
    fs::path original{};
  };
  const std::vector<Case> cases{
      {"moved", {PlaceAnswer::HoldsNothing}, FolderVerdict::Recorded},
      {"another path", {PlaceAnswer::ThisFolder}, FolderVerdict::Recorded},
      {"copied", {PlaceAnswer::ThisFolder, PlaceAnswer::HoldsIt}, FolderVerdict::Copy, "/p1"},
      {"unanswered", {PlaceAnswer::HoldsNothing, PlaceAnswer::Silent}, FolderVerdict::Copy, "/p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record describes this very folder, so a verdict of Copy can only come from what the
    // other places answer.
    WorkspaceConfig values{.workspace_id = "w", .folder = here->identity, .folder_path = here->path};
    std::vector<fs::path> places;
    for (std::size_t i = 0; i < c.answers.size(); ++i) places.push_back("/p" + std::to_string(i));
    // Held by shared pointer, and captured by value below: a silent look is still blocked when its
    // round of the loop is over, and must not refer to variables that are gone.
    auto marks = std::make_shared<std::vector<bool>>(c.answers.size());
    FolderCheckOptions options;
    options.wait = std::chrono::milliseconds(200);
    options.look = [answers = c.answers, marks, release, root](const fs::path& place, const PlaceQuestion& q) {
      // The place's number follows the two characters "/p", so "/p1" gives 1.
      const std::size_t i = std::stoul(place.string().substr(2));
      (*marks)[i] = !q.mark_name.empty() && fs::exists(root / ".quarvell" / q.mark_name) && q.workspace_id == "w";
      if (answers[i] != PlaceAnswer::Silent) return answers[i];
      release.wait();
      // Reached only after the release, when the verdict has long been given, so this answer
      // changes nothing.
      return PlaceAnswer::HoldsNothing;
    };
    // Run on another thread so that a check that hangs can be noticed and reported here.
    auto checking = std::async(std::launch::async, [&] { return check_workspace_folder(root, values, places, options); });
    if (checking.wait_for(testing::kHangGuard) != std::future_status::ready) {
      // The release must come before the return hidden in FAIL: the future from std::async waits
      // for its task when destroyed, so the test would otherwise hang instead of failing.
      released.set_value();
      FAIL() << "the check waits for a place that does not answer";
    }
    const Result<FolderCheck> check = checking.get();
    ASSERT_TRUE(check) << error_message(check.error());
    EXPECT_EQ(check->verdict, c.verdict);
    EXPECT_EQ(check->original, c.original);
    // This flag separates the two ways to Copy: a place that said it holds the workspace, and one
    // that merely stayed silent. It is also true when no original was found.
    EXPECT_EQ(check->original_answered, c.name != "unanswered");
    for (std::size_t i = 0; i < c.answers.size(); ++i)
      if (c.answers[i] != PlaceAnswer::Silent) {
        EXPECT_TRUE((*marks)[i]) << "place " << i;
      }
    // The state folder started empty, so a count of zero means the mark is removed even if a place
    // never answered.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / ".quarvell"), fs::directory_iterator()), 0);
  }
  released.set_value();
}

// Folders looked at for real. The workspace "w" was opened in `ws` through
// the link `cur`; `cp -a ws ws2`, then `cur` pointed at ws2, which is never
// opened. Opened by its own path, ws matches its own record and stays the
// workspace; ws2, opened then, is the copy. A folder where no mark can be
// made cannot be told from another folder that holds the workspace: nothing
// is decided.
TEST(WorkspaceFolderCheck, AFolderThatMatchesItsOwnRecordStaysTheWorkspaceBesideACopyNeverOpened) {
  testing::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws / ".quarvell");
  const auto here = folder_to_record(ws);
  ASSERT_TRUE(here);
  ASSERT_TRUE(write_new_workspace_config(ws, new_workspace_config_text({"1", "game", "https://server", "w", "game",
                                                                         "alice", *here})));
  const fs::path ws2 = dir.path() / "ws2";
  // The copy carries the binding file along, so ws2 claims the id "w" while its record still gives
  // the path and identity of ws.
  fs::copy(ws, ws2, fs::copy_options::recursive);
  const fs::path cur = dir.path() / "cur";
  fs::create_directory_symlink(ws2, cur);
  const auto values_of = [](const fs::path& root) {
    auto tree = read_config_tree(config_path(root));
    EXPECT_TRUE(tree.has_value());
    return tree ? read_workspace_config(*tree) : WorkspaceConfig{};
  };

  // Following cur leads to ws2, which also holds "w". That does not make ws a copy, because its
  // own path and identity match its record.
  const auto own = check_workspace_folder(ws, values_of(ws), {cur});
  ASSERT_TRUE(own) << error_message(own.error());
  EXPECT_EQ(own->verdict, FolderVerdict::Recorded);

  // Only cur is passed, and it leads back to ws2 itself. The original is found through the path
  // recorded in the copied file.
  const auto copy = check_workspace_folder(ws2, values_of(ws2), {cur});
  ASSERT_TRUE(copy) << error_message(copy.error());
  EXPECT_EQ(copy->verdict, FolderVerdict::Copy);
  EXPECT_EQ(copy->original, here->path);

  // There is no `.quarvell` here, so the mark has nowhere to stand and the check must fail rather
  // than give a verdict.
  const fs::path unmarked = dir.path() / "no-state-folder";
  fs::create_directories(unmarked);
  const auto unknown = check_workspace_folder(unmarked, values_of(ws), {});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(error_message(unknown.error()), HasSubstr("no file can be made"));
  EXPECT_EQ(values_of(ws).workspace_id, "w");
}

TEST(WorkspaceIds, AreLowerCaseVersionFourUuids) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, the values
  // that the standard variant bits allow.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_workspace_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, new_workspace_id());
}

}  // namespace
}  // namespace quarvell::workspace
