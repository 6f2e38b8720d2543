// Precompiled editor binaries on the project side: the collection of a
// local editor build, the paths a published set may name, the editor in the
// process list, and the swap with its rollback and crash repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/leftovers.h"
#include "core/state_folder.h"
#include "support/run_records.h"
#include "support/temp_dir.h"
#include "unit/log_capture.h"
#include "unreal/binaries_swap.h"
#include "unreal/editor_binaries.h"
#include "unreal/engine_layout.h"
#include "unreal/project.h"

namespace quarvell::unreal {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kBom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------
// Collection

// A workspace W with the project in W/Game: the project's own modules (the
// modules file starts with a byte-order mark and lists a .pdb), two .target
// files, a plug-in with source, a nested one, a prebuilt plug-in the ignore
// rules keep under version control (installed, no source), the service's
// own plug-in, and a plug-in that lists the project's module a second time.
struct FakeProject {
  explicit FakeProject(const EngineLayout& row) : layout(row) {
    write_text(game / "Game.uproject", R"({"EngineAssociation":"5.3","Modules":[{"Name":"Game"}]})");
    write_text(bin(game) / "UnrealEditor.modules",
               kBom + R"({"BuildId":"b1","Modules":{"Game":"libGame.so","Aux":"libAux.so","GameDbg":"Game.PDB"}})");
    write_text(bin(game) / "libGame.so", "game-module");
    write_text(bin(game) / "libAux.so", "aux");
    write_text(bin(game) / "Game.target", "{}");
    write_text(bin(game) / "GameEditor.target", "{}");
    // Lists the project's module a second time, from its own folder.
    plugin("Plugins/Door", true,
           R"({"BuildId":"b1","Modules":{"Door":"libDoor.so","Sym":"DOOR.pdb","Game":"../../../../)" +
               std::string(layout.project_binaries) + "/libGame.so\"}}");
    write_text(bin(game / "Plugins/Door") / "libDoor.so", "door");
    plugin("Plugins/Group/Nested", true, R"({"Modules":{"Nested":"libNested.so"}})");
    write_text(bin(game / "Plugins/Group/Nested") / "libNested.so", "nested");
    plugin("Plugins/Prebuilt", false, R"({"BuildId":"b1","Modules":{"Pre":"libPre.so"}})");
    write_text(bin(game / "Plugins/Prebuilt") / "libPre.so", "prebuilt");
    plugin("Plugins/Quarvell", true, R"({"BuildId":"other","Modules":{"Q":"libQ.so"}})");
  }

  fs::path bin(const fs::path& folder) const { return folder / layout.project_binaries; }
  void plugin(const std::string& relative, bool with_source, const std::string& modules) const {
    const fs::path folder = game / relative;
    write_text(folder / (folder.filename().string() + ".uplugin"), with_source ? "{}" : R"({"Installed":true})");
    if (with_source) write_text(folder / "Source/x.cpp", "");
    write_text(bin(folder) / "UnrealEditor.modules", modules);
  }

  const EngineLayout& layout;
  TempDir dir;
  TempDir outside;
  fs::path root = dir.path() / "W";
  fs::path game = root / "Game";
};

class Collection : public ::testing::TestWithParam<const EngineLayout*> {
 protected:
  const EngineLayout& layout() const { return *GetParam(); }
  static std::vector<std::string> rel_paths(const LocalEditorBinaries& set) {
    std::vector<std::string> out;
    for (const auto& file : set.files) out.push_back(file.rel_path);
    return out;
  }
};

TEST_P(Collection, TakesTheModulesFilesTheirModulesAndTheProjectTargets) {
  FakeProject p(layout());
  auto set = collect_editor_binaries(p.root, layout());
  ASSERT_TRUE(set) << set.error().detail;
  EXPECT_EQ(set->engine_association, "5.3");
  const std::string b(layout().project_binaries);
  std::vector<std::string> got = rel_paths(*set);
  // The project comes first: its modules file, its modules by name, then
  // its targets (in folder order).
  ASSERT_GE(got.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{b + "/UnrealEditor.modules", b + "/libAux.so", b + "/libGame.so"}));
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected{b + "/UnrealEditor.modules",
                                    b + "/libAux.so",
                                    b + "/libGame.so",
                                    b + "/Game.target",
                                    b + "/GameEditor.target",
                                    "Plugins/Door/" + b + "/UnrealEditor.modules",
                                    "Plugins/Door/" + b + "/libDoor.so",
                                    "Plugins/Group/Nested/" + b + "/UnrealEditor.modules",
                                    "Plugins/Group/Nested/" + b + "/libNested.so"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  const auto game_module = std::find_if(set->files.begin(), set->files.end(),
                                        [&](const auto& f) { return f.rel_path == b + "/libGame.so"; });
  EXPECT_EQ(game_module->size, 11U);
  EXPECT_EQ(game_module->path, p.bin(p.game) / "libGame.so");
  EXPECT_TRUE(game_module->modified.has_value());
}

TEST_P(Collection, WithoutTheProjectsModulesFileOnlyPluginsCountAndNoTargets) {
  FakeProject p(layout());
  fs::remove(p.bin(p.game) / "UnrealEditor.modules");
  auto set = collect_editor_binaries(p.root, layout());
  ASSERT_TRUE(set) << set.error().detail;
  // The project's module still comes in through the plug-in that lists it.
  for (const auto& path : rel_paths(*set)) {
    EXPECT_FALSE(path.ends_with(".target")) << path;
    EXPECT_TRUE(path.starts_with("Plugins/") || path.ends_with("/libGame.so")) << path;
  }
}

TEST_P(Collection, RefusesMixedBuildsMissingModulesAndPathsLeadingOut) {
  using Change = void (*)(const FakeProject&);
  using Message = std::string (*)(const FakeProject&);
  const struct Case {
    const char* name;
    Change change;
    Message message;
  } cases[] = {
      {"second BuildId",
       [](const FakeProject& p) {
         write_text(p.bin(p.game / "Plugins/Group/Nested") / "UnrealEditor.modules", R"({"BuildId":"b2","Modules":{}})");
       },
       [](const FakeProject&) {
         return std::string("Editor binaries BuildId mismatch: plugin 'Nested' was built with BuildId 'b2' but the "
                            "project was built with 'b1'. Rebuild everything on one engine and check in again.");
       }},
      {"missing module", [](const FakeProject& p) { fs::remove(p.bin(p.game) / "libAux.so"); },
       [](const FakeProject& p) {
         return "Module binary listed in UnrealEditor.modules is missing: " + (p.bin(p.game) / "libAux.so").string();
       }},
      {"module linked out of the workspace",
       [](const FakeProject& p) {
         write_text(p.outside.path() / "libAux.so", "elsewhere");
         fs::remove(p.bin(p.game) / "libAux.so");
         fs::create_symlink(p.outside.path() / "libAux.so", p.bin(p.game) / "libAux.so");
       },
       [](const FakeProject& p) { return "Path outside workspace: " + (p.bin(p.game) / "libAux.so").string(); }},
      {"plug-in binaries folder linked out of the workspace",
       [](const FakeProject& p) {
         write_text(p.outside.path() / "plug/UnrealEditor.modules", R"({"Modules":{}})");
         fs::remove_all(p.bin(p.game / "Plugins/Group/Nested"));
         fs::create_symlink(p.outside.path() / "plug", p.bin(p.game / "Plugins/Group/Nested"));
       },
       [](const FakeProject& p) {
         return "Path outside workspace: " + (p.bin(p.game / "Plugins/Group/Nested") / "UnrealEditor.modules").string();
       }},
      {"module in the workspace outside the project",
       [](const FakeProject& p) {
         write_text(p.root / "Binaries/libX.so", "x");
         write_text(p.bin(p.game) / "UnrealEditor.modules", R"({"Modules":{"X":"../../../Binaries/libX.so"}})");
       },
       [](const FakeProject& p) {
         return "Path outside project dir: " + (p.bin(p.game) / "../../../Binaries/libX.so").string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProject p(layout());
    c.change(p);
    auto set = collect_editor_binaries(p.root, layout());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, ErrorKind::FileError);
    EXPECT_EQ(set.error().detail, c.message(p));
  }
}

TEST_P(Collection, WithoutAProjectFileFails) {
  TempDir empty;
  auto set = collect_editor_binaries(empty.path(), layout());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().detail, "No .uproject file found in the workspace");
}

INSTANTIATE_TEST_SUITE_P(BothHosts, Collection, ::testing::Values(&kMacEngineLayout, &kLinuxEngineLayout),
                         [](const auto& row) { return std::string(row.param->host == "Linux" ? "Linux" : "Mac"); });

// ---------------------------------------------------------------------------
// Paths and project facts

TEST(ManifestPaths, OnlyBinariesRootsOutsideTheServicesPluginPass) {
  const std::pair<const char*, const char*> cases[] = {
      {"Binaries/Mac/x", ""},
      {"Plugins/Foo/Binaries/Mac/x", ""},
      {"Plugins/Group/Tool/Binaries/Linux/x.so", ""},
      {"", "empty manifest path"},
      {"Binaries", "manifest path outside Binaries roots: Binaries"},
      {"Binaries/", "manifest path contains an invalid component: Binaries/"},
      {"Binaries//x", "manifest path contains an invalid component: Binaries//x"},
      {"./Binaries/x", "manifest path contains an invalid component: ./Binaries/x"},
      {"Binaries/../x", "manifest path contains an invalid component: Binaries/../x"},
      {"C:/x", "manifest path must be relative with forward slashes: C:/x"},
      {"/Binaries/x", "manifest path must be relative with forward slashes: /Binaries/x"},
      {"Binaries\\x", "manifest path must be relative with forward slashes: Binaries\\x"},
      {"Source/x.cpp", "manifest path outside Binaries roots: Source/x.cpp"},
      {"Plugins/Foo/Binaries", "manifest path outside Binaries roots: Plugins/Foo/Binaries"},
      {"binaries/Mac/x", "manifest path outside Binaries roots: binaries/Mac/x"},
      {"Plugins/Quarvell/Binaries/Mac/x", "manifest path in the reserved Quarvell plugin: Plugins/Quarvell/Binaries/Mac/x"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const auto checked = validate_manifest_path(path);
    if (*message == '\0') {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidPath);
      EXPECT_EQ(checked.error().detail, message);
    }
  }
}

TEST(ManifestPaths, ReservedPluginIsExactAndCaseSensitive) {
  for (const char* path : {"Plugins/Quarvell", "/Plugins/Quarvell/Binaries/Mac/x.dylib", "Game/Plugins/Quarvell",
                           "Game/Plugins/Quarvell/x"})
    EXPECT_TRUE(is_reserved_plugin_path(path)) << path;
  for (const char* path : {"Plugins/QuarvellX/x", "Plugins/Quarvell2", "plugins/quarvell/x"})
    EXPECT_FALSE(is_reserved_plugin_path(path)) << path;
}

// Depth 3 at most: the root's entries are depth 1, so a/x/Deep.uproject is
// found and a/w/y/TooDeep.uproject, which comes first in name order, is not.
TEST(ProjectFacts, ProjectFileIsFoundInNameOrderDownToDepthThreeAndBuildIdReadAfterAMark) {
  TempDir dir;
  write_text(dir.path() / "b/B.uproject", "{}");
  write_text(dir.path() / "a/w/y/TooDeep.uproject", "{}");
  write_text(dir.path() / "a/x/Deep.uproject", "{}");
  fs::create_directories(dir.path() / "a/Folder.uproject");
  EXPECT_EQ(find_uproject(dir.path(), EntryOrder::ByName), dir.path() / "a/x/Deep.uproject");
  EXPECT_EQ(read_modules_build_id(kBom + R"({"BuildId":"abc"})"), "abc");
  EXPECT_EQ(read_modules_build_id(R"({"BuildId":5})"), std::nullopt);
  EXPECT_EQ(read_modules_build_id("not json"), std::nullopt);
}

TEST(ProjectFacts, EditorOfTheProjectIsRecognisedInTheProcessList) {
  const std::string path = "/work/Game/Game.uproject";
  const std::pair<const char*, bool> cases[] = {
      {"/opt/UE/Engine/Binaries/Linux/UnrealEditor /work/Game/Game.uproject -log", true},
      {"/opt/UE/Engine/Binaries/Linux/UnrealEditor \"Game.uproject\"", true},
      {"UnrealEditor Game.uproject", true},
      {"/opt/UE/Engine/Binaries/Linux/UnrealEditor /other/MyGame.uproject", false},
      {"vim /work/Game/Game.uproject", false},
  };
  for (const auto& [line, shown] : cases)
    EXPECT_EQ(process_list_shows_editor(std::string("init\n") + line + "\n", "Game", path), shown) << line;
  EXPECT_FALSE(process_list_shows_editor("UnrealEditor Game.uproject", "", ""));
}

// ---------------------------------------------------------------------------
// Swap

// Five targets, the third absent before the swap; each staged file holds
// "new-<i>", each existing target "old-<i>".
struct SwapFixture {
  TempDir dir;
  fs::path project = dir.path() / "Game";
  fs::path staging = dir.path() / ".quarvell/binaries-staging";
  fs::path journal = dir.path() / ".quarvell/binaries-swap.json";
  SwapPlace place{dir.path(), project, staging, journal};
  std::vector<BinariesSwapPair> pairs;
  SwapFixture() {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "Binaries/Linux/lib" + std::to_string(i) + ".so";
      pairs.push_back({name, project / name, staging / name});
      write_text(staging / name, "new-" + std::to_string(i));
      if (i != 2) write_text(project / name, "old-" + std::to_string(i));
    }
  }
  std::string target(int i) const { return fs::exists(pairs[i].target) ? read_text(pairs[i].target) : "(absent)"; }
  std::string old_of(int i) const { return i == 2 ? "(absent)" : "old-" + std::to_string(i); }
  std::string new_of(int i) const { return "new-" + std::to_string(i); }
  // A backup of any run, or the journal.
  bool leftovers() const {
    for (const auto& entry : fs::recursive_directory_iterator(project))
      if (entry.path().string().ends_with(".qrold")) return true;
    return fs::exists(journal);
  }
};

// The system's steps, except that the `fail_at`-th rename answers `error`.
SwapFileOps failing_rename(int fail_at, int error, int* count) {
  SwapFileOps ops = SwapFileOps::system();
  auto plain = ops.rename;
  ops.rename = [=](const fs::path& from, const fs::path& to) { return ++*count == fail_at ? error : plain(from, to); };
  return ops;
}

// The system's steps, except that the `fail_at`-th step that puts a file at
// a target (a rename, or a second name of a staged file) answers `error`.
SwapFileOps failing_install(const SwapFixture& f, int fail_at, int error, int* count) {
  SwapFileOps ops = SwapFileOps::system();
  const SwapFileOps plain = ops;
  std::vector<fs::path> targets;
  for (const auto& pair : f.pairs) targets.push_back(pair.target);
  const auto fails = [=](const fs::path& to) {
    return std::find(targets.begin(), targets.end(), to) != targets.end() && ++*count == fail_at;
  };
  ops.rename = [=](const fs::path& from, const fs::path& to) { return fails(to) ? error : plain.rename(from, to); };
  ops.link = [=](const fs::path& from, const fs::path& to) { return fails(to) ? error : plain.link(from, to); };
  return ops;
}

TEST(BinariesSwap, InstallsEveryPairAndKeepsBackupsUntilFinished) {
  SwapFixture f;
  auto done = swap_in_editor_binaries(f.pairs, f.place);
  ASSERT_TRUE(done) << done.error().message;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.target(i), f.new_of(i));
  EXPECT_EQ((*done)[2].backup, std::nullopt);
  EXPECT_EQ((*done)[0].backup, backup_path(f.pairs[0].target, run_id()));
  EXPECT_EQ(read_text(*(*done)[0].backup), "old-0");
  finish_binaries_swap(*done, f.place);
  EXPECT_FALSE(f.leftovers());
  EXPECT_TRUE(swap_in_editor_binaries({}, f.place)->empty());
  EXPECT_FALSE(fs::exists(f.journal));
}

// A backup this run could not remove earlier gives way to the new one; a
// file of the user's that merely ends in ".qrold" is never touched.
TEST(BinariesSwap, FailureAtAnyInstallRestoresEveryTargetAndTheStagedFiles) {
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE("failing install " + std::to_string(k));
    SwapFixture f;
    write_text(backup_path(f.pairs[1].target, run_id()), "stale backup of an interrupted install");
    const fs::path users = f.pairs[3].target.string() + ".qrold";
    write_text(users, "the user's own");
    int count = 0;
    auto done = swap_in_editor_binaries(f.pairs, f.place, failing_install(f, k, EACCES, &count));
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().text_file_busy);
    EXPECT_EQ(done.error().message, "install " + f.pairs[k - 1].target.string() + ": Permission denied");
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(f.target(i), f.old_of(i)) << i;
      EXPECT_EQ(read_text(f.pairs[i].staged), f.new_of(i)) << i;
    }
    EXPECT_EQ(read_text(users), "the user's own");
    fs::remove(users);
    EXPECT_FALSE(f.leftovers());
  }
}

TEST(BinariesSwap, BusyFileIsReportedAsSuch) {
  SwapFixture f;
  int count = 0;
  auto done = swap_in_editor_binaries(f.pairs, f.place, failing_install(f, 4, ETXTBSY, &count));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text_file_busy);
  EXPECT_EQ(done.error().message, "install " + f.pairs[3].target.string() + ": Text file busy");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.target(i), f.old_of(i)) << i;
}

TEST(BinariesSwap, WithoutSecondNamesTheOldFileIsMovedAsideAndPutBack) {
  SwapFixture f;
  int count = 0;
  SwapFileOps ops = failing_rename(6, EIO, &count);
  ops.link = [](const fs::path&, const fs::path&) { return EPERM; };
  auto done = swap_in_editor_binaries(f.pairs, f.place, ops);
  ASSERT_FALSE(done);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.target(i), f.old_of(i)) << i;
  EXPECT_FALSE(f.leftovers());
}

// A child process runs the swap and its end and is killed (SIGKILL) at its
// k-th file-system step; whatever k, every target is then its old or its
// new file, and the next run's repair leaves the old set without leftovers.
TEST(BinariesSwap, KillAtAnyStepLeavesOldOrNewFilesAndTheNextRunRepairs) {
  const testing::ScopedRunRecords records;
  bool finished_without_kill = false;
  for (int k = 1; !finished_without_kill && k < 100; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    SwapFixture f;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      SwapFileOps ops = SwapFileOps::system();
      const SwapFileOps plain = ops;
      const auto step = [&] {
        if (++steps == k) ::raise(SIGKILL);
      };
      ops.rename = [&](const fs::path& a, const fs::path& b) { step(); return plain.rename(a, b); };
      ops.link = [&](const fs::path& a, const fs::path& b) { step(); return plain.link(a, b); };
      ops.remove = [&](const fs::path& a) { step(); return plain.remove(a); };
      auto done = swap_in_editor_binaries(f.pairs, f.place, ops);
      if (done) finish_binaries_swap(*done, f.place, ops);
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished_without_kill = WIFEXITED(status);
    if (finished_without_kill) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    for (int i = 0; i < 5; ++i) {
      const std::string now = f.target(i);
      EXPECT_TRUE(now == f.old_of(i) || now == f.new_of(i)) << i << ": " << now;
    }
    repair_binaries_swap(f.place);
    EXPECT_FALSE(f.leftovers());
    for (int i = 0; i < 5; ++i) {
      if (finished_without_kill) {
        EXPECT_EQ(f.target(i), f.new_of(i)) << i;
      } else {
        // A set cut short is rolled back whole; a finished one stays.
        const bool all_new = f.target(0) == f.new_of(0) && f.target(4) == f.new_of(4) && f.target(2) == f.new_of(2);
        EXPECT_EQ(f.target(i), all_new ? f.new_of(i) : f.old_of(i)) << i;
      }
    }
  }
  EXPECT_TRUE(finished_without_kill);
}

// The journal of a swap a run of this client began and recorded there.
std::string journal_of(const std::string& run, const std::string& workspace, const std::string& path, bool existed) {
  return R"({"workspace":)" + nlohmann::json(workspace).dump() + R"(,"run":)" + nlohmann::json(run).dump() +
         R"(,"state":"swapping","pairs":[{"path":)" + nlohmann::json(path).dump() +
         R"(,"existed":)" + (existed ? "true" : "false") + "}]}";
}

// Every regular file below the roots with its text.
std::map<std::string, std::string> files_below(const std::vector<fs::path>& roots, const fs::path& except) {
  std::map<std::string, std::string> files;
  for (const fs::path& root : roots)
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path() != except &&
          entry.path().string().find(".unreadable-") == std::string::npos)
        files[entry.path()] = read_text(entry.path());
  return files;
}

bool set_aside(const SwapFixture& f) {
  for (const auto& entry : fs::directory_iterator(f.journal.parent_path()))
    if (entry.path().filename().string().starts_with("binaries-swap.json.unreadable-")) return true;
  return false;
}

// A journal is followed only when a run of this client began that swap and
// recorded the journal there, only in the workspace it names, for targets
// in the project's binaries roots and staged files in its staging folder.
// Any other (one that a copied or unpacked folder brought along, or that
// someone planted) is set aside with a warning and nothing is moved.
TEST(BinariesSwap, AJournalIsFollowedOnlyForARunThatRecordedItInsideTheWorkspaceItNames) {
  const testing::ScopedRunRecords records;
  struct Case {
    std::string name;
    // The journal's text, given the run that recorded it there.
    std::function<std::string(const SwapFixture&, const fs::path& outside, const std::string& run)> plant;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"an absolute path", [&](const SwapFixture& f, const fs::path& outside, const std::string& run) {
         return journal_of(run, f.dir.path().string(), (outside / "thesis.txt").string(), true);
       }, "manifest path must be relative"},
      {"a path that climbs out", [&](const SwapFixture& f, const fs::path&, const std::string& run) {
         return journal_of(run, f.dir.path().string(), "Binaries/../../outside/thesis.txt", true);
       }, "invalid component"},
      {"a path outside the binaries roots", [&](const SwapFixture& f, const fs::path&, const std::string& run) {
         return journal_of(run, f.dir.path().string(), "Documents/diary.txt", true);
       }, "outside Binaries roots"},
      {"a binaries folder that links out", [&](const SwapFixture& f, const fs::path& outside, const std::string& run) {
         fs::create_directory_symlink(outside, f.project / "Binaries/Away");
         return journal_of(run, f.dir.path().string(), "Binaries/Away/thesis.txt", true);
       }, "path escapes workspace"},
      {"a staging folder that links out", [&](const SwapFixture& f, const fs::path& outside, const std::string& run) {
         fs::remove_all(f.staging);
         fs::create_directory_symlink(outside, f.staging);
         return journal_of(run, f.dir.path().string(), "Binaries/Linux/lib0.so", true);
       }, "is a symbolic link, not a folder"},
      {"another workspace", [&](const SwapFixture&, const fs::path& outside, const std::string& run) {
         return journal_of(run, outside.string(), "Binaries/Linux/lib0.so", true);
       }, "it names another workspace"},
      {"a run no record holds", [&](const SwapFixture& f, const fs::path&, const std::string&) {
         return journal_of(std::string(32, 'a'), f.dir.path().string(), "Binaries/Linux/lib0.so", true);
       }, "no swap of this client's runs began it here"},
      {"no run (an older journal)", [&](const SwapFixture& f, const fs::path&, const std::string&) {
         return R"({"workspace":)" + nlohmann::json(f.dir.path().string()).dump() +
                R"(,"state":"swapping","pairs":[{"path":"Binaries/Linux/lib0.so","existed":true}]})";
       }, "no swap of this client's runs began it here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    TempDir outside{"quarvell-outside"};
    write_text(outside.path() / "thesis.txt", "my thesis");
    write_text(outside.path() / "thesis.txt.qrold", "an older thesis");
    const std::string run = testing::ended_run(testing::RunSteps().note(f.journal));
    write_text(outside.path() / ("thesis.txt." + run + ".qrold"), "an older thesis of that run");
    write_text(f.project / "Binaries/Linux/lib0.so.qrold", "the user's");
    write_text(backup_path(f.pairs[0].target, run), "old-0 kept aside");
    write_text(f.journal, c.plant(f, outside.path(), run));
    const auto before = files_below({f.dir.path(), outside.path()}, f.journal);

    quarvell::testing::LogCapture log;
    repair_binaries_swap(f.place);

    EXPECT_FALSE(fs::exists(f.journal));
    EXPECT_TRUE(set_aside(f));
    EXPECT_TRUE(log.has("swap journal " + f.journal.string() + " not followed and set aside")) << log.text();
    EXPECT_TRUE(log.has(c.warning)) << log.text();
    EXPECT_EQ(files_below({f.dir.path(), outside.path()}, f.journal), before);
  }
}

// A shared archive of a project carries its `.quarvell`: a journal that
// names this very folder (the same layout on both machines) and a staging
// folder with the binaries folders. No run of this user began that swap:
// the user's own library stays where it is.
TEST(BinariesSwap, APlantedJournalNamingThisWorkspaceMovesNothing) {
  const testing::ScopedRunRecords records;
  for (const std::string& run : {std::string(), std::string(32, 'a'), std::string("..")}) {
    SCOPED_TRACE("run \"" + run + "\"");
    SwapFixture f;
    const fs::path user_library = f.project / "Binaries/Linux/libUser.so";
    write_text(user_library, "the user's library");
    fs::create_directories(f.staging / "Binaries/Linux");
    write_text(f.journal, journal_of(run, state_owner_text(f.dir.path()), "Binaries/Linux/libUser.so", false));
    repair_binaries_swap(f.place);
    EXPECT_EQ(read_text(user_library), "the user's library");
    EXPECT_FALSE(fs::exists(f.staging / "Binaries/Linux/libUser.so"));
    EXPECT_FALSE(fs::exists(f.journal));
  }
}

// Even a journal of a run of this client replaces a target only with that
// run's backup of it, and takes a new target away only when it is that
// run's staged file itself: a target that has neither stays.
TEST(BinariesSwap, ARepairTouchesATargetOnlyThroughItsRunsBackupOrStagedFile) {
  const testing::ScopedRunRecords records;
  SwapFixture f;
  const std::string run = testing::ended_run(testing::RunSteps().note(f.journal));
  const std::string workspace = state_owner_text(f.dir.path());
  // lib0 existed, and only a backup of no run is beside it; lib2 is new
  // and is not its staged file.
  write_text(f.project / "Binaries/Linux/lib0.so.qrold", "a backup of no run");
  write_text(f.pairs[2].target, "a file of the user's since");
  write_text(f.journal, R"({"workspace":)" + nlohmann::json(workspace).dump() + R"(,"run":")" + run +
                            R"(","state":"swapping","pairs":[{"path":"Binaries/Linux/lib0.so","existed":true},)"
                            R"({"path":"Binaries/Linux/lib2.so","existed":false}]})");
  repair_binaries_swap(f.place);
  EXPECT_EQ(f.target(0), "old-0");
  EXPECT_EQ(read_text(f.project / "Binaries/Linux/lib0.so.qrold"), "a backup of no run");
  EXPECT_EQ(f.target(2), "a file of the user's since");
  EXPECT_EQ(read_text(f.pairs[2].staged), "new-2");
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_FALSE(set_aside(f));
}

}  // namespace
}  // namespace quarvell::unreal
