#include "files/owned_checkouts.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>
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

// A time stamp written in whole seconds stands for any moment of its second.
constexpr std::int64_t kStampSecond = 1'000'000'000;
// The clocks' difference is read when a lost answer is settled, which may
// be long after the request: a clock set anew by a few seconds between the
// two (a time service's step) must not make the lock another's.
constexpr std::int64_t kClockStep = 10 * kStampSecond;

}  // namespace

LockTimes LockTimes::read(const api::ServerLocks& reply, const std::optional<std::string>& username,
                          std::int64_t sent, std::int64_t received) {
  LockTimes times;
  for (const records::ServerLockInfo& lock : reply.locks)
    if (username && same_user_name(lock.username, *username))
      times.locks_.insert_or_assign(lock.file_path,
                                    Lock{lock.id, nanoseconds_of(records::parse_rfc3339(lock.acquired_at))});
  const std::optional<std::int64_t> date =
      reply.date ? nanoseconds_of(records::parse_http_date(*reply.date)) : std::nullopt;
  if (date) {
    times.date_ = *date;
    times.offset_ = ClockSpan{*date - received, *date + kStampSecond - sent};
  } else {
    files_log().warn("the server's lock list came with no readable Date ({}): when its locks were taken cannot be "
                     "told here",
                     log_escape(reply.date.value_or("none")));
  }
  return times;
}

std::string LockTimes::id_of(const std::string& path) const {
  const auto found = locks_.find(path);
  return found == locks_.end() ? std::string() : found->second.id;
}

std::optional<std::int64_t> LockTimes::taken_at(const std::string& path) const {
  const auto found = locks_.find(path);
  return found == locks_.end() ? std::nullopt : found->second.taken;
}

bool LockTimes::tells(const std::string& path) const {
  const auto found = locks_.find(path);
  return offset_ && found != locks_.end() && found->second.taken;
}

bool LockTimes::taken_within(const std::string& path, const ClockSpan& span,
                             const std::optional<ClockSpan>& offset) const {
  const auto found = locks_.find(path);
  if (found == locks_.end() || !found->second.taken) return false;
  if (span == kListedByAnOlderClient) return true;
  // The clocks' difference as read with the span needs no allowance for a
  // clock set anew since; one read now does.
  const std::optional<ClockSpan>& by = offset ? offset : offset_;
  if (!by) return false;
  const std::int64_t step = offset ? 0 : kClockStep;
  // The span on the server's clock, as wide as the clocks' difference may
  // make it; the lock's stamp may stand for any moment of its second.
  const std::int64_t taken = *found->second.taken;
  return taken + kStampSecond + step >= span.from + by->from && taken <= span.until + by->until + step;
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

// Whether this version carried the workspace's lists into a ledger before
// (anything standing at the mark's place counts: a list met again then
// vouches for nothing, the safe reading).
bool carried_in_before(const std::filesystem::path& root, const std::string& workspace) {
  struct stat found {};
  return !root.empty() && ::lstat(carried_in_file_path(root, workspace).c_str(), &found) == 0;
}

// Carries the lists of an older client into the ledger, once per workspace:
// a path its list names is its check-out (kListedByAnOlderClient), a path
// it asked about with no answer is a take to settle as its own while the
// user holds the lock, unless the ledger already gives either to another
// workspace (whose list then names it; this one's is mended). A workspace
// this version met before (its folder is marked) is no older client's: its
// lists were carried into a ledger now lost (deleted, set aside as
// unreadable, gone with the settings folder) or into another profile's, and
// vouch for nothing: its locks are held elsewhere until the user agrees.
void carry_in_lists(LedgerHold& ledger, const WorkspaceLocks& locks) {
  if (ledger.imported(locks.workspace_id)) return;
  ledger.mark_imported(locks.workspace_id);
  if (locks.root.empty()) return;
  const PathSet listed = read_checkouts(locks.root, locks.workspace_id).value_or(PathSet{});
  if (carried_in_before(locks.root, locks.workspace_id)) {
    files_log().warn("the ledger of locks does not know workspace {}, whose lists were carried into one before: "
                     "the {} lock(s) they name are held by you elsewhere until you agree",
                     log_escape(locks.workspace_id), listed.size());
    // Noted as listed with no holder: the workspace's next hold takes them
    // out of its list, which never keeps a file the ledger does not give it.
    for (const std::string& path : listed) {
      if (!lexically_content(path)) continue;
      const LedgerEntry* known = ledger.find(locks.repository_id, path);
      if (known == nullptr || known->holder != locks.workspace_id)
        ledger.entry(locks.repository_id, path).list_in(locks.workspace_id);
    }
    return;
  }
  const PathSet asked = load_asked_checkouts(locks.root, locks.workspace_id);
  std::size_t carried = 0;
  PathSet all = listed;
  all.insert(asked.begin(), asked.end());
  for (const std::string& path : all) {
    if (!lexically_content(path)) continue;
    if (const LedgerEntry* known = ledger.find(locks.repository_id, path); known != nullptr) {
      // Another workspace's already (two lists of an older client named
      // it): this list stops naming it at the workspace's next hold.
      if (listed.contains(path) && known->holder != locks.workspace_id)
        ledger.entry(locks.repository_id, path).list_in(locks.workspace_id);
      continue;
    }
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
      entry.ask_span = kListedByAnOlderClient;
    }
    ++carried;
  }
  if (carried > 0)
    files_log().info("carried {} check-out(s) of workspace {} into the account's ledger of locks", carried,
                     log_escape(locks.workspace_id));
}

// The mark that the workspace's lists were carried into the ledger, written
// once the ledger saying so is saved (a kill between leaves a ledger that
// knows the workspace, and the next hold marks it). Only a hold that keeps
// the folder's lists writes it; one that cannot is logged and tried again.
void mark_carried_in(const WorkspaceLocks& locks) {
  if (locks.lists != FolderLists::Kept || locks.root.empty() || carried_in_before(locks.root, locks.workspace_id))
    return;
  struct stat folder {};
  if (::lstat(state_folder(locks.root).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return;
  log_ignored(files_log(), replace_state_file(carried_in_file_path(locks.root, locks.workspace_id), "", 0644),
              "marking workspace " + log_escape(locks.workspace_id) + " as carried into the ledger of locks",
              "it is marked at its next command");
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
  QUARVELL_TRY(LedgerHold ledger, LedgerHold::acquire(locks.ledger, wait, locks.repository_id));
  LockStateHold hold(std::move(locks), std::move(ledger), wait);
  if (!hold.ledger_.imported(hold.locks_.workspace_id)) {
    carry_in_lists(hold.ledger_, hold.locks_);
    QUARVELL_TRY_VOID(hold.ledger_.save());
  }
  mark_carried_in(hold.locks_);
  return hold;
}

Result<LockTimes> LockStateHold::look_at_server() {
  const std::int64_t sent = lock_ask_clock();
  auto reply = api::get_server_locks(locks_.client, locks_.repository_id);
  const std::int64_t received = lock_ask_clock();
  if (!reply) return std::unexpected(std::move(reply.error()));
  ++looks_;
  look_ = LockTimes::read(*reply, locks_.username, sent, received);
  return *look_;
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
  const std::optional<LedgerView> view = read_ledger(locks.ledger, locks.repository_id);
  // A ledger that is there but cannot be read is set aside by the next
  // hold, and the lists it knew vouch for nothing: until a hold has seen to
  // it, no list is trusted.
  if (!view) {
    look.to_settle = !locks.ledger.file.empty();
    return look;
  }
  look.to_settle = std::find(view->imported.begin(), view->imported.end(), locks.workspace_id) == view->imported.end();
  for (const LedgerEntry& entry : view->locks) {
    if (entry.repo != locks.repository_id) continue;
    const bool held = entry.holder == locks.workspace_id;
    if (held) {
      look.held.insert(entry.path);
      look.lock_of.insert_or_assign(entry.path, entry.lock);
    }
    // A lock an older version answered without reading its id is judged
    // at the next settle, the sooner the better.
    if (entry.pending() || (held && entry.await_id) ||
        (!kept_lists(locks).empty() && held != entry.listed_in(locks.workspace_id)))
      look.to_settle = true;
  }
  // The list on disk, where the ledger gives the workspace a lock: another
  // profile sharing the folder may have rewritten it without this ledger
  // (one that lost its own ledger takes out what it cannot vouch for), and
  // the next command of any kind puts back what this ledger gives it.
  if (!look.to_settle && !look.held.empty() && !kept_lists(locks).empty()) {
    const std::optional<PathSet> listed = read_checkouts(locks.root, locks.workspace_id);
    look.to_settle = !listed || !std::includes(listed->begin(), listed->end(), look.held.begin(), look.held.end());
  }
  return look;
}

namespace {

// Whether the holder's lock, by the ledger, is the user's lock the server
// lists now. Known by its id once one was recorded; otherwise (a ledger an
// older version wrote) by its time: the very lock an older version
// confirmed, or one taken within one of the holder's requests (an older
// client's listing vouches only for the lock first seen), its id then
// recorded; one whose time cannot be told stays the holder's, unrecorded.
bool still_holders(LedgerEntry& entry, const LockTimes& times) {
  const std::string id = times.id_of(entry.path);
  if (id.empty()) return false;
  if (!entry.lock.empty()) return entry.lock == id;
  // Answered, its id never read (as an older version left it): the lock
  // listed now is it only when the server took it while one of the holder's
  // requests could reach it; the one listed may be the user's other
  // machine's, taken after this one ended.
  if (entry.await_id) {
    const bool within = std::any_of(entry.taken.begin(), entry.taken.end(), [&](const ClockSpan& span) {
      return span != kListedByAnOlderClient && times.taken_within(entry.path, span);
    });
    if (!within) return false;
    entry.lock = id;
    entry.await_id = false;
    return true;
  }
  const std::optional<std::int64_t> at = times.taken_at(entry.path);
  if (!at || !times.tells(entry.path)) return true;
  const auto within = std::find_if(entry.taken.begin(), entry.taken.end(), [&](const ClockSpan& span) {
    return (span != kListedByAnOlderClient || entry.confirmed == 0) && times.taken_within(entry.path, span);
  });
  if (*at != entry.confirmed && within == entry.taken.end()) return false;
  // That span, which explains the lock held now, is kept first, so that
  // later renewals never push it out.
  if (within != entry.taken.end()) entry.taken = {*within};
  entry.confirmed = *at;
  entry.lock = id;
  return true;
}

// Whether a take whose answer was lost may still reach the server and take
// the lock: until its span ends on the server's clock, as the clocks stood
// when it was asked, or, without those, on this machine's clock. A look
// whose server time cannot be read tells nothing of it: this machine's
// clock alone, which may have been set on, would let go a request still on
// its way, so it stays asked until a look tells.
bool within_reach(const LedgerEntry& entry, const LockTimes& times) {
  if (entry.ask_span == kListedByAnOlderClient) return false;
  if (!times.date()) return true;
  if (entry.ask_offset != ClockSpan{}) return *times.date() <= entry.ask_span.until + entry.ask_offset.until;
  return lock_ask_clock() <= entry.ask_span.until;
}

// A take of `asking`'s whose answer was lost, and the user's lock the
// server lists now on its path: whether that lock is the asking
// workspace's.
bool taken_by_ask(LedgerEntry& entry, const LockTimes& times, const std::string& asking) {
  const std::string id = times.id_of(entry.path);
  // The lock listed just before the ask: the request took nothing new, and
  // it stays whose it was (the asker's own lock, renewed).
  if (!entry.ask_lock.empty() && id == entry.ask_lock) return entry.holder == asking && still_holders(entry, times);
  // The asker's own lock, known by its id (a renewal keeps the id it knew:
  // another id is another lock, judged below by when it was taken).
  if (entry.holder == asking && !entry.lock.empty() && entry.lock == id) return true;
  // A lock taken since: the asker's when taken while its request could
  // reach the server, with the clocks as read at the ask; an older
  // client's ask, while the user holds the lock.
  const std::optional<ClockSpan> offset =
      entry.ask_offset != ClockSpan{} ? std::optional<ClockSpan>(entry.ask_offset) : std::nullopt;
  if (entry.ask_span == kListedByAnOlderClient || times.taken_within(entry.path, entry.ask_span, offset)) return true;
  // The asker's own lock of an older version's record (no id), renewed,
  // whose time cannot be told: kept, as such a lock whose time cannot be
  // told is.
  if (entry.holder == asking && entry.lock.empty() && !entry.await_id && !times.tells(entry.path)) return true;
  return entry.holder == asking && entry.lock.empty() &&
         std::any_of(entry.taken.begin(), entry.taken.end(),
                     [&](const ClockSpan& span) { return times.taken_within(entry.path, span); });
}

}  // namespace

bool disagrees(const LedgerLook& look, const api::ServerLocks& reply, const std::optional<std::string>& username) {
  std::unordered_map<std::string_view, std::string_view> listed;
  for (const records::ServerLockInfo& lock : reply.locks)
    if (username && same_user_name(lock.username, *username)) listed.emplace(lock.file_path, lock.id);
  return std::any_of(look.lock_of.begin(), look.lock_of.end(), [&](const auto& held) {
    const auto found = listed.find(held.first);
    return found == listed.end() || (!held.second.empty() && found->second != held.second);
  });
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
    QUARVELL_TRY(const LockTimes times, hold.look_at_server());
    for (LedgerEntry* entry : holding) {
      if (still_holders(*entry, times)) continue;
      // No longer listed (an administrator ended it, or its expiry), or
      // taken again elsewhere: nothing is given back, renewed or committed
      // over on the ledger's word.
      if (times.held(entry->path))
        files_log().info("{} is held by workspace {} by the ledger, but the user's lock on it is another, taken "
                         "again elsewhere: it is held elsewhere",
                         log_escape(entry->path), log_escape(entry->holder));
      else
        files_log().info("{} is held by workspace {} by the ledger, but the server no longer lists the user's lock "
                         "on it: it is nobody's",
                         log_escape(entry->path), log_escape(entry->holder));
      hold.touched(entry->holder);
      entry->let_go();
    }
    std::size_t held = 0;
    std::size_t waiting = 0;
    for (LedgerEntry* entry : pending) {
      const std::string asking = entry->asked_by;
      hold.touched(asking);
      hold.touched(entry->holder);
      const bool take = entry->ask == LockAsk::Take;
      if (!times.held(entry->path)) {
        entry->let_go();
        // Not taken yet, and its request may still take it: it stays asked.
        if (take && within_reach(*entry, times)) {
          ++waiting;
          continue;
        }
      } else if (take && taken_by_ask(*entry, times, asking)) {
        const std::string id = times.id_of(entry->path);
        if (entry->holder != asking || entry->lock != id) entry->held_by(asking, entry->ask_span);
        entry->lock = id;
        entry->await_id = false;
      } else if (!entry->holder.empty() && still_holders(*entry, times)) {
        // Still the holder's: the release or the commit never reached the
        // server, or another workspace's take left it as it was.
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
      if (take && entry->holder == asking) hold.adopted(asking, entry->path);
      entry->answered();
    }
    if (!pending.empty())
      files_log().info("{} request(s) about locks whose answers were lost are settled: {} held by a workspace here, "
                       "{} may still reach the server",
                       pending.size(), held, waiting);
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
  // The server's locks just before the ask, unless this hold has looked
  // already: a lost answer is then settled by whether the lock listed
  // later is the one listed now, and with the clocks as they stand now.
  if (!hold.latest_look()) {
    auto looked = hold.look_at_server();
    if (!looked)
      files_log().warn("the server's locks could not be looked at before a check-out ({}): a lost answer to it is "
                       "settled by the clocks as they stand then",
                       log_escape(error_message(looked.error())));
  }
  const std::optional<LockTimes>& before = hold.latest_look();
  AskedCheckouts asked{{}, lock_ask_span()};
  std::unordered_set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    asked.paths.push_back(path);
    LedgerEntry& entry = hold.ledger().entry(hold.locks().repository_id, path);
    entry.asked_by = hold.locks().workspace_id;
    entry.ask = LockAsk::Take;
    entry.ask_span = asked.span;
    entry.ask_lock = before ? before->id_of(path) : std::string();
    entry.ask_offset = before && before->offset() ? *before->offset() : ClockSpan{};
    // Its answer lists the path before the ledger records it: noted now, so
    // that a list written by an answer the ledger never recorded (a kill, a
    // full settings disk) is mended by the settle, whatever it decides.
    if (!kept_lists(hold.locks()).empty()) entry.list_in(hold.locks().workspace_id);
  }
  // Not noted, not asked: a lost answer would have no explanation here.
  QUARVELL_TRY_VOID(hold.save());
  return asked;
}

namespace {

// The server's locks, looked at right after a take's answer: tried again
// under the same hold (a 503, a dropped connection) up to kLooksAfterAnswer
// times, a little later each time; none when no look could be read.
std::optional<LockTimes> look_after_answer(LockStateHold& hold) {
  constexpr std::chrono::milliseconds kPause{150};
  for (int attempt = 1;; ++attempt) {
    auto looked = hold.look_at_server();
    if (looked) return std::move(*looked);
    files_log().warn("the server's locks could not be looked at after a check-out's answer (try {} of {}): {}", attempt,
                     kLooksAfterAnswer, log_escape(error_message(looked.error())));
    if (attempt >= kLooksAfterAnswer) return std::nullopt;
    std::this_thread::sleep_for(kPause * attempt);
  }
}

enum class TakeOf : std::uint8_t { ThisRequest, Another, Untold };

// Whose the user's lock `id`, listed on the entry's path by the look right
// after a take's answer, is. The server answers a take "acquired" whenever
// the user already holds the path, whoever's lock that is: the answer
// alone tells nothing. A renewal keeps the id it knew, and any other id is
// another lock (this workspace's own has ended). The lock listed just
// before the ask was not taken by this request: it is this workspace's only
// when it was its own. Any other lock is this request's only when the
// server took it while the request could reach it; when that cannot be
// told, the take stays to be settled.
TakeOf whose_take(LedgerEntry& entry, const LockTimes& after, const std::string& id, const ClockSpan& span,
                  const std::string& workspace) {
  if (entry.holder == workspace && !entry.lock.empty()) return entry.lock == id ? TakeOf::ThisRequest : TakeOf::Another;
  if (!entry.ask_lock.empty() && id == entry.ask_lock)
    return entry.holder == workspace && still_holders(entry, after) ? TakeOf::ThisRequest : TakeOf::Another;
  const std::optional<ClockSpan> offset =
      entry.ask_offset != ClockSpan{} ? std::optional<ClockSpan>(entry.ask_offset) : std::nullopt;
  if (after.taken_within(entry.path, span, offset)) return TakeOf::ThisRequest;
  const bool told = after.taken_at(entry.path).has_value() && (offset || after.offset());
  return told ? TakeOf::Another : TakeOf::Untold;
}

}  // namespace

AppError unconfirmed_checkouts_error(const std::vector<std::string>& paths) {
  return server_error("the server took the lock of " + clipped_for_message(paths.empty() ? "" : paths.front()) +
                      (paths.size() > 1 ? " and " + std::to_string(paths.size() - 1) + " more" : "") +
                      ", but which lock it took could not be told right after (the server's list of locks could "
                      "not be read, or tells no time for it); the file is checked out here once that list shows "
                      "the lock this request took");
}

Result<TakenCheckouts> record_taken_checkouts(LockStateHold& hold, const AskedCheckouts& asked,
                                              const api::LockCounts& counts, TakenFiles files,
                                              const OwnedFilter& owned) {
  const WorkspaceLocks& locks = hold.locks();
  // The answer is in: whatever the request took, the server took before now.
  const ClockSpan span{asked.span.from, std::min(asked.span.until, lock_ask_clock())};
  TakenCheckouts taken{counts.acquired, counts.failed, {}, {}, {}};
  if (asked.paths.empty()) return taken;
  // Which paths were taken, when some were refused; a look that fails tells
  // nothing, and the paths stay asked for the next settle.
  QUARVELL_TRY(const std::vector<std::string> answered,
               owned ? owned(locks.client, locks.repository_id, asked.paths, counts.failed, locks.username)
                     : filter_owned_checkouts(locks.client, locks.repository_id, asked.paths, counts.failed,
                                              locks.username));
  // The server's id of each lock taken, read right after the answer and
  // judged as this request's (whose_take): the lock is known by it from
  // now on, whatever the clocks say. Without it,
  // the lock listed later is not taken for this one (it may have ended and
  // the user's other machine taken the file since): the take stays asked,
  // and the next look settles it as a lost answer, by when the server took
  // the lock it lists; a renewal keeps the id it knew.
  std::optional<LockTimes> after;
  if (!answered.empty()) after = look_after_answer(hold);
  const std::unordered_set<std::string_view> held(answered.begin(), answered.end());
  for (const std::string& path : asked.paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    hold.touched(entry.holder);
    if (!held.contains(path)) {
      // Another user holds it now: the lock this workspace had is gone.
      if (entry.holder == locks.workspace_id) entry.let_go();
      entry.answered();
      continue;
    }
    const auto left_asked = [&] {
      if (entry.asked_by == locks.workspace_id && entry.ask == LockAsk::Take)
        entry.ask_span.until = std::min(entry.ask_span.until, span.until);
      taken.unconfirmed.push_back(path);
    };
    if (!after) {
      left_asked();
      continue;
    }
    const std::string id = after->id_of(path);
    if (id.empty()) {
      files_log().info("{} was answered as taken, but the server's look right after lists no lock of the user's on "
                       "it: it ended since, and is nobody's",
                       log_escape(path));
      if (entry.holder == locks.workspace_id) entry.let_go();
      entry.answered();
      continue;
    }
    const TakeOf whose = whose_take(entry, *after, id, span, locks.workspace_id);
    if (whose == TakeOf::Untold) {
      left_asked();
      continue;
    }
    if (whose == TakeOf::Another) {
      files_log().info("{} was answered as taken, but the user's lock the server lists on it is not one this request "
                       "took or renewed: it is held elsewhere",
                       log_escape(path));
      if (entry.holder == locks.workspace_id) entry.let_go();
      entry.answered();
      taken.elsewhere.push_back(path);
      continue;
    }
    entry.held_by(locks.workspace_id, span);
    entry.lock = id;
    entry.await_id = false;
    entry.answered();
    taken.held.push_back(path);
  }
  if (!taken.unconfirmed.empty())
    files_log().warn("{} lock(s) answered as taken could not be told as this request's (the server's locks could "
                     "not be read, or tell no time for them): they stay asked, and the next look settles them",
                     taken.unconfirmed.size());
  // The list, then the modes: a kill before the ledger is saved leaves the
  // request to settle, which lists the file and makes it writable should
  // either be missing. In that order, so that a sync that looks at the
  // workspace's lists after the mode change sees the file listed, and one
  // that looked before finds the file changed (the check-out's mode change
  // moves its change time) or has already put its copy in place, which the
  // mode change then makes writable.
  if (!kept_lists(locks).empty() && !taken.held.empty()) {
    QUARVELL_TRY_VOID(hold.hold_lists());
    // A list that cannot be written is mended from the ledger at the next
    // hold: the check-out stands.
    if (auto saved = save_checkouts(locks.root, locks.workspace_id, taken.held, {}); !saved)
      log_ignored(files_log(), std::move(saved), "listing a check-out", "the next command lists it from the ledger");
    else
      for (const std::string& path : taken.held)
        hold.ledger().entry(locks.repository_id, path).list_in(locks.workspace_id);
    if (files != TakenFiles::LeftAsTheyAre)
      QUARVELL_TRY_VOID(permission_pass(files == TakenFiles::CheckedOut ? &checkout_chmod_anew : &checkout_chmod,
                                        locks.root, taken.held));
  }
  // The server carried out the request and the workspace is as it says: a
  // ledger that cannot be saved now still holds the request, which the next
  // command settles, and the check-out is not told as failed.
  if (auto mended = mend_list(hold.ledger(), locks.repository_id, kept_lists(locks), locks.workspace_id,
                              [&hold] { return hold.hold_lists(); });
      !mended)
    log_ignored(files_log(), std::move(mended), "mending the check-out list", "the next command mends it");
  log_ignored(files_log(), hold.save(), "recording a check-out's answer in the ledger of locks",
              "the check-out stands; the next command settles its request from the server's locks");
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

// `paths` taken out of the workspace's own list, before the ledger says so;
// false, logged, when the list cannot be written (the ledger then keeps
// them noted as listed, for the next hold to mend).
bool unlisted_here(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  if (kept_lists(locks).empty()) return true;
  Result<void> saved = hold.hold_lists();
  if (saved) saved = save_checkouts(locks.root, locks.workspace_id, {}, paths);
  if (saved) return true;
  log_ignored(files_log(), std::move(saved), "taking paths out of the check-out list",
              "the ledger keeps them noted, and the next command mends the list");
  return false;
}

}  // namespace

Result<void> record_released(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  // The server gave the locks back: that stands whatever is written here.
  // A list that cannot be written keeps naming the paths in the ledger, and
  // a ledger that cannot be saved keeps the release asked: the next command
  // mends the one and settles the other from the server's locks.
  const bool unlisted = unlisted_here(hold, paths);
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    // Another workspace's check-out given back with the user's agreement:
    // its list is mended too.
    hold.touched(entry.holder);
    entry.let_go();
    // The release asked; a path no lock stood on was not asked about, and
    // a take of it still on its way stays to be settled.
    if (entry.ask == LockAsk::Release) entry.answered();
    if (unlisted) entry.unlist_in(locks.workspace_id);
  }
  if (unlisted)
    log_ignored(files_log(),
                mend_list(hold.ledger(), locks.repository_id, kept_lists(locks), locks.workspace_id,
                          [&hold] { return hold.hold_lists(); }),
                "mending the check-out list", "the next command mends it");
  log_ignored(files_log(), hold.save(), "recording a release's answer in the ledger of locks",
              "the locks are given back; the next command settles the release from the server's locks");
  return {};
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

Result<ReleaseLook> look_before_release(LockStateHold& hold, const std::vector<std::string>& paths) {
  const std::size_t looked_before = hold.looks_taken();
  if (auto settled = settled_checkouts(hold); !settled) return std::unexpected(std::move(settled.error()));
  // The settle looked, under this hold, when the ledger had anything of the
  // repository to check; otherwise the look is taken now.
  if (hold.looks_taken() == looked_before)
    if (auto looked = hold.look_at_server(); !looked) return std::unexpected(std::move(looked.error()));
  const LockTimes& times = *hold.latest_look();
  const WorkspaceLocks& locks = hold.locks();
  ReleaseLook look;
  std::unordered_set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    const LedgerEntry* entry = hold.ledger().find(locks.repository_id, path);
    const std::string id = times.id_of(path);
    if (id.empty())
      look.unheld.push_back(path);
    else if (entry != nullptr && entry->holder == locks.workspace_id && !entry->lock.empty() && entry->lock == id)
      look.own.push_back(path);
    else
      look.elsewhere.push_back(path);
  }
  return look;
}

Result<std::vector<std::string>> send_releases(LockStateHold& hold, const ReleaseLook& look,
                                               const std::vector<std::string>& agreed) {
  std::vector<std::string> sent = look.own;
  const std::unordered_set<std::string_view> agreed_to(agreed.begin(), agreed.end());
  for (const std::string& path : look.elsewhere)
    if (agreed_to.contains(path)) sent.push_back(path);
  if (sent.empty()) return sent;
  // Noted first, and refused when it cannot be: a release whose answer
  // never comes back (or a kill before the list is written) is settled by
  // the next command from the server's locks.
  QUARVELL_TRY_VOID(ask_releases(hold, sent));
  if (auto released = api::release_locks(hold.locks().client, hold.locks().repository_id, sent); !released)
    return std::unexpected(release_failed(hold, std::move(released.error())));
  return sent;
}

Result<std::vector<std::string>> release_checkouts(LockStateHold& hold, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  QUARVELL_TRY(const ReleaseLook look, look_before_release(hold, paths));
  QUARVELL_TRY(std::vector<std::string> released, send_releases(hold, look));
  std::vector<std::string> recorded = released;
  recorded.insert(recorded.end(), look.unheld.begin(), look.unheld.end());
  if (!recorded.empty()) QUARVELL_TRY_VOID(record_released(hold, recorded));
  return released;
}

Result<void> record_committed(LockStateHold& hold, const std::vector<std::string>& paths) {
  const WorkspaceLocks& locks = hold.locks();
  const bool unlisted = unlisted_here(hold, paths);
  for (const std::string& path : paths) {
    LedgerEntry& entry = hold.ledger().entry(locks.repository_id, path);
    if (entry.holder == locks.workspace_id) entry.let_go();
    if (entry.asked_by == locks.workspace_id) entry.answered();
    // Perhaps still named by a list that could not be written: noted, so
    // that the next hold takes it out (a list never keeps a file the ledger
    // does not give its workspace).
    if (unlisted)
      entry.unlist_in(locks.workspace_id);
    else
      entry.list_in(locks.workspace_id);
  }
  QUARVELL_TRY_VOID(hold.save());
  if (!unlisted)
    return std::unexpected(file_error_text("the check-out list of " + shown(locks.root) +
                                           " could not be saved; the next command mends it"));
  return {};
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
