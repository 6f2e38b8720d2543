// The Unreal Engine commands of the open workspace: project and engine
// detection, the engine chosen by hand, the editor (launch, running check,
// compile check, asset diff), the engine scripts (project files, compile,
// packaging, stop) and the workspace folder in the file manager.
//
//   UnrealTools tools;                       // the host's layout and places
//   auto reply = detect_unreal_project(*handle, tools);   // JSON or "null"
//   auto code = compile_project(*handle, tools, events);  // the script's exit code
//
// Every command starts from the current workspace's folder
// (RepositoryNotFound "No repository open" without one) and copies what it
// needs out of the state before it touches files or starts processes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/event_sink.h"
#include "state/app_state.h"
#include "unreal/build_runner.h"
#include "unreal/engine_layout.h"

namespace quarvell::commands {

// What the engine commands take from the host; tests give their own.
struct UnrealTools {
  unreal::EngineLayout layout = unreal::host_engine_layout();
  unreal::HostEnvironment environment = unreal::process_environment();
  unreal::StopTimes stop_times{};
  // Shows a folder in the file manager (the desktop's opener).
  std::function<Result<void>(const std::string& folder)> open_folder{};
};

// The workspace folder of the current repository.
Result<std::filesystem::path> unreal_workspace_root(state::SharedAppState& state,
                                                    const state::WorkspaceTarget& bound = {});

// The project's `UnrealProjectInfo` as JSON, or "null" without a project;
// may record the engine that detection finds for the project's association.
Result<std::string> detect_unreal_project(state::SharedAppState& state, const UnrealTools& tools,
                                          const state::WorkspaceTarget& bound = {});
Result<void> set_unreal_engine_path(state::SharedAppState& state, const std::string& engine_path,
                                    const state::WorkspaceTarget& bound = {});

Result<void> launch_unreal_editor(state::SharedAppState& state, const UnrealTools& tools,
                                  const state::WorkspaceTarget& bound = {});
Result<bool> is_unreal_editor_running(state::SharedAppState& state, const state::WorkspaceTarget& bound = {});
Result<void> open_project_folder(state::SharedAppState& state, const UnrealTools& tools,
                                 const state::WorkspaceTarget& bound = {});
Result<bool> unreal_needs_compile(state::SharedAppState& state, const UnrealTools& tools,
                                  const state::WorkspaceTarget& bound = {});
Result<void> diff_uasset_in_unreal(state::SharedAppState& state, const UnrealTools& tools, const std::string& path,
                                   std::int32_t from_revision, std::int32_t to_revision,
                                   const state::WorkspaceTarget& bound = {});

Result<int> generate_project_files(state::SharedAppState& state, const UnrealTools& tools,
                                   platform::EventSink* events, const state::WorkspaceTarget& bound = {});
Result<int> compile_project(state::SharedAppState& state, const UnrealTools& tools, platform::EventSink* events,
                            const state::WorkspaceTarget& bound = {});

struct PackageRequest {
  std::string config;
  std::optional<std::string> platform;
  bool pak = false;
  bool compressed = false;
  bool clean = false;
};
Result<int> package_game(state::SharedAppState& state, const UnrealTools& tools, platform::EventSink* events,
                         const PackageRequest& request, const state::WorkspaceTarget& bound = {});

// The configurations a game may be packaged in, and so published.
inline constexpr std::array<std::string_view, 3> kPackageConfigs{"DebugGame", "Development", "Shipping"};

// The configurations of `Packages` in the workspace that hold anything, in
// the order of `kPackageConfigs`.
Result<std::vector<std::string>> list_packaged_configs(state::SharedAppState& state,
                                                       const state::WorkspaceTarget& bound = {});

// Asks every running script to stop; the number that were running.
std::uint64_t cancel_build(state::SharedAppState& state);

}  // namespace quarvell::commands
