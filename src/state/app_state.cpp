/*
 * Keeps accounts, tabs and the flags of running transfers in step while the user signs in, opens
 * and closes workspaces or cancels. The cancel and claim tables lock a mutex of their own; the
 * functions on `AppState` take no lock and rely on the caller's guard. Opening or closing a
 * workspace first changes the lists in memory and then ends in `sync_global_open_tabs`, which
 * copies them into the settings and saves those. Workspaces are matched by id, accounts by the
 * text of `account_key`.
 */
#include "state/app_state.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/ignored.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/text.h"
#include "state/settings_files.h"

namespace quarvell::state {

// Keys count up from 1, which leaves 0 free to mark a moved-from `Scope`. The scope shares
// ownership of the table, so the table outlives each run registered in it.
WorkspaceCancels::Scope WorkspaceCancels::begin(const std::shared_ptr<WorkspaceCancels>& cancels,
                                                const std::string& workspace_id, Transfer kind) {
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancels->mutex_);
  const std::uint64_t key = cancels->next_key_++;
  cancels->runs_.emplace(key, Run{workspace_id, kind, flag});
  return Scope(cancels, std::move(flag), key);
}

std::optional<WorkspaceCancels::Scope> WorkspaceCancels::begin_unless_closed(
    const std::shared_ptr<WorkspaceCancels>& cancels, const std::string& workspace_id, Transfer kind) {
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancels->mutex_);
  // The test and the registration below share one lock. Were it released between them, `close`
  // could slip in, miss this run when raising flags, and the run would start in a closed
  // workspace.
  if (cancels->closed_.contains(workspace_id)) return std::nullopt;
  const std::uint64_t key = cancels->next_key_++;
  cancels->runs_.emplace(key, Run{workspace_id, kind, flag});
  return Scope(cancels, std::move(flag), key);
}

// Removes the run first and wakes the waiters after, so that they find it gone. All are woken
// because closures of different workspaces wait on the same condition variable.
WorkspaceCancels::Scope::~Scope() {
  if (key_ == 0 || !owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->runs_.erase(key_);
  }
  owner_->ended_.notify_all();
}

// Closing and raising the flags happen under one lock: a run from `begin_unless_closed` is either
// registered already and gets its flag raised, or finds the workspace closed. The runs stay in the
// table until their scopes end, which is what `wait_until_stopped` waits for.
std::optional<WorkspaceCancels::Closure> WorkspaceCancels::close(const std::shared_ptr<WorkspaceCancels>& cancels,
                                                                 const std::string& workspace_id) {
  std::lock_guard lock(cancels->mutex_);
  if (!cancels->closed_.insert(workspace_id).second) return std::nullopt;
  for (auto& [key, run] : cancels->runs_)
    if (run.workspace_id == workspace_id) run.flag->store(true, std::memory_order_release);
  return Closure(cancels, workspace_id);
}

WorkspaceCancels::Closure::~Closure() {
  // A moved-from closure has no owner and must not reopen the workspace, which the closure it was
  // moved into still holds.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->closed_.erase(workspace_id_);
}

// The condition is checked under the mutex before waiting and after each wake-up, so a quiet
// workspace gives true even when the deadline has passed. Runs started with `begin` count too,
// although closing does not keep them out. Only this table is watched: uploads in another
// `WorkspaceCancels` are not seen.
bool WorkspaceCancels::Closure::wait_until_stopped(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(owner_->mutex_);
  return owner_->ended_.wait_until(lock, deadline, [&] {
    return std::none_of(owner_->runs_.begin(), owner_->runs_.end(),
                        [&](const auto& entry) { return entry.second.workspace_id == workspace_id_; });
  });
}

// Each argument left out widens the match: a workspace with `Transfer::Preview` reaches only its
// previews, a workspace alone reaches its runs of each kind, and neither argument reaches every
// run in the table.
void WorkspaceCancels::cancel(const std::optional<std::string>& workspace_id, std::optional<Transfer> kind) {
  std::lock_guard lock(mutex_);
  // A workspace with nothing under way has nothing to stop, and a Cancel
  // outlives nothing: the next run starts with a flag of its own.
  for (auto& [key, run] : runs_) {
    if (workspace_id && run.workspace_id != *workspace_id) continue;
    if (kind && run.kind != *kind) continue;
    run.flag->store(true, std::memory_order_release);
  }
}

std::optional<WorkspaceClaims::Claim> WorkspaceClaims::take(const std::shared_ptr<WorkspaceClaims>& claims,
                                                           const std::string& workspace_id) {
  std::lock_guard lock(claims->mutex_);
  // A second claim is refused at once rather than queued; the id is free again when the first
  // claim is destroyed.
  if (!claims->held_.insert(workspace_id).second) return std::nullopt;
  return Claim(claims, workspace_id);
}

WorkspaceClaims::Claim::~Claim() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->held_.erase(workspace_id_);
}

// Without a current tab this gives `{true, none}`, which is not the same as `{false, none}`: the
// first stays "no workspace" even if a tab is opened later, the second takes whatever tab is
// current then.
WorkspaceTarget fix_current_workspace(const AppState& state) {
  return {true, state.current_repo ? std::optional(state.current_repo->workspace_id) : std::nullopt};
}

// A null pointer is a successful result, so callers must test for it apart from the error. The
// pointer leads into `state` itself: use it only under the guard, and not after the open list or
// the current workspace has changed.
Result<const Repository*> target_workspace(const AppState& state, const WorkspaceTarget& target) {
  const Repository* current = state.current_repo ? &*state.current_repo : nullptr;
  if (!target.fixed) return current;
  if (!target.workspace_id) return nullptr;
  if (current != nullptr && current->workspace_id == *target.workspace_id) return current;
  const auto open = std::find_if(state.open_workspaces.begin(), state.open_workspaces.end(),
                                 [&](const Repository& r) { return r.workspace_id == *target.workspace_id; });
  if (open != state.open_workspaces.end()) return &*open;
  return std::unexpected(
      repository_not_found("Workspace " + clipped_for_message(*target.workspace_id) + " is no longer open"));
}

std::optional<std::string> target_workspace_id(const AppState& state, const WorkspaceTarget& target) {
  if (target.fixed) return target.workspace_id;
  return state.current_repo ? std::optional(state.current_repo->workspace_id) : std::nullopt;
}

// The current workspace is a copy, not a reference into the open list, so both records need the
// change. `change` therefore runs twice for a current tab and should set values rather than, say,
// add to a counter.
void update_workspace_records(AppState& state, std::string_view workspace_id,
                              const std::function<void(Repository&)>& change) {
  if (state.current_repo && state.current_repo->workspace_id == workspace_id) change(*state.current_repo);
  for (Repository& open : state.open_workspaces)
    if (open.workspace_id == workspace_id) change(open);
}

std::string insert_account_session(AppState& state, std::string_view server_url, const CurrentUser& user,
                                   std::string_view token) {
  std::string key = account_key(server_url, user.username);
  state.accounts.insert_or_assign(
      key, AccountSession{std::string(server_url), user.username, std::string(token), user});
  return key;
}

Result<void> apply_test_vendor_host(AppState& state) {
  // An empty variable counts as unset. Trailing slashes are cut because the download paths
  // appended to the host begin with one.
  if (const char* url = std::getenv("QUARVELL_TEST_VENDOR_URL"); url != nullptr && *url != '\0') {
    std::string_view host = url;
    while (host.ends_with('/')) host.remove_suffix(1);
    state.release_host = std::string(host);
  }
  if (const char* ca = std::getenv("QUARVELL_TEST_VENDOR_CA"); ca != nullptr && *ca != '\0') {
    auto pem = read_whole_file(ca, std::size_t{1} << 20);
    if (!pem) return std::unexpected(file_error_text("QUARVELL_TEST_VENDOR_CA " + std::string(ca) + ": " + pem.error().message()));
    state.release_host_extra_roots = std::move(*pem);
  }
  return {};
}

// Copies the token and the user out of the session. A session later replaced by
// `insert_account_session` reaches these copies only when this is called again.
void set_active_account(AppState& state, std::string_view key) {
  const auto it = state.accounts.find(std::string(key));
  if (it == state.accounts.end()) return;
  state.token = it->second.token;
  state.user = it->second.user;
  state.active_account_key = std::string(key);
}

std::string workspace_account_key(const AppState& state, const Repository& workspace) {
  return !workspace.account_key.empty() ? workspace.account_key : state.active_account_key.value_or("");
}

void drop_active_session(AppState& state) {
  // The key is moved out before the erase, so it is already cleared when the session goes. Token
  // and user are reset below even when no account was active.
  if (auto key = std::exchange(state.active_account_key, std::nullopt)) state.accounts.erase(*key);
  state.token.reset();
  state.user.reset();
}

void mark_account_signed_in(AppConfig& config, std::string_view server_url, std::string_view username) {
  const std::string key = account_key(server_url, username);
  for (AccountEntry& entry : config.accounts) {
    if (account_key(entry.server_url, entry.username) == key) {
      entry.server_url = std::string(server_url);  // the form of the latest sign-in
      entry.signed_in = true;
      return;
    }
  }
  config.accounts.push_back(AccountEntry{std::string(server_url), std::string(username), {}, true});
}

void mark_account_signed_out(std::vector<AccountEntry>& accounts, std::string_view key) {
  for (AccountEntry& entry : accounts) {
    if (account_key(entry.server_url, entry.username) == key) {
      entry.signed_in = false;
      return;
    }
  }
}

bool is_authenticated(const AppState& state, const TokenSecondsLeft& seconds_left) {
  if (!state.token || !state.user) return false;
  const auto left = seconds_left(*state.token);
  // No readable expiry counts as valid; 0 seconds left counts as expired, 1 does not.
  return !left || *left > 0;
}

void open_workspace(AppState& state, Repository repository) {
  // Filled in before the record is copied into the lists, because `close_workspace` and
  // `sync_global_open_tabs` choose tabs by this key.
  if (repository.account_key.empty()) repository.account_key = state.active_account_key.value_or("");

  // Known list: most recent first, at most 20 entries.
  auto& known = state.known_workspaces;
  const auto found = std::find_if(known.begin(), known.end(),
                                  [&](const Repository& r) { return r.workspace_id == repository.workspace_id; });
  if (found != known.end()) {
    // A reopened workspace keeps what the server told us (id, name, last
    // sync) and takes where and under which name the user opened it.
    Repository updated = *found;
    if (!repository.local_path.empty()) updated.local_path = repository.local_path;
    updated.server_url = repository.server_url;
    updated.workspace_name = repository.workspace_name;
    updated.account_key = repository.account_key;
    // The erase invalidates `found`, which is why `updated` was copied from it beforehand.
    std::erase_if(known, [&](const Repository& r) { return r.workspace_id == repository.workspace_id; });
    known.insert(known.begin(), std::move(updated));
  } else {
    // Makes room before inserting: with 20 entries the oldest goes, leaving 19, and the new one
    // brings the list back to 20.
    if (known.size() >= kMaxKnownWorkspaces) known.pop_back();
    known.insert(known.begin(), repository);
  }

  // Open list: opening order, at most 10 tabs; the oldest goes first. A
  // tab opened again takes the folder it was opened at (a renamed or moved
  // workspace), as the current workspace does: the tab names the folder
  // its commands act on, also after a switch back to it.
  auto& open = state.open_workspaces;
  const auto tab = std::find_if(open.begin(), open.end(), [&](const Repository& r) {
    return r.workspace_id == repository.workspace_id;
  });
  if (tab == open.end()) {
    open.push_back(repository);
    // Checked after the append: an eleventh tab drops the first and leaves 10. The new tab is at
    // the back, so it is never the one dropped.
    if (open.size() > kMaxOpenWorkspaces) open.erase(open.begin());
  } else if (!repository.local_path.empty()) {
    tab->local_path = repository.local_path;
  }

  state.config.recent_repositories = known;
  // Moved from only here, after the last use of `repository` by the lists above.
  state.current_repo = std::move(repository);
  state.file_status_cache.clear();
  sync_global_open_tabs(state);
}

// `workspace_id` must not be a view into a record of the open list: it is read again after the
// erase has moved or destroyed those records.
void close_workspace(AppState& state, std::string_view workspace_id) {
  auto& open = state.open_workspaces;
  std::string noted_key;
  const auto first = std::find_if(open.begin(), open.end(), [&](const Repository& r) {
    return r.workspace_id == workspace_id;
  });
  // Noted before the erase, since the search for a successor needs the account of the closed tab.
  // With tabs A (ann), B (bob) and C (ann), closing the current C makes A current, not B; with no
  // other tab of ann, none is current.
  if (first != open.end()) noted_key = first->account_key;
  std::erase_if(open, [&](const Repository& r) { return r.workspace_id == workspace_id; });

  if (state.current_repo && state.current_repo->workspace_id == workspace_id) {
    // Never switch to another account's workspace here.
    const auto last = std::find_if(open.rbegin(), open.rend(),
                                   [&](const Repository& r) { return r.account_key == noted_key; });
    state.current_repo = last != open.rend() ? std::optional<Repository>(*last) : std::nullopt;
    state.file_status_cache.clear();
  }
  sync_global_open_tabs(state);
}

// The global list takes each open tab and then `other_tabs`, so tabs of accounts without a session
// survive the save. `open_tab_ids` is narrower: with ann active and tabs 1 (ann), 2 (bob) and 3
// (no account), it holds 1 and 3.
void sync_global_open_tabs(AppState& state) {
  AppConfig& config = state.config;
  config.global_open_tabs.clear();
  for (const Repository& r : state.open_workspaces) {
    config.global_open_tabs.push_back(GlobalTabEntry{r.workspace_id, r.account_key});
  }
  config.global_open_tabs.insert(config.global_open_tabs.end(), state.other_tabs.begin(), state.other_tabs.end());
  config.global_active_tab =
      state.current_repo ? std::optional<std::string>(state.current_repo->workspace_id) : std::nullopt;
  config.active_account = state.active_account_key;
  config.open_tab_ids.clear();
  for (const Repository& r : state.open_workspaces) {
    if (r.account_key.empty() || (state.active_account_key && r.account_key == *state.active_account_key)) {
      config.open_tab_ids.push_back(r.workspace_id);
    }
  }
  config.active_tab_id = config.global_active_tab;
  // The layout is saved on every tab change; a failure only means the next
  // start restores an older layout, so it is logged, not reported.
  log_ignored(target_logger("quarvell::state"), save_config(state.dirs, config), "saving the open tabs",
              "the next start restores an older layout");
}

}  // namespace quarvell::state
