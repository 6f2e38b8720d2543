/*
 * Resolves a command's target into a WorkspaceSession, and carries the consent to overwrite files
 * from the question to the check before a write. Opening a session has two phases: the account's
 * token is renewed first, then the state is read under a read lock and copied into the session, so
 * later requests hold no lock. Consent runs through stamps: consent_question pairs risky paths
 * with stamp texts, consent_of parses the returned texts, and the last three functions weigh a
 * path against that answer.
 */
#include "commands/workspace_session.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <unordered_set>

#include "api/operations.h"
#include "api/token_claims.h"
#include "commands/helpers.h"
#include "core/log.h"
#include "core/text.h"
#include "state/account_key.h"

namespace quarvell::commands {

namespace {

// The session of workspace `repo`, under the caller's lock.
Result<WorkspaceSession> session_of(const state::AppState& s, const records::Repository& repo) {
  auto account = workspace_account(s, repo);
  if (!account) return std::unexpected(std::move(account.error()));
  // A token whose remaining time cannot be told passes here; one with exactly 0 seconds left
  // already counts as expired.
  if (const auto left = api::token_seconds_left(account->token); left && *left <= 0) {
    // The active account's own expiry asks for a sign-in as it always has.
    if (s.token == account->token) return std::unexpected(AppError::not_authenticated());
    return std::unexpected(AppError::account_reauth_required(repo.server_url, account->username));
  }
  api::ApiClient client(s.http, repo.server_url);
  client.set_token(account->token);
  // Positional, so the order must follow the fields of WorkspaceSession. The two cancel registries
  // have the same type: swapped, they would still compile, and a cancelled download would reach
  // uploads. The account is moved only after the client has taken its token.
  return WorkspaceSession{std::move(client),
                          repo.id,
                          repo.local_path,
                          repo.workspace_id,
                          nullptr,
                          s.workspace_download_cancels,
                          std::move(*account),
                          s.workspace_upload_cancels,
                          s.running_checkins};
}

Result<WorkspaceSession> workspace_session_locked(const state::AppState& s, const state::WorkspaceTarget& target) {
  // Nobody signed in: told to sign in, whatever the target; no account
  // active and no workspace: the same.
  if (s.accounts.empty() && !s.token) return std::unexpected(AppError::not_authenticated());
  // Two outcomes besides a workspace: an error, passed on as it is, and a null pointer, meaning
  // that no workspace is there to act on.
  const auto found = state::target_workspace(s, target);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    if (!s.token) return std::unexpected(AppError::not_authenticated());
    return std::unexpected(repository_not_found("No repository open"));
  }
  return session_of(s, **found);
}

}  // namespace

Result<WorkspaceSession> open_workspace_session_at(state::SharedAppState& shared, const std::filesystem::path& root,
                                                   std::string_view repo_id) {
  // Both must match, as one repository may have workspaces in several folders. Paths compare by
  // their elements without asking the disk, so "/a/./b" does not match "/a/b".
  const auto here = [&](const records::Repository& r) { return r.id == repo_id && r.local_path == root; };
  // Returns a copy, since the lock ends with the lambda and a pointer into the lists could dangle.
  // It has to end here: open_workspace_session_of locks the state again.
  const std::optional<records::Repository> found = [&]() -> std::optional<records::Repository> {
    auto s = shared.read();
    // Open workspaces come first, so their record wins when both lists hold a match.
    for (const auto* list : {&s->open_workspaces, &s->known_workspaces})
      for (const records::Repository& repo : *list)
        if (here(repo)) return repo;
    return std::nullopt;
  }();
  if (!found)
    return std::unexpected(repository_not_found("No workspace of repository " + std::string(repo_id) + " at " +
                                                root.string()));
  return open_workspace_session_of(shared, *found);
}

Result<WorkspaceSession> open_workspace_session_of(state::SharedAppState& shared, const records::Repository& workspace) {
  // A failed lookup is not reported here: it only skips the renewal, and session_of repeats the
  // lookup below and returns the error.
  const std::optional<std::string> owner = [&]() -> std::optional<std::string> {
    auto s = shared.read();
    const auto account = workspace_account(*s, workspace);
    if (!account) return std::nullopt;
    return state::account_key(account->server_url, account->username);
  }();
  if (owner) proactive_refresh_account(shared, *owner);
  // Locked anew after the renewal, so that session_of reads the account's token as it is now.
  auto s = shared.read();
  return session_of(*s, workspace);
}

Result<std::vector<records::ServerFileStatus>> workspace_server_states(state::SharedAppState& shared,
                                                                       const std::filesystem::path& root,
                                                                       std::string_view repo_id,
                                                                       const std::vector<std::string>& paths) {
  auto session = open_workspace_session_at(shared, root, repo_id);
  if (!session) return std::unexpected(std::move(session.error()));
  return api::get_server_file_states(session->client, session->repo_id, paths);
}

Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared, const state::WorkspaceTarget& target) {
  // Must come before the lock and the copy: a session built earlier would carry the old token for
  // its whole life.
  proactive_refresh(shared, target);
  auto s = shared.read();
  return workspace_session_locked(*s, target);
}

Result<state::WorkspaceCancels::Scope> begin_transfer(WorkspaceSession& session, state::Transfer kind) {
  auto run = state::WorkspaceCancels::begin_unless_closed(session.cancels, session.workspace_id, kind);
  if (!run) return std::unexpected(being_deleted());
  // The session keeps only the flag of the latest run: a second call on the same session replaces
  // it.
  session.download_cancel = run->flag();
  return std::move(*run);
}

AppError being_deleted() { return operation_cancelled("the workspace is being deleted"); }

state::WorkspaceCancels::Scope begin_upload(const WorkspaceSession& session, state::Transfer kind) {
  // Unlike begin_transfer this has no refusal to report, and the session is const: the caller
  // takes the flag from the returned scope.
  return state::WorkspaceCancels::begin(session.upload_cancels, session.workspace_id, kind);
}

std::vector<StampedPath> stamped_paths(const std::vector<std::string>& paths, const SeenStamps& seen) {
  std::vector<StampedPath> stamped;
  // Keeps the order but drops paths without a stamp: of a, b, c with none for b, the result is a,
  // c. Match the two lists by path, not by index.
  for (const std::string& path : paths)
    if (const auto found = seen.find(path); found != seen.end() && found->second)
      stamped.push_back({path, stamp_token(*found->second)});
  return stamped;
}

ConsentQuestion consent_question(std::vector<std::string> risky, const SeenStamps& seen) {
  // Built before `risky` is moved from on the next line.
  std::vector<StampedPath> stamps = stamped_paths(risky, seen);
  return {std::move(risky), std::move(stamps)};
}

Consent consent_of(const std::vector<std::string>& overwrite, const std::vector<StampedPath>& stamps) {
  // Views into `stamps`, valid only during this call. When a path is listed twice, the first stamp
  // counts.
  std::unordered_map<std::string_view, std::string_view> tokens;
  for (const StampedPath& stamped : stamps) tokens.emplace(stamped.path, stamped.stamp);
  Consent agreed;
  // Driven by the paths agreed to: a stamp whose path is not in `overwrite` has no effect.
  for (const std::string& path : overwrite) {
    const auto token = tokens.find(path);
    if (token == tokens.end()) continue;
    if (auto stamp = parse_stamp_token(token->second)) agreed.emplace(path, *stamp);
    else logs::commands().warn("An answer's stamp of '{}' cannot be read: not agreed to", log_escape(path));
  }
  return agreed;
}

Result<Decision> acting_decision(const Judge& judge, const Consent& agreed, const std::string& path,
                                 Result<Decision> judged) {
  const auto found = agreed.find(path);
  // Not agreed to: the judge's result passes through, error included. For an agreed path `judged`
  // is dropped, even when it is an error.
  if (found == agreed.end()) return judged;
  return judge.answered(path, found->second);
}

bool changed_since_question(const Consent& agreed, const std::string& path, const std::optional<FileStamp>& now) {
  const auto found = agreed.find(path);
  // A file that has vanished (`now` empty) counts as changed; a path nobody agreed to gives false.
  return found != agreed.end() && (!now || *now != found->second);
}

std::optional<AppError> unconfirmed_overwrite(std::vector<std::string> risky, const Consent& agreed,
                                              std::string_view head, std::string_view what) {
  // Works on its own copy of the list, so only paths still lacking consent are counted and named.
  // With 7 at risk and 1 agreed to, the text says "6 files", names five and ends in " and 1 more".
  std::erase_if(risky, [&](const std::string& path) { return agreed.contains(path); });
  if (risky.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 5;
  std::string text = std::string(head) + ": " + std::to_string(risky.size()) +
                     (risky.size() == 1 ? " file " : " files ") + std::string(what) + " would be overwritten: ";
  for (std::size_t i = 0; i < risky.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += clipped_for_message(risky[i]);
  }
  if (risky.size() > kNamed) text += " and " + std::to_string(risky.size() - kNamed) + " more";
  return file_error_text(std::move(text));
}

}  // namespace quarvell::commands
