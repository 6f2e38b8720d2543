// The ledger of an account's locks on this machine: for each lock of the
// account that a workspace here holds or asked about, which workspace holds
// it, which workspace has a request about it whose answer was never
// recorded, and which workspaces' check-out lists name it. The server knows
// a lock's user, not the workspace it was taken for: this record is what
// the client relies on, never a workspace's own list.
//
// One file per account and server in the settings folder,
// `lock_ledger_{user}@{origin}.json` (a user whose name has a "/":
// `lock_ledger_{user, escaped}@{origin}@.json`), compact JSON:
//   {"imported":["ws-1"],
//    "locks":[{"repo":"7","path":"Content/A.uasset","holder":"ws-1","lock":"…",
//              "taken":[{"from":…,"until":…}],"asked_by":"","ask":"",
//              "ask_span":{"from":0,"until":0},"ask_lock":"",
//              "ask_offset":{"from":0,"until":0},"listed":["ws-1"]}]}
// `holder`: the workspace whose check-out the lock is (empty: none here,
// the lock is gone or held by the user elsewhere); `lock`: the server's own
// `id` of the holder's lock, read from the server's lock list under the same
// hold right after the answer that took or renewed it: the same id later is
// the same lock, the holder's whatever either clock says, and another id is
// another lock (empty: not known, as in a ledger an older version wrote,
// or when that look failed; such an entry is judged by the spans below,
// but for an answered one, `await_id`, which takes the id of the user's
// lock the next look lists);
// `taken`: the spans of this machine's clock (nanoseconds) in which the
// holder's requests that took or renewed it could reach the server, its
// first and its latest; `confirmed`: the server's time of the holder's lock
// as an older version last confirmed it (0: none); `asked_by` and `ask`
// ("take" or "release"; a commit releases): a request sent whose answer was
// not recorded (a cut connection, a kill), with the span it could reach the
// server in (`ask_span`, a take's), the id of the user's lock on the path
// the server listed just before it (`ask_lock`, empty: none, or not looked
// at) and the server's clock less this machine's as read then
// (`ask_offset`, at least and at most; zero width: not read), so that a
// lost answer is settled with the clocks as they stood when it was asked;
// `listed`: the workspaces whose lists this machine wrote naming the path,
// or may have (a take asked, whose answer lists it before the ledger
// records it), or whose lists could not be written to drop it, so that a
// list no longer in step is mended; `imported`: the workspaces whose lists of an older
// client were carried in once. An entry without the newer fields reads as
// an older version wrote it.
//
// It has one writer at a time, across the processes of one settings
// folder: LedgerHold holds `lock_ledger_{user}@{origin}.lock` from the read
// to the last save, and every road that takes, renews, releases or commits
// over a lock of the account keeps it from reading the ledger through the
// server's answer to the saved result. Serialised so, a lost answer has one
// explanation on this machine: the one request in flight. The server's lock
// time then only separates another machine or profile.
//
//   QUARVELL_TRY(LedgerHold ledger, LedgerHold::acquire(account_ledger_file(settings, "alice", url), wait));
//   LedgerEntry& entry = ledger.entry("7", "Content/A.uasset");
//   entry.holder = "ws-1";
//   QUARVELL_TRY_VOID(ledger.save());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/state_folder.h"

namespace quarvell::files {

// Where an account's ledger is kept; an empty path when the account or the
// settings folder is unknown (no ledger can be held then).
struct AccountLedger {
  std::filesystem::path file;
};

// The ledger of `username` on the server of `server_url` in the settings
// folder `settings`; none when either is unknown.
AccountLedger account_ledger_file(const std::optional<std::filesystem::path>& settings,
                                  const std::optional<std::string>& username, std::string_view server_url);

// Now, in the ledger's clock (nanoseconds of the system clock).
std::int64_t lock_ask_clock();
// For tests: this machine's clock as the ledger reads it, stepped by
// `step` nanoseconds (as a time service sets a clock anew); 0 by default.
void set_lock_ask_clock_step(std::int64_t step);

// How long after a request is noted it may still reach the server: the
// whole-exchange limit of the check-out request (api/endpoints.h), which
// the HTTP engine sets on the transfer (connecting included) and counts
// from the transfer's start, after the request is noted.
std::chrono::nanoseconds lock_ask_reach();

// A span of this machine's clock (nanoseconds, both ends included).
struct ClockSpan {
  std::int64_t from = 0;
  std::int64_t until = 0;
  bool operator==(const ClockSpan&) const = default;
};

// The span of a request noted now.
ClockSpan lock_ask_span();

enum class LockAsk : std::uint8_t { None, Take, Release };

struct LedgerEntry {
  std::string repo;
  std::string path;
  std::string holder;
  std::vector<ClockSpan> taken;
  std::string asked_by;
  LockAsk ask = LockAsk::None;
  ClockSpan ask_span;
  std::string ask_lock;
  ClockSpan ask_offset;
  std::vector<std::string> listed;
  // The server's id of the holder's lock; empty: not known.
  std::string lock;
  // The holder's lock was answered as taken (or renewed) but its id could
  // not be read after the answer: the user's lock of the path the next look
  // lists is it, with no reading of the clocks.
  bool await_id = false;
  // The server's time (nanoseconds of its clock) of the holder's lock as
  // last confirmed its own; 0: none yet. The same lock seen again needs no
  // reading of the clocks, so a clock set anew since never makes it another's.
  std::int64_t confirmed = 0;
  bool operator==(const LedgerEntry&) const = default;

  [[nodiscard]] bool pending() const { return ask != LockAsk::None && !asked_by.empty(); }
  [[nodiscard]] bool listed_in(std::string_view workspace) const;
  void list_in(const std::string& workspace);
  void unlist_in(std::string_view workspace);
  // The holder's lock taken or renewed by a request of `holder` that could
  // reach the server in `span`: its first span is kept, and the latest few.
  void held_by(const std::string& workspace, ClockSpan span);
  // No holder here any more (the lock is gone, or held elsewhere).
  void let_go();
  void answered() {
    asked_by.clear();
    ask = LockAsk::None;
    ask_span = {};
    ask_lock.clear();
    ask_offset = {};
  }
};

// The spans an entry keeps of its holder's requests.
inline constexpr std::size_t kMaxTakenSpans = 4;
// A ledger holds an entry per lock of the account that a workspace here
// holds or asked about, at most every file of a repository the client lists
// per repository; a file larger than this is not one.
inline constexpr std::size_t kMaxLedgerBytes = std::size_t{64} << 20;
// How long a road waits for the ledger: another holder is in one server
// exchange at most (a check-out's, a release's, the batches of one commit).
// Past it the road refuses (workspace_busy()). Tests shorten it.
inline constexpr std::chrono::milliseconds kLedgerWait{60'000};
std::chrono::milliseconds ledger_wait();
void set_ledger_wait(std::chrono::milliseconds wait);
// For tests: called when a hold finds the ledger held by another and starts
// to wait for it. Unset (as everywhere but in tests): nothing is called.
void set_ledger_wait_seam(std::function<void()> seam);

// The ledger as it stands, read without its lock, with the entries of
// `repo` only (those of other repositories are passed over, their text
// only checked to be JSON): none when there is none, or it cannot be read
// (no hold is to be had without the settings folder).
struct LedgerView {
  std::vector<std::string> imported;
  std::vector<LedgerEntry> locks;
};
std::optional<LedgerView> read_ledger(const AccountLedger& ledger, std::string_view repo);

// The ledger, held: read once when taken, changed in memory, written by
// save(). Only a hold changes it.
class LedgerHold {
 public:
  // Takes the account's ledger lock within `wait` (workspace_busy() past
  // it: another command of the account is talking to the server) and reads
  // the ledger. A ledger that cannot be read is set aside and read as empty
  // (every lock of the user's then shows as held elsewhere until settled
  // or taken over with the user's agreement); one that cannot be moved
  // refuses the hold. No ledger file (an unknown account or settings
  // folder), or a settings folder where no lock can be held: refused.
  // `repo`: the repository whose entries are read at once (a hold of one
  // workspace's locks); those of others are read when first asked for, and
  // otherwise written again as they were read. Empty: all at once.
  [[nodiscard]] static Result<LedgerHold> acquire(const AccountLedger& ledger, std::chrono::milliseconds wait,
                                                  std::string_view repo = {});

  [[nodiscard]] const LedgerEntry* find(std::string_view repo, std::string_view path) const;
  // The entry of (repo, path), made empty when there is none.
  LedgerEntry& entry(std::string_view repo, std::string_view path);
  // Every entry of `repo`.
  [[nodiscard]] std::vector<LedgerEntry*> entries(std::string_view repo);

  [[nodiscard]] bool imported(std::string_view workspace) const;
  void mark_imported(const std::string& workspace);

  // Writes the ledger (entries that say nothing any more dropped first),
  // through a temporary file and a rename, unless nothing changed since it
  // was read or last written; the error when it cannot be written (nothing
  // that depended on it may go on then). The entries of repositories not
  // handed out to be changed are written as they were last written.
  Result<void> save();

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  using RepoEntries = std::map<std::string, LedgerEntry, std::less<>>;
  LedgerHold(StateFolderLock lock, std::filesystem::path file) : lock_(std::move(lock)), file_(std::move(file)) {}
  // The entries of `repo`, handed out to be changed: they are kept as they
  // stood first, for save() to tell whether they changed.
  RepoEntries& changing(std::string_view repo);
  // Reads the entries of `repo` not read yet; an entry that cannot be read
  // is logged and left out (its text is written again while the
  // repository's entries do not change).
  void read_repo(std::string_view repo) const;
  // Reads the ledger's `text` (none: there is one that cannot be read), the
  // entries of `repo` (of all, when empty) at once; false when it does not
  // read as a ledger.
  bool read(std::optional<std::string> text, std::string_view repo);
  StateFolderLock lock_;
  std::filesystem::path file_;
  std::vector<std::string> imported_;
  std::vector<std::string> saved_imported_;
  // By repository, then path.
  mutable std::map<std::string, RepoEntries, std::less<>> entries_;
  // The ledger's text as read, and the text of each entry not read yet, by
  // repository.
  std::shared_ptr<const std::string> text_;
  mutable std::map<std::string, std::vector<std::string_view>, std::less<>> unread_;
  // The repositories handed out to be changed, as they stood when last
  // read or written.
  std::map<std::string, RepoEntries, std::less<>> saved_entries_;
  // The text each repository's entries were last written as (compact JSON
  // objects joined by commas), for those not changed since.
  mutable std::map<std::string, std::string, std::less<>> text_of_;
  // Whether the file holds what was read or written last (false: it was
  // set aside, or never written).
  bool in_step_ = false;
};

}  // namespace quarvell::files
