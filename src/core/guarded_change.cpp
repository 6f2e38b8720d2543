#include "core/guarded_change.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/leftovers.h"
#include "core/replace_file.h"

namespace quarvell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 256U * 1024U;

std::atomic<std::shared_ptr<const ChangeSeam>> change_seam;
// Numbers the names files are moved aside to before their removal.
std::atomic<std::uint64_t> aside_sequence{0};

void at_seam(ChangeMoment moment, const fs::path& entry) {
  if (const auto seam = change_seam.load(); seam) (*seam)(moment, entry);
}

// `folder` below `root` as names to walk, or none when it is not below it.
std::optional<std::vector<std::string>> names_below(const fs::path& root, const fs::path& folder) {
  const fs::path inside = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (inside.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::path& part : inside) {
    const std::string name = part.native();
    if (name == "..") return std::nullopt;
    if (name == "." || name.empty()) continue;
    names.push_back(name);
  }
  return names;
}

int open_folder_at(int parent, const char* name) {
  return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the entry `name` in the folders `names` below the open root
// (`root_text` long) fits the file system's limits: 0, or ENAMETOOLONG for
// a name longer than a folder may hold or a path longer than the system
// takes. Checked before anything is made: a walk that failed half-way would
// leave the folders above the failure behind.
int check_limits(int root, std::size_t root_text, const std::vector<std::string>& names, const std::string& name) {
  const long name_max = ::fpathconf(root, _PC_NAME_MAX);
  const long path_max = ::fpathconf(root, _PC_PATH_MAX);
  std::size_t length = root_text + 1 + name.size();
  const auto too_long = [&](const std::string& part) {
    return name_max > 0 && part.size() > static_cast<std::size_t>(name_max);
  };
  if (too_long(name)) return ENAMETOOLONG;
  for (const std::string& part : names) {
    if (too_long(part)) return ENAMETOOLONG;
    length += part.size() + 1;
  }
  // PATH_MAX counts the terminating null byte.
  if (path_max > 0 && length + 1 > static_cast<std::size_t>(path_max)) return ENAMETOOLONG;
  return 0;
}

// Whether what stands at an entry now is what was stamped: nothing both
// times (whichever look-up error said so), or the same entry.
bool still(const FileStamp& now, const FileStamp& expected) {
  return (now.absent() && expected.absent()) || now == expected;
}

// Whether the entry the step moved aside is still the one it judged: the
// same file, mode, size and modification time. Its change time is not
// compared: the step's own rename may have moved it (the look just before
// the rename compared it).
bool unchanged_through_move(const FileStamp& now, const FileStamp& expected) {
  return !now.absent() && now.error == 0 && now.device == expected.device && now.inode == expected.inode &&
         now.mode == expected.mode && now.size == expected.size && now.mtime_ns == expected.mtime_ns;
}

bool is_file(const FileStamp& stamp, const struct stat& file) {
  return !stamp.absent() && stamp.device == file.st_dev && stamp.inode == file.st_ino;
}

// After an exchange found the entry's own file changed: it goes back to the
// entry, and the client's file back to `from_name`. Where a save renamed a
// file over the entry between the two exchanges (it replaced the client's
// file there), that later save is what the entry keeps: it goes back to
// the entry, and the earlier file it replaced is left at `from_name`, as
// such a rename would have left nothing of it. Where the entry was removed
// meanwhile, the user's file goes back where nothing stands.
void put_back(int from_folder, const char* from_name, const EntryFolder& folder, const struct stat& ours) {
  const char* name = folder.name().c_str();
  if (::renameat2(folder.fd(), name, from_folder, from_name, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) ::renameat2(from_folder, from_name, folder.fd(), name, RENAME_NOREPLACE);
    return;
  }
  if (is_file(stamp_at(from_folder, from_name), ours)) return;
  ::renameat2(folder.fd(), name, from_folder, from_name, RENAME_EXCHANGE);
}

// Puts `from_name` in `from_folder` (the client's complete file `ours`)
// at the entry unless the entry changed since it was stamped: 0, the errno
// of the rename, or -1 for a changed entry.
//
// Where a file stood, the two are exchanged, never renamed over: the
// entry's own file is then at `from_name`, where only a program that still
// holds it open can reach it, and is looked at there. A save that reached
// it (an append to it, or a file renamed over it, before the exchange) is
// seen, and it goes back (`put_back`); otherwise it is unlinked. So a save
// made before that look is never lost, and one made after it went to a
// file already replaced, as a save after a plain rename would. A file
// system that cannot exchange (EINVAL) has the look just before a plain
// rename; a folder at the entry is refused by that rename, as before.
constexpr int kChanged = -1;
int rename_checked(int from_folder, const char* from_name, const EntryFolder& folder, const fs::path& entry,
                   const FileStamp& expected, const struct stat& ours) {
  const char* name = folder.name().c_str();
  if (expected.absent()) {
    // Where nothing stood, the rename itself refuses whatever stands now.
    at_seam(ChangeMoment::BeforeChange, entry);
    if (::renameat2(from_folder, from_name, folder.fd(), name, RENAME_NOREPLACE) == 0) {
      at_seam(ChangeMoment::AfterChange, entry);
      return 0;
    }
    if (errno == EEXIST) return kChanged;
    // A file system that cannot do it: a look just before has to do.
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  // A change already seen costs no exchange.
  if (!still(folder.stamp(), expected)) return kChanged;
  at_seam(ChangeMoment::BeforeChange, entry);
  if (!expected.absent() && !S_ISDIR(expected.mode)) {
    if (::renameat2(from_folder, from_name, folder.fd(), name, RENAME_EXCHANGE) == 0) {
      at_seam(ChangeMoment::AfterChange, entry);
      if (!unchanged_through_move(stamp_at(from_folder, from_name), expected)) {
        put_back(from_folder, from_name, folder, ours);
        return kChanged;
      }
      // The placement stands; a displaced file that cannot go is left at
      // the caller's name, which the caller clears.
      ::unlinkat(from_folder, from_name, 0);
      return 0;
    }
    // Removed since the look: nothing to exchange with.
    if (errno == ENOENT && folder.stamp().absent()) return kChanged;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  if (::renameat(from_folder, from_name, folder.fd(), name) != 0) return errno;
  at_seam(ChangeMoment::AfterChange, entry);
  return 0;
}

// `placed`, the status of the file just renamed into the open folder, with
// the change time the rename gave it, taken while the file there is still
// the one written (same inode, size and modification time).
struct stat landed(const EntryFolder& folder, struct stat placed) {
  struct stat now {};
  if (::fstatat(folder.fd(), folder.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == placed.st_dev &&
      now.st_ino == placed.st_ino && now.st_size == placed.st_size &&
      nanoseconds(now.st_mtim) == nanoseconds(placed.st_mtim))
    placed.st_ctim = now.st_ctim;
  return placed;
}

std::unexpected<ChangeFailure> failure(int error) {
  if (error == kChanged) return std::unexpected(ChangeFailure{.changed = true});
  return std::unexpected(ChangeFailure{.error = error});
}

// Copies `from` into a part file beside the entry and renames it over the
// entry; only for a rename that cannot cross file systems.
std::expected<struct stat, ChangeFailure> copy_into_place(const HeldName& from, const fs::path& entry,
                                                          const EntryFolder& folder, mode_t mode,
                                                          const FileStamp& expected, const PlaceRequest& request) {
  const int in = ::openat(from.folder.fd(), from.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return failure(errno);
  note_run_place(entry.parent_path());
  const std::string part = part_file_path(entry.parent_path(), folder.name()).filename().native();
  const int out = open_new_file_at(folder.fd(), part, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return failure(error);
  }
  std::vector<char> buffer(kCopyBlock);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if ((error = write_fully(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) != 0) break;
  }
  if (error == 0 && ::fchmod(out, mode) != 0) error = errno;
  struct stat placed {};
  if (error == 0 && ::fstat(out, &placed) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  const bool refused = error == 0 && request.landing && !request.landing(placed);
  if (error == 0 && !refused) error = rename_checked(folder.fd(), part.c_str(), folder, entry, expected, placed);
  if (error != 0 || refused) {
    ::unlinkat(folder.fd(), part.c_str(), 0);
    if (refused) return std::unexpected(ChangeFailure{.refused = true});
    return failure(error);
  }
  return landed(folder, placed);
}

}  // namespace

struct HeldFolder::Descriptor {
  Descriptor(int held, fs::path named) : fd(held), path(std::move(named)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
  int fd;
  fs::path path;
};

std::expected<HeldFolder, int> HeldFolder::open(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return HeldFolder(std::make_shared<const Descriptor>(fd, folder));
}

int HeldFolder::fd() const { return held_ ? held_->fd : -1; }

const fs::path& HeldFolder::path() const {
  static const fs::path none;
  return held_ ? held_->path : none;
}

Judge::Judge(fs::path root) : root_(std::move(root)), join_(root_) {
  std::error_code ec;
  canonical_root_ = fs::canonical(root_, ec);
}

Result<EntryJoiner::Entry> Judge::entry(std::string_view path) const {
  const std::scoped_lock lock(mutex_);
  return join_.entry(path);
}

Result<Decision> Judge::decide(std::string_view path) const {
  auto entry = this->entry(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const FileStamp now = entry->stamp();
  return Decision(canonical_root_, std::move(entry->path), std::string(path), now);
}

Result<Decision> Judge::answered(std::string_view path, const FileStamp& asked) const {
  auto entry = this->entry(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return Decision(canonical_root_, std::move(entry->path), std::string(path), asked);
}

std::expected<EntryFolder, int> EntryFolder::open(const fs::path& root, const fs::path& entry,
                                                  FolderCreation creation) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.value());
  // The entry's folder as the joiner gave it: below the canonical root, or
  // (a root not yet in canonical form) below the root as given.
  if (names_below(canonical, entry.parent_path())) return open_below(canonical, entry, creation);
  if (!names_below(root, entry.parent_path())) return std::unexpected(EXDEV);
  const fs::path inside = entry.lexically_normal().lexically_relative(root.lexically_normal());
  return open_below(canonical, canonical / inside, creation);
}

std::expected<EntryFolder, int> EntryFolder::open_below(const fs::path& canonical, const fs::path& entry,
                                                        FolderCreation creation) {
  const std::string name = entry.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  const auto names = names_below(canonical, entry.parent_path());
  if (!names) return std::unexpected(EXDEV);
  // The root itself is the user's choice and may be reached through a link;
  // nothing below it is.
  fs::path folder = canonical;
  int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  if (creation == FolderCreation::Create) {
    if (const int error = check_limits(fd, canonical.native().size(), *names, name); error != 0) {
      ::close(fd);
      return std::unexpected(error);
    }
  }
  for (const std::string& part : *names) {
    int next = open_folder_at(fd, part.c_str());
    if (next < 0 && errno == ENOENT && creation == FolderCreation::Create) {
      if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
      }
      next = open_folder_at(fd, part.c_str());
    }
    const int error = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(error);
    fd = next;
    folder /= part;
  }
  return EntryFolder(HeldFolder(std::make_shared<const HeldFolder::Descriptor>(fd, std::move(folder))), name);
}

FileStamp EntryFolder::stamp() const { return stamp_at(fd(), name_.c_str()); }

std::expected<EntryFolder, int> EntryFolder::enter(std::string name) const {
  const int fd = open_folder_at(this->fd(), name_.c_str());
  if (fd < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
  return EntryFolder(HeldFolder(std::make_shared<const HeldFolder::Descriptor>(fd, folder_.path() / name_)),
                     std::move(name));
}

int make_folder(const fs::path& root, const fs::path& folder) {
  auto parent = EntryFolder::open(root, folder, FolderCreation::Create);
  if (!parent) return parent.error();
  if (::mkdirat(parent->fd(), parent->name().c_str(), 0777) != 0 && errno != EEXIST) return errno;
  const int made = open_folder_at(parent->fd(), parent->name().c_str());
  if (made < 0) return errno == ELOOP ? ENOTDIR : errno;
  ::close(made);
  return 0;
}

std::expected<struct stat, ChangeFailure> place_file(const Decision& decision, const HeldName& from,
                                                     const PlaceRequest& request) {
  const fs::path& entry = decision.entry();
  auto folder = EntryFolder::open_below(decision.root(), entry, request.folders);
  if (!folder) return std::unexpected(ChangeFailure{.folder = true, .error = folder.error()});
  struct stat written {};
  const int from_folder = from.folder.fd();
  const char* from_name = from.name.c_str();
  if (::fstatat(from_folder, from_name, &written, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  // The client's own complete file, never a link to one elsewhere.
  if (!S_ISREG(written.st_mode)) return failure(EINVAL);
  mode_t mode = written.st_mode & 07777;
  if (request.mode) {
    // Where nothing was judged to stand, a file made since is refused by
    // the rename: its bits are never taken.
    struct stat existing {};
    const bool regular = !decision.stamp().absent() &&
                         ::fstatat(folder->fd(), folder->name().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(existing.st_mode);
    mode = request.mode(regular ? &existing : nullptr, written) & 07777;
    if (::fchmodat(from_folder, from_name, mode, 0) != 0) return failure(errno);
  }
  // A rename keeps the size and the modification time: what the baseline
  // records is the file as it was written, with its bits as set (the
  // change time is taken once it has landed).
  struct stat placed = written;
  placed.st_mode = (written.st_mode & ~mode_t{07777}) | mode;
  if (request.landing && !request.landing(placed)) return std::unexpected(ChangeFailure{.refused = true});
  // Where the rename cannot cross to the entry's file system, the copy is
  // what lands, and is noted in its turn.
  const int renamed = rename_checked(from_folder, from_name, *folder, entry, decision.stamp(), written);
  if (renamed == 0) return landed(*folder, placed);
  if (renamed != EXDEV) return failure(renamed);
  return copy_into_place(from, entry, *folder, mode, decision.stamp(), request);
}

std::expected<void, ChangeFailure> remove_file(const Decision& decision) {
  auto folder = EntryFolder::open_below(decision.root(), decision.entry());
  if (!folder) {
    // No folder on the way: nothing stands at the entry, as decided.
    if (decision.stamp().absent() && (folder.error() == ENOENT || folder.error() == ENOTDIR)) return {};
    return std::unexpected(ChangeFailure{.folder = true, .error = folder.error()});
  }
  const FileStamp now = folder->stamp();
  if (!still(now, decision.stamp())) return failure(kChanged);
  if (now.absent()) return {};
  const int fd = folder->fd();
  const char* name = folder->name().c_str();
  at_seam(ChangeMoment::BeforeChange, decision.entry());
  // The file is first moved aside to a part file's name of this run in its
  // folder, where only a program that still holds it open can reach it,
  // and looked at there: unlinked if it is still the file judged, put back
  // otherwise (as `rename_checked` does for a placement). A folder is
  // refused by the unlink, as before; a file system that cannot rename
  // without replacing (EINVAL) has the look just before the unlink.
  if (!S_ISDIR(now.mode)) {
    const fs::path& entry = decision.entry();
    note_run_place(entry.parent_path());
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string aside =
          part_file_path(entry.parent_path(), folder->name(), aside_sequence.fetch_add(1)).filename().native();
      if (::renameat2(fd, name, fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) continue;  // a name taken already: the next one
        if (errno == ENOENT) return failure(kChanged);  // gone since the look
        if (errno == EINVAL || errno == ENOSYS) break;
        return failure(errno);
      }
      at_seam(ChangeMoment::AfterChange, entry);
      if (unchanged_through_move(stamp_at(fd, aside.c_str()), decision.stamp())) {
        if (::unlinkat(fd, aside.c_str(), 0) == 0) return {};
        const int error = errno;
        ::renameat2(fd, aside.c_str(), fd, name, RENAME_NOREPLACE);
        return failure(error);
      }
      // Saved since the judging: it goes back. Where a file was made at
      // the entry since the move (a save renamed there), that later save
      // stays, and the earlier file goes, as that rename would have
      // replaced it.
      if (::renameat2(fd, aside.c_str(), fd, name, RENAME_NOREPLACE) != 0 && errno == EEXIST)
        ::unlinkat(fd, aside.c_str(), 0);
      return failure(kChanged);
    }
  }
  if (::unlinkat(fd, name, 0) != 0) return failure(errno);
  at_seam(ChangeMoment::AfterChange, decision.entry());
  return {};
}

void set_change_seam(ChangeSeam seam) {
  change_seam.store(seam ? std::make_shared<const ChangeSeam>(std::move(seam)) : nullptr);
}

int rename_entry(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto source = EntryFolder::open(root, from);
  if (!source) return source.error();
  auto destination = EntryFolder::open(root, to);
  if (!destination) return destination.error();
  return ::renameat(source->fd(), source->name().c_str(), destination->fd(), destination->name().c_str()) == 0 ? 0
                                                                                                               : errno;
}

int link_entry(const fs::path& root, const fs::path& existing, const fs::path& name) {
  auto source = EntryFolder::open(root, existing);
  if (!source) return source.error();
  auto destination = EntryFolder::open(root, name);
  if (!destination) return destination.error();
  return ::linkat(source->fd(), source->name().c_str(), destination->fd(), destination->name().c_str(), 0) == 0
             ? 0
             : errno;
}

int unlink_entry(const fs::path& root, const fs::path& entry) {
  auto folder = EntryFolder::open(root, entry);
  if (!folder) return folder.error();
  return ::unlinkat(folder->fd(), folder->name().c_str(), 0) == 0 ? 0 : errno;
}

std::vector<fs::path> remove_empty_folders(const fs::path& root, const fs::path& entry) {
  std::vector<fs::path> removed;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  for (fs::path folder = entry.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    auto below = names_below(canonical, folder);
    if (!below) below = names_below(root, folder);
    if (!below || below->empty()) break;  // the root itself, or not below it
    auto parent = EntryFolder::open(root, folder);
    if (!parent || ::unlinkat(parent->fd(), parent->name().c_str(), AT_REMOVEDIR) != 0) break;
    removed.push_back(folder);
  }
  return removed;
}

}  // namespace quarvell
