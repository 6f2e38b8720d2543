// The one step by which a file of the user's in a workspace is replaced or
// removed. The command stamps the entry when it decides about it
// (core/file_stamp.h); just before the rename or unlink, the entry's folder
// is opened from the workspace root one name at a time, never through a
// link, the entry is looked at again from that folder, and it is replaced or
// removed there only if it is still what was stamped. A folder swapped for a
// link while a download ran thus never sends a file outside the workspace,
// and a link at the entry is replaced or removed itself, never written
// through.
//
//   const FileStamp seen = stamp_of(entry);          // when the command decides
//   ... consent, the download ...
//   auto placed = place_file(root, temporary, entry, {.expected = seen});
//   if (!placed && placed.error().changed) ...       // the user's file, left as it is
//
// Only this module (and the writers of the client's own state and
// temporaries) renames or unlinks in a workspace; a test of the source tree
// keeps it so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_stamp.h"
#include "core/state_folder.h"

namespace quarvell {

struct ChangeFailure {
  // The entry is no longer what was stamped: it was left as it is.
  bool changed = false;
  // The entry's folder could not be opened (or made): a folder on the way
  // is missing, a file or a link.
  bool folder = false;
  int error = 0;  // the operating system's, unless `changed`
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
  ~EntryFolder();
  EntryFolder(EntryFolder&& other) noexcept;
  EntryFolder& operator=(EntryFolder&& other) noexcept;
  EntryFolder(const EntryFolder&) = delete;
  EntryFolder& operator=(const EntryFolder&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // The entry's own name in the folder.
  [[nodiscard]] const std::string& name() const { return name_; }
  // What stands at the entry now, seen from the open folder.
  [[nodiscard]] FileStamp stamp() const;
  // A path that reaches the open folder itself through this process's
  // descriptor (/proc/self/fd/N), for the calls that take a path (a file
  // the HTTP engine receives into, the source of a guarded rename): a
  // folder on the way swapped for a link since it was opened is not
  // followed. Valid while this object lives.
  [[nodiscard]] std::filesystem::path held_path() const;

 private:
  EntryFolder(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// Makes the folder `folder` itself, an entry below `root` as EntryFolder
// takes it, with the folders above it made as EntryFolder::open with
// `Create` makes them. A folder that stands there already will do; a file
// or a link there fails (ENOTDIR). 0 or the errno.
int make_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

struct PlaceRequest {
  // What stood at the entry when the command decided: anything else there
  // just before the rename is left as it is (`changed`), and where nothing
  // stood, the rename never replaces a file made meanwhile. None: whatever
  // stands there is replaced.
  std::optional<FileStamp> expected{};
  // The permission bits the file takes, from the regular file that stands
  // at the entry (null when none does) and the file as written. Unset: the
  // bits it was written with.
  std::function<mode_t(const struct stat* existing, const struct stat& written)> mode{};
  FolderCreation folders = FolderCreation::Existing;
};

// Moves `from`, a complete file of this run, over `entry` (see EntryFolder)
// by a rename in the entry's open folder. Across a file-system boundary the
// file is first copied beside the entry in a part file of the run
// (core/leftovers.h), which is then renamed. On success, the metadata of
// the file as it was put in place (what its baseline records); on failure
// the entry is untouched.
std::expected<struct stat, ChangeFailure> place_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& from,
                                                     const std::filesystem::path& entry, const PlaceRequest& request);

// Unlinks `entry` (see EntryFolder; a link goes itself) if it is still what
// `expected` stamped.
std::expected<void, ChangeFailure> remove_file(const std::filesystem::path& root, const std::filesystem::path& entry,
                                               const FileStamp& expected);

// The client's own moves of entries that no stamp guards (the editor-binaries
// swap, whose journal and backups of its run stand in for the look): each
// path's folder is opened from `root` as EntryFolder does, and the rename,
// second name or unlink is done there. 0 or the errno.
int rename_entry(const std::filesystem::path& root, const std::filesystem::path& from,
                 const std::filesystem::path& to);
int link_entry(const std::filesystem::path& root, const std::filesystem::path& existing,
               const std::filesystem::path& name);
int unlink_entry(const std::filesystem::path& root, const std::filesystem::path& entry);

// Removes the folders above `entry` that are left empty, up to the root
// (excluded), each from its own open parent; those it removed, nearest
// first.
std::vector<std::filesystem::path> remove_empty_folders(const std::filesystem::path& root, const std::filesystem::path& entry);

}  // namespace quarvell
