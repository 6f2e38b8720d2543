#include "files/owned_checkouts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_set>

#include "api/operations.h"
#include "core/ignored.h"
#include "core/try.h"
#include "files/permissions.h"
#include "files/state_file.h"
#include "core/text.h"
#include "records/date_time.h"

namespace quarvell::files {

bool same_user_name(std::string_view a, std::string_view b) {
  return iequals_ascii(a, b);
}

bool locked_by_user(const records::FileEntry& state, const std::optional<std::string>& username) {
  return state.locked_by && username && same_user_name(*state.locked_by, *username);
}

Result<std::vector<records::FileEntry>> server_file_states(const api::ApiClient& client,
                                                          std::string_view repository_id,
                                                          const std::vector<std::string>& paths) {
  std::vector<records::FileEntry> all;
  for (std::size_t from = 0; from < paths.size(); from += kFileStatesPerRequest) {
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kFileStatesPerRequest, paths.size() - from)));
    auto states = api::get_server_file_status(client, repository_id, batch);
    if (!states) return std::unexpected(std::move(states.error()));
    std::move(states->begin(), states->end(), std::back_inserter(all));
  }
  return all;
}

Result<std::vector<std::string>> checked_out_elsewhere(const api::ApiClient& client, std::string_view repository_id,
                                                      const std::vector<std::string>& paths,
                                                      const FolderCheckouts& checked_out_here,
                                                      const std::optional<std::string>& username) {
  std::vector<std::string> unlisted;
  for (const std::string& path : paths)
    if (!checked_out_here.names(path)) unlisted.push_back(path);
  auto states = server_file_states(client, repository_id, unlisted);
  if (!states) return std::unexpected(std::move(states.error()));
  std::unordered_set<std::string> mine;
  for (const records::FileEntry& state : *states)
    if (checked_out_here.held_elsewhere(state.path, locked_by_user(state, username))) mine.insert(state.path);
  std::vector<std::string> elsewhere;
  for (const std::string& path : unlisted)
    if (mine.contains(path)) elsewhere.push_back(path);
  return elsewhere;
}

AppError checked_out_elsewhere_error(std::string_view path) {
  return lock_error(clipped_for_message(path) +
                    " is checked out by you in another workspace; check it in or revert it there first");
}

std::vector<std::string> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                const std::vector<std::string>& requested,
                                                std::uint64_t failed_locks,
                                                const std::optional<std::string>& username) {
  if (failed_locks == 0) return requested;
  auto states = api::get_server_file_status(client, repository_id, requested);
  if (!states) {
    files_log().warn("filter_owned_checkouts: failed to fetch lock owners ({}), tracking all {} requested path(s)",
                     log_escape(error_message(states.error())), requested.size());
    return requested;
  }
  std::unordered_set<std::string> mine;
  for (const auto& state : *states)
    if (locked_by_user(state, username)) mine.insert(state.path);
  std::vector<std::string> held;
  for (const std::string& path : requested) {
    if (mine.contains(path)) held.push_back(path);
  }
  return held;
}

namespace {

std::optional<std::int64_t> nanoseconds_of(const std::expected<records::DateTime, std::string>& time) {
  if (!time) return std::nullopt;
  return time->seconds * 1'000'000'000 + static_cast<std::int64_t>(time->nanos);
}

std::int64_t nanoseconds_of(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// A time stamp written in whole seconds stands for any moment of its second.
constexpr std::int64_t kStampSecond = 1'000'000'000;

}  // namespace

LockTimes LockTimes::read(const api::ServerLocks& reply, const std::optional<std::string>& username) {
  LockTimes times;
  for (const records::ServerLockInfo& lock : reply.locks)
    if (username && same_user_name(lock.username, *username))
      times.taken_.insert_or_assign(lock.file_path, nanoseconds_of(records::parse_rfc3339(lock.acquired_at)));
  const std::optional<std::int64_t> date =
      reply.date ? nanoseconds_of(records::parse_http_date(*reply.date)) : std::nullopt;
  if (date)
    times.offset_ = ClockSpan{*date - nanoseconds_of(reply.received), *date + kStampSecond - nanoseconds_of(reply.sent)};
  else
    files_log().warn("the server's lock list came with no readable Date ({}): when its locks were taken cannot be "
                     "told here",
                     log_escape(reply.date.value_or("none")));
  return times;
}

bool LockTimes::taken_within(const std::string& path, const ClockSpan& span) const {
  const auto found = taken_.find(path);
  if (!offset_ || found == taken_.end() || !found->second) return false;
  // The span on the server's clock, as wide as the clocks' difference may
  // make it; the lock's stamp may stand for any moment of its second.
  const std::int64_t taken = *found->second;
  return taken + kStampSecond >= span.from + offset_->from && taken <= span.until + offset_->until;
}

Result<std::set<std::string>> held_by_own_asks(const WorkspaceLocks& locks, const std::vector<std::string>& locked,
                                               std::optional<std::int64_t> since) {
  const LockAsks asks = LockAsks::load(locks.asks, locks.repository_id);
  std::vector<std::pair<std::string, std::vector<ClockSpan>>> asked_here;
  for (const std::string& path : locked) {
    if (!asks.asked_here_since(path, locks.workspace_id, since)) continue;
    std::vector<ClockSpan> spans = lock_spans(*asks.latest(path));
    if (since) std::erase_if(spans, [&](const ClockSpan& span) { return span.from <= *since; });
    asked_here.emplace_back(path, std::move(spans));
  }
  std::set<std::string> held;
  if (asked_here.empty()) return held;
  auto reply = api::get_server_locks(locks.client, locks.repository_id);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const LockTimes times = LockTimes::read(*reply, locks.username);
  for (const auto& [path, spans] : asked_here) {
    if (std::any_of(spans.begin(), spans.end(), [&](const ClockSpan& span) { return times.taken_within(path, span); }))
      held.insert(path);
    else
      files_log().info("{} was asked for here with no answer, and its lock was not taken while that request could "
                       "reach the server: it is held by the user elsewhere",
                       log_escape(path));
  }
  return held;
}

Result<AskedCheckouts> ask_checkouts(const LockStateHold&, const WorkspaceLocks& locks,
                                     const std::vector<std::string>& paths, std::int64_t looked_at) {
  AskedCheckouts asked{paths, paths, {}};
  if (locks.root.empty()) return asked;
  QUARVELL_TRY_VOID(update_asked_checkouts(locks.root, locks.workspace_id, paths, {}));
  QUARVELL_TRY(const NotedAsks noted, note_lock_asks(locks.asks, locks.repository_id, locks.workspace_id, paths,
                                                     looked_at, load_checkouts(locks.root, locks.workspace_id)));
  const std::unordered_set<std::string_view> contested(noted.contested.begin(), noted.contested.end());
  std::erase_if(asked.asked, [&](const std::string& path) { return contested.contains(path); });
  asked.elsewhere = noted.contested;
  return asked;
}

Result<TakenCheckouts> record_taken_checkouts(const LockStateHold&, const WorkspaceLocks& locks,
                                              AskedCheckouts asked, const api::LockCounts& counts,
                                              TakenFiles files, const OwnedFilter& owned) {
  TakenCheckouts taken;
  taken.elsewhere = std::move(asked.elsewhere);
  if (!asked.asked.empty()) {
    taken.acquired = counts.acquired;
    taken.failed = counts.failed;
    taken.held = owned ? owned(locks.client, locks.repository_id, asked.asked, counts.failed, locks.username)
                       : filter_owned_checkouts(locks.client, locks.repository_id, asked.asked, counts.failed,
                                                locks.username);
  }
  if (locks.root.empty()) return taken;
  // Another workspace of the account that asked for one of them while this
  // request ran took it over: the lock is its.
  const LockAsks now = LockAsks::load(locks.asks, locks.repository_id);
  std::erase_if(taken.held, [&](const std::string& path) {
    if (!now.asked_elsewhere(path, locks.workspace_id)) return false;
    taken.elsewhere.push_back(path);
    return true;
  });
  QUARVELL_TRY_VOID(save_checkouts(locks.root, locks.workspace_id, taken.held, {}));
  if (files == TakenFiles::MadeWritable) QUARVELL_TRY_VOID(permission_pass(&checkout_chmod, locks.root, taken.held));
  log_ignored(files_log(), note_locks_held(locks.asks, locks.repository_id, locks.workspace_id, taken.held),
              "recording the locks taken in the account's record", "they stay known as this workspace's asks");
  log_ignored(files_log(), update_asked_checkouts(locks.root, locks.workspace_id, {}, asked.paths),
              "forgetting the asked check-outs", "the next command asks the server about them again");
  return taken;
}

Result<TakenCheckouts> take_checkouts(const LockStateHold& hold, const WorkspaceLocks& locks,
                                      const std::vector<std::string>& paths, std::int64_t looked_at,
                                      TakenFiles files, const OwnedFilter& owned) {
  QUARVELL_TRY(AskedCheckouts asked, ask_checkouts(hold, locks, paths, looked_at));
  api::LockCounts counts;
  if (!asked.asked.empty()) {
    auto answered = api::acquire_locks(locks.client, locks.repository_id, asked.asked);
    // Failed: whether the server took the locks is not known, and they stay
    // asked for the next command to settle.
    if (!answered) return std::unexpected(std::move(answered.error()));
    counts = *answered;
  }
  return record_taken_checkouts(hold, locks, std::move(asked), counts, files, owned);
}

Result<FolderCheckouts> settled_checkouts(const LockStateHold&, const WorkspaceLocks& locks) {
  if (locks.root.empty()) return {};
  const PathSet asked = load_asked_checkouts(locks.root, locks.workspace_id);
  if (!asked.empty()) {
    const std::vector<std::string> paths(asked.begin(), asked.end());
    auto states = server_file_states(locks.client, locks.repository_id, paths);
    if (!states) return std::unexpected(std::move(states.error()));
    std::vector<std::string> locked;
    for (const records::FileEntry& state : *states)
      if (asked.contains(state.path) && locked_by_user(state, locks.username)) locked.push_back(state.path);
    QUARVELL_TRY(const std::set<std::string> own, held_by_own_asks(locks, locked));
    std::vector<std::string> held;
    std::vector<std::string> elsewhere;
    for (const std::string& path : locked) (own.contains(path) ? held : elsewhere).push_back(path);
    const std::unordered_set<std::string> mine(held.begin(), held.end());
    std::vector<std::string> gone;
    for (const std::string& path : paths)
      if (!mine.contains(path)) gone.push_back(path);
    files_log().info("{} of {} path(s) whose lock an earlier command asked about are held for this workspace, "
                     "{} by the user for another: the list follows",
                     held.size(), paths.size(), elsewhere.size());
    QUARVELL_TRY_VOID(save_checkouts(locks.root, locks.workspace_id, held, gone));
    // A list that could not be written keeps the paths asked, and says so.
    const std::optional<PathSet> saved = read_checkouts(locks.root, locks.workspace_id);
    if (!saved || !std::all_of(held.begin(), held.end(), [&](const std::string& path) { return saved->contains(path); }) ||
        std::any_of(gone.begin(), gone.end(), [&](const std::string& path) { return saved->contains(path); }))
      return std::unexpected(file_error_text("the check-out list of " + shown(locks.root) +
                                             " could not be saved; the locks asked about stay to be settled"));
    // A check-out whose answer was lost, or that was cut between its list
    // and its mode change, never made its files writable (a file already
    // writable is left as it is).
    if (!held.empty()) QUARVELL_TRY_VOID(permission_pass(&checkout_chmod, locks.root, held));
    log_ignored(files_log(), note_locks_held(locks.asks, locks.repository_id, locks.workspace_id, held),
                "recording the settled locks in the account's record", "they stay known as this workspace's asks");
    log_ignored(files_log(), update_asked_checkouts(locks.root, locks.workspace_id, {}, paths),
                "forgetting the asked check-outs", "the next command asks the server about them again");
  }
  return FolderCheckouts::load(locks.root, locks.workspace_id);
}

namespace {

// Notes the holder's paths as asked of the server, under its lock state,
// and, with `settle`, settles them there at once.
Result<void> ask_holder_about(const WorkspaceLocks& locks, const ListedElsewhere& holder, bool settle) {
  QUARVELL_TRY(const LockStateHold hold, LockStateHold::acquire(holder.root));
  QUARVELL_TRY_VOID(update_asked_checkouts(holder.root, holder.workspace_id, holder.paths, {}));
  if (!settle) return {};
  auto settled = settled_checkouts(
      hold, WorkspaceLocks{locks.client, locks.repository_id, holder.root, holder.workspace_id, locks.username,
                           locks.asks});
  if (!settled) return std::unexpected(std::move(settled.error()));
  return {};
}

}  // namespace

Result<void> release_for_other_workspaces(const WorkspaceLocks& locks, const std::vector<ListedElsewhere>& holders,
                                          const std::function<Result<void>()>& release) {
  for (const ListedElsewhere& holder : holders) QUARVELL_TRY_VOID(ask_holder_about(locks, holder, false));
  Result<void> released = release();
  for (const ListedElsewhere& holder : holders) {
    log_ignored(files_log(), ask_holder_about(locks, holder, true),
                "settling the check-outs of workspace " + log_escape(holder.workspace_id) +
                    " whose locks were given back",
                "its next command settles them");
  }
  return released;
}

}  // namespace quarvell::files
