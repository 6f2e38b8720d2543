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

namespace quarvell::files {
namespace {

// What the file holds.
struct LedgerRecord {
  std::vector<std::string> imported;
  std::vector<LedgerEntry> locks;
};

}  // namespace
}  // namespace quarvell::files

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
                      omitted_at_default("ask_offset", &R::ask_offset, files::ClockSpan{})};
  }
};
template <>
struct RecordDef<files::LedgerRecord> {
  static constexpr std::string_view name = "LedgerRecord";
  using R = files::LedgerRecord;
  static auto fields() {
    return std::tuple{field("imported", &R::imported, std::vector<std::string>{}),
                      field("locks", &R::locks, std::vector<files::LedgerEntry>{})};
  }
};
}  // namespace quarvell::records

namespace quarvell::files {

namespace fs = std::filesystem;

AccountLedger account_ledger_file(const std::optional<fs::path>& settings, const std::optional<std::string>& username,
                                  std::string_view server_url) {
  const auto origin = api::origin_of_url(server_url);
  if (!settings || settings->empty() || !username || username->empty() || !origin) return {};
  return {*settings / ("lock_ledger_" + file_name_part(ascii_lowered(*username) + "@" + *origin) + ".json")};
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
}

namespace {

// The ledger lock's file beside the ledger.
std::string lock_name_of(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name + ".lock";
}

// The record; none when one is there that cannot be read as one.
std::optional<LedgerRecord> read_record(const fs::path& file) {
  struct stat found {};
  if (::lstat(file.c_str(), &found) != 0 && errno == ENOENT) return LedgerRecord{};
  const auto text = read_state_file(file, kMaxLedgerBytes, LinkAtPath::Refuse);
  if (!text) return std::nullopt;
  auto record = records::read_json<LedgerRecord>(*text);
  if (!record) {
    files_log().warn("{} cannot be read as a ledger of locks: {}", log_escape(file), log_escape(record.error().message));
    return std::nullopt;
  }
  // Entries that name no path of a repository are no one's.
  std::erase_if(record->locks, [](const LedgerEntry& entry) {
    return entry.repo.empty() || !lexically_content(entry.path);
  });
  return std::move(*record);
}

// Says nothing: no holder, no request in flight, no list to mend.
bool idle(const LedgerEntry& entry) {
  return entry.holder.empty() && !entry.pending() && entry.listed.empty();
}

}  // namespace

std::optional<LedgerView> read_ledger(const AccountLedger& ledger) {
  if (ledger.file.empty()) return std::nullopt;
  std::optional<LedgerRecord> record = read_record(ledger.file);
  if (!record) return std::nullopt;
  return LedgerView{std::move(record->imported), std::move(record->locks)};
}

Result<LedgerHold> LedgerHold::acquire(const AccountLedger& ledger, std::chrono::milliseconds wait) {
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
  std::optional<LedgerRecord> record = read_record(ledger.file);
  hold.in_step_ = record.has_value();
  if (!record) {
    // Never written over: what could not be read goes aside.
    if (!clear_unread_state_file(ledger.file))
      return std::unexpected(file_error_text(shown(ledger.file) + " cannot be read as a ledger of locks"));
    record.emplace();
  }
  hold.imported_ = std::move(record->imported);
  hold.saved_imported_ = hold.imported_;
  for (LedgerEntry& entry : record->locks) {
    auto& of_repo = hold.entries_[entry.repo];
    std::string path = entry.path;
    of_repo.insert_or_assign(std::move(path), std::move(entry));
  }
  return hold;
}

const LedgerEntry* LedgerHold::find(std::string_view repo, std::string_view path) const {
  const auto of_repo = entries_.find(repo);
  if (of_repo == entries_.end()) return nullptr;
  const auto found = of_repo->second.find(path);
  return found == of_repo->second.end() ? nullptr : &found->second;
}

LedgerHold::RepoEntries& LedgerHold::changing(std::string_view repo) {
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
