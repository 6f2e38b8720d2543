// A workspace command's target, resolved once: what the command copies out
// of the state before it talks to the server, and the only way it reaches
// them. The workspace is the command's target (state::WorkspaceTarget: the
// tab the call names, else the one current when the page sent it); the
// account is the one that workspace belongs to (commands/helpers.h
// `workspace_account`), whose token the client carries and whose user the
// command acts as; the run state is the workspace's own (its transfers'
// cancel flags, its check-in claim). Nothing of the active account, of the
// current tab or of another workspace's runs is read once it is resolved.
// Resolving it first renews that account's token when it is about to expire
// (commands/helpers.h `proactive_refresh`), whichever account is active:
// no session is had without it.
//
//   auto session = open_workspace_session(*handle, target);   // NotAuthenticated, RepositoryNotFound
//   auto files = api::list_server_files(session->client, session->repo_id);
//   const auto run = begin_transfer(*session, state::Transfer::Download);  // download_cancel: this run's own
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "records/file_records.h"
#include "records/record.h"
#include "state/app_state.h"

namespace quarvell::commands {

struct WorkspaceSession {
  api::ApiClient client;  // the workspace's account's token, to the workspace's server
  std::string repo_id;
  std::filesystem::path root;
  std::string workspace_id;
  // The cancel flag of the transfer the command runs (begin_transfer); none before.
  state::Flag download_cancel;
  std::shared_ptr<state::WorkspaceCancels> cancels;
  // The account the workspace belongs to: the user a lock or a commit is
  // taken as.
  state::AccountSession account;
  // The upload flags, one per run (begin_upload), and the claim a check-in
  // takes so that it runs alone in its workspace.
  std::shared_ptr<state::WorkspaceCancels> upload_cancels;
  std::shared_ptr<state::WorkspaceClaims> checkins;
};

// After the renewal of its account's token when due, under the read lock,
// released before returning: a target workspace
// (RepositoryNotFound "No repository open", or the target's tab closed
// since), the account it belongs to signed in with a token that belongs to
// the workspace's server (AccountReauthRequired otherwise: it is never run
// as another account, and a token never goes to another server), and that
// token not expired (NotAuthenticated).
Result<WorkspaceSession> open_workspace_session(state::SharedAppState& shared,
                                                const state::WorkspaceTarget& target = {});

// The same for the workspace of repository `repo_id` at `root`, open or
// known (RepositoryNotFound when neither is), whichever tab is current.
Result<WorkspaceSession> open_workspace_session_at(state::SharedAppState& shared, const std::filesystem::path& root,
                                                   std::string_view repo_id);

// The same for `workspace`, a record found elsewhere (an account's own
// settings included), as the account its record names.
Result<WorkspaceSession> open_workspace_session_of(state::SharedAppState& shared, const records::Repository& workspace);

// The server's state of `paths` (revision and hash of each) in that
// workspace, asked as its own account.
Result<std::vector<records::ServerFileStatus>> workspace_server_states(state::SharedAppState& shared,
                                                                       const std::filesystem::path& root,
                                                                       std::string_view repo_id,
                                                                       const std::vector<std::string>& paths);

// Starts one transfer of `kind` in the session's workspace: its own cancel
// flag, lowered, set as the session's `download_cancel` for as long as the
// returned scope lives. cancel_download naming the workspace (and the kind,
// or none) raises it; a Cancel pressed for another transfer is left as it is.
// While the workspace is being deleted none starts (OperationCancelled
// being_deleted()).
[[nodiscard]] Result<state::WorkspaceCancels::Scope> begin_transfer(WorkspaceSession& session, state::Transfer kind);

// The refusal of a transfer asked for while its workspace is being deleted.
AppError being_deleted();

// Starts one upload of `kind` (a check-in's, a build's publish) in the
// session's workspace: its own cancel flag, lowered; a Cancel of uploads in
// this workspace raises it, and nothing another workspace does touches it.
[[nodiscard]] state::WorkspaceCancels::Scope begin_upload(const WorkspaceSession& session, state::Transfer kind);

// A path with what stood there when a command decided about it, as the
// opaque text of stamp_token: a question of consent carries one per path it
// asks about, and the answer carries them back.
struct StampedPath {
  std::string path;
  std::string stamp;
  bool operator==(const StampedPath&) const = default;
};

// What stands at each of some paths, taken before the command judges them
// (none for a path that leaves the workspace): a file that changes after
// this is not the one the command decided about.
using SeenStamps = std::unordered_map<std::string, std::optional<FileStamp>>;

// A question of consent: the paths at risk, and the stamp of each (one
// without a stamp has none listed).
struct ConsentQuestion {
  std::vector<std::string> paths;
  std::vector<StampedPath> stamps;
  bool operator==(const ConsentQuestion&) const = default;
};
ConsentQuestion consent_question(std::vector<std::string> risky, const SeenStamps& seen);
std::vector<StampedPath> stamped_paths(const std::vector<std::string>& paths, const SeenStamps& seen);

// The user's answer: each path agreed to, with the stamp its question
// carried. The command replaces such a file only while it still matches
// that stamp.
using Consent = std::unordered_map<std::string, FileStamp>;

// The answer the page sends: `overwrite`, the paths the user agreed to
// replace, and `stamps`, those the question carried for them. A path named
// without a stamp, or with a text that is not one, is agreed to nothing:
// consent is to the file the user was shown, and a name alone cannot say
// which that was.
Consent consent_of(const std::vector<std::string>& overwrite, const std::vector<StampedPath>& stamps);

// A write over the user's work needs the user's consent: none when every
// path of `risky` is among `agreed`; else the FileError "{head}: N file(s)
// {what} would be overwritten: " with the first five paths (", " between
// them) and " and M more" after them.
std::optional<AppError> unconfirmed_overwrite(std::vector<std::string> risky, const Consent& agreed,
                                              std::string_view head, std::string_view what);

// The decision a command acts on for `path` (`judged`: the judge's, of when
// the command looked at it): for a path the user agreed to, the answer's,
// held to the stamp its question carried (core/guarded_change.h).
Result<Decision> acting_decision(const Judge& judge, const Consent& agreed, const std::string& path,
                                 Result<Decision> judged);

// Whether the file at a path agreed to is no longer the one the question
// was asked about (`now`, its stamp as the command found it): it is then
// left as it is.
bool changed_since_question(const Consent& agreed, const std::string& path, const std::optional<FileStamp>& now);

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::StampedPath> {
  static constexpr std::string_view name = "StampedPath";
  using R = commands::StampedPath;
  static auto fields() { return std::tuple{field("path", &R::path), field("stamp", &R::stamp)}; }
};
template <>
struct RecordDef<commands::ConsentQuestion> {
  static constexpr std::string_view name = "ConsentQuestion";
  using R = commands::ConsentQuestion;
  static auto fields() { return std::tuple{field("paths", &R::paths), field("stamps", &R::stamps)}; }
};
}  // namespace quarvell::records
