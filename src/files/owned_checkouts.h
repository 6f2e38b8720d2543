// Whose each of the user's locks is, and the one way a workspace takes,
// renews, releases or commits over one: through the account's ledger
// (files/lock_ledger.h), held from reading it through the server's answer
// to the saved result.
//
//   QUARVELL_TRY(LockStateHold hold, LockStateHold::acquire(locks));   // the account's ledger, the folder's lists
//   QUARVELL_TRY(FolderCheckouts here, settled_checkouts(hold));        // lost answers settled, the list mended
//   QUARVELL_TRY(auto elsewhere, checked_out_elsewhere(hold, paths));    // the user's locks this workspace does not hold
//   QUARVELL_TRY(TakenCheckouts taken, take_checkouts(hold, paths, TakenFiles::MadeWritable));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_client.h"
#include "api/operations.h"
#include "core/error.h"
#include "core/state_folder.h"
#include "files/checkouts.h"
#include "files/lock_ledger.h"
#include "records/file_records.h"

namespace quarvell::files {

// Equal when only the case of the letters A to Z differs.
bool same_user_name(std::string_view a, std::string_view b);

// Whether a server file state names the user as its lock's holder.
bool locked_by_user(const records::FileEntry& state, const std::optional<std::string>& username);

// Paths asked about in one file-state request.
inline constexpr std::size_t kFileStatesPerRequest = 1000;

// The server's states of `paths`, asked kFileStatesPerRequest at a time; a
// failed request is the error.
Result<std::vector<records::FileEntry>> server_file_states(const api::ApiClient& client,
                                                          std::string_view repository_id,
                                                          const std::vector<std::string>& paths);

// One look at the server's lock list, for the user's locks of a
// repository: each one's own `id` (the same id is the same lock, another
// id another lock, whatever the clocks say) and when the server took it,
// read on this machine's clock through the difference of the two clocks the
// reply shows (its `Date` header, written between this machine's clock when
// the request went out and when the reply was in; both texts are whole
// seconds at best, and a second is allowed for each). The times serve only
// requests whose answers were lost.
class LockTimes {
 public:
  // Tells nothing: no lock is known.
  LockTimes() = default;
  // `sent` and `received`: this machine's clock (lock_ask_clock) when the
  // request went out and when its reply was in.
  static LockTimes read(const api::ServerLocks& reply, const std::optional<std::string>& username, std::int64_t sent,
                        std::int64_t received);
  // Whether the server may have taken the user's lock on `path` while this
  // machine's clock stood within `span`, with the clocks' difference as read
  // when the span was (`offset`; none: as this look reads it, with a few
  // more seconds for a clock set anew since). False whenever that cannot be
  // told: no such lock, no time or one that cannot be read, no difference.
  [[nodiscard]] bool taken_within(const std::string& path, const ClockSpan& span,
                                  const std::optional<ClockSpan>& offset = std::nullopt) const;
  // Whether the server names the user as the holder of a lock on `path`.
  [[nodiscard]] bool held(const std::string& path) const { return locks_.contains(path); }
  // The server's id of the user's lock on `path`; empty when there is none.
  [[nodiscard]] std::string id_of(const std::string& path) const;
  // Whether the user holds a lock on `path` and when it was taken can be
  // told (its time and the clocks' difference read), so that a lock taken
  // within none of a holder's spans is known to be another's.
  [[nodiscard]] bool tells(const std::string& path) const;
  // The server's time of the user's lock on `path`, as its clock wrote it;
  // none when there is no such lock or its time cannot be read.
  [[nodiscard]] std::optional<std::int64_t> taken_at(const std::string& path) const;
  // The server's clock less this machine's, at least and at most; none
  // without a readable `Date`.
  [[nodiscard]] const std::optional<ClockSpan>& offset() const { return offset_; }
  // The server's clock when it answered, at least (its `Date`); none
  // without a readable one.
  [[nodiscard]] std::optional<std::int64_t> date() const { return date_; }

 private:
  struct Lock {
    std::string id;
    std::optional<std::int64_t> taken;  // nanoseconds of the server's clock; none: unreadable
  };
  std::unordered_map<std::string, Lock> locks_;
  std::optional<ClockSpan> offset_;
  std::optional<std::int64_t> date_;
};

// The span taken for a lock a check-out list of an older client names: that
// client took the list for evidence, and so is it taken once, until the
// lock is given back.
inline constexpr ClockSpan kListedByAnOlderClient{std::numeric_limits<std::int64_t>::min() / 4,
                                                  std::numeric_limits<std::int64_t>::max() / 4};

// Whether a hold keeps the workspace folder's lists in step (and holds the
// folder's lock), or only reads them once, when they are carried into the
// ledger (a workspace being deleted, whose folder is left as it is until it
// goes, and is not written through a link).
enum class FolderLists : bool { Kept, ReadOnly };

// One workspace's locks, as its account: whose server, which repository,
// which folder and workspace, which user, and the account's ledger.
struct WorkspaceLocks {
  api::ApiClient client;
  std::string repository_id;
  std::filesystem::path root;  // empty: no folder to keep lists in
  std::string workspace_id;
  std::optional<std::string> username;
  AccountLedger ledger;
  // Where another workspace of the account on this machine keeps its lists
  // (none, or unset: unknown), so that a change of its locks made here
  // mends its list at once, when nothing holds it; otherwise its own next
  // command mends it from the ledger.
  std::function<std::optional<std::filesystem::path>(const std::string& workspace_id)> root_of;
  FolderLists lists = FolderLists::Kept;
};

// The one hold under which a workspace's locks change: the account's ledger
// (LedgerHold, across processes of one settings folder) and, from its first
// write of them, the workspace folder's lists (`.quarvell/checkouts.lock`,
// for a second profile opening the same folder), always in that order.
// Taken, it has the lists of an older client carried into the ledger once.
// Only a hold reaches the functions below that change a lock or its record.
inline constexpr std::string_view kLockStateLockName = "checkouts.lock";
class LockStateHold {
 public:
  // Waits at most `wait` for each of the two (workspace_busy() past it); a
  // ledger that cannot be held or read refuses it.
  [[nodiscard]] static Result<LockStateHold> acquire(WorkspaceLocks locks, std::chrono::milliseconds wait = ledger_wait());

  [[nodiscard]] const WorkspaceLocks& locks() const { return locks_; }
  [[nodiscard]] LedgerHold& ledger() { return ledger_; }
  [[nodiscard]] const LedgerHold& ledger() const { return ledger_; }
  // Whether the ledger says this workspace holds the lock of `path`.
  [[nodiscard]] bool holds(std::string_view path) const;
  // The workspaces other than this one whose entries a change made here
  // touched: their lists are mended when the change is saved.
  void touched(const std::string& workspace);
  // A take of `workspace`'s settled as its own: the file is made writable
  // where its list is mended (its request may have been cut before).
  void adopted(const std::string& workspace, const std::string& path);
  [[nodiscard]] std::vector<std::string> adopted_here();
  // Saves the ledger, then mends the lists of the other workspaces it
  // touched whose folders are known and free now (their next command
  // does it otherwise).
  Result<void> save();
  // The folder's lists held, from the first write of one to the end of the
  // hold (a hold that only reads them leaves the folder as it is).
  Result<void> hold_lists();
  // One look at the server's lock list, kept as the hold's latest.
  Result<LockTimes> look_at_server();
  // The hold's latest look at the server's lock list; none before its first.
  [[nodiscard]] const std::optional<LockTimes>& latest_look() const { return look_; }
  // How many looks of this hold were read.
  [[nodiscard]] std::size_t looks_taken() const { return looks_; }

 private:
  LockStateHold(WorkspaceLocks locks, LedgerHold ledger, std::chrono::milliseconds wait)
      : locks_(std::move(locks)), ledger_(std::move(ledger)), wait_(wait) {}
  WorkspaceLocks locks_;
  LedgerHold ledger_;
  std::chrono::milliseconds wait_;
  std::optional<StateFolderLock> folder_;
  std::set<std::string> touched_;
  std::map<std::string, std::vector<std::string>> adopted_;
  std::optional<LockTimes> look_;
  std::size_t looks_ = 0;
};

// What the ledger says of a workspace, read without its hold (a reader sees
// the ledger before or after a write, never half of one): the paths it
// holds, and whether a hold has work to do for it (requests of the
// repository whose answers were lost, its list not in step with the ledger,
// or its lists never carried in). Nothing when there is no ledger to read.
struct LedgerLook {
  bool to_settle = false;
  PathSet held;
  // The server's id of the lock of each path held, as the ledger knows it
  // (empty: not known).
  std::map<std::string, std::string, std::less<>> lock_of;
};
// Whether the server's lock list `reply` disagrees with what `look` tells
// of the workspace's locks: a lock held here by the ledger that the server
// no longer lists for the user, or lists under another id (taken again
// elsewhere). A hold then settles it before the locks are shown as held here.
bool disagrees(const LedgerLook& look, const api::ServerLocks& reply, const std::optional<std::string>& username);
LedgerLook look_at_ledger(const WorkspaceLocks& locks);

// The workspace's check-outs by the ledger, once it is checked against one
// look at the server's lock list. A lock a workspace here holds by the
// ledger stays its while the server lists the user's lock of the same id
// (one recorded by an older version, without an id, while it was taken
// within one of that holder's requests); one the server no longer lists
// (ended by an administrator, or its expiry) is nobody's, and one of
// another id was taken again elsewhere: held elsewhere. Every request of
// the account's workspaces about the repository's locks whose answer was
// not recorded is settled: a take is the asking workspace's when the lock
// listed now is the holder's same lock renewed, or a new one the server
// took while that request could reach it (told with the clocks' difference
// read when it was asked); a take that may still reach the server stays
// pending while no lock is listed; any other lock of the user's is held
// elsewhere (no holder here), and a lock the user does not hold is gone.
// The workspace's list is mended to the ledger (paths it holds added and
// made writable as a check-out leaves them; paths it no longer holds taken
// out). The server's error when it cannot be asked (the requests stay to
// be settled), or the error of a list or ledger that cannot be saved.
Result<FolderCheckouts> settled_checkouts(LockStateHold& hold);

// Of `paths`, those the server says the user holds locked while the ledger
// does not say this workspace holds them: checked out by the user in
// another workspace (or on another machine), which no command here takes
// over, gives back or commits over without the user's agreement. In the
// order given; the server is asked about the paths this workspace does not
// hold, kFileStatesPerRequest at a time. Call after settled_checkouts.
Result<std::vector<std::string>> checked_out_elsewhere(const LockStateHold& hold,
                                                      const std::vector<std::string>& paths);

// The refusal of a command that would take over, or commit, the file at
// `path` while it is checked out in another workspace (LockError).
AppError checked_out_elsewhere_error(std::string_view path);

// Which of `requested` (a check-out's paths, `failed` of them refused by
// the server) the user holds now: with no failed lock, all of them without
// asking; otherwise those the server's file states name the user the
// holder of (letters A to Z compared without case). A failed look is the
// error: a path it cannot tell about is not taken.
using OwnedFilter = std::function<Result<std::vector<std::string>>(
    const api::ApiClient&, std::string_view, const std::vector<std::string>&, std::uint64_t,
    const std::optional<std::string>&)>;
Result<std::vector<std::string>> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                        const std::vector<std::string>& requested,
                                                        std::uint64_t failed_locks,
                                                        const std::optional<std::string>& username);

// What becomes of the files whose locks a check-out takes: made writable
// (the check-in's uploads), made writable with their mode set even where
// they had the write bit, so that their change time moves (the check-out:
// a sync that judged the file before it finds it changed, and puts no
// read-only copy in place of a file checked out meanwhile), or left as they
// are (a check-in's deletions, each judged by its stamp before anything
// was sent).
enum class TakenFiles { MadeWritable, CheckedOut, LeftAsTheyAre };

// A take noted in the ledger: every path of it, and the span its request
// could reach the server in.
struct AskedCheckouts {
  std::vector<std::string> paths;
  ClockSpan span;
};
struct TakenCheckouts {
  std::uint64_t acquired = 0;
  std::uint64_t failed = 0;
  // Taken, and known by the id the server's look right after the answer
  // listed: recorded as the workspace's.
  std::vector<std::string> held;
  // Answered as taken, but no look after the answer could be read, or the
  // lock it lists is new and the server tells no time for it: left asked,
  // settled by the next look as a lost answer is (only a lock the server
  // took while the request could reach it is the workspace's).
  std::vector<std::string> unconfirmed;
  // Answered as taken, but the user's lock the look after the answer lists
  // is not one this request took or renewed (another id than the one this
  // workspace recorded, the lock listed before the ask that was not its
  // own, or one taken out of the request's reach): held elsewhere, neither
  // recorded nor listed here; a lock this workspace held on it has ended.
  std::vector<std::string> elsewhere;
};

// How many times a take looks at the server's locks right after its answer
// (one after the other, under the same hold) before it leaves what it took
// to be settled as a lost answer.
inline constexpr int kLooksAfterAnswer = 3;

// The refusal of a road whose take was answered while its locks' ids could
// not be read (TakenCheckouts::unconfirmed).
AppError unconfirmed_checkouts_error(const std::vector<std::string>& paths);

// Locks `paths` for the workspace: noted in the ledger as its request
// (saved before anything is sent), the server asked, the server's locks
// looked at right after the answer (again, up to kLooksAfterAnswer times,
// when a look fails), and what it took recorded by the ids that look lists
// (the ledger's holder and id, the workspace's list, then the files' modes;
// all before the ledger, so that a kill between leaves the request for the
// next settle). A renewal keeps the id the ledger knew until a look lists
// the lock; a take whose id no look could read stays asked, and is settled
// as a lost answer (never "the lock listed" later, which may be the user's
// other machine's). The lock the look lists is this request's only when it
// is the id this workspace recorded, or a new lock the server took within
// the request's reach (TakenCheckouts::elsewhere, ::unconfirmed). A request without an answer leaves the paths asked,
// for the next settle; so does a refusal the client cannot tell the extent
// of. The caller has refused the paths checked_out_elsewhere names.
Result<TakenCheckouts> take_checkouts(LockStateHold& hold, const std::vector<std::string>& paths, TakenFiles files,
                                      const OwnedFilter& owned = {});
// Its halves, around a lock request sent by another way (the engine
// plug-in's, through the local API): ask_checkouts notes the request and
// saves the ledger; record_taken_checkouts records what the server's counts
// say was taken.
Result<AskedCheckouts> ask_checkouts(LockStateHold& hold, const std::vector<std::string>& paths);
Result<TakenCheckouts> record_taken_checkouts(LockStateHold& hold, const AskedCheckouts& asked,
                                              const api::LockCounts& counts, TakenFiles files,
                                              const OwnedFilter& owned = {});

// Whose the user's lock on each of `paths` is by the server's look just
// before a release, under the hold: the one step every road that gives a
// lock back (a release, a revert, the plug-in's release, a Force Sync, a
// deletion) or ends it by a commit takes before it sends anything. The
// server releases by path, ending whatever lock of the user's stands there
// when the request arrives: only a path the look lists with the id this
// workspace recorded for it is the workspace's to give back. The account's
// lost answers are settled first (settled_checkouts), and the look is that
// settle's, or one taken now when it had nothing to look at.
struct ReleaseLook {
  // Listed with the id this workspace recorded: its own lock.
  std::vector<std::string> own;
  // The user's lock is listed, but not one this workspace can show is its
  // own (another workspace's, the user's other machine's, or one whose id
  // was never read here): given back only with the user's agreement.
  std::vector<std::string> elsewhere;
  // No lock of the user's is listed: nothing of this workspace's to give
  // back, and no request names it (one that arrived after the user's other
  // machine took the file would end that lock).
  std::vector<std::string> unheld;
};
Result<ReleaseLook> look_before_release(LockStateHold& hold, const std::vector<std::string>& paths);

// Sends the release of the paths `look` (look_before_release, under the
// same hold) gives this workspace, with those held elsewhere that the user
// agreed to by name in `agreed`: noted (ask_releases), sent, and settled at
// once when the request fails (release_failed, whose error is returned).
// The paths released, for record_released; none sent when there are none.
Result<std::vector<std::string>> send_releases(LockStateHold& hold, const ReleaseLook& look,
                                               const std::vector<std::string>& agreed = {});

// Gives back the locks of `paths` (a release, a revert, a Force Sync, a
// commit's end of them) in two halves around the request: ask_releases
// notes the request in the ledger and saves it before anything is sent;
// record_released records the server's answer that they are given back
// (no holder here; off the workspace's list, and off the list of another
// workspace of the account that held one with the user's agreement), or,
// for a path look_before_release found no lock on, that it is not the
// workspace's (off its list; a take of its still on its way stays asked). A
// request without an answer leaves them asked for the next settle.
Result<void> ask_releases(LockStateHold& hold, const std::vector<std::string>& paths);
Result<void> record_released(LockStateHold& hold, const std::vector<std::string>& paths);
// A release request that failed (no answer, or an error): its requests are
// settled from the server's locks at once where the server can say (a
// release that reaches the server later only ends a lock the ledger still
// gives its holder, whose next request takes it again), so that no list
// goes on naming a lock given back; otherwise they stay asked for the next
// settle. The release's own error is returned.
AppError release_failed(LockStateHold& hold, AppError error);
// The server refused the request (it answered that it would not): the
// locks stay as they were, the requests answered.
Result<void> record_refused_releases(LockStateHold& hold, const std::vector<std::string>& paths);
// look_before_release, send_releases of the workspace's own locks among
// `paths` (none held elsewhere), record_released of those and of the paths
// no lock of the user's stands on; the paths released.
Result<std::vector<std::string>> release_checkouts(LockStateHold& hold, const std::vector<std::string>& paths);

// The locks of `paths` a commit of this workspace ended (it took them): off
// the ledger and the workspace's list, its requests about them answered. A
// lock another workspace holds by the ledger (taken after the commit ended
// this one's) stays that workspace's. A list that cannot be written keeps
// its paths noted in the ledger, for the next hold to mend; its error is
// returned once the ledger is saved.
Result<void> record_committed(LockStateHold& hold, const std::vector<std::string>& paths);

// The paths of the repository the ledger says this workspace holds.
std::vector<std::string> held_here(LockStateHold& hold);

// Drops the workspace from the ledger (a deleted workspace): its locks no
// longer have a holder here (one the server still holds is the user's
// elsewhere), its requests are forgotten, no list of it is mended.
Result<void> forget_workspace(LockStateHold& hold);

}  // namespace quarvell::files
