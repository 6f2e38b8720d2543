/*
 * Turns a named call from the page into a call of a commands:: function, and its result into JSON
 * text for the reply. invoke_handler finds the row in kCommands, copies the context and fixes the
 * workspace, then runs the row at once or on the task pool. run_guarded wraps run_command, which
 * prepares the arguments and calls the row's function; that function checks them, calls the
 * command and shapes the answer, often through outcome. Each call works on its own copy of the
 * context, while the state, shell, watcher and events behind it are shared.
 */
#include "main/dispatch.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "commands/accounts.h"
#include "commands/auth.h"
#include "commands/changelists.h"
#include "commands/locks.h"
#include "commands/repos.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "commands/server_commands.h"
#include "commands/clone.h"
#include "commands/editor_binaries.h"
#include "commands/helpers.h"
#include "commands/history.h"
#include "commands/sync.h"
#include "commands/settings.h"
#include "commands/trust.h"
#include "commands/builds.h"
#include "commands/plugin_updater.h"
#include "commands/unreal.h"
#include "core/log.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "main/task_pool.h"
#include "records/json_value.h"
#include "watcher/file_watcher.h"
#include "records/json_writer.h"

namespace quarvell::app {

// checkout_files and revert_files reach the changelist code through these two functions. They are
// matched to the members of the struct by position, so their order here must follow its
// declaration.
commands::ChangelistHooks changelist_hooks() {
  return {commands::file_paths_under_default, commands::drop_paths_from_changelists};
}

namespace {

using records::JsonValue;

// The command takes no arguments, so the parsed value stays unnamed. run_command has parsed it all
// the same: a call whose arguments cannot be read fails before this body runs.
CommandOutcome cmd_get_settings(CommandContext& c, const JsonValue&) { return outcome(commands::get_settings(*c.state)); }

CommandOutcome cmd_save_settings(CommandContext& c, const JsonValue& json) {
  // The pattern of the bodies that take arguments: read them all through Args, test ok() once, and
  // only then dereference. A value may be missing until ok() has been tested, so a use moved above
  // the test could read an empty optional.
  Args args(c.command, json);
  auto settings = args.required<commands::SettingsUpdate>("settings", &commands::read_settings_argument);
  if (!args.ok()) return std::unexpected(args.failure());
  // The result is kept in a variable so that it is still the answer after the shell has been told
  // about the theme. The settings are not moved into the call, because their theme is read
  // afterwards.
  auto saved = commands::save_settings(*c.state, *settings);
  // The theme is taken in memory even when its file could not be written.
  if (settings->theme && c.shell != nullptr) c.shell->follow_theme(*settings->theme);
  return outcome(std::move(saved));
}

CommandOutcome cmd_fetch_server_fingerprint(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return std::unexpected(args.failure());
  // Gets the url alone and not the state, so nothing is recorded through the state here. Trusting
  // is a separate call, in which the page must supply the fingerprint itself.
  return outcome(commands::fetch_server_fingerprint(*url));
}

CommandOutcome cmd_trust_server(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto url = args.required<std::string>("url");
  auto fingerprint = args.required<std::string>("fingerprint");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::trust_server(*c.state, *url, *fingerprint));
}

CommandOutcome cmd_untrust_server(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::untrust_server(*c.state, *url));
}

CommandOutcome cmd_list_trusted_servers(CommandContext& c, const JsonValue&) {
  return outcome(commands::list_trusted_servers(*c.state));
}

CommandOutcome cmd_login(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // The strings are the page's camelCase keys and belong to the interface: renaming the variable
  // changes nothing, renaming the key breaks every caller that sends it.
  auto server_url = args.required<std::string>("serverUrl");
  auto username = args.required<std::string>("username");
  auto password = args.required<std::string>("password");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::login(*c.state, *server_url, *username, *password));
}

CommandOutcome cmd_logout(CommandContext& c, const JsonValue&) { return outcome(commands::logout(*c.state)); }

CommandOutcome cmd_check_auth(CommandContext& c, const JsonValue&) { return outcome(commands::check_auth(*c.state)); }

CommandOutcome cmd_refresh_token(CommandContext& c, const JsonValue&) {
  return outcome(commands::refresh_token(*c.state));
}

CommandOutcome cmd_change_password(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // Both passwords are strings passed side by side, so a swap would compile; the current one goes
  // first, then the new one.
  auto current_password = args.required<std::string>("currentPassword");
  auto new_password = args.required<std::string>("newPassword");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::change_password(*c.state, *current_password, *new_password));
}

CommandOutcome cmd_list_accounts(CommandContext& c, const JsonValue&) {
  return outcome(commands::list_accounts(*c.state));
}

CommandOutcome cmd_forget_account(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto key = args.required<std::string>("key");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::forget_account(*c.state, *key));
}

CommandOutcome cmd_try_restore_auth(CommandContext& c, const JsonValue&) {
  return outcome(commands::try_restore_auth(*c.state));
}

CommandOutcome cmd_get_current_user(CommandContext& c, const JsonValue&) {
  return outcome(commands::get_current_user(*c.state));
}

CommandOutcome cmd_activate_account(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto key = args.required<std::string>("key");
  if (!args.ok()) return std::unexpected(args.failure());
  // No theme handling is needed here although the active account may change: run_guarded compares
  // the account key from before the body with the one after it and tells the shell.
  return outcome(commands::activate_account(*c.state, *key));
}

CommandOutcome cmd_sign_out_account(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto key = args.required<std::string>("key");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::sign_out_account(*c.state, *key));
}

// Repositories, workspace tabs, changelists, locks and the file watcher.

CommandOutcome cmd_list_repositories(CommandContext& c, const JsonValue&) {
  return outcome(commands::list_repositories(*c.state));
}

CommandOutcome cmd_get_repository(CommandContext& c, const JsonValue&) {
  return outcome(commands::get_repository(*c.state));
}

CommandOutcome cmd_select_repository(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto repo_id = args.required<std::string>("repoId");
  auto repo_name = args.required<std::string>("repoName");
  // Passed on as the optional itself, so a call without a workspace name reaches the command as
  // none and not as an empty string.
  auto workspace_name = args.optional<std::string>("workspaceName");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::select_repository(*c.state, *repo_id, *repo_name, workspace_name));
}

CommandOutcome cmd_open_repository(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto local_path = args.required<std::string>("localPath");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::open_repository(*c.state, *local_path));
}

CommandOutcome cmd_switch_repository(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // run_command has already read this key once, as an optional one that sets c.workspace. Reading
  // it again as required turns a call without it into an argument error.
  auto workspace_id = args.required<std::string>("workspaceId");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::switch_repository(*c.state, *workspace_id));
}

CommandOutcome cmd_close_repository(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // With an id in the call, c.workspace names that same tab, since run_command put it there.
  // Without one, workspace_id is none and c.workspace is the tab fixed in invoke_handler. Both are
  // passed on, so the command can tell a named tab from an implied one.
  auto workspace_id = args.optional<std::string>("workspaceId");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::close_repository(*c.state, workspace_id, c.workspace));
}

CommandOutcome cmd_rename_workspace(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto workspace_id = args.required<std::string>("workspaceId");
  auto new_name = args.required<std::string>("newName");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::rename_workspace(*c.state, *workspace_id, *new_name));
}

// The answer to a question of consent: `overwrite`, the paths agreed to,
// and `overwriteStamps`, the stamps the question carried for them.
commands::Consent consent_arguments(Args& args) {
  // Failures are noted in the caller's Args, so this must be called before the caller tests ok();
  // after the test, a list that could not be read would go unnoticed.
  auto overwrite = args.optional<std::vector<std::string>>("overwrite");
  auto stamps = args.optional<std::vector<commands::StampedPath>>("overwriteStamps");
  // An absent list counts as an empty one: a call that sends neither key gets a consent built from
  // no paths and no stamps.
  return commands::consent_of(overwrite.value_or(std::vector<std::string>{}),
                              stamps.value_or(std::vector<commands::StampedPath>{}));
}

// The deletion carries what its question showed (`overwrite` and
// `overwriteStamps`, as a question of consent's answer); a call without
// them showed the user nothing, and deletes only where nothing is at stake.
CommandOutcome cmd_delete_workspace(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto workspace_id = args.required<std::string>("workspaceId");
  const commands::Consent shown = consent_arguments(args);
  if (!args.ok()) return std::unexpected(args.failure());
  // The watcher goes along as a plain pointer without ownership. It may be null, as
  // cmd_start_watching's own test for a missing watcher shows.
  return outcome(commands::delete_workspace(*c.state, c.watcher.get(), *workspace_id, shown));
}

// Takes the same workspace id as cmd_delete_workspace but reads no consent and passes no watcher.
CommandOutcome cmd_delete_workspace_at_risk(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto workspace_id = args.required<std::string>("workspaceId");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::delete_workspace_at_risk(*c.state, *workspace_id));
}

CommandOutcome cmd_get_open_tabs(CommandContext& c, const JsonValue&) {
  // The tabs come from the state as a whole; no workspace is passed, so the tab the call was sent
  // from makes no difference in this body.
  return outcome(commands::get_open_tabs(*c.state));
}

CommandOutcome cmd_restore_open_tabs(CommandContext& c, const JsonValue&) {
  return outcome(commands::restore_open_tabs(*c.state));
}

CommandOutcome cmd_get_locks(CommandContext& c, const JsonValue&) {
  // c.workspace is the tab fixed when the call was sent, or the one named by the call's
  // workspaceId. Passing it on, here and in the bodies below, keeps a queued command on its own
  // tab when the user switches to another in the meantime.
  return outcome(commands::get_locks(*c.state, c.workspace));
}

CommandOutcome cmd_release_lock(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::release_lock(*c.state, *path, c.workspace));
}

CommandOutcome cmd_get_changelists(CommandContext& c, const JsonValue&) {
  return outcome(commands::get_changelists(*c.state, c.workspace));
}

CommandOutcome cmd_create_changelist(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto name = args.required<std::string>("name");
  // Required even when there is nothing to describe: the page then has to send an empty string,
  // not leave the key out.
  auto description = args.required<std::string>("description");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::create_changelist(*c.state, *name, *description, c.workspace));
}

CommandOutcome cmd_rename_changelist(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // Read as an unsigned 32-bit number, like the id in the other changelist commands, so no
  // negative id can reach them.
  auto id = args.required<std::uint32_t>("changelistId");
  auto name = args.required<std::string>("name");
  auto description = args.required<std::string>("description");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::rename_changelist(*c.state, *id, *name, *description, c.workspace));
}

CommandOutcome cmd_delete_changelist(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto id = args.required<std::uint32_t>("changelistId");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::delete_changelist(*c.state, *id, c.workspace));
}

CommandOutcome cmd_move_files_to_changelist(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  auto id = args.required<std::uint32_t>("changelistId");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::move_files_to_changelist(*c.state, *paths, *id, c.workspace));
}

CommandOutcome cmd_start_watching(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  if (!args.ok()) return std::unexpected(args.failure());
  // Starting without a watcher is an error, while cmd_stop_watching answers success in the same
  // case, because there is then nothing to stop.
  if (!c.watcher) return outcome(Result<void>(std::unexpected(internal_error("no file watcher in this context"))));
  // The home folder is copied out within this one statement, so the read access to the state has
  // ended before the path is resolved and the watcher is called. Without a state the home is none.
  const auto home = c.state ? c.state->read()->dirs.home : std::nullopt;
  auto root = workspace_root(*path, home);
  // A path that gives no root also ends the current watch. Otherwise changes in the folder watched
  // before would go on being reported after the page had asked for a different one.
  if (!root) {
    // As for any folder that cannot be watched: logged, nothing watched.
    c.watcher->stop_watching();
    // The path is made valid UTF-8 for the log line only; workspace_root was given the text as it
    // came.
    logs::main().warn("Failed to watch directory {}: {}", utf8_lossy(*path), error_message(root.error()));
    return std::string("null");
  }
  // This command and cmd_stop_watching have CallingThread rows, so each has finished when
  // invoke_handler returns. A start and a stop sent in turn from one thread are therefore carried
  // out in that order, which two separate pool tasks need not keep.
  c.watcher->start_watching(root->native(), c.events);
  return std::string("null");
}

CommandOutcome cmd_stop_watching(CommandContext& c, const JsonValue&) {
  if (c.watcher) c.watcher->stop_watching();
  return std::string("null");
}

CommandOutcome cmd_checkin_files(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  auto message = args.required<std::string>("message");
  // Deletions travel in a list of their own. The key is required, so a check-in that deletes
  // nothing must send an empty list.
  auto delete_paths = args.required<std::vector<std::string>>("deletePaths");
  auto compiled_ok = args.optional<bool>("compiledOk");
  if (!args.ok()) return std::unexpected(args.failure());
  commands::CheckinServices services;
  // Gives the check-in the function that starts the publishing of binaries; the other members of
  // services, if any, keep their defaults.
  services.publish_binaries = commands::start_binaries_publish_after_commit;
  // The braces fill the request by position: paths, message, deleted paths, compile flag. An
  // absent compiledOk counts as false, so a good compile is claimed only when the page says so.
  // The lists and the message are moved, as nothing reads them after this call.
  return outcome(commands::checkin_files(*c.state, c.events,
                                         {std::move(*paths), std::move(*message), std::move(*delete_paths),
                                          compiled_ok.value_or(false)},
                                         services, c.workspace));
}

CommandOutcome cmd_cancel_upload(CommandContext& c, const JsonValue&) {
  // The workspace named by `workspaceId` (taken by the dispatch), else the
  // tab current when the call was sent.
  commands::cancel_upload(*c.state, c.workspace);
  // No result is taken from the command, so the page gets null whether or not an upload was
  // running.
  return std::string("null");
}

CommandOutcome cmd_list_files(CommandContext& c, const JsonValue&) {
  return outcome(commands::list_files(*c.state, c.workspace));
}

CommandOutcome cmd_list_local_files(CommandContext& c, const JsonValue&) {
  return outcome(commands::list_local_files(*c.state, c.workspace));
}

CommandOutcome cmd_checkout_files(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::checkout_files(*c.state, *paths, changelist_hooks(), c.workspace));
}

CommandOutcome cmd_revert_files(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  // The paths whose lock, held for another workspace, the user agreed to release.
  auto elsewhere = args.optional<std::vector<std::string>>("releaseElsewhere");
  if (!args.ok()) return std::unexpected(args.failure());
  // Without releaseElsewhere the last list is empty, so no lock held for another workspace counts
  // as agreed to.
  return outcome(commands::revert_files(*c.state, *paths, changelist_hooks(), c.workspace,
                                        elsewhere.value_or(std::vector<std::string>{})));
}

CommandOutcome cmd_get_file_status(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::get_file_status(*c.state, *paths, c.workspace));
}

CommandOutcome cmd_get_dismissed_paths(CommandContext& c, const JsonValue&) {
  return outcome(commands::get_dismissed_paths(*c.state, c.workspace));
}

CommandOutcome cmd_set_dismissed_paths(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::set_dismissed_paths(*c.state, *paths, c.workspace));
}
// The commands that are one REST call each run from their descriptor row.
CommandOutcome cmd_server(CommandContext& c, const JsonValue&) {
  // Filled by position. The arguments go along as raw JSON text, because run_command does not
  // parse them for rows in Text form; the state is lent as a plain pointer.
  const commands::server::Call call{c.state.get(), c.args_text, c.events, c.workspace};
  // Many rows share this one function, so the command's name is what picks the descriptor.
  // invoke_handler has set c.command from the row's own name.
  auto result = commands::server::run_server_command(c.command, call);
  if (result) return std::move(*result);
  // A failure carries either an argument message that is ready to send, or an error that still has
  // to be serialised. The optional message is tested first, and the error is used only when there
  // is none.
  if (result.error().argument) return std::unexpected(CommandFailure{std::move(*result.error().argument)});
  return std::unexpected(CommandFailure{serialize_error(result.error().error)});
}

// Makes the table row of a command that runs from a descriptor. The name given here must be one
// that run_server_command knows, since nothing else tells these rows apart. It is constexpr so
// that the rows can stand in the constexpr table.
constexpr CommandEntry server_row(std::string_view name) { return {name, RunMode::Task, cmd_server, ArgsForm::Text}; }

// Downloads into the workspace: clone and create, sync, history, restores.

CommandOutcome cmd_clone_repository(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto repo_id = args.required<std::string>("repoId");
  auto repo_name = args.required<std::string>("repoName");
  auto local_path = args.required<std::string>("localPath");
  auto workspace_name = args.optional<std::string>("workspaceName");
  // Passed on as an optional, so the command can tell a page that sent false from one that sent
  // nothing.
  auto skip_download = args.optional<bool>("skipDownload");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::clone_repository(*c.state, c.events, *repo_id, *repo_name, *local_path, workspace_name,
                                            skip_download));
}

CommandOutcome cmd_create_repository_from_folder(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto local_path = args.required<std::string>("localPath");
  auto name = args.required<std::string>("name");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::create_repository_from_folder(*c.state, c.events, *local_path, *name));
}

CommandOutcome cmd_sync_files(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto paths = args.optional<std::vector<std::string>>("paths");
  auto force = args.optional<bool>("force");
  const commands::Consent agreed = consent_arguments(args);
  if (!args.ok()) return std::unexpected(args.failure());
  auto result = commands::sync_files(*c.state, c.events, paths, force, agreed, c.workspace);
  // The type is spelled out to choose an overload: a bare std::unexpected would fit both the
  // string and the void form of outcome, and the call would be ambiguous. The same wrapping is
  // used wherever a body shapes its own success text.
  if (!result) return outcome(Result<std::string>(std::unexpected(std::move(result.error()))));
  // The record is turned into JSON here, and CommandOutcome holds text on success, so no further
  // step is needed.
  return records::to_json(*result);
}

CommandOutcome cmd_sync_paths_at_risk(CommandContext& c, const JsonValue& json) {
  // paths is required here, while cmd_sync_files also accepts a call without it. No consent is
  // read and no events are passed.
  Args args(c.command, json);
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::sync_paths_at_risk(*c.state, *paths, c.workspace));
}

CommandOutcome cmd_check_pending_sync(CommandContext& c, const JsonValue&) {
  auto count = commands::count_pending_sync(*c.state, c.workspace);
  if (!count) return outcome(Result<std::string>(std::unexpected(std::move(count.error()))));
  // A bare number is valid JSON as it stands: a count of 12 goes out as 12, without quotes.
  return std::to_string(*count);
}

CommandOutcome cmd_get_repository_history(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // No default and no bounds are applied here: an absent limit or offset reaches the command as
  // none, and a negative one reaches it unchanged.
  auto limit = args.optional<std::int32_t>("limit");
  auto offset = args.optional<std::int32_t>("offset");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::get_repository_history(*c.state, limit, offset, c.workspace));
}

CommandOutcome cmd_get_file_history(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::get_file_history(*c.state, *path, c.workspace));
}

CommandOutcome cmd_get_revision_content(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  auto revision = args.required<std::int32_t>("revision");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::get_revision_content(*c.state, *path, *revision, c.workspace));
}

CommandOutcome cmd_download_file_revision(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  auto revision = args.required<std::int32_t>("revision");
  auto save_to = args.required<std::string>("saveTo");
  // Reads its two lists into the same Args, so the one ok() test that follows covers the path, the
  // revision, the target and the consent together.
  const commands::Consent agreed = consent_arguments(args);
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::download_file_revision(*c.state, *path, *revision, *save_to, agreed, c.workspace));
}

CommandOutcome cmd_download_commit_files(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto commit_hash = args.required<std::string>("commitHash");
  // The whole list is read into records first, so an entry that Args rejects ends the call before
  // the download has started.
  auto files = args.required<std::vector<commands::CommitFileDownload>>("files");
  // The mode is not checked here; it goes to the command as the page wrote it.
  // cmd_restore_paths_at_risk reads the same hash, files and mode, so a page can use one set of
  // arguments for both calls and add the consent for this one.
  auto mode = args.required<std::string>("mode");
  const commands::Consent agreed = consent_arguments(args);
  if (!args.ok()) return std::unexpected(args.failure());
  auto count = commands::download_commit_files(*c.state, c.events, *commit_hash, *files, *mode, agreed, c.workspace);
  if (!count) return outcome(Result<std::string>(std::unexpected(std::move(count.error()))));
  return std::to_string(*count);
}

CommandOutcome cmd_restore_paths_at_risk(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto commit_hash = args.required<std::string>("commitHash");
  auto files = args.required<std::vector<commands::CommitFileDownload>>("files");
  auto mode = args.required<std::string>("mode");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::restore_paths_at_risk(*c.state, *commit_hash, *files, *mode, c.workspace));
}

CommandOutcome cmd_cancel_download(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // Named always: a Cancel without a workspace would stop every
  // workspace's downloads, another tab's sync among them.
  auto workspace_id = args.required<std::string>("workspaceId");
  auto operation = args.optional<std::string>("operation");
  if (!args.ok()) return std::unexpected(args.failure());
  // Without an operation: every transfer of the workspace, as a page that
  // names none has always meant.
  std::optional<state::Transfer> kind;
  if (operation) {
    kind = commands::transfer_named(*operation);
    // An unknown name gives none, and none is also how cancel_download is told to stop every
    // transfer of the workspace. Without this test a misspelt operation such as "previw" would
    // stop them all; with it the call fails and names the argument.
    if (!kind)
      return std::unexpected(
          CommandFailure{argument_error(c.command, "operation", "expected download, restore or preview")});
  }
  // workspace_id goes on as the optional itself. The ok() test above has made sure that it holds a
  // value, so the command is not called without a workspace.
  return outcome(commands::cancel_download(*c.state, workspace_id, kind));
}

// The Unreal Engine commands, with this host's engine layout and the
// desktop's opener for folders.
commands::UnrealTools unreal_tools() {
  // Only the folder opener is set; any other member keeps its default. The struct is built anew
  // for each command, and the lambda captures nothing, so it depends on nothing that ends with
  // this function.
  commands::UnrealTools tools;
  tools.open_folder = [](const std::string& folder) { return platform::open_with_system(folder); };
  return tools;
}

// Shapes a number or a truth value as JSON text and sends a failure through outcome, so that the
// Unreal commands with such results can each be a single line.
template <class T>
CommandOutcome json_number(const Result<T>& result) {
  if (!result) return outcome(Result<std::string>(std::unexpected(result.error())));
  // bool needs a branch of its own because std::to_string(true) gives 1, which JSON reads as a
  // number. Here true goes out as true, while an integer 7 goes out as 7.
  if constexpr (std::is_same_v<T, bool>) return std::string(*result ? "true" : "false");
  else return std::to_string(*result);
}

CommandOutcome cmd_detect_unreal_project(CommandContext& c, const JsonValue&) {
  return outcome(commands::detect_unreal_project(*c.state, unreal_tools(), c.workspace));
}

CommandOutcome cmd_set_unreal_engine_path(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto engine_path = args.required<std::string>("enginePath");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::set_unreal_engine_path(*c.state, *engine_path, c.workspace));
}

CommandOutcome cmd_launch_unreal_editor(CommandContext& c, const JsonValue&) {
  return outcome(commands::launch_unreal_editor(*c.state, unreal_tools(), c.workspace));
}

CommandOutcome cmd_is_unreal_editor_running(CommandContext& c, const JsonValue&) {
  return json_number(commands::is_unreal_editor_running(*c.state, c.workspace));
}

CommandOutcome cmd_open_project_folder(CommandContext& c, const JsonValue&) {
  return outcome(commands::open_project_folder(*c.state, unreal_tools(), c.workspace));
}

CommandOutcome cmd_generate_project_files(CommandContext& c, const JsonValue&) {
  return json_number(commands::generate_project_files(*c.state, unreal_tools(), c.events, c.workspace));
}

CommandOutcome cmd_compile_project(CommandContext& c, const JsonValue&) {
  return json_number(commands::compile_project(*c.state, unreal_tools(), c.events, c.workspace));
}

CommandOutcome cmd_unreal_needs_compile(CommandContext& c, const JsonValue&) {
  return json_number(commands::unreal_needs_compile(*c.state, unreal_tools(), c.workspace));
}

CommandOutcome cmd_package_game(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto config = args.required<std::string>("config");
  auto platform_name = args.optional<std::string>("platform");
  // The three flags are required, so the page must state each of them. Only the platform may be
  // left out, and it then stays none.
  auto pak = args.required<bool>("pak");
  auto compressed = args.required<bool>("compressed");
  auto clean = args.required<bool>("clean");
  if (!args.ok()) return std::unexpected(args.failure());
  // The braces fill the request by position. pak, compressed and clean are neighbouring bools, so
  // a swap would compile without complaint and package with the wrong options.
  return json_number(commands::package_game(*c.state, unreal_tools(), c.events,
                                            {*config, platform_name, *pak, *compressed, *clean}, c.workspace));
}

CommandOutcome cmd_cancel_build(CommandContext& c, const JsonValue&) {
  // The command gives back a plain value and no Result, so there is no failure to shape; the value
  // goes out as a bare number.
  return std::to_string(commands::cancel_build(*c.state));
}

CommandOutcome cmd_diff_uasset_in_unreal(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto path = args.required<std::string>("path");
  // Both revisions have the same type and are passed in the order from, to; a swap would compile
  // and turn the comparison round.
  auto from_revision = args.required<std::int32_t>("fromRevision");
  auto to_revision = args.required<std::int32_t>("toRevision");
  if (!args.ok()) return std::unexpected(args.failure());
  return outcome(commands::diff_uasset_in_unreal(*c.state, unreal_tools(), *path, *from_revision, *to_revision,
                                                 c.workspace));
}

CommandOutcome cmd_publish_editor_binaries_manual(CommandContext& c, const JsonValue&) {
  auto published = commands::publish_editor_binaries_manual(*c.state, c.events, {}, c.workspace);
  if (!published) return std::unexpected(CommandFailure{serialize_error(published.error())});
  std::string text;
  // The command gives plain text, which is not JSON until it is quoted and escaped: done becomes
  // "done" with its quotes. Returned as it is, the text could not be read as a JSON reply.
  append_json_string(text, *published);
  return text;
}

CommandOutcome cmd_try_install_editor_binaries(CommandContext& c, const JsonValue&) {
  // The command's own return value becomes the outcome with no step in between, so on success it
  // must already be JSON text when it leaves the command.
  return commands::try_install_editor_binaries(*c.state, c.events, {}, c.workspace);
}

CommandOutcome cmd_ensure_ue_plugin(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto uproject_path = args.required<std::string>("uprojectPath");
  auto engine_path = args.optional<std::string>("enginePath");
  auto engine_association = args.optional<std::string>("engineAssociation");
  auto apply = args.required<bool>("apply");
  if (!args.ok()) return std::unexpected(args.failure());
  // Absent engine values become empty strings, so the command sees no difference between a missing
  // key and an empty one. apply has no such fallback: the page must send true or false.
  auto reply = commands::ensure_ue_plugin(
      *c.state, {*uproject_path, engine_path.value_or(""), engine_association.value_or(""), *apply});
  if (!reply) return outcome(Result<std::string>(std::unexpected(std::move(reply.error()))));
  return records::to_json(*reply);
}

// Packaged builds: publish, download, stop either, and the packaged
// configurations of the workspace.
CommandOutcome cmd_publish_build(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  auto config = args.required<std::string>("config");
  auto version = args.required<std::string>("version");
  auto release_notes = args.optional<std::string>("releaseNotes");
  if (!args.ok()) return std::unexpected(args.failure());
  // The release notes stay an optional inside the request, so a build without notes can be told
  // from one whose notes are empty. The empty braces after the request are a default-built
  // argument.
  auto result = commands::publish_build(*c.state, c.events, {*config, *version, release_notes}, {}, c.workspace);
  if (!result) return outcome(Result<std::string>(std::unexpected(std::move(result.error()))));
  return records::to_json(*result);
}

CommandOutcome cmd_cancel_publish_build(CommandContext& c, const JsonValue&) {
  commands::cancel_publish_build(*c.state, c.workspace);
  return std::string("null");
}

CommandOutcome cmd_download_build(CommandContext& c, const JsonValue& json) {
  Args args(c.command, json);
  // The repository id is a 64-bit number here, while cmd_select_repository and
  // cmd_clone_repository read repoId as a string. The page must send the form that each command
  // reads.
  auto repo_id = args.required<std::int64_t>("repoId");
  auto build_id = args.required<std::int64_t>("buildId");
  auto dest_dir = args.required<std::string>("destDir");
  auto subfolder = args.required<std::string>("subfolder");
  if (!args.ok()) return std::unexpected(args.failure());
  // Two numbers and then two strings, filled by position: repository before build, destination
  // folder before subfolder. A swap within either pair would compile.
  auto folder =
      commands::download_build(*c.state, c.events, {*repo_id, *build_id, *dest_dir, *subfolder}, {}, c.workspace);
  if (!folder) return outcome(Result<std::string>(std::unexpected(std::move(folder.error()))));
  return records::to_json(*folder);
}

CommandOutcome cmd_cancel_download_build(CommandContext& c, const JsonValue&) {
  // Passes the state alone, where cmd_cancel_publish_build also passes the workspace, so the tab
  // the call came from makes no difference here.
  commands::cancel_download_build(*c.state);
  return std::string("null");
}

CommandOutcome cmd_list_packaged_configs(CommandContext& c, const JsonValue&) {
  auto configs = commands::list_packaged_configs(*c.state, c.workspace);
  if (!configs) return outcome(Result<std::string>(std::unexpected(std::move(configs.error()))));
  return records::to_json(*configs);
}

// Later commands join by naming their function in their row.
constexpr std::array<CommandEntry, 175> kCommands{{
    {"get_settings", RunMode::Task, cmd_get_settings},
    {"save_settings", RunMode::Task, cmd_save_settings},
    {"fetch_server_fingerprint", RunMode::Task, cmd_fetch_server_fingerprint},
    {"trust_server", RunMode::Task, cmd_trust_server},
    {"untrust_server", RunMode::Task, cmd_untrust_server},
    {"list_trusted_servers", RunMode::Task, cmd_list_trusted_servers},
    {"login", RunMode::Task, cmd_login},
    {"logout", RunMode::Task, cmd_logout},
    {"check_auth", RunMode::Task, cmd_check_auth},
    {"refresh_token", RunMode::Task, cmd_refresh_token},
    {"change_password", RunMode::Task, cmd_change_password},
    {"list_accounts", RunMode::Task, cmd_list_accounts},
    {"forget_account", RunMode::Task, cmd_forget_account},
    {"try_restore_auth", RunMode::Task, cmd_try_restore_auth},
    {"get_current_user", RunMode::Task, cmd_get_current_user},
    {"activate_account", RunMode::Task, cmd_activate_account},
    {"sign_out_account", RunMode::Task, cmd_sign_out_account},
    {"list_repositories", RunMode::Task, cmd_list_repositories},
    {"get_repository", RunMode::Task, cmd_get_repository},
    {"select_repository", RunMode::Task, cmd_select_repository},
    {"clone_repository", RunMode::Task, cmd_clone_repository},
    {"create_repository_from_folder", RunMode::Task, cmd_create_repository_from_folder},
    {"open_repository", RunMode::Task, cmd_open_repository},
    {"switch_repository", RunMode::Task, cmd_switch_repository},
    {"close_repository", RunMode::Task, cmd_close_repository},
    {"rename_workspace", RunMode::Task, cmd_rename_workspace},
    {"delete_workspace", RunMode::Task, cmd_delete_workspace},
    {"delete_workspace_at_risk", RunMode::Task, cmd_delete_workspace_at_risk},
    {"get_open_tabs", RunMode::Task, cmd_get_open_tabs},
    {"restore_open_tabs", RunMode::Task, cmd_restore_open_tabs},
    {"get_locks", RunMode::Task, cmd_get_locks},
    {"release_lock", RunMode::Task, cmd_release_lock},
    {"get_changelists", RunMode::Task, cmd_get_changelists},
    {"create_changelist", RunMode::Task, cmd_create_changelist},
    {"rename_changelist", RunMode::Task, cmd_rename_changelist},
    {"delete_changelist", RunMode::Task, cmd_delete_changelist},
    {"move_files_to_changelist", RunMode::Task, cmd_move_files_to_changelist},
    {"start_watching", RunMode::CallingThread, cmd_start_watching},
    {"stop_watching", RunMode::CallingThread, cmd_stop_watching},
    {"list_files", RunMode::Task, cmd_list_files},
    {"list_local_files", RunMode::Task, cmd_list_local_files},
    {"sync_files", RunMode::Task, cmd_sync_files},
    {"sync_paths_at_risk", RunMode::Task, cmd_sync_paths_at_risk},
    {"checkin_files", RunMode::Task, cmd_checkin_files},
    {"checkout_files", RunMode::Task, cmd_checkout_files},
    {"revert_files", RunMode::Task, cmd_revert_files},
    {"get_file_status", RunMode::Task, cmd_get_file_status},
    {"check_pending_sync", RunMode::Task, cmd_check_pending_sync},
    {"get_repository_history", RunMode::Task, cmd_get_repository_history},
    {"get_file_history", RunMode::Task, cmd_get_file_history},
    {"get_revision_content", RunMode::Task, cmd_get_revision_content},
    {"download_file_revision", RunMode::Task, cmd_download_file_revision},
    {"download_commit_files", RunMode::Task, cmd_download_commit_files},
    {"restore_paths_at_risk", RunMode::Task, cmd_restore_paths_at_risk},
    {"get_dismissed_paths", RunMode::Task, cmd_get_dismissed_paths},
    {"set_dismissed_paths", RunMode::Task, cmd_set_dismissed_paths},
    {"cancel_upload", RunMode::Task, cmd_cancel_upload},
    {"cancel_download", RunMode::Task, cmd_cancel_download},
    {"detect_unreal_project", RunMode::Task, cmd_detect_unreal_project},
    {"set_unreal_engine_path", RunMode::Task, cmd_set_unreal_engine_path},
    {"launch_unreal_editor", RunMode::Task, cmd_launch_unreal_editor},
    {"is_unreal_editor_running", RunMode::Task, cmd_is_unreal_editor_running},
    {"open_project_folder", RunMode::Task, cmd_open_project_folder},
    {"generate_project_files", RunMode::Task, cmd_generate_project_files},
    {"compile_project", RunMode::Task, cmd_compile_project},
    {"unreal_needs_compile", RunMode::Task, cmd_unreal_needs_compile},
    {"package_game", RunMode::Task, cmd_package_game},
    {"cancel_build", RunMode::Task, cmd_cancel_build},
    {"diff_uasset_in_unreal", RunMode::Task, cmd_diff_uasset_in_unreal},
    {"ensure_ue_plugin", RunMode::Task, cmd_ensure_ue_plugin},
    {"publish_build", RunMode::Task, cmd_publish_build},
    {"cancel_publish_build", RunMode::Task, cmd_cancel_publish_build},
    {"download_build", RunMode::Task, cmd_download_build},
    {"cancel_download_build", RunMode::Task, cmd_cancel_download_build},
    server_row("list_builds"),
    server_row("list_projects_with_builds"),
    server_row("get_build_manifest"),
    {"list_packaged_configs", RunMode::Task, cmd_list_packaged_configs},
    {"publish_editor_binaries_manual", RunMode::Task, cmd_publish_editor_binaries_manual},
    {"try_install_editor_binaries", RunMode::Task, cmd_try_install_editor_binaries},
    server_row("list_distribution_links"),
    server_row("create_distribution_link"),
    server_row("update_distribution_link"),
    server_row("delete_distribution_link"),
    server_row("publish_distribution"),
    server_row("distribution_status"),
    server_row("distribution_history"),
    server_row("get_board"),
    server_row("create_task"),
    server_row("update_task"),
    server_row("delete_task"),
    server_row("set_task_assignees"),
    server_row("add_task_link"),
    server_row("remove_task_link"),
    server_row("list_task_comments"),
    server_row("add_task_comment"),
    server_row("list_task_attachments"),
    server_row("upload_task_attachment"),
    server_row("get_attachment_content"),
    server_row("set_attachment_cover"),
    server_row("delete_attachment"),
    server_row("create_task_column"),
    server_row("update_task_column"),
    server_row("delete_task_column"),
    server_row("list_assignable_users"),
    server_row("list_users_simple"),
    server_row("list_comments"),
    server_row("create_comment"),
    server_row("list_reviews"),
    server_row("submit_review"),
    server_row("list_watches"),
    server_row("add_watch"),
    server_row("remove_watch"),
    server_row("list_notifications"),
    server_row("unread_notification_count"),
    server_row("mark_notifications_read"),
    server_row("get_activity_dashboard"),
    server_row("get_heatmap"),
    server_row("get_activity_calendar"),
    server_row("get_timeline"),
    server_row("admin_create_user"),
    server_row("admin_update_user"),
    server_row("admin_reset_password"),
    server_row("admin_delete_user"),
    server_row("admin_list_users"),
    server_row("admin_list_groups"),
    server_row("admin_create_group"),
    server_row("admin_get_group"),
    server_row("admin_update_group"),
    server_row("admin_delete_group"),
    server_row("admin_list_group_members"),
    server_row("admin_add_group_member"),
    server_row("admin_remove_group_member"),
    server_row("admin_list_permissions"),
    server_row("admin_create_permission"),
    server_row("admin_update_permission"),
    server_row("admin_delete_permission"),
    server_row("admin_test_permission"),
    server_row("admin_resolve_user"),
    server_row("admin_list_repo_admins"),
    server_row("admin_grant_repo_admin"),
    server_row("admin_revoke_repo_admin"),
    server_row("admin_list_build_access"),
    server_row("admin_grant_build_access"),
    server_row("admin_revoke_build_access"),
    server_row("admin_list_locks"),
    server_row("admin_force_release_lock"),
    server_row("admin_list_audit_log"),
    server_row("admin_get_stats"),
    server_row("admin_get_storage_metrics"),
    server_row("admin_list_repository_files"),
    server_row("admin_obliterate_files"),
    server_row("admin_list_repositories"),
    server_row("admin_create_repository"),
    server_row("admin_update_repository"),
    server_row("admin_delete_repository"),
    server_row("admin_restore_repository"),
    server_row("admin_get_notifications"),
    server_row("admin_update_notifications"),
    server_row("admin_test_discord_webhook"),
    server_row("admin_list_rules"),
    server_row("admin_update_rule"),
    server_row("admin_reset_rules"),
    server_row("admin_get_templates"),
    server_row("admin_list_webhooks"),
    server_row("admin_create_webhook"),
    server_row("admin_update_webhook"),
    server_row("admin_delete_webhook"),
    server_row("admin_test_webhook"),
    server_row("admin_gc_preview"),
    server_row("admin_gc_run"),
    server_row("admin_get_activity_report"),
    server_row("admin_get_lead_dashboard"),
    server_row("check_server_update"),
    server_row("trigger_server_update"),
}};

// If rows were removed and the array size kept, the spare places would hold empty rows, whose null
// function fails this test and stops the build. Too many rows for the size are a compile error
// already. When a command is added, its row and the size change together.
static_assert(std::ranges::all_of(kCommands, [](const CommandEntry& e) { return e.fn != nullptr; }),
              "every command in the table has its function");

}  // namespace

// On success the text passes through unchanged, so it must be JSON already. On failure the error
// is serialised into the text with which run_guarded rejects the call.
CommandOutcome outcome(Result<std::string> result) {
  if (!result) return std::unexpected(CommandFailure{serialize_error(result.error())});
  return std::move(*result);
}

// Success without a value still needs a JSON value in the reply, so it is the text null; an empty
// string would not parse as JSON.
CommandOutcome outcome(const Result<void>& result) {
  if (!result) return std::unexpected(CommandFailure{serialize_error(result.error())});
  return std::string("null");
}

// The table has static storage, so this span and pointers to its rows stay valid for the whole
// run. invoke_handler relies on that when it hands a row to the pool.
std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  // Built on the first call. The language lets one thread initialise a local static while others
  // wait, and afterwards the map is only read, so lookups need no lock. The keys are views of the
  // names in kCommands and own no text.
  static const std::unordered_map<std::string_view, const CommandEntry*> index = [] {
    std::unordered_map<std::string_view, const CommandEntry*> map;
    // emplace leaves an existing key alone: if two rows had one name, the first would answer and
    // the later one would not be reached through this map.
    for (const CommandEntry& entry : kCommands) map.emplace(entry.name, &entry);
    return map;
  }();
  const auto found = index.find(name);
  // Null means that no row has this name, which invoke_handler reports as false. The match is
  // exact, by case and in full.
  return found == index.end() ? nullptr : found->second;
}

namespace {

CommandOutcome run_command(const CommandEntry& entry, CommandContext& context, const std::string& args_json) {
  // Rows made by server_row leave here before any parsing. They get a default JsonValue, which
  // cmd_server ignores, and they keep the workspace fixed in invoke_handler, because the
  // workspaceId step below is not reached.
  if (entry.args == ArgsForm::Text) {
    context.args_text = args_json;
    return entry.fn(context, JsonValue());
  }
  // The page always sends an object; anything else is an argument error of
  // the whole call, and the body does not run.
  std::expected<JsonValue, std::string> args = read_call_arguments(entry.name, args_json);
  // The error is already text for the page, so it goes into the failure without being serialised.
  if (!args) return std::unexpected(CommandFailure{std::move(args.error())});
  // A call that names its workspace (a dialog's tab, taken when it opened)
  // acts on that one, whichever tab is current by now, and fails once that
  // tab is closed; the commands that take the key themselves mean the same.
  Args named(entry.name, *args);
  // The body receives the changed context, so c.workspace now means the named tab: with tab A
  // current and B in the call, the command works on B. When the key is absent, the workspace fixed
  // earlier stays.
  if (auto workspace = named.optional<std::string>("workspaceId")) context.workspace = {true, std::move(*workspace)};
  // A workspaceId that Args rejects ends the call here, so the command cannot quietly fall back to
  // the current tab.
  if (!named.ok()) return std::unexpected(named.failure());
  return entry.fn(context, *args);
}

std::optional<std::string> active_account(const CommandContext& context) {
  if (context.state == nullptr) return std::nullopt;
  // The key is copied into the return value before the read access ends with this statement, so no
  // access to the state is held while the command runs.
  return context.state->read()->active_account_key;
}

// Each account has its own settings: whichever command made another account
// active (a sign-in, a switch, a sign-out or a restore that hands over, a tab
// of another account), the window's own pop-ups take that account's theme,
// as they do when the theme is saved. Told under the lock, so that two
// changes reach the shell in the order they were made.
void follow_account_theme(const CommandContext& context, const std::optional<std::string>& before) {
  // Without a state there is no account to compare, and without a shell there is no one to tell.
  if (context.state == nullptr || context.shell == nullptr) return;
  // Held until the function returns, so the key and the theme come from the same moment. The shell
  // is called inside this read access, so nothing that follow_theme does may wait for write access
  // to the state.
  const auto s = context.state->read();
  // Going from no account to A, or from A to B, differs from the earlier key and is passed on. A
  // token refresh within A leaves the key as it was, and the shell is not called.
  if (s->active_account_key != before) context.shell->follow_theme(s->config.theme);
}

// A command that throws answers its call with the failure; on a worker
// thread the exception would otherwise end the process.
void run_guarded(const CommandEntry& entry, CommandContext context, const std::string& args_json,
                 const platform::Reply& reply) {
  // Taken before the body, because afterwards the earlier key can no longer be read from the
  // state.
  const std::optional<std::string> account = active_account(context);
  CommandOutcome result;
  try {
    // run_command may replace the workspace in the context. It changes only the copy that belongs
    // to this run, so other calls made from the same base keep theirs.
    result = run_command(entry, context, args_json);
  } catch (const std::exception& failure) {
    result = std::unexpected(CommandFailure{platform::failed_call_text(entry.name, failure.what())});
  } catch (...) {
    // Something thrown that is not a std::exception has no message to pass on, so a fixed phrase
    // takes its place.
    result = std::unexpected(CommandFailure{platform::failed_call_text(entry.name, "unknown failure")});
  }
  // Also done after a failed command, since the account may have changed before the failure. It
  // comes before the reply, so the shell has been told by the time the page gets its answer.
  follow_account_theme(context, account);
  // Either resolve or reject is called, and once for the run. The text is moved out, so the result
  // must not be read after this.
  if (result) reply.resolve(std::move(*result));
  else reply.reject(std::move(result.error().text));
}

}  // namespace

bool invoke_handler(const CommandContext& base, std::string_view name, const std::string& args_json,
                    const platform::Reply& reply, TaskPool& pool) {
  const CommandEntry* entry = find_command(name);
  // An unknown name returns false with the reply untouched, so answering it is left to the caller.
  // True means that the call has been run or queued, and that run_guarded gives the reply.
  if (entry == nullptr) return false;
  // A copy, since base is the caller's and const, while the command name and the workspace set
  // below belong to this call alone.
  CommandContext context = base;
  context.command = std::string(entry->name);
  // Fixed on the calling thread, before anything is queued, so a switch of tabs while the task
  // waits does not move the command to another workspace. Without a state, the workspace of base
  // stays.
  if (context.state != nullptr) context.workspace = state::fix_current_workspace(*context.state->read());
  if (entry->mode == RunMode::CallingThread) {
    // Runs the body through to its reply before returning, so the calling thread waits for as long
    // as the command takes.
    run_guarded(*entry, std::move(context), args_json, reply);
    return true;
  }
  // The task may start after this function has returned, so the arguments and the reply are
  // captured by copy and the context is moved in. The row can stay a pointer because the table is
  // static. mutable lets the task move its context on to run_guarded, so the same task must not be
  // run twice.
  pool.submit([entry, context = std::move(context), args_json, reply]() mutable {
    run_guarded(*entry, std::move(context), args_json, reply);
  });
  return true;
}

}  // namespace quarvell::app
