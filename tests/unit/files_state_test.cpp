#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file_stamp.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/lock_ledger.h"
#include "files/permissions.h"
#include "files/snapshots.h"
#include "support/process_memory.h"
#include "support/side_by_side.h"
#include "support/state_lock_holder.h"
#include "support/wait_on.h"
#include "support/written_baselines.h"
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

// Baselines of the listed files as they stand now, as a sync that wrote them
// records them, then folded into the store: an update of the store under
// its locks.
Result<void> record_and_fold(const TempWorkspace& ws, const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  if (auto recorded = testing::record_as_written(ws.root(), entries); !recorded) return recorded;
  return fold_snapshot_journal(ws.root());
}

// A `.quarvell` planted as a link to a folder elsewhere gets no state file
// written through it (baselines, check-outs, dismissed paths).
// One ledger per user of a server: users whose names differ only in case
// are one to the server and share theirs, while "a/b" and "a_b" (whose
// names a file name once joined) never do; every other user's ledger keeps
// the name it has.
TEST(LockLedger, EveryUserOfAServerHasALedgerOfItsOwn) {
  const std::optional<std::filesystem::path> settings = std::filesystem::path("/s");
  const auto ledger = [&](const std::string& user, std::string_view server = "https://h") {
    return files::account_ledger_file(settings, user, server).file;
  };
  EXPECT_EQ(ledger("alice"), "/s/lock_ledger_alice@https:__h:443.json");
  EXPECT_EQ(ledger("a_b"), "/s/lock_ledger_a_b@https:__h:443.json");
  EXPECT_EQ(ledger("Alice"), ledger("alice"));
  EXPECT_NE(ledger("alice", "https://h:8443"), ledger("alice"));
  const std::vector<std::string> users = {"a/b", "a_b", "a%2Fb", "a%2fb/", std::string("a\0b", 3), "a%00b", "a/b@https:__h:443"};
  std::set<std::filesystem::path> files;
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const std::filesystem::path file = ledger(user);
    EXPECT_EQ(file.parent_path(), "/s");
    files.insert(file);
  }
  EXPECT_EQ(files.size(), users.size());
}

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
      {"snapshots.json", [](const TempWorkspace& ws) { (void)record_and_fold(ws, {{"a.txt", 3}}); },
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

// An update that finds a large store it cannot read sets it aside and
// starts afresh, like any store it cannot read.
TEST(StateFiles, AnUpdateSetsAsideALargeStoreItCannotRead) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  ws.write(".quarvell/snapshots.json", "{}");
  std::filesystem::resize_file(ws / ".quarvell/snapshots.json", 65ULL << 20);
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 3}}).has_value());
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
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 7}, {"b.txt", 3}}));
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 0}, {"b.txt", -4}, {"c.txt", 0}}));
  const FileSnapshots store = load_snapshots(ws.root());
  const FileSnapshot& a = store.files.at("a.txt");
  EXPECT_EQ(std::tuple(a.size, a.mtime_ms, a.revision), std::tuple(5U, 1700000000123, 7));  // milliseconds rounded down
  EXPECT_EQ(store.files.at("b.txt").revision, 3);
  EXPECT_EQ(store.files.at("c.txt").size, 2U);
  EXPECT_EQ(store.files.at("c.txt").revision, 0);
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 7);
  EXPECT_EQ(snapshot_revision(store, "none.txt"), 0);
}

TEST(Snapshots, UnsafePathsAreSkippedAndTheRestRecorded) {
  TempWorkspace ws;
  ws.write("ok.txt", "x");
  LogCapture log;
  ASSERT_TRUE(record_and_fold(ws, {{"/etc/passwd", 1}, {"../outside.txt", 1}, {"", 1}, {"ok.txt", 2}}));
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.size(), 1U);
  EXPECT_EQ(store.files.at("ok.txt").revision, 2);
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path /etc/passwd: "));
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path ../outside.txt: "));
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path : "));
}

TEST(Snapshots, ModifiedMeansSizeOrTimeDiffersOrNoBaseline) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("new.txt", "n");
  set_mtime(ws / "a.txt", 1700000000, 500'000'000);
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 0}}));
  FileSnapshots store = load_snapshots(ws.root());
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  EXPECT_TRUE(is_locally_modified(ws.root(), "new.txt", store));
  EXPECT_FALSE(is_locally_modified(ws.root(), "missing.txt", store));
  set_mtime(ws / "a.txt", 1700000000, 501'000'000);  // one millisecond later
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
  set_mtime(ws / "a.txt", 1700000000, 500'999'999);  // same millisecond, but touched since: no hash tells
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 0}}));
  set_mtime(ws / "a.txt", 1700000000, 500'999'999);  // the same file, not changed since
  store = load_snapshots(ws.root());
  FileSnapshot& a = store.files.at("a.txt");
  a.ctime_ns = 0;  // a baseline written without the change time and inode: size and time decide
  a.inode = 0;
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  ws.write("a.txt", "abcd");
  set_mtime(ws / "a.txt", 1700000000, 500'000'000);
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
}

// A baseline of a file the client wrote records its content hash: a copy
// rewritten later with the same bytes at the same size (a touch, a tool
// that saves unchanged) is not an edit; other bytes are. Without a hash,
// another time is a change. The hash is written only when known.
TEST(Snapshots, ASameSizedCopyAtAnotherTimeIsModifiedOnlyByItsContent) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("plain.txt", "abc");
  set_mtime(ws / "a.txt", 1700000000, 0);
  struct stat written {};
  ASSERT_EQ(::stat((ws / "a.txt").c_str(), &written), 0);
  const std::string abc = "44bc2cf5ad770999";  // the content hash of "abc"
  record_written_files(ws.root(), {{"a.txt", 4, written, abc}});
  ASSERT_TRUE(record_and_fold(ws, {{"plain.txt", 0}}));
  EXPECT_THAT(ws.read(".quarvell/snapshots.json"),
              ::testing::HasSubstr(R"("a.txt":{"size":3,"mtime_ms":1700000000000,"revision":4,"xxh64":")" + abc +
                                   R"(","ctime_ns":)"));
  EXPECT_THAT(ws.read(".quarvell/snapshots.json"), ::testing::HasSubstr(R"("revision":0,"ctime_ns":)"))
      << "none unknown";

  set_mtime(ws / "a.txt", 1700000005, 0);
  set_mtime(ws / "plain.txt", 1700000005, 0);
  FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.at("a.txt").xxh64, abc);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store)) << "touched: the same bytes";
  EXPECT_TRUE(is_locally_modified(ws.root(), "plain.txt", store)) << "no hash: the time decides";
  ws.write("a.txt", "abd");
  set_mtime(ws / "a.txt", 1700000005, 0);
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store)) << "other bytes at the same size";
}

TEST(Snapshots, TimesBeforeTheEpochAreZero) {
  TempWorkspace ws;
  ws.write("old.txt", "x");
  set_mtime(ws / "old.txt", -86400, 0);
  ASSERT_TRUE(record_and_fold(ws, {{"old.txt", 0}}));
  EXPECT_EQ(load_snapshots(ws.root()).files.at("old.txt").mtime_ms, 0);
}

// A file may carry a time that nanoseconds since 1970 cannot hold in 64
// bits (an archive's, one any tool set): it is stamped, recorded and
// judged like any other, its stamp goes to the page and back, and an edit
// with that time put back is still an edit.
TEST(Snapshots, TimesBeyondTheRangeOfNanosecondsAreJudgedLikeAnyOther) {
  struct Case {
    std::string name;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"the year 2300", 10'413'792'000},
      {"the year 1500", -14'831'769'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("far.txt", "abc");
    set_mtime(ws / "far.txt", c.seconds, 250'000'000);
    const FileStamp stamp = stamp_of(ws / "far.txt");
    ASSERT_EQ(stamp.error, 0);
    EXPECT_EQ(stamp.mtime_ns > 0, c.seconds > 0) << "a time keeps its side of 1970";
    EXPECT_EQ(parse_stamp_token(stamp_token(stamp)), stamp);
    ASSERT_TRUE(record_and_fold(ws, {{"far.txt", 2}}));
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_FALSE(is_locally_modified(ws.root(), "far.txt", store));
    ws.write("far.txt", "abd");
    set_mtime(ws / "far.txt", c.seconds, 250'000'000);
    EXPECT_TRUE(is_locally_modified(ws.root(), "far.txt", store));
    EXPECT_NE(stamp_of(ws / "far.txt"), stamp);
  }
}

TEST(Snapshots, RemovingWritesOnlyWhenSomethingWasRemoved) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 0}}));
  // A store that cannot be parsed stays as it is when nothing is removed.
  ws.write(".quarvell/snapshots.json", "{\"files\":{\"a.txt\":{\"size\":1,\"mtime_ms\":0}}} trailing");
  remove_snapshot_entries(ws.root(), {"a.txt", "b.txt"});
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"), "{\"files\":{\"a.txt\":{\"size\":1,\"mtime_ms\":0}}} trailing");
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 0}}));
  remove_snapshot_entries(ws.root(), {"a.txt"});
  EXPECT_EQ(ws.read(".quarvell/snapshots.json"), "{\"files\":{}}");
}

TEST(Snapshots, WithoutStateFolderNothingIsCreated) {
  TempWorkspace ws(/*state_folder=*/false);
  ws.write("a.txt", "x");
  LogCapture log;
  (void)record_and_fold(ws, {{"a.txt", 0}});
  FileSnapshots store;
  store.files["a.txt"] = {1, 1, 1};
  save_snapshots(ws.root(), store);
  EXPECT_TRUE(log.has("warning save_snapshots: failed to write " + (ws / ".quarvell/snapshots.json").string() + ": "));
  EXPECT_TRUE(log.has(" - workspace state will lag and modified-detection may misfire on next session"));
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell"));
}

TEST(Snapshots, AFailedSaveKeepsThePreviousStore) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 3}}));
  const std::string before = ws.read(".quarvell/snapshots.json");
  // Something that is not ours sits at the next temporary name: the write fails.
  std::filesystem::create_directories(next_temporary(ws / ".quarvell/snapshots.json") / "x");
  LogCapture log;
  (void)record_and_fold(ws, {{"a.txt", 4}});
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
    for (int k = 0; k < kPerThread; ++k) (void)record_and_fold(ws, {{folder + std::to_string(k), k + 1}});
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
      (void)record_and_fold(ws, {{path, k + 1}});
      save_checkouts(ws.root(), "w", {path}, {});
    }
    return true;
  };
  EXPECT_TRUE(testing::side_by_side({[&] { return updates("a"); }, [&] { return updates("b"); }}));
  EXPECT_EQ(load_snapshots(ws.root()).files.size(), 2U * kPerProcess);
  EXPECT_EQ(load_checkouts(ws.root(), "w").size(), 2U * kPerProcess);
}

// How a copy of a file ends up changed: written over in place, or replaced
// by another file renamed over it (a new inode), as editors and copying
// tools do.
enum class Rewrite { InPlace, Replaced };

void rewrite(const std::filesystem::path& file, const std::string& bytes, Rewrite how) {
  const std::filesystem::path target = how == Rewrite::InPlace ? file : std::filesystem::path(file.string() + ".new");
  std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
  if (how == Rewrite::Replaced) std::filesystem::rename(target, file);
}

struct stat status_of(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  return status;
}

// Puts the modification time back to what `before` recorded, as
// `touch -r`, `cp -p`, `rsync -t` and unpacking an archive do.
void put_time_back(const std::filesystem::path& file, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

const std::string kAbcHash = "44bc2cf5ad770999";  // the content hash of "abc"

// An edit at the same size whose modification time was put back is still
// an edit: the change time or the inode tells, and the recorded content
// hash decides (with none, the change alone does). The same bytes written
// again are not an edit when the hash says so.
TEST(Snapshots, AnEditWithItsTimePutBackIsAnEdit) {
  struct Case {
    const char* name;
    Rewrite how;
    std::string bytes;
    bool hashed;
    bool edited;
  };
  const Case cases[] = {
      {"other bytes in place, hash recorded", Rewrite::InPlace, "abd", true, true},
      {"other bytes in place, no hash", Rewrite::InPlace, "abd", false, true},
      {"other bytes replacing it, hash recorded", Rewrite::Replaced, "abd", true, true},
      {"other bytes replacing it, no hash", Rewrite::Replaced, "abd", false, true},
      {"the same bytes in place, hash recorded", Rewrite::InPlace, "abc", true, false},
      {"the same bytes replacing it, hash recorded", Rewrite::Replaced, "abc", true, false},
      {"the same bytes in place, no hash", Rewrite::InPlace, "abc", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("a.txt", "abc");
    const struct stat written = status_of(ws / "a.txt");
    record_written_files(ws.root(), {{"a.txt", 4, written, c.hashed ? kAbcHash : ""}});
    EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root()))) << "as written";
    rewrite(ws / "a.txt", c.bytes, c.how);
    put_time_back(ws / "a.txt", written);
    EXPECT_EQ(status_of(ws / "a.txt").st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root())), c.edited);
    // The verdict holds once the store is rewritten, and for the next question.
    ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
    EXPECT_EQ(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root())), c.edited);
    EXPECT_EQ(paths_at_risk(ws.root(), "ws-1", {"a.txt"}).size(), c.edited ? 1U : 0U);
  }
}

// What reading a file found is recorded for the file as it stands: the
// same bytes make the baseline describe the file as it is now (so no read
// is needed while it stays so), other bytes are remembered as an edit at
// its present change time. A change after that is judged afresh.
TEST(Snapshots, AVerdictReachedByReadingIsRecordedForTheFileAsItStands) {
  TempWorkspace ws;
  ws.write("same.txt", "abc");
  ws.write("edited.txt", "abc");
  const struct stat same = status_of(ws / "same.txt");
  const struct stat edited = status_of(ws / "edited.txt");
  record_written_files(ws.root(), {{"same.txt", 4, same, kAbcHash}, {"edited.txt", 5, edited, kAbcHash}});
  set_mtime(ws / "same.txt", 1700000005, 0);  // touched
  rewrite(ws / "edited.txt", "xyz", Rewrite::InPlace);
  put_time_back(ws / "edited.txt", edited);

  EXPECT_EQ(paths_at_risk(ws.root(), "ws-1", {"same.txt", "edited.txt"}), std::vector<std::string>{"edited.txt"});
  const struct stat same_now = status_of(ws / "same.txt");
  const struct stat edited_now = status_of(ws / "edited.txt");
  FileSnapshots store = load_snapshots(ws.root());
  const FileSnapshot& refreshed = store.files.at("same.txt");
  EXPECT_EQ(refreshed.mtime_ms, 1700000005000);
  EXPECT_EQ(refreshed.ctime_ns, nanoseconds(same_now.st_ctim));
  EXPECT_EQ(refreshed.inode, same_now.st_ino);
  EXPECT_EQ(refreshed.xxh64, kAbcHash);
  EXPECT_EQ(refreshed.revision, 4);
  const FileSnapshot& remembered = store.files.at("edited.txt");
  EXPECT_EQ(remembered.edited_ctime_ns, nanoseconds(edited_now.st_ctim));
  EXPECT_EQ(remembered.edited_inode, edited_now.st_ino);
  EXPECT_EQ(remembered.mtime_ms, mtime_ms_of(edited)) << "the baseline itself stays";
  EXPECT_EQ(remembered.revision, 5);

  // Both answers stay, also once folded into the store.
  ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
  EXPECT_EQ(load_snapshots(ws.root()), store);
  EXPECT_EQ(paths_at_risk(ws.root(), "ws-1", {"same.txt", "edited.txt"}), std::vector<std::string>{"edited.txt"});
  // The edit undone, its time put back again: read afresh, not an edit.
  rewrite(ws / "edited.txt", "abc", Rewrite::InPlace);
  put_time_back(ws / "edited.txt", edited);
  EXPECT_THAT(paths_at_risk(ws.root(), "ws-1", {"same.txt", "edited.txt"}), IsEmpty());
}

// A verdict only replaces the baseline it was reached against: a file the
// client wrote meanwhile keeps the baseline of what it wrote.
TEST(Snapshots, AVerdictOnAnOlderBaselineLeavesANewerOneAlone) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  const struct stat first = status_of(ws / "a.txt");
  record_written_files(ws.root(), {{"a.txt", 4, first, kAbcHash}});
  const FileSnapshots before = load_snapshots(ws.root());
  set_mtime(ws / "a.txt", 1700000005, 0);
  const struct stat second = status_of(ws / "a.txt");
  record_written_files(ws.root(), {{"a.txt", 9, second, kAbcHash}});
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", before));  // read, and answered against revision 4
  const FileSnapshot now = load_snapshots(ws.root()).files.at("a.txt");
  EXPECT_EQ(now.revision, 9);
  EXPECT_EQ(now.ctime_ns, nanoseconds(second.st_ctim));
}

// The file's stamp as a read of it sees it, held still (nothing written
// between the two looks): what the uploader takes around its read.
ReadStamp read_stamp_of(const std::filesystem::path& file) {
  auto read = ReadStamp::held_still(followed_stamp_of(file), followed_stamp_of(file));
  EXPECT_TRUE(read.has_value());
  return *read;
}

// A baseline of bytes the client read and uploaded names those bytes, with
// the stamp the file held through the read: whatever happens to the file
// after the read is judged against it, never taken into it.
TEST(Snapshots, ABaselineOfUploadedBytesNamesThemNotTheDiskAfterwards) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const struct stat&)> after_the_read;
    bool edited;
  };
  const Case cases[] = {
      {"left alone", [](const std::filesystem::path&, const struct stat&) {}, false},
      {"rewritten at its size, its time put back",
       [](const std::filesystem::path& file, const struct stat& read) {
         rewrite(file, "abd", Rewrite::InPlace);
         put_time_back(file, read);
       },
       true},
      {"replaced by other bytes, its time put back",
       [](const std::filesystem::path& file, const struct stat& read) {
         rewrite(file, "xyz", Rewrite::Replaced);
         put_time_back(file, read);
       },
       true},
      {"the same bytes saved again",
       [](const std::filesystem::path& file, const struct stat&) { rewrite(file, "abc", Rewrite::InPlace); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("a.txt", "abc");
    const struct stat read = status_of(ws / "a.txt");
    const ReadStamp stamp = read_stamp_of(ws / "a.txt");
    c.after_the_read(ws / "a.txt", read);
    ASSERT_TRUE(record_uploaded_files(ws.root(), {{"a.txt", 8, stamp, kAbcHash}}));
    const FileSnapshot recorded = load_snapshots(ws.root()).files.at("a.txt");
    EXPECT_EQ(recorded.ctime_ns, stamp.stamp().ctime_ns);
    EXPECT_EQ(recorded.inode, static_cast<std::uint64_t>(stamp.stamp().inode));
    EXPECT_EQ(recorded.xxh64, kAbcHash);
    EXPECT_EQ(recorded.revision, 8);
    EXPECT_EQ(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root())), c.edited);
  }
  LogCapture log;
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ASSERT_TRUE(record_uploaded_files(ws.root(), {{"../a.txt", 1, read_stamp_of(ws / "a.txt"), kAbcHash}}));
  EXPECT_TRUE(load_snapshots(ws.root()).files.empty());
  EXPECT_TRUE(log.has("warning snapshot_files_with_revisions: skipping unsafe path ../a.txt: "));
}

// Bytes a commit sent that the client never read on disk as committed give
// the committed revision alone, at no moment of the disk's: no file at the
// path matches them, whatever its size and times (the epoch and before it
// included), until bytes the client writes or reads take their place.
TEST(Snapshots, ABaselineOfCommittedBytesNeverReadOnDiskMatchesNoFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> file;
  };
  const Case cases[] = {
      {"the committed size", [](const std::filesystem::path&) {}},
      {"the committed size, at the epoch", [](const std::filesystem::path& file) { set_mtime(file, 0, 0); }},
      {"the committed size, before the epoch", [](const std::filesystem::path& file) { set_mtime(file, -86400, 0); }},
      {"another size", [](const std::filesystem::path& file) { rewrite(file, "abcd", Rewrite::InPlace); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("a.txt", "abc");
    c.file(ws / "a.txt");
    ASSERT_TRUE(record_unread_committed_files(ws.root(), {{"a.txt", 9, 3}, {"b.txt", 0, 1}, {"../c.txt", 4, 1}}));
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_FALSE(store.files.contains("b.txt")) << "no revision: nothing recorded";
    EXPECT_FALSE(store.files.contains("../c.txt"));
    EXPECT_EQ(snapshot_revision(store, "a.txt"), 9);
    EXPECT_EQ(store.files.at("a.txt").size, 3U);
    EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", store));
  }
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ASSERT_TRUE(record_unread_committed_files(ws.root(), {{"a.txt", 9, 3}}));
  ASSERT_TRUE(record_uploaded_files(ws.root(), {{"a.txt", 0, read_stamp_of(ws / "a.txt"), kAbcHash}}));
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 9);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
}

// A mode change of the client's own (a check-out, a revert, a check-in's
// write bits) moves a baseline along only where the file was, just before
// the change, what that baseline describes: an edit made before it stays
// an edit, and a baseline changed meanwhile is left as it is. Nothing is
// read of the files: without a content hash, only the stamps decide.
TEST(Snapshots, AModeChangeCarriesABaselineOverOnlyWhereTheFileWasStillItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const TempWorkspace&)> before_the_change;
    bool keep_change_time = true;  // the baseline records a change time
    bool recorded_meanwhile = false;  // another baseline recorded after the judgement
    bool modified;
  };
  const Case cases[] = {
      {"left alone", [](const TempWorkspace&) {}, true, false, false},
      {"edited at its size, its time put back",
       [](const TempWorkspace& ws) {
         const struct stat was = status_of(ws / "a.txt");
         ws.chmod("a.txt", 0644);
         rewrite(ws / "a.txt", "abd", Rewrite::InPlace);
         ws.chmod("a.txt", 0444);
         put_time_back(ws / "a.txt", was);
       },
       true, false, true},
      {"a baseline judged by size and time alone", [](const TempWorkspace&) {}, false, false, false},
      {"a newer baseline recorded meanwhile", [](const TempWorkspace&) {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("a.txt", "abc");
    ws.chmod("a.txt", 0444);
    const struct stat written = status_of(ws / "a.txt");
    if (!c.keep_change_time) {
      FileSnapshots store;
      store.files["a.txt"] = {3, mtime_ms_of(written), 4};
      save_snapshots(ws.root(), store);
    } else {
      ASSERT_TRUE(record_written_files(ws.root(), {{"a.txt", 4, written, ""}}));
    }
    const FileSnapshots judged = load_snapshots(ws.root());
    c.before_the_change(ws);
    if (c.recorded_meanwhile) {
      ASSERT_TRUE(record_written_files(ws.root(), {{"a.txt", 9, written, ""}}));
    }
    const FileSnapshots before = load_snapshots(ws.root());
    const std::vector<ModeChange> changes = checkout_chmod(ws.root(), {"a.txt", "missing.txt"});
    ASSERT_EQ(changes.size(), 1U) << "a missing file is not changed";
    EXPECT_EQ(changes[0].after.mode & 07777, 0644);
    ASSERT_TRUE(carry_baselines_over(ws.root(), judged, changes));
    const FileSnapshots after = load_snapshots(ws.root());
    EXPECT_EQ(is_locally_modified(ws.root(), "a.txt", after), c.modified);
    if (c.modified || c.recorded_meanwhile || !c.keep_change_time) {
      EXPECT_EQ(after.files.at("a.txt"), before.files.at("a.txt")) << "left as it was";
    } else {
      EXPECT_EQ(after.files.at("a.txt").ctime_ns, changes[0].after.ctime_ns);
    }
  }
}

// A pass reports the change it made on the file's own descriptor, and a
// file already at the wanted mode is left untouched (its change time too).
TEST(Permissions, APassReportsTheStampsAroundItsOwnChange) {
  TempWorkspace ws;
  ws.write("ro.txt", "a");
  ws.write("rw.txt", "b");
  ws.chmod("ro.txt", 0444);
  ws.chmod("rw.txt", 0644);
  std::filesystem::create_directories(ws / "folder");
  const mode_t folder = ws.mode("folder");
  const FileStamp rw = followed_stamp_of(ws / "rw.txt");
  std::vector<ModeChange> changes = revert_chmod(ws.root(), {"rw.txt", "ro.txt", "folder", "missing.txt"});
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].path, "ro.txt");
  EXPECT_EQ(changes[0].before, changes[0].after) << "already read-only: not changed";
  EXPECT_EQ(changes[1].path, "rw.txt");
  EXPECT_EQ(changes[1].before, rw);
  EXPECT_EQ(changes[1].after, followed_stamp_of(ws / "rw.txt"));
  EXPECT_EQ(changes[1].after.mode & 07777, 0444);
  EXPECT_EQ(ws.mode("folder"), folder) << "folders keep their mode";
}

// The baselines of files the client wrote are appended to a journal as
// each file lands, so a process killed in the middle of a sync leaves
// every one it recorded: the next reader applies them, a torn last line
// and lines that are no baseline of the workspace are passed over, and
// the next update folds them into the store.
TEST(Snapshots, BaselinesRecordedBeforeAKillAreKept) {
  TempWorkspace ws;
  constexpr int kFiles = 2000;
  std::vector<WrittenBaseline> landed;
  for (int k = 0; k < kFiles; ++k) {
    const std::string path = "Content/" + std::to_string(k) + ".uasset";
    ws.write(path, "server bytes " + std::to_string(k));
    landed.push_back({path, k + 1, status_of(ws / path), ""});
  }
  const pid_t sync = ::fork();
  ASSERT_GE(sync, 0);
  if (sync == 0) {
    for (const WrittenBaseline& file : landed) (void)record_written_files(ws.root(), {file});
    ::pause();  // killed before it ends
    ::_exit(0);
  }
  // Killed once some files were recorded, maybe in the middle of one.
  ASSERT_TRUE(testing::wait_on(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(snapshots_journal_path(ws.root()), ec) > 20'000 && !ec;
      },
      testing::child_ended(sync)))
      << "the recording ended first";
  ASSERT_EQ(::kill(sync, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(sync, &status, 0), sync);

  // The lines that were ended (the last one may be torn).
  std::size_t whole_lines = 0;
  const std::string journal = ws.read(".quarvell/snapshots.journal");
  for (std::size_t at = 0, end = 0; (end = journal.find('\n', at)) != std::string::npos; at = end + 1)
    whole_lines += end > at ? 1 : 0;
  ASSERT_GT(whole_lines, 0U);
  {
    std::ofstream planted(ws / ".quarvell/snapshots.journal", std::ios::app);
    planted << "not a line of ours\n"
            << R"({"path":"../outside.txt","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})" << '\n'
            << R"({"path":")" << (ws / "Content/absolute.uasset").string()
            << R"(","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})" << '\n'
            << R"({"path":"Content/nul\u0000/../../x","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})"
            << '\n'
            << std::string_view("{\"path\":\"Content/raw\0nul\",\"set\":{\"size\":1,\"mtime_ms\":1}}\n", 57)
            << R"({"path":")" << std::string(kMaxSnapshotEntryBytes, 'x')
            << R"(","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})" << '\n'
            << R"({"path":"Content/torn.uasset","set":{"size":1,"mt)";
  }
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.size(), whole_lines);
  for (std::size_t k = 0; k < whole_lines; ++k) {
    SCOPED_TRACE(landed[k].path);
    EXPECT_FALSE(is_locally_modified(ws.root(), landed[k].path, store));
    EXPECT_EQ(snapshot_revision(store, landed[k].path), landed[k].revision);
  }
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell/snapshots.json")) << "nothing folded yet";

  ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
  EXPECT_EQ(load_snapshots(ws.root()), store);
  EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json"));
}

// A file about to be renamed into place is noted first, so that a run
// killed between the rename and the file's own line leaves its baseline;
// that note holds only for the very file written: where the rename never
// happened, or the file there was replaced or edited since, the path keeps
// what it had. The note cannot know the change time the rename gives the
// file, so the file's content decides: an edit at the same size whose time
// was put back is still an edit, and the look completes the baseline.
TEST(Snapshots, ABaselineNotedBeforeTheRenameHoldsOnlyForTheFileWritten) {
  struct Row {
    const char* name;
    std::function<void(const TempWorkspace&)> after;  // what happened after the note
    bool baseline;  // the path has the written file's baseline
    bool modified;
  };
  const auto land = [](const TempWorkspace& ws) {
    std::filesystem::rename(ws / ".quarvell/written", ws / "a.txt");
  };
  const Row rows[] = {
      {"put in place, then killed", land, true, false},
      {"killed before the rename", [](const TempWorkspace&) {}, false, false},
      {"put in place, then replaced by the user",
       [&](const TempWorkspace& ws) {
         land(ws);
         rewrite(ws / "a.txt", "xyz", Rewrite::Replaced);
       },
       false, true},
      {"put in place, then edited at another size",
       [&](const TempWorkspace& ws) {
         land(ws);
         rewrite(ws / "a.txt", "abcd", Rewrite::InPlace);
       },
       false, true},
      {"put in place, then edited at its size with its time put back",
       [&](const TempWorkspace& ws) {
         land(ws);
         const struct stat landed = status_of(ws / "a.txt");
         rewrite(ws / "a.txt", "xyz", Rewrite::InPlace);
         put_time_back(ws / "a.txt", landed);
       },
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempWorkspace ws;
    ws.write("a.txt", "old");
    ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 1}}).has_value());
    ws.write(".quarvell/written", "abc");
    {
      BaselineJournal journal(ws.root());
      ASSERT_TRUE(journal.landing(Judge(ws.root()).decide("a.txt").value(), 4, status_of(ws / ".quarvell/written"),
                                  kAbcHash));
      row.after(ws);
    }  // killed: no line after the rename
    for (int folded = 0; folded < 2; ++folded) {
      const FileSnapshots store = load_snapshots(ws.root());
      EXPECT_EQ(snapshot_revision(store, "a.txt"), row.baseline ? 4 : 1);
      EXPECT_EQ(is_locally_modified(ws.root(), "a.txt", store), row.modified);
      ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
    }
    if (row.baseline && !row.modified) {
      // Judged by its content once, and completed there: it now holds the
      // change time of the file as it stands.
      EXPECT_EQ(load_snapshots(ws.root()).files.at("a.txt").ctime_ns, nanoseconds(status_of(ws / "a.txt").st_ctim));
    }
  }
}

// A file written on another file system than its place is copied there
// and the copy renamed into place: the note before that rename names the
// copy, so a run killed right after it leaves the file its baseline rather
// than an old one the server's bytes no longer match.
TEST(Snapshots, ANoteBeforeAPlacementAcrossFileSystemsNamesTheCopyThatLands) {
  TempWorkspace ws;
  ws.write("a.txt", "old");
  ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 1}}).has_value());
  std::string elsewhere_name = "/dev/shm/quarvell-elsewhere-XXXXXX";
  if (::mkdtemp(elsewhere_name.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const std::filesystem::path elsewhere = elsewhere_name;
  const std::filesystem::path written = elsewhere / "written";
  testing::write_text(written, "abc");
  if (status_of(written).st_dev == status_of(ws.root()).st_dev) {
    std::filesystem::remove_all(elsewhere);
    GTEST_SKIP() << "/dev/shm is on the workspace's file system";
  }
  {
    BaselineJournal journal(ws.root());
    const Decision target = Judge(ws.root()).decide("a.txt").value();
    auto placed = place_file(target, {HeldFolder::open(elsewhere).value(), "written"}, {.landing = [&](const struct stat& complete) {
                               return journal.landing(target, 4, complete, kAbcHash).has_value();
                             }});
    ASSERT_TRUE(placed.has_value());
  }  // killed: no line after the rename
  std::filesystem::remove_all(elsewhere);
  EXPECT_EQ(ws.read("a.txt"), "abc");
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 4);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
}

// A fold while a command holds the journal, between a file's note and its
// rename, keeps the note: the rename that follows still leaves the file
// its baseline when the run is killed before the line after it.
TEST(Snapshots, AFoldBetweenANoteAndItsRenameLosesNoLine) {
  TempWorkspace ws;
  ws.write(".quarvell/written", "abc");
  ws.write("other.txt", "o");
  {
    BaselineJournal journal(ws.root());
    ASSERT_TRUE(
        journal.landing(Judge(ws.root()).decide("a.txt").value(), 4, status_of(ws / ".quarvell/written"), kAbcHash));
    ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
    ASSERT_TRUE(record_written_files(ws.root(), {{"other.txt", 2, status_of(ws / "other.txt"), ""}}).has_value())
        << "an update meanwhile";
    std::filesystem::rename(ws / ".quarvell/written", ws / "a.txt");
  }  // killed before the line after the rename
  ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 4);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  EXPECT_EQ(snapshot_revision(store, "other.txt"), 2);
}

// Updates made while a command holds the journal are appended to it as
// lines of their own rather than saved over it, so an older line of the
// journal cannot undo them: a baseline forgotten stays forgotten, one taken
// again holds the revision given.
TEST(Snapshots, UpdatesWhileACommandHoldsTheJournalAreNotUndoneByIt) {
  TempWorkspace ws;
  ws.write("gone.txt", "g");
  ws.write("kept.txt", "k");
  BaselineJournal journal(ws.root());
  for (const char* path : {"gone.txt", "kept.txt"})
    ASSERT_TRUE(journal.landed(Judge(ws.root()).decide(path).value(), 3, status_of(ws / path), ""));
  ASSERT_TRUE(remove_snapshot_entries(ws.root(), {"gone.txt"}).has_value());
  ASSERT_TRUE(record_written_files(ws.root(), {{"kept.txt", 7, status_of(ws / "kept.txt"), ""}}).has_value());
  for (int folded = 0; folded < 2; ++folded) {
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_FALSE(store.files.contains("gone.txt"));
    EXPECT_EQ(snapshot_revision(store, "kept.txt"), 7);
    (void)journal.end();
    ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
  }
  EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json"));
}

// A journal set aside for folding by an update killed before it removed it
// is folded by the next one, before the journal written since, without
// undoing what that update had already written.
TEST(Snapshots, AJournalLeftByAKilledFoldIsFoldedFirst) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("b.txt", "b");
  const struct stat a = status_of(ws / "a.txt");
  record_written_files(ws.root(), {{"a.txt", 4, a, kAbcHash}});
  std::filesystem::rename(snapshots_journal_path(ws.root()), ws / ".quarvell/snapshots.journal.folding");
  record_written_files(ws.root(), {{"a.txt", 6, a, kAbcHash}});
  EXPECT_EQ(snapshot_revision(load_snapshots(ws.root()), "a.txt"), 6);
  ASSERT_TRUE(record_and_fold(ws, {{"b.txt", 2}}).has_value());
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 6);
  EXPECT_EQ(snapshot_revision(store, "b.txt"), 2);
  EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json"));
}

// A journal set aside by a fold killed half-way is folded by the next
// command that appends, however small the journal is: it is not read at
// every look until the journal grows large.
TEST(Snapshots, AJournalLeftByAKilledFoldIsFoldedByTheNextCommandThatAppends) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("b.txt", "abc");
  record_written_files(ws.root(), {{"a.txt", 4, status_of(ws / "a.txt"), kAbcHash}});
  std::filesystem::rename(snapshots_journal_path(ws.root()), ws / ".quarvell/snapshots.journal.folding");
  ASSERT_TRUE(record_written_files(ws.root(), {{"b.txt", 2, status_of(ws / "b.txt"), kAbcHash}}).has_value());
  EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json"));
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 4);
  EXPECT_EQ(snapshot_revision(store, "b.txt"), 2);
}

// A journal set aside by a fold killed half-way is folded by the next look
// at the baselines, which reads them as the look before it did: it is not
// read again at every look until some command appends. A look made while
// the fold's locks are held (by another program, or by an update on another
// thread of this process) never waits for them: it reads the journal where
// it is and leaves it for the next look.
TEST(Snapshots, AJournalLeftByAKilledFoldIsFoldedByTheNextLook) {
  using Hold = std::function<std::function<void()>(const TempWorkspace&)>;  // the release
  struct Row {
    const char* holder;
    Hold hold;
  };
  const Row rows[] = {
      {"another program",
       [](const TempWorkspace& ws) {
         auto other = std::make_shared<testing::StateLockHolder>(ws / ".quarvell",
                                                                  testing::StateLockHolder::Kind::LockFile);
         return [other] { other->release(); };
       }},
      {"another thread of this process",
       [](const TempWorkspace&) {
         auto held = std::make_shared<std::promise<void>>();
         auto release = std::make_shared<std::promise<void>>();
         auto thread = std::make_shared<std::thread>([held, go = release->get_future()]() mutable {
           const std::scoped_lock lock(snapshot_lock());
           held->set_value();
           go.wait();
         });
         held->get_future().wait();
         return [thread, release] {
           release->set_value();
           thread->join();
         };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    TempWorkspace ws;
    ws.write("a.txt", "abc");
    ws.write("b.txt", "abc");
    ASSERT_TRUE(record_and_fold(ws, {{"a.txt", 4}}).has_value());
    ASSERT_TRUE(testing::record_as_written(ws.root(), {{"a.txt", 5}, {"b.txt", 2}}).has_value());
    // The fold killed just after it moved the journal aside.
    std::filesystem::rename(snapshots_journal_path(ws.root()), ws / ".quarvell/snapshots.journal.folding");

    const std::function<void()> release = row.hold(ws);
    const FileSnapshots held = load_snapshots(ws.root());
    release();
    EXPECT_EQ(snapshot_revision(held, "a.txt"), 5);
    EXPECT_EQ(snapshot_revision(held, "b.txt"), 2);
    EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.journal.folding", "snapshots.json"))
        << "left for the next look while the locks are held";

    EXPECT_EQ(load_snapshots(ws.root()), held);
    EXPECT_THAT(state_folder_names(ws), ElementsAre("snapshots.json")) << "folded by the look";
    EXPECT_EQ(load_snapshots(ws.root()), held);
  }
}

// Something other than a file where a fold sets the journal aside (a folder,
// as an unpacked archive or a hand may leave) is kept beside, untouched, and
// the journal goes on being folded: left there it would hold every fold off,
// the journal growing at each command, and every write of a journal that
// shares its file with another name would fail.
TEST(Snapshots, AFolderWhereTheJournalIsSetAsideForFoldingIsKeptBeside) {
  struct Row {
    const char* planted;
    bool shared_journal;  // the journal has a second name, so an append sets it aside
  };
  const Row rows[] = {{"an empty folder", false}, {"a folder holding a file", false}, {"a folder holding a file", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.planted) + (row.shared_journal ? ", a journal with a second name" : ""));
    TempWorkspace ws;
    testing::TempDir outside;
    ws.write("a.txt", "abc");
    ws.write("b.txt", "abc");
    const auto folding = ws / ".quarvell/snapshots.journal.folding";
    std::filesystem::create_directory(folding);
    if (std::string_view(row.planted).ends_with("file")) testing::write_text(folding / "kept", "mine");
    if (row.shared_journal) {
      testing::write_text(outside.path() / "shared", "");
      std::filesystem::create_hard_link(outside.path() / "shared", ws / ".quarvell/snapshots.journal");
    }

    ASSERT_TRUE(record_written_files(ws.root(), {{"a.txt", 4, status_of(ws / "a.txt"), kAbcHash}}).has_value());
    ASSERT_TRUE(record_and_fold(ws, {{"b.txt", 2}}).has_value());

    const std::vector<std::string> names = state_folder_names(ws);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[1], "snapshots.json") << "the journal is folded";
    EXPECT_TRUE(names[0].starts_with("snapshots.journal.folding.unreadable-")) << names[0];
    if (std::string_view(row.planted).ends_with("file")) {
      EXPECT_EQ(testing::read_text(ws / ".quarvell" / names[0] / "kept"), "mine");
    }
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_EQ(snapshot_revision(store, "a.txt"), 4);
    EXPECT_EQ(snapshot_revision(store, "b.txt"), 2);
  }
}

// Whatever appended the lines (a file written, bytes uploaded, verdicts
// reached by reading), the journal is folded into the store once it has
// grown large, at the end of the appending: a workspace whose syncs never
// fetch a file does not grow it round after round.
TEST(Snapshots, TheJournalStaysSmallWhateverAppendsToIt) {
  constexpr int kFiles = 200;
  constexpr int kRounds = 12;
  using Append = std::function<void(const TempWorkspace&, const std::vector<std::string>&, int round)>;
  struct Row {
    const char* appender;
    Append append;
  };
  const Row rows[] = {
      {"written files",
       [](const TempWorkspace& ws, const std::vector<std::string>& paths, int round) {
         std::vector<WrittenBaseline> written;
         for (const std::string& path : paths) written.push_back({path, round + 1, status_of(ws / path), kAbcHash});
         ASSERT_TRUE(record_written_files(ws.root(), written).has_value());
       }},
      {"uploaded bytes",
       [](const TempWorkspace& ws, const std::vector<std::string>& paths, int round) {
         std::vector<UploadedContent> uploaded;
         for (const std::string& path : paths) {
           const FileStamp stamp = followed_stamp_of(ws / path);
           uploaded.push_back({path, round + 1, ReadStamp::held_still(stamp, stamp).value(), kAbcHash});
         }
         ASSERT_TRUE(record_uploaded_files(ws.root(), uploaded).has_value());
       }},
      {"verdicts",
       [](const TempWorkspace& ws, const std::vector<std::string>& paths, int round) {
         // Touched: the bytes decide, and each verdict is a line.
         for (const std::string& path : paths) set_mtime(ws / path, 1700000000 + round, 0);
         const FileSnapshots store = load_snapshots(ws.root());
         BaselineLook look(store);
         for (const std::string& path : paths) EXPECT_FALSE(look.modified(path, ws / path, status_of(ws / path)));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.appender);
    TempWorkspace ws;
    std::vector<std::string> paths;
    std::vector<WrittenBaseline> written;
    for (int k = 0; k < kFiles; ++k) {
      paths.push_back("Content/Characters/Hero/Textures/T_Hero_" + std::to_string(k) + ".uasset");
      ws.write(paths.back(), "abc");
      written.push_back({paths.back(), 1, status_of(ws / paths.back()), kAbcHash});
    }
    ASSERT_TRUE(record_written_files(ws.root(), written).has_value());
    ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
    for (int round = 0; round < kRounds; ++round) row.append(ws, paths, round);
    const std::string journal = testing::read_text(snapshots_journal_path(ws.root()));
    EXPECT_LT(std::count(journal.begin(), journal.end(), '\n'), 3 * kFiles) << "lines left unfolded";
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_EQ(store.files.size(), static_cast<std::size_t>(kFiles));
    for (const std::string& path : paths) EXPECT_FALSE(is_locally_modified(ws.root(), path, store)) << path;
  }
}

// Files recorded by one process while another folds the journal again and
// again: none is lost.
TEST(Snapshots, RecordingWhileAnotherProcessFoldsLosesNothing) {
  TempWorkspace ws;
  constexpr int kFiles = 300;
  for (int k = 0; k < kFiles; ++k) ws.write("f" + std::to_string(k), "x");
  const auto record = [&] {
    for (int k = 0; k < kFiles; ++k) {
      const std::string path = "f" + std::to_string(k);
      if (!record_written_files(ws.root(), {{path, k + 1, status_of(ws / path), ""}})) return false;
    }
    return true;
  };
  const auto fold = [&] {
    for (int k = 0; k < 60; ++k)
      if (!fold_snapshot_journal(ws.root())) return false;
    return true;
  };
  EXPECT_TRUE(testing::side_by_side({record, fold}));
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(store.files.size(), static_cast<std::size_t>(kFiles));
  ASSERT_TRUE(fold_snapshot_journal(ws.root()).has_value());
  EXPECT_EQ(load_snapshots(ws.root()), store);
}

// Recording a landed file needs no lock of the state folder's: another
// program holding it does not make the file look like the user's edit.
TEST(Snapshots, RecordingAWrittenFileWaitsForNoStateLock) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  const int held = ::open((ws / ".quarvell/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const testing::ShortStateLockWait short_wait;
  EXPECT_TRUE(record_written_files(ws.root(), {{"a.txt", 3, status_of(ws / "a.txt"), kAbcHash}}).has_value());
  EXPECT_EQ(fold_snapshot_journal(ws.root()).error(), workspace_busy()) << "folding waits for the lock";
  ::close(held);
  EXPECT_EQ(snapshot_revision(load_snapshots(ws.root()), "a.txt"), 3);
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root())));
}

// The baseline of a written file is the status the client gave, never the
// disk looked at when it is recorded: an edit made in between at the same
// size, its modification time put back, stays an edit.
TEST(Snapshots, AWrittenFileEditedBeforeItsBaselineIsRecordedStaysAnEdit) {
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  const struct stat written = status_of(ws / "a.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change time of its own
  ws.write("a.txt", "xyz");
  set_mtime(ws / "a.txt", written.st_mtim.tv_sec, written.st_mtim.tv_nsec);
  ASSERT_EQ(status_of(ws / "a.txt").st_ino, written.st_ino);
  ASSERT_TRUE(record_written_files(ws.root(), {{"a.txt", 3, written, kAbcHash}}).has_value());
  EXPECT_TRUE(is_locally_modified(ws.root(), "a.txt", load_snapshots(ws.root())));
}

// A reader never misses a line while the journal is written and folded by
// another process (its steps done here by hand: a line appended, the
// journal moved aside, the store written with its lines a moment later,
// the moved journal removed): it
// sees every baseline recorded before it began, whichever step it meets.
// A file's revision only grows here, so a read never finds an older one
// than the read before it.
TEST(Snapshots, AReaderWhileTheJournalIsFoldedMissesNoLine) {
  TempWorkspace ws;
  // The moment that matters (the journal moved aside between the reader's
  // look for a set-aside journal and its open of the journal) is a few
  // microseconds wide: many rounds meet it several times.
  constexpr int kRounds = 20'000;
  const auto journal = snapshots_journal_path(ws.root());
  const auto folding = ws / ".quarvell/snapshots.journal.folding";
  const auto store = snapshots_file_path(ws.root());
  // A pause of its own, without the scheduler's delays a sleep brings on a
  // loaded machine.
  const auto pause = [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  // Held as a fold holds it: a reader that meets the journal set aside
  // leaves it to the fold under way.
  const testing::StateLockHolder fold_lock(ws / ".quarvell", testing::StateLockHolder::Kind::LockFile);
  std::atomic<bool> done{false};
  std::thread folder([&] {
    for (int round = 1; round <= kRounds; ++round) {
      std::ofstream(journal, std::ios::app)
          << R"({"path":"a.txt","set":{"size":0,"mtime_ms":0,"revision":)" << round << "}}\n";
      pause();  // read from the journal meanwhile
      std::filesystem::rename(journal, folding);
      pause();  // the fold applies the lines
      std::ofstream(store.string() + ".new")
          << R"({"files":{"a.txt":{"size":0,"mtime_ms":0,"revision":)" << round << "}}}";
      std::filesystem::rename(store.string() + ".new", store);
      std::filesystem::remove(folding);
    }
    done = true;
  });
  std::int32_t last = 0;
  std::size_t older = 0;
  while (!done) {
    const std::int32_t now = snapshot_revision(load_snapshots(ws.root()), "a.txt");
    if (now < last) ++older;
    last = std::max(last, now);
  }
  folder.join();
  EXPECT_EQ(older, 0U) << "reads that missed a line a read before them had";
  EXPECT_EQ(snapshot_revision(load_snapshots(ws.root()), "a.txt"), kRounds);
}

// A journal that shares its file with another name is set aside rather than
// appended to, also while a journal set aside earlier is still there: that
// one is folded first, and the line is written, never reported written
// when it was not.
TEST(Snapshots, AJournalWithASecondNameIsSetAsideEvenWhileAnotherWaitsToBeFolded) {
  TempWorkspace ws;
  testing::TempDir outside;
  ws.write("a.txt", "abc");
  ws.write("b.txt", "b");
  const std::string shared_line =
      R"({"path":"b.txt","set":{"size":1,"mtime_ms":1,"revision":2},"was":null,"now":null})" "\n";
  testing::write_text(outside.path() / "shared", shared_line);
  std::filesystem::create_hard_link(outside.path() / "shared", ws / ".quarvell/snapshots.journal");
  ws.write(".quarvell/snapshots.journal.folding",
           R"({"path":"b.txt","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})" "\n");

  ASSERT_TRUE(record_written_files(ws.root(), {{"a.txt", 4, status_of(ws / "a.txt"), kAbcHash}}).has_value());
  EXPECT_EQ(testing::read_text(outside.path() / "shared"), shared_line) << "the other name's file is not written";
  const FileSnapshots store = load_snapshots(ws.root());
  EXPECT_EQ(snapshot_revision(store, "a.txt"), 4);
  EXPECT_EQ(snapshot_revision(store, "b.txt"), 2) << "the set-aside journal first, then the shared one";
  EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
}

// Links at the store's own names, or at `.quarvell` itself, as a copied or
// unpacked folder may bring them, naming the state folder of a workspace
// elsewhere: nothing there is written, renamed or removed through them. A
// link at a file's name is moved aside and the baselines go on being
// recorded (a journal that cannot be appended to would make every file the
// client writes look like the user's edit); a linked `.quarvell` gets none.
// A hard link shares the file itself: it is read like any file planted
// there, never written.
TEST(Snapshots, LinksAtTheStoresNamesAreNeverWrittenThrough) {
  struct Row {
    const char* link;
    const char* target;  // in the outside folder; empty: the folder itself
    bool recorded;
    bool hard = false;
  };
  const Row rows[] = {
      {".quarvell/snapshots.json", "snapshots.json", true},
      {".quarvell/snapshots.journal", "snapshots.journal", true},
      {".quarvell/snapshots.journal.folding", "snapshots.journal", true},
      {".quarvell", "", false},
      {".quarvell/snapshots.json", "snapshots.json", true, true},
      {".quarvell/snapshots.journal", "snapshots.journal", true, true},
  };
  const std::string store_text = R"({"files":{}})";
  const std::string journal_text =
      R"({"path":"o.txt","set":{"size":1,"mtime_ms":1,"revision":1},"was":null,"now":null})" "\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.link) + (row.hard ? " (hard)" : ""));
    TempWorkspace ws(false);
    testing::TempDir outside;
    testing::write_text(outside.path() / "snapshots.json", store_text);
    testing::write_text(outside.path() / "snapshots.journal", journal_text);
    const std::filesystem::path link = ws / row.link;
    std::filesystem::create_directories(link.parent_path());
    if (row.hard) std::filesystem::create_hard_link(outside.path() / row.target, link);
    else std::filesystem::create_symlink(outside.path() / row.target, link);
    ws.write("a.txt", "abc");
    ws.write("b.txt", "b");

    (void)record_written_files(ws.root(), {{"a.txt", 4, status_of(ws / "a.txt"), kAbcHash}});
    (void)fold_snapshot_journal(ws.root());
    (void)record_and_fold(ws, {{"b.txt", 2}});
    (void)record_written_files(ws.root(), {{"a.txt", 5, status_of(ws / "a.txt"), kAbcHash}});
    (void)remove_snapshot_entries(ws.root(), {"b.txt"});
    (void)fold_snapshot_journal(ws.root());

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(outside.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("snapshots.journal", "snapshots.json"));
    EXPECT_EQ(testing::read_text(outside.path() / "snapshots.json"), store_text);
    EXPECT_EQ(testing::read_text(outside.path() / "snapshots.journal"), journal_text);
    if (!row.recorded) continue;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    const FileSnapshots store = load_snapshots(ws.root());
    EXPECT_EQ(snapshot_revision(store, "a.txt"), 5);
    EXPECT_FALSE(store.files.contains("b.txt"));
    if (!row.hard) {
      EXPECT_FALSE(store.files.contains("o.txt"));
    }
    EXPECT_FALSE(is_locally_modified(ws.root(), "a.txt", store));
  }
}

// A store is read back whatever its size, in pieces: one far larger than
// the old bound of 64 MiB keeps every baseline. What a planted file costs
// is bounded by its entries, not its bytes: a huge one that is no store
// costs no more than a window of it, and an entry larger than a window is
// refused.
TEST(Snapshots, AStoreOfAnySizeIsReadBackAndAPlantedOneCostsLittle) {
  TempWorkspace ws;
  // Long paths: past 64 MiB with fewer entries to build.
  constexpr std::size_t kEntries = 22'000;
  const std::string folder = "Content/" + std::string(3100, 'd') + "/";
  std::string text = "{\"files\":{";
  char name[16];
  for (std::size_t k = 0; k < kEntries; ++k) {
    std::snprintf(name, sizeof name, "%08zu", k);
    if (k > 0) text += ',';
    text += '"' + folder + name + ".uasset\":{\"size\":123456,\"mtime_ms\":1700000000123,\"revision\":4567,"
            "\"xxh64\":\"0123456789abcdef\",\"ctime_ns\":1700000000123456789,\"inode\":123456789}";
  }
  text += "}}";
  ASSERT_GT(text.size(), std::size_t{64} << 20);
  ws.write(".quarvell/snapshots.json", text);
  text = {};
  const FileSnapshots store = load_snapshots(ws.root());
  ASSERT_EQ(store.files.size(), kEntries);
  EXPECT_EQ(store.files.at(folder + "00021999.uasset").inode, 123456789U);
  EXPECT_EQ(store.files.at(folder + "00000000.uasset").revision, 4567);

  const std::string huge_path(kMaxSnapshotEntryBytes, 'p');
  const std::string long_path(4096, 'p');
  struct Planted {
    const char* name;
    std::string text;
    std::uint64_t size;
    std::size_t entries;
  };
  const Planted planted[] = {
      {"900 MiB that are no store", R"(["planted")", 900ULL << 20, 0},
      {"a store with 900 MiB of nothing after it", R"({"files":{}})", 900ULL << 20, 0},
      {"an entry larger than a window", R"({"files":{")" + huge_path + R"(":{"size":1,"mtime_ms":2}}})", 0, 0},
      {"a long path", R"({"files":{")" + long_path + R"(":{"size":1,"mtime_ms":2}}})", 0, 1},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    TempWorkspace planted_ws;
    planted_ws.write(".quarvell/snapshots.json", p.text);
    if (p.size > 0) std::filesystem::resize_file(planted_ws / ".quarvell/snapshots.json", p.size);  // sparse
    testing::reset_peak_resident();
    const std::uint64_t before = testing::resident_bytes();
    EXPECT_EQ(load_snapshots(planted_ws.root()).files.size(), p.entries);
    EXPECT_LT(testing::peak_resident_bytes(), before + (16ULL << 20)) << "read in pieces";
  }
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
  const Result<void> saved = save_checkouts(ws.root(), "w", {"a"}, {});
  ASSERT_FALSE(saved) << "a list that was not written is told as saved";
  EXPECT_THAT(error_message(saved.error()), ::testing::HasSubstr("checkouts_w.json"));
  EXPECT_THAT(error_message(saved.error()), ::testing::HasSubstr("cannot be written"));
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
