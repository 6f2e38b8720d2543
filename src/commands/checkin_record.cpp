// The record a check-in keeps of its commit while it is under way, and the
// finishing of one that a check-in which ended early (killed, or failed
// without knowing what the server took) left behind.
//
// The record, `.quarvell/committing_{workspace id}.json`, compact JSON:
//   {"workspace_id":"ws-1","commit_hash":"ab12…","files":[{"path":"Content/A.uasset","action":"add",
//    "server_revision":4,"stamp":"…","content_hash":"…"}]}
// `server_revision` is what the server held of the path before the commit,
// `stamp` and `content_hash` the read of the bytes sent (for a deletion the
// stamp of the local file as the check-in judged it, none when it was gone). It is written before the first batch is sent and goes once
// every entry is finished; it is read as any file of the state folder:
// bounded, and set aside when it cannot be read as a record.
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "api/endpoints.h"
#include "api/operations.h"
#include "api/requests.h"
#include "commands/checkin.h"
#include "commands/checkin_call.h"
#include "commands/helpers.h"
#include "commands/settled_workspace.h"
#include "commands/workspace_session.h"
#include "core/ignored.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "files/owned_checkouts.h"
#include "files/snapshots.h"
#include "files/state_file.h"
#include "files/workspace_paths.h"
#include "records/record.h"

namespace quarvell::commands::detail {

struct SentEntry {
  std::string path;
  std::string action;  // "add" or "delete", as committed
  std::int32_t server_revision = 0;
  std::string stamp{};
  std::string content_hash{};
  bool operator==(const SentEntry&) const = default;
};

struct SentCommit {
  std::string workspace_id;
  std::string commit_hash;
  std::vector<SentEntry> files;
  // When the record was first written (files::lock_ask_clock); 0 in a
  // record of an older client. Kept in the record's format only: which of
  // its files were checked out again since is told by the server's lock
  // ids, never by this machine's clock.
  std::int64_t since = 0;
  bool operator==(const SentCommit&) const = default;
};

}  // namespace quarvell::commands::detail

namespace quarvell::records {
template <>
struct RecordDef<commands::detail::SentEntry> {
  static constexpr std::string_view name = "SentEntry";
  using R = commands::detail::SentEntry;
  static auto fields() {
    return std::tuple{field("path", &R::path), field("action", &R::action),
                      field("server_revision", &R::server_revision, std::int32_t{0}),
                      omitted_at_default("stamp", &R::stamp, std::string{}),
                      omitted_at_default("content_hash", &R::content_hash, std::string{})};
  }
};
template <>
struct RecordDef<commands::detail::SentCommit> {
  static constexpr std::string_view name = "SentCommit";
  using R = commands::detail::SentCommit;
  static auto fields() {
    return std::tuple{field("workspace_id", &R::workspace_id), field("commit_hash", &R::commit_hash),
                      field("files", &R::files), omitted_at_default("since", &R::since, std::int64_t{0})};
  }
};
}  // namespace quarvell::records

namespace quarvell::commands::detail {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logs::commands(); }

// A record names at most the files of one check-in: every file of a
// repository the client lists (100,000), each entry a path, a stamp and a
// hash, far below this.
constexpr std::size_t kMaxSentCommitBytes = std::size_t{128} << 20;

fs::path sent_commit_path(const fs::path& root, std::string_view workspace_id) {
  return files::state_folder(root) / ("committing_" + file_name_part(workspace_id) + ".json");
}

// `since`: when the commit was first recorded, which a rewrite of the record
// keeps.
SentCommit sent_commit_of(const CheckinCall& call, const std::string& hash, const std::vector<records::CommitEntry>& entries,
                          const std::map<std::string, UploadedContent, std::less<>>& baselines, std::int64_t since) {
  SentCommit record{call.workspace_id, hash, {}, since};
  record.files.reserve(entries.size());
  for (const records::CommitEntry& entry : entries) {
    SentEntry sent{entry.path, entry.action, 0};
    if (const auto known = call.server_revisions.find(entry.path); known != call.server_revisions.end())
      sent.server_revision = known->second;
    if (const auto read = baselines.find(entry.path); read != baselines.end()) {
      sent.stamp = stamp_token(read->second.read.stamp());
      sent.content_hash = read->second.content_hash;
    }
    if (const auto judged = call.deletions.find(entry.path);
        entry.action == "delete" && judged != call.deletions.end() && judged->second && !judged->second->stamp().absent())
      sent.stamp = stamp_token(judged->second->stamp());
    record.files.push_back(std::move(sent));
  }
  return record;
}

Result<void> write_record(const fs::path& root, const SentCommit& record) {
  if (auto folder = open_state_folder(root, FolderCreation::Create); !folder) return std::unexpected(folder.error());
  return replace_state_file(sent_commit_path(root, record.workspace_id), records::to_json(record));
}

Result<void> remove_record(const fs::path& root, std::string_view workspace_id) {
  const fs::path path = sent_commit_path(root, workspace_id);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (auto folder = open_state_folder(root, FolderCreation::Existing); !folder) return std::unexpected(folder.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error(errno));
  return {};
}

// The record, none when there is none or it cannot be taken for one (set
// aside then, so that it is neither trusted nor read again).
std::optional<SentCommit> read_record(const fs::path& root, std::string_view workspace_id) {
  const fs::path path = sent_commit_path(root, workspace_id);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode)) {
    if (auto text = files::read_state_file(path, kMaxSentCommitBytes)) {
      auto record = records::read_json<SentCommit>(*text);
      const bool usable = record && record->workspace_id == workspace_id && !record->commit_hash.empty() &&
                          std::all_of(record->files.begin(), record->files.end(), [&](const SentEntry& entry) {
                            return (entry.action == "add" || entry.action == "delete") &&
                                   safe_content_path(root, entry.path).has_value();
                          });
      if (usable) return std::move(*record);
      log().warn("The record of an earlier commit, {}, cannot be read: {}", log_escape(path),
                 record ? std::string("it names another workspace or a path outside this one")
                        : log_escape(record.error().message));
    }
  }
  (void)files::clear_unread_state_file(path);
  return std::nullopt;
}

// The revision the commit `hash` gave `path`, with the size the server
// gives its bytes (the latest, when a batch sent again without its answer
// was taken twice), none when the last commits of the path (the file's
// history: 50) do not include it: a path changed that often since is far
// from the bytes the record names.
Result<std::optional<records::HistoryFileEntry>> revision_by_commit(const CheckinCall& call, const std::string& path,
                                                                    const std::string& hash) {
  api::EndpointCall request(api::Endpoint::FilesFileHistory, {call.repo_id});
  request.query("path", path);
  auto history = api::api_request_history(call.client, request);
  if (!history) return std::unexpected(std::move(history.error()));
  std::optional<records::HistoryFileEntry> found;
  if (!*history) return found;
  for (const records::HistoryEntry& commit : **history) {
    if (commit.commit_hash != hash) continue;
    for (const records::HistoryFileEntry& file : commit.files)
      if (file.path == path && (!found || file.revision_number > found->revision_number)) found = file;
  }
  return found;
}

}  // namespace

Result<std::optional<CheckinClaim>> claim_checkin(const std::shared_ptr<state::WorkspaceClaims>& claims,
                                                  const std::string& workspace_id, const fs::path& root,
                                                  FolderCreation creation) {
  auto process = state::WorkspaceClaims::take(claims, workspace_id);
  if (!process) return std::optional<CheckinClaim>();
  CheckinClaim claim{std::move(*process), std::nullopt};
  if (root.empty()) return std::optional<CheckinClaim>(std::move(claim));
  const auto folder = open_state_folder(root, creation);
  if (!folder) return std::optional<CheckinClaim>(std::move(claim));  // no folder to hold: nothing there to guard
  // Tried once, never waited for: a check-in holds it for its whole run.
  auto held = StateFolderLock::acquire(*folder, std::chrono::steady_clock::now(),
                                       "checkin_" + file_name_part(workspace_id) + ".lock");
  if (!held) {
    if (held.error() == workspace_busy()) return std::optional<CheckinClaim>();
    return std::unexpected(std::move(held.error()));
  }
  claim.folder.emplace(std::move(*held));
  return std::optional<CheckinClaim>(std::move(claim));
}

Result<void> record_sent_commit(const CheckinCall& call, const std::string& hash,
                                const std::vector<records::CommitEntry>& entries,
                                const std::map<std::string, UploadedContent, std::less<>>& baselines) {
  return write_record(call.root, sent_commit_of(call, hash, entries, baselines, files::lock_ask_clock()));
}

void settle_sent_commit(const CheckinCall& call, const std::string& hash, const std::vector<records::CommitEntry>& left,
                        const std::map<std::string, UploadedContent, std::less<>>& baselines) {
  const auto rewritten = [&] {
    const std::optional<SentCommit> first = read_record(call.root, call.workspace_id);
    return write_record(call.root,
                        sent_commit_of(call, hash, left, baselines, first ? first->since : files::lock_ask_clock()));
  };
  const Result<void> settled = left.empty() ? remove_record(call.root, call.workspace_id) : rewritten();
  if (!settled)
    log().warn("checkin: the record of the commit could not be {}: {}", left.empty() ? "removed" : "updated",
               log_escape(error_message(settled.error())));
}

bool holds_bytes_read(const FileStamp& read, const FileStamp& now) {
  return now.error == 0 && read.error == 0 && now.device == read.device && now.inode == read.inode &&
         now.size == read.size && now.mtime_ns == read.mtime_ns;
}

files::WorkspaceLocks locks_of(const CheckinCall& call) {
  return workspace_locks(call.state, call.client, call.repo_id, call.root, call.workspace_id, call.username);
}

Result<void> finish_sent_commit(const CheckinCall& call, files::LockStateHold* held) {
  if (call.root.empty()) return {};
  const std::optional<SentCommit> record = read_record(call.root, call.workspace_id);
  if (!record) return {};
  const auto asked = [](const AppError& error) {
    return server_error("Could not learn what became of an earlier check-in's commit: " + error_message(error));
  };
  // The account's ledger is the finishing's from its look at the server to
  // the saved result: the locks the commit ended are recorded as ended,
  // and no other road takes one of them meanwhile.
  std::optional<files::LockStateHold> own;
  if (held == nullptr) {
    auto acquired = files::LockStateHold::acquire(locks_of(call));
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    own.emplace(std::move(*acquired));
  }
  files::LockStateHold& hold = held != nullptr ? *held : *own;
  // The commit's own release noted in the ledger, with any other request
  // whose answer was lost: settled from the server's locks first.
  if (auto settled = files::settled_checkouts(hold); !settled) return std::unexpected(asked(settled.error()));

  // What the server holds of each path now: one whose revision has not
  // moved since the record was made was not committed.
  std::vector<std::string> paths;
  for (const SentEntry& entry : record->files) paths.push_back(entry.path);
  auto states = files::server_file_states(call.client, call.repo_id, paths);
  if (!states) return std::unexpected(asked(states.error()));
  std::unordered_map<std::string, records::FileEntry> now;
  for (records::FileEntry& state : *states) {
    std::string path = state.path;
    now.insert_or_assign(std::move(path), std::move(state));
  }

  // The commit ended the lock it was sent under. The settle just now kept
  // for this workspace only a lock the server's look still lists as the
  // ledger's (known by its id): one taken here since the record (another
  // id), or one the commit did not end. Either stays as it is, whatever
  // this machine's clock read when it was taken; any other ends as
  // committed (one another workspace holds stays that one's).
  const auto checked_out_since = [&](const std::string& path) {
    const files::LedgerEntry* entry = hold.ledger().find(call.repo_id, path);
    return entry != nullptr && entry->holder == call.workspace_id;
  };
  std::vector<std::string> uploads;
  std::vector<std::string> deletes;
  std::vector<UploadedContent> baselines;
  std::vector<files::UnreadCommitted> unread;
  std::set<std::string, std::less<>> again;
  std::size_t taken = 0;  // entries the commit holds
  // The local deletions act only on what the check-in judged: the stamp the
  // record keeps of each.
  CheckinCall finishing = call;
  const Judge judge(call.root);
  for (const SentEntry& entry : record->files) {
    const auto state = now.find(entry.path);
    if (state == now.end()) continue;
    // A file deleted on the server may be given no current revision: whether
    // this commit deleted it, its history says.
    const bool deleted_there = entry.action == "delete" && state->second.status == "deleted";
    if (!deleted_there && state->second.version <= entry.server_revision) continue;
    auto committed = revision_by_commit(call, entry.path, record->commit_hash);
    if (!committed) return std::unexpected(asked(committed.error()));
    if (!*committed) continue;
    ++taken;
    const std::int32_t revision = (*committed)->revision_number;
    const bool held_again = checked_out_since(entry.path);
    if (held_again) again.insert(entry.path);
    const auto stamp = parse_stamp_token(entry.stamp);
    if (entry.action == "delete") {
      if (held_again) continue;
      deletes.push_back(entry.path);
      // None judged (gone then, or a commit the plug-in sent): the disk is
      // left as it is.
      if (stamp && !stamp->absent()) finishing.deletions.insert_or_assign(entry.path, judge.answered(entry.path, *stamp));
      continue;
    }
    // The baseline is the bytes the commit sent, as their read was stamped
    // (finalise makes read-only only a file that still holds them), whatever
    // the disk holds now: a file saved since, checked out here again or not,
    // is finished as committed all the same, its save staying the user's
    // edit; left unfinished, its next check-in would be refused as out of
    // date by the user's own commit. A record whose read cannot be told
    // gives the committed revision without a read, which the disk is never
    // taken to hold.
    uploads.push_back(entry.path);
    if (const auto read = stamp ? ReadStamp::held_still(*stamp, *stamp) : std::nullopt)
      baselines.push_back({entry.path, revision, *read, entry.content_hash});
    else
      unread.push_back(
          {entry.path, revision, static_cast<std::uint64_t>(std::max<std::int64_t>((*committed)->file_size, 0))});
  }
  log().info("checkin: an earlier check-in's commit {} holds {} of its {} file(s); finishing them",
             log_escape(record->commit_hash), taken, record->files.size());
  if (!uploads.empty() || !deletes.empty()) {
    auto done = finalise(hold, finishing, uploads, deletes, std::move(baselines), unread, again);
    if (!done) return std::unexpected(std::move(done.error()));
    // The record stays until its baselines are recorded: a check-in after
    // this one would replace it.
    if (done->baselines_refused) {
      AppError refused = std::move(*done->baselines_refused);
      refused.detail = "the baselines of an earlier check-in's commit cannot be recorded: " + refused.detail;
      return std::unexpected(std::move(refused));
    }
  }
  if (auto removed = remove_record(call.root, call.workspace_id); !removed)
    log().warn("checkin: the record of an earlier commit could not be removed: {}",
               log_escape(error_message(removed.error())));
  return {};
}

}  // namespace quarvell::commands::detail

namespace quarvell::commands {

namespace {

detail::CheckinCall finishing_call(state::SharedAppState& state, const WorkspaceSession& session,
                                   const CheckinServices& services) {
  detail::CheckinCall call{state, nullptr, services, session.client, session.repo_id, session.workspace_id,
                           session.root, {}, {}, 16, {}, false, {}, {}, {}, {}, {}, {}};
  // As the workspace's own account, whichever is active now.
  call.username = session.account.username;
  return call;
}

// Whether an earlier check-in left a record in the workspace.
bool has_sent_commit(const WorkspaceSession& session) {
  struct stat status {};
  return !session.root.empty() &&
         ::lstat(detail::sent_commit_path(session.root, session.workspace_id).c_str(), &status) == 0;
}

}  // namespace

Result<void> finish_interrupted_checkin(state::SharedAppState& state, const WorkspaceSession& session,
                                        const CheckinServices& services, files::LockStateHold* held) {
  // Without a record nothing is left to finish, and the claim is not taken:
  // every file list and pending count comes here, and a check-in starting
  // meanwhile would be refused as already running.
  if (!has_sent_commit(session)) return {};
  const detail::CheckinCall call = finishing_call(state, session, services);
  // A running check-in's record is its own, in this process or another.
  const auto alone =
      detail::claim_checkin(session.checkins, session.workspace_id, session.root, FolderCreation::Existing);
  if (!alone) {
    logs::commands().warn("checkin: an earlier check-in's record is left as it is: {}", log_escape(error_message(alone.error())));
    return {};
  }
  if (!*alone) return {};
  if (held != nullptr) return detail::finish_sent_commit(call, held);
  // Never waited for: every file list and command comes here, holding the
  // workspace's check-in claim. While another command of the account holds
  // the ledger the record stays, for the next command to finish.
  auto hold = files::LockStateHold::acquire(detail::locks_of(call), std::chrono::milliseconds(0));
  if (!hold) return std::unexpected(std::move(hold.error()));
  return detail::finish_sent_commit(call, &*hold);
}

WorkspaceCheckinClaim::WorkspaceCheckinClaim(detail::CheckinClaim claim)
    : claim_(std::make_unique<detail::CheckinClaim>(std::move(claim))) {}
WorkspaceCheckinClaim::WorkspaceCheckinClaim(WorkspaceCheckinClaim&&) noexcept = default;
WorkspaceCheckinClaim::~WorkspaceCheckinClaim() = default;

Result<std::optional<WorkspaceCheckinClaim>> claim_workspace_checkin(
    const std::shared_ptr<state::WorkspaceClaims>& claims, const std::string& workspace_id,
    const std::filesystem::path& root) {
  auto claim = detail::claim_checkin(claims, workspace_id, root, FolderCreation::Existing);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (!*claim) return std::optional<WorkspaceCheckinClaim>();
  return std::optional<WorkspaceCheckinClaim>(WorkspaceCheckinClaim(std::move(**claim)));
}

Result<void> finish_interrupted_checkin(state::SharedAppState& state, const WorkspaceSession& session,
                                        const WorkspaceCheckinClaim&, files::LockStateHold& held) {
  if (!has_sent_commit(session)) return {};
  return detail::finish_sent_commit(finishing_call(state, session, {}), &held);
}

}  // namespace quarvell::commands
