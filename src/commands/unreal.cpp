/*
 * Runs the Unreal Engine side of an open workspace: finds its project, settles which engine
 * belongs to it, and starts the editor or the engine's scripts. Commands resolve the workspace
 * folder through `unreal_workspace_root` or a session, then look up the `.uproject` and the engine
 * path kept in the workspace config. `detect_unreal_project` and `set_unreal_engine_path` write
 * that path; the launch, diff and script commands fail with a config error while it is empty.
 * Script commands share `script_target` and `run_script`, whose running count and stop channel
 * `cancel_build` uses. State is read under short guards that end before files or processes are
 * touched.
 */
#include "commands/unreal.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/helpers.h"
#include "commands/workspace_session.h"
#include "core/guarded_change.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "records/json_value.h"
#include "streaming/content_fetch.h"
#include "streaming/incoming.h"
#include "unreal/editor_processes.h"
#include "unreal/process.h"
#include "unreal/project.h"
#include "workspace/file_io.h"
#include "workspace/workspace_config.h"

namespace quarvell::commands {
namespace fs = std::filesystem;
using unreal::path_text;

namespace {

constexpr std::string_view kNoProject = "No .uproject file found";
constexpr std::string_view kEngineNotSet = "Unreal Engine path not configured";
// Used by the launch and the asset diff; the script commands report the shorter text above.
constexpr std::string_view kEngineNotSetForEditor = "Unreal Engine path not configured. Please set it first.";

// Shared by the steps of the asset diff that can fail on disk: receiving a revision, opening the
// folder again and moving the files into place.
constexpr std::string_view kWriteRevisionFailed = "Failed to write temp revision: ";

// Follows links and accepts any kind of entry, folders included. Every `stat` failure reads as
// absent, so a dangling link or a parent folder that may not be searched gives false as well.
bool exists_by_status(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// For commands that cannot go on without a project. `detect_unreal_project` and
// `unreal_needs_compile` call `find_uproject` themselves, because there a missing project is an
// ordinary answer ("null" or false) and not an error.
Result<fs::path> project_file(const fs::path& root) {
  auto found = unreal::find_uproject(root);
  if (!found) return std::unexpected(file_error_text(std::string(kNoProject)));
  return std::move(*found);
}

// The stored engine, or ConfigError with `missing_text`.
Result<fs::path> stored_engine(const fs::path& root, std::string_view missing_text) {
  // Read from the config on every call, so a path set a moment ago counts at once. An empty string
  // means no engine is chosen; whether the folder still exists is not checked here.
  std::string engine = workspace::read_unreal_binding(workspace::config_path(root)).engine_path;
  if (engine.empty()) return std::unexpected(config_error(std::string(missing_text)));
  return fs::path(std::move(engine));
}

// The read guard ends with this function, so the state is not locked while a script runs, which
// may take long. `cancel_build` picks up the same two members to count and stop the scripts.
unreal::BuildContext build_context(state::SharedAppState& shared) {
  auto s = shared.read();
  return {s->running_builds, s->build_stop};
}

// The script, the project and the engine of a script command, in the order
// their errors are reported.
struct ScriptTarget {
  fs::path root;
  fs::path uproject;
  // Worked out from the host layout and the stored engine path; `script_target` does not look
  // whether the scripts exist.
  unreal::EngineToolPaths tools;
};

// The first failure ends the look-up, so a workspace with neither project nor engine reports "No
// .uproject file found" and not the missing engine. Callers rely on all three parts being filled
// in on success.
Result<ScriptTarget> script_target(state::SharedAppState& state, const UnrealTools& tools,
                                   const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  auto uproject = project_file(*root);
  if (!uproject) return std::unexpected(std::move(uproject.error()));
  auto engine = stored_engine(*root, kEngineNotSet);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return ScriptTarget{*root, *uproject, unreal::engine_tool_paths(tools.layout, *engine)};
}

Result<int> run_script(state::SharedAppState& state, const UnrealTools& tools, platform::EventSink* events,
                       const fs::path& script, std::vector<std::string> arguments, const fs::path& root) {
  // A local handed on by address: it has to outlive the call below, which must not keep the
  // pointer after it returns.
  const unreal::BuildContext context = build_context(state);
  return unreal::run_build_process({script, std::move(arguments), root}, events, &context, tools.stop_times);
}

// One revision of an asset, streamed into a temporary beside `name` in the
// open `folder` (the shape whose leftovers a later run clears, its folder
// noted as a place of this run first) and never held in memory. No
// list gives this command the revision's size: the reply is held to the
// length it declares, zstd content to the decoder's cap.
Result<std::shared_ptr<streaming::IncomingFile>> receive_revision(const api::ApiClient& client, std::string_view repo,
                                                                  const std::string& path, std::int32_t revision,
                                                                  const EntryFolder& folder, const std::string& name) {
  // Shared because the download writes through it while the caller keeps it for the later move.
  // Only the file name of the temporary is used: it is resolved against the held folder and not by
  // walking the full path again.
  auto file = std::make_shared<streaming::IncomingFile>(
      HeldName{folder.held(), temporary_beside(fs::path(name)).filename().native()});
  auto fetched = streaming::fetch_content(client, repo, path, revision, file);
  if (fetched) return file;
  // A disk failure gets the text of a failed write, while a fetch failure leaves the switch and is
  // returned with its own error unchanged.
  switch (fetched.error().kind) {
    case streaming::FetchFailure::Kind::Disk:
      return std::unexpected(file_error_text(std::string(kWriteRevisionFailed) + fetched.error().disk_text));
    case streaming::FetchFailure::Kind::Cancelled:  // never: nothing cancels it
      return std::unexpected(operation_cancelled("Download cancelled"));
    case streaming::FetchFailure::Kind::Fetch:
      break;
  }
  return std::unexpected(std::move(fetched.error().error));
}

// Compared exactly, case included: "Win64" is accepted, "win64" is refused.
constexpr std::array<std::string_view, 7> kPackagePlatforms{"Win64", "Mac", "Linux", "LinuxArm64",
                                                            "Android", "IOS", "TVOS"};

// Fragments of the folders the launcher and the usual source checkouts
// install engines to. The path is lower-cased by ASCII rules: no other
// letter lower-cases to one of these fragments' characters.
constexpr std::array<std::string_view, 6> kKnownEngineFragments{
    "epic games\\ue_", "/epic games/ue_", "\\unrealengine\\", "/unrealengine/", "\\ue_", "/ue_"};

// A plain search anywhere in the path: "/opt/UE_5.3" becomes "/opt/ue_5.3" and matches "/ue_". The
// answer only decides whether `set_unreal_engine_path` logs a warning; it refuses nothing.
bool looks_like_known_engine_folder(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view fragment : kKnownEngineFragments)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace

// `found` leads into the state, so the path is copied into the result while the read guard is
// still held. Callers may use the copy without any lock.
Result<fs::path> unreal_workspace_root(state::SharedAppState& state, const state::WorkspaceTarget& bound) {
  auto s = state.read();
  const auto found = target_repository(*s, bound);
  if (!found) return std::unexpected(found.error());
  return (*found)->local_path;
}

// Reads the project twice: first without an engine, to learn which association it names, then with
// the engine that the steps between have settled on. The config is written only when the project
// names an association.
Result<std::string> detect_unreal_project(state::SharedAppState& state, const UnrealTools& tools,
                                          const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto uproject = unreal::find_uproject(*root);
  if (!uproject) return std::string("null");
  const fs::path config = workspace::config_path(*root);
  const workspace::UnrealBinding stored = workspace::read_unreal_binding(config);
  // The working choice. `record` changes it along with the config, so the second read uses the
  // engine just chosen even if saving it failed.
  std::string engine = stored.engine_path;
  const std::string& stored_association = stored.engine_association;

  auto first = unreal::read_uproject_info(*uproject, "");
  if (!first) return std::unexpected(std::move(first.error()));
  const std::string association = first->engine_association;

  if (!association.empty()) {
    // The engine this host offers for the association, if there is one. `candidate_text` is empty
    // without it, so the branches below test `candidate` before they record the text.
    const auto candidate = unreal::engine_candidate(tools.layout, tools.environment, association);
    const std::string candidate_text = candidate ? path_text(*candidate) : std::string();
    // A failed save is not the reply's concern: the reply shows the engine
    // detection chose, and the next detection tries again.
    auto record = [&](const std::string& chosen) {
      // Engine and association are saved as a pair. A later run that finds the same association
      // beside a non-empty engine takes the "confirmed" branch and leaves both alone.
      if (auto saved = workspace::set_unreal_binding(config, chosen, association); !saved) {
        logs::commands().warn("could not record the engine of the project: {}", log_escape(error_message(saved.error())));
      }
      engine = chosen;
    };
    // An association was stored before. Say "5.3" is stored and the project now names "5.4": a
    // candidate for "5.4" replaces the engine, and without one the engine is cleared. If the
    // association is unchanged but the engine is empty, a candidate fills it and otherwise nothing
    // is written.
    if (!stored_association.empty()) {
      if (stored_association == association && !engine.empty()) {
        // Confirmed before: kept as it is.
      } else if (candidate) {
        record(candidate_text);
      } else if (stored_association != association) {
        // Clearing keeps an engine chosen for the earlier association from being used for the new
        // one: until another is found or set, the commands that need an engine report it as not
        // configured.
        record("");
      }
    } else if (engine.empty()) {
      if (candidate) record(candidate_text);
    } else {
      // An engine chosen before the project named one: is it that engine?
      std::optional<bool> is_engine_of_project;
      // A GUID says nothing about a version, so the stored path must equal the candidate's text
      // exactly. Any other association is compared with the version read from the stored engine's
      // folder. With no candidate for the GUID, or no readable version, the question stays open.
      if (unreal::is_guid_association(association)) {
        if (candidate) is_engine_of_project = candidate_text == engine;
      } else if (const auto version = unreal::read_engine_version(engine)) {
        is_engine_of_project = *version == association;
      }
      // An empty optional equals neither true nor false, so an open question passes both branches
      // and leaves the engine and the config as they are. The same happens on a clear "no" without
      // a candidate to put in its place.
      if (is_engine_of_project == true) {
        // The engine stays the same; what this adds to the config is the association, so the next
        // detection finds the pair confirmed.
        record(engine);
      } else if (is_engine_of_project == false && candidate) {
        record(candidate_text);
      }
    }
  }

  auto info = unreal::read_uproject_info(*uproject, engine);
  if (!info) return std::unexpected(std::move(info.error()));
  return unreal::to_json(*info);
}

Result<void> set_unreal_engine_path(state::SharedAppState& state, const std::string& engine_path,
                                    const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  // The check that refuses. It comes before any write, so an invalid path leaves the stored engine
  // as it was.
  if (!unreal::is_engine_root(engine_path)) {
    return std::unexpected(config_error("Invalid Unreal Engine path: '" + clipped_for_message(engine_path) +
                                        "' is not a recognizable engine install (missing Engine/Build/BatchFiles or "
                                        "Engine/Binaries, or path canonicalization failed)"));
  }
  if (!looks_like_known_engine_folder(engine_path)) {
    logs::commands().warn(
        "Quarvell: engine_path '{}' does not match a known Epic install root - accepting but flagging for review",
        log_escape(engine_path));
  }
  // Saved with the engine so that `detect_unreal_project` takes a choice made by hand as confirmed
  // and does not replace it with its own candidate. Without a project, or with one that cannot be
  // read, it stays empty and the path is stored all the same; detection then compares the engine
  // with the project later.
  std::string association;
  if (const auto uproject = unreal::find_uproject(*root)) {
    if (auto info = unreal::read_uproject_info(*uproject, "")) association = info->engine_association;
  }
  return workspace::set_unreal_binding(workspace::config_path(*root), engine_path, association);
}

Result<void> launch_unreal_editor(state::SharedAppState& state, const UnrealTools& tools,
                                  const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  // The workspace id is the key of the editor table. `is_unreal_editor_running` must build it the
  // same way, or it would not find the editor recorded here.
  std::string key;
  {
    // The inner block ends the read guard before `editor_table` is given the same state and before
    // the table's mutex is taken, so the two locks are not nested here.
    auto s = state.read();
    if (const auto found = target_repository(*s, bound)) key = (*found)->workspace_id;
  }
  const auto table = unreal::editor_table(state);
  auto uproject = project_file(*root);
  if (!uproject) return std::unexpected(std::move(uproject.error()));
  auto engine = stored_engine(*root, kEngineNotSetForEditor);
  if (!engine) return std::unexpected(std::move(engine.error()));
  const fs::path editor = unreal::engine_tool_paths(tools.layout, *engine).editor;
  if (!exists_by_status(editor)) return std::unexpected(file_error_text("Editor not found at: " + path_text(editor)));

  // Held from the look-up to the record, so two launches for one workspace
  // never both start an editor.
  std::lock_guard lock(table->mutex);
  // A second launch succeeds without starting anything.
  if (unreal::editor_running_locked(*table, key)) return {};
  const auto pid = unreal::spawn_process({.program = editor, .arguments = {uproject->native()}});
  if (!pid) return std::unexpected(internal_error("Failed to launch editor: " + unreal::system_error_text(pid.error())));
  // Assigns over an older entry: the pid of an editor that has since exited may still stand under
  // this key, and a plain insert would keep it.
  table->children.insert_or_assign(key, *pid);
  return {};
}

// Without a repository the key stays empty and the table is asked about that, so this query does
// not report "No repository open" as the other commands do.
Result<bool> is_unreal_editor_running(state::SharedAppState& state, const state::WorkspaceTarget& bound) {
  std::string key;
  {
    auto s = state.read();
    if (const auto found = target_repository(*s, bound)) key = (*found)->workspace_id;
  }
  return unreal::is_editor_process_running(*unreal::editor_table(state), key);
}

Result<void> open_project_folder(state::SharedAppState& state, const UnrealTools& tools,
                                 const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  // The opener is empty unless the host supplies one, and calling an empty `std::function` throws.
  if (!tools.open_folder) return std::unexpected(internal_error("Failed to open folder: no file manager"));
  if (auto opened = tools.open_folder(root->native()); !opened) {
    return std::unexpected(internal_error("Failed to open folder: " + opened.error().detail));
  }
  return {};
}

// Tells from the module list of the last build whether its binaries are there. A missing project
// or one without C++ needs no compile; a list that is missing or cannot be understood counts as
// not built. Only presence is tested, not whether the sources are newer.
Result<bool> unreal_needs_compile(state::SharedAppState& state, const UnrealTools& tools,
                                  const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto uproject = unreal::find_uproject(*root);
  if (!uproject) return false;
  auto info = unreal::read_uproject_info(*uproject, "");
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->is_cpp) return false;

  const fs::path binaries = uproject->parent_path() / tools.layout.project_binaries;
  auto text = read_whole_file(binaries / tools.layout.modules_file);
  if (!text) return true;
  std::string_view json_text = *text;
  // Drops a UTF-8 byte order mark before parsing. `json_text` is a view into `*text`, which
  // therefore has to stay alive and unchanged.
  if (json_text.starts_with("\xEF\xBB\xBF")) json_text.remove_prefix(3);
  auto json = records::read_json_value_body(json_text);
  if (!json || !json->is_object()) return true;
  const auto modules = json->find("Modules");
  // A "Modules" that is absent or not an object gives true, while an empty object leaves the loop
  // nothing to miss and gives false.
  if (modules == json->end() || !modules->is_object()) return true;
  for (const auto& [name, file] : modules->items()) {
    if (!file.is_string()) continue;
    // One missing file settles it: with {"Game": "libGame.so"} the answer is true as soon as
    // libGame.so is not in the binaries folder. Entries that are not strings are passed over.
    if (!exists_by_status(binaries / file.get<std::string>())) return true;
  }
  return false;
}

Result<void> diff_uasset_in_unreal(state::SharedAppState& state, const UnrealTools& tools, const std::string& path,
                                   std::int32_t from_revision, std::int32_t to_revision,
                                   const state::WorkspaceTarget& bound) {
  // Committed revisions count from 1, so zero or a negative number on either side is refused
  // before a session is opened.
  if (from_revision < 1 || to_revision < 1) {
    return std::unexpected(config_error("Need two committed revisions to diff (pick a base revision)."));
  }
  auto session = open_workspace_session(state, bound);
  if (!session) return std::unexpected(std::move(session.error()));
  auto uproject = project_file(session->root);
  if (!uproject) return std::unexpected(std::move(uproject.error()));
  auto engine = stored_engine(session->root, kEngineNotSetForEditor);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // `set_unreal_engine_path` checked the folder when it was chosen, but it may have been moved or
  // removed since, and a program inside it is about to be started.
  if (!unreal::is_engine_root(*engine)) {
    return std::unexpected(config_error("Configured Unreal Engine path failed validation: " + path_text(*engine)));
  }
  const fs::path editor = unreal::engine_tool_paths(tools.layout, *engine).editor;
  if (!exists_by_status(editor)) return std::unexpected(file_error_text("Editor not found at: " + path_text(editor)));
  const fs::path project_folder = uproject->parent_path();
  if (project_folder.empty()) return std::unexpected(file_error_text("Invalid .uproject path"));

  // Only the last part of the repository path is kept, so both files lie directly in `Saved/Diff`.
  // For "Content/Hero.uasset" with revisions 3 and 7 the names are "qr-Rev-3-Hero.uasset" and
  // "qr-Rev-7-Hero.uasset". A path ending in a slash has no file name and gets the fallback.
  std::string name = path_text(fs::path(path).filename());
  if (name.empty()) name = "asset.uasset";
  const fs::path diff_folder = project_folder / "Saved" / "Diff";
  const std::string left_name = "qr-Rev-" + std::to_string(from_revision) + "-" + name;
  const std::string right_name = "qr-Rev-" + std::to_string(to_revision) + "-" + name;
  const fs::path left = diff_folder / left_name;
  const fs::path right = diff_folder / right_name;
  // `Saved/Diff` is made and opened from the workspace down, never through
  // a link (a copied or unpacked project may bring `Saved` as one), and the
  // revisions are received in that open folder: one swapped for a link
  // while a revision downloads takes nothing, nor the clearing of
  // leftovers, into the folder it names.
  auto folder = EntryFolder::open(session->root, left, FolderCreation::Create);
  if (!folder) return std::unexpected(file_error_text("Failed to create Saved/Diff: " + file_error(folder.error()).detail));
  // What a killed run was writing there goes first.
  remove_leftovers(folder->fd(), diff_folder, temporary_owner);
  // Done before the first download, so the folder is already noted when a run can first leave a
  // temporary in it.
  note_run_place(diff_folder);

  // Both revisions arrive completely before either is moved, so a failed download leaves the files
  // of an earlier diff under their final names untouched.
  auto older = receive_revision(session->client, session->repo_id, path, from_revision, *folder, left_name);
  if (!older) return std::unexpected(std::move(older.error()));
  auto newer = receive_revision(session->client, session->repo_id, path, to_revision, *folder, right_name);
  if (!newer) return std::unexpected(std::move(newer.error()));
  // Into `Saved/Diff` as it stands now, opened again: the editor is given
  // its paths, which must name these files.
  auto now = EntryFolder::open(session->root, left);
  if (!now) return std::unexpected(file_error_text(std::string(kWriteRevisionFailed) + file_error(now.error()).detail));
  // The older file goes first. If the second move fails, the first has already taken its final
  // name and stays there.
  for (const auto& [target, file] : {std::pair{&left_name, older->get()}, std::pair{&right_name, newer->get()}}) {
    // Both ends are named relative to open folders: the source to the one the download was written
    // in, the target to the one just opened. An existing file of the target name is replaced, so
    // repeating a diff works.
    if (::renameat(file->temporary().folder.fd(), file->temporary().name.c_str(), now->fd(), target->c_str()) != 0) {
      return std::unexpected(file_error_text(std::string(kWriteRevisionFailed) + file_error(errno).detail));
    }
    // Only after the move has succeeded: the temporary name no longer exists then, and the object
    // has to give it up.
    file->release();
  }
  // The editor takes the older file before the newer one. Its pid is not entered in the editor
  // table, so an open diff neither counts as the workspace's running editor nor blocks
  // `launch_unreal_editor`.
  const auto pid =
      unreal::spawn_process({.program = editor, .arguments = {uproject->native(), "-diff", left.native(), right.native()}});
  if (!pid) {
    return std::unexpected(internal_error("Failed to launch Unreal diff: " + unreal::system_error_text(pid.error())));
  }
  // The diff editor is the user's to close; it only must not stay a zombie.
  unreal::reap_in_background(*pid);
  return {};
}

Result<int> generate_project_files(state::SharedAppState& state, const UnrealTools& tools,
                                   platform::EventSink* events, const state::WorkspaceTarget& bound) {
  auto target = script_target(state, tools, bound);
  if (!target) return std::unexpected(std::move(target.error()));
  // On macOS the build script writes the project files; Linux has a script
  // of its own, which hands the same arguments on to the build tool.
  return run_script(state, tools, events, target->tools.generate_script,
                    {"-projectfiles", "-project=" + path_text(target->uproject), "-game", "-rocket", "-progress"},
                    target->root);
}

Result<int> compile_project(state::SharedAppState& state, const UnrealTools& tools, platform::EventSink* events,
                            const state::WorkspaceTarget& bound) {
  auto target = script_target(state, tools, bound);
  if (!target) return std::unexpected(std::move(target.error()));
  // The build target is the project's name with "Editor" added, so a project named "Game" builds
  // "GameEditor", always as Development for the host's platform. `-WaitMutex` makes the build tool
  // wait for another running instance instead of failing.
  return run_script(state, tools, events, target->tools.build_script,
                    {unreal::project_name_of(target->uproject) + "Editor", target->tools.platform, "Development",
                     path_text(target->uproject), "-WaitMutex"},
                    target->root);
}

Result<int> package_game(state::SharedAppState& state, const UnrealTools& tools, platform::EventSink* events,
                         const PackageRequest& request, const state::WorkspaceTarget& bound) {
  // Checked before anything is looked up, since the text becomes both a script argument and a
  // folder name below.
  if (std::find(kPackageConfigs.begin(), kPackageConfigs.end(), request.config) == kPackageConfigs.end()) {
    return std::unexpected(config_error("Invalid package configuration: '" + clipped_for_message(request.config) +
                                        "'. Must be DebugGame, Development, or Shipping."));
  }
  auto target = script_target(state, tools, bound);
  if (!target) return std::unexpected(std::move(target.error()));
  // The host's platform stands unless the request names another. An absent or blank one keeps it,
  // " Linux " is trimmed to "Linux", and a name outside the list is an error and does not fall
  // back.
  std::string platform = target->tools.platform;
  if (request.platform) {
    const std::string_view trimmed = trim_ascii(*request.platform);
    if (!trimmed.empty()) {
      if (std::find(kPackagePlatforms.begin(), kPackagePlatforms.end(), trimmed) == kPackagePlatforms.end()) {
        return std::unexpected(config_error("Unsupported platform: '" + clipped_for_message(trimmed) + "'"));
      }
      platform = trimmed;
    }
  }
  // `list_packaged_configs` looks in these same folders, such as "Packages/Shipping", so the two
  // must change together.
  const fs::path archive = target->root / "Packages" / request.config;
  // The command name has to come first, followed by its options. `-build` compiles as part of the
  // run, so no separate `compile_project` is needed, and `-noP4` keeps Perforce out of it.
  std::vector<std::string> arguments{"BuildCookRun",
                                     "-project=" + path_text(target->uproject),
                                     "-noP4",
                                     "-clientconfig=" + request.config,
                                     "-cook",
                                     "-stage",
                                     "-archive",
                                     "-package",
                                     "-build",
                                     "-archivedirectory=" + path_text(archive),
                                     "-platform=" + platform};
  if (request.pak) arguments.emplace_back("-pak");
  if (request.compressed) arguments.emplace_back("-compressed");
  if (request.clean) arguments.emplace_back("-clean");
  return run_script(state, tools, events, target->tools.uat_script, std::move(arguments), target->root);
}

Result<std::vector<std::string>> list_packaged_configs(state::SharedAppState& state,
                                                       const state::WorkspaceTarget& bound) {
  auto root = unreal_workspace_root(state, bound);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<std::string> configs;
  for (std::string_view config : kPackageConfigs) {
    // Listed when the folder can be read and holds anything at all.
    std::error_code ec;
    // With the error code, a folder that does not exist sets `ec` and does not throw, so a
    // configuration never packaged is simply left out. A default-made iterator is the end, which
    // an empty folder equals at once.
    fs::directory_iterator entries(*root / "Packages" / config, ec);
    if (!ec && entries != fs::directory_iterator()) configs.emplace_back(config);
  }
  return configs;
}

std::uint64_t cancel_build(state::SharedAppState& state) {
  // Shared pointers copied under the guard keep the counter and the channel alive after the state
  // is unlocked.
  std::shared_ptr<std::atomic<std::uint64_t>> running;
  std::shared_ptr<state::StopChannel> stop;
  {
    auto s = state.read();
    running = s->running_builds;
    stop = s->build_stop;
  }
  // Loaded once, so the decision to send and the number returned agree. With two scripts running,
  // one stop is sent and 2 is returned; that is the count before the stop, not the number that
  // have ended. With none running nothing is sent.
  const std::uint64_t count = running->load();
  if (count > 0) stop->send();
  return count;
}

}  // namespace quarvell::commands
