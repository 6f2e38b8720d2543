// A file of the user's in a workspace is replaced or removed only through
// core/guarded_change (a decision, stamped when the command judged the file,
// looked at again from its open folder just before). This test keeps every
// other file of src/ from renaming, linking or removing files on its own,
// except the few listed below, each for a stated reason: they touch only the
// client's own files. The step itself takes nothing but a decision, which
// only its judge makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <type_traits>

#include "core/guarded_change.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = QUARVELL_SOURCE_DIR;

// The step acts on a decision and nothing else: a path and a stamp, or a
// path alone, cannot be handed to it, and a decision cannot be put together
// outside the judge (which stamps it when the command looks at the file).
using quarvell::ChangeFailure;
using quarvell::Decision;
using quarvell::FileStamp;
using quarvell::HeldFolder;
using quarvell::HeldName;
using quarvell::PlaceRequest;
static_assert(std::is_same_v<decltype(&quarvell::place_file),
                             std::expected<struct stat, ChangeFailure> (*)(const Decision&, const HeldName&,
                                                                           const PlaceRequest&)>,
              "place_file takes a decision and a file held in its folder, with no other overload");
// The file it moves is named in its folder held open, never by a path:
// none can be handed to it.
static_assert(!std::is_constructible_v<HeldName, fs::path>);
static_assert(!std::is_constructible_v<HeldFolder, fs::path>);
static_assert(std::is_same_v<decltype(&quarvell::remove_file), std::expected<void, ChangeFailure> (*)(const Decision&)>,
              "remove_file takes a decision, with no other overload");
static_assert(!std::is_default_constructible_v<Decision>);
static_assert(!std::is_constructible_v<Decision, fs::path, fs::path, std::string, FileStamp>);
static_assert(!std::is_aggregate_v<Decision>);

// The files (below src/) that may rename or remove, and why.
const std::map<std::string, std::string>& allowed() {
  static const std::map<std::string, std::string> table{
      {"core/guarded_change.cpp", "the guarded step itself"},
      {"core/replace_file.cpp", "the one writer of the client's own files: their temporaries and the final rename"},
      {"core/leftovers.cpp", "part and temporary files and run folders that ended runs of the client left"},
      {"core/state_folder.cpp",
       "sets aside an unreadable entry of the workspace's own state folder, and removes the run's own mark there"},
      {"files/snapshots.cpp", "the baselines' own journal under .quarvell, set aside while it is folded in"},
      {"streaming/incoming.cpp", "the run's own temporary files and folder under .quarvell/incoming"},
      {"platform/single_instance.cpp", "the running instance's socket"},
      {"upload_state/upload_session.cpp", "the upload session's own file in the settings folder"},
      {"state/settings_files.cpp",
       "an account's own settings file in the settings folder, carried once from a name it shared with another"},
      {"commands/checkin_record.cpp", "the check-in's own record of its commit in the state folder"},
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

// The client's own moves of entries that no stamp guards (rename_entry,
// link_entry, unlink_entry of core/guarded_change.h), and who may use them.
const std::map<std::string, std::string>& unguarded_moves() {
  static const std::map<std::string, std::string> table{
      {"core/guarded_change.cpp", "where they are defined"},
      {"unreal/binaries_swap.cpp", "the editor-binaries swap, whose journal and backups of its run stand in for a look"},
  };
  return table;
}

// The files (below src/) that record baselines or make the stamp of a read
// that a baseline of uploaded bytes is made from, and of what.
const std::map<std::string, std::string>& baseline_sources() {
  static const std::map<std::string, std::string> table{
      {"files/snapshots.h", "the recorders"},
      {"files/snapshots.cpp", "the recorders"},
      {"core/file_stamp.h",
       "the stamp of a file that held still through a read, and bytes so read that hash to the server's own"},
      {"core/file_stamp.cpp",
       "the stamp of a file that held still through a read, and bytes so read that hash to the server's own"},
      {"core/guarded_change.cpp", "the file a placement wrote, handed to its caller just before the rename"},
      {"commands/sync.cpp", "files the sync wrote, as each lands"},
      {"commands/checkin_commit.cpp", "the bytes the check-in read and uploaded"},
      {"commands/checkin_record.cpp", "the bytes a check-in read and uploaded, as its record of the commit names them"},
      {"uploader/uploader.cpp", "the check-in's read of each file it uploads"},
      {"local_api/checks.cpp",
       "the read of a file a commit routed through the local API added, and of a file the engine plug-in reports "
       "it synced, matched against the server's hash of that revision"},
      {"main/main.cpp", "those files' baselines"},
  };
  return table;
}

// Each line of code (comments cut off) of every source file below src/ that
// `skip` does not leave out, with its path below src/ and its number; how
// many files were read.
std::size_t for_each_code_line(const std::function<bool(const std::string& relative)>& skip,
                               const std::function<void(const std::string& relative, std::size_t number,
                                                        const std::string& code, const std::string& line)>& each) {
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++scanned;
    const std::string relative = entry.path().lexically_relative(kSourceDir).generic_string();
    if (skip(relative)) continue;
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) each(relative, ++number, line.substr(0, line.find("//")), line);
  }
  return scanned;
}

TEST(WorkspaceChanges, OnlyTheGuardedStepRenamesOrRemovesFiles) {
  // A call, not a mention in a comment or a member of a seam (`ops.rename`).
  static const std::regex call(
      R"((^|[^.>\w])(::|std::|fs::|std::filesystem::)(rename|renameat2?|unlink|unlinkat|rmdir|remove|remove_all|link|linkat)\s*\()");
  const std::size_t scanned = for_each_code_line(
      [](const std::string& relative) { return allowed().contains(relative); },
      [](const std::string& relative, std::size_t number, const std::string& code, const std::string& line) {
        EXPECT_FALSE(std::regex_search(code, call))
            << "src/" << relative << ":" << number << " renames or removes a file itself; a workspace file goes "
            << "through core/guarded_change.h:\n  " << line;
      });
  ASSERT_GT(scanned, 0U) << kSourceDir;
}

TEST(WorkspaceChanges, OnlyTheEditorBinariesSwapMovesEntriesUnguarded) {
  static const std::regex call(R"((^|[^.>\w])(rename_entry|link_entry|unlink_entry)\s*\()");
  for_each_code_line(
      [](const std::string& relative) {
        return unguarded_moves().contains(relative) || relative == "core/guarded_change.h";
      },
      [](const std::string& relative, std::size_t number, const std::string& code, const std::string& line) {
        EXPECT_FALSE(std::regex_search(code, call))
            << "src/" << relative << ":" << number << " moves a workspace entry without a decision; a user's file "
            << "goes through place_file or remove_file:\n  " << line;
      });
}

// A file is named in its folder held open, by the folder's descriptor and
// a plain name (core/guarded_change.h: HeldName), never by a path through
// /proc/self/fd: such a path names whatever folder holds that descriptor
// number when it is used, and none exists where /proc is missing.
TEST(WorkspaceChanges, NoFileIsNamedThroughADescriptorsPath) {
  for_each_code_line([](const std::string&) { return false; },
                     [](const std::string& relative, std::size_t number, const std::string& code, const std::string& line) {
                       EXPECT_EQ(code.find("/proc/self/fd"), std::string::npos)
                           << "src/" << relative << ":" << number << " names a file through a descriptor's path:\n  "
                           << line;
                     });
}

TEST(WorkspaceChanges, EveryAllowedFileStillExists) {
  for (const auto& [file, reason] : allowed())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
  for (const auto& [file, reason] : baseline_sources())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
  for (const auto& [file, reason] : unguarded_moves())
    EXPECT_TRUE(fs::exists(kSourceDir / file)) << "src/" << file << " (" << reason << ") is gone: drop it from the list";
}

// A baseline names bytes the client wrote (the status of the file it wrote
// and their hash), bytes it read whole and uploaded while the file held
// still (a ReadStamp and their hash), or bytes it read whole while the file
// held still and found to hash to the server's own of a revision (a
// ServerMatchedContent), never the disk as a command finds it afterwards. The callers of the recorders, and the reads that make a
// ReadStamp, are these files; the recorders that took a file's present size
// and time are gone, and no other file calls the recorders or makes a stamp.
TEST(WorkspaceChanges, BaselinesComeOnlyFromBytesWrittenOrReadAndUploaded) {
  static const std::regex gone(R"(\bsnapshot_files(_with_revisions)?\s*\()");
  static const std::regex recorder(
      R"(\b(record_written_files|record_uploaded_files|record_server_matched_files|save_snapshots|held_still|)"
      R"(ServerMatchedContent::matching)\s*\(|\.(landing|landed)\s*\()");
  for_each_code_line([](const std::string&) { return false; }, [](const std::string& relative, std::size_t number,
                                                                   const std::string& code, const std::string& line) {
    EXPECT_FALSE(std::regex_search(code, gone))
        << "src/" << relative << ":" << number << " records the disk's present state as a baseline:\n  " << line;
    EXPECT_TRUE(baseline_sources().contains(relative) || !std::regex_search(code, recorder))
        << "src/" << relative << ":" << number << " records a baseline or makes a read stamp; a baseline names "
        << "bytes the client wrote, read and uploaded, or read and found to be the server's (files/snapshots.h):\n  "
        << line;
  });
}

}  // namespace
