#include "files/snapshots.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>

#include "core/content_hash.h"
#include "core/file_stamp.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "core/try.h"
#include "files/state_file.h"

namespace quarvell::files {

// One line of the journal: a baseline the client wrote or took (`set`,
// revision below 1: the recorded one kept; without a content hash, the
// recorded one kept while the file is the one it was taken of), a verdict
// reached by reading the file (`now` replaces the entry while it is still
// `was`), a file about to be renamed into place (`landing`: its baseline
// holds only while the file at the path is that one, same inode, size and
// time), or a baseline forgotten (`forget`).
struct JournalLine {
  std::string path;
  std::optional<FileSnapshot> set;
  std::optional<FileSnapshot> was;
  std::optional<FileSnapshot> now;
  std::optional<FileSnapshot> landing;
  bool forget = false;

  static JournalLine setting(std::string path, FileSnapshot baseline) {
    JournalLine line;
    line.path = std::move(path);
    line.set = std::move(baseline);
    return line;
  }
  // `now` in place of `was`, only while the recorded baseline is still `was`.
  static JournalLine replacing(std::string path, FileSnapshot was, FileSnapshot now) {
    JournalLine line;
    line.path = std::move(path);
    line.was = std::move(was);
    line.now = std::move(now);
    return line;
  }
  static JournalLine noting(std::string path, FileSnapshot baseline) {
    JournalLine line;
    line.path = std::move(path);
    line.landing = std::move(baseline);
    return line;
  }
  static JournalLine forgetting(std::string path) {
    JournalLine line;
    line.path = std::move(path);
    line.forget = true;
    return line;
  }
};

}  // namespace quarvell::files

namespace quarvell::records {
template <>
struct RecordDef<files::FileSnapshots> {
  static constexpr std::string_view name = "FileSnapshots";
  static auto fields() { return std::tuple{field("files", &files::FileSnapshots::files)}; }
};
template <>
struct RecordDef<files::JournalLine> {
  static constexpr std::string_view name = "JournalLine";
  static auto fields() {
    using T = files::JournalLine;
    return std::tuple{field("path", &T::path), field("set", &T::set), field("was", &T::was), field("now", &T::now),
                      field("landing", &T::landing), omitted_at_default("forget", &T::forget, false)};
  }
};
}  // namespace quarvell::records

namespace quarvell::files {

namespace fs = std::filesystem;

std::timed_mutex& snapshot_lock() {
  static std::timed_mutex lock;
  return lock;
}

namespace {

// Whole milliseconds since the epoch, rounded down; 0 before the epoch.
std::int64_t mtime_ms_of_ns(std::int64_t mtime_ns) { return mtime_ns < 0 ? 0 : mtime_ns / 1'000'000; }

}  // namespace

std::int64_t mtime_ms_of(const struct stat& status) { return mtime_ms_of_ns(nanoseconds(status.st_mtim)); }

namespace {

// The modification time of a baseline of committed bytes the disk was
// never seen to hold (record_unread_committed_files): below any time
// mtime_ms_of gives, so no file matches it.
constexpr std::int64_t kNeverOnDisk = -1;

}  // namespace

std::string snapshots_json(const FileSnapshots& store) { return records::to_json(store); }

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

fs::path folding_journal_path(const fs::path& root) {
  fs::path path = snapshots_journal_path(root);
  path += ".folding";
  return path;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A regular file of ours opened for reading, never through a link nor
// blocking on a planted pipe; -1 otherwise.
int open_to_read(const fs::path& file) {
  struct stat status {};
  const auto opened = open_regular_file(file, status, LinkAtPath::Refuse);
  return opened ? *opened : -1;
}

// A file read in pieces: a window of the text not yet taken, refilled as
// the cursor moves, never the whole file.
class Pieces {
 public:
  // Pieces of at most kReadPiece, no larger than a file of `fd`'s size needs.
  explicit Pieces(int fd) : fd_(fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size >= 0)
      piece_ = std::clamp(static_cast<std::size_t>(status.st_size) + 1, std::size_t{4096}, kReadPiece);
  }
  // At least `wanted` bytes past the cursor, or all that is left; false on
  // a read error.
  bool ensure(std::size_t wanted) {
    while (!ended_ && text_.size() - at_ < wanted) {
      text_.erase(0, at_);
      at_ = 0;
      const std::size_t had = text_.size();
      const std::size_t piece = std::max(piece_, wanted);
      text_.resize(had + piece);
      const ssize_t got = ::read(fd_, text_.data() + had, piece);
      text_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && errno != EINTR) return false;
      if (got == 0) ended_ = true;
    }
    return true;
  }
  std::string_view rest() const { return std::string_view(text_).substr(at_); }
  void take(std::size_t bytes) { at_ += bytes; }
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::size_t piece_ = kReadPiece;
  std::string text_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

bool white(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The store as compact JSON, read as a stream with the pull reader: each
// step reads one member from a window of kMaxSnapshotEntryBytes. None when
// it is missing or cannot be read as one (a member, or a run of white
// space, larger than the window included).
std::optional<FileSnapshots> read_store(const fs::path& file) {
  const Descriptor fd(open_to_read(file));
  if (fd.get() < 0) return std::nullopt;
  Pieces in(fd.get());
  // Runs `read` on the window and moves past what it took. A step that
  // took the whole window of a file that goes on may have stopped inside
  // a number: refused.
  auto step = [&](auto&& read) {
    if (!in.ensure(kMaxSnapshotEntryBytes)) return false;
    const std::string_view window = in.rest().substr(0, kMaxSnapshotEntryBytes);
    const bool to_the_end = in.ended() && window.size() == in.rest().size();
    records::JsonReader reader(window);
    if (!read(reader)) return false;
    const auto taken = static_cast<std::size_t>(reader.pos() - window.data());
    if (taken == window.size() && !to_the_end) return false;
    in.take(taken);
    return true;
  };
  auto open_object = [](records::JsonReader& r) { return r.peek() == '{' && r.begin_object(); };
  FileSnapshots store;
  if (!step(open_object)) return std::nullopt;
  bool first = true;
  bool seen_files = false;
  for (;;) {
    int more = 0;
    bool is_files = false;
    if (!step([&](records::JsonReader& r) {
          std::string scratch;
          std::string_view key;
          more = r.next_key(key, scratch, first);
          is_files = key == "files";
          return more >= 0;
        }))
      return std::nullopt;
    if (more == 0) break;
    if (!is_files) {
      if (!step([](records::JsonReader& r) { return r.skip_value(); })) return std::nullopt;
      continue;
    }
    if (seen_files || !step(open_object)) return std::nullopt;
    seen_files = true;
    bool first_entry = true;
    for (int entry = 1; entry == 1;) {
      if (!step([&](records::JsonReader& r) {
            std::string scratch;
            std::string_view path;
            entry = r.next_key(path, scratch, first_entry);
            if (entry <= 0) return entry == 0;
            FileSnapshot baseline;
            if (!records::Codec<FileSnapshot>::read(r, baseline)) return false;
            // Written in key order: each entry goes at the end.
            if (store.files.empty() || std::prev(store.files.end())->first < path)
              store.files.emplace_hint(store.files.end(), std::string(path), std::move(baseline));
            else
              store.files.insert_or_assign(std::string(path), std::move(baseline));
            return true;
          }))
        return std::nullopt;
    }
  }
  // Only white space may follow, no more of it than a window holds (the
  // client writes none; more would only cost its reading).
  if (!seen_files || !in.ensure(kMaxSnapshotEntryBytes + 1) || !in.ended() || !white(in.rest())) return std::nullopt;
  return store;
}

// A new baseline of a file at `given`'s size and times, whose content hash
// is `given`'s (empty: not known). The revision when 1 or more, else the
// recorded one stays.
void record_baseline(FileSnapshot& entry, const FileSnapshot& given) {
  entry.xxh64 = given.xxh64;
  entry.size = given.size;
  entry.mtime_ms = given.mtime_ms;
  entry.ctime_ns = given.ctime_ns;
  entry.inode = given.inode;
  entry.edited_ctime_ns = 0;
  entry.edited_inode = 0;
  if (given.revision >= 1) entry.revision = given.revision;
}

FileSnapshot baseline_of(const struct stat& status, std::int32_t revision) {
  FileSnapshot baseline;
  baseline.size = static_cast<std::uint64_t>(status.st_size);
  baseline.mtime_ms = mtime_ms_of(status);
  baseline.ctime_ns = nanoseconds(status.st_ctim);
  baseline.inode = static_cast<std::uint64_t>(status.st_ino);
  baseline.revision = revision;
  return baseline;
}

FileSnapshot baseline_of(const FileStamp& stamp, std::int32_t revision) {
  FileSnapshot baseline;
  baseline.size = static_cast<std::uint64_t>(stamp.size);
  baseline.mtime_ms = mtime_ms_of_ns(stamp.mtime_ns);
  baseline.ctime_ns = stamp.ctime_ns;
  baseline.inode = static_cast<std::uint64_t>(stamp.inode);
  baseline.revision = revision;
  return baseline;
}

// Whether `baseline` describes the file `stamp` stamped.
bool describes(const FileSnapshot& baseline, const FileStamp& stamp) {
  return stamp.error == 0 && S_ISREG(stamp.mode) && baseline.size == static_cast<std::uint64_t>(stamp.size) &&
         baseline.mtime_ms == mtime_ms_of_ns(stamp.mtime_ns) && baseline.ctime_ns == stamp.ctime_ns &&
         baseline.inode == static_cast<std::uint64_t>(stamp.inode);
}

// `file`: where the line's path is in the workspace (only a `landing` line
// looks at it).
void apply(FileSnapshots& store, JournalLine line, const fs::path& file) {
  if (line.forget) {
    store.files.erase(line.path);
  } else if (line.set) {
    record_baseline(store.files[line.path], *line.set);
  } else if (line.landing) {
    // Only a rename that happened: the file there is the one written.
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_ino) == line.landing->inode &&
        static_cast<std::uint64_t>(status.st_size) == line.landing->size &&
        mtime_ms_of(status) == line.landing->mtime_ms)
      record_baseline(store.files[line.path], *line.landing);
  } else if (line.was && line.now) {
    const auto found = store.files.find(line.path);
    if (found != store.files.end() && found->second == *line.was) found->second = std::move(*line.now);
  }
}

// What a name stands for (its device and inode), or nothing.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool present = false;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino, true}; }

Identity identity_at(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? identity_of(status) : Identity{};
}

// Applies each whole line of the journal at `file` to the store, in order.
// A line that does not read as one, names a path outside the workspace or
// is longer than an entry can be is skipped; so is a last line without its
// end (a writer killed in the middle of it). What was read: the file
// opened, or nothing.
Identity apply_journal(const fs::path& file, const SafeJoiner& join, FileSnapshots& store) {
  const Descriptor fd(open_to_read(file));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) return {};
  // Each folder made canonical once for the whole journal: a sync's fold
  // reads a landing line per file it placed, and resolving each path whole
  // walked every folder from the root again for each of them.
  EntryJoiner folders(join);
  Pieces in(fd.get());
  bool skipping = false;  // the rest of a line too long to read
  for (;;) {
    if (!in.ensure(kMaxSnapshotEntryBytes + 1)) break;
    const std::string_view rest = in.rest();
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      if (in.ended()) break;
      in.take(rest.size());
      skipping = true;
      continue;
    }
    in.take(end + 1);
    if (std::exchange(skipping, false) || end == 0 || end > kMaxSnapshotEntryBytes) continue;
    auto line = records::read_json<JournalLine>(rest.substr(0, end));
    if (!line) continue;
    // Only a line that looks at its file resolves the path on the disk: a
    // journal of many lines would otherwise cost a walk of each file's
    // folders at every read of the baselines.
    if (!line->landing) {
      if (lexically_content(line->path)) apply(store, std::move(*line), {});
      continue;
    }
    auto joined = folders.content(line->path);
    if (!joined) continue;
    apply(store, std::move(*line), joined->path);
  }
  return identity_of(status);
}

// The store, then the journal set aside by an update that has not folded
// it yet, then the journal (`journal_read`: the one it read).
FileSnapshots read_with_journal(const fs::path& root, Identity& journal_read) {
  FileSnapshots store = read_store(snapshots_file_path(root)).value_or(FileSnapshots{});
  const SafeJoiner join(root);
  apply_journal(folding_journal_path(root), join, store);
  journal_read = apply_journal(snapshots_journal_path(root), join, store);
  return store;
}

// Waits, at most `wait`, for a lock of the journal open at `fd`.
bool lock_journal(int fd, int kind, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, kind | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// `open`: the status of a descriptor opened on `path`.
bool same_file(const struct stat& open, const fs::path& path) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

AppError journal_refused(const fs::path& journal, int error) {
  return file_error_text(log_escape(journal) + " cannot be written: " + file_error(error).detail);
}

// The journal opened to append to, holding its appenders' shared lock:
// appenders never wait for each other, and an update, which takes the lock
// alone only to move the journal aside for folding, waits until it is let
// go. The reason when no line can be written there; a lock is waited for
// at most `wait`.
Result<int> open_journal_to_append(const fs::path& root, std::chrono::milliseconds wait) {
  if (auto folder = open_state_folder(root, FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  const fs::path journal = snapshots_journal_path(root);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Descriptor fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      const int error = fd.get() < 0 ? errno : EINVAL;
      // Something other than a file stands at the name (a link a copied
      // folder brought, a pipe, a folder): it is never written through, and
      // left there it would keep every file written from getting its
      // baseline. It is kept beside, and the journal begins afresh.
      struct stat found {};
      if (::lstat(journal.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        if (auto aside = set_aside_state_file(journal); aside) {
          files_log().warn("{} is not a file; it is kept beside as unreadable and begun afresh", log_escape(journal));
          continue;
        }
      }
      return std::unexpected(journal_refused(journal, error));
    }
    if (status.st_nlink > 1) {
      // Another name shares the journal's file (a hard link a copied or
      // unpacked folder brought, to a file of the user's or one elsewhere):
      // an append would change that file too. The lines it holds are still
      // read, as a journal set aside for folding, and a new journal begins.
      if (!lock_journal(fd.get(), LOCK_EX, wait)) return std::unexpected(workspace_busy());
      if (!same_file(status, journal)) continue;
      if (::renameat2(AT_FDCWD, journal.c_str(), AT_FDCWD, folding_journal_path(root).c_str(), RENAME_NOREPLACE) == 0)
        continue;
      const int error = errno;
      if (error == EEXIST) {
        // A journal set aside before is still there: folded first, which
        // also sets this one aside and folds it.
        fd.reset();
        QUARVELL_TRY_VOID(fold_snapshot_journal(root));
        continue;
      }
      files_log().warn("recording baselines: {} shares its file with another name and cannot be set aside: {}",
                       log_escape(journal), log_escape(file_error(error).detail));
      return std::unexpected(journal_refused(journal, error));
    }
    if (!lock_journal(fd.get(), LOCK_SH, wait)) return std::unexpected(workspace_busy());
    if (!same_file(status, journal)) continue;
    return fd.release();
  }
  return std::unexpected(workspace_busy());
}

// The step named in the log when a baseline's path leaves the workspace:
// the label the log has always used for it, which people search logs by.
constexpr std::string_view kRecordingStep = "snapshot_files_with_revisions";

// Whether `path` is in the workspace; one that leaves it is logged as
// `step`'s.
bool recordable(const SafeJoiner& join, const std::string& path, std::string_view step) {
  auto joined = join(path);
  if (joined) return true;
  files_log().warn("{}: skipping unsafe path {}: {}", step, log_escape(path), log_escape(error_message(joined.error())));
  return false;
}

// Appends whole lines to the journal in one go, opened for this alone and
// folded as it is let go when large: a fold the locks hold off is no
// failure to record, and is left to the next command.
Result<void> append_to_journal(const fs::path& root, std::string_view lines,
                               JournalWait wait = JournalWait::Usual) {
  BaselineJournal journal(root, wait);
  return journal.append(lines);
}

// Appends by an update that holds the store's locks, and so never folds:
// the fold would take those locks again.
Result<void> append_under_store_lock(const fs::path& root, std::string_view lines) {
  auto opened = open_journal_to_append(root, state_lock_wait());
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Descriptor fd(*opened);
  // Begun on a line of its own: a line a killed writer left torn ends there.
  if (const int error = write_fully(fd.get(), "\n" + std::string(lines)); error != 0)
    return std::unexpected(journal_refused(snapshots_journal_path(root), error));
  return {};
}

void append_line(std::string& lines, const JournalLine& line) {
  lines += records::to_json(line);
  lines += '\n';
}

bool write_store(const fs::path& root, const FileSnapshots& store) {
  const fs::path target = snapshots_file_path(root);
  const auto written = replace_state_file(target, snapshots_json(store));
  if (!written) {
    files_log().warn(
        "save_snapshots: failed to write {}: {} - workspace state will lag and modified-detection may misfire on "
        "next session",
        log_escape(target.native()), log_escape(written.error().detail));
  }
  return written.has_value();
}

enum class Aside : std::uint8_t { Moved, Nothing, Held };

// Moves the journal aside for folding: Nothing when there is none, it is
// empty, or `.quarvell` is no folder of its own; Held when an appender
// holds it (a command under way keeps it for its whole run) or it cannot
// be moved. Never waits.
Aside move_journal_aside(const fs::path& root) {
  // Never in a folder that a link at `.quarvell` names.
  if (!open_state_folder(root, FolderCreation::Existing)) return Aside::Nothing;
  const fs::path journal = snapshots_journal_path(root);
  const Descriptor fd(open_to_read(journal));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || status.st_size == 0) return Aside::Nothing;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !same_file(status, journal)) return Aside::Held;
  return ::rename(journal.c_str(), folding_journal_path(root).c_str()) == 0 ? Aside::Moved : Aside::Held;
}

// The store to change and save back, with the journal folded into it and
// saved first (so that a kill between the save and the removal of the
// folded journal only replays lines the store already holds); none when
// one stands there that could not be read and could not be set aside
// either. Under the locks. `journal_held`: a journal is left that an
// appender holds, whose lines go on counting over the store: a change made
// to the store alone could be undone by an older line there, so it is to
// be appended as lines of its own.
struct Editable {
  FileSnapshots store;
  bool journal_held = false;
};
std::optional<Editable> load_snapshots_to_edit(const fs::path& root) {
  const fs::path file = snapshots_file_path(root);
  std::optional<FileSnapshots> store = read_store(file);
  if (!store) {
    if (!clear_unread_state_file(file)) return std::nullopt;
    store.emplace();
  }
  Editable out{std::move(*store)};
  const fs::path folding = folding_journal_path(root);
  const SafeJoiner join(root);
  // A journal set aside by a killed update, then the present one.
  for (int round = 0; round < 2; ++round) {
    struct stat status {};
    if (::lstat(folding.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      // Something other than a file at the name (a folder an archive or a
      // hand left) holds no lines and cannot be unlinked: left there, it
      // would hold every fold off for good. Kept beside, as the journal's
      // own name is.
      if (auto aside = set_aside_state_file(folding); !aside) {
        files_log().warn("{} is not a file and cannot be set aside: {}", log_escape(folding),
                         log_escape(aside.error().detail));
        out.journal_held = true;
        break;
      }
      files_log().warn("{} is not a file; it is kept beside as unreadable", log_escape(folding));
    }
    if (::lstat(folding.c_str(), &status) != 0) {
      const Aside aside = move_journal_aside(root);
      out.journal_held = aside == Aside::Held;
      if (aside != Aside::Moved) break;
    }
    apply_journal(folding, join, out.store);
    if (!write_store(root, out.store)) {
      out.journal_held = true;
      break;
    }
    ::unlink(folding.c_str());
  }
  out.store.root = root;
  return out;
}

// The baseline of bytes the client wrote, from their status as it put them
// in place (the change time its placement gave them included): never a
// look at the disk afterwards, which would adopt an edit made since whose
// size and modification time match.
FileSnapshot written_baseline(std::int32_t revision, const struct stat& status, const std::string& content_hash) {
  FileSnapshot baseline = baseline_of(status, revision);
  baseline.xxh64 = content_hash;
  return baseline;
}

std::string written_lines(const SafeJoiner& join, const std::vector<WrittenBaseline>& files) {
  std::string lines;
  for (const WrittenBaseline& file : files) {
    if (!recordable(join, file.path, kRecordingStep)) continue;
    append_line(lines, JournalLine::setting(file.path, written_baseline(file.revision, file.status, file.content_hash)));
  }
  return lines;
}

// The journal is folded into the store when a command that wrote to it
// ends and it has grown past this, and past a quarter of the store: every
// read of the baselines applies it line by line, while a fold writes the
// whole store.
constexpr off_t kFoldJournalBytes = off_t{64} << 10;

std::chrono::milliseconds wait_of(JournalWait wait) {
  return wait == JournalWait::None ? std::chrono::milliseconds(0) : state_lock_wait();
}

// Whether another appender holds the journal (a command under way, which
// folds it at its own end): a fold now would read the store for nothing.
bool journal_held_elsewhere(const fs::path& root) {
  const Descriptor fd(open_to_read(snapshots_journal_path(root)));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

// Whether a holder that let the journal go at `size` folds it: a journal
// set aside by a fold killed half-way is read at every look until it is
// folded, whatever its size; the journal itself once it passes
// kFoldJournalBytes and a quarter of the store.
bool fold_due(const fs::path& root, off_t size) {
  struct stat found {};
  if (::lstat(folding_journal_path(root).c_str(), &found) == 0) return true;
  if (size < kFoldJournalBytes) return false;
  const off_t store_size = ::lstat(snapshots_file_path(root).c_str(), &found) == 0 ? found.st_size : 0;
  return size >= store_size / 4 && !journal_held_elsewhere(root);
}

Result<void> fold_journal(const fs::path& root, std::chrono::milliseconds wait) {
  // Nothing to fold: the store is not read, nor the locks taken.
  struct stat journal {};
  struct stat folding {};
  if ((::lstat(snapshots_journal_path(root).c_str(), &journal) != 0 || journal.st_size == 0) &&
      ::lstat(folding_journal_path(root).c_str(), &folding) != 0)
    return {};
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(snapshot_lock(), state_folder(root), wait));
  load_snapshots_to_edit(root);
  return {};
}

// A journal that a fold killed half-way left set aside is read at every
// look until it is folded: the look finishes that fold itself, under the
// fold's own locks, when both are free now. It never waits for them: a
// look made while an update (another thread's, another program's) holds
// them, or while a command of its own holds the state folder's lock, reads
// the journal where it is and leaves the fold to a later look.
void finish_left_fold(const fs::path& root) {
  struct stat left {};
  if (::lstat(folding_journal_path(root).c_str(), &left) != 0 || !S_ISREG(left.st_mode)) return;
  if (auto folded = fold_journal(root, std::chrono::milliseconds(0)); !folded)
    files_log().debug("the baselines' journal set aside in {} is left to a later look: {}", log_escape(root),
                      log_escape(error_message(folded.error())));
}

}  // namespace

FileSnapshots load_snapshots(const fs::path& root) {
  finish_left_fold(root);
  // An update may fold the journal into the store while it is read: read
  // again when the store was replaced, or the journal moved aside, meanwhile.
  const fs::path file = snapshots_file_path(root);
  const fs::path journal = snapshots_journal_path(root);
  FileSnapshots store;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const FileStamp before = stamp_of(file);
    const Identity journal_before = identity_at(journal);
    Identity journal_read;
    store = read_with_journal(root, journal_read);
    if (stamp_of(file) == before && journal_read == journal_before) break;
  }
  store.root = root;
  return store;
}

void save_snapshots(const fs::path& root, const FileSnapshots& store) { write_store(root, store); }

Result<void> fold_snapshot_journal(const fs::path& root) { return fold_journal(root, state_lock_wait()); }

BaselineJournal::BaselineJournal(fs::path root, JournalWait wait) : root_(std::move(root)), wait_(wait) {}

BaselineJournal::~BaselineJournal() {
  try {
    if (auto ended = end(); !ended)
      files_log().debug("the baselines' journal in {} is left to the next command to fold: {}", log_escape(root_),
                        log_escape(error_message(ended.error())));
  } catch (const std::exception& failure) {
    files_log().warn("letting the baselines' journal go: {}", failure.what());
  }
}

Result<void> BaselineJournal::append(std::string_view lines) {
  if (lines.empty()) return {};
  std::scoped_lock lock(mutex_);
  if (refused_) return std::unexpected(*refused_);
  if (fd_ < 0) {
    auto opened = open_journal_to_append(root_, wait_of(wait_));
    if (!opened) {
      // Kept for the rest of the command: a journal held by another
      // program costs it one wait, not one per file.
      files_log().warn("recording baselines in {}: {}", log_escape(root_), log_escape(error_message(opened.error())));
      refused_ = opened.error();
      return std::unexpected(opened.error());
    }
    fd_ = *opened;
  }
  // Begun on a line of its own after a line that may be torn: one a killed
  // writer left, or one of ours that failed half-way.
  const int error = torn_ ? write_fully(fd_, "\n" + std::string(lines)) : write_fully(fd_, lines);
  torn_ = error != 0;
  if (error != 0) return std::unexpected(journal_refused(snapshots_journal_path(root_), error));
  return {};
}

// The decision's path was judged, and the status is the file's own: no
// join and no look at the disk.
Result<void> BaselineJournal::landing(const Decision& target, std::int32_t revision, const struct stat& written,
                                      const std::string& content_hash) {
  FileSnapshot baseline = written_baseline(revision, written, content_hash);
  // The rename moves the change time: until the file's own line follows,
  // it is judged by its content (modified_since_baseline).
  baseline.ctime_ns = 0;
  std::string line;
  append_line(line, JournalLine::noting(target.path(), std::move(baseline)));
  return append(line);
}

Result<void> BaselineJournal::landed(const Decision& target, std::int32_t revision, const struct stat& placed,
                                     const std::string& content_hash) {
  std::string line;
  append_line(line, JournalLine::setting(target.path(), written_baseline(revision, placed, content_hash)));
  return append(line);
}

Result<void> BaselineJournal::end() {
  off_t size = 0;
  {
    std::scoped_lock lock(mutex_);
    if (fd_ < 0) return {};
    struct stat status {};
    if (::fstat(fd_, &status) == 0) size = status.st_size;
    ::close(fd_);
    fd_ = -1;
    refused_ = AppError::make(ErrorKind::FileError, "the baselines' journal was let go");
  }
  if (!fold_due(root_, size)) return {};
  return fold_journal(root_, wait_of(wait_));
}

Result<void> record_written_files(const fs::path& root, const std::vector<WrittenBaseline>& files) {
  return append_to_journal(root, written_lines(SafeJoiner(root), files));
}

Result<void> record_uploaded_files(const fs::path& root, const std::vector<UploadedContent>& files) {
  const SafeJoiner join(root);
  std::string lines;
  for (const UploadedContent& file : files) {
    if (!recordable(join, file.path, kRecordingStep)) continue;
    FileSnapshot baseline = baseline_of(file.read.stamp(), file.revision);
    baseline.xxh64 = file.content_hash;
    append_line(lines, JournalLine::setting(file.path, std::move(baseline)));
  }
  return append_to_journal(root, lines);
}

Result<void> record_unread_committed_files(const fs::path& root, const std::vector<UnreadCommitted>& files) {
  const SafeJoiner join(root);
  std::string lines;
  for (const UnreadCommitted& file : files) {
    if (file.revision < 1 || !recordable(join, file.path, kRecordingStep)) continue;
    FileSnapshot baseline;
    baseline.size = file.size;
    baseline.mtime_ms = kNeverOnDisk;
    baseline.revision = file.revision;
    append_line(lines, JournalLine::setting(file.path, std::move(baseline)));
  }
  return append_to_journal(root, lines);
}

Result<void> record_server_matched_files(const fs::path& root, const std::vector<ServerMatchedContent>& files) {
  std::vector<UploadedContent> read;
  read.reserve(files.size());
  for (const ServerMatchedContent& file : files) read.push_back(file.content());
  return record_uploaded_files(root, read);
}

Result<void> carry_baselines_over(const fs::path& root, const FileSnapshots& judged,
                                  const std::vector<ModeChange>& changes) {
  std::string lines;
  for (const ModeChange& change : changes) {
    const auto found = judged.files.find(change.path);
    if (found == judged.files.end() || change.before == change.after) continue;
    const FileSnapshot& was = found->second;
    if (was.ctime_ns == 0 || was.inode == 0 || !describes(was, change.before)) continue;
    FileSnapshot now = was;
    now.ctime_ns = change.after.ctime_ns;
    now.edited_ctime_ns = 0;
    now.edited_inode = 0;
    append_line(lines, JournalLine::replacing(change.path, was, std::move(now)));
  }
  return append_to_journal(root, lines);
}

std::int32_t snapshot_revision(const FileSnapshots& store, std::string_view path) {
  const auto found = store.files.find(std::string(path));
  return found == store.files.end() ? 0 : found->second.revision;
}

bool is_locally_modified(const fs::path& root, std::string_view path, const FileSnapshots& store) {
  const fs::path file = root / fs::path(std::string(path));
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  return modified_since_baseline(store, path, file, status);
}

std::function<bool(std::string_view path)> has_baseline_test(const fs::path& root) {
  struct Store {
    std::once_flag read;
    FileSnapshots snapshots;
  };
  auto store = std::make_shared<Store>();
  return [root, store](std::string_view path) {
    std::call_once(store->read, [&] { store->snapshots = load_snapshots(root); });
    return store->snapshots.files.contains(std::string(path));
  };
}

BaselineMatch match_baseline(const FileSnapshot* baseline, const struct stat& status) {
  if (baseline == nullptr || baseline->mtime_ms == kNeverOnDisk) return BaselineMatch::Edited;
  if (baseline->size != static_cast<std::uint64_t>(status.st_size)) return BaselineMatch::Edited;
  const std::int64_t ctime_ns = nanoseconds(status.st_ctim);
  const auto inode = static_cast<std::uint64_t>(status.st_ino);
  // A tool that puts the modification time back cannot put back the
  // change time, nor keep the inode of a file it replaced.
  const bool same_file =
      (baseline->ctime_ns == 0 || baseline->ctime_ns == ctime_ns) && (baseline->inode == 0 || baseline->inode == inode);
  // Noted just before the rename that put the file in place, its own line
  // never written (a kill in between): the change time the rename gave it
  // is not known, so an edit whose time was put back would pass on size
  // and times. Its content decides, and the verdict completes it.
  const bool unfinished = baseline->ctime_ns == 0 && !baseline->xxh64.empty();
  if (!unfinished && baseline->mtime_ms == mtime_ms_of(status) && same_file) return BaselineMatch::Same;
  // Rewritten at the same size: the content decides, when it is known.
  if (baseline->xxh64.empty() || !S_ISREG(status.st_mode)) return BaselineMatch::Edited;
  if (baseline->edited_ctime_ns == ctime_ns && baseline->edited_inode == inode) return BaselineMatch::Edited;
  return BaselineMatch::ContentDecides;
}

bool BaselineLook::modified(const std::string& path, const fs::path& file, const struct stat& status) {
  const auto found = store_.files.find(path);
  const FileSnapshot* baseline = found == store_.files.end() ? nullptr : &found->second;
  const BaselineMatch match = match_baseline(baseline, status);
  if (match != BaselineMatch::ContentDecides) return match == BaselineMatch::Edited;
  // Read no further than the baseline's size: more is another content.
  const bool edited = content_hash_of_file(file, baseline->size) != baseline->xxh64;
  if (!store_.root.empty()) {
    FileSnapshot now = *baseline;
    if (edited) {
      now.edited_ctime_ns = nanoseconds(status.st_ctim);
      now.edited_inode = static_cast<std::uint64_t>(status.st_ino);
    } else {
      // The bytes are those of the baseline: it now describes the file as
      // it stands.
      FileSnapshot as_it_stands = baseline_of(status, 0);
      as_it_stands.xxh64 = baseline->xxh64;
      record_baseline(now, as_it_stands);
    }
    append_line(verdicts_, JournalLine::replacing(path, *baseline, std::move(now)));
    ++verdict_count_;
  }
  return edited;
}

void BaselineLook::record() {
  if (verdicts_.empty()) return;
  if (auto recorded = append_to_journal(store_.root, verdicts_, JournalWait::None); !recorded)
    files_log().debug("the verdicts on {} file(s) are not recorded: {}", verdict_count_,
                      log_escape(error_message(recorded.error())));
  verdicts_.clear();
  verdict_count_ = 0;
}

bool modified_since_baseline(const FileSnapshots& store, std::string_view path, const fs::path& file,
                             const struct stat& status) {
  BaselineLook look(store);
  return look.modified(std::string(path), file, status);
}

Result<void> remove_snapshot_entries(const fs::path& root, const std::vector<std::string>& paths) {
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(snapshot_lock(), state_folder(root)));
  Identity journal_read;
  FileSnapshots store = read_with_journal(root, journal_read);
  std::size_t removed = 0;
  for (const std::string& path : paths) removed += store.files.erase(path);
  if (removed == 0) return {};
  auto loaded = load_snapshots_to_edit(root);
  if (!loaded) return {};
  if (loaded->journal_held) {
    std::string lines;
    for (const std::string& path : paths) {
      append_line(lines, JournalLine::forgetting(path));
    }
    return append_under_store_lock(root, lines);
  }
  for (const std::string& path : paths) loaded->store.files.erase(path);
  save_snapshots(root, loaded->store);
  return {};
}

}  // namespace quarvell::files
