#include "files/owned_checkouts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>
#include <unordered_set>

#include "api/operations.h"
#include "core/ignored.h"
#include "core/text.h"
#include "core/try.h"
#include "files/permissions.h"
#include "files/state_file.h"
#include "files/workspace_paths.h"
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

AppError checked_out_elsewhere_error(std::string_view path) {
  return lock_error(clipped_for_message(path) +
                    " is checked out by you in another workspace; check it in or revert it there first");
}

Result<std::vector<std::string>> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                        const std::vector<std::string>& requested,
                                                        std::uint64_t failed_locks,
                                                        const std::optional<std::string>& username) {
  if (failed_locks == 0) return requested;
  QUARVELL_TRY(const std::vector<records::FileEntry> states, server_file_states(client, repository_id, requested));
  std::unordered_set<std::string> mine;
  for (const auto& state : states)
    if (locked_by_user(state, username)) mine.insert(state.path);
  std::vector<std::string> held;
  for (const std::string& path : requested)
    if (mine.contains(path)) held.push_back(path);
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
// The clocks' difference is read when a lost answer is settled, which may
// be long after the request: a clock set anew by a few seconds between the
// two (a time service's step) must not make the lock another's.
constexpr std::int64_t kClockStep = 10 * kStampSecond;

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

std::optional<std::int64_t> LockTimes::taken_at(const std::string& path) const {
  const auto found = taken_.find(path);
  return found == taken_.end() ? std::nullopt : found->second;
}

bool LockTimes::tells(const std::string& path) const {
  const auto found = taken_.find(path);
  return offset_ && found != taken_.end() && found->second;
}

bool LockTimes::taken_within(const std::string& path, const ClockSpan& span) const {
  const auto found = taken_.find(path);
  if (!offset_ || found == taken_.end() || !found->second) return false;
  if (span == kListedByAnOlderClient) return true;
  // The span on the server's clock, as wide as the clocks' difference may
  // make it; the lock's stamp may stand for any moment of its second.
  const std::int64_t taken = *found->second;
  return taken + kStampSecond + kClockStep >= span.from + offset_->from &&
         taken <= span.until + offset_->until + kClockStep;
}

// ---------------------------------------------------------------------------
// The hold

namespace {

// The folder whose lists the hold keeps in step (and whose lock it holds);
// empty when there is none to write to.
const std::filesystem::path& kept_lists(const WorkspaceLocks& locks) {
  static const std::filesystem::path none;
  return locks.lists == FolderLists::Kept ? locks.root : none;
}

// Carries the lists of an older client into the ledger, once per workspace:
// a path its list names is its check-out (kListedByAnOlderClient), a path
// it asked about with no answer is a take to settle, unless the ledger
// already tells of either.
void carry_in_lists(LedgerHold& ledger, const WorkspaceLocks& locks) {
  if (ledger.imported(locks.workspace_id)) return;
  ledger.mark_imported(locks.workspace_id);
  if (locks.root.empty()) return;
  const PathSet listed = read_checkouts(locks.root, locks.workspace_id).value_or(PathSet{});
  const PathSet asked = load_asked_checkouts(locks.root, locks.workspace_id);
  std::size_t carried = 0;
  PathSet all = listed;
  all.insert(asked.begin(), asked.end());
  for (const std::string& path : all) {
    if (!lexically_content(path) || ledger.find(locks.repository_id, path) != nullptr) continue;
    LedgerEntry& entry = ledger.entry(locks.repository_id, path);
    if (listed.contains(path)) {
      entry.held_by(locks.workspace_id, kListedByAnOlderClient);
      entry.list_in(locks.workspace_id);
    }
    // Asked with no answer recorded: settled as a take of this workspace's
    // (one listed stays its own while the user holds the lock, and is made
    // writable, as the older client's settle left it).
    if (asked.contains(path)) {
      entry.asked_by = locks.workspace_id;
      entry.ask = LockAsk::Take;
    }
    ++carried;
  }
  if (carried > 0)
    files_log().info("carried {} check-out(s) of workspace {} into the account's ledger of locks", carried,
                     log_escape(locks.workspace_id));
}

// The workspace's list mended to the ledger: the paths it holds added (and
// made writable, as a check-out leaves them, for those newly listed), the
// paths this machine listed in it that it no longer holds taken out. A path
// the ledger knows nothing of (a second profile's check-out in a folder
// both open) is left as it is. Nothing is told when the list cannot be
// written: the ledger keeps what is to be mended.
Result<void> mend_list(LedgerHold& ledger, std::string_view repo, const std::filesystem::path& root,
                       const std::string& workspace, const std::function<Result<void>()>& lock_lists,
                       const std::vector<std::string>& adopted = {}) {
  if (root.empty()) return {};
  const std::optional<PathSet> listed = read_checkouts(root, workspace);
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<LedgerEntry*> listed_in;
  for (LedgerEntry* entry : ledger.entries(repo)) {
    const bool named = listed && listed->contains(entry->path);
    if (entry->holder == workspace) {
      if (!named) add.push_back(entry->path);
      listed_in.push_back(entry);
    } else if (entry->listed_in(workspace)) {
      if (named || !listed) remove.push_back(entry->path);
      else entry->unlist_in(workspace);
    }
  }
  if (add.empty() && remove.empty()) {
    // A take settled as this workspace's whose request was cut after its
    // list and before its mode change: made writable as a check-out leaves
    // it (a file already writable is left as it is).
    if (!adopted.empty()) QUARVELL_TRY_VOID(permission_pass(&checkout_chmod, root, adopted));
    for (LedgerEntry* entry : listed_in) entry->list_in(workspace);
    return {};
  }
  QUARVELL_TRY_VOID(lock_lists());
  QUARVELL_TRY_VOID(save_checkouts(root, workspace, add, remove));
  // save_checkouts logs a list it could not write: what is on disk decides.
  const std::optional<PathSet> saved = read_checkouts(root, workspace);
  if (!saved || !std::all_of(add.begin(), add.end(), [&](const std::string& p) { return saved->contains(p); }) ||
      std::any_of(remove.begin(), remove.end(), [&](const std::string& p) { return saved->contains(p); }))
    return std::unexpected(file_error_text("the check-out list of " + shown(root) + " could not be saved"));
  // A check-out whose answer was lost, cut between its list and its mode
  // change, or taken for a check-in that did not end, never made its files
  // writable (a file already writable is left as it is).
  std::vector<std::string> writable = add;
  writable.insert(writable.end(), adopted.begin(), adopted.end());
  if (!writable.empty()) QUARVELL_TRY_VOID(permission_pass(&checkout_chmod, root, writable));
  for (LedgerEntry* entry : listed_in) entry->list_in(workspace);
  for (const std::string& path : remove) ledger.entry(repo, path).unlist_in(workspace);
  if (!add.empty() || !remove.empty())
    files_log().info("the check-out list of workspace {} follows the ledger: {} added, {} taken out",
                     log_escape(workspace), add.size(), remove.size());
  return {};
}

}  // namespace

Result<LockStateHold> LockStateHold::acquire(WorkspaceLocks locks, std::chrono::milliseconds wait) {
  QUARVELL_TRY(LedgerHold ledger, LedgerHold::acquire(locks.ledger, wait));
  LockStateHold hold(std::move(locks), std::move(ledger), wait);
  if (!hold.ledger_.imported(hold.locks_.workspace_id)) {
    carry_in_lists(hold.ledger_, hold.locks_);
    QUARVELL_TRY_VOID(hold.ledger_.save());
  }
  return hold;
}

Result<void> LockStateHold::hold_lists() {
  if (folder_ || kept_lists(locks_).empty()) return {};
  QUARVELL_TRY(StateFolderLock held, StateFolderLock::acquire(state_folder(locks_.root),
                                                              std::chrono::steady_clock::now() + wait_,
                                                              kLockStateLockName));
  folder_.emplace(std::move(held));
  return {};
}

bool LockStateHold::holds(std::string_view path) const {
  const LedgerEntry* entry = ledger_.find(locks_.repository_id, path);
  return entry != nullptr && entry->holder == locks_.workspace_id;
}

void LockStateHold::adopted(const std::string& workspace, const std::string& path) {
  adopted_[workspace].push_back(path);
}

std::vector<std::string> LockStateHold::adopted_here() {
  return std::exchange(adopted_[locks_.workspace_id], {});
}

void LockStateHold::touched(const std::string& workspace) {
  if (workspace != locks_.workspace_id && !workspace.empty()) touched_.insert(workspace);
}

Result<void> LockStateHold::save() {
  QUARVELL_TRY_VOID(ledger_.save());
  if (touched_.empty() || !locks_.root_of) return {};
  bool mended = false;
  for (const std::string& workspace : std::exchange(touched_, {})) {
    const std::optional<std::filesystem::path> root = locks_.root_of(workspace);
    if (!root || root->empty()) continue;
    // Never waited for: the other workspace's command holds its folder only
    // under this ledger, or (a second profile) for one exchange at most;
    // its own next command mends it from the ledger.
    auto free = StateFolderLock::acquire(state_folder(*root), std::chrono::steady_clock::now(), kLockStateLockName);
    if (!free) continue;
    const auto held_free = [] { return Result<void>{}; };
    log_ignored(files_log(),
                mend_list(ledger_, locks_.repository_id, *root, workspace, held_free, adopted_[workspace]),
                "mending the check-out list of workspace " + log_escape(workspace),
                "its next command mends it from the ledger");
    mended = true;
  }
  if (mended) QUARVELL_TRY_VOID(ledger_.save());
  return {};
}

// ---------------------------------------------------------------------------
// Settling, judging

LedgerLook look_at_ledger(const WorkspaceLocks& locks) {
  LedgerLook look;
  const std::optional<LedgerView> view = read_ledger(locks.ledger);
  if (!view) return look;
  look.to_settle = std::find(view->imported.begin(), view->imported.end(), locks.workspace_id) == view->imported.end();
  for (const LedgerEntry& entry : view->locks) {
    if (entry.repo != locks.repository_id) continue;
    const bool held = entry.holder == locks.workspace_id;
    if (held) look.held.insert(entry.path);
    if (entry.pending() || (!kept_lists(locks).empty() && held != entry.listed_in(locks.workspace_id)))
      look.to_settle = true;
  }
  return look;
}

Result<FolderCheckouts> settled_checkouts(LockStateHold& hold) {
  const WorkspaceLocks& locks = hold.locks();
  std::vector<LedgerEntry*> pending;
  std::vector<LedgerEntry*> holding;
  for (LedgerEntry* entry : hold.ledger().entries(locks.repository_id)) {
    if (entry->pending())
      pending.push_back(entry);
    else if (!entry->holder.empty())
      holding.push_back(entry);
  }
  if (!pending.empty() || !holding.empty()) {
    auto reply = api::get_server_locks(locks.client, locks.repository_id);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const LockTimes times = LockTimes::read(*reply, locks.username);
    for (LedgerEntry* entry : holding) {
      // A lock no longer held stays the holder's (its release or commit
      // from here ends nothing of anyone's), as does one whose time cannot
      // be told, and the very lock confirmed before.
      const std::optional<std::int64_t> at = times.taken_at(entry->path);
      if (!at || *at == entry->confirmed || !times.tells(entry->path)) continue;
      // A lock taken since: the holder's when taken within one of its own
      // requests (an older client's listing vouches only for the lock first
      // seen). That span, which explains the lock held now, is kept first,
      // so that later renewals never push it out.
      const auto within =
          std::find_if(entry->taken.begin(), entry->taken.end(), [&](const ClockSpan& span) {
            return (span != kListedByAnOlderClient || entry->confirmed == 0) && times.taken_within(entry->path, span);
          });
      if (within != entry->taken.end()) {
        entry->taken = {*within};
        entry->confirmed = *at;
        continue;
      }
      // Taken within none of them: the lock ended behind the holder's back
      // (an administrator, its expiry) and the user took it again elsewhere.
      files_log().info("{} is held by workspace {} by the ledger, but the user's lock on it was taken again where no "
                       "request of that workspace could reach the server: it is held elsewhere",
                       log_escape(entry->path), log_escape(entry->holder));
      hold.touched(entry->holder);
      entry->let_go();
    }
    std::size_t held = 0;
    for (LedgerEntry* entry : pending) {
      const std::string asking = entry->asked_by;
      hold.touched(asking);
      hold.touched(entry->holder);
      if (!times.held(entry->path)) {
        entry->let_go();
      } else if (entry->ask == LockAsk::Take && times.taken_within(entry->path, entry->ask_span)) {
        entry->held_by(asking, entry->ask_span);
      } else if (!entry->holder.empty() &&
                 std::any_of(entry->taken.begin(), entry->taken.end(),
                             [&](const ClockSpan& span) { return times.taken_within(entry->path, span); })) {
        // Still the holder's: the request did not end it (a release or a
        // commit that never reached the server), or it renewed it.
      } else {
        files_log().info("{} was asked about by workspace {} with no answer, and the user's lock on it was not "
                         "taken while a request of this machine could reach the server: it is held elsewhere",
                         log_escape(entry->path), log_escape(asking));
        entry->let_go();
      }
      if (!entry->holder.empty()) ++held;
      // A take that leaves its workspace holding the lock may have been cut
      // before its mode change: its file is made writable where its list is
      // mended.
      if (entry->ask == LockAsk::Take && entry->holder == asking) hold.adopted(asking, entry->path);
      entry->answered();
    }
    if (!pending.empty())
      files_log().info("{} request(s) about locks whose answers were lost are settled: {} held by a workspace here",
                       pending.size(), held);
  }
  QUARVELL_TRY_VOID(
      mend_list(hold.ledger(), locks.repository_id, kept_lists(locks), locks.workspace_id,
                [&hold] { return hold.hold_lists(); }, hold.adopted_here()));
  QUARVELL_TRY_VOID(hold.save());
  const std::vector<std::string> held = held_here(hold);
  return FolderCheckouts(PathSet(held.begin(), held.end()));
}

std::vector<std::string> held_here(LockStateHold& hold) {
  std::vector<std::string> held;
  for (const LedgerEntry* entry : hold.ledger().entries(hold.locks().repository_id))
    if (entry->holder == hold.locks().workspace_id) held.push_back(entry->path);
  return held;
}

Result<std::vector<std::string>> checked_out_elsewhere(const LockStateHold& hold,
                                                      const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  std::vector<std::string> unheld;
  for (const std::string& path : paths)
    if (!hold.holds(path)) unheld.push_back(path);
  QUARVELL_TRY(const std::vector<records::FileEntry> states,
               server_file_states(locks.client, locks.repository_id, unheld));
  std::unordered_set<std::string> mine;
  for (const records::FileEntry& state : states)
    if (locked_by_user(state, locks.username)) mine.insert(state.path);
  std::vector<std::string> elsewhere;
  std::unordered_set<std::string_view> told;
  for (const std::string& path : unheld)
    if (mine.contains(path) && told.insert(path).second) elsewhere.push_back(path);
  return elsewhere;
}

// ---------------------------------------------------------------------------
// Taking

Result<AskedCheckouts> ask_checkouts(LockStateHold& hold, const std::vector<std::string>& paths) {
  AskedCheckouts asked{{}, lock_ask_span()};
  std::unordered_set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    asked.paths.push_back(path);
    LedgerEntry& entry = hold.ledger().entry(hold.locks().repository_id, path);
    entry.asked_by = hold.locks().workspace_id;
    entry.ask = LockAsk::Take;
    entry.ask_span = asked.span;
  }
  // Not noted, not asked: a lost answer would have no explanation here.
  QUARVELL_TRY_VOID(hold.save());
  return asked;
}

Result<TakenCheckouts> record_taken_checkouts(LockStateHold& hold, const AskedCheckouts& asked,
                                              const api::LockCounts& counts, TakenFiles files,
                                              const OwnedFilter& owned) {
  const WorkspaceLocks& locks = hold.locks();
  TakenCheckouts taken{counts.acquired, counts.failed, {}};
  if (asked.paths.empty()) return taken;
  // Which paths were taken, when some were refused; a look that fails tells
  // nothing, and the paths stay asked for the next settle.
  QUARVELL_TRY(taken.held, owned ? owned(locks.client, locks.repository_id, asked.paths, counts.failed, locks.username)
                                 : filter_owned_checkouts(locks.client, locks.repository_id, asked.paths,
                                                          counts.failed, locks.username));
  // The modes and the list first, in that order: a kill before the ledger
  // is saved leaves the request to settle, which lists the file (and makes
  // it writable) should either be missing.
  if (!kept_lists(locks).empty() && !taken.held.empty()) {
    QUARVELL_TRY_VOID(hold.hold_lists());
    if (files == TakenFiles::MadeWritable) QUARVELL_TRY_VOID(permission_pass(&checkout_chmod, locks.root, taken.held));
    QUARVELL_TRY_VOID(save_checkouts(locks.root, locks.workspace_id, taken.held, {}));
  }
  const std::unordered_set<std::string_view> held(taken.held.begin(), taken.held.end());
  for (const std::string& path : asked.paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    hold.touched(entry.holder);
    if (held.contains(path)) {
      entry.held_by(locks.workspace_id, asked.span);
      if (!kept_lists(locks).empty()) entry.list_in(locks.workspace_id);
    } else if (entry.holder == locks.workspace_id) {
      // Another user holds it now: the lock this workspace had is gone.
      entry.let_go();
    }
    entry.answered();
  }
  QUARVELL_TRY_VOID(mend_list(hold.ledger(), locks.repository_id, kept_lists(locks), locks.workspace_id,
                              [&hold] { return hold.hold_lists(); }));
  QUARVELL_TRY_VOID(hold.save());
  return taken;
}

Result<TakenCheckouts> take_checkouts(LockStateHold& hold, const std::vector<std::string>& paths, TakenFiles files,
                                      const OwnedFilter& owned) {
  QUARVELL_TRY(const AskedCheckouts asked, ask_checkouts(hold, paths));
  api::LockCounts counts;
  if (!asked.paths.empty()) {
    // Failed: whether the server took the locks is not known, and they stay
    // asked for the next command to settle.
    QUARVELL_TRY(counts, api::acquire_locks(hold.locks().client, hold.locks().repository_id, asked.paths));
  }
  return record_taken_checkouts(hold, asked, counts, files, owned);
}

// ---------------------------------------------------------------------------
// Releasing

Result<void> ask_releases(LockStateHold& hold, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(hold.locks().repository_id, path);
    entry.asked_by = hold.locks().workspace_id;
    entry.ask = LockAsk::Release;
    entry.ask_span = {};
  }
  // Not noted, not sent.
  return hold.save();
}

namespace {

// `paths` taken out of the workspace's own list, before the ledger says so.
Result<void> unlist_here(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  if (kept_lists(locks).empty()) return {};
  QUARVELL_TRY_VOID(hold.hold_lists());
  return save_checkouts(locks.root, locks.workspace_id, {}, paths);
}

}  // namespace

Result<void> record_released(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  QUARVELL_TRY_VOID(unlist_here(hold, paths));
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    // Another workspace's check-out given back with the user's agreement:
    // its list is mended too.
    hold.touched(entry.holder);
    entry.let_go();
    entry.answered();
  }
  QUARVELL_TRY_VOID(mend_list(hold.ledger(), locks.repository_id, kept_lists(locks), locks.workspace_id,
                              [&hold] { return hold.hold_lists(); }));
  return hold.save();
}

Result<void> record_refused_releases(LockStateHold& hold, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(hold.locks().repository_id, path);
    if (entry.asked_by == hold.locks().workspace_id && entry.ask == LockAsk::Release) entry.answered();
  }
  return hold.save();
}

AppError release_failed(LockStateHold& hold, AppError error) {
  auto settled = settled_checkouts(hold);
  log_ignored(files_log(), settled ? Result<void>{} : Result<void>{std::unexpected(std::move(settled.error()))},
              "settling a release whose request failed", "its locks stay asked for the next command to settle");
  return error;
}

Result<void> release_checkouts(LockStateHold& hold, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  QUARVELL_TRY_VOID(ask_releases(hold, paths));
  if (auto released = api::release_locks(hold.locks().client, hold.locks().repository_id, paths); !released)
    return std::unexpected(release_failed(hold, std::move(released.error())));
  return record_released(hold, paths);
}

Result<void> record_committed(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  QUARVELL_TRY_VOID(unlist_here(hold, paths));
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    if (entry.holder == locks.workspace_id) entry.let_go();
    if (entry.asked_by == locks.workspace_id) entry.answered();
    entry.unlist_in(locks.workspace_id);
  }
  return hold.save();
}

Result<void> forget_workspace(LockStateHold& hold) {
  const std::string& workspace = hold.locks().workspace_id;
  for (LedgerEntry* entry : hold.ledger().entries(hold.locks().repository_id)) {
    // A release it asked of another workspace's lock (with the user's
    // agreement) whose answer was lost stays asked: the next settle tells
    // whether that workspace still holds it.
    const bool others_release = entry->ask == LockAsk::Release && !entry->holder.empty() && entry->holder != workspace;
    if (entry->holder == workspace) entry->let_go();
    if (entry->asked_by == workspace && !others_release) entry->answered();
    entry->unlist_in(workspace);
  }
  return hold.save();
}

}  // namespace quarvell::files
