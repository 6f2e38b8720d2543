// The one step by which a file of the user's in a workspace is replaced or
// removed. The command judges the entry when it decides about it, before any
// network wait or question: a Decision, the entry with its stamp
// (core/file_stamp.h), made only by a Judge. Just before the rename or
// unlink, the entry's folder is opened from the workspace root one name at a
// time, never through a link, the entry is looked at again from that folder,
// and it is replaced or removed there only if it is still what the decision
// stamped. Even then it is never renamed over or unlinked on that look
// alone: the file is exchanged with the one put in place (moved aside, for
// a removal), looked at once more where it then is, and put back if a save
// reached it meanwhile (`changed`), so a save made before that last look is
// never lost. A folder swapped for a link while a download ran thus never
// sends a file outside the workspace, and a link at the entry is replaced or
// removed itself, never written through.
//
//   const Judge judge(root);
//   auto decided = judge.decide("Content/A.uasset");   // when the command looks
//   ... consent, the download ...
//   auto placed = place_file(*decided, temporary, {});
//   if (!placed && placed.error().changed) ...          // the user's file, left as it is
//
// place_file and remove_file take nothing but a decision: a command cannot
// act on an entry it did not judge, nor hold it to a stamp taken later.
// Only this module (and the writers of the client's own state and
// temporaries) renames or unlinks in a workspace; a test of the source tree
// keeps it so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_stamp.h"
#include "core/safe_path.h"
#include "core/state_folder.h"

namespace quarvell {

struct ChangeFailure {
  // The entry is no longer what was stamped: it was left as it is.
  bool changed = false;
  // The entry's folder could not be opened (or made): a folder on the way
  // is missing, a file or a link.
  bool folder = false;
  // The request's `landing` refused the file: nothing was put in place.
  bool refused = false;
  int error = 0;  // the operating system's, unless `changed`
};

// A folder held open (O_PATH), shared by whoever names files in it: its
// descriptor names this folder for as long as any holder lives, whatever
// the process closes and opens meanwhile, and files in it are made, moved
// and removed through that descriptor by their plain names, so a folder on
// the way swapped for a link since it was opened leads nowhere else. Its
// path, as it was named, is for messages and for the records of a run's
// places (core/leftovers.h) alone.
class HeldFolder {
 public:
  // `folder` opened as it is named (a link on the way followed): a folder
  // of the client's own, or a test's. A workspace's folders are opened as
  // EntryFolder opens them.
  static std::expected<HeldFolder, int> open(const std::filesystem::path& folder);

  [[nodiscard]] int fd() const;
  [[nodiscard]] const std::filesystem::path& path() const;

 private:
  friend class EntryFolder;
  struct Descriptor;
  explicit HeldFolder(std::shared_ptr<const Descriptor> held) : held_(std::move(held)) {}
  std::shared_ptr<const Descriptor> held_;
};

// A file of the client's own (a part file, a temporary) by its held folder
// and its name there: what a download writes into and place_file moves,
// never a path that could lead elsewhere by the time it is used.
struct HeldName {
  HeldFolder folder;
  std::string name;
  // Where the file is, for messages.
  [[nodiscard]] std::filesystem::path shown() const { return folder.path() / name; }
};

// The folder that an entry of the workspace stands in, opened from the root
// one name at a time without following a link: a folder on the way that is
// a link fails (ELOOP or ENOTDIR). `entry` is an absolute path below `root`
// whose folder is in canonical form (SafeJoiner::entry gives one).
//
// With `Create`, missing folders on the way are made, each in its parent
// opened this way: this is how the client makes the folders of any path in
// a workspace. The whole path is checked before the first folder is made
// (ENAMETOOLONG for a name or a path beyond the file system's limits), so
// a path that cannot be made leaves no folders behind.
class EntryFolder {
 public:
  static std::expected<EntryFolder, int> open(const std::filesystem::path& root, const std::filesystem::path& entry,
                                              FolderCreation creation = FolderCreation::Existing);
  // The same below a root already in canonical form (a decision's).
  static std::expected<EntryFolder, int> open_below(const std::filesystem::path& canonical_root,
                                                    const std::filesystem::path& entry,
                                                    FolderCreation creation = FolderCreation::Existing);
  EntryFolder(EntryFolder&&) noexcept = default;
  EntryFolder& operator=(EntryFolder&&) noexcept = default;
  EntryFolder(const EntryFolder&) = delete;
  EntryFolder& operator=(const EntryFolder&) = delete;

  [[nodiscard]] int fd() const { return folder_.fd(); }
  // The entry's own name in the folder.
  [[nodiscard]] const std::string& name() const { return name_; }
  // What stands at the entry now, seen from the open folder.
  [[nodiscard]] FileStamp stamp() const;
  // The open folder, to name other files in it (a part file beside the
  // entry, a file the HTTP engine receives into): shared, it stays open
  // while any holder of it lives.
  [[nodiscard]] const HeldFolder& held() const { return folder_; }
  // The entry itself opened as a folder from this one, never through a
  // link (ENOTDIR for a link or a file there), to hold `name`.
  [[nodiscard]] std::expected<EntryFolder, int> enter(std::string name) const;

 private:
  EntryFolder(HeldFolder folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  HeldFolder folder_;
  std::string name_;
};

// Makes the folder `folder` itself, an entry below `root` as EntryFolder
// takes it, with the folders above it made as EntryFolder::open with
// `Create` makes them. A folder that stands there already will do; a file
// or a link there fails (ENOTDIR). 0 or the errno.
int make_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// What a command decided about one entry of a folder it fills (a workspace,
// a build's folder): the entry, and what stood there when the command judged
// it (a file, a link, a folder, or nothing). Only a Judge makes one.
class Decision {
 public:
  // The folder the entry is in, in canonical form (see EntryFolder), the
  // entry (its last name as it is, a link itself), and the path as the
  // command named it.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& entry() const { return entry_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // What stood there: the change is made only while the entry still
  // matches it. Absent: the entry is made only where nothing stands.
  [[nodiscard]] const FileStamp& stamp() const { return stamp_; }

 private:
  friend class Judge;
  Decision(std::filesystem::path root, std::filesystem::path entry, std::string path, FileStamp stamp)
      : root_(std::move(root)), entry_(std::move(entry)), path_(std::move(path)), stamp_(stamp) {}
  std::filesystem::path root_;
  std::filesystem::path entry_;
  std::string path_;
  FileStamp stamp_;
};

// The one maker of decisions for the folder at `root`. Paths are joined as
// SafeJoiner::entry joins them (refused: InvalidPath, and no decision),
// each folder made canonical once for the judge's life (EntryJoiner): one
// command's judge looks at each file with one look. A folder swapped for a
// link after its first look is taken as it was; the guarded step, which
// opens folders from the root without following links, refuses it then.
// Safe to share between threads.
class Judge {
 public:
  explicit Judge(std::filesystem::path root);
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The entry `path` names, stamped now: call it when the command looks at
  // the file, before it waits for the network or asks the user.
  [[nodiscard]] Result<Decision> decide(std::string_view path) const;
  // The decision the user's answer to a question of consent gives: held to
  // `asked`, the stamp the question carried (never a look now), so a file
  // saved while the question was on screen is not the one agreed to.
  [[nodiscard]] Result<Decision> answered(std::string_view path, const FileStamp& asked) const;

 private:
  // The entry `path` names, looked at now.
  [[nodiscard]] Result<EntryJoiner::Entry> entry(std::string_view path) const;

  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  mutable std::mutex mutex_;
  mutable EntryJoiner join_;
};

struct PlaceRequest {
  // The permission bits the file takes, from the regular file that stands
  // at the entry (null when none does) and the file as written. Unset: the
  // bits it was written with.
  std::function<mode_t(const struct stat* existing, const struct stat& written)> mode{};
  FolderCreation folders = FolderCreation::Existing;
  // Called with the status of the complete file the rename is about to put
  // in place (the file given, or across a file-system boundary the copy
  // made beside the entry), its permission bits set: what a caller notes
  // before the rename so that a kill right after it leaves the file known.
  // False: nothing is put in place (`refused`).
  std::function<bool(const struct stat& complete)> landing{};
};

// Moves `from`, a complete file of this run in its held folder, over the
// decision's entry by a rename in the entry's open folder, if the entry is still what the
// decision stamped (`changed` otherwise; where nothing stood, the rename
// never replaces a file made meanwhile). Across a file-system boundary the
// file is first copied beside the entry in a part file of the run
// (core/leftovers.h), which is then renamed. On success, the metadata of
// the file as it was put in place (what its baseline records: its size and
// times as written, and the change time the rename gave it, looked at from
// the open folder while the file there is still that one); on failure the
// entry is untouched.
std::expected<struct stat, ChangeFailure> place_file(const Decision& decision, const HeldName& from,
                                                     const PlaceRequest& request);

// Unlinks the decision's entry (a link goes itself) if it is still what the
// decision stamped. A decision that found nothing there is kept while
// nothing stands there (nothing to do), and `changed` once something does.
std::expected<void, ChangeFailure> remove_file(const Decision& decision);

// The client's own moves of entries that no stamp guards (the editor-binaries
// swap, whose journal and backups of its run stand in for the look): each
// path's folder is opened from `root` as EntryFolder does, and the rename,
// second name or unlink is done there. 0 or the errno.
int rename_entry(const std::filesystem::path& root, const std::filesystem::path& from,
                 const std::filesystem::path& to);
int link_entry(const std::filesystem::path& root, const std::filesystem::path& existing,
               const std::filesystem::path& name);
int unlink_entry(const std::filesystem::path& root, const std::filesystem::path& entry);

// Where a test makes a save land around the step's change of an entry:
// just after the step's last look at the entry before it (BeforeChange),
// and just after the rename or removal itself (AfterChange), with the
// entry's path. Unset (as everywhere but in tests): nothing is called.
enum class ChangeMoment : std::uint8_t { BeforeChange, AfterChange };
using ChangeSeam = std::function<void(ChangeMoment, const std::filesystem::path& entry)>;
// Sets the seam (an empty one clears it); set it while no command runs.
void set_change_seam(ChangeSeam seam);

// Removes the folders above `entry` that are left empty, up to the root
// (excluded), each from its own open parent; those it removed, nearest
// first.
std::vector<std::filesystem::path> remove_empty_folders(const std::filesystem::path& root, const std::filesystem::path& entry);

}  // namespace quarvell
