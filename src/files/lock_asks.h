// Which workspace of an account on this machine last asked the server for
// each lock, and when. The server knows a lock's user, not the workspace it
// was taken for: when a workspace lost the answer to its own request (a cut
// connection, a kill), "the user holds it" does not say whether the lock is
// that workspace's or one another workspace of the same user asked for
// since. Every workspace of the account notes its asks here, at the moment
// it notes them in its own asked file, so that each can tell.
//
// One file per account and server in the settings folder,
// `lock_asks_{user}@{origin}.json`, a compact JSON array of
//   {"repo":"7","path":"Content/A.uasset","workspace":"ws-1","at":…,"until":…,
//    "held_at":…,"kept_at":…,"kept_until":…}
// (`at`: when the workspace asked; `until`: the last moment its request
// could still reach the server; `held_at`: when it recorded the lock as its
// own, 0 before; `kept_at`/`kept_until`: the span of its earlier ask whose
// lock it held on its list when it asked again, 0 when none; nanoseconds
// of the system clock). A record of an older client has no `until` (the
// check-out request's time limit after `at` is taken) and no kept span. Changed under a file
// lock of the settings folder and replaced through a temporary file; read
// without a lock (a reader sees the old or the new file). A record that
// cannot be read tells nothing: the commands then go by their own lists.
//
//   const AccountAsks asks{account_asks_file(settings, "alice", "https://host")};
//   auto at = note_lock_asks(asks, "7", "ws-1", paths, looked_at);   // before the request
//   LockAsks::load(asks, "7").asked_elsewhere(path, "ws-1");
//   lock_spans(*LockAsks::load(asks, "7").latest(path));   // when its lock may have been taken
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace quarvell::files {

// Where an account's record is kept; an empty path, or one in a settings
// folder that does not exist, keeps none: nothing is noted, and nothing
// read says another workspace asked.
struct AccountAsks {
  std::filesystem::path file;
};

struct LockAsk {
  std::string repo;
  std::string path;
  std::string workspace;
  std::int64_t at = 0;
  std::int64_t until = 0;
  std::int64_t held_at = 0;
  std::int64_t kept_at = 0;
  std::int64_t kept_until = 0;
  bool operator==(const LockAsk&) const = default;
};

// How long after an ask is noted its request may still reach the server:
// the whole-exchange limit of the check-out request (api/endpoints.h),
// which the HTTP engine sets on the transfer (connecting included) and
// counts from the transfer's start, after the ask is noted.
std::chrono::nanoseconds lock_ask_reach();

// A span of this machine's clock (nanoseconds, both ends included).
struct ClockSpan {
  std::int64_t from = 0;
  std::int64_t until = 0;
  bool operator==(const ClockSpan&) const = default;
};
// The spans in which the server may have taken the lock `ask` is about for
// the workspace that made it: the ask's own, and the kept span of an
// earlier ask whose lock it still held when it asked again.
std::vector<ClockSpan> lock_spans(const LockAsk& ask);

// A record holds one entry per lock the account asked for; it keeps the
// most recent this many (a repository's listed files at most).
inline constexpr std::size_t kMaxLockAsks = 100'000;
inline constexpr std::size_t kMaxLockAskBytes = std::size_t{64} << 20;

// The record of `username` on the server of `server_url` in the settings
// folder `settings`; none when either is unknown.
AccountAsks account_asks_file(const std::optional<std::filesystem::path>& settings,
                              const std::optional<std::string>& username, std::string_view server_url);

// Now, in the record's clock.
std::int64_t lock_ask_clock();

// The latest ask of each path of one repository, as the record stands.
class LockAsks {
 public:
  static LockAsks load(const AccountAsks& asks, std::string_view repo);

  [[nodiscard]] const LockAsk* latest(const std::string& path) const;
  // Whether another workspace asked for `path` last: a lock of the user's
  // on it is then not `workspace`'s, whatever `workspace` asked before.
  [[nodiscard]] bool asked_elsewhere(const std::string& path, std::string_view workspace) const;
  // Whether `workspace` asked for `path` last, after `since` when given. Its
  // ask alone does not make a lock of the user's its own: that takes the
  // lock's time too (files/owned_checkouts.h, held_by_own_asks).
  [[nodiscard]] bool asked_here_since(const std::string& path, std::string_view workspace,
                                      std::optional<std::int64_t> since) const;

 private:
  std::unordered_map<std::string, LockAsk> latest_;
};

// Notes that `workspace` asks for the locks of `paths` now, and returns the
// time noted. `looked_at`: when the command last asked the server whose
// locks these are. A path another workspace asked for, or recorded as its
// own, at or after that moment is not noted: the server's answer cannot
// have seen that lock, and it goes to `contested` (the check-out of it is
// the other workspace's). A path of `listed` (the workspace's own list)
// whose latest ask is the workspace's, recorded as held, keeps that ask's
// span as its kept span: the lock it holds may have been taken then. No
// record kept: nothing noted, nothing contested.
struct NotedAsks {
  std::int64_t at = 0;
  std::vector<std::string> contested;
};
Result<NotedAsks> note_lock_asks(const AccountAsks& asks, std::string_view repo, std::string_view workspace,
                                 const std::vector<std::string>& paths, std::int64_t looked_at,
                                 const std::set<std::string>& listed = {});

// Marks the latest asks of `paths`, where `workspace` made them, as recorded
// in its list (an ask noted since by another workspace is left as it is).
Result<void> note_locks_held(const AccountAsks& asks, std::string_view repo, std::string_view workspace,
                             const std::vector<std::string>& paths);

}  // namespace quarvell::files
