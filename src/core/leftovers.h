// What a run that was killed leaves behind: files it was still writing,
// named after its process. A download is received beside its target in a
// part file, "{name}.qrpart.{pid}" (with ".{n}" appended when one process
// receives several at once), opened with `open_new_file`
// (core/replace_file.h) and renamed over the target once complete; a
// rewritten file goes through a temporary of `temporary_beside`. The next
// run removes those of processes that have ended, as the incoming runs of
// a sync are cleared (streaming/incoming.h).
//
//   const fs::path part = part_file_path(folder, "Game.pak");   // folder/"Game.pak.qrpart.{pid}"
//   remove_leftovers(folder, part_file_owner);                  // the part files of ended runs go
//   LeftoverSweep sweep(part_file_owner);                       // a run over many folders:
//   sweep.clear_once(folder);                                   //   each folder cleared once
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace quarvell {

// "{folder}/{name}.qrpart.{pid}", and "….{pid}.{sequence}".
std::filesystem::path part_file_path(const std::filesystem::path& folder, std::string_view name);
std::filesystem::path part_file_path(const std::filesystem::path& folder, std::string_view name,
                                     std::uint64_t sequence);

// The process that a part file's name, or a temporary's of
// `temporary_beside`, names; none for a name of any other shape.
std::optional<pid_t> part_file_owner(std::string_view file_name);
std::optional<pid_t> temporary_owner(std::string_view file_name);

// A process id written in decimal digits alone (above 0).
std::optional<pid_t> read_process_id(std::string_view digits);

// The process no longer runs, so nothing it made is in use: what it left
// is nobody's. Our own process has never ended.
bool process_has_ended(pid_t pid);

// Removes from `folder` (nothing below it) every regular file of this user
// whose name `owner` reads the id of an ended process from. Links, folders
// and names `owner` does not read are left alone, and so are the files of
// processes that still run.
void remove_leftovers(const std::filesystem::path& folder, std::optional<pid_t> (*owner)(std::string_view));

// For a run that writes into many folders: `clear_once(folder)` removes the
// leftovers there (remove_leftovers) the first time the run names the
// folder, and does nothing the times after. Safe to call from several
// threads.
class LeftoverSweep {
 public:
  explicit LeftoverSweep(std::optional<pid_t> (*owner)(std::string_view)) : owner_(owner) {}
  void clear_once(const std::filesystem::path& folder);

 private:
  std::optional<pid_t> (*owner_)(std::string_view);
  std::mutex mutex_;
  std::set<std::filesystem::path> cleared_;
};

}  // namespace quarvell
