// What a killed run leaves behind is removed by a later run only when the
// user's records show that the client made it: the name carries the id of
// a recorded run that has ended and that recorded the folder. A name alone,
// however much it looks like ours, is the user's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/leftovers.h"
#include "core/replace_file.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

namespace fs = std::filesystem;
using testing::ended_run;
using testing::RunSteps;
using testing::read_text;
using testing::ScopedRunRecords;
using testing::TempDir;
using testing::write_text;

const std::string kRun = "0123456789abcdef0123456789abcdef";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Only names of our own shapes, with a run id in them, are read as a run's
// leftovers: a wrong read would remove a file of the user's.
TEST(Leftovers, OnlyOurNamesWithARunIdTellTheRunThatLeftThem) {
  const std::pair<std::string, std::optional<std::string>> parts[] = {
      {"Game.pak.qrpart." + kRun, kRun},
      {"libGame.so.qrpart." + kRun + ".3", kRun},
      {".quarvell.qrpart." + kRun, kRun},
      {"Game.pak.qrpart.4242", std::nullopt},
      {"libGame.so.qrpart.17.3", std::nullopt},
      {"Game.pak.qrpart." + kRun + ".", std::nullopt},
      {"Game.pak.qrpart." + kRun + ".x", std::nullopt},
      {"Game.pak.qrpart." + kRun + "0", std::nullopt},
      {"Game.pak.qrpart.0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {".qrpart." + kRun, std::nullopt},
      {"notes.qrpart.txt", std::nullopt},
      {"Game.pak", std::nullopt},
  };
  for (const auto& [name, owner] : parts) EXPECT_EQ(part_file_owner(name), owner) << name;
  const std::pair<std::string, std::optional<std::string>> temporaries[] = {
      {"config.toml.tmp-" + kRun + "-0", kRun},   {"config.toml.tmp-4242-0", std::nullopt},
      {"config.toml.tmp-" + kRun + "-", std::nullopt}, {"config.toml.tmp-" + kRun, std::nullopt},
      {"config.toml.tmp--3", std::nullopt},       {"config.toml", std::nullopt},
  };
  for (const auto& [name, owner] : temporaries) EXPECT_EQ(temporary_owner(name), owner) << name;
  EXPECT_TRUE(is_run_id(run_id()));
  EXPECT_EQ(part_file_path("/w", "Game.pak"), fs::path("/w/Game.pak.qrpart." + run_id()));
}

// A run killed while it wrote leaves its files; the next run's clearing of
// the folder takes those and nothing else: not a name the user gave in the
// same shape, not one with an id no record holds, not one of a run that
// recorded another folder, not this run's own, not a link or a folder, and
// not what the caller keeps.
TEST(Leftovers, OnlyWhatAnEndedRunRecordedAndNamedGoes) {
  ScopedRunRecords records;
  TempDir dir;
  const fs::path folder = dir.path() / "Content";
  const fs::path other = dir.path() / "Config";
  write_text(dir.path() / "victim.txt", "keep");
  const std::string pid = testing::ended_process_id();
  const std::string ended = ended_run(RunSteps()
                                          .note(folder)
                                          .part(folder, "Hero.uasset", "cut short")
                                          .part(folder, "Other.uasset", "cut short", 2)
                                          .write(folder / "Game.ini.tmp-{run}-0", "cut short")
                                          .part(other, "Elsewhere.uasset", "never recorded"));
  ASSERT_TRUE(is_run_id(ended));
  ASSERT_NE(ended, run_id());
  write_text(folder / ("draft.uasset.qrpart." + pid), "the user's");
  write_text(folder / ("draft.uasset.qrpart." + pid + ".3"), "the user's");
  write_text(folder / ("Notes.uasset.qrpart." + std::string(32, 'a')), "no run of ours");
  write_text(folder / ("Listed.uasset.qrpart." + ended), "the server lists it");
  write_text(part_file_path(folder, "Live.uasset"), "being written by this run");
  fs::create_symlink(dir.path() / "victim.txt", folder / ("Link.qrpart." + ended));
  fs::create_directory(folder / ("Folder.qrpart." + ended));

  LeftoverSweep sweep(part_file_owner,
                      [](const fs::path& entry) { return entry.filename().string().starts_with("Listed."); });
  sweep.clear_once(folder);
  sweep.clear_once(other);
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"Folder.qrpart." + ended, "Game.ini.tmp-" + ended + "-0",
                                      "Link.qrpart." + ended, "Listed.uasset.qrpart." + ended,
                                      "Live.uasset.qrpart." + run_id(), "Notes.uasset.qrpart." + std::string(32, 'a'),
                                      "draft.uasset.qrpart." + pid, "draft.uasset.qrpart." + pid + ".3"}));
  EXPECT_EQ(names_in(other), std::vector<std::string>{"Elsewhere.uasset.qrpart." + ended});
  remove_leftovers(folder, temporary_owner);
  EXPECT_FALSE(fs::exists(folder / ("Game.ini.tmp-" + ended + "-0")));
  EXPECT_EQ(read_text(dir.path() / "victim.txt"), "keep");

  // Without the records nothing is anyone's.
  record_runs_in(std::nullopt);
  fs::remove(folder / ("Listed.uasset.qrpart." + ended));
  write_text(folder / ("Hero.uasset.qrpart." + ended), "cut short");
  remove_leftovers(folder, part_file_owner);
  EXPECT_TRUE(fs::exists(folder / ("Hero.uasset.qrpart." + ended)));
}

// A record stays as long as something of its run is where it recorded it,
// and goes with the last of it; places that hold nothing go at the start.
TEST(Leftovers, ARecordGoesWithTheLastOfWhatItsRunLeft) {
  ScopedRunRecords records;
  TempDir dir;
  const fs::path content = dir.path() / "Content";
  const fs::path empty = dir.path() / "Empty";
  fs::create_directories(empty);
  const std::string killed = ended_run(
      RunSteps().note(content).note(empty).note(dir.path() / "gone").part(content, "Hero.uasset", "cut short"));
  const std::string clean = ended_run(RunSteps().note(empty));
  const fs::path killed_record = records.folder() / (killed + ".run");
  const fs::path clean_record = records.folder() / (clean + ".run");
  ASSERT_TRUE(fs::exists(killed_record));
  ASSERT_TRUE(fs::exists(clean_record));

  release_ended_runs();
  EXPECT_FALSE(fs::exists(clean_record));
  EXPECT_TRUE(fs::exists(killed_record));
  EXPECT_EQ(run_that_noted(killed, content), NotedBy::EndedRun);
  EXPECT_EQ(run_that_noted(killed, empty), NotedBy::Nobody);
  remove_leftovers(content, part_file_owner);
  EXPECT_TRUE(fs::is_empty(content));
  EXPECT_FALSE(fs::exists(killed_record));

  // A sweep leaves the records of the folders it cleared when it ends.
  const std::string swept = ended_run(RunSteps().note(content).part(content, "Hero.uasset", "cut short"));
  {
    LeftoverSweep sweep(part_file_owner);
    sweep.clear_once(content);
    EXPECT_TRUE(fs::is_empty(content));
  }
  EXPECT_FALSE(fs::exists(records.folder() / (swept + ".run")));
}

// Which run made what stands at a place: this one, another that still runs
// or one that has ended, as the records say; an id no record holds, or one
// whose record names another place, made nothing there.
TEST(Leftovers, TheRecordsTellWhichRunNotedAPlace) {
  ScopedRunRecords records;
  TempDir dir;
  const fs::path journal = dir.path() / "binaries-swap.json";
  const fs::path other = dir.path() / "other.json";
  note_run_place(journal);
  EXPECT_EQ(run_that_noted(run_id(), journal), NotedBy::ThisRun);
  EXPECT_EQ(run_that_noted(run_id(), other), NotedBy::Nobody);

  const std::string ended = ended_run(RunSteps().note(other));
  EXPECT_EQ(run_that_noted(ended, other), NotedBy::EndedRun);
  EXPECT_EQ(run_that_noted(ended, journal), NotedBy::Nobody);
  EXPECT_EQ(run_that_noted(std::string(32, 'a'), other), NotedBy::Nobody);
  EXPECT_EQ(run_that_noted("../" + ended, other), NotedBy::Nobody);

  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::close(hold[1]);
    note_run_place(other);
    const std::string id = run_id();
    (void)!::write(ready[1], id.data(), id.size());
    char byte = 0;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  std::string id(kRunIdLength, '\0');
  ASSERT_EQ(::read(ready[0], id.data(), id.size()), static_cast<ssize_t>(id.size()));
  EXPECT_EQ(run_that_noted(id, other), NotedBy::RunningRun);
  ::close(hold[1]);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(run_that_noted(id, other), NotedBy::EndedRun);
  ::close(ready[0]);
}

std::string own_start_time() {
  const std::string stat = read_text("/proc/self/stat");
  std::string field;
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  for (int i = 0; i < 20; ++i) fields >> field;  // the 22nd field of the line
  return field;
}

std::string own_boot() { return std::string(std::string_view(read_text("/proc/sys/kernel/random/boot_id")).substr(0, 36)); }

std::string own_host() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// The inode of /proc/self/ns/pid: how a record names this namespace.
std::string own_pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? std::to_string(st.st_ino) : "0";
}

// A record's head as a run writes it: no host is the form that named none;
// a host without a namespace the form of an earlier version, or of a run
// whose /proc could not tell it.
std::string record_head(const std::string& id, const std::string& pid, const std::string& start,
                        const std::string& boot, const std::optional<std::string>& host,
                        const std::optional<std::string>& pid_namespace) {
  std::string head = std::string(host ? "quarvell run 2" : "quarvell run 1") + "\nid " + id + "\npid " + pid +
                     "\nstart " + start + "\nboot " + boot + "\n";
  if (host) head += "host " + *host + (pid_namespace ? " pid:[" + *pid_namespace + "]" : "") + "\n";
  return head;
}

// Whether a record's run has ended, as the next run clearing a folder sees
// it. The start time tells a run from a later process that the system gave
// the same id, within the run's pid namespace: another namespace numbers
// other processes with the same ids, so a run of another namespace, or of
// one that cannot be told (a record of an earlier version), counts as
// running until the machine starts again. A home folder shared by two
// machines holds both machines' records: a run of another host is never
// taken for ended, whatever its boot, and a record that names no host is
// judged by nothing but its host. A record that is not exactly ours proves
// nothing, and a line that a kill cut short names nothing.
TEST(Leftovers, OnlyARunOfThisHostThatHasEndedLeavesWhatGoes) {
  ScopedRunRecords records;
  TempDir dir;
  const fs::path folder = dir.path() / "Content";
  fs::create_directories(folder);
  const std::string start = own_start_time();
  const std::string later = std::to_string(std::stoull(start) + 1);
  const std::string pid = std::to_string(::getpid());
  const std::string boot = own_boot();
  const std::string host = own_host();
  const std::string here = own_pid_namespace();
  const std::string elsewhere = std::to_string(std::stoull(here) + 1);
  ASSERT_FALSE(host.empty());
  ASSERT_NE(here, "0");
  const std::string place = "place " + folder.string() + "\n";
  struct Case {
    const char* what;
    std::string start, boot;
    std::optional<std::string> host;
    std::optional<std::string> pid_namespace;
    std::string places;
    bool removed;
    bool whole_head = true;
  };
  const Case cases[] = {
      {"process id given again", later, boot, host, here, place, true},
      {"start unknown", "0", boot, host, here, place, false},
      {"this host started again", start, "another-boot", host, here, place, true},
      {"still running", start, boot, host, here, place, false},
      {"another pid namespace (a container sharing the settings)", later, boot, host, elsewhere, place, false},
      {"pid namespace not recorded (an earlier version)", later, boot, host, std::nullopt, place, false},
      {"pid namespace not recorded, this host started again", later, "another-boot", host, std::nullopt, place, true},
      {"another host", later, "another-boot", "another-host", here, place, false},
      {"another host, one boot (a container)", later, boot, "another-host", here, place, false},
      {"no host, this boot", later, boot, std::nullopt, std::nullopt, place, false},
      {"no host, another boot", later, "another-boot", std::nullopt, std::nullopt, place, false},
      {"last line cut short", later, boot, host, here, place + "place /Con", true},
      {"the place's line cut short", later, boot, host, here,
       "place /elsewhere\n" + place.substr(0, place.size() - 1), false},
      {"head without start and boot", later, boot, host, here, place, false, false},
  };
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = std::string(30, '0') + std::to_string(10 + i);
    std::string head = record_head(id, pid, c.start, c.boot, c.host, c.pid_namespace);
    if (!c.whole_head) head = head.substr(0, head.find("\nstart ") + 1);
    write_text(records.folder() / (id + ".run"), head + c.places);
    write_text(folder / ("Hero.uasset.qrpart." + id), "");
    if (!c.removed) kept.push_back("Hero.uasset.qrpart." + id);
  }
  remove_leftovers(folder, part_file_owner);
  std::ranges::sort(kept);
  EXPECT_EQ(names_in(folder), kept);
}

// Two clients in containers of their own, each with its own /proc, that
// share one settings folder: each numbers its processes from 1, so the
// other's run, alive, has an id that names another process here, or none.
// Its files stay while it runs.
TEST(Leftovers, ALiveRunOfAnotherPidNamespaceKeepsItsFiles) {
  ScopedRunRecords records;
  TempDir dir;
  const fs::path folder = dir.path() / "incoming";
  fs::create_directories(folder);
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // The next child is the first process of a new pid namespace, with a
    // /proc of its own in a mount namespace of its own.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(0);
    const pid_t inner = ::fork();
    if (inner == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(0);
      note_run_place(folder);
      write_text(part_file_path(folder, "Hero.uasset"), "half");
      const std::string id = run_id();
      if (::write(ready[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(1);
      char byte = 0;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::string id;
  char buffer[64];
  for (ssize_t n = 0; id.size() < kRunIdLength && (n = ::read(ready[0], buffer, sizeof buffer)) > 0;)
    id.append(buffer, static_cast<std::size_t>(n));
  ::close(ready[0]);
  const auto names = names_in(folder);
  remove_leftovers(folder, part_file_owner);
  const auto after = names_in(folder);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  if (id.empty()) GTEST_SKIP() << "this system lets no process make pid and mount namespaces";
  EXPECT_EQ(names, std::vector<std::string>{"Hero.uasset.qrpart." + id});
  EXPECT_EQ(after, names);
}

// The bytes this process has written or read ("wchar", "rchar") as the
// kernel counts them; none where it does not.
std::optional<std::uint64_t> io_bytes(std::string_view field) {
  std::istringstream io(read_text("/proc/self/io"));
  for (std::string line; std::getline(io, line);)
    if (line.starts_with(std::string(field) + ": ")) return std::stoull(line.substr(field.size() + 2));
  return std::nullopt;
}

// A run into many folders records each with a line of its own, and the
// start after it ended releases them all with one removal of its record:
// the bytes written grow with the number of folders, not with its square.
TEST(Leftovers, RecordingAndReleasingManyPlacesWritesInProportionToThem) {
  if (!io_bytes("wchar")) GTEST_SKIP() << "the kernel counts no bytes written";
  ScopedRunRecords records;
  TempDir dir;
  constexpr int kPlaces = 120;
  const auto folder = [&](int i) { return dir.path() / "Builds" / "Win64" / ("Folder" + std::to_string(i)); };
  const std::uint64_t before = *io_bytes("wchar");
  for (int i = 0; i < kPlaces; ++i) note_run_place(folder(i));
  const std::uint64_t noted = *io_bytes("wchar") - before;
  const auto record_size = fs::file_size(records.folder() / (run_id() + ".run"));
  EXPECT_LE(noted, 2 * record_size);
  EXPECT_EQ(run_that_noted(run_id(), folder(kPlaces - 1)), NotedBy::ThisRun);

  RunSteps places_noted;
  for (int i = 0; i < kPlaces; ++i) places_noted.note(folder(i));
  const std::string ended = ended_run(places_noted);
  const fs::path ended_record = records.folder() / (ended + ".run");
  ASSERT_TRUE(fs::exists(ended_record));
  EXPECT_EQ(run_that_noted(ended, folder(kPlaces - 1)), NotedBy::EndedRun);
  const std::uint64_t before_start = *io_bytes("wchar");
  release_ended_runs();
  EXPECT_LT(*io_bytes("wchar") - before_start, record_size);
  EXPECT_FALSE(fs::exists(ended_record));
}

// Clearing one folder (as each write of a state file does) reads only the
// records of runs whose ids the names there carry, however many records
// other runs left.
TEST(Leftovers, ClearingAFolderReadsOnlyTheRecordsOfRunsNamedThere) {
  if (!io_bytes("rchar")) GTEST_SKIP() << "the kernel counts no bytes read";
  ScopedRunRecords records;
  TempDir dir;
  const fs::path state = dir.path() / ".quarvell";
  const std::string head_pid = testing::ended_process_id();
  std::string places;
  for (int i = 0; i < 1000; ++i) places += "place /elsewhere/Content/Folder" + std::to_string(i) + "\n";
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::string(30, 'e') + (i < 10 ? "0" : "") + std::to_string(i);
    write_text(records.folder() / (id + ".run"), record_head(id, head_pid, "1", own_boot(), own_host(), own_pid_namespace()) + places);
  }
  const std::string ended = ended_run(RunSteps().note(state).write(state / "snapshots.json.tmp-{run}-0", "cut short"));
  write_text(state / "snapshots.json", "{}");
  const std::uint64_t before = *io_bytes("rchar");
  remove_leftovers(state, temporary_owner);
  EXPECT_LT(*io_bytes("rchar") - before, places.size());
  EXPECT_EQ(names_in(state), std::vector<std::string>{"snapshots.json"});
  EXPECT_FALSE(fs::exists(records.folder() / (ended + ".run")));
}

// A write through a temporary records its folder before the temporary is
// made, and the temporary carries the run's id.
TEST(Leftovers, AWriteRecordsItsFolderBeforeItMakesItsTemporary) {
  ScopedRunRecords records;
  TempDir dir;
  ASSERT_TRUE(replace_file(dir.path() / "state.json", "{}"));
  EXPECT_EQ(run_that_noted(run_id(), dir.path()), NotedBy::ThisRun);
  EXPECT_TRUE(fs::exists(records.folder() / (run_id() + ".run")));
  EXPECT_EQ(temporary_owner(temporary_beside(dir.path() / "state.json").filename().string()), run_id());
}

}  // namespace
}  // namespace quarvell
