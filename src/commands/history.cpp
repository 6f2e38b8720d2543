#include "commands/history.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/endpoints.h"
#include "api/requests.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/sync.h"
#include "commands/workspace_session.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/snapshots.h"
#include "platform/event_sink.h"
#include "records/file_records.h"
#include "streaming/content_fetch.h"
#include "streaming/incoming.h"
#include "streaming/parallel_download.h"

namespace quarvell::commands {

namespace fs = std::filesystem;

namespace {

Result<std::string> history_reply(const WorkspaceSession& session, const api::EndpointCall& call) {
  auto entries = api::api_request_history(session.client, call);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return records::reply_history_entry_list(entries->value_or(std::vector<records::HistoryEntry>{}));
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The page passes the workspace folder, "/" and the file's path; such an
// absolute path is taken as the relative path it names inside the
// workspace. Anything else is kept as given, for the joiner to
// refuse absolute paths, "..", empty texts, zero bytes and the state folder.
std::string relative_destination(const fs::path& root, const std::string& save_to) {
  std::string relative = save_to;
  if (!save_to.empty() && save_to.front() == '/' && save_to.find('\0') == std::string::npos) {
    const fs::path wanted = fs::path(save_to).lexically_normal();
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    for (const fs::path& base : {fs::path(without_trailing_slashes(root.lexically_normal().string())),
                                 ec ? fs::path() : canonical}) {
      if (base.empty()) continue;
      const fs::path inside = wanted.lexically_relative(base);
      if (inside.empty() || inside == "." || *inside.begin() == "..") continue;
      relative = inside.generic_string();
      break;
    }
  }
  return relative;
}

// None when every file at risk (`risky`) is one the user agreed to
// replace; else the refusal that names the others.
std::optional<AppError> unconfirmed_restore(std::vector<std::string> risky, const Consent& agreed) {
  return unconfirmed_overwrite(std::move(risky), agreed, "Not restored", "checked out or modified here");
}

// A file a commit restore writes, as the server lists it.
struct RestoreFile {
  std::string path;
  std::optional<std::int32_t> revision;
  std::uint64_t size = 0;
  bool size_listed = false;
};

// What a commit restore writes: the snapshot's files, asked from the
// server, or the listed ones.
Result<std::vector<RestoreFile>> restore_files(const WorkspaceSession& session, const std::string& commit_hash,
                                               const std::vector<CommitFileDownload>& files, const std::string& mode) {
  std::vector<RestoreFile> wanted;
  if (mode == "snapshot") {
    api::EndpointCall call(api::Endpoint::FilesSnapshot, {session.repo_id});
    call.query("commit_hash", commit_hash);
    auto listed = api::request<std::vector<records::SnapshotFileEntry>>(session.client, call);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto entries = listed->value_or(std::vector<records::SnapshotFileEntry>{});
    logs::commands().info("Snapshot returned {} files from server", entries.size());
    for (const auto& entry : entries) {
      // Each file is held to the size the snapshot lists for it.
      const bool size_listed = entry.file_size >= 0;
      wanted.push_back({entry.path, entry.revision_number,
                        size_listed ? static_cast<std::uint64_t>(entry.file_size) : 0, size_listed});
    }
  } else {
    for (const auto& file : files) wanted.push_back({file.path, file.revision});
  }
  return wanted;
}

std::vector<std::string> restore_paths(const std::vector<RestoreFile>& wanted) {
  std::vector<std::string> paths;
  paths.reserve(wanted.size());
  for (const auto& file : wanted) paths.push_back(file.path);
  return paths;
}

// Each file judged as the command looks at it, before the question of
// consent is answered: a file that changes after this is not overwritten.
std::vector<Result<Decision>> judge_each(const Judge& judge, const std::vector<RestoreFile>& wanted) {
  std::vector<Result<Decision>> judged;
  judged.reserve(wanted.size());
  for (const RestoreFile& file : wanted) judged.push_back(judge.decide(file.path));
  return judged;
}

// A restore that did not bring every file says which ones (the first few)
// instead of passing for done; the files it did bring stay in place.
std::string restore_failures_text(const streaming::DownloadSummary& summary, std::size_t total) {
  constexpr std::size_t kNamed = 5;
  std::string text = "Restored " + std::to_string(summary.files_downloaded) + " of " + std::to_string(total) +
                     " files; failed: ";
  for (std::size_t i = 0; i < summary.errors.size() && i < kNamed; ++i) {
    if (i > 0) text += "; ";
    text += clipped_for_message(summary.errors[i]);
  }
  if (summary.errors.size() > kNamed) text += "; and " + std::to_string(summary.errors.size() - kNamed) + " more";
  return text;
}

}  // namespace

RevisionContent revision_content_of(std::string_view head, std::uint64_t size) {
  RevisionContent content;
  content.size = size;
  if (size > kRevisionPreviewLimit) {
    content.too_large = true;
    return content;
  }
  const std::string_view sniffed = head.substr(0, std::min<std::size_t>(head.size(), kBinarySniffBytes));
  content.is_binary = sniffed.find('\0') != std::string_view::npos;
  if (!content.is_binary) content.text = utf8_lossy(head);
  return content;
}

Result<std::string> get_repository_history(state::SharedAppState& state, std::optional<std::int32_t> limit,
                                           std::optional<std::int32_t> offset, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  api::EndpointCall call(api::Endpoint::FilesHistory, {session->repo_id});
  call.query("limit", limit.value_or(kDefaultHistoryLimit)).query("offset", offset.value_or(0));
  return history_reply(*session, call);
}

Result<std::string> get_file_history(state::SharedAppState& state, const std::string& path,
                                     const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  api::EndpointCall call(api::Endpoint::FilesFileHistory, {session->repo_id});
  call.query("path", path);
  return history_reply(*session, call);
}

Result<std::string> get_revision_content(state::SharedAppState& state, const std::string& path,
                                         std::int32_t revision, const state::WorkspaceTarget& target) {
  auto session = open_workspace_session(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  // A slow preview stops at its own Cancel; the tab's sync or restore runs on.
  QUARVELL_TRY(const auto run, begin_transfer(*session, state::Transfer::Preview));
  // One byte beyond the limit is enough to know the size and drop the rest.
  auto preview = streaming::fetch_content_preview(session->client, session->repo_id, path, revision,
                                                  kRevisionPreviewLimit + 1, session->download_cancel);
  if (!preview) return std::unexpected(std::move(preview.error()));
  return records::to_json(revision_content_of(preview->head, preview->size));
}

Result<void> download_file_revision(state::SharedAppState& state, const std::string& path, std::int32_t revision,
                                    const std::string& save_to, const Consent& agreed, const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  QUARVELL_TRY(const auto run, begin_transfer(*session, state::Transfer::Restore));
  const std::string relative = relative_destination(session->root, save_to);
  // A link there is replaced itself, as a sync or a commit restore does,
  // never the file it names. Judged now, before the question of consent is
  // answered: a file that changes after this is not overwritten.
  const Judge judge(session->root);
  auto decided = judge.decide(relative);
  if (!decided) return std::unexpected(std::move(decided.error()));
  const bool owner_writable = session->own_checkouts().contains(relative);
  if (auto refused = unconfirmed_restore(session->paths_at_risk({relative}), agreed))
    return std::unexpected(std::move(*refused));
  auto destination = acting_decision(judge, agreed, relative, std::move(*decided));
  if (!destination) return std::unexpected(std::move(destination.error()));

  auto area = streaming::IncomingArea::open(
      session->root, [relative, tracked = files::has_baseline_test(session->root)](std::string_view kept) {
        return kept == relative || tracked(kept);
      });
  if (!area) return std::unexpected(server_error("Failed to write file: " + area.error().detail));
  auto file = std::make_shared<streaming::IncomingFile>((*area)->temporary_for(0));
  auto fetched = streaming::fetch_content(session->client, session->repo_id, path, revision, file,
                                          session->download_cancel);
  if (!fetched) {
    switch (fetched.error().kind) {
      case streaming::FetchFailure::Kind::Cancelled:
        return std::unexpected(operation_cancelled("Download cancelled"));
      case streaming::FetchFailure::Kind::Disk:
        return std::unexpected(server_error("Failed to write file: " + fetched.error().disk_text));
      case streaming::FetchFailure::Kind::Fetch:
        break;
    }
    return std::unexpected(std::move(fetched.error().error));
  }
  // The folder is not created: a restore goes where the file belongs.
  if (auto placed = (*area)->commit(*file, *destination, {.owner_writable = owner_writable}); !placed) {
    if (placed.error().changed)
      return std::unexpected(file_error_text("Not restored: " + clipped_for_message(relative) +
                                             " changed on disk since it was checked; not overwritten"));
    return std::unexpected(server_error("Failed to write file: " + placed.error().text));
  }
  logs::commands().info("Restored revision {} of {} to {}", revision, log_escape(path),
                        log_escape(destination->entry()));
  return {};
}

Result<std::uint64_t> download_commit_files(state::SharedAppState& state, platform::EventSink* events,
                                            const std::string& commit_hash,
                                            const std::vector<CommitFileDownload>& files, const std::string& mode,
                                            const Consent& agreed, const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  QUARVELL_TRY(const auto run, begin_transfer(*session, state::Transfer::Restore));
  logs::commands().info("download_commit_files: mode={}, commit_hash={}, passed_files={}",
                        log_escape(mode), log_escape(commit_hash),
                        files.size());

  // Never a folder relative to wherever the process runs: without its
  // folder, the workspace gets nothing.
  std::error_code ec;
  if (session->root.empty() || !fs::is_directory(session->root, ec)) return std::unexpected(file_error(ENOENT));
  auto listed = restore_files(*session, commit_hash, files, mode);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<RestoreFile>& wanted = *listed;
  const Judge judge(session->root);
  std::vector<Result<Decision>> judged = judge_each(judge, wanted);
  if (auto refused = unconfirmed_restore(session->paths_at_risk(restore_paths(wanted)), agreed))
    return std::unexpected(std::move(*refused));
  std::vector<streaming::DownloadItem> items;
  std::vector<std::string> refused;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const RestoreFile& file = wanted[k];
    auto decided = acting_decision(judge, agreed, file.path, std::move(judged[k]));
    if (!decided) refused.push_back(streaming::refused_path_text(file.path, decided.error()));
    else items.push_back({std::move(*decided), file.revision, file.size, file.size_listed});
  }
  keep_owner_write_bits(*session, items);
  logs::commands().info("Will download {} files", items.size());

  auto summary = streaming::parallel_download(items, session->client, session->repo_id, session->root, events,
                                              session->workspace_id, session->download_cancel, 0,
                                              {.tracked = files::has_baseline_test(session->root)});
  if (!summary) return std::unexpected(std::move(summary.error()));
  summary->errors.insert(summary->errors.begin(), refused.begin(), refused.end());

  if (events != nullptr) {
    try {
      events->emit(kCommitDownloadProgressEvent,
                   records::to_json(CommitDownloadProgress{summary->files_downloaded, wanted.size(), "", true}));
    } catch (...) {
      // Progress is fire-and-forget.
    }
  }
  logs::commands().info("Commit download complete: {}/{} files (mode={}, hash={})", summary->files_downloaded,
                        wanted.size(), log_escape(mode), log_escape(commit_hash.substr(0, 8)));
  if (!summary->errors.empty()) return std::unexpected(server_error(restore_failures_text(*summary, wanted.size())));
  return summary->files_downloaded;
}

Result<std::string> restore_paths_at_risk(state::SharedAppState& state, const std::string& commit_hash,
                                          const std::vector<CommitFileDownload>& files, const std::string& mode,
                                          const state::WorkspaceTarget& target) {
  auto session = open_settled_workspace(state, target);
  if (!session) return std::unexpected(std::move(session.error()));
  auto wanted = restore_files(*session, commit_hash, files, mode);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  // Judged before they are looked at for the question: the answer is held
  // to what was asked about.
  const std::vector<Result<Decision>> judged = judge_each(Judge(session->root), *wanted);
  SeenStamps seen;
  for (std::size_t k = 0; k < wanted->size(); ++k)
    seen.emplace((*wanted)[k].path, judged[k] ? std::optional((*judged[k]).stamp()) : std::nullopt);
  return records::to_json(
      consent_question(session->paths_at_risk(restore_paths(*wanted)), seen));
}

}  // namespace quarvell::commands
