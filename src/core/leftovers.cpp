#include "core/leftovers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <system_error>
#include <vector>

#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "core/uuid.h"

namespace quarvell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartMark = ".qrpart.";
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::string_view kRecordSuffix = ".run";
// A record names the host its run ran on; the earlier form named none.
// The host line also names the run's pid namespace ("host {name}
// pid:[{inode}]"), where the system can tell it: a process id means a
// process only within one namespace. The header stays the same, so that a
// run of an earlier version still reads the record, takes it for another
// host's, and leaves its files alone.
constexpr std::string_view kRecordHeader = "quarvell run 2";
constexpr std::string_view kHostlessRecordHeader = "quarvell run 1";
constexpr std::string_view kPidNamespaceMark = "pid:[";
// A record grows by a line per place; one this large is no record of ours,
// and a run stops recording places before its record would reach it.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class Number>
std::optional<Number> read_number(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  Number value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// Processes

// What /proc says of a process; none when /proc cannot tell.
struct ProcessSeen {
  bool present = false;
  bool zombie = false;  // it has ended, only its exit status waits
  std::uint64_t start = 0;  // clock ticks after the boot
};

std::optional<ProcessSeen> look_at_process(pid_t pid) {
  const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) {
    // No /proc at all: it cannot tell.
    if (!read_whole_file("/proc/self/stat", 4096)) return std::nullopt;
    return ProcessSeen{};
  }
  // The command name between parentheses may hold anything, ")" included.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // The state is the third field of the line, the start time the 22nd.
  if (fields.size() < 20) return std::nullopt;
  const auto start = read_number<std::uint64_t>(fields[19]);
  if (!start) return std::nullopt;
  return ProcessSeen{true, fields[0] == "Z" || fields[0] == "X", *start};
}

// The first field of /proc/self/stat: this process's id as the /proc
// mounted here counts it; none when /proc cannot tell.
std::optional<pid_t> pid_seen_by_proc() {
  const auto text = read_whole_file("/proc/self/stat", 4096);
  if (!text) return std::nullopt;
  return read_number<pid_t>(std::string_view(*text).substr(0, text->find(' ')));
}

// The pid namespace this process's ids belong to (the inode of
// /proc/self/ns/pid), when /proc is that namespace's own: a /proc mounted
// for another namespace (before an unshare, or shared into a container)
// shows other processes under these ids, and then no id can be judged.
std::optional<std::uint64_t> own_pid_namespace(pid_t pid) {
  if (pid_seen_by_proc() != pid) return std::nullopt;
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// The same for every process since the machine started; changes with each
// boot, which ends every run.
const std::string& boot_id() {
  static const std::string id = [] {
    const auto text = read_whole_file("/proc/sys/kernel/random/boot_id", 256);
    return text ? std::string(trim_ascii(*text)) : std::string();
  }();
  return id;
}

// This machine's name; empty when the system does not tell it.
const std::string& host_name() {
  static const std::string name = [] {
    char text[HOST_NAME_MAX + 1] = {};
    if (::gethostname(text, sizeof text - 1) != 0) return std::string();
    return std::string(text);
  }();
  return name;
}

// ---------------------------------------------------------------------------
// Records

struct RunRecord {
  std::string id;
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string boot;
  // None: a record of the earlier form, or of a run that knew no host name.
  std::optional<std::string> host;
  // None: a record of an earlier version, or of a run whose /proc could not
  // tell it; then whether its process still runs cannot be known.
  std::optional<std::uint64_t> pid_namespace;
  std::vector<fs::path> places;
};

// `extra`: more characters that are escaped (the host's blank, which ends
// its name on its line).
std::string escape_field(std::string_view text, std::string_view extra = {}) {
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '\n' || c == '\r' || extra.find(c) != std::string_view::npos) {
      out.push_back('%');
      append_hex_byte(out, static_cast<unsigned char>(c), true);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A record is written whole once, when its run notes its first place; each
// later place is one line appended, so a run pays for a place only once.
std::string record_head(const RunRecord& record) {
  std::string text = std::string(record.host ? kRecordHeader : kHostlessRecordHeader) + "\nid " + record.id +
                     "\npid " + std::to_string(record.pid) + "\nstart " + std::to_string(record.start) + "\nboot " +
                     record.boot + "\n";
  if (record.host) {
    text += "host " + escape_field(*record.host, " ");
    if (record.pid_namespace) text += " " + std::string(kPidNamespaceMark) + std::to_string(*record.pid_namespace) + "]";
    text += "\n";
  }
  return text;
}

std::string place_line(const fs::path& place) { return "place " + escape_field(place.native()) + "\n"; }

std::string record_text(const RunRecord& record) {
  std::string text = record_head(record);
  for (const fs::path& place : record.places) text += place_line(place);
  return text;
}

// A record as `record_text` writes it, for the run the file name names;
// anything else is no proof of anything. Only whole lines count: a kill
// while a line was appended leaves the last one cut short.
std::optional<RunRecord> parse_record(std::string_view text, std::string_view id) {
  text = text.substr(0, text.rfind('\n') + 1);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const auto value = [&](std::size_t i, std::string_view key) -> std::optional<std::string_view> {
    if (i >= lines.size() || !lines[i].starts_with(key) || lines[i].size() <= key.size() || lines[i][key.size()] != ' ')
      return std::nullopt;
    return lines[i].substr(key.size() + 1);
  };
  if (lines.empty() || (lines[0] != kRecordHeader && lines[0] != kHostlessRecordHeader)) return std::nullopt;
  const bool names_host = lines[0] == kRecordHeader;
  const std::size_t first_place = names_host ? 6 : 5;
  if (lines.size() < first_place) return std::nullopt;
  const auto named = value(1, "id");
  const auto pid = value(2, "pid");
  const auto start = value(3, "start");
  const auto boot = value(4, "boot");
  if (!named || *named != id || !pid || !start || !boot) return std::nullopt;
  RunRecord record;
  record.id = std::string(id);
  const auto pid_number = read_number<pid_t>(*pid);
  const auto start_number = read_number<std::uint64_t>(*start);
  if (!pid_number || *pid_number <= 0 || !start_number) return std::nullopt;
  record.pid = *pid_number;
  record.start = *start_number;
  record.boot = std::string(*boot);
  if (names_host) {
    auto host = value(5, "host");
    if (!host) return std::nullopt;
    // The namespace follows the host's name after a blank, which a name is
    // written without; an earlier version wrote the name alone, as it was.
    if (const auto blank = host->rfind(' '); blank != std::string_view::npos) {
      std::string_view mark = host->substr(blank + 1);
      if (mark.starts_with(kPidNamespaceMark) && mark.ends_with(']')) {
        mark = mark.substr(kPidNamespaceMark.size(), mark.size() - kPidNamespaceMark.size() - 1);
        if (const auto inode = read_number<std::uint64_t>(mark)) {
          record.pid_namespace = *inode;
          host = host->substr(0, blank);
        }
      }
    }
    record.host = percent_decode(*host);
  }
  for (std::size_t i = first_place; i < lines.size(); ++i) {
    const auto place = value(i, "place");
    if (!place) return std::nullopt;
    fs::path path(percent_decode(*place));
    if (!path.is_absolute()) return std::nullopt;
    record.places.push_back(std::move(path));
  }
  return record;
}

fs::path record_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + std::string(kRecordSuffix));
}

std::optional<RunRecord> read_record(const fs::path& folder, std::string_view id) {
  const fs::path path = record_path(folder, id);
  // Only a file of this user stands for a run of this user.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  const auto text = read_whole_file(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  return parse_record(*text, id);
}

// The bytes of the record on disk; none when it could not be written.
std::optional<std::size_t> write_record(const fs::path& folder, const RunRecord& record) {
  const std::string text = record_text(record);
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  fs::path temporary = record_path(folder, record.id);
  temporary += ".tmp";
  if (!replace_file(record_path(folder, record.id), temporary, text, {.mode = 0600, .exact = true}))
    return std::nullopt;
  return text.size();
}

// Appends `line` to the record this run wrote: true when it is on disk. A
// line cut short by a failed write is cut off again, or the next line
// would be read as its end.
bool append_to_record(const fs::path& folder, std::string_view id, std::string_view line) {
  const fs::path path = record_path(folder, id);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  const bool written = write_fully(fd, line) == 0 && ::fdatasync(fd) == 0;
  // Should this fail too, the caller writes the record whole again.
  if (!written) (void)::ftruncate(fd, st.st_size);
  ::close(fd);
  return written;
}

void drop_record(const fs::path& folder, std::string_view id) {
  const fs::path path = record_path(folder, id);
  fs::path temporary = path;
  temporary += ".tmp";
  ::unlink(path.c_str());
  ::unlink(temporary.c_str());
}

// The form in which a place is recorded and looked up: links in the folders
// above it resolved, so that two spellings of one folder are one place.
fs::path place_key(const fs::path& place) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(place, ec);
  if (ec) return place;
  fs::path key = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : key;
}

// ---------------------------------------------------------------------------
// This process's run

struct ThisRun {
  std::mutex mutex;
  pid_t pid = -1;
  std::string id;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> pid_namespace;
  std::optional<fs::path> records;
  std::set<fs::path> noted;
  // The bytes of this run's record in `records`; none until it is written.
  std::optional<std::size_t> record_bytes;
};

// Never destroyed: threads that outlive main may still make files.
ThisRun& this_run() {
  static ThisRun& run = *new ThisRun;
  static std::once_flag fork_guard;
  // A fork while another thread holds the lock would leave it held for
  // ever in the child.
  std::call_once(fork_guard, [] {
    ::pthread_atfork([] { run.mutex.lock(); }, [] { run.mutex.unlock(); }, [] { run.mutex.unlock(); });
  });
  return run;
}

// With the lock held: a forked child is a run of its own.
void renew_if_forked(ThisRun& run) {
  const pid_t pid = ::getpid();
  if (run.pid == pid) return;
  run.pid = pid;
  run.id.clear();
  for (const char c : new_uuid_v4())
    if (c != '-') run.id.push_back(c);
  const auto seen = look_at_process(pid);
  run.start = seen ? seen->start : 0;
  run.pid_namespace = own_pid_namespace(pid);
  run.noted.clear();
  run.record_bytes.reset();
}

std::optional<fs::path> records_folder(std::string& own_id) {
  ThisRun& run = this_run();
  std::scoped_lock lock(run.mutex);
  renew_if_forked(run);
  own_id = run.id;
  return run.records;
}

std::optional<std::uint64_t> this_pid_namespace() {
  ThisRun& run = this_run();
  std::scoped_lock lock(run.mutex);
  renew_if_forked(run);
  return run.pid_namespace;
}

bool run_has_ended(const RunRecord& record, std::string_view own_id) {
  if (record.id == own_id) return false;
  // A home folder shared by several machines (or containers) holds the
  // records of all of them: a run of another host is never ours to judge.
  const std::string& host = host_name();
  if (record.host && !host.empty() && *record.host != host) return false;
  const std::string& boot = boot_id();
  if (boot.empty() || record.boot != boot) {
    // Only a run that named this host can be known to have ended with a
    // start of the machine; of any other, nothing is known.
    if (!record.host || host.empty()) return false;
    if (!boot.empty() && !record.boot.empty()) return true;
  }
  // Within one boot, a process id names a process of one pid namespace
  // only: two containers sharing a settings folder each have a process 7.
  // A run of another namespace, or of one that cannot be told, is taken
  // for running.
  const auto namespace_here = this_pid_namespace();
  if (!record.pid_namespace || !namespace_here || *record.pid_namespace != *namespace_here) return false;
  const auto seen = look_at_process(record.pid);
  // EPERM: it runs, as another user.
  if (!seen) return ::kill(record.pid, 0) != 0 && errno == ESRCH;
  if (!seen->present || seen->zombie) return true;
  // Another process that the system gave the same id.
  return record.start != 0 && seen->start != record.start;
}

// Every record of an ended run in `folder`.
std::vector<RunRecord> ended_records(const fs::path& folder, std::string_view own_id) {
  std::vector<RunRecord> ended;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(kRecordSuffix)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
    if (!is_run_id(id)) continue;
    auto record = read_record(folder, id);
    if (record && run_has_ended(*record, own_id)) ended.push_back(std::move(*record));
  }
  return ended;
}

// Whether something of run `id` is still at `place`.
bool place_holds(const fs::path& place, std::string_view id) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().find(id) != std::string::npos) return true;
  return static_cast<bool>(ec);
}

// The places (as place_key gives them) that leave run `id`'s record, but
// those where something of the run still is; the record goes with its last
// place. One read and at most one write of the record, however many places.
void release_places(std::string_view id, const std::vector<fs::path>& keys) {
  std::string own;
  const auto folder = records_folder(own);
  if (!folder || id == own || !is_run_id(id)) return;
  std::set<fs::path> released;
  for (const fs::path& key : keys)
    if (!place_holds(key, id)) released.insert(key);
  if (released.empty()) return;
  // Two runs that release places of one record take turns; a release that
  // cannot have its turn is tried again by a later sweep or start.
  const auto lock = StateFolderLock::acquire(*folder, std::chrono::steady_clock::now() + state_lock_wait());
  if (!lock) return;
  auto record = read_record(*folder, id);
  if (!record) return;
  const std::size_t erased = std::erase_if(record->places, [&](const fs::path& p) { return released.contains(p); });
  if (erased == 0) return;
  if (record->places.empty()) drop_record(*folder, id);
  else (void)write_record(*folder, *record);
}

}  // namespace

// What a clearing has learnt of the runs that names in its folders carry:
// each run's record is read once, the first time a name carries its id,
// and kept when the run has ended. Only the records of runs that left
// something in a cleared folder are read, never every record there is.
struct LeftoverSweep::Runs {
  std::string own;
  std::optional<fs::path> folder;
  // None until the records folder was looked at: whether it holds any
  // record but this run's (a sweep skips its folders when none).
  std::optional<bool> others_recorded;
  // Each run looked at: the places it recorded when it has ended.
  std::map<std::string, std::optional<std::set<fs::path>>, std::less<>> seen;
  // The folders cleared of each run's leftovers, to leave its record.
  std::map<std::string, std::vector<fs::path>, std::less<>> cleared;

  Runs() { folder = records_folder(own); }

  bool any_other_recorded() {
    if (!folder) return false;
    if (!others_recorded) {
      others_recorded = false;
      std::error_code ec;
      for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.ends_with(kRecordSuffix) && name != own + std::string(kRecordSuffix)) {
          others_recorded = true;
          break;
        }
      }
    }
    return *others_recorded;
  }

  // Whether run `id` has ended and recorded the place `key`.
  bool ended_and_recorded(std::string_view id, const fs::path& key) {
    auto found = seen.find(id);
    if (found == seen.end()) {
      found = seen.emplace(std::string(id), std::nullopt).first;
      if (folder && id != own && is_run_id(id)) {
        auto record = read_record(*folder, id);
        if (record && run_has_ended(*record, own)) found->second.emplace(record->places.begin(), record->places.end());
      }
    }
    return found->second && found->second->contains(key);
  }

  // Each cleared folder leaves its run's record.
  void release_cleared() {
    for (const auto& [id, keys] : cleared) release_places(id, keys);
    cleared.clear();
  }
};

namespace {

enum class EntryKind : std::uint8_t { File, Folder };

// Removes from `folder` (open at `at`, or opened by its path when `at` is
// AT_FDCWD) what ended runs recorded there and left, and notes in `runs`
// which runs those were. Its entries are looked at and unlinked in the
// folder as opened.
void clear_folder(int at, const fs::path& folder, LeftoverSweep::Runs& runs, RunIdReader owner,
                  const KeepLeftover& keep, EntryKind kind) {
  if (!runs.folder) return;
  const fs::path key = place_key(folder);
  const int dir = ::openat(at, at == AT_FDCWD ? folder.c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::set<std::string_view> cleared;
  for (const std::string& name : names_in_folder(dir)) {
    const auto id = owner(name);
    if (!id || !runs.ended_and_recorded(*id, key)) continue;
    cleared.insert(runs.seen.find(*id)->first);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::getuid()) continue;
    if (kind == EntryKind::File ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    if (keep && keep(folder / name)) continue;
    if (kind == EntryKind::File) {
      ::unlinkat(dir, name.c_str(), 0);
    } else {
      // Removes what is inside without following links found there.
      std::error_code ignored;
      fs::remove_all(folder / name, ignored);
    }
  }
  ::close(dir);
  for (const std::string_view id : cleared) runs.cleared[std::string(id)].push_back(key);
}

void clear_one_folder(int at, const fs::path& folder, RunIdReader owner, const KeepLeftover& keep, EntryKind kind) {
  LeftoverSweep::Runs runs;
  clear_folder(at, folder, runs, owner, keep, kind);
  runs.release_cleared();
}

}  // namespace

// ---------------------------------------------------------------------------

std::string run_id() {
  std::string id;
  (void)records_folder(id);
  return id;
}

bool is_run_id(std::string_view text) {
  return text.size() == kRunIdLength && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void record_runs_in(std::optional<fs::path> folder) {
  if (folder) {
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0 && errno == ENOENT && ::mkdir(folder->c_str(), 0700) == 0)
      (void)::lstat(folder->c_str(), &st);
    // Records prove what may be removed: only a folder of this user's own,
    // which nobody else may write into.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) folder.reset();
  }
  ThisRun& run = this_run();
  std::scoped_lock lock(run.mutex);
  renew_if_forked(run);
  run.records = std::move(folder);
  run.noted.clear();
  run.record_bytes.reset();
}

std::optional<fs::path> runs_recorded_in() {
  ThisRun& run = this_run();
  std::scoped_lock lock(run.mutex);
  return run.records;
}

void note_run_place(const fs::path& place) {
  const fs::path key = place_key(place);
  // A record names absolute places only (anything else makes it no proof).
  if (place.empty() || !key.is_absolute()) return;
  ThisRun& run = this_run();
  std::scoped_lock lock(run.mutex);
  renew_if_forked(run);
  if (!run.noted.insert(key).second || !run.records) return;
  const std::string line = place_line(key);
  if (run.record_bytes) {
    // A place that would make the record too large to be read stays
    // unrecorded: what a kill leaves there stays.
    if (*run.record_bytes + line.size() > kMaxRecordBytes) {
      run.noted.erase(key);
      return;
    }
    if (append_to_record(*run.records, run.id, line)) {
      *run.record_bytes += line.size();
      return;
    }
  }
  // The first place, or the record could not be added to: written whole.
  RunRecord record{run.id, run.pid, run.start, boot_id(), std::nullopt, run.pid_namespace,
                   {run.noted.begin(), run.noted.end()}};
  if (!host_name().empty()) record.host = host_name();
  run.record_bytes = write_record(*run.records, record);
}

NotedBy run_that_noted(std::string_view id, const fs::path& place) {
  const fs::path key = place_key(place);
  std::string own;
  std::optional<fs::path> folder;
  {
    ThisRun& run = this_run();
    std::scoped_lock lock(run.mutex);
    renew_if_forked(run);
    if (id == run.id) return run.noted.contains(key) ? NotedBy::ThisRun : NotedBy::Nobody;
    own = run.id;
    folder = run.records;
  }
  if (!folder || !is_run_id(id)) return NotedBy::Nobody;
  const auto record = read_record(*folder, id);
  if (!record || std::find(record->places.begin(), record->places.end(), key) == record->places.end())
    return NotedBy::Nobody;
  return run_has_ended(*record, own) ? NotedBy::EndedRun : NotedBy::RunningRun;
}

void release_run_place(const fs::path& place, std::string_view id) { release_places(id, {place_key(place)}); }

void release_ended_runs() {
  std::string own;
  const auto folder = records_folder(own);
  if (!folder) return;
  for (const RunRecord& record : ended_records(*folder, own)) {
    if (record.places.empty()) drop_record(*folder, record.id);
    else release_places(record.id, record.places);
  }
}

fs::path part_file_path(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kPartMark) + run_id());
}

fs::path part_file_path(const fs::path& folder, std::string_view name, std::uint64_t sequence) {
  fs::path path = part_file_path(folder, name);
  path += "." + std::to_string(sequence);
  return path;
}

std::optional<std::string_view> part_file_owner(std::string_view name) {
  const auto mark = name.rfind(kPartMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kPartMark.size());
  if (rest.size() > kRunIdLength) {
    if (rest[kRunIdLength] != '.' || !all_digits(rest.substr(kRunIdLength + 1))) return std::nullopt;
    rest = rest.substr(0, kRunIdLength);
  }
  if (!is_run_id(rest)) return std::nullopt;
  return rest;
}

std::optional<std::string_view> temporary_owner(std::string_view name) {
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  if (rest.size() < kRunIdLength + 2 || rest[kRunIdLength] != '-' || !all_digits(rest.substr(kRunIdLength + 1)))
    return std::nullopt;
  const std::string_view id = rest.substr(0, kRunIdLength);
  if (!is_run_id(id)) return std::nullopt;
  return id;
}

void remove_leftovers(const fs::path& folder, RunIdReader owner, const KeepLeftover& keep) {
  clear_one_folder(AT_FDCWD, folder, owner, keep, EntryKind::File);
}

void remove_leftovers(int open_folder, const fs::path& folder, RunIdReader owner, const KeepLeftover& keep) {
  clear_one_folder(open_folder, folder, owner, keep, EntryKind::File);
}

void remove_leftover_folders(const fs::path& folder, RunIdReader owner) {
  clear_one_folder(AT_FDCWD, folder, owner, {}, EntryKind::Folder);
}

LeftoverSweep::LeftoverSweep(RunIdReader owner, KeepLeftover keep) : owner_(owner), keep_(std::move(keep)) {}

LeftoverSweep::~LeftoverSweep() {
  if (runs_) runs_->release_cleared();
}

void LeftoverSweep::clear_once(const fs::path& folder) {
  std::scoped_lock lock(mutex_);
  if (!cleared_.insert(folder).second) return;
  if (!runs_) runs_ = std::make_unique<Runs>();
  // Most sweeps meet no other run's record at all, and then list no folder.
  if (runs_->any_other_recorded()) clear_folder(AT_FDCWD, folder, *runs_, owner_, keep_, EntryKind::File);
}

}  // namespace quarvell
