#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/replace_file.h"
#include "files/checkouts.h"
#include "files/snapshots.h"
#include "support/process_memory.h"
#include "support/side_by_side.h"
#include "workspace_test_support.h"

namespace quarvell::files {
namespace {

using testing::LogCapture;
using testing::TempWorkspace;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The names in the workspace's state folder, sorted, but its lock file,
// which every update leaves there.
std::vector<std::string> state_folder_names(const TempWorkspace& ws) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ws / ".quarvell"))
    if (entry.path().filename() != kStateLockFileName) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary name the next write of `target` in this process will use
// ("<name>.tmp-<pid>-<n>", n counting up).
std::filesystem::path next_temporary(const std::filesystem::path& target) {
  const std::string now = temporary_beside(target).string();
  const std::size_t dash = now.rfind('-');
  return now.substr(0, dash + 1) + std::to_string(std::stoull(now.substr(dash + 1)) + 1);
}

// Sets a file's modification time exactly.
void set_mtime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A `.quarvell` planted as a link to a folder elsewhere gets no state file
// written through it (baselines, check-outs, dismissed paths).
TEST(StateFiles, ALinkedStateFolderGetsNoStateFile) {
  TempWorkspace ws(false);
  testing::TempDir outside;
  std::filesystem::create_directory_symlink(outside.path(), ws / ".quarvell");
  FileSnapshots store;
  store.files["a.txt"] = {1, 1, 1};
  save_snapshots(ws.root(), store);
  save_checkouts(ws.root(), "ws-1", {"a.txt"}, {});
  save_dismissed(ws.root(), {"a.txt"});
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The texts kept beside `name` in the state folder as "<name>.unreadable-…".
std::vector<std::string> kept_aside(const TempWorkspace& ws, const std::string& name) {
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(ws / ".quarvell"))
    if (entry.path().filename().string().starts_with(name + ".unreadable-"))
      kept.push_back(testing::read_text(entry.path()));
  return kept;
}

// A baseline store or check-out list that exists but cannot be read as one
// (damaged, cut short, or not readable by us) is kept aside when an update
// starts it afresh: the update never writes over what it could not read.
TEST(StateFiles, AnUpdateKeepsAsideAStoreItCouldNotRead) {
  struct Row {
    const char* name;
    std::string text;
    bool unreadable = false;  // mode 000 besides
  };
  const Row rows[] = {
      {"cut short", R"({"files":{"old.txt":{"size":1,"mtime_ms":2,"revision":7}},)"},
      {"not a store", R"(["old.txt"] x)"},
      {"not readable", R"({"files":{"old.txt":{"size":1,"mtime_ms":2,"revision":7}}})", true},
  };
  struct File {
    const char* name;
    std::function<void(const TempWorkspace&)> update;
    std::string updated;
  };
  const File files[] = {
      {"snapshots.json", [](const TempWorkspace& ws) { snapshot_files_with_revisions(ws.root(), {{"a.txt", 3}}); },
       "\"a.txt\":{\"size\":1,"},
      {"checkouts_w.json", [](const TempWorkspace& ws) { save_checkouts(ws.root(), "w", {"a.txt"}, {}); },
       R"(["a.txt"])"},
  };
  for (const File& file : files) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(file.name) + ": " + row.name);
      if (row.unreadable && ::geteuid() == 0) continue;  // root reads it anyway
      TempWorkspace ws;
      ws.write("a.txt", "x");
      ws.write(".quarvell/" + std::string(file.name), row.text);
      if (row.unreadable) ws.chmod(".quarvell/" + std::string(file.name), 0);
      file.update(ws);
      EXPECT_THAT(ws.read(".quarvell/" + std::string(file.name)), ::testing::HasSubstr(file.updated));
      EXPECT_THAT(kept_aside(ws, file.name), ElementsAre(row.text));
    }
  }
}

// The names kept beside `name` in the state folder as "<name>.unreadable-…".
std::size_t set_aside_count(const TempWorkspace& ws, const std::string& name) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ws / ".quarvell"))
    count += entry.path().filename().string().starts_with(name + ".unreadable-") ? 1 : 0;
  return count;
}

// A state file larger than any real one (planted, or damaged) is not read:
// it would cost its size in memory, and more once parsed, at every
// listing. It is set aside, logged, and the reader goes on without it.
TEST(StateFiles, AFileLargerThanARealOneIsSetAsideUnreadAndReadsAsAbsent) {
  struct Row {
    std::string name;
    std::uint64_t size;
    std::function<bool(const TempWorkspace&)> reads_as_absent;
  };
  const Row rows[] = {
      {"snapshots.json", 900ULL << 20, [](const TempWorkspace& ws) { return load_snapshots(ws.root()).files.empty(); }},
      {"snapshots.json", kMaxSnapshotsBytes + 1,
       [](const TempWorkspace& ws) { return load_snapshots(ws.root()).files.empty(); }},
      {"checkouts_ws-1.json", kMaxCheckoutListBytes + 1,
       [](const TempWorkspace& ws) { return load_checkouts(ws.root(), "ws-1").empty(); }},
      {"checkouts_planted.json", kMaxCheckoutListBytes + 1,
       [](const TempWorkspace& ws) { return load_all_checkouts(ws.root(), "ws-1") == PathSet{"mine"}; }},
      {"dismissed.json", kMaxCheckoutListBytes + 1,
       [](const TempWorkspace& ws) { return load_dismissed(ws.root()).empty(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " of " + std::to_string(row.size) + " bytes");
    TempWorkspace ws;
    LogCapture log;
    ws.write(".quarvell/checkouts_ws-1.json", R"(["mine"])");
    // Sparse: the file's length costs no room on the disk.
    ws.write(".quarvell/" + row.name, R"(["planted")");
    std::filesystem::resize_file(ws / (".quarvell/" + row.name), row.size);
    testing::reset_peak_resident();
    const std::uint64_t before = testing::resident_bytes();
    EXPECT_TRUE(row.reads_as_absent(ws));
    EXPECT_LT(testing::peak_resident_bytes(), before + (64ULL << 20)) << "the file was not read";
    EXPECT_FALSE(std::filesystem::exists(ws / (".quarvell/" + row.name)));
    EXPECT_EQ(set_aside_count(ws, row.name), 1u);
    EXPECT_TRUE(log.has("warning " + (ws / (".quarvell/" + row.name)).string() + " is larger than "));
  }
}

// An update that finds a store larger than a real one sets it aside and
// starts afresh, like any store it cannot read.
TEST(StateFiles, AnUpdateSetsAsideAStoreLargerThanARealOne) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  ws.write(".quarvell/snapshots.json", "{}");
  std::filesystem::resize_file(ws / ".quarvell/snapshots.json", kMaxSnapshotsBytes + 1);
  ASSERT_TRUE(snapshot_files_with_revisions(ws.root(), {{"a.txt", 3}}).has_value());
  EXPECT_EQ(snapshot_revision(load_snapshots(ws.root()), "a.txt"), 3);
  EXPECT_EQ(set_aside_count(ws, "snapshots.json"), 1u);
}

// ---------------------------------------------------------------------------
// Baselines

TEST(Snapshots, SavedStoreIsCompactJsonInKeyOrderAndLoadsBack) {
  TempWorkspace ws;
  FileSnapshots store;
  store.files["Content/A.uasset"] = {5, 1700000000123, 12};
  store.files["Caf\xC3\xA9/\"q\".txt"] = {0, 0, 0};
  save_snapshots(ws.root(), store);
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"),
            "{\"files\":{\"Caf\xC3\xA9/\\\"q\\\".txt\":{\"size\":0,\"mtime_ms\":0,\"revision\":0},"
            "\"Content/A.uasset\":{\"size\":5,\"mtime_ms\":1700000000123,\"revision\":12}}}");
  EXPECT_EQ(load_snapshots(ws.root()), store);
  // Only the store is left behind: the temporary file was renamed.
  EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json"));
}

TEST(Snapshots, ReaderAcceptsOnlyWellFormedStores) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, FileSnapshot>> expected;  // empty: an empty store
  };
  const Row rows[] = {
      {"revision absent is 0", R"({"files":{"a":{"size":1,"mtime_ms":2}}})", {{"a", {1, 2, 0}}}},
      {"a content hash", R"({"files":{"a":{"size":1,"mtime_ms":2,"revision":3,"xxh64":"ab"}}})",
       {{"a", {1, 2, 3, "ab"}}}},
      {"a content hash that is no text", R"({"files":{"a":{"size":1,"mtime_ms":2,"xxh64":1}}})", {}},
      {"unknown keys ignored", R"({"v":1,"files":{"a":{"size":1,"mtime_ms":2,"x":[1],"revision":3}}})",
       {{"a", {1, 2, 3}}}},
      {"a path given twice: the later counts",
       R"({"files":{"a":{"size":1,"mtime_ms":2},"a":{"size":9,"mtime_ms":9,"revision":9}}})", {{"a", {9, 9, 9}}}},
      {"white space around", " {\"files\":{}} \n", {}},
      {"negative times are fine", R"({"files":{"a":{"size":1,"mtime_ms":-5}}})", {{"a", {1, -5, 0}}}},
      {"files missing", R"({"other":{}})", {}},
      {"size missing", R"({"files":{"a":{"mtime_ms":2},"b":{"size":1,"mtime_ms":2}}})", {}},
      {"mtime_ms missing", R"({"files":{"a":{"size":2}}})", {}},
      {"files given twice", R"({"files":{"a":{"size":1,"mtime_ms":2}},"files":{}})", {}},
      {"a key of an entry given twice", R"({"files":{"a":{"size":1,"size":1,"mtime_ms":2}}})", {}},
      {"a fraction", R"({"files":{"a":{"size":1.0,"mtime_ms":2}}})", {}},
      {"an exponent", R"({"files":{"a":{"size":1,"mtime_ms":2e3}}})", {}},
      {"a negative size", R"({"files":{"a":{"size":-1,"mtime_ms":2}}})", {}},
      {"a revision beyond 32 bits", R"({"files":{"a":{"size":1,"mtime_ms":2,"revision":2147483648}}})", {}},
      {"a null revision", R"({"files":{"a":{"size":1,"mtime_ms":2,"revision":null}}})", {}},
      {"text after the store", R"({"files":{}} x)", {}},
      {"cut short", R"({"files":{"a":{"size":1,)", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempWorkspace ws;
    ws.write(".quarvell/snapshots.json", row.text);
    FileSnapshots expected;
    for (const auto& [path, snapshot] : row.expected) expected.files[path] = snapshot;
    EXPECT_EQ(load_snapshots(ws.root()), expected);
  }
}

TEST(Snapshots, RecordingKeepsTheKnownRevisionUnlessANewOneIsGiven) {
  TempWorkspace ws;
  ws.write("a.txt", "12345");
  ws.write("b.txt", "1");
  ws.write("c.txt", "12");
  set_mtime(ws / "a.txt", 1700000000, 123'999'999);
  snapshot_files_with_revisions(ws.root(), {{"a.txt", 7}, {"b.txt", 3}});
  snapshot_files_with_revisions(ws.root(), {{"a.txt", 0}, {"b.txt", -4}, {"c.txt", 0}});
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.at("a.txt"), (FileSnapshot{5, 1700000000123, 7}));  // milliseconds rounded down
  EXPECT_EQ(store.files.at("b.txt").revision, 3);
  EXPECT_EQ(store.files.at("c.txt"), (FileSnapshot{2, store.files.at("c.txt").mtime_ms, 0}));
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 7);
  EXPECT_EQ(snapshot_revision(store, "none.txt"), 0);
}

TEST(Snapshots, UnsafeAndMissingPathsAreSkippedAndTheRestRecorded) {
  TempWorkspace ws;
  ws.write("ok.txt", "x");
  ws.write("gone.txt", "old");
  snapshot_files_with_revisions(ws.root(), {{"gone.txt", 4}});
  const FileSnapshot old = load_snapshots(ws.root()).files.at("gone.txt");
  std::filesystem::remove(ws / "gone.txt");

  LogCapture log;
  snapshot_files_with_revisions(ws.root(), {{"/etc/passwd", 1},
                                            {"../outside.txt", 1},
                                            {"", 1},
                                            {std::string("a\0b", 3), 1},
                                            {"gone.txt", 9},
                                            {"ok.txt", 2}});
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.size(), 2U);
  EXPECT_EQ(store.files.at("ok.txt").revision, 2);
  EXPECT_EQ(store.files.at("gone.txt"), old);  // untouched, not removed
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path /etc/passwd: "));
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path ../outside.txt: "));
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path : "));
}

TEST(Snapshots, ModifiedMeansSizeOrTimeDiffersOrNoBaseline) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("new.txt", "n");
  set_mtime(ws / "a.txt", 1700000000, 500'000'000);
  snapshot_files(ws.root(), {"a.txt"});
  FileSnapshots store = load_snapshots(ws.root());
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  EXPECT_TRUE(is_locally_modified(ws.root(), "new.txt", store));
  EXPECT_FALSE(is_locally_modified(ws.root(), "missing.txt", store));
  set_mtime(ws / "a.txt", 1700000000, 501'000'000);  // one millisecond later
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
  set_mtime(ws / "a.txt", 1700000000, 500'999'999);  // same millisecond
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  ws.write("a.txt", "abcd");
  set_mtime(ws / "a.txt", 1700000000, 500'000'000);
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
}

// A baseline of a file the client wrote records its content hash: a copy
// rewritten later with the same bytes at the same size (a touch, a tool
// that saves unchanged) is not an edit; other bytes are. Without a hash,
// another time is a change. The hash is written only when known, and a
// refresh of the size and time keeps it only while they are unchanged.
TEST(Snapshots, ASameSizedCopyAtAnotherTimeIsModifiedOnlyByItsContent) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("plain.txt", "abc");
  set_mtime(ws / "a.txt", 1700000000, 0);
  struct stat written {};
  ASSERT_EQ(::stat((ws / "a.txt").c_str(), &written), 0);
  const std::string abc = "44bc2cf5ad770999";  // the content hash of "abc"
  record_written_files(ws.root(), {{"a.txt", 4, written, abc}});
  snapshot_files(ws.root(), {"plain.txt"});
  EXPECT_THAT(ws.read(".quarvell/snapshots.json"),
              ::testing::HasSubstr(R"("a.txt":{"size":3,"mtime_ms":1700000000000,"revision":4,"xxh64":")" + abc +
                                   R"("})"));
  EXPECT_THAT(ws.read(".quarvell/snapshots.json"), ::testing::HasSubstr(R"("revision":0})")) << "none unknown";

  set_mtime(ws / "a.txt", 1700000005, 0);
  set_mtime(ws / "plain.txt", 1700000005, 0);
  FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.at("a.txt").xxh64, abc);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store)) << "touched: the same bytes";
  EXPECT_TRUE(is_locally_modified(ws.root(), "plain.txt", store)) << "no hash: the time decides";
  ws.write("a.txt", "abd");
  set_mtime(ws / "a.txt", 1700000005, 0);
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store)) << "other bytes at the same size";

  // A refresh at another size or time drops the hash; one at the same keeps it.
  ws.write("a.txt", "abc");
  set_mtime(ws / "a.txt", 1700000000, 0);
  snapshot_files(ws.root(), {"a.txt"});
  EXPECT_EQ(load_snapshots(ws.root()).files.at("a.txt").xxh64, abc);
  set_mtime(ws / "a.txt", 1700000009, 0);
  snapshot_files(ws.root(), {"a.txt"});
  EXPECT_EQ(load_snapshots(ws.root()).files.at("a.txt").xxh64, "");
}

TEST(Snapshots, TimesBeforeTheEpochAreZero) {
  TempWorkspace ws;
  ws.write("old.txt", "x");
  set_mtime(ws / "old.txt", -86400, 0);
  snapshot_files(ws.root(), {"old.txt"});
  EXPECT_EQ(load_snapshots(ws.root()).files.at("old.txt").mtime_ms, 0);
}

TEST(Snapshots, RemovingWritesOnlyWhenSomethingWasRemoved) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  snapshot_files(ws.root(), {"a.txt"});
  // A store that cannot be parsed stays as it is when nothing is removed.
  ws.write(".quarvell/snapshots.json", "{\"files\":{\"a.txt\":{\"size\":1,\"mtime_ms\":0}}} trailing");
  remove_snapshot_entries(ws.root(), {"a.txt", "b.txt"});
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"), "{\"files\":{\"a.txt\":{\"size\":1,\"mtime_ms\":0}}} trailing");
  snapshot_files(ws.root(), {"a.txt"});
  remove_snapshot_entries(ws.root(), {"a.txt"});
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"), "{\"files\":{}}");
}

TEST(Snapshots, WithoutStateFolderNothingIsCreated) {
  TempWorkspace ws(/*state_folder=*/false);
  ws.write("a.txt", "x");
  LogCapture log;
  snapshot_files(ws.root(), {"a.txt"});
  EXPECT_TRUE(log.has("warning save_snapshots: failed to write " + (ws / ".quarvell/snapshots.json").string() + ": "));
  EXPECT_TRUE(log.has(" - workspace state will lag and modified-detection may misfire on next session"));
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell"));
}

TEST(Snapshots, AFailedSaveKeepsThePreviousStore) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  snapshot_files_with_revisions(ws.root(), {{"a.txt", 3}});
  const std::string before = ws.read(".quarvell/snapshots.json");
  // Something that is not ours sits at the next temporary name: the write fails.
  std::filesystem::create_directories(next_temporary(ws / ".quarvell/snapshots.json") / "x");
  LogCapture log;
  snapshot_files_with_revisions(ws.root(), {{"a.txt", 4}});
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"), before);
  EXPECT_TRUE(log.has("warning save_snapshots: failed to write "));
}

TEST(Snapshots, ConcurrentWritersLoseNothing) {
  TempWorkspace ws;
  constexpr int kPerThread = 40;
  for (int k = 0; k < kPerThread; ++k) {
    ws.write("a/" + std::to_string(k), "x");
    ws.write("b/" + std::to_string(k), "y");
  }
  auto writer = [&](const std::string& folder) {
    for (int k = 0; k < kPerThread; ++k) snapshot_files_with_revisions(ws.root(), {{folder + std::to_string(k), k + 1}});
  };
  std::thread first(writer, "a/");
  std::thread second(writer, "b/");
  first.join();
  second.join();
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.size(), 2U * kPerThread);
  EXPECT_EQ(store.files.at("a/39").revision, 40);
  EXPECT_EQ(store.files.at("b/0").revision, 1);
}

// Two clients working in one folder (two processes) update one baseline
// store and one check-out list at the same moment: neither loses the
// other's entries.
TEST(StateFiles, UpdatesOfTwoProcessesLoseNothing) {
  TempWorkspace ws;
  constexpr int kPerProcess = 60;
  for (int k = 0; k < kPerProcess; ++k) {
    ws.write("a" + std::to_string(k), "x");
    ws.write("b" + std::to_string(k), "y");
  }
  const auto updates = [&](const std::string& prefix) {
    for (int k = 0; k < kPerProcess; ++k) {
      const std::string path = prefix + std::to_string(k);
      snapshot_files_with_revisions(ws.root(), {{path, k + 1}});
      save_checkouts(ws.root(), "w", {path}, {});
    }
    return true;
  };
  EXPECT_TRUE(testing::side_by_side({[&] { return updates("a"); }, [&] { return updates("b"); }}));
  EXPECT_EQ(load_snapshots(ws.root()).files.size(), 2U * kPerProcess);
  EXPECT_EQ(load_checkouts(ws.root(), "w").size(), 2U * kPerProcess);
}

// ---------------------------------------------------------------------------
// Check-out records

TEST(Checkouts, SavedListIsACompactArrayAndAPathInBothListsEndsUpAbsent) {
  TempWorkspace ws;
  save_checkouts(ws.root(), "ws-1", {"b.txt", "a.txt", "both.txt", "a.txt"}, {"both.txt", "never.txt"});
  EXPECT_EQ(ws.read(".quarvell/checkouts_ws-1.json"), R"(["a.txt","b.txt"])");
  save_checkouts(ws.root(), "ws-1", {}, {"a.txt"});
  EXPECT_THAT(load_checkouts(ws.root(), "ws-1"), ElementsAre("b.txt"));
  EXPECT_THAT(state_folder_names(ws), ElementsAre("checkouts_ws-1.json"));
}

TEST(Checkouts, AnInvalidListReadsAsEmptyAndIsReplacedWhole) {
  for (const char* text : {R"({"a":1})", R"(["a",1])", R"(["a"] x)", "", "[\"a\""}) {
    SCOPED_TRACE(text);
    TempWorkspace ws;
    ws.write(".quarvell/checkouts_w.json", text);
    EXPECT_THAT(load_checkouts(ws.root(), "w"), IsEmpty());
    EXPECT_EQ(read_checkouts(ws.root(), "w"), std::nullopt);
    save_checkouts(ws.root(), "w", {"new.txt"}, {});
    EXPECT_EQ(ws.read(".quarvell/checkouts_w.json"), R"(["new.txt"])");
  }
  TempWorkspace ws;
  EXPECT_EQ(read_checkouts(ws.root(), "absent"), PathSet{});
  ws.write(".quarvell/checkouts_w.json", R"([ "x" , "x" ])");
  EXPECT_EQ(read_checkouts(ws.root(), "w"), PathSet{"x"});
}

TEST(Checkouts, WithoutStateFolderNothingIsCreated) {
  TempWorkspace ws(/*state_folder=*/false);
  LogCapture log;
  save_checkouts(ws.root(), "w", {"a"}, {});
  EXPECT_TRUE(log.has("warning save_checkouts: failed to write " + (ws / ".quarvell/checkouts_w.json").string() +
                      ": "));
  EXPECT_TRUE(log.has(" - checkout state will be lost on restart"));
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell"));
  EXPECT_THAT(load_all_checkouts(ws.root()), IsEmpty());
}

TEST(Checkouts, AFailedWriteKeepsThePreviousList) {
  TempWorkspace ws;
  save_checkouts(ws.root(), "w", {"a"}, {});
  std::filesystem::create_directories(next_temporary(ws / ".quarvell/checkouts_w.json") / "x");
  save_checkouts(ws.root(), "w", {"b"}, {});
  EXPECT_EQ(ws.read(".quarvell/checkouts_w.json"), R"(["a"])");
}

TEST(Checkouts, TheUnionTakesEveryListOfTheFolderAndNothingElse) {
  TempWorkspace ws;
  ws.write(".quarvell/checkouts_one.json", R"(["a","shared"])");
  ws.write(".quarvell/checkouts_two.json", R"(["b","shared"])");
  ws.write(".quarvell/checkouts_two.json.tmp-999-0", R"(["leftover"])");
  ws.write(".quarvell/other.json", R"(["other"])");
  ws.write(".quarvell/checkouts_bad.json", R"({"c":1})");
  EXPECT_THAT(load_all_checkouts(ws.root()), ElementsAre("a", "b", "shared"));
}

// A folder is shared by a handful of workspaces at most: of more lists,
// this workspace's own and the most recently changed others are merged,
// and the rest are left out (and logged), whatever their number.
TEST(Checkouts, TheUnionMergesABoundedNumberOfListsOwnFirstThenTheNewest) {
  TempWorkspace ws;
  LogCapture log;
  ws.write(".quarvell/checkouts_own.json", R"(["own"])");
  set_mtime(ws / ".quarvell/checkouts_own.json", 1'000, 0);  // older than every other
  constexpr int kOthers = 12;
  for (int k = 0; k < kOthers; ++k) {
    const std::string name = ".quarvell/checkouts_other" + std::to_string(k) + ".json";
    ws.write(name, "[\"p" + std::to_string(k) + "\"]");
    set_mtime(ws / name, 2'000 + k, 0);
  }
  const PathSet merged = load_all_checkouts(ws.root(), "own");
  PathSet expected{"own"};
  for (int k = kOthers - static_cast<int>(kMaxMergedCheckoutLists) + 1; k < kOthers; ++k)
    expected.insert("p" + std::to_string(k));
  EXPECT_EQ(merged, expected);
  EXPECT_TRUE(log.has("/.quarvell holds 13 check-out lists, more than the workspaces sharing a folder keep; only 8 "
                      "are read"));
  // Without a workspace of its own, the newest alone.
  PathSet newest;
  for (int k = kOthers - static_cast<int>(kMaxMergedCheckoutLists); k < kOthers; ++k)
    newest.insert("p" + std::to_string(k));
  EXPECT_EQ(load_all_checkouts(ws.root()), newest);
}

TEST(Checkouts, ConcurrentUpdatesOfOneListLoseNothing) {
  TempWorkspace ws;
  constexpr int kPerThread = 40;
  auto writer = [&](const std::string& prefix) {
    for (int k = 0; k < kPerThread; ++k) save_checkouts(ws.root(), "w", {prefix + std::to_string(k)}, {});
  };
  std::thread first(writer, "a");
  std::thread second(writer, "b");
  first.join();
  second.join();
  EXPECT_EQ(load_checkouts(ws.root(), "w").size(), 2U * kPerThread);
}

struct TestChangelist {
  std::uint32_t id = 0;
  std::vector<std::string> files;
};

TEST(Checkouts, RemovedPathsLeaveEveryChangelist) {
  std::vector<TestChangelist> lists{{0, {"a", "b", "c"}}, {1, {"c", "d", "a"}}, {2, {}}};
  remove_paths_from_changelists(lists, {"a", "c", "zzz"});
  EXPECT_THAT(lists[0].files, ElementsAre("b"));
  EXPECT_THAT(lists[1].files, ElementsAre("d"));
  EXPECT_EQ(lists.size(), 3U);
}

// A workspace id read from a binding file that a copied folder brought
// along names the check-out list of this folder, never a file elsewhere,
// even when the folder also carries the sub-folders such a climb needs.
TEST(Checkouts, AnIdThatClimbsOutOfTheStateFolderStillNamesAListInIt) {
  TempWorkspace ws;
  testing::TempDir outside;
  std::filesystem::create_directories(ws / ".quarvell/checkouts_x");
  std::string climb = "x";
  for (int k = 0; k < 24; ++k) climb += "/..";
  const std::string id = climb + outside.path().string() + "/list";
  testing::write_text(outside.path() / "list.json", R"(["theirs"])");
  save_checkouts(ws.root(), id, {"a.txt"}, {});
  EXPECT_EQ(testing::read_text(outside.path() / "list.json"), R"(["theirs"])");
  EXPECT_THAT(load_checkouts(ws.root(), id), ElementsAre("a.txt"));
  EXPECT_TRUE(checkouts_file_path(ws.root(), id).parent_path() == ws / ".quarvell");
}

// ---------------------------------------------------------------------------
// Dismissed paths

TEST(Dismissed, KeepsOrderAndRepetitionsAndReadsBadFilesAsEmpty) {
  TempWorkspace ws;
  save_dismissed(ws.root(), {"b", "a", "b"});
  EXPECT_EQ(ws.read(".quarvell/dismissed.json"), R"(["b","a","b"])");
  EXPECT_THAT(load_dismissed(ws.root()), ElementsAre("b", "a", "b"));
  save_dismissed(ws.root(), {});
  EXPECT_EQ(ws.read(".quarvell/dismissed.json"), "[]");
  for (const char* text : {"{}", "[1]", "[\"a\"] [", ""}) {
    ws.write(".quarvell/dismissed.json", text);
    EXPECT_THAT(load_dismissed(ws.root()), IsEmpty()) << text;
  }
  TempWorkspace bare(/*state_folder=*/false);
  LogCapture log;
  save_dismissed(bare.root(), {"a"});
  EXPECT_TRUE(log.has("warning save_dismissed: failed to write " + (bare / ".quarvell/dismissed.json").string()));
  EXPECT_THAT(load_dismissed(bare.root()), IsEmpty());
}

}  // namespace
}  // namespace quarvell::files
