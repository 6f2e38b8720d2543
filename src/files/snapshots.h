// Workspace baselines: for every file the client last brought into
// agreement with the server, its size, modification time, change time and
// inode on disk at that moment and the server revision it then matched. A
// file whose size or times differ from its baseline, or that has none,
// counts as locally modified, unless the baseline's content hash says its
// bytes are still those.
//
// A baseline names bytes of one of these sources, never the disk as it is
// found after the fact: bytes the client wrote (record_written_files: the
// status of the file it wrote and their hash), bytes it read whole and
// uploaded while the file held still (record_uploaded_files: core's
// ReadStamp and their hash), or bytes it read whole while the file held
// still and found, by their SHA-256, to be the server's own of a revision
// (record_server_matched_files: core's ServerMatchedContent); or, for
// bytes a commit sent that the client never read on disk as committed,
// their revision alone, which no file on disk matches
// (record_unread_committed_files). A mode
// change of the client's own moves a baseline's change time along only
// where the file was still the one the baseline describes
// (carry_baselines_over).
//
//   record_uploaded_files(root, {{"Content/A.uasset", 12, read, hash}});
//   FileSnapshots store = load_snapshots(root);
//   is_locally_modified(root, "Content/A.uasset", store);   // false until edited
//
// The store lives in `.quarvell/snapshots.json`, compact JSON:
//   {"files":{"Content/A.uasset":{"size":5,"mtime_ms":1700000000123,"revision":12,"ctime_ns":...,"inode":...}}}
// It is never cached, and read as a stream: it costs its entries, never a
// copy of its text. Every read-modify-write holds `snapshot_lock`, then
// the state folder's lock (StateFileLock), from the load to the end of
// the save, so two writers (a sync and a check-in, two workspaces, or two
// client processes in one folder) never lose each other's entries; no network call may run
// under it. Saves go through a temporary and a rename (replace_state_file), so
// a reader sees the old or the new store. An update fails only when those
// locks stay taken (workspace_busy(), nothing written): a store that
// cannot be read is empty, a failed save is logged. An update that finds
// one there sets it aside before it writes a new store (never over it).
//
// Files the client writes (a download's both before the rename that puts
// it in place and after it), and verdicts reached by reading a file, are
// recorded one line each in `.quarvell/snapshots.journal` beside it,
// without the state folder's lock (another program holding it cannot make
// a landed file look like the user's edit): every reader applies the
// journal over the store, and an update folds it into the store. Every line
// goes through the journal's one holder (BaselineJournal): a command that
// writes files holds it from its first line to its end, opened and locked
// once, and an update that finds it held appends its own changes as lines
// rather than fold it; whoever lets it go last folds it once it has grown
// large, so no command that appends can leave it growing. A line is written
// whole by one append; a killed writer's torn last line is ignored.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "files/permissions.h"
#include "files/workspace_paths.h"
#include "records/local_state_records.h"

namespace quarvell::files {

using records::FileSnapshot;

struct FileSnapshots {
  std::map<std::string, FileSnapshot> files;
  // The workspace it was loaded from (load_snapshots), where a verdict
  // reached by reading a file is recorded; empty: none is.
  std::filesystem::path root{};
  bool operator==(const FileSnapshots& other) const { return files == other.files; }
};

// The text of one entry of the store, and of one line of the journal, is
// read whole from a window of this size: a path and its baseline take far
// less. The store has no bound of its own: it holds as many entries as the
// client wrote, each costing what a real one costs.
inline constexpr std::size_t kMaxSnapshotEntryBytes = std::size_t{64} << 10;

// The one process-wide lock of every workspace's store.
std::timed_mutex& snapshot_lock();

// Whole milliseconds since the epoch, rounded down; 0 before the epoch.
std::int64_t mtime_ms_of(const struct stat& status);

// The store with the journal applied.

FileSnapshots load_snapshots(const std::filesystem::path& root);

// The store whole, through the temporary file; the `.quarvell` folder is
// not created. Callers that loaded the store hold `snapshot_lock`.
void save_snapshots(const std::filesystem::path& root, const FileSnapshots& store);

// Writes what the journal holds into the store, under the locks; at the
// end of a command that recorded many files. workspace_busy() when the
// locks stay taken: the journal then waits for the next update.
Result<void> fold_snapshot_journal(const std::filesystem::path& root);

// A file the client itself wrote, with its metadata as it was put in place,
// the revision it was downloaded at (below 1: the recorded one kept) and
// its content hash (core/content_hash.h; empty: not known).
struct WrittenBaseline {
  std::string path;
  std::int32_t revision = 0;
  struct stat status {};
  std::string content_hash{};
};
// How long a holder of the journal waits for its locks: Usual,
// state_lock_wait(); None, not at all (a verdict reached by reading a file
// only spares the next look a read: it is left out, and its fold left to
// the next command, rather than make a look wait).
enum class JournalWait : std::uint8_t { Usual, None };

// The baselines' journal as one command holds it, from its first line to
// its end: opened and locked (shared with other appenders; an update that
// would fold it leaves it, and appends its changes instead) once, so that
// a file noted before its rename is never folded away before the rename
// happened, and a journal that cannot be written costs the command one
// wait, not one per file. Every append goes through one; its end folds
// the journal when due, also when the holder is let go without end().
// Safe to share between threads.
//
//   files::BaselineJournal journal(root);
//   if (auto noted = journal.landing(target, 7, written, hash); !noted) ...   // not put in place
//   auto placed = place_file(target, temporary, {});
//   (void)journal.landed(target, 7, *placed, hash);
//   (void)journal.end();                                    // folds a large journal
class BaselineJournal {
 public:
  explicit BaselineJournal(std::filesystem::path root, JournalWait wait = JournalWait::Usual);
  ~BaselineJournal();  // end(), its failure logged
  BaselineJournal(const BaselineJournal&) = delete;
  BaselineJournal& operator=(const BaselineJournal&) = delete;

  // Notes, before a file the client wrote is renamed into place at
  // `target` (a decision about a path of this workspace), the baseline it
  // will have there (`written`: the status of the complete file, which the
  // rename keeps but for its change time; the revision it was fetched at,
  // below 1: the recorded one kept; its content hash): applied only while
  // the file at the path is that very file (same inode, size and
  // modification time), so that a run killed between the rename and
  // `landed` still leaves its baseline (judged by its content until that
  // completes it), and a rename that never happened leaves the path's
  // baseline as it was. An error when the line could not be written, for
  // whatever reason (the journal cannot be opened, written or locked, its
  // state folder is missing): the file is then not to be put in place.
  [[nodiscard]] Result<void> landing(const Decision& target, std::int32_t revision, const struct stat& written,
                                     const std::string& content_hash);
  // Records the baseline of a file the client put in place at `target`,
  // from `placed`, the status place_file gave (its change time included).
  [[nodiscard]] Result<void> landed(const Decision& target, std::int32_t revision, const struct stat& placed,
                                    const std::string& content_hash);
  // Whole lines, each ending in a newline, appended in one write.
  [[nodiscard]] Result<void> append(std::string_view lines);
  // Lets the journal go and, when a line was appended through this holder,
  // folds it into the store once it has grown large (unless another
  // appender still holds it, which folds it at its own end), or when a
  // fold killed half-way left one set aside; workspace_busy() when the
  // store's locks stay taken: the next holder folds it. Nothing more is
  // appended after it.
  Result<void> end();

 private:
  std::filesystem::path root_;
  JournalWait wait_;
  std::mutex mutex_;
  int fd_ = -1;
  std::optional<AppError> refused_;  // why no line can be written, once known
  bool torn_ = true;                 // the next line begins on a line of its own
};

// Records the baselines of files the client wrote, from what it wrote
// (each status as the client put the file in place or last read it whole,
// its change time included) and never from the disk now: an edit the user
// made since stays an edit, also one whose size and time match.
// One append to the journal, opened for it alone, under no lock of the
// state folder's. Paths that leave the root are logged and skipped; an
// error when the journal cannot be written.
Result<void> record_written_files(const std::filesystem::path& root, const std::vector<WrittenBaseline>& files);

// Records the baselines of bytes the client read whole and uploaded, each
// with the stamp its file held through the read (a stamp the client's own
// mode change moved it to included: ReadStamp::after_own_mode_change) and
// their hash, whatever the disk holds now: a file saved since counts as
// edited. The revision when 1 or more, else the recorded one stays. One
// append to the journal, as record_written_files; paths that leave the
// root are logged and skipped.
Result<void> record_uploaded_files(const std::filesystem::path& root, const std::vector<UploadedContent>& files);

// Bytes a commit sent that the client never read on disk as they were
// committed: the engine plug-in uploaded them while the file held other
// bytes, or the record of a commit keeps no read of them. Their revision
// and size are known (from the commit's chunks or the server's history),
// not when or where the disk held them.
struct UnreadCommitted {
  std::string path;
  std::int32_t revision = 0;
  std::uint64_t size = 0;
};
// Records the committed revision of each as its baseline, at no moment of
// the disk's (no time, change time, inode or content hash that a file
// could match): whatever the file holds is the user's edit, shown modified
// and checked in as the next revision, and a sync keeps it. One append to
// the journal, as record_uploaded_files; a revision below 1 records nothing.
Result<void> record_unread_committed_files(const std::filesystem::path& root,
                                           const std::vector<UnreadCommitted>& files);

// Records the baselines of bytes the client read whole while the file
// held still and found to be the server's own of the revision given (a
// file the engine plug-in wrote from the server), as record_uploaded_files
// records bytes read and uploaded.
Result<void> record_server_matched_files(const std::filesystem::path& root,
                                         const std::vector<ServerMatchedContent>& files);

// After a mode change of the client's own on files (files/permissions.h),
// each baseline of `judged` (loaded before the change) that described the
// file just before its change moves to the stamp the change left: the
// bytes are still the baseline's, only the mode and change time moved.
// Applied only while the entry is still the one judged; any other file
// keeps its baseline, which it no longer matches. A baseline without a
// change time or inode is judged by size and time, which a mode change
// keeps, and stays as it is.
Result<void> carry_baselines_over(const std::filesystem::path& root, const FileSnapshots& judged,
                                  const std::vector<ModeChange>& changes);

// The recorded revision; 0 without a baseline.
std::int32_t snapshot_revision(const FileSnapshots& store, std::string_view path);

// False for a file that cannot be read (a missing file is not modified);
// else as modified_since_baseline.
bool is_locally_modified(const std::filesystem::path& root, std::string_view path, const FileSnapshots& store);
// Whether writing over the file at `file` (`status` read from it) could
// lose something of the user's, whatever its mode: it has no baseline, its
// size differs from the baseline's, or its modification time, change time
// or inode does and its content is not the one the baseline records (a
// file rewritten with the same bytes is unchanged; without a recorded
// content hash, any of those changed is an edit; a baseline without a
// change time or inode is judged by size and time alone). The answer
// reached by reading the file is recorded for the file as it stands (the
// store's `root`), so an unchanged file is not read again.
bool modified_since_baseline(const FileSnapshots& store, std::string_view path, const std::filesystem::path& file,
                             const struct stat& status);

// What a file's baseline (null: none) alone tells of the file `status`
// describes, by modified_since_baseline's rule: the same file, an edit, or
// a file whose bytes decide (read by BaselineLook).
enum class BaselineMatch : std::uint8_t { Same, Edited, ContentDecides };
BaselineMatch match_baseline(const FileSnapshot* baseline, const struct stat& status);

// modified_since_baseline of many files in one pass (a look at a whole
// workspace): a file is read only when its baseline leaves the answer to
// its bytes, and the answers reached by reading are recorded together, in
// one append to the journal, by record() or at the latest when the look
// ends.
class BaselineLook {
 public:
  explicit BaselineLook(const FileSnapshots& store) : store_(store) {}
  ~BaselineLook() { record(); }
  BaselineLook(const BaselineLook&) = delete;
  BaselineLook& operator=(const BaselineLook&) = delete;

  bool modified(const std::string& path, const std::filesystem::path& file, const struct stat& status);
  void record();

 private:
  const FileSnapshots& store_;
  std::string verdicts_;  // journal lines not yet appended
  std::size_t verdict_count_ = 0;
};

// Whether a path has a baseline in the workspace at `root`: the store is
// read at the first question, and the answers are those of that moment.
// Safe to ask from several threads.
std::function<bool(std::string_view path)> has_baseline_test(const std::filesystem::path& root);

// Forgets the given paths; writes only when one of them had a baseline.
Result<void> remove_snapshot_entries(const std::filesystem::path& root, const std::vector<std::string>& paths);

// The store's file text (compact, keys size, mtime_ms, revision).
std::string snapshots_json(const FileSnapshots& store);

}  // namespace quarvell::files
