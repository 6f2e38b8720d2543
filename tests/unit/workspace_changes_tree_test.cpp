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

// The files (below src/) that record baselines or make the stamp of a read
// that a baseline of uploaded bytes is made from, and of what.
const std::map<std::string, std::string>& baseline_sources() {
  static const std::map<std::string, std::string> table{
      {"files/snapshots.h", "the recorders"},
      {"files/snapshots.cpp", "the recorders"},
      {"core/file_stamp.h", "the stamp of a file that held still through a read"},
      {"core/file_stamp.cpp", "the stamp of a file that held still through a read"},
      {"commands/sync.cpp", "files the sync wrote, as each lands"},
      {"commands/checkin_commit.cpp", "the bytes the check-in read and uploaded"},
      {"uploader/uploader.cpp", "the check-in's read of each file it uploads"},
      {"local_api/checks.cpp", "the read of a file a commit routed through the local API added"},
      {"main/main.cpp", "those files' baselines"},
  };
  return table;
}

// Calls `check(relative, number, line, code)` for each line of every source
// file below src/ (`relative` its path there, `code` the line without its
// comment); the number of files read.
template <class Check>
std::size_t each_source_line(Check check) {
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++scanned;
    const std::string relative = entry.path().lexically_relative(kSourceDir).generic_string();
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) check(relative, ++number, line, line.substr(0, line.find("//")));
  }
  return scanned;
}

TEST(WorkspaceChanges, OnlyTheGuardedStepRenamesOrRemovesFiles) {
  // A call, not a mention in a comment or a member of a seam (`ops.rename`).
  static const std::regex call(
      R"((^|[^.>\w])(::|std::|fs::|std::filesystem::)(rename|renameat2?|unlink|unlinkat|rmdir|remove|remove_all)\s*\()");
  const std::size_t scanned = each_source_line([](const std::string& relative, std::size_t number,
                                                  const std::string& line, const std::string& code) {
    EXPECT_TRUE(allowed().contains(relative) || !std::regex_search(code, call))
        << "src/" << relative << ":" << number << " renames or removes a file itself; a workspace file goes "
        << "through core/guarded_change.h:\n  " << line;
  });
  ASSERT_GT(scanned, 0U) << kSourceDir;
}

TEST(WorkspaceChanges, EveryAllowedFileStillExists) {
  for (const auto& [file, reason] : allowed())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
  for (const auto& [file, reason] : baseline_sources())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
}

// A baseline names bytes the client wrote (the status of the file it wrote
// and their hash) or bytes it read whole and uploaded while the file held
// still (a ReadStamp and their hash), never the disk as a command finds it
// afterwards. The callers of the recorders, and the reads that make a
// ReadStamp, are these files; the recorders that took a file's present size
// and time are gone, and no other file calls the recorders or makes a stamp.
TEST(WorkspaceChanges, BaselinesComeOnlyFromBytesWrittenOrReadAndUploaded) {
  static const std::regex gone(R"(\bsnapshot_files(_with_revisions)?\s*\()");
  static const std::regex recorder(
      R"(\b(record_written_files|record_landing_files|record_uploaded_files|save_snapshots|held_still)\s*\()");
  each_source_line([](const std::string& relative, std::size_t number, const std::string& line,
                      const std::string& code) {
    EXPECT_FALSE(std::regex_search(code, gone))
        << "src/" << relative << ":" << number << " records the disk's present state as a baseline:\n  " << line;
    EXPECT_TRUE(baseline_sources().contains(relative) || !std::regex_search(code, recorder))
        << "src/" << relative << ":" << number << " records a baseline or makes a read stamp; a baseline names "
        << "bytes the client wrote, or read and uploaded (files/snapshots.h):\n  " << line;
  });
}

}  // namespace
