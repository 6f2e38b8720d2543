// The one in-memory state of the running client, behind one read-write lock.
//
// Start-up builds a `SharedAppState` once and every command gets a shared
// handle on it. Commands take the lock for reading to look things up and
// for writing to change accounts, settings, workspaces or trust; they copy
// what they need and let go before any network call or file transfer. The
// cancel and busy flags are shared atomics that may be copied out and used
// without the lock, so a cancel always gets through.
//
//   auto handle = std::make_shared<SharedAppState>(std::move(initial));
//   { auto s = handle->read();  auto repo = s->current_repo; }
//   { auto s = handle->write(); open_workspace(*s, repo); }
//
// The operations below take an `AppState&` (or `const AppState&`) and
// expect the caller to hold the matching guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "records/account_records.h"
#include "records/file_records.h"
#include "records/repository_records.h"
#include "state/account_key.h"
#include "state/dirs.h"
#include "state/rw_lock.h"
#include "state/settings_format.h"

namespace quarvell::api {
class PinStore;
class HttpEngine;
}  // namespace quarvell::api

namespace quarvell::platform {
class Keychain;
}  // namespace quarvell::platform

namespace quarvell::state {

using records::CurrentUser;

inline constexpr std::size_t kMaxOpenWorkspaces = 10;
inline constexpr std::size_t kMaxKnownWorkspaces = 20;

// One signed-in account of this run.
struct AccountSession {
  std::string server_url;  // as entered at sign-in
  std::string username;
  std::string token;
  CurrentUser user;
  bool operator==(const AccountSession&) const = default;
};

// The stop signal every running engine script watches: `send` bumps the
// generation and wakes the watchers. A run waits on `changed` for either a
// new generation or the end of its own process (whose waiter takes `mutex`
// and notifies `changed` too), so one wait covers both without polling.
struct StopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;  // guarded by `mutex`
  void send() {
    {
      std::lock_guard lock(mutex);
      ++generation;
    }
    changed.notify_all();
  }
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// The transfers of a workspace that a Cancel may name: its download (a
// sync or a clone), a restore (one revision or a commit written back), a
// preview (one revision read for the diff view); and its uploads: a
// check-in's, a packaged build's publish.
enum class Transfer : std::uint8_t { Download, Restore, Preview, Upload, Publish };

// The cancel flags of the transfers under way, each run with a flag of its
// own under its workspace id and kind, so that a Cancel stops only what it
// names: another tab's download, or a preview of the same tab, runs on; and
// a run that starts never clears a Cancel pressed for another.
class WorkspaceCancels {
 public:
  // One run's hold on its flag; the run is forgotten when it ends.
  class Scope {
   public:
    Scope(Scope&& other) noexcept
        : owner_(std::move(other.owner_)), flag_(std::move(other.flag_)), key_(std::exchange(other.key_, 0)) {}
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();
    const Flag& flag() const { return flag_; }

   private:
    friend class WorkspaceCancels;
    Scope(std::shared_ptr<WorkspaceCancels> owner, Flag flag, std::uint64_t key)
        : owner_(std::move(owner)), flag_(std::move(flag)), key_(key) {}
    std::shared_ptr<WorkspaceCancels> owner_;
    Flag flag_;
    std::uint64_t key_ = 0;  // 0: moved from
  };

  // A workspace closed to new runs while it lives (a deletion of it runs):
  // made by `close`, open again once it is destroyed.
  class Closure {
   public:
    Closure(Closure&& other) noexcept : owner_(std::move(other.owner_)), workspace_id_(std::move(other.workspace_id_)) {}
    Closure& operator=(Closure&&) = delete;
    Closure(const Closure&) = delete;
    Closure& operator=(const Closure&) = delete;
    ~Closure();
    // Waits until no run is under way in the workspace, until `deadline`
    // at most: whether none is.
    [[nodiscard]] bool wait_until_stopped(std::chrono::steady_clock::time_point deadline) const;

   private:
    friend class WorkspaceCancels;
    Closure(std::shared_ptr<WorkspaceCancels> owner, std::string workspace_id)
        : owner_(std::move(owner)), workspace_id_(std::move(workspace_id)) {}
    std::shared_ptr<WorkspaceCancels> owner_;  // null: moved from
    std::string workspace_id_;
  };

  // A fresh, lowered flag for one run of `kind` in `workspace_id`, closed or
  // not: for runs no closure concerns (uploads, the download of a new
  // workspace's clone).
  static Scope begin(const std::shared_ptr<WorkspaceCancels>& cancels, const std::string& workspace_id,
                     Transfer kind);
  // The same, or none while `workspace_id` is closed: a transfer that
  // writes into the workspace never starts beside its deletion.
  static std::optional<Scope> begin_unless_closed(const std::shared_ptr<WorkspaceCancels>& cancels,
                                                  const std::string& workspace_id, Transfer kind);
  // Raises the flags of the runs under way in `workspace_id` (none: in every
  // workspace), of `kind` only when one is named.
  void cancel(const std::optional<std::string>& workspace_id, std::optional<Transfer> kind = std::nullopt);
  // Closes `workspace_id` to new runs for as long as the closure lives and
  // raises the flags of those under way there; none while another closure
  // holds it.
  [[nodiscard]] static std::optional<Closure> close(const std::shared_ptr<WorkspaceCancels>& cancels,
                                                    const std::string& workspace_id);

 private:
  struct Run {
    std::string workspace_id;
    Transfer kind;
    Flag flag;
  };
  std::mutex mutex_;
  std::condition_variable ended_;      // a run ended
  std::uint64_t next_key_ = 1;       // guarded by `mutex_`
  std::map<std::uint64_t, Run> runs_;  // guarded by `mutex_`
  std::set<std::string> closed_;     // guarded by `mutex_`
};

// The workspaces where a run that must be alone there is under way: one
// check-in per workspace at a time, since two would share its upload session
// file. A claim is let go when it is destroyed.
class WorkspaceClaims {
 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept : owner_(std::move(other.owner_)), workspace_id_(std::move(other.workspace_id_)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class WorkspaceClaims;
    Claim(std::shared_ptr<WorkspaceClaims> owner, std::string workspace_id)
        : owner_(std::move(owner)), workspace_id_(std::move(workspace_id)) {}
    std::shared_ptr<WorkspaceClaims> owner_;  // null: moved from
    std::string workspace_id_;
  };

  // `workspace_id`'s claim, or none while another claim on it lives.
  [[nodiscard]] static std::optional<Claim> take(const std::shared_ptr<WorkspaceClaims>& claims,
                                                 const std::string& workspace_id);

 private:
  std::mutex mutex_;
  std::set<std::string> held_;  // guarded by `mutex_`
};

// The local API service as its manifest (`local-api.toml`) names it: set by
// the service's start once it has bound its socket.
struct LocalApiEndpoint {
  std::uint16_t port = 0;
  std::string token;
  std::string desktop_version;
  bool operator==(const LocalApiEndpoint&) const = default;
};

// The editor process table: defined and filled by the engine integration
// (a higher layer), which makes it on first use; the state only holds it.
struct EditorProcessState;

struct AppState {
  AppConfig config;
  std::vector<Repository> open_workspaces;  // tabs, in opening order
  std::vector<GlobalTabEntry> other_tabs;   // tabs of accounts without a live session
  std::vector<Repository> known_workspaces;  // most recent first
  std::optional<CurrentUser> user;
  std::optional<std::string> token;
  std::optional<std::string> active_account_key;
  std::optional<Repository> current_repo;
  std::map<std::string, AccountSession> accounts;  // account key -> session
  // The rows `get_file_status` last returned, by path, for the current
  // workspace; emptied whenever the current workspace or the active account
  // changes.
  std::map<std::string, records::FileEntry> file_status_cache;

  // The run state of each workspace: a transfer's cancel flag is its own
  // run's (downloads; uploads: check-ins and publishes), and a check-in
  // holds its workspace's claim. Downloads and uploads are kept apart, so
  // that a Cancel of a workspace's downloads never stops its check-in.
  std::shared_ptr<WorkspaceCancels> workspace_download_cancels = std::make_shared<WorkspaceCancels>();
  std::shared_ptr<WorkspaceCancels> workspace_upload_cancels = std::make_shared<WorkspaceCancels>();
  std::shared_ptr<WorkspaceClaims> running_checkins = std::make_shared<WorkspaceClaims>();
  // One build download at a time for the whole program: it is no
  // workspace's transfer (a build goes to a folder of the user's choice).
  Flag build_download_cancel = std::make_shared<std::atomic<bool>>(false);
  Flag build_download_busy = std::make_shared<std::atomic<bool>>(false);
  // One editor-binaries install at a time: a second is refused, none is
  // cancelled, so no run ever acts on another's flag.
  Flag binaries_install_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<StopChannel> build_stop = std::make_shared<StopChannel>();
  std::shared_ptr<EditorProcessState> editor_processes;  // null until the engine integration sets it

  std::shared_ptr<api::PinStore> pins;   // null until set at start-up
  std::shared_ptr<api::HttpEngine> http;  // null until set at start-up
  // Where account tokens outlive the run (the Secret Service in the
  // program). Null: no secret store, so tokens fall back to the settings
  // file as when the store cannot be reached.
  std::shared_ptr<platform::Keychain> keychain;
  // The vendor's public download host: server releases ("{host}/downloads/
  // server/manifest.json") and the engine plug-in ("{host}/downloads/
  // plugin-ue/..."); tests point it at a double (`apply_test_vendor_host`).
  std::string release_host = "https://downloads.quarvell.com";
  // PEM certificates trusted for that host beside the public roots; empty
  // outside tests.
  std::string release_host_extra_roots;

  // The running local API service; none until it has started, and the
  // manifest is written only once it is set.
  std::optional<LocalApiEndpoint> local_api;

  // Where the settings are saved (the environment's folders in production).
  UserDirs dirs;
};

// The workspace a command means by "the current one". The dispatch fixes it
// when the page's call is received, before the call waits for a worker, so
// that a tab switch sent after the call never sends it to another tab's
// folder; a call that names its workspace is fixed to that one. A direct
// call (nothing queued between asking and running) leaves it open and takes
// the tab current when it runs.
struct WorkspaceTarget {
  bool fixed = false;
  std::optional<std::string> workspace_id;  // when fixed: the tab current then; none: no tab was
};

// The tab current now, fixed.
WorkspaceTarget fix_current_workspace(const AppState& state);

// The workspace `target` names as the state holds it now: the current tab
// when it is that one, else its open tab; nullptr when it names none (no tab
// is or was current). RepositoryNotFound "Workspace {id} is no longer open"
// when that tab was closed since: never another tab's folder.
Result<const Repository*> target_workspace(const AppState& state, const WorkspaceTarget& target);

// The id of the workspace `target` names, open or not: a run started there
// goes on after its tab is closed, and a Cancel still reaches it.
std::optional<std::string> target_workspace_id(const AppState& state, const WorkspaceTarget& target);

// Applies `change` to every record of the workspace `workspace_id` the state
// holds for this run: its open tab and the current tab's copy.
void update_workspace_records(AppState& state, std::string_view workspace_id,
                              const std::function<void(Repository&)>& change);

// The state behind its lock. Guards give access for as long as they live.
class SharedAppState {
 public:
  explicit SharedAppState(AppState state) : state_(std::move(state)) {}

  class Reader {
   public:
    explicit Reader(SharedAppState& s) : guard_(s.lock_), state_(s.state_) {}
    const AppState& operator*() const { return state_; }
    const AppState* operator->() const { return &state_; }

   private:
    ReadGuard guard_;
    const AppState& state_;
  };

  class Writer {
   public:
    explicit Writer(SharedAppState& s) : guard_(s.lock_), state_(s.state_) {}
    AppState& operator*() const { return state_; }
    AppState* operator->() const { return &state_; }

   private:
    WriteGuard guard_;
    AppState& state_;
  };

  // Guaranteed copy elision: the guards need not be movable.
  Reader read() { return Reader(*this); }
  Writer write() { return Writer(*this); }

  RwLock& lock() { return lock_; }

 private:
  RwLock lock_;
  AppState state_;
};

using AppStateHandle = std::shared_ptr<SharedAppState>;

// Stores (or replaces) the session under the account key of `server_url`
// and the user's name and returns that key; the account is not made active.
std::string insert_account_session(AppState& state, std::string_view server_url, const CurrentUser& user,
                                   std::string_view token);

// Makes the session under `key` the active one; nothing when there is none.
void set_active_account(AppState& state, std::string_view key);

// The key of the account a workspace belongs to: the one its record names,
// else (a record made before records named their account) the active
// account's; empty when neither is set.
std::string workspace_account_key(const AppState& state, const Repository& workspace);

// Tests and the try-out only: QUARVELL_TEST_VENDOR_URL replaces the vendor's download host, and QUARVELL_TEST_VENDOR_CA names a
// PEM file of one more trusted certificate for it. Unset variables change
// nothing; a CA file that cannot be read is an error.
Result<void> apply_test_vendor_host(AppState& state);

// Forgets the active account's session, token and user.
void drop_active_session(AppState& state);

// Marks the account signed in, adding it to the known accounts when new.
void mark_account_signed_in(AppConfig& config, std::string_view server_url, std::string_view username);

// Marks the first account with this key signed out.
void mark_account_signed_out(std::vector<AccountEntry>& accounts, std::string_view key);

// Seconds left until a token expires, none when it carries no readable
// expiry (the token module provides it).
using TokenSecondsLeft = std::function<std::optional<std::int64_t>(std::string_view token)>;

// A token and a user are present and the token has not expired; a token
// without a readable expiry counts as valid until the server refuses it.
bool is_authenticated(const AppState& state, const TokenSecondsLeft& seconds_left);

// Opens a workspace as the current tab (see app_state.cpp for the rules of
// the known and open lists); saves the tab layout.
void open_workspace(AppState& state, Repository repository);

// Closes every tab of the workspace; the most recent remaining tab of the
// same account becomes current when the closed one was. Saves the layout.
void close_workspace(AppState& state, std::string_view workspace_id);

// Rewrites the tab keys of the settings from the state and saves them; a
// failed save is dropped (the settings stay changed in memory).
void sync_global_open_tabs(AppState& state);

}  // namespace quarvell::state
