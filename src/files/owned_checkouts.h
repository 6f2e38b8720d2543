// Which of the paths a check-out asked for the user now really holds.
//
//   auto held = filter_owned_checkouts(client, repo_id, requested, counts.failed, username);
//
// With no failed lock, all of them, without asking the server. Otherwise
// the server's file states decide: the paths whose lock holder is the user
// (letters A to Z compared without case, everything else exactly); when
// those states cannot be fetched, all of them again (logged).
//
//   auto elsewhere = checked_out_elsewhere(client, repo_id, paths, FolderCheckouts::load(root, id), username);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_client.h"
#include "api/operations.h"
#include "core/error.h"
#include "files/checkouts.h"
#include "files/lock_asks.h"
#include "records/file_records.h"

namespace quarvell::files {

std::vector<std::string> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                const std::vector<std::string>& requested,
                                                std::uint64_t failed_locks,
                                                const std::optional<std::string>& username);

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

// Of `paths`, those whose lock the server says the user holds for another
// workspace (FolderCheckouts::held_elsewhere), in the order given. The
// server is asked only about the paths the folder's lists do not name,
// kFileStatesPerRequest at a time; a failed request is the error.
Result<std::vector<std::string>> checked_out_elsewhere(const api::ApiClient& client, std::string_view repository_id,
                                                      const std::vector<std::string>& paths,
                                                      const FolderCheckouts& checked_out_here,
                                                      const std::optional<std::string>& username);

// When the server took each of the user's locks of a repository, read on
// this machine's clock: from one reply of the server's lock list (each
// lock's `acquired_at`) and the difference of the two clocks that reply
// shows (its `Date` header, written between this machine's clock when the
// request went out and when the reply was in; both texts are whole seconds
// at best, and a second is allowed for each).
class LockTimes {
 public:
  // Tells nothing: no lock's time is known.
  LockTimes() = default;
  static LockTimes read(const api::ServerLocks& reply, const std::optional<std::string>& username);
  // Whether the server may have taken the user's lock on `path` while this
  // machine's clock stood within `span`. False whenever that cannot be told:
  // no such lock, no time or one that cannot be read, no `Date` that can be.
  [[nodiscard]] bool taken_within(const std::string& path, const ClockSpan& span) const;

 private:
  // Nanoseconds of the server's clock; none: unreadable.
  std::unordered_map<std::string, std::optional<std::int64_t>> taken_;
  // The server's clock less this machine's, at least and at most.
  std::optional<ClockSpan> offset_;
};

// One workspace's locks, as its account: whose server, which repository,
// which folder and workspace, which user, and the account's record of
// which workspace asked for which lock (files/lock_asks.h).
struct WorkspaceLocks {
  const api::ApiClient& client;
  std::string_view repository_id;
  const std::filesystem::path& root;  // empty: no folder to keep records in
  std::string_view workspace_id;
  std::optional<std::string> username;
  const AccountAsks& asks;
};

// The one rule for a lock the user holds whose ask this workspace made with
// no answer it recorded (a request dropped or refused, a kill, a lost
// release or commit answer): of `locked` (paths the server says the user
// holds locked), those that are this workspace's. A lock is only when this
// workspace asked for its path last (after `since`, when given) and the
// server took the lock while one of that ask's spans (lock_spans, after
// `since`) could still see its request arrive, by the server's lock list and
// its clock (LockTimes); the list is asked for only when some path was
// asked for here. Every other lock of `locked` is held by the user
// elsewhere. A failed lock list is the error: nothing is told then.
Result<std::set<std::string>> held_by_own_asks(const WorkspaceLocks& locks, const std::vector<std::string>& locked,
                                               std::optional<std::int64_t> since = std::nullopt);

// Locks `paths` for a check-out in the workspace and records in its list
// those the user then holds for it (`owned`: which of the paths the user
// holds, filter_owned_checkouts by default). The paths are noted as asked
// before the locks are, in the workspace's asked file and in the account's
// record: a lock the server takes whose answer never comes back (a cut
// connection, the client killed) is settled by the next command
// (settled_checkouts) from that evidence. A path another workspace of the
// account asked for since the command's look at the server (`looked_at`,
// lock_ask_clock) is not asked for, and one it asked for while this
// request ran is not recorded: both are `elsewhere`, the other
// workspace's. No folder: the locks alone.
//
// Its two halves, for a lock request sent by another way (the engine
// plug-in's, through the local API): ask_checkouts notes the paths and
// says which to ask the server for; record_taken_checkouts records what
// the server's counts say was taken. Between them the workspace's lock
// state stays held, and a request whose answer is lost leaves the paths
// asked, for the next command to settle.
using OwnedFilter = std::function<std::vector<std::string>(const api::ApiClient&, std::string_view,
                                                           const std::vector<std::string>&, std::uint64_t,
                                                           const std::optional<std::string>&)>;
// What becomes of the files whose locks a check-out took: a check-out makes
// them writable before it forgets their asks, so that a kill between its
// list and the mode change leaves them asked, and the next settle finishes
// it; the check-in's lock step leaves them as they are (the check-in
// clears their write bits itself once committed, and a mode change would
// move the stamps it judged them by).
enum class TakenFiles { MadeWritable, LeftAsTheyAre };
struct TakenCheckouts {
  std::uint64_t acquired = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> held;
  std::vector<std::string> elsewhere;
};
Result<TakenCheckouts> take_checkouts(const LockStateHold& hold, const WorkspaceLocks& locks,
                                      const std::vector<std::string>& paths, std::int64_t looked_at,
                                      TakenFiles files, const OwnedFilter& owned = {});

struct AskedCheckouts {
  std::vector<std::string> paths;      // every path of the check-out, forgotten as asked once recorded
  std::vector<std::string> asked;      // those to ask the server for
  std::vector<std::string> elsewhere;  // another workspace's (contested, see note_lock_asks)
};
Result<AskedCheckouts> ask_checkouts(const LockStateHold& hold, const WorkspaceLocks& locks,
                                     const std::vector<std::string>& paths, std::int64_t looked_at);
Result<TakenCheckouts> record_taken_checkouts(const LockStateHold& hold, const WorkspaceLocks& locks,
                                              AskedCheckouts asked, const api::LockCounts& counts,
                                              TakenFiles files, const OwnedFilter& owned = {});

// The folder's check-outs (FolderCheckouts::load), once the paths whose
// locks an earlier command of this workspace asked the server to take or to
// release, and that it did not finish recording, are settled by what the
// server says now: those the user holds for this workspace are in its list
// (and writable, as a check-out leaves them), the others not. A lock the
// user holds is this workspace's only by held_by_own_asks; otherwise it is
// held by the user elsewhere, and neither adopted nor released here. When the server cannot
// be asked they stay asked, and its error is the answer: whose a lock of
// the user's is cannot be told then; so is a list that cannot be saved.
Result<FolderCheckouts> settled_checkouts(const LockStateHold& hold, const WorkspaceLocks& locks);

// A workspace of the account on this machine other than the one a command
// runs in (its folder and id), and the paths its own list names among those
// the command gives back.
struct ListedElsewhere {
  std::filesystem::path root;
  std::string workspace_id;
  std::vector<std::string> paths;
};

// Runs `release`, which gives back locks the user agreed to release while
// they are held for the check-outs of other workspaces of the account
// (`holders`: those on this machine whose own lists name them), so that no
// holder's list goes on naming a lock given back: the holder would show the
// file as checked out by it, keep it from its syncs, and check it in or give
// it back as its own once another workspace holds it. Before the release
// each holder notes its paths as asked, so that its next command settles
// them by the server's word (settled_checkouts) should this one end first;
// after it, whatever it answered, each holder is settled at once (a failure
// there is logged: the paths stay asked). A holder's lock state is held
// only while nothing else is: never while `release` runs, which takes its
// own workspace's, so that two workspaces giving back each other's locks at
// once never wait on each other. The caller holds none. `locks`: the
// account, server and repository of the release. Fails before `release`
// runs when a holder's paths cannot be noted (its lock state busy, its
// folder unwritable); otherwise `release`'s answer.
Result<void> release_for_other_workspaces(const WorkspaceLocks& locks, const std::vector<ListedElsewhere>& holders,
                                          const std::function<Result<void>()>& release);

// The refusal of a command that would take over, or commit, the file at
// `path` while it is checked out in another workspace (LockError).
AppError checked_out_elsewhere_error(std::string_view path);

}  // namespace quarvell::files
