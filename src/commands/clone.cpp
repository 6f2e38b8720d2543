#include "commands/clone.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "api/operations.h"
#include "api/token_claims.h"
#include "commands/helpers.h"
#include "commands/repos.h"
#include "commands/sync.h"
#include "core/guarded_change.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "files/file_list.h"
#include "files/snapshots.h"
#include "records/repository_records.h"
#include "streaming/parallel_download.h"
#include "workspace/changelist_store.h"
#include "workspace/workspace_config.h"

namespace quarvell::commands {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logs::commands(); }

bool authenticated(const state::AppState& s) {
  return state::is_authenticated(s, [](std::string_view t) { return api::token_seconds_left(t); });
}

bool is_workspace(const fs::path& root) {
  std::error_code ec;
  return fs::exists(workspace::config_path(root), ec);
}

struct Target {
  std::string repo_id;
  std::string repo_name;
  std::string local_path;
  std::optional<std::string> workspace_name;
  bool skip_download = false;
};

// The set-up both commands end in: binding file, ignore file, optional
// download with baselines, then the workspace becomes the current tab.
Result<std::string> set_up_workspace(state::SharedAppState& state, platform::EventSink* events, const Target& target) {
  std::string server_url;
  Result<std::string> token = std::unexpected(AppError::not_authenticated());
  std::shared_ptr<state::WorkspaceCancels> cancels;
  std::shared_ptr<api::HttpEngine> http;
  std::string owner;
  std::string account_key;  // the account that clones: the workspace is its, whatever is active at the end
  std::optional<fs::path> home;
  {
    auto s = state.read();
    if (!authenticated(*s)) return std::unexpected(AppError::not_authenticated());
    home = s->dirs.home;
    server_url = s->config.default_server_url;
    // Checked when the server is asked: a token goes only to its own server.
    token = token_for_server(*s, server_url);
    cancels = s->workspace_download_cancels;
    http = s->http;
    if (s->user) owner = s->user->username;
    account_key = s->active_account_key.value_or("");
  }
  auto checked = workspace_root(target.local_path, home);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path root = std::move(*checked);
  if (is_workspace(root)) return std::unexpected(server_error(std::string(kAlreadyAWorkspaceText)));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(file_error(ec));

  const std::string workspace_id = workspace::new_workspace_id();
  // The download's progress names the new workspace, and so does its Cancel.
  const auto run = state::WorkspaceCancels::begin(cancels, workspace_id, state::Transfer::Download);
  const state::Flag& cancel = run.flag();
  const std::string workspace_name = target.workspace_name.value_or(target.repo_name);
  // The new workspace knows its folder from the start: a copy of it opened
  // later is told from it.
  const std::optional<workspace::WorkspaceFolder> folder = workspace::folder_to_record(root);
  const std::string text = workspace::new_workspace_config_text(
      {target.repo_id, target.repo_name, server_url, workspace_id, workspace_name, owner, folder});
  if (auto written = workspace::write_new_workspace_config(root, text); !written)
    return std::unexpected(std::move(written.error()));
  (void)write_default_ignore_if_missing(root);

  // The binding file just written names no revision: it holds one only
  // once the download below has stored it there.
  std::int32_t last_synced_revision = 0;
  if (!target.skip_download) {
    if (!token) return std::unexpected(std::move(token.error()));
    api::ApiClient client(http, server_url);
    client.set_token(*token);
    auto changes = api::get_sync_changes(client, target.repo_id, std::nullopt);
    if (!changes) return std::unexpected(std::move(changes.error()));
    const std::vector<ChangeRow> rows = fold_changes(*changes);
    std::uint64_t total = 0;
    std::int32_t max_revision = 0;
    std::vector<streaming::DownloadItem> items;
    items.reserve(rows.size());
    // A file of the user's already at a listed path is not written over: it
    // stays as it is, without a baseline, and the first sync names it among
    // the files it kept and offers to replace it.
    const files::FileSnapshots recorded = files::load_snapshots(root);
    const Judge judge(root);
    EntryJoiner join(root);
    files::BaselineLook look(recorded);
    std::set<std::string, std::less<>> kept;
    for (const ChangeRow& row : rows) {
      max_revision = std::max(max_revision, row.revision);
      // Judged as it is looked at: a file the user makes in the folder
      // after this is not written over.
      auto decided = judge.decide(row.path);
      if (!decided) {
        log().warn("clone_repository: {}", log_escape(streaming::refused_path_text(row.path, decided.error())));
        continue;
      }
      bool users = false;  // a file of the user's stands there
      if (!decided->stamp().absent()) {
        const auto file = join.content(row.path);
        users = file && files::edited_here(look, row.path, *file);
      }
      if (users) {
        log().warn("clone_repository: '{}' KEPT locally - a file was already there", log_escape(row.path));
        kept.insert(row.path);
        continue;
      }
      streaming::DownloadItem item = download_item(row, std::move(*decided));
      item.revision = row.revision;  // the clone names the row's revision as it is, 0 included
      total += item.size;
      items.push_back(std::move(item));
    }
    look.record();
    if (!kept.empty()) log().info("clone_repository: Kept {} file(s) already in the folder", kept.size());
    log().info("clone_repository: Downloading {} file(s), {} bytes", items.size(), total);
    // Only what arrived gets a baseline, as it lands, also when the clone
    // is cancelled or killed: a file already in the folder whose download
    // failed must not pass for the server's revision at the next sync, nor
    // one that arrived for the user's own. A kept file is a listed path too:
    // the clearing of a killed run's part files in its folder leaves it,
    // whatever its name. The journal is folded into the store at the end,
    // so that the reads after a clone of many files do not apply it line
    // by line.
    files::BaselineJournal journal(root);
    auto summary = streaming::parallel_download(
        items, client, target.repo_id, root, events, workspace_id, cancel, total,
        {.tracked = [&kept](std::string_view path) { return kept.contains(path); },
         .content_hashes = true,
         .on_landing = record_each_landing(journal),
         .on_placed = record_each_landed(journal)});
    log_ignored(log(), journal.end(), "folding the baselines into their store",
                "the next update of the workspace folds them");
    if (!summary) return std::unexpected(std::move(summary.error()));
    if (workspace::set_last_synced_revision(workspace::config_path(root), max_revision))
      last_synced_revision = max_revision;
    log().info("clone_repository: Download complete ({} files, {} network bytes), max_revision={}",
               summary->files_downloaded, summary->network_bytes, max_revision);
  }

  records::Repository repository;
  repository.workspace_id = workspace_id;
  repository.workspace_name = workspace_name;
  repository.id = target.repo_id;
  repository.name = target.repo_name;
  repository.server_url = server_url;
  repository.local_path = root;
  repository.last_synced = workspace::now_utc();
  repository.last_synced_revision = last_synced_revision;
  repository.account_key = account_key;

  auto s = state.write();
  state::open_workspace(*s, std::move(repository));
  auto reply = records::reply_repository(*s->current_repo);
  if (!reply) return std::unexpected(file_error_text(reply.error().message));
  return std::move(*reply);
}

}  // namespace

Result<std::string> clone_repository(state::SharedAppState& state, platform::EventSink* events,
                                     const std::string& repo_id, const std::string& repo_name,
                                     const std::string& local_path, const std::optional<std::string>& workspace_name,
                                     std::optional<bool> skip_download) {
  return set_up_workspace(state, events,
                          {repo_id, repo_name, local_path, workspace_name, skip_download.value_or(false)});
}

Result<std::string> create_repository_from_folder(state::SharedAppState& state, platform::EventSink* events,
                                                  const std::string& local_path, const std::string& name) {
  std::string server_url;
  Result<std::string> token = std::unexpected(AppError::not_authenticated());
  std::shared_ptr<api::HttpEngine> http;
  std::optional<fs::path> home;
  {
    auto s = state.read();
    if (!authenticated(*s)) return std::unexpected(AppError::not_authenticated());
    server_url = s->config.default_server_url;
    token = token_for_server(*s, server_url);
    http = s->http;
    home = s->dirs.home;
  }
  const std::string repo_name(trim_ascii(name));
  if (repo_name.empty()) return std::unexpected(server_error("Repository name is required"));
  auto checked = workspace_root(local_path, home);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path root = std::move(*checked);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(repository_not_found("Folder does not exist: " + clipped_for_message(local_path)));
  if (is_workspace(root)) return std::unexpected(server_error(std::string(kAlreadyAWorkspaceText)));
  if (!token) return std::unexpected(std::move(token.error()));

  api::ApiClient client(http, server_url);
  client.set_token(*token);
  auto created = api::create_server_repository(client, repo_name, std::nullopt);
  if (!created) return std::unexpected(std::move(created.error()));
  return set_up_workspace(state, events, {std::to_string(created->id), created->name, root.native(), std::nullopt, true});
}

}  // namespace quarvell::commands
