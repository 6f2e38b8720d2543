/*
 * Keeps a JSON record of which workspace last asked for which lock, and answers questions from it.
 * Writers go through one function that locks the settings folder, reads the record, applies a
 * change and replaces the file; readers load it without the lock into a map of the latest ask per
 * path. A workspace first notes its asks, which replaces the earlier entries of those paths, and
 * later marks them as held; that mark decides whether another workspace's ask is contested and
 * whether an earlier span is carried over. An empty file path turns all of this off.
 */
#include "files/lock_asks.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "api/endpoints.h"
#include "api/url.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "core/try.h"
#include "files/state_file.h"
#include "records/record.h"

namespace quarvell::records {
template <>
struct RecordDef<files::LockAsk> {
  static constexpr std::string_view name = "LockAsk";
  using R = files::LockAsk;
  static auto fields() {
    // The times default to 0, which the code below takes as "not set", so an entry without them
    // can still be read.
    return std::tuple{field("repo", &R::repo), field("path", &R::path), field("workspace", &R::workspace),
                      field("at", &R::at, std::int64_t{0}), field("until", &R::until, std::int64_t{0}),
                      field("held_at", &R::held_at, std::int64_t{0}), field("kept_at", &R::kept_at, std::int64_t{0}),
                      field("kept_until", &R::kept_until, std::int64_t{0})};
  }
};
}  // namespace quarvell::records

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

// The lock of every account's record, in the settings folder.
constexpr std::string_view kLockAsksLockName = "lock_asks.lock";

// The record; none when one is there that cannot be read as one.
std::optional<std::vector<LockAsk>> read_asks(const fs::path& file) {
  struct stat found {};
  // A missing file is an empty record, not an unreadable one. lstat does not follow links, so a
  // dangling link is not mistaken for a missing file.
  if (::lstat(file.c_str(), &found) != 0 && errno == ENOENT) return std::vector<LockAsk>{};
  const auto text = read_state_file(file, kMaxLockAskBytes, LinkAtPath::Refuse);
  if (!text) return std::nullopt;
  auto asks = records::read_json<std::vector<LockAsk>>(*text);
  if (!asks) return std::nullopt;
  return std::move(*asks);
}

// Reads the record, lets `change` change it, keeps the most recent
// kMaxLockAsks and writes it back, all under the record's lock.
template <class Change>
Result<void> change_asks(const fs::path& file, Change&& change) {
  const fs::path folder = file.parent_path();
  // No settings folder yet: no workspace of the account has kept anything.
  std::error_code missing;
  if (!fs::exists(fs::symlink_status(folder, missing))) return {};
  QUARVELL_TRY_VOID(open_own_folder(folder, FolderCreation::Existing));
  // Held until the function returns, so that reading, changing and replacing are one step;
  // released earlier, another workspace's change could be lost between them.
  QUARVELL_TRY(const StateFolderLock lock,
               StateFolderLock::acquire(folder, std::chrono::steady_clock::now() + state_lock_wait(),
                                        kLockAsksLockName));
  std::optional<std::vector<LockAsk>> read = read_asks(file);
  // Never written over: what could not be read goes aside, or stays.
  if (!read) {
    if (!clear_unread_state_file(file))
      return std::unexpected(file_error_text(shown(file) + " cannot be read as a record of lock requests"));
    read.emplace();
  }
  std::vector<LockAsk>& asks = *read;
  change(asks);
  // Sorting newest first lets resize drop the oldest: with 100,001 entries, the one with the
  // smallest `at` goes. Below the limit the order is left alone.
  if (asks.size() > kMaxLockAsks) {
    std::sort(asks.begin(), asks.end(), [](const LockAsk& a, const LockAsk& b) { return a.at > b.at; });
    asks.resize(kMaxLockAsks);
  }
  return replace_state_file(file, records::to_json(asks), 0600);
}

}  // namespace

AccountAsks account_asks_file(const std::optional<fs::path>& settings, const std::optional<std::string>& username,
                              std::string_view server_url) {
  const auto origin = api::origin_of_url(server_url);
  if (!settings || settings->empty() || !username || username->empty() || !origin) return {};
  // The name is lowered so that "Alice" and "alice" share one record on the same server.
  return {*settings / ("lock_asks_" + file_name_part(ascii_lowered(*username) + "@" + *origin) + ".json")};
}

std::int64_t lock_ask_clock() {
  // The system clock, not a steady one, because the times are stored and compared by other
  // processes later.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds lock_ask_reach() {
  return api::endpoint_info(api::Endpoint::FilesCheckout).limits.total;
}

std::vector<ClockSpan> lock_spans(const LockAsk& ask) {
  // A request without a time limit could reach the server at any time: its
  // span tells nothing, and is left empty.
  const std::int64_t reach = lock_ask_reach().count();
  std::vector<ClockSpan> spans;
  // An entry without `until` gets the present limit: with `at` 1000 and a reach of 300 the span is
  // 1000 to 1300. The kept span must come last, since note_lock_asks takes the last one.
  if (ask.until != 0 || reach > 0) spans.push_back({ask.at, ask.until != 0 ? ask.until : ask.at + reach});
  if (ask.kept_until != 0) spans.push_back({ask.kept_at, ask.kept_until});
  return spans;
}

LockAsks LockAsks::load(const AccountAsks& asks, std::string_view repo) {
  LockAsks loaded;
  if (asks.file.empty()) return loaded;
  std::optional<std::vector<LockAsk>> read = read_asks(asks.file);
  if (!read) {
    files_log().warn("{} cannot be read as a record of lock requests: it tells nothing", log_escape(asks.file));
    return loaded;
  }
  for (LockAsk& ask : *read) {
    if (ask.repo != repo) continue;
    const auto found = loaded.latest_.find(ask.path);
    // Of two asks with the same time, the one read first stays.
    if (found != loaded.latest_.end() && found->second.at >= ask.at) continue;
    // Copied out first, because the same call moves `ask`, and its path with it, into the map.
    std::string path = ask.path;
    loaded.latest_.insert_or_assign(std::move(path), std::move(ask));
  }
  return loaded;
}

// The pointer leads into this object's map and is valid only as long as the object is.
const LockAsk* LockAsks::latest(const std::string& path) const {
  const auto found = latest_.find(path);
  return found == latest_.end() ? nullptr : &found->second;
}

bool LockAsks::asked_elsewhere(const std::string& path, std::string_view workspace) const {
  const LockAsk* ask = latest(path);
  // A path without any ask gives false, so an empty or unreadable record never points to another
  // workspace.
  return ask != nullptr && ask->workspace != workspace;
}

bool LockAsks::asked_here_since(const std::string& path, std::string_view workspace,
                                std::optional<std::int64_t> since) const {
  const LockAsk* ask = latest(path);
  // The comparison is strict: an ask made exactly at `since` does not count.
  return ask != nullptr && ask->workspace == workspace && (!since || ask->at > *since);
}

Result<NotedAsks> note_lock_asks(const AccountAsks& asks, std::string_view repo, std::string_view workspace,
                                 const std::vector<std::string>& paths, std::int64_t looked_at,
                                 const std::set<std::string>& listed) {
  NotedAsks noted;
  if (asks.file.empty()) {
    noted.at = lock_ask_clock();
    return noted;
  }
  QUARVELL_TRY_VOID(change_asks(asks.file, [&](std::vector<LockAsk>& all) {
    // Taken under the record's lock: two workspaces asking at once are
    // ordered by it.
    noted.at = lock_ask_clock();
    const std::int64_t until = noted.at + lock_ask_reach().count();
    const std::unordered_set<std::string_view> wanted(paths.begin(), paths.end());
    // Holds its own strings, because erase_if below moves the entries of `all` while this set is
    // still being asked; views into them would break.
    std::unordered_set<std::string> contested;
    // The latest ask of each path wanted, before this one.
    std::unordered_map<std::string_view, const LockAsk*> before;
    for (const LockAsk& ask : all) {
      if (ask.repo != repo || !wanted.contains(ask.path)) continue;
      // Either time is enough. With `looked_at` 100, an ask at 90 that was recorded as held at 120
      // is contested; the same ask never recorded as held is not, and is replaced below.
      if (ask.workspace != workspace && std::max(ask.at, ask.held_at) >= looked_at) contested.insert(ask.path);
      const LockAsk*& latest = before[ask.path];
      if (latest == nullptr || ask.at > latest->at) latest = &ask;
    }
    // Built aside because `before` points into `all`: adding or erasing there first would leave
    // those pointers dangling.
    std::vector<LockAsk> asked;
    std::unordered_set<std::string_view> added;
    for (const std::string& path : paths) {
      // A path given twice is handled once.
      if (!added.insert(path).second) continue;
      if (contested.contains(path)) {
        noted.contested.push_back(path);
        continue;
      }
      LockAsk ask{std::string(repo), path, std::string(workspace), noted.at, until, 0, 0, 0};
      // Asked again for a lock it holds: that lock may be the earlier one.
      const auto earlier = before.find(path);
      if (earlier != before.end() && earlier->second->workspace == workspace && earlier->second->held_at != 0 &&
          listed.contains(path)) {
        // The last span is the earlier ask's kept one if it has one, otherwise its own. An ask of
        // 1000 to 1300 is thus kept by the second ask, and kept again by a third if the second was
        // marked as held.
        const std::vector<ClockSpan> spans = lock_spans(*earlier->second);
        if (!spans.empty()) {
          ask.kept_at = spans.back().from;
          ask.kept_until = spans.back().until;
        }
      }
      asked.push_back(std::move(ask));
    }
    // Removes the entries of the wanted paths whichever workspace made them, so that the new ask
    // is the only one left for its path. Contested paths keep theirs untouched.
    std::erase_if(all, [&](const LockAsk& ask) {
      return ask.repo == repo && wanted.contains(ask.path) && !contested.contains(ask.path);
    });
    std::move(asked.begin(), asked.end(), std::back_inserter(all));
  }));
  return noted;
}

Result<void> note_locks_held(const AccountAsks& asks, std::string_view repo, std::string_view workspace,
                             const std::vector<std::string>& paths) {
  // With no paths there is nothing to mark, and the lock and the rewrite are spared.
  if (asks.file.empty() || paths.empty()) return {};
  return change_asks(asks.file, [&](std::vector<LockAsk>& all) {
    const std::int64_t now = lock_ask_clock();
    const std::unordered_set<std::string_view> held(paths.begin(), paths.end());
    // An ask that another workspace has since replaced is no longer in the record, so nothing
    // matches and that workspace's entry stays unmarked.
    for (LockAsk& ask : all)
      if (ask.repo == repo && ask.workspace == workspace && held.contains(ask.path)) ask.held_at = now;
  });
}

}  // namespace quarvell::files
