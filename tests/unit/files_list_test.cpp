/*
 * Checks how a workspace folder is scanned, how file times are written, how the server's list,
 * locks, local files, check-outs and baselines become one row per path, how rows become JSON, and
 * how targets are judged before a write. The scan tests and the target test use real folders. The
 * merge tests touch no disk: they fill a FileListInputs by hand and move it into merge_file_list
 * or FileList. Their constants hang together: a local file of size 12, modified at kTime and
 * changed at kChangeTime, agrees with its baseline, so one value cannot be altered alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/content_hash.h"
#include "core/file_stamp.h"
#include "files/file_list.h"
#include "files/local_scan.h"
#include "ignore/default_ignore.h"
#include "ignore/ignore_rules.h"
#include "records/record.h"
#include "workspace_test_support.h"

namespace quarvell::files {
namespace {

using records::FileEntry;
using records::ServerFileInfo;
using testing::TempWorkspace;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The tests compare whole lists in order, so the scan's result is sorted by bytes here and no test
// leans on the order the scan gives.
std::vector<std::string> sorted_scan(const TempWorkspace& ws) {
  std::vector<std::string> paths = scan_local_files(ws.root());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Depth matters: .github is left out at the root but listed under a/, while a .git folder is left
// out at the root and under Sub alike. Names that merely begin like the ignore file stay in.
TEST(LocalScan, PrunesAndLeavesOutWhatTheRulesSay) {
  TempWorkspace ws;
  for (const char* file : {"Content/Hero.uasset", "Source/Game.cpp", "a/.github/ci.yml", "Deep/x/y/z.txt",
                           ".git/HEAD", "Sub/.git/config", ".gitignore", ".github/ci.yml", ".quarvellignore_not",
                           ".quarvell/snapshots.json", "Saved/Logs/run.txt", "Game/Binaries/Mac/Game", "debug.log",
                           "Plugins/Quarvell/Quarvell.uplugin", "Source/ThirdParty/lib/x.lib"}) {
    ws.write(file, "x");
  }
  // A link to a folder gives no row, neither for itself nor for Content/Hero.uasset seen through
  // it. A link to a file is listed under its own name, and so is one that points nowhere.
  std::filesystem::create_directory_symlink(ws / "Content", ws / "LinkedFolder");
  std::filesystem::create_symlink(ws / "Source/Game.cpp", ws / "LinkedFile.cpp");
  std::filesystem::create_symlink(ws / "nowhere", ws / "Dangling.txt");
  EXPECT_THAT(sorted_scan(ws), ElementsAre(".quarvellignore_not", "Content/Hero.uasset", "Dangling.txt", "Deep/x/y/z.txt",
                                           "LinkedFile.cpp", "Source/Game.cpp", "Source/ThirdParty/lib/x.lib",
                                           "a/.github/ci.yml"));
}

// Only the state folder and the ignore file are the client's own: files
// whose names merely begin like them are the user's, to be listed and
// checked in.
TEST(LocalScan, LeavesOutOnlyTheStateFolderAndTheIgnoreFileThemselves) {
  struct Case {
    std::string path;
    bool listed;
  };
  const std::vector<Case> cases{
      {".quarvellish", true},           {".quarvell-tools/x.txt", true}, {"Docs/my.quarvell.notes", true},
      {"Docs/.quarvellignore", true},   {".quarvell/x", false},          {".quarvellignore", false},
      {"Sub/.quarvell/snapshots.json", false},
  };
  TempWorkspace ws;
  // The ignore file gets a real rule that matches no path in the table, so a path missing from the
  // scan is missing because of its name and not because of a rule.
  for (const Case& c : cases) ws.write(c.path, c.path == ".quarvellignore" ? "*.log\n" : "x");
  const std::vector<std::string> scanned = sorted_scan(ws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Counting, rather than searching, also catches a path that is listed twice.
    EXPECT_EQ(std::count(scanned.begin(), scanned.end(), c.path), c.listed ? 1 : 0);
  }
}

// With an ignore file that names only *.log, the files in Saved and Intermediate are the user's to
// list. Pruning these folders by name alone would lose Saved/notes.txt; run.log goes because the
// rule matches it.
TEST(LocalScan, BuildFoldersArePrunedOnlyWhenTheRulesIgnoreTheirContents) {
  TempWorkspace ws;
  ws.write(".quarvellignore", "*.log\n");
  ws.write("Saved/notes.txt", "x");
  ws.write("Saved/run.log", "x");
  ws.write("Sub/Intermediate/x.h", "x");
  EXPECT_THAT(sorted_scan(ws), ElementsAre("Saved/notes.txt", "Sub/Intermediate/x.h"));
}

TEST(LocalScan, OddNamesBecomeText) {
  TempWorkspace ws;
  ws.write("back\\slash.txt", "x");
  ws.write("bad\xFFname.txt", "x");
  ws.write("Caf\xC3\xA9.txt", "x");
  // A backslash in a name comes out as a slash, and the byte FF, which is never UTF-8, as the
  // replacement character EF BF BD. The valid two-byte letter passes through unchanged.
  EXPECT_THAT(sorted_scan(ws), ElementsAre("Caf\xC3\xA9.txt", "back/slash.txt", "bad\xEF\xBF\xBDname.txt"));
}

TEST(LocalScan, MissingRootGivesNothing) {
  TempWorkspace ws;
  EXPECT_TRUE(scan_local_files(ws / "gone").empty());
}

TEST(LastModified, UtcWithTheShortestExactFraction) {
  struct Row {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction has no digits or a group of three, six or nine, the shortest that loses nothing:
  // 120'000'000 ns gives .120 and not .12, and 123'456'000 gives .123456. Second -1 must fall back
  // into the last day of 1969.
  const Row rows[] = {
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {1700000000, 123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(last_modified_text(FileMetadata{0, row.seconds, row.nanos, 0100644}), row.text);
  }
}

TEST(LastModified, RowsAgreeWithTheGeneralFormatter) {
  // Rows format their times with a formatter of their own; it must give the
  // same text as the general one across dates, leap days and fractions.
  std::uint64_t x = 12345;
  // A linear congruential generator with a fixed start, so a failing time comes up again on the
  // next run. The low bits of such a generator repeat after short periods, so the lowest 11 are
  // dropped.
  auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 11;
  };
  // These cover no fraction and three, six and nine digits. 1, 5'000'000 and 5'000 also need their
  // leading zeros: 5'000'000 ns is .005, not .5.
  const std::uint32_t fractions[] = {0, 1, 999'999'999, 5'000'000, 5'000, 500'000'001};
  for (int k = 0; k < 20000; ++k) {
    // The cast to a signed type comes before the subtraction, so the result may go below zero. It
    // runs from -31067798400 to 222334502399, which gives times on both sides of 1970.
    const auto seconds = static_cast<std::int64_t>(next() % 253402300800ULL) - 62135596800LL / 2;
    const FileMetadata m{1, seconds, fractions[k % 6], 0100644};
    // A fatal check, so a broken formatter stops at its first wrong time instead of reporting
    // thousands.
    ASSERT_EQ(local_file_entry({"p", m}, {}).last_modified, last_modified_text(m)) << seconds;
  }
  // Edges the random times would hardly hit: the first and last second of 29 February 2000, the
  // first second of year 1, the last of year 9999 and the one after it, where the year needs a
  // fifth digit.
  for (const std::int64_t seconds : {951782400LL, 951868799LL, -62135596800LL, 253402300799LL, 253402300800LL}) {
    const FileMetadata m{1, seconds, 0, 0100644};
    EXPECT_EQ(local_file_entry({"p", m}, {}).last_modified, last_modified_text(m)) << seconds;
  }
}

// ---------------------------------------------------------------------------
// The merge, one decision per row.

constexpr std::int64_t kTime = 1700000000;
// The text of kTime with no fraction. The two must change together, since the decision table
// expects this text for each row that has a time.
constexpr const char* kTimeText = "2023-11-14T22:13:20+00:00";

// Whose lock the file is under. merge_one turns Own into a lock of alice marked as the user's, and
// Other into one of bob that is not.
enum class Lock { None, Own, Other };

// The server's list as read, every file shown.
ServerFiles server_list(std::vector<ServerFileInfo> files) {
  return {std::make_shared<const std::vector<ServerFileInfo>>(std::move(files)), std::nullopt};
}

// The change time of a file at its baseline.
constexpr std::int64_t kChangeTime = 1'700'000'000'000'000'000;
// Splits nanoseconds into whole seconds and the rest: kChangeTime gives {1700000000, 0}, and
// kChangeTime + 1 gives {1700000000, 1}. It is meant for times from 1970 on, as a negative
// remainder would not be a valid tv_nsec.
constexpr struct timespec timespec_of(std::int64_t ns) { return {ns / 1'000'000'000, ns % 1'000'000'000}; }

// One row of the decision table: the state to build, then the row expected from it. The defaults
// describe a read-only copy that matches its baseline and has no lock, so a case names only where
// it departs from that. Designated initializers must follow the order of declaration, so moving a
// member here breaks the cases.
struct Case {
  const char* name;
  bool on_server = true;
  // Differs from the local size of 12, so the expected file_size shows which side the row took it
  // from.
  std::int64_t server_size = 40;
  bool server_failed = false;
  Lock lock = Lock::None;
  bool on_disk = true;
  bool readable = true;  // metadata of the local file
  mode_t mode = 0100444;
  bool own_checkout = false;
  bool other_checkout = false;  // in another list of the folder
  bool has_baseline = true;
  bool matches_baseline = true;
  bool time_put_back = false;  // written since its baseline, at its size and time
  // Expected
  const char* status;
  const char* sync_status;
  bool is_locked;
  std::optional<std::string> locked_by = std::nullopt;
  bool modified;
  std::optional<std::int64_t> file_size;
  bool has_time;
  std::int32_t version;
};

// Builds the inputs for a single path from one case and returns the row the merge makes of it. A
// failed server list leaves in.server as it was constructed, which is not the same as a list that
// was read and is empty.
FileEntry merge_one(const Case& c) {
  const std::string path = "Content/A.uasset";
  FileListInputs in;
  if (!c.server_failed) {
    std::vector<ServerFileInfo> files;
    if (c.on_server) files.push_back({path, 7, c.server_size, false});
    in.server = server_list(std::move(files));
  }
  if (c.lock == Lock::Own) in.locks[path] = {"alice", true};
  if (c.lock == Lock::Other) in.locks[path] = {"bob", false};
  if (c.on_disk) {
    LocalFile file{path, std::nullopt};
    // Size, modification time and the last number equal those of the baseline below. With
    // time_put_back only the change time differs, by one nanosecond, so an edit hidden behind a
    // restored time must be found from that alone.
    if (c.readable) file.metadata = FileMetadata{12, kTime, 0, c.mode, timespec_of(c.time_put_back ? kChangeTime + 1 : kChangeTime), 9};
    in.local.push_back(file);
  }
  // Both flags give the same input, because the merge gets one set of checked-out paths for the
  // folder and is not told whose list a path came from.
  if (c.own_checkout || c.other_checkout) in.checkouts = FolderCheckouts({path});
  // The baseline keeps its time in milliseconds, hence kTime * 1000. One millisecond more is
  // enough to make the copy count as edited.
  if (c.has_baseline)
    in.baselines.files[path] = {12, c.matches_baseline ? kTime * 1000 : kTime * 1000 + 1, 7, "", kChangeTime, 9};
  const auto rows = merge_file_list(std::move(in));
  EXPECT_EQ(rows.size(), 1U);
  // The check above does not stop the test, so an empty result must not be indexed; the default
  // row then fails the caller's comparisons as well.
  return rows.empty() ? FileEntry{} : rows[0];
}

// On a tracked file, another user's lock gives status locked and names the holder. The user's own
// lock sets is_locked, but the status is locked only when the path is also checked out in this
// folder; a writable copy alone does not do it. On a file the server does not have, another user's
// lock is not shown at all.
TEST(FileList, EachRowFollowsTheDecisionTables) {
  // A copy without a baseline counts as modified if it is a regular file, while a device node
  // stays synced. When the local size is not known the server's is shown, and a server size of 0
  // is shown as no size. With the server list failed, a copy that matches its baseline is still
  // tracked and synced, but its lock is not reported and its version is 0.
  const Case cases[] = {
      // Files the server tracks.
      {.name = "synced, no lock", .status = "tracked", .sync_status = "synced", .is_locked = false,
       .modified = false, .file_size = 12, .has_time = true, .version = 7},
      {.name = "own lock, read-only, no record", .lock = Lock::Own, .status = "tracked", .sync_status = "synced",
       .is_locked = true, .modified = false, .file_size = 12, .has_time = true, .version = 7},
      {.name = "own lock taken elsewhere, writable here", .lock = Lock::Own, .mode = 0100644, .status = "tracked",
       .sync_status = "synced", .is_locked = true, .modified = false, .file_size = 12, .has_time = true, .version = 7},
      {.name = "own lock, in this workspace's list", .lock = Lock::Own, .own_checkout = true, .status = "locked",
       .sync_status = "synced", .is_locked = true, .modified = false, .file_size = 12, .has_time = true,
       .version = 7},
      {.name = "own lock, in another list of the folder", .lock = Lock::Own, .other_checkout = true,
       .status = "locked", .sync_status = "synced", .is_locked = true, .modified = false, .file_size = 12,
       .has_time = true, .version = 7},
      {.name = "own lock, edited", .lock = Lock::Own, .mode = 0100644, .own_checkout = true,
       .matches_baseline = false, .status = "locked", .sync_status = "modified", .is_locked = true,
       .modified = true, .file_size = 12, .has_time = true, .version = 7},
      {.name = "own lock, edited, its time put back", .lock = Lock::Own, .mode = 0100644, .own_checkout = true,
       .time_put_back = true, .status = "locked", .sync_status = "modified", .is_locked = true, .modified = true,
       .file_size = 12, .has_time = true, .version = 7},
      {.name = "own lock taken elsewhere, edited here", .lock = Lock::Own, .mode = 0100644,
       .matches_baseline = false, .status = "tracked", .sync_status = "modified", .is_locked = true,
       .modified = true, .file_size = 12, .has_time = true, .version = 7},
      // An edit made without a check-out is the user's all the same: a
      // sync keeps it, and the list says so.
      {.name = "another user's lock, edited here", .lock = Lock::Other, .mode = 0100644,
       .matches_baseline = false, .status = "locked", .sync_status = "modified", .is_locked = true,
       .locked_by = "bob", .modified = true, .file_size = 12, .has_time = true, .version = 7},
      {.name = "no lock, edited here", .matches_baseline = false, .status = "tracked", .sync_status = "modified",
       .is_locked = false, .modified = true, .file_size = 12, .has_time = true, .version = 7},
      {.name = "no lock, no baseline", .has_baseline = false, .status = "tracked", .sync_status = "modified",
       .is_locked = false, .modified = true, .file_size = 12, .has_time = true, .version = 7},
      {.name = "no baseline, not a regular file", .mode = 0020644, .has_baseline = false,
       .status = "tracked", .sync_status = "synced", .is_locked = false, .modified = false, .file_size = 12,
       .has_time = true, .version = 7},
      {.name = "not on disk", .on_disk = false, .status = "tracked", .sync_status = "server_only",
       .is_locked = false, .modified = false, .file_size = 40, .has_time = false, .version = 7},
      {.name = "not on disk, server size 0", .server_size = 0, .on_disk = false, .status = "tracked",
       .sync_status = "server_only", .is_locked = false, .modified = false, .file_size = std::nullopt,
       .has_time = false, .version = 7},
      {.name = "on disk, metadata unreadable", .lock = Lock::Own, .readable = false, .status = "tracked",
       .sync_status = "synced", .is_locked = true, .modified = false, .file_size = 40, .has_time = false,
       .version = 7},
      // Files only on disk.
      {.name = "new file", .on_server = false, .status = "untracked", .sync_status = "local_only",
       .is_locked = false, .modified = true, .file_size = 12, .has_time = true, .version = 0},
      {.name = "new file under another's lock", .on_server = false, .lock = Lock::Other, .mode = 0100644,
       .status = "untracked", .sync_status = "local_only", .is_locked = false, .modified = true, .file_size = 12,
       .has_time = true, .version = 0},
      {.name = "new file under an own lock taken elsewhere", .on_server = false, .lock = Lock::Own, .mode = 0100644,
       .status = "untracked", .sync_status = "local_only", .is_locked = true, .modified = true, .file_size = 12,
       .has_time = true, .version = 0},
      {.name = "new file under an own lock, in a list", .on_server = false, .lock = Lock::Own,
       .other_checkout = true, .status = "locked", .sync_status = "local_only", .is_locked = true,
       .modified = true, .file_size = 12, .has_time = true, .version = 0},
      {.name = "server list failed", .server_failed = true, .lock = Lock::Own, .mode = 0100644,
       .status = "tracked", .sync_status = "synced", .is_locked = false, .modified = false, .file_size = 12,
       .has_time = true, .version = 0},
      {.name = "local file unreadable", .on_server = false, .readable = false, .status = "untracked",
       .sync_status = "local_only", .is_locked = false, .modified = true, .file_size = std::nullopt,
       .has_time = false, .version = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEntry row = merge_one(c);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.sync_status, c.sync_status);
    EXPECT_EQ(row.is_locked, c.is_locked);
    EXPECT_EQ(row.locked_by, c.locked_by);
    EXPECT_EQ(row.modified, c.modified);
    EXPECT_EQ(row.file_size, c.file_size);
    EXPECT_EQ(row.last_modified, c.has_time ? std::optional<std::string>(kTimeText) : std::nullopt);
    EXPECT_EQ(row.version, c.version);
  }
}

TEST(FileList, OneRowPerPathSortedByBytes) {
  FileListInputs in;
  std::vector<ServerFileInfo> files;
  // The versions come from the list's length at the time of adding, so the first b.txt gets 0 and
  // the second 2; a version of 2 in the result shows which of them was kept.
  for (const char* path : {"b.txt", "A.txt", "b.txt", "\xC3\xA9.txt"})
    files.push_back({path, path[0] == 'b' ? static_cast<std::int32_t>(files.size()) : 1, 0, false});
  in.server = server_list(std::move(files));
  in.local.push_back({"a.txt", FileMetadata{1, kTime, 0, 0100444}});
  in.local.push_back({"b.txt", FileMetadata{1, kTime, 0, 0100444}});
  in.local.push_back({"Z.txt", FileMetadata{1, kTime, 0, 0100444}});
  const auto rows = merge_file_list(std::move(in));
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back(row.path);
  // Upper case sorts before lower case, and A.txt and a.txt remain two files. The name that starts
  // with byte C3 comes last, which holds only if bytes are compared as unsigned. b.txt is on both
  // sides and still gives one row.
  EXPECT_THAT(paths, ElementsAre("A.txt", "Z.txt", "a.txt", "b.txt", "\xC3\xA9.txt"));
  EXPECT_EQ(rows[3].version, 2);  // the later of the two server rows
}

TEST(FileList, TheReplyInterleavesServerAndLocalRows) {
  FileListInputs in;
  in.server = server_list({{"b", std::nullopt, 0, false}, {"d", std::nullopt, 0, false}});
  // The local files are handed over out of order, and d is also on the server, so the reply must
  // sort them and join the two d entries into one row.
  for (const char* path : {"e", "a", "c", "d"}) in.local.push_back({path, std::nullopt});
  const FileList rows(std::move(in));
  const std::string json = file_entries_json(rows);
  std::vector<std::size_t> at;
  for (const char* path : {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\""}) at.push_back(json.find(path));
  // A missing path has position npos, the largest value, so a lost last row would still look
  // sorted. The count of five objects below catches that.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 5);
  EXPECT_NE(json.find(R"({"path":"c","status":"untracked","sync_status":"local_only")"), std::string::npos);
  EXPECT_NE(json.find(R"({"path":"d","status":"tracked","sync_status":"synced")"), std::string::npos);
}

TEST(FileList, WithoutTheFolderThereAreNoLocalOnlyRows) {
  FileListInputs in;
  in.server = server_list({});
  in.local.push_back({"a.txt", FileMetadata{1, kTime, 0, 0100444}});
  // With a readable root, a.txt would be a local_only row. The flag alone takes it away, since the
  // server list here was read and is merely empty.
  in.root_readable = false;
  EXPECT_TRUE(merge_file_list(std::move(in)).empty());
}

TEST(FileList, ShowsTheServerFilesNeitherDeletedNorIgnoredAndLeavesTheSharedListAsItWas) {
  const std::vector<ServerFileInfo> listed{{"Content/A.uasset", 3, 10, false},
                                           {"Content/Gone.uasset", 4, 0, true},
                                           {"Saved/Logs/run.log", 2, 5, false},
                                           {"Content/B.uasset", 1, 20, false}};
  // Made from a copy of listed, so the comparison at the end has an untouched original to hold
  // against the shared list.
  const auto shared = std::make_shared<const std::vector<ServerFileInfo>>(listed);
  const ignore::IgnoreRules rules{ignore::compile_ignore_text(ignore::kDefaultIgnoreText), {}};
  std::vector<std::uint32_t> shown = shown_server_files(*shared, rules);
  // The choice is a list of positions in the shared list, not copies of its entries: 0 and 3
  // remain once the deleted file at 1 and the ignored log at 2 are left out.
  EXPECT_THAT(shown, ElementsAre(0U, 3U));

  FileListInputs in;
  in.server = ServerFiles{shared, std::move(shown)};
  std::vector<std::string> paths;
  for (const FileEntry& row : merge_file_list(std::move(in))) paths.push_back(row.path);
  EXPECT_THAT(paths, ElementsAre("Content/A.uasset", "Content/B.uasset"));

  // Without a choice of files, every file not deleted is shown.
  in = {};
  // The merge itself leaves out deleted files but applies no ignore rules, so the log under Saved
  // comes back and makes the third row.
  in.server = ServerFiles{shared, std::nullopt};
  EXPECT_EQ(merge_file_list(std::move(in)).size(), 3U);
  EXPECT_EQ(*shared, listed);
}

// The reply makes each row in a place it reuses: no field of one row may
// stay in the next.
TEST(FileList, TheReplySaysOfEachRowWhatTheRowSaysAlone) {
  FileListInputs in;
  // Neighbouring rows differ in which fields are set: a has a lock holder and a time, b has
  // neither, c has a check-out and a fraction, d is only on disk and e only on the server without
  // a revision.
  in.server = server_list({{"a", 2, 30, false}, {"b", 3, 0, false}, {"c", 4, 50, false}, {"e", std::nullopt, 7, false}});
  in.locks["a"] = {"bob", false};
  in.locks["c"] = {"alice", true};
  in.local.push_back({"a", FileMetadata{1, kTime, 0, 0100444}});
  in.local.push_back({"c", FileMetadata{9, kTime, 5000000, 0100644}});
  in.local.push_back({"d", FileMetadata{4, kTime, 0, 0100644}});
  in.checkouts = FolderCheckouts({"c"});
  const FileList rows(std::move(in));
  EXPECT_EQ(file_entries_json(rows), records::to_json(rows.rows()));
  EXPECT_EQ(rows[0].locked_by, "bob");
  // The comparison of the two texts would pass if both carried the same leftover, so the row after
  // a is checked by itself: a's holder and time must be gone.
  EXPECT_EQ(rows[1].locked_by, std::nullopt);
  EXPECT_EQ(rows[1].last_modified, std::nullopt);
  EXPECT_EQ(rows[2].status, "locked");
  EXPECT_EQ(rows[3].sync_status, "local_only");
}

// The quick list tells each copy by its baseline, as the full list does: a
// copy with one is tracked at the revision it came from, synced or
// modified; of one without, the disk alone cannot tell whether the server
// holds it. A copy that cannot be read holds no edit.
TEST(FileList, LocalRowsAreToldByTheirBaselinesAndSorted) {
  // c agrees with its baseline in size and both times; d is one byte longer than its own. Their
  // revisions, 7 and 5, differ so that a row that took the wrong baseline shows. B has no metadata
  // and must sort before b.
  std::vector<LocalFile> files{{"b", FileMetadata{3, kTime, 0, 0100644}},
                               {"B", std::nullopt},
                               {"c", FileMetadata{12, kTime, 0, 0100444, timespec_of(kChangeTime), 9}},
                               {"d", FileMetadata{13, kTime, 0, 0100644, timespec_of(kChangeTime), 9}}};
  FileSnapshots baselines;
  baselines.files["c"] = {12, kTime * 1000, 7, "", kChangeTime, 9};
  baselines.files["d"] = {12, kTime * 1000, 5, "", kChangeTime, 9};
  // The text is compared whole, so the order of the fields and the null written for a missing
  // value are part of what is checked.
  EXPECT_EQ(local_files_json(std::move(files), baselines),
            R"([{"path":"B","status":"local","sync_status":"pending","is_locked":false,"locked_by":null,"version":0,)"
            R"("modified":false,"file_size":null,"last_modified":null},)"
            R"({"path":"b","status":"local","sync_status":"pending","is_locked":false,"locked_by":null,"version":0,)"
            R"("modified":true,"file_size":3,"last_modified":"2023-11-14T22:13:20+00:00"},)"
            R"({"path":"c","status":"tracked","sync_status":"synced","is_locked":false,"locked_by":null,"version":7,)"
            R"("modified":false,"file_size":12,"last_modified":"2023-11-14T22:13:20+00:00"},)"
            R"({"path":"d","status":"tracked","sync_status":"modified","is_locked":false,"locked_by":null,"version":5,)"
            R"("modified":true,"file_size":13,"last_modified":"2023-11-14T22:13:20+00:00"}])");
  EXPECT_EQ(local_files_json({}, {}), "[]");
}

TEST(FileList, LargeRepliesAreWholeAndInOrder) {
  std::vector<LocalFile> files;
  // Counting from 100000 gives each name six digits, so byte order and number order agree.
  for (int k = 0; k < 10000; ++k) files.push_back({"f" + std::to_string(100000 + k), std::nullopt});
  const std::string json = local_files_json(std::move(files), {});
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 10000);
  EXPECT_LT(json.find("f100000"), json.find("f100001"));
  EXPECT_LT(json.find("f105000"), json.find("f109999"));
  EXPECT_EQ(json.back(), ']');
}

// A command that may write over files looks at each once: what stands
// there (the entry itself, a link as a link) and, from the same look,
// whether writing over it costs the user. A check-out is at risk as it
// is; a path that leaves the workspace is never written, so it has no
// stamp and no risk, whatever the lists say; what a read of the bytes
// decided is recorded, so the next look need not read them.
TEST(TargetLook, EachTargetIsStampedAndJudgedFromOneLook) {
  TempWorkspace ws;
  const std::string abcd_hash = [] {
    ContentHash hash;
    hash.update("abcd");
    return hash.hex();
  }();
  std::vector<WrittenBaseline> written;
  for (const char* path : {"same.txt", "edited.txt", "touched.txt", "out.txt", "linked.txt"}) {
    ws.write(path, "abcd");
    written.push_back({path, 3, {}, abcd_hash});
    // The status must be taken after the write and before the changes below, because it becomes
    // the baseline that the later looks compare with.
    ASSERT_EQ(::stat((ws / path).c_str(), &written.back().status), 0);
  }
  ASSERT_TRUE(record_written_files(ws.root(), written));
  // The same length as before, so the size cannot give the edit away.
  ws.write("edited.txt", "abce");
  const struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  // The bytes stay and only the time moves. Size and time no longer settle the question, so the
  // content must be compared with the recorded hash, which finds nothing at risk.
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "touched.txt").c_str(), later, 0), 0);
  // Holds the same bytes as the recorded files but has no baseline of its own, so nothing shows
  // that the content could be had again, and writing over it counts as a risk.
  ws.write("copied.txt", "abcd");
  ws.write("checked-out.txt", "abcd");
  // A link cannot be created at a name already taken, so it is made beside and renamed over the
  // file. linked.txt keeps its baseline while the entry there is now a link.
  std::filesystem::create_symlink(ws / "edited.txt", ws / "linked.txt.tmp");
  std::filesystem::rename(ws / "linked.txt.tmp", ws / "linked.txt");
  const TempWorkspace elsewhere;
  elsewhere.write("x.txt", "x");
  std::filesystem::create_directory_symlink(elsewhere.root(), ws / "outside");

  struct Target {
    std::string path;
    bool stamped;
    bool absent;
    bool at_risk;
  };
  // missing.txt has a stamp that says nothing is there, whereas outside/x.txt has no stamp at all.
  // The two must stay distinct.
  const std::vector<Target> cases{
      {"same.txt", true, false, false},        {"edited.txt", true, false, true},
      {"touched.txt", true, false, false},     {"copied.txt", true, false, true},
      {"checked-out.txt", true, false, true},  {"missing.txt", true, true, false},
      {"linked.txt", true, false, true},       {"outside/x.txt", false, false, false},
  };
  std::vector<std::string> paths;
  for (const Target& c : cases) paths.push_back(c.path);
  // The path outside the workspace is listed as checked out on purpose: the list must not turn it
  // into a target at risk.
  const PathSet checked_out{"checked-out.txt", "outside/x.txt"};
  const std::vector<TargetLook> looks = look_at_targets(ws.root(), checked_out, load_snapshots(ws.root()), paths);
  ASSERT_EQ(looks.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Target& c = cases[k];
    SCOPED_TRACE(c.path);
    // Fatal, because the stamp is dereferenced below.
    ASSERT_EQ(looks[k].stamp.has_value(), c.stamped);
    if (c.stamped) {
      EXPECT_EQ(*looks[k].stamp, stamp_of(ws / c.path)) << "the entry itself";
      EXPECT_EQ(looks[k].stamp->absent(), c.absent);
    }
    EXPECT_EQ(looks[k].at_risk(), c.at_risk);
  }
  struct stat touched {};
  ASSERT_EQ(::stat((ws / "touched.txt").c_str(), &touched), 0);
  // Loaded again from the folder, so this sees what look_at_targets recorded and not the baselines
  // passed to it.
  const FileSnapshot now = load_snapshots(ws.root()).files.at("touched.txt");
  EXPECT_EQ(now.mtime_ms, 1700000000000) << "the same bytes at their new time";
  // Setting a file's times makes the system move its change time to the present. The baseline must
  // take over that value too, or the next look would find a difference and read the bytes again.
  EXPECT_EQ(now.ctime_ns, nanoseconds(touched.st_ctim));
}

}  // namespace
}  // namespace quarvell::files
