// What a run that was killed leaves behind, and how a later run knows it
// for a leftover of the client's own. A name is no proof: a copied or
// unpacked folder, or the user, can bring any name, so nothing is removed
// because of its name alone.
//
// Each process is a run with an id of its own, 32 random hexadecimal
// digits (a forked child takes a new one). A file that a kill could leave
// behind carries the id in its name: a download's part file
// "{name}.qrpart.{run}" (with ".{n}" appended when one run receives several
// at once), a temporary of `temporary_beside`, a backup, a run's folder of
// downloads. Before the run makes the first such file in a folder, it
// records that folder ("place") in its record: a file of the user's own
// settings folder (`record_runs_in`), never of the folder written to, so
// that a copy never brings it along. The record names the run, its process
// and the moment that process started, so that a process id the system
// gave again is not taken for the run, the machine's name and boot: a
// home folder shared by several machines holds the records of all, and a
// run of another machine is never taken for one that has ended; and its
// pid namespace: two containers sharing one settings folder each number
// their processes from 1, so a run of another namespace, or one whose
// namespace could not be told, is taken for running. Each new place is one
// line appended to the record.
//
// A later run removes from a folder only the entries whose name carries
// the id of a run that is recorded, has ended and recorded that folder;
// then the folder leaves that run's record, and a record with no place
// left goes. A run that cannot record (no settings folder) still makes its
// files; what a kill leaves of them stays.
//
//   note_run_place(folder);                                   // before the first file there
//   const fs::path part = part_file_path(folder, "Game.pak"); // folder/"Game.pak.qrpart.{run}"
//   remove_leftovers(folder, part_file_owner);                // what ended runs left there goes
//   LeftoverSweep sweep(part_file_owner, keep);               // a run over many folders:
//   sweep.clear_once(folder);                                 //   each folder cleared once
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarvell {

inline constexpr std::size_t kRunIdLength = 32;

// This process's run id: 32 lower-case hexadecimal digits.
std::string run_id();
// `text` has the form of a run id.
bool is_run_id(std::string_view text);

// Where runs are recorded from now on: a folder of the user's own (the
// settings folder's "runs"), made 0700 when missing and refused when it is
// a link, another user's or open to others' writes; none: nowhere. Set at
// start, before any file is made; tests point it at a folder of their own.
void record_runs_in(std::optional<std::filesystem::path> folder);
// Where runs are recorded now, if anywhere: what a program of the client's
// that this one starts is told to record its runs in.
std::optional<std::filesystem::path> runs_recorded_in();

// Records that this run makes, in `place` (a folder, or a state file that
// names the run, such as a swap journal), what a kill could leave behind.
// Called before the first such file; the record is on disk when it returns
// (unless it could not be written: then a kill leaves those files for good).
void note_run_place(const std::filesystem::path& place);

// Which run of the client, if any, `id` names as one that noted `place`:
// this run; another that still runs; or one that has ended. Only then was
// what stands there under that id made by the client.
enum class NotedBy : std::uint8_t { Nobody, ThisRun, RunningRun, EndedRun };
NotedBy run_that_noted(std::string_view id, const std::filesystem::path& place);

// After what ended run `id` left at `place` was dealt with: `place` leaves
// its record unless something there still carries the id (a folder entry
// whose name holds it, or the state file itself); a record with no place
// left goes.
void release_run_place(const std::filesystem::path& place, std::string_view id);

// At start: every place of an ended run that holds nothing of it leaves the
// record (a run that ended without a kill leaves nothing, and its record
// goes here). No file is removed.
void release_ended_runs();

// The run id a file name of one shape carries; none for any other name.
using RunIdReader = std::optional<std::string_view> (*)(std::string_view file_name);
// Entries that must stay although an ended run's id names them (a path the
// server lists or one with a baseline).
using KeepLeftover = std::function<bool(const std::filesystem::path& entry)>;

// "{folder}/{name}.qrpart.{run}", and "….{run}.{sequence}".
std::filesystem::path part_file_path(const std::filesystem::path& folder, std::string_view name);
std::filesystem::path part_file_path(const std::filesystem::path& folder, std::string_view name,
                                     std::uint64_t sequence);

// The run that a part file's name, or a temporary's of `temporary_beside`
// ("{name}.tmp-{run}-{n}"), names.
std::optional<std::string_view> part_file_owner(std::string_view file_name);
std::optional<std::string_view> temporary_owner(std::string_view file_name);

// Removes from `folder` (nothing below it) every regular file of this user
// whose name `owner` reads the id of an ended run from, that run having
// recorded `folder`, unless `keep` keeps it. Links, folders, other names
// and the files of runs that still run are left alone.
void remove_leftovers(const std::filesystem::path& folder, RunIdReader owner, const KeepLeftover& keep = {});
// The same in the folder open at `open_folder` (held open as
// core/guarded_change.h holds one, never reached through a link planted
// since), `folder` being its path as named: the place its runs recorded.
void remove_leftovers(int open_folder, const std::filesystem::path& folder, RunIdReader owner,
                      const KeepLeftover& keep = {});
// The same for folders (a run's folder, removed with what it holds).
void remove_leftover_folders(const std::filesystem::path& folder, RunIdReader owner);

// For a run that writes into many folders: `clear_once(folder)` removes the
// leftovers there (remove_leftovers) the first time the sweep meets the
// folder, and does nothing the times after. Each run's record is read
// once, when a name first carries its id; the folders cleared leave their
// runs' records when the sweep ends, each record rewritten once. Safe to
// call from several threads.
class LeftoverSweep {
 public:
  explicit LeftoverSweep(RunIdReader owner, KeepLeftover keep = {});
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;
  void clear_once(const std::filesystem::path& folder);

  // What the sweep learns of the runs it meets (leftovers.cpp).
  struct Runs;

 private:
  RunIdReader owner_;
  KeepLeftover keep_;
  std::mutex mutex_;
  std::set<std::filesystem::path> cleared_;
  std::unique_ptr<Runs> runs_;
};

}  // namespace quarvell
