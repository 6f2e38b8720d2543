#include "commands/repos.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/operations.h"
#include "api/token_claims.h"
#include "api/url.h"
#include "commands/accounts.h"
#include "commands/checkin.h"
#include "commands/settled_workspace.h"
#include "commands/helpers.h"
#include "core/state_folder.h"
#include "core/ignored.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "core/replace_file.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/local_scan.h"
#include "files/owned_checkouts.h"
#include "files/snapshots.h"
#include "files/workspace_paths.h"
#include "state/dirs.h"
#include "ignore/default_ignore.h"
#include "records/repository_records.h"
#include "state/settings_files.h"
#include "watcher/file_watcher.h"
#include "workspace/file_io.h"
#include "workspace/workspace_config.h"

namespace quarvell::commands {
namespace fs = std::filesystem;
using records::Repository;

namespace {

bool signed_in(const state::AppState& s) {
  return state::is_authenticated(s, [](std::string_view t) { return api::token_seconds_left(t); });
}

std::string user_part(std::string_view key) {
  const auto bar = key.rfind('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

Result<std::string> written(std::expected<std::string, records::WriteError> text) {
  if (!text) return std::unexpected(internal_error(text.error().message));
  return std::move(*text);
}

Result<std::string> reply_current(const state::AppState& s, const Repository& fallback) {
  return written(records::reply_repository(s.current_repo ? *s.current_repo : fallback));
}

Result<std::string> open_tabs_reply(const state::AppState& s) {
  records::OpenTabsState tabs{s.open_workspaces,
                              s.current_repo ? std::optional(s.current_repo->workspace_id) : std::nullopt,
                              s.active_account_key};
  return written(records::reply_open_tabs(tabs));
}

// What a client to `base_url` may be made of: the active token only when it
// was issued by that server, else none.
struct ClientSeed {
  std::shared_ptr<api::HttpEngine> http;
  std::optional<std::string> token;
};

ClientSeed seed_for(const state::AppState& s, std::string_view base_url) {
  auto token = token_for_server(s, base_url);
  return ClientSeed{s.http, token ? std::optional(std::move(*token)) : std::nullopt};
}

api::ApiClient client_of(const ClientSeed& seed, std::string_view base_url) {
  api::ApiClient client(seed.http, base_url);
  client.set_token(seed.token);
  return client;
}

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A temporary of the ignore file that a killed write left. The workspace
// root is the user's folder: only the ignore file's own temporaries are
// looked at there, and only those an ended run recorded are removed.
std::optional<std::string_view> ignore_temporary_owner(std::string_view name) {
  if (!name.starts_with(ignore::kIgnoreFileName) || !name.substr(ignore::kIgnoreFileName.size()).starts_with(".tmp-"))
    return std::nullopt;
  return temporary_owner(name);
}

bool write_default_ignore_if_missing(const fs::path& root) {
  const fs::path file = root / ignore::kIgnoreFileName;
  if (has_metadata(file)) return false;
  if (!open_own_folder(root, FolderCreation::Existing)) return false;
  remove_leftovers(root, ignore_temporary_owner);
  return replace_file(file, ignore::kDefaultIgnoreText, ReplaceOptions{.mode = 0666, .exact = false}).has_value();
}

Result<std::string> list_repositories(state::SharedAppState& shared) {
  std::string server;
  std::shared_ptr<api::HttpEngine> http;
  std::string token;
  {
    auto s = shared.read();
    if (!signed_in(*s)) return std::unexpected(AppError::not_authenticated());
    server = s->config.default_server_url;
    auto owned = token_for_server(*s, server);
    if (!owned) return std::unexpected(std::move(owned.error()));
    token = std::move(*owned);
    http = s->http;
  }
  api::ApiClient client(http, server);
  client.set_token(std::move(token));
  auto list = api::list_server_repositories(client);
  if (!list) return std::unexpected(std::move(list.error()));
  return records::to_json(*list);
}

Result<std::string> get_open_tabs(state::SharedAppState& shared) {
  auto s = shared.read();
  return open_tabs_reply(*s);
}

Result<std::string> get_repository(state::SharedAppState& shared) {
  auto s = shared.read();
  return written(records::reply_optional_repository(s->current_repo));
}

namespace {

const Repository* open_tab(const state::AppState& s, std::string_view workspace_id) {
  const auto it = std::find_if(s.open_workspaces.begin(), s.open_workspaces.end(),
                               [&](const Repository& r) { return r.workspace_id == workspace_id; });
  return it == s.open_workspaces.end() ? nullptr : &*it;
}

// Makes the account of `key` the active one, with its own settings and
// workspaces; the caller holds the write lock and knows the session exists.
void switch_active_account(state::AppState& s, const std::string& key) {
  log_ignored(logs::commands(), state::save_config(s.dirs, s.config), "saving the settings of the account left",
              "the switch goes on; only that account's latest change is not on disk");
  const state::AccountSession session = s.accounts.at(key);
  s.config = load_for_scope(s.dirs, session.server_url, session.username);
  s.known_workspaces = s.config.recent_repositories;
  state::set_active_account(s, key);
}

}  // namespace

Result<std::string> switch_repository(state::SharedAppState& shared, std::string_view workspace_id) {
  auto s = shared.write();
  const std::string id(workspace_id);
  const Repository* tab = open_tab(*s, id);
  if (tab == nullptr) return std::unexpected(repository_not_found("Workspace " + clipped_for_message(id) + " is not open as a tab"));
  const std::string key = tab->account_key;
  if (!key.empty() && (!s->active_account_key || *s->active_account_key != key)) {
    if (!s->accounts.contains(key)) {
      return std::unexpected(AppError::account_reauth_required(tab->server_url, user_part(key)));
    }
    switch_active_account(*s, key);
    s->file_status_cache.clear();
  }
  tab = open_tab(*s, id);
  if (tab == nullptr) return std::unexpected(repository_not_found("Workspace " + clipped_for_message(id) + " is not open as a tab"));
  s->current_repo = *tab;
  state::sync_global_open_tabs(*s);
  return written(records::reply_repository(*s->current_repo));
}

Result<std::string> close_repository(state::SharedAppState& shared, const std::optional<std::string>& workspace_id,
                                     const state::WorkspaceTarget& target) {
  auto s = shared.write();
  std::string id;
  // Without a name: the tab that was current when the call was sent, not
  // one a later switch made current.
  if (workspace_id) {
    id = *workspace_id;
  } else if (const auto found = state::target_workspace(*s, target); found && *found != nullptr) {
    id = (*found)->workspace_id;
  } else {
    return std::string("null");
  }
  state::close_workspace(*s, id);
  return std::string("null");
}

Result<std::string> rename_workspace(state::SharedAppState& shared, std::string_view workspace_id,
                                     std::string_view new_name) {
  const std::string id(workspace_id);
  const std::string name(new_name);
  std::optional<fs::path> folder;
  {
    auto s = shared.write();
    const auto tab = std::find_if(s->open_workspaces.begin(), s->open_workspaces.end(),
                                  [&](const Repository& r) { return r.workspace_id == id; });
    if (tab != s->open_workspaces.end()) {
      folder = tab->local_path;
      tab->workspace_name = name;
    }
    for (Repository& known : s->known_workspaces) {
      if (known.workspace_id == id) known.workspace_name = name;
    }
    if (s->current_repo && s->current_repo->workspace_id == id) s->current_repo->workspace_name = name;
    if (!folder) return std::unexpected(repository_not_found("Workspace " + clipped_for_message(id) + " not found"));

    s->config.recent_repositories = s->known_workspaces;
    log_ignored(logs::commands(), state::save_config(s->dirs, s->config), "saving the renamed workspace's settings",
                "the name holds for this session and in the workspace's own file");
  }
  // The workspace's own file is written without the state: another program
  // may hold it for seconds, and every command waits for the state.
  const fs::path config = workspace::config_path(*folder);
  // A folder that is gone keeps its new name in the lists only.
  if (has_metadata(config)) (void)workspace::set_workspace_name(config, id, name);
  return std::string("null");
}

Result<std::string> select_repository(state::SharedAppState& shared, std::string_view repo_id,
                                      std::string_view repo_name, const std::optional<std::string>& workspace_name) {
  Repository record;
  {
    auto s = shared.read();
    if (!signed_in(*s)) return std::unexpected(AppError::not_authenticated());
    const std::string server_url = s->config.default_server_url;
    // A repository id is its server's own: the same id on another server is
    // another repository, whose folder must never be given to this one.
    const auto origin = api::origin_of_url(server_url);
    const auto this_server = [&](const Repository& r) {
      return r.server_url == server_url || (origin && api::origin_of_url(r.server_url) == origin);
    };
    const auto known = std::find_if(s->known_workspaces.begin(), s->known_workspaces.end(),
                                    [&](const Repository& r) { return r.id == repo_id && this_server(r); });
    const auto own = std::find_if(s->known_workspaces.begin(), s->known_workspaces.end(),
                                  [&](const Repository& r) { return r.id == repo_id && r.server_url == server_url; });
    // This repository of this server keeps the workspace it has (id, name,
    // revision), with or without a folder: a new id at every call would add
    // a tab and a recent entry each time, pushing the others out, and give a
    // bound folder one more set of per-workspace files.
    if (own != s->known_workspaces.end()) {
      record = *own;
      record.account_key.clear();
    } else {
      record.workspace_id = workspace::new_workspace_id();
      record.workspace_name = std::string(repo_name);
      if (known != s->known_workspaces.end()) record.local_path = known->local_path;
    }
    record.server_url = server_url;
  }
  if (workspace_name) record.workspace_name = *workspace_name;
  record.id = std::string(repo_id);
  record.name = std::string(repo_name);
  auto s = shared.write();
  state::open_workspace(*s, record);
  return reply_current(*s, record);
}

namespace {

// The workspace id of the folder `root`, whose binding file reads as
// `values` and names `workspace_id`: that id for the workspace's own
// folder (recorded as its folder when it was not), a new one for a copy of
// a workspace whose folder is still there. A copy brings the binding file
// and the check-out lists of the folder it was copied from; kept, it would
// show that folder's check-outs as its own, check them in and release
// their locks. Its lists are set aside as its new id is written; an open
// that fails on the way changes neither.
Result<std::string> own_workspace(state::SharedAppState& shared, const fs::path& root, const fs::path& config,
                                  workspace::WorkspaceConfig values, std::string workspace_id) {
  std::vector<fs::path> known_places;
  {
    auto s = shared.read();
    for (const auto* list : {&s->known_workspaces, &s->open_workspaces})
      for (const Repository& known : *list)
        if (known.workspace_id == workspace_id && !known.local_path.empty()) known_places.push_back(known.local_path);
  }
  values.workspace_id = workspace_id;
  auto check = workspace::check_workspace_folder(root, values, known_places);
  if (!check) return std::unexpected(std::move(check.error()));
  switch (check->verdict) {
    case workspace::FolderVerdict::Recorded:
      break;
    case workspace::FolderVerdict::Record:
      // Unrecorded, the folder is still told from a copy by where the
      // client last knew the workspace; the next open records it.
      log_ignored(logs::commands(), workspace::set_workspace_folder(config, check->here),
                  "recording the workspace's folder", "the next open records it");
      break;
    case workspace::FolderVerdict::Copy: {
      // A failed open leaves the folder as it found it: the new id is written
      // first (a folder that cannot take it keeps its lists), and the binding
      // goes back when the lists cannot be set aside after it.
      auto before = workspace::read_utf8_file(config, workspace::kMaxConfigFileBytes);
      if (!before) return std::unexpected(std::move(before.error()));
      std::string copy_id = workspace::new_workspace_id();
      if (auto ok = workspace::set_workspace_folder(config, check->here, copy_id); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto aside = files::set_aside_copied_checkouts(root); !aside) {
        log_ignored(logs::commands(), workspace::write_config_text(config, *before),
                    "putting back the binding of a copy whose lists could not be set aside",
                    "the folder stays a workspace of its own with the lists it came with");
        return std::unexpected(std::move(aside.error()));
      }
      logs::commands().info("open_repository: {} is a copy of the workspace {} in {}{}: it becomes the workspace {}",
                            log_escape(root), log_escape(workspace_id), log_escape(check->original),
                            check->original_answered ? "" : " (which did not answer)", log_escape(copy_id));
      return copy_id;
    }
  }
  return workspace_id;
}

}  // namespace

Result<std::string> open_repository(state::SharedAppState& shared, std::string_view local_path) {
  std::string username;
  std::optional<fs::path> home;
  {
    auto s = shared.read();
    if (!signed_in(*s)) return std::unexpected(AppError::not_authenticated());
    username = s->user ? s->user->username : std::string();
    home = s->dirs.home;
  }
  auto checked = workspace_root(local_path, home);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path root = std::move(*checked);
  const fs::path config = workspace::config_path(root);
  if (!has_metadata(config)) return std::unexpected(repository_not_found("Not a Quarvell repository"));
  auto text = workspace::read_utf8_file(config, workspace::kMaxConfigFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto tree = workspace::parse_config_text(*text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const workspace::WorkspaceConfig values = workspace::read_workspace_config(*tree);
  if (auto ok = workspace::check_repository_keys(values); !ok) return std::unexpected(std::move(ok.error()));
  const std::string& repo_name = *values.repository_name;
  const std::string& server_url = *values.server_url;

  std::string repo_id = values.repository_id;
  if (repo_id.empty()) {
    const ClientSeed seed = [&] {
      auto s = shared.read();
      return seed_for(*s, server_url);
    }();
    // A failed or unreachable lookup leaves the id empty; the workspace
    // still opens.
    if (auto listed = api::list_server_repositories(client_of(seed, server_url))) {
      const auto match = std::find_if(listed->begin(), listed->end(),
                                      [&](const records::RepositoryListEntry& e) { return e.name == repo_name; });
      if (match != listed->end() && !match->id.empty()) {
        repo_id = match->id;
        (void)workspace::rewrite_repository_id(config, repo_id);
        logs::commands().info("Migrated empty repo id to '{}' for repo '{}'",
                              log_escape(repo_id), log_escape(repo_name));
      }
    }
  }

  std::string workspace_id;
  std::string workspace_name = repo_name;
  std::int32_t revision = 0;
  if (values.has_workspace) {
    const std::string owner = values.owner.value_or("");
    if (!owner.empty() && owner != username) {
      return std::unexpected(
          permission_denied("This workspace belongs to '" + owner + "'. Clone your own copy instead."));
    }
    workspace_id = values.workspace_id.value_or("");
    workspace_name = values.workspace_name.value_or(repo_name);
    revision = values.last_synced_revision;
    if (owner.empty() && !username.empty()) (void)workspace::set_workspace_owner(config, username);
    if (workspace_id.empty()) {
      workspace_id = workspace::new_workspace_id();
      if (auto ok = workspace::set_workspace_name(config, workspace_id, workspace_name); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  } else {
    workspace_id = workspace::new_workspace_id();
    if (auto ok = workspace::set_workspace_name(config, workspace_id, repo_name); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (!username.empty()) (void)workspace::set_workspace_owner(config, username);
  }

  auto own = own_workspace(shared, root, config, values, workspace_id);
  if (!own) return std::unexpected(std::move(own.error()));
  workspace_id = std::move(*own);

  if (!has_metadata(root / ignore::kIgnoreFileName)) {
    logs::commands().info("open_repository: creating default .quarvellignore");
    (void)write_default_ignore_if_missing(root);
  }

  Repository record;
  record.workspace_id = workspace_id;
  record.workspace_name = workspace_name;
  record.id = repo_id;
  record.name = repo_name;
  record.server_url = server_url;
  record.local_path = root;
  record.last_synced_revision = revision;
  auto s = shared.write();
  state::open_workspace(*s, record);
  return reply_current(*s, record);
}

namespace {

// A workspace's repository id from its own binding file, empty when the
// file cannot be read or holds none.
std::string repository_id_from_file(const fs::path& root) {
  auto tree = workspace::read_config_tree(workspace::config_path(root));
  if (!tree) return {};
  const auto repository = tree->find("repository");
  if (repository == tree->end() || repository->second.table() == nullptr) return {};
  return workspace::read_workspace_config(*tree).repository_id;
}

bool of_active_account(const Repository& r, const std::optional<std::string>& active) {
  return r.account_key.empty() || (active && r.account_key == *active);
}

// Fills empty repository ids by name from the settings' server; the ids
// live in memory and in the settings only. The caller holds the write lock.
void fill_missing_repository_ids(state::AppState& s) {
  const bool needed = std::any_of(s.open_workspaces.begin(), s.open_workspaces.end(), [&](const Repository& r) {
    return r.id.empty() && of_active_account(r, s.active_account_key);
  });
  if (!needed || !s.token) return;
  const std::string server = s.config.default_server_url;
  auto token = token_for_server(s, server);
  if (!token) return;
  api::ApiClient client(s.http, server);
  client.set_token(std::move(*token));
  auto listed = api::list_server_repositories(client);
  if (!listed) return;
  auto id_of = [&](const Repository& r) -> std::optional<std::string> {
    const auto match = std::find_if(listed->begin(), listed->end(),
                                    [&](const records::RepositoryListEntry& e) { return e.name == r.name; });
    if (match == listed->end()) return std::nullopt;
    return match->id;
  };
  for (Repository& r : s.open_workspaces) {
    if (!r.id.empty() || !of_active_account(r, s.active_account_key)) continue;
    if (auto id = id_of(r)) {
      r.id = *id;
      logs::commands().info("Migrated repo '{}' id to '{}'", log_escape(r.name), log_escape(r.id));
    }
  }
  for (Repository& r : s.known_workspaces) {
    if (!r.id.empty()) continue;
    if (auto id = id_of(r)) r.id = *id;
  }
  s.config.recent_repositories = s.known_workspaces;
}

struct LiveAccount {
  std::string key;
  std::string server_url;
  std::string username;
};

}  // namespace

Result<std::string> restore_open_tabs(state::SharedAppState& shared) {
  std::vector<state::GlobalTabEntry> saved;
  std::optional<std::string> saved_active;
  std::vector<Repository> known;
  std::optional<std::string> active_key;
  std::vector<LiveAccount> live;
  state::UserDirs dirs;
  {
    auto s = shared.read();
    if (!signed_in(*s)) return std::string(R"({"tabs":[],"active_tab_id":null,"active_account":null})");
    active_key = s->active_account_key;
    saved = s->config.global_open_tabs;
    if (saved.empty()) {
      // The older form: ids only, all of the active account.
      for (const std::string& id : s->config.open_tab_ids) saved.push_back({id, active_key.value_or("")});
    }
    saved_active = s->config.global_active_tab ? s->config.global_active_tab : s->config.active_tab_id;
    known = s->known_workspaces;
    for (const auto& [key, session] : s->accounts) live.push_back({key, session.server_url, session.username});
    dirs = s->dirs;
  }
  if (saved.empty()) {
    auto s = shared.read();
    return open_tabs_reply(*s);
  }

  // Each signed-in account's own workspaces, read without the lock.
  std::map<std::string, std::vector<Repository>> lists;
  if (active_key) lists.emplace(*active_key, std::move(known));
  for (const LiveAccount& account : live) {
    if (lists.contains(account.key)) continue;
    auto config = state::load_scoped_config(dirs, account.server_url, account.username);
    lists.emplace(account.key, config ? std::move(config->recent_repositories) : std::vector<Repository>{});
  }

  auto s = shared.write();
  std::vector<state::GlobalTabEntry> kept;
  for (const state::GlobalTabEntry& tab : saved) {
    if (open_tab(*s, tab.workspace_id) != nullptr) continue;
    const std::string account = !tab.account_key.empty() ? tab.account_key : s->active_account_key.value_or("");
    const auto list = lists.find(account);
    if (!s->accounts.contains(account) || list == lists.end()) {
      kept.push_back({tab.workspace_id, account});
      continue;
    }
    const auto found = std::find_if(list->second.begin(), list->second.end(),
                                    [&](const Repository& r) { return r.workspace_id == tab.workspace_id; });
    if (found == list->second.end() || found->local_path.empty()) continue;  // nothing to reopen
    Repository record = *found;
    record.account_key = account;
    if (record.id.empty()) record.id = repository_id_from_file(record.local_path);
    s->open_workspaces.push_back(std::move(record));
  }
  s->other_tabs = std::move(kept);

  fill_missing_repository_ids(*s);

  std::optional<Repository> chosen;
  if (saved_active) {
    if (const Repository* tab = open_tab(*s, *saved_active)) chosen = *tab;
  }
  if (!chosen && !s->current_repo) {
    const auto first = std::find_if(s->open_workspaces.begin(), s->open_workspaces.end(),
                                    [&](const Repository& r) { return of_active_account(r, s->active_account_key); });
    if (first != s->open_workspaces.end()) chosen = *first;
  }
  if (chosen) {
    const std::string& key = chosen->account_key;
    if (!key.empty() && (!s->active_account_key || *s->active_account_key != key) && s->accounts.contains(key)) {
      switch_active_account(*s, key);
    }
    if (!s->current_repo || s->current_repo->workspace_id != chosen->workspace_id) s->file_status_cache.clear();
    s->current_repo = std::move(*chosen);
  }
  state::sync_global_open_tabs(*s);
  return open_tabs_reply(*s);
}

Result<void> remove_workspace_tree(const fs::path& folder) {
  // "L/" or "L/." names the folder a link L points to, not the link.
  const fs::path root = lexical_folder(folder);
  std::error_code ec;
  const bool link = fs::is_symlink(fs::symlink_status(root, ec));
  if (link) {
    // Only the link goes: the folder it names is not ours to change.
    if (!fs::remove(root, ec) && ec) return std::unexpected(file_error(ec));
    return {};
  }
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Read-only files (not checked out) get their owner's write bit back;
    // nobody else's.
    if ((st.st_mode & 0222) == 0) ::chmod(it->path().c_str(), (st.st_mode & 07777) | 0200);
  }
  ec.clear();
  fs::remove_all(root, ec);
  if (ec) return std::unexpected(file_error(ec));
  return {};
}

namespace {

// The token of the workspace's own account for the workspace's server;
// none when that account is not signed in: its locks are never released as
// another account.
// A record of older settings that names no account is never released as
// whichever account is active: as for an account not signed in.
std::optional<state::AccountSession> release_account(const state::AppState& s, const Repository& record) {
  if (record.account_key.empty()) return std::nullopt;
  auto account = workspace_account(s, record);
  return account ? std::optional(std::move(*account)) : std::nullopt;
}

std::atomic<std::int64_t> deletion_transfer_wait_ms{kDeletionTransferWait.count()};
std::atomic<std::shared_ptr<const std::function<void(DeletionStep)>>> deletion_seam;

void at_step(DeletionStep step) {
  if (const auto seam = deletion_seam.load(); seam) (*seam)(step);
}

// What a deletion finds where the workspace's folder is recorded.
enum class FolderFound : std::uint8_t {
  Workspace,  // a folder with its state folder: its files go
  Link,       // a link to a workspace: the link alone goes
  Empty,      // an empty folder (a deletion killed after its state folder went): it goes
  Missing,    // nothing there (a deletion killed after the folder went): nothing to remove
};

// The workspace a deletion (or its question) names, resolved once.
struct DeletionTarget {
  Repository record;
  std::optional<state::AccountSession> account;
  std::shared_ptr<api::HttpEngine> http;
  std::shared_ptr<state::WorkspaceCancels> download_cancels;
  std::shared_ptr<state::WorkspaceCancels> upload_cancels;
  std::shared_ptr<state::WorkspaceClaims> checkins;
  fs::path root;
  std::string shown;  // the folder as messages name it
  FolderFound folder = FolderFound::Missing;
};

Result<DeletionTarget> deletion_target(state::SharedAppState& shared, std::string_view workspace_id) {
  const std::string id(workspace_id);
  DeletionTarget target;
  std::optional<fs::path> home;
  {
    auto s = shared.read();
    home = s->dirs.home;
    auto same = [&](const Repository& r) { return r.workspace_id == id; };
    auto found = std::find_if(s->open_workspaces.begin(), s->open_workspaces.end(), same);
    if (found == s->open_workspaces.end()) {
      found = std::find_if(s->known_workspaces.begin(), s->known_workspaces.end(), same);
      if (found == s->known_workspaces.end()) return std::unexpected(repository_not_found("workspace " + clipped_for_message(id) + " not found"));
    }
    target.record = *found;
    target.account = release_account(*s, target.record);
    target.http = s->http;
    target.download_cancels = s->workspace_download_cancels;
    target.upload_cancels = s->workspace_upload_cancels;
    target.checkins = s->running_checkins;
  }
  target.shown = utf8_lossy(target.record.local_path.native());
  // A record saved before folders were checked where they enter may name
  // the home folder, or a link as "L/".
  Result<fs::path> checked = workspace_root(target.record.local_path.native(), home);
  if (!checked) return std::unexpected(invalid_path("refusing to delete unsafe path: " + target.shown));
  target.root = std::move(*checked);
  const auto not_a_workspace = [&] {
    return std::unexpected(
        invalid_path("refusing to delete " + target.shown + ": not a Quarvell workspace (no .quarvell directory)"));
  };
  std::error_code ec;
  const fs::file_status entry = fs::symlink_status(target.root, ec);
  if (fs::is_directory(files::state_folder(target.root), ec)) {
    target.folder = fs::is_symlink(entry) ? FolderFound::Link : FolderFound::Workspace;
    return target;
  }
  // Nothing there, or an empty folder: what a deletion stopped after its
  // state folder went leaves, and the next one finishes. Any other folder
  // without a state folder is not one this client may remove.
  if (entry.type() == fs::file_type::not_found) {
    target.folder = FolderFound::Missing;
    return target;
  }
  ec.clear();
  if (fs::is_directory(entry) && !fs::is_symlink(entry) && fs::is_empty(target.root, ec) && !ec) {
    target.folder = FolderFound::Empty;
    return target;
  }
  return not_a_workspace();
}

// The session the workspace's locks are held and given back under: its own
// account, to its own server; none when that account is not signed in or
// the workspace names no repository.
std::optional<WorkspaceSession> deletion_session(const DeletionTarget& target) {
  if (!target.account || target.record.id.empty()) return std::nullopt;
  api::ApiClient client(target.http, target.record.server_url);
  client.set_token(target.account->token);
  return WorkspaceSession{std::move(client),       target.record.id, target.root,
                          target.record.workspace_id, nullptr,        target.download_cancels,
                          *target.account,          target.upload_cancels, target.checkins};
}

// The workspace's locks as its account, for a folder that goes: its lists
// are read (carried into the ledger when an older client kept them) and
// never written, nor its lock taken.
files::WorkspaceLocks deletion_locks(state::SharedAppState& shared, const WorkspaceSession& session) {
  files::WorkspaceLocks locks = workspace_locks(shared, session);
  locks.lists = files::FolderLists::ReadOnly;
  return locks;
}

// What stands where nothing of the workspace is removed (the folder is a
// link, or gone): a file checked out there only gives its lock back.
FileStamp nothing_removed() { return FileStamp{.error = ENOENT}; }

// One look at a workspace's folder by a deletion, or by its question.
struct FolderLook {
  // Every entry below the root as it stood then (the state folder aside),
  // by path: what the deletion may remove.
  std::unordered_map<std::string, FileStamp> entries;
  // The files whose work is not checked in, in the order of their paths.
  std::vector<UnsentWork> work;
  // What stood at each of them.
  SeenStamps stamps;
};

// Looks at the folder: every entry in it first, then the files whose work
// is not checked in (those the file list shows, new or edited against
// their baselines) and those of `checked_out`. A file found changed between
// the two looks keeps the stamp of the first, which it no longer matches:
// the deletion then keeps it.
Result<FolderLook> look_at_folder(const DeletionTarget& target, const files::PathSet& checked_out) {
  FolderLook look;
  std::vector<std::string> paths;
  files::FileSnapshots baselines;
  const bool files_go = target.folder == FolderFound::Workspace;
  if (files_go) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target.root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == kStateFolderName) {
        it.disable_recursion_pending();
        continue;
      }
      look.entries.insert_or_assign(it->path().lexically_relative(target.root).generic_string(), stamp_of(it->path()));
    }
    if (ec) return std::unexpected(file_error_text("could not look at " + target.shown + ": " + file_error(ec).detail));
    paths = files::scan_local_files(target.root);
    baselines = files::load_snapshots(target.root);
  }
  paths.insert(paths.end(), checked_out.begin(), checked_out.end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  const std::vector<files::TargetLook> looks =
      files_go ? files::look_at_targets(target.root, {}, baselines, paths) : std::vector<files::TargetLook>(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const std::string& path = paths[k];
    const bool held = checked_out.contains(path);
    const std::optional<FileStamp>& now = looks[k].stamp;
    const bool there = files_go && now && !now->absent();
    const bool added = there && !baselines.files.contains(path);
    const bool edited = files_go && !added && looks[k].edited;
    if (!held && !added && !edited) continue;
    std::string what = held ? "checked out" : "";
    if (added || edited) what += std::string(held ? ", " : "") + (added ? "new" : "edited");
    FileStamp stamp = nothing_removed();
    if (files_go) {
      const auto first = look.entries.find(path);
      if (first != look.entries.end()) stamp = first->second;
      else if (now) stamp = *now;
    }
    look.stamps.emplace(path, stamp);
    look.work.push_back({path, std::move(what)});
  }
  return look;
}

// The files of `look` whose work the user was not shown as it is now:
// not named in `shown`, or named with another stamp.
std::vector<std::string> not_shown(const FolderLook& look, const Consent& shown) {
  std::vector<std::string> unshown;
  for (const UnsentWork& work : look.work) {
    const auto agreed = shown.find(work.path);
    if (agreed == shown.end()) unshown.push_back(clipped_for_message(work.path) + " (" + work.what + ")");
    else if (const auto& now = look.stamps.at(work.path); !now || *now != agreed->second)
      unshown.push_back(clipped_for_message(work.path) + " (" + work.what + ", changed since it was shown)");
  }
  return unshown;
}

// "a, b, c, d, e and 3 more"
std::string first_five(const std::vector<std::string>& named) {
  constexpr std::size_t kNamed = 5;
  std::string text;
  for (std::size_t i = 0; i < named.size() && i < kNamed; ++i) text += (i > 0 ? ", " : "") + named[i];
  if (named.size() > kNamed) text += " and " + std::to_string(named.size() - kNamed) + " more";
  return text;
}

AppError unshown_work_error(const std::vector<std::string>& unshown) {
  return unshown_work(std::to_string(unshown.size()) + (unshown.size() == 1 ? " file holds" : " files hold") +
                      " work that is not checked in and was not shown when you were asked: " + first_five(unshown));
}

AppError kept_work_error(const std::vector<std::string>& kept) {
  return unshown_work(std::to_string(kept.size()) + (kept.size() == 1 ? " file was" : " files were") +
                      " saved or made while the workspace was being deleted, and kept with what is left of it: " +
                      first_five(kept));
}

// The removal of what a look found, deepest first: each file through the
// guarded step, held to the stamp the look took (so one saved since
// stays), each folder once it is empty. What stays is named.
class LookedRemoval {
 public:
  LookedRemoval(const fs::path& root, const FolderLook& look) : judge_(root), look_(look) {}

  // Everything below the folder held open at `folder`, whose path is
  // `prefix` (empty: the root, whose state folder is left for last).
  void below(int folder, const std::string& prefix) {
    std::vector<std::string> names;
    {
      const int listed = ::dup(folder);
      DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
      if (dir == nullptr) {
        const int error = errno;
        if (listed >= 0) ::close(listed);
        failed(prefix.empty() ? "." : prefix, error);
        return;
      }
      // A second look at a folder reads it from its start: the copy shares
      // the first one's place in it.
      ::rewinddir(dir);
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (prefix.empty() && name == kStateFolderName) continue;
        names.emplace_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failed(path, errno);
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
          failed(path, errno);
          continue;
        }
        const std::size_t told = kept_.size() + failures_.size();
        below(inner, path + "/");
        ::close(inner);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && kept_.size() + failures_.size() == told) {
          const int error = errno;
          if (error == ENOTEMPTY || error == EEXIST) {
            // Emptied, and filled again since: what came is named.
            const int refilled = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (refilled >= 0) {
              below(refilled, path + "/");
              ::close(refilled);
            }
            if (kept_.size() + failures_.size() == told) kept_.push_back(clipped_for_message(path) + "/ (new)");
          } else if (error != ENOENT) {
            failed(path, error);
          }
        }
        continue;
      }
      const auto seen = look_.entries.find(path);
      if (seen == look_.entries.end()) {
        kept_.push_back(clipped_for_message(path) + " (new)");
        continue;
      }
      auto decision = judge_.answered(path, seen->second);
      if (!decision) {
        failures_.push_back(clipped_for_message(path) + ": " + error_message(decision.error()));
        continue;
      }
      auto removed = remove_file(*decision);
      if (removed) continue;
      if (removed.error().changed) kept_.push_back(clipped_for_message(path) + " (changed)");
      else failed(path, removed.error().error);
    }
  }

  // Saved or made while the deletion ran: kept, for the user to be asked about.
  [[nodiscard]] const std::vector<std::string>& kept() const { return kept_; }
  [[nodiscard]] const std::vector<std::string>& failures() const { return failures_; }

 private:
  void failed(const std::string& path, int error) {
    failures_.push_back(clipped_for_message(path) + ": " + file_error(error).detail);
  }

  Judge judge_;
  const FolderLook& look_;
  std::vector<std::string> kept_;
  std::vector<std::string> failures_;
};

// Removes the workspace's folder as the look found it: the user's files,
// then (`give_back`: its locks) the state folder, then the folder itself.
// A file saved or made since stays (UnshownWork naming it), and so do the
// state folder, the folder and every lock: the next deletion asks about it
// and finishes.
Result<void> remove_looked_folder(const DeletionTarget& target, const FolderLook& look,
                                  const std::function<Result<void>()>& give_back) {
  const auto could_not = [&](const std::string& why) {
    return std::unexpected(file_error_text("could not delete " + target.shown + ": " + why));
  };
  switch (target.folder) {
    case FolderFound::Missing: return give_back();
    case FolderFound::Link:
      QUARVELL_TRY_VOID(give_back());
      // Only the link goes: the folder it names is not ours to change.
      try {
        if (auto removed = remove_workspace_tree(target.root); !removed) return could_not(removed.error().detail);
      } catch (const std::exception& failure) {
        return std::unexpected(internal_error(std::string("delete task failed: ") + failure.what()));
      }
      return {};
    case FolderFound::Empty:
      QUARVELL_TRY_VOID(give_back());
      break;
    case FolderFound::Workspace: {
      const int root = ::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (root < 0) return could_not(file_error(errno).detail);
      LookedRemoval removal(target.root, look);
      // Once through the folder, then once more beside the state folder:
      // what was made in the root after the first listing of it is named
      // by the second (which removes nothing else: all else is gone).
      const auto removed_all = [&]() -> Result<void> {
        if (removal.kept().empty() && removal.failures().empty()) removal.below(root, "");
        if (!removal.kept().empty()) return std::unexpected(kept_work_error(removal.kept()));
        if (!removal.failures().empty()) return could_not(first_five(removal.failures()));
        return {};
      };
      removal.below(root, "");
      Result<void> emptied = removed_all();
      if (emptied) at_step(DeletionStep::FilesRemoved);
      // The locks go back only now that the user's files are gone: until
      // then a file saved again, or one that cannot be removed, keeps the
      // deletion from ending and keeps every lock with it.
      if (emptied) emptied = give_back();
      // The state folder last of all: until it goes, what is left is still
      // a workspace that the next deletion finishes. Its contents first,
      // then one more look beside it, then the folder itself.
      const fs::path state = files::state_folder(target.root);
      std::error_code ec;
      if (emptied && !fs::is_symlink(fs::symlink_status(state, ec))) {
        for (auto it = fs::directory_iterator(state, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
          std::error_code removed;
          fs::remove_all(it->path(), removed);
          if (removed) ec = removed;
        }
        if (ec) emptied = could_not(file_error(ec).detail);
        if (emptied) emptied = removed_all();
      }
      ::close(root);
      if (!emptied) return emptied;
      if (!fs::remove(state, ec) && ec) return could_not(file_error(ec).detail);
      at_step(DeletionStep::StateFolderRemoved);
      if (::rmdir(target.root.c_str()) == 0 || errno == ENOENT) return {};
      const int error = errno;
      if (error != ENOTEMPTY && error != EEXIST) return could_not(file_error(error).detail);
      // Filled again once its state folder went: the state folder comes
      // back, so that what is left is still a workspace, which the next
      // deletion asks about and finishes. What came is named.
      if (auto back = open_state_folder(target.root, FolderCreation::Create); !back)
        return could_not(file_error(error).detail + "; " + error_message(back.error()));
      const int refilled = ::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (refilled >= 0) {
        LookedRemoval late(target.root, look);
        late.below(refilled, "");
        ::close(refilled);
        if (!late.kept().empty()) return std::unexpected(kept_work_error(late.kept()));
      }
      return could_not(file_error(error).detail);
    }
  }
  if (::rmdir(target.root.c_str()) != 0 && errno != ENOENT) return could_not(file_error(errno).detail);
  return {};
}

}  // namespace

void set_deletion_transfer_wait(std::chrono::milliseconds wait) { deletion_transfer_wait_ms.store(wait.count()); }

void set_deletion_seam(std::function<void(DeletionStep)> seam) {
  deletion_seam.store(seam ? std::make_shared<const std::function<void(DeletionStep)>>(std::move(seam)) : nullptr);
}

Result<std::string> delete_workspace_at_risk(state::SharedAppState& shared, std::string_view workspace_id) {
  QUARVELL_TRY(const DeletionTarget target, deletion_target(shared, workspace_id));
  // The locks the account's ledger says the workspace holds, settled as the
  // deletion settles them (its folder's lists of an older client carried
  // in) when the ledger is free now; otherwise as the ledger and the
  // folder's own list name them, read without its hold.
  files::PathSet checked_out;
  const files::PathSet listed = target.folder == FolderFound::Missing
                                    ? files::PathSet{}
                                    : files::load_checkouts(target.root, target.record.workspace_id);
  if (const std::optional<WorkspaceSession> session = deletion_session(target)) {
    auto hold = files::LockStateHold::acquire(deletion_locks(shared, *session), std::chrono::milliseconds(0));
    if (hold && files::settled_checkouts(*hold)) {
      const std::vector<std::string> held = files::held_here(*hold);
      checked_out.insert(held.begin(), held.end());
    } else {
      checked_out = files::look_at_ledger(deletion_locks(shared, *session)).held;
      checked_out.insert(listed.begin(), listed.end());
    }
  } else {
    checked_out = listed;
  }
  QUARVELL_TRY(FolderLook look, look_at_folder(target, checked_out));
  std::vector<std::string> paths;
  for (const UnsentWork& work : look.work) paths.push_back(work.path);
  std::vector<StampedPath> stamps = stamped_paths(paths, look.stamps);
  return records::to_json(DeletionQuestion{std::move(paths), std::move(stamps), std::move(look.work)});
}

Result<std::string> delete_workspace(state::SharedAppState& shared, watcher::FileWatcherState* watcher,
                                     std::string_view workspace_id, const Consent& shown) {
  const std::string id(workspace_id);
  QUARVELL_TRY(const DeletionTarget target, deletion_target(shared, workspace_id));
  const Repository& record = target.record;
  const std::optional<state::AccountSession>& account = target.account;
  const std::string& shown_path = target.shown;
  const fs::path& root = target.root;

  // Alone in the workspace from here to its end: a check-in uploading
  // there (or the plug-in's commit, or the finishing of an earlier commit
  // record), in this process or another, would have its locks given back
  // and its folder removed under it; none starts while the deletion runs.
  auto alone = claim_workspace_checkin(target.checkins, record.workspace_id, root);
  if (!alone) return std::unexpected(std::move(alone.error()));
  if (!*alone)
    return std::unexpected(lock_error("cannot delete " + shown_path +
                                      " while a check-in runs in it; wait for it to end, or cancel its upload, "
                                      "and delete it again"));
  // Nor does a sync, a restore or a preview: those under way are called off
  // and waited for, so that nothing lands in the folder while it goes.
  const auto closed = state::WorkspaceCancels::close(target.download_cancels, record.workspace_id);
  if (!closed) return std::unexpected(lock_error("cannot delete " + shown_path + ": it is being deleted already"));
  const auto wait = std::chrono::milliseconds(deletion_transfer_wait_ms.load());
  if (!closed->wait_until_stopped(std::chrono::steady_clock::now() + wait))
    return std::unexpected(lock_error("cannot delete " + shown_path +
                                      " while a sync or a restore still runs in it; it was called off: delete it "
                                      "again once it has stopped"));

  std::optional<std::string> warning;
  // Only the locks the account's ledger says this workspace holds are given
  // back, once an earlier check-in's commit record is finished (the locks
  // its commit ended are not this workspace's any more) and the requests
  // whose answers were lost are settled: a lock of the user's that the
  // ledger does not give this workspace is held for another, whatever this
  // workspace's list says. Under the ledger, so that no command of the
  // account changes these locks meanwhile; the workspace is then forgotten
  // by the ledger.
  // What its own list names, as far as this folder tells, until the ledger
  // can say.
  const files::PathSet listed = target.folder == FolderFound::Missing
                                    ? files::PathSet{}
                                    : files::load_checkouts(root, record.workspace_id);
  std::vector<std::string> paths(listed.begin(), listed.end());
  // The ledger's hold, taken before anything is given back or deleted: a
  // deletion that cannot hold it is refused (another command of the account
  // is changing its locks), never carried out beside it.
  std::optional<files::LockStateHold> hold;
  const std::optional<WorkspaceSession> session = deletion_session(target);
  if (session) {
    auto acquired = files::LockStateHold::acquire(deletion_locks(shared, *session));
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    hold.emplace(std::move(*acquired));
    // Under the same hold: the locks its commit ended are not the
    // workspace's to give back.
    log_ignored(logs::commands(), finish_interrupted_checkin(shared, *session, **alone, *hold),
                "finishing an earlier check-in", "the locks the ledger gives the workspace are given back");
  }

  // The look the deletion acts on, taken now that nothing else changes the
  // workspace's locks or writes into it: what the user was not shown, as it
  // is now, refuses it before anything is given back or removed.
  files::PathSet checked_out = listed;
  if (hold) {
    if (const auto settled = files::settled_checkouts(*hold); !settled)
      logs::commands().warn("delete_workspace: the locks could not be settled before the look ({}); the ledger's "
                            "word as it stands is looked at",
                            log_escape(error_message(settled.error())));
    const std::vector<std::string> held = files::held_here(*hold);
    checked_out = files::PathSet(held.begin(), held.end());
  }
  QUARVELL_TRY(const FolderLook look, look_at_folder(target, checked_out));
  if (const std::vector<std::string> unshown = not_shown(look, shown); !unshown.empty())
    return std::unexpected(unshown_work_error(unshown));

  // Held for the look and the locks' requests and their record only, never
  // across the removal of the folder.
  hold.reset();

  // The locks are given back once the user's files are gone (before the
  // state folder goes): a deletion refused or failed before then keeps
  // every one, and one stopped after gives back what is left. Under the
  // ledger's hold again, as the account's other commands change locks.
  const auto give_back = [&]() -> Result<void> {
    std::optional<files::LockStateHold> again;
    if (session) {
      auto acquired = files::LockStateHold::acquire(deletion_locks(shared, *session));
      // Its files are gone, its locks and state folder not: the next
      // deletion gives them back and finishes.
      if (!acquired)
        return std::unexpected(lock_error("the files of " + shown_path +
                                          " are deleted, but its locks could not be given back (" +
                                          error_message(acquired.error()) + "): delete the workspace again to finish"));
      again.emplace(std::move(*acquired));
    }
    const Result<void> released = [&]() -> Result<void> {
      if (!again) {
        if (paths.empty()) return {};  // nothing to give back: no warning
        if (!account) return std::unexpected(AppError::not_authenticated());
        return std::unexpected(config_error("workspace has no repo id"));
      }
      QUARVELL_TRY_VOID(files::settled_checkouts(*again));
      paths = files::held_here(*again);
      // Only those the server's look lists with this workspace's ids go.
      QUARVELL_TRY(paths, files::release_checkouts(*again, paths));
      return {};
    }();
    if (released && paths.empty()) return {};
    if (released) {
      logs::commands().info("delete_workspace: released {} lock(s) for workspace {}", paths.size(), log_escape(id));
      return {};
    }
    logs::commands().warn("delete_workspace: could not release {} lock(s) for workspace {}: {}", paths.size(),
                          log_escape(id), log_escape(error_message(released.error())));
    warning = paths.empty() ? "Workspace deleted; its locks could not be released"
                            : "Workspace deleted; " + std::to_string(paths.size()) + " lock(s) could not be released";
    return {};
  };

  if (watcher != nullptr) watcher->release_watcher_for_delete(root);
  QUARVELL_TRY_VOID(remove_looked_folder(target, look, give_back));
  at_step(DeletionStep::FolderRemoved);

  // The folder is gone: the workspace goes from the ledger (whatever the
  // server answered, no lock is its any more; one the server still holds is
  // the user's elsewhere, and shows so, for a revert elsewhere to give back
  // with the user's agreement), then from the settings. A deletion that
  // cannot hold the ledger now leaves both for the next one, which finds
  // the folder gone and finishes.
  if (session) {
    const auto unfinished = [&](const AppError& error) {
      return std::unexpected(file_error_text("the folder " + shown_path +
                                             " is deleted, but the record of its locks could not be updated (" +
                                             error_message(error) + "): delete the workspace again to finish"));
    };
    auto again = files::LockStateHold::acquire(deletion_locks(shared, *session));
    if (!again) return unfinished(again.error());
    if (auto forgotten = files::forget_workspace(*again); !forgotten) return unfinished(forgotten.error());
  }
  {
    auto s = shared.write();
    state::close_workspace(*s, id);
    std::erase_if(s->known_workspaces, [&](const Repository& r) { return r.workspace_id == id; });
    std::erase_if(s->config.recent_repositories, [&](const Repository& r) { return r.workspace_id == id; });
    log_ignored(logs::commands(), state::save_config(s->dirs, s->config), "saving the settings after a delete",
                "the workspace is gone; its entry goes with the next save");
  }
  return warning ? records::to_json(*warning) : std::string("null");
}

}  // namespace quarvell::commands
