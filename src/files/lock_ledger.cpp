#include "files/lock_ledger.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>

#include "api/endpoints.h"
#include "api/url.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "core/try.h"
#include "files/state_file.h"
#include "records/record.h"

namespace quarvell::records {
template <>
struct RecordDef<files::ClockSpan> {
  static constexpr std::string_view name = "ClockSpan";
  using R = files::ClockSpan;
  static auto fields() { return std::tuple{field("from", &R::from), field("until", &R::until)}; }
};
template <>
struct EnumDef<files::LockAsk> {
  static constexpr std::string_view name = "LockAsk";
  static constexpr std::array variants{std::pair{"", files::LockAsk::None}, std::pair{"take", files::LockAsk::Take},
                                       std::pair{"release", files::LockAsk::Release}};
};
template <>
struct RecordDef<files::LedgerEntry> {
  static constexpr std::string_view name = "LedgerEntry";
  using R = files::LedgerEntry;
  static auto fields() {
    return std::tuple{field("repo", &R::repo),
                      field("path", &R::path),
                      field("holder", &R::holder, std::string{}),
                      omitted_at_default("taken", &R::taken, std::vector<files::ClockSpan>{}),
                      omitted_at_default("asked_by", &R::asked_by, std::string{}),
                      omitted_at_default("ask", &R::ask, files::LockAsk::None),
                      omitted_at_default("ask_span", &R::ask_span, files::ClockSpan{}),
                      omitted_at_default("listed", &R::listed, std::vector<std::string>{}),
                      omitted_at_default("confirmed", &R::confirmed, std::int64_t{0}),
                      omitted_at_default("lock", &R::lock, std::string{}),
                      omitted_at_default("ask_lock", &R::ask_lock, std::string{}),
                      omitted_at_default("ask_offset", &R::ask_offset, files::ClockSpan{}),
                      omitted_at_default("await_id", &R::await_id, false)};
  }
};
}  // namespace quarvell::records

namespace quarvell::files {

namespace fs = std::filesystem;

AccountLedger account_ledger_file(const std::optional<fs::path>& settings, const std::optional<std::string>& username,
                                  std::string_view server_url) {
  const auto origin = api::origin_of_url(server_url);
  if (!settings || settings->empty() || !username || username->empty() || !origin) return {};
  // One ledger per user of the server, whose names are one in any case. A
  // "/" or NUL cannot stand in a file name: such a user's name is escaped
  // and its part ends in "@", which no other user's part (ending in the
  // origin's port) does, so that "a/b" never shares "a_b"'s ledger; every
  // other user's ledger keeps the name it has.
  const std::string user = ascii_lowered(*username);
  const bool plain = user.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  const std::string part = plain ? user + "@" + *origin : percent_escaped(user) + "@" + *origin + "@";
  return {*settings / ("lock_ledger_" + file_name_part(part) + ".json")};
}

namespace {
std::atomic<std::int64_t>& clock_step() {
  static std::atomic<std::int64_t> step{0};
  return step;
}
}  // namespace

std::int64_t lock_ask_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_step().load();
}

void set_lock_ask_clock_step(std::int64_t step) { clock_step() = step; }

std::chrono::nanoseconds lock_ask_reach() {
  return api::endpoint_info(api::Endpoint::FilesCheckout).limits.total;
}

namespace {
std::atomic<std::int64_t>& ledger_wait_ms() {
  static std::atomic<std::int64_t> wait{kLedgerWait.count()};
  return wait;
}
}  // namespace

std::chrono::milliseconds ledger_wait() { return std::chrono::milliseconds(ledger_wait_ms().load()); }

void set_ledger_wait(std::chrono::milliseconds wait) { ledger_wait_ms() = wait.count(); }

namespace {
std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& wait_seam() {
  static std::function<void()> seam;
  return seam;
}
}  // namespace

void set_ledger_wait_seam(std::function<void()> seam) {
  std::scoped_lock lock(seam_mutex());
  wait_seam() = std::move(seam);
}

ClockSpan lock_ask_span() {
  const std::int64_t now = lock_ask_clock();
  return {now, now + lock_ask_reach().count()};
}

bool LedgerEntry::listed_in(std::string_view workspace) const {
  return std::find(listed.begin(), listed.end(), workspace) != listed.end();
}

void LedgerEntry::list_in(const std::string& workspace) {
  if (!listed_in(workspace)) listed.push_back(workspace);
}

void LedgerEntry::unlist_in(std::string_view workspace) {
  std::erase(listed, workspace);
}

void LedgerEntry::held_by(const std::string& workspace, ClockSpan span) {
  // A lock held on by the same workspace may be the one its first request
  // took (the server keeps a lock's time while it is renewed) or one a
  // later request took after it lapsed: the first span and the latest are
  // kept. Another workspace's (a lock that had lapsed, taken anew) starts
  // afresh.
  if (holder != workspace) {
    taken.clear();
    confirmed = 0;
    lock.clear();
    await_id = false;
  }
  holder = workspace;
  if (!taken.empty() && taken.back() == span) return;
  taken.push_back(span);
  if (taken.size() > kMaxTakenSpans) taken.erase(taken.begin() + 1);
}

void LedgerEntry::let_go() {
  holder.clear();
  taken.clear();
  confirmed = 0;
  lock.clear();
  await_id = false;
}

namespace {

// The ledger lock's file beside the ledger.
std::string lock_name_of(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name + ".lock";
}

// The repository an entry's text names first, as this client writes it
// (`{"repo":"7",…`); none when it does not start so (the entry is then read
// whole to be told).
std::optional<std::string_view> repo_of_text(std::string_view entry) {
  constexpr std::string_view kStart = R"({"repo":")";
  if (!entry.starts_with(kStart)) return std::nullopt;
  const std::string_view rest = entry.substr(kStart.size());
  const std::size_t end = rest.find_first_of("\\\"");
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  return rest.substr(0, end);
}

// Walks a ledger's text: its `imported` read into `imported`, then each
// entry of its "locks" handed to `each` as its text (checked to be JSON),
// with the repository the text names first when it starts so; `each`
// false ends the walk as failed. False when the text does not read as a
// ledger (`failure`: why, when `each` did not say).
bool walk_ledger(std::string_view text, std::vector<std::string>& imported,
                 const std::function<bool(std::string_view entry, std::optional<std::string_view> repo)>& each,
                 std::string& failure) {
  records::JsonReader r(text);
  const bool read = r.read_members([&](std::string_view key) {
    if (key == "imported") return records::Codec<std::vector<std::string>>::read(r, imported);
    if (key != "locks") return r.skip_value();
    return r.read_elements([&] {
      (void)r.peek();
      const char* from = r.pos();
      if (!r.skip_value()) return false;
      const std::string_view entry(from, static_cast<std::size_t>(r.pos() - from));
      return each(entry, repo_of_text(entry));
    });
  });
  if (read && r.finish()) return true;
  if (failure.empty()) failure = r.error_message();
  return false;
}

// Entries that name no path of a repository are no one's.
bool no_ones(const LedgerEntry& entry) {
  return entry.repo.empty() || !lexically_content(entry.path);
}

// The ledger's text; none when there is none (an empty one stands for it),
// or one is there that cannot be read.
std::optional<std::string> ledger_text(const fs::path& file) {
  struct stat found {};
  if (::lstat(file.c_str(), &found) != 0 && errno == ENOENT) return R"({"imported":[],"locks":[]})";
  return read_state_file(file, kMaxLedgerBytes, LinkAtPath::Refuse);
}

// Says nothing: no holder, no request in flight, no list to mend.
bool idle(const LedgerEntry& entry) {
  return entry.holder.empty() && !entry.pending() && entry.listed.empty();
}

}  // namespace

std::optional<LedgerView> read_ledger(const AccountLedger& ledger, std::string_view repo) {
  if (ledger.file.empty()) return std::nullopt;
  const auto text = ledger_text(ledger.file);
  if (!text) return std::nullopt;
  // The entries of other repositories are passed over unread.
  LedgerView view;
  std::string failure;
  const bool read = walk_ledger(
      *text, view.imported,
      [&](std::string_view entry, std::optional<std::string_view> named) {
        if (named && *named != repo) return true;
        auto read_entry = records::read_json<LedgerEntry>(entry);
        if (!read_entry) return false;
        if (read_entry->repo == repo && !no_ones(*read_entry)) view.locks.push_back(std::move(*read_entry));
        return true;
      },
      failure);
  if (!read) return std::nullopt;
  return view;
}

Result<LedgerHold> LedgerHold::acquire(const AccountLedger& ledger, std::chrono::milliseconds wait,
                                       std::string_view repo) {
  if (ledger.file.empty())
    return std::unexpected(config_error("the account's ledger of locks has no settings folder to be kept in"));
  const fs::path folder = ledger.file.parent_path();
  // A failure of this machine names the ledger, so that the user knows
  // which folder to see to.
  const auto named = [&](AppError error) {
    error.detail = "the ledger of the account's locks cannot be kept in " + shown(folder) + ": " + error.detail;
    return error;
  };
  if (auto opened = open_own_folder(folder, FolderCreation::Existing); !opened)
    return std::unexpected(named(std::move(opened.error())));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string name = lock_name_of(ledger.file);
  const auto busy = [](const Result<StateFolderLock>& tried) {
    return !tried && tried.error() == workspace_busy();
  };
  std::optional<Result<StateFolderLock>> tried;
  tried.emplace(StateFolderLock::acquire(folder, std::chrono::steady_clock::now(), name));
  if (busy(*tried) && wait.count() > 0) {
    std::function<void()> seam;
    {
      std::scoped_lock guard(seam_mutex());
      seam = wait_seam();
    }
    if (seam) seam();
    tried.emplace(StateFolderLock::acquire(folder, deadline, name));
  }
  if (!*tried) {
    if (busy(*tried))
      return std::unexpected(file_error_text(
          "another command of this account is changing its locks (a check-out, a release or a check-in, perhaps "
          "of another workspace or client window); try again"));
    return std::unexpected(named(std::move(tried->error())));
  }
  StateFolderLock lock = std::move(**tried);
  // Unlocked, two commands of the account could both be between their
  // look and their record: refused rather than run beside another.
  if (!lock.held())
    return std::unexpected(file_error_text("the ledger of the account's locks cannot be locked in " + shown(folder)));
  LedgerHold hold(std::move(lock), ledger.file);
  if (!hold.read(ledger_text(ledger.file), repo)) {
    // Never written over: what could not be read goes aside.
    if (!clear_unread_state_file(ledger.file))
      return std::unexpected(file_error_text(shown(ledger.file) + " cannot be read as a ledger of locks"));
    hold.imported_.clear();
    hold.entries_.clear();
    hold.unread_.clear();
    hold.text_of_.clear();
    hold.text_.reset();
    hold.in_step_ = false;
  }
  hold.saved_imported_ = hold.imported_;
  return hold;
}

bool LedgerHold::read(std::optional<std::string> text, std::string_view repo) {
  if (!text) return false;
  text_ = std::make_shared<const std::string>(std::move(*text));
  // Each entry of `repo` (of every repository, when none is named) is read
  // now, and must read as one: the ledger is set aside otherwise. The others
  // are only checked to be JSON, and kept as their text.
  std::string failure;
  const bool read = walk_ledger(
      *text_, imported_,
      [&](std::string_view entry, std::optional<std::string_view> named) {
        if (named && !repo.empty() && *named != repo) {
          unread_[std::string(*named)].push_back(entry);
          return true;
        }
        auto read_entry = records::read_json<LedgerEntry>(entry);
        if (!read_entry) {
          failure = read_entry.error().message;
          return false;
        }
        if (no_ones(*read_entry)) return true;
        // Another repository's, written otherwise than this client writes
        // (read whole only to be told): kept as text with the rest of its
        // repository's, so that they are all read, or all written again as
        // they were, together.
        if (!repo.empty() && read_entry->repo != repo) {
          unread_[read_entry->repo].push_back(entry);
          return true;
        }
        std::string& joined = text_of_[read_entry->repo];
        if (!joined.empty()) joined += ',';
        joined += entry;
        std::string path = read_entry->path;
        entries_[read_entry->repo].insert_or_assign(std::move(path), std::move(*read_entry));
        return true;
      },
      failure);
  if (read) {
    in_step_ = true;
    return true;
  }
  files_log().warn("{} cannot be read as a ledger of locks: {}", log_escape(file_), log_escape(failure));
  return false;
}

void LedgerHold::read_repo(std::string_view repo) const {
  const auto unread = unread_.find(repo);
  if (unread == unread_.end()) return;
  std::string joined;
  auto& of_repo = entries_[unread->first];
  for (const std::string_view entry : unread->second) {
    if (!joined.empty()) joined += ',';
    joined += entry;
    auto read_entry = records::read_json<LedgerEntry>(entry);
    if (!read_entry) {
      files_log().warn("an entry of {} cannot be read, and is left out: {}", log_escape(file_),
                       log_escape(read_entry.error().message));
      continue;
    }
    if (no_ones(*read_entry) || read_entry->repo != repo) continue;
    std::string path = read_entry->path;
    of_repo.insert_or_assign(std::move(path), std::move(*read_entry));
  }
  text_of_.insert_or_assign(unread->first, std::move(joined));
  unread_.erase(unread);
}

const LedgerEntry* LedgerHold::find(std::string_view repo, std::string_view path) const {
  read_repo(repo);
  const auto of_repo = entries_.find(repo);
  if (of_repo == entries_.end()) return nullptr;
  const auto found = of_repo->second.find(path);
  return found == of_repo->second.end() ? nullptr : &found->second;
}

LedgerHold::RepoEntries& LedgerHold::changing(std::string_view repo) {
  read_repo(repo);
  auto of_repo = entries_.find(repo);
  if (of_repo == entries_.end()) of_repo = entries_.emplace(std::string(repo), RepoEntries{}).first;
  if (!saved_entries_.contains(repo)) saved_entries_.emplace(std::string(repo), of_repo->second);
  return of_repo->second;
}

LedgerEntry& LedgerHold::entry(std::string_view repo, std::string_view path) {
  auto& of_repo = changing(repo);
  auto found = of_repo.find(path);
  if (found == of_repo.end()) {
    LedgerEntry fresh;
    fresh.repo = repo;
    fresh.path = path;
    found = of_repo.emplace(std::string(path), std::move(fresh)).first;
  }
  return found->second;
}

std::vector<LedgerEntry*> LedgerHold::entries(std::string_view repo) {
  std::vector<LedgerEntry*> all;
  read_repo(repo);
  if (!entries_.contains(repo)) return all;
  for (auto& [path, entry] : changing(repo)) all.push_back(&entry);
  return all;
}

bool LedgerHold::imported(std::string_view workspace) const {
  return std::find(imported_.begin(), imported_.end(), workspace) != imported_.end();
}

void LedgerHold::mark_imported(const std::string& workspace) {
  if (!imported(workspace)) imported_.push_back(workspace);
}

Result<void> LedgerHold::save() {
  // Only the repositories handed out to be changed can have changed: the
  // rest (a ledger may hold every lock of many repositories) is neither
  // compared nor written anew, but copied as it was last written.
  bool changed = !in_step_ || imported_ != saved_imported_;
  for (auto& [repo, saved] : saved_entries_) {
    RepoEntries& of_repo = entries_[repo];
    std::erase_if(of_repo, [](const auto& item) { return idle(item.second); });
    if (of_repo != saved) {
      changed = true;
      text_of_.erase(repo);
    }
  }
  if (!changed) return {};
  std::string text = R"({"imported":)" + records::to_json(imported_) + R"(,"locks":[)";
  std::size_t size = text.size() + 2;
  for (const auto& [repo, written] : text_of_) size += written.size() + 1;
  text.reserve(size + size / 8);
  bool first = true;
  for (auto repo = entries_.begin(); repo != entries_.end();) {
    auto written = text_of_.find(repo->first);
    if (written == text_of_.end()) {
      std::string of_repo;
      for (const auto& [path, entry] : repo->second) {
        if (!of_repo.empty()) of_repo += ',';
        of_repo += records::to_json(entry);
      }
      written = text_of_.insert_or_assign(repo->first, std::move(of_repo)).first;
    }
    if (!written->second.empty()) {
      if (!first) text += ',';
      text += written->second;
      first = false;
    }
    if (repo->second.empty()) {
      text_of_.erase(repo->first);
      saved_entries_.erase(repo->first);
      repo = entries_.erase(repo);
    } else {
      repo = std::next(repo);
    }
  }
  // The repositories never read: as they were read.
  for (const auto& [repo, entries] : unread_) {
    std::string& written = text_of_[repo];
    if (written.empty())
      for (const std::string_view entry : entries) {
        if (!written.empty()) written += ',';
        written += entry;
      }
    if (written.empty()) continue;
    if (!first) text += ',';
    text += written;
    first = false;
  }
  text += "]}";
  if (auto written = replace_state_file(file_, text, 0600); !written) {
    // Named, so that the user knows which file of the settings folder to
    // see to (a full disk, a folder made read-only).
    AppError error = std::move(written.error());
    error.detail = "the ledger of the account's locks " + shown(file_) + " cannot be written: " + error.detail;
    return std::unexpected(std::move(error));
  }
  in_step_ = true;
  saved_imported_ = imported_;
  for (auto& [repo, saved] : saved_entries_) saved = entries_[repo];
  return {};
}

}  // namespace quarvell::files
