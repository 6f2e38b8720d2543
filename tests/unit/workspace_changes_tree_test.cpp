// A file of the user's in a workspace is replaced or removed only through
// core/guarded_change (stamped when decided, looked at again from its open
// folder just before). This test keeps every other file of src/ from
// renaming or removing files on its own, except the few listed below, each
// for a stated reason: they touch only the client's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = QUARVELL_SOURCE_DIR;

// The files (below src/) that may rename or remove, and why.
const std::map<std::string, std::string>& allowed() {
  static const std::map<std::string, std::string> table{
      {"core/guarded_change.cpp", "the guarded step itself"},
      {"core/replace_file.cpp", "the one writer of the client's own files: their temporaries and the final rename"},
      {"core/leftovers.cpp", "part and temporary files and run folders that ended runs of the client left"},
      {"core/state_folder.cpp", "sets aside an unreadable entry of the workspace's own state folder"},
      {"files/snapshots.cpp", "the baselines' own journal under .quarvell, set aside while it is folded in"},
      {"streaming/incoming.cpp", "the run's own temporary files and folder under .quarvell/incoming"},
      {"platform/single_instance.cpp", "the running instance's socket"},
      {"upload_state/upload_session.cpp", "the upload session's own file in the settings folder"},
      {"main/self_updater.cpp", "the client's own executable, its download and its backup"},
      {"main/desktop_setup.cpp", "the desktop entry's link in the user's settings"},
      {"commands/repos.cpp", "deleting a whole workspace folder, which the user asked for by name"},
      {"commands/plugin_updater.cpp", "the client's own engine plug-in folder, its staging and its backup"},
      {"commands/unreal.cpp", "the diff's own copies of two revisions under Saved/Diff"},
      {"commands/editor_binaries.cpp", "the install's own part files and staging folder"},
      {"commands/builds.cpp", "the build download's own part files"},
  };
  return table;
}

TEST(WorkspaceChanges, OnlyTheGuardedStepRenamesOrRemovesFiles) {
  // A call, not a mention in a comment or a member of a seam (`ops.rename`).
  static const std::regex call(
      R"((^|[^.>\w])(::|std::|fs::|std::filesystem::)(rename|renameat2?|unlink|unlinkat|rmdir|remove|remove_all)\s*\()");
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++scanned;
    const std::string relative = entry.path().lexically_relative(kSourceDir).generic_string();
    if (allowed().contains(relative)) continue;
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      EXPECT_FALSE(std::regex_search(code, call))
          << "src/" << relative << ":" << number << " renames or removes a file itself; a workspace file goes "
          << "through core/guarded_change.h:\n  " << line;
    }
  }
  ASSERT_GT(scanned, 0U) << kSourceDir;
}

TEST(WorkspaceChanges, EveryAllowedFileStillExists) {
  for (const auto& [file, reason] : allowed())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
}

}  // namespace
