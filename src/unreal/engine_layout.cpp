/*
 * Picks the engine layout at compile time and turns its relative entries into full paths. The
 * environment is passed in as a value, so the path functions depend on their arguments alone.
 */
#include "unreal/engine_layout.h"

#include <cstdlib>

namespace quarvell::unreal {
namespace fs = std::filesystem;

const EngineLayout& host_engine_layout() {
#if defined(__APPLE__)
  return kMacEngineLayout;
#else
  return kLinuxEngineLayout;
#endif
}

EngineToolPaths engine_tool_paths(const EngineLayout& layout, const fs::path& root) {
  return {root / layout.editor, root / layout.build_script, root / layout.generate_script, root / layout.uat_script,
          std::string(layout.platform)};
}

namespace {
std::optional<std::string> variable(const char* name) {
  // An unset variable gives none, a variable set to nothing gives empty text; the copy outlives
  // later changes to the environment.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace

HostEnvironment process_environment() { return {variable("HOME"), variable("XDG_CONFIG_HOME")}; }

std::optional<fs::path> install_ini_path(const EngineLayout& layout, const HostEnvironment& env) {
  switch (layout.install_ini_base) {
    case InstallIniBase::Home:
      if (!env.home) return std::nullopt;
      return fs::path(*env.home) / layout.install_ini;
    case InstallIniBase::XdgConfig:
      // The base directory rules: a relative or empty value is ignored.
      if (env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute())
        return fs::path(*env.xdg_config_home) / layout.install_ini;
      // Without a usable XDG value the folder is `.config` below the home folder, and without a
      // home there is no path.
      if (!env.home) return std::nullopt;
      return fs::path(*env.home) / ".config" / layout.install_ini;
  }
  return std::nullopt;
}

std::optional<fs::path> default_install_folder(const EngineLayout& layout, std::string_view version) {
  if (layout.default_install_prefix.empty()) return std::nullopt;
  // Joined as text, not as a path part: a prefix `/opt/UE_` and version `5.4` give `/opt/UE_5.4`.
  return fs::path(std::string(layout.default_install_prefix) + std::string(version));
}

}  // namespace quarvell::unreal
