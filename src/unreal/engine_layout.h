// Where an installed Unreal Engine keeps its tools, and where a project's
// editor build and the launcher's registry of engines live, for each host
// the client runs on. Every engine command takes its row as a value, so the
// same code (and the same tests) serve both hosts; the running client uses
// its own host's row and never names its work after another platform.
//
//   const EngineLayout& layout = host_engine_layout();
//   EngineToolPaths tools = engine_tool_paths(layout, engine_root);
//   // tools.build_script = <root>/Engine/Build/BatchFiles/Linux/Build.sh
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvell::unreal {

// The folder the launcher's Install.ini path is relative to.
enum class InstallIniBase {
  Home,       // the user's home folder
  XdgConfig,  // $XDG_CONFIG_HOME, else ~/.config
};

struct EngineLayout {
  std::string_view host;              // "macOS", "Linux": for log lines
  std::string_view platform;          // the host platform name the engine tools take
  std::string_view editor;            // below the engine root
  std::string_view build_script;      // compiles a target
  std::string_view generate_script;   // writes the project files
  std::string_view uat_script;        // cook, stage, package
  std::string_view project_binaries;  // below the project folder
  std::string_view modules_file;      // inside `project_binaries`
  std::string_view shared_library_extension;
  InstallIniBase install_ini_base;
  std::string_view install_ini;  // below `install_ini_base`
  // An installed version V lives in this text followed by V; empty: the
  // host has no default install folder.
  std::string_view default_install_prefix;
  // The folder a packaged game's own executable sits in: a path of a
  // packaged build holding it names a candidate.
  std::string_view packaged_executable;
};

inline constexpr EngineLayout kMacEngineLayout{
    .host = "macOS",
    .platform = "Mac",
    .editor = "Engine/Binaries/Mac/UnrealEditor",
    .build_script = "Engine/Build/BatchFiles/Mac/Build.sh",
    .generate_script = "Engine/Build/BatchFiles/Mac/Build.sh",
    .uat_script = "Engine/Build/BatchFiles/RunUAT.command",
    .project_binaries = "Binaries/Mac",
    .modules_file = "UnrealEditor.modules",
    .shared_library_extension = ".dylib",
    .install_ini_base = InstallIniBase::Home,
    .install_ini = "Library/Application Support/Epic/UnrealEngine/Install.ini",
    .default_install_prefix = "/Users/Shared/Epic Games/UE_",
    .packaged_executable = ".app/Contents/MacOS/",
};

inline constexpr EngineLayout kLinuxEngineLayout{
    .host = "Linux",
    .platform = "Linux",
    .editor = "Engine/Binaries/Linux/UnrealEditor",
    .build_script = "Engine/Build/BatchFiles/Linux/Build.sh",
    .generate_script = "Engine/Build/BatchFiles/Linux/GenerateProjectFiles.sh",
    .uat_script = "Engine/Build/BatchFiles/RunUAT.sh",
    .project_binaries = "Binaries/Linux",
    .modules_file = "UnrealEditor.modules",
    .shared_library_extension = ".so",
    .install_ini_base = InstallIniBase::XdgConfig,
    .install_ini = "Epic/UnrealEngine/Install.ini",
    .default_install_prefix = "",
    .packaged_executable = "/Binaries/Linux/",
};

// The row of the host this program was built for.
const EngineLayout& host_engine_layout();

// The tools of the engine at `root`, by joining paths only.
struct EngineToolPaths {
  std::filesystem::path editor;
  std::filesystem::path build_script;
  std::filesystem::path generate_script;
  std::filesystem::path uat_script;
  std::string platform;
};
EngineToolPaths engine_tool_paths(const EngineLayout& layout, const std::filesystem::path& root);

// The environment values the launcher's files are found by, read at each
// use (tests give their own).
struct HostEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
};
HostEnvironment process_environment();

// The launcher's Install.ini on this host; none without the folder it is
// relative to (no HOME).
std::optional<std::filesystem::path> install_ini_path(const EngineLayout& layout, const HostEnvironment& env);

// The default install folder of a version association; none on a host
// without one.
std::optional<std::filesystem::path> default_install_folder(const EngineLayout& layout, std::string_view version);

}  // namespace quarvell::unreal
