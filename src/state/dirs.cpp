/*
 * Takes HOME and XDG_CONFIG_HOME into a UserDirs value once, then derives folders from that value
 * alone. The derived paths are only composed, neither created nor checked for existence.
 */
#include "state/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarvell::state {

namespace {

// Treats an empty variable as unset, so an empty HOME also falls through to the password database.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

UserDirs UserDirs::from_environment() {
  UserDirs dirs;
  if (auto home = env("HOME")) {
    dirs.home = std::filesystem::path(*home);
  } else {
    // getpwuid_r: start-up may run beside other threads.
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // A missing entry also returns 0, with `found` left null, hence both tests.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      // `pw_dir` points into `buffer`, so the path must copy it before this block ends.
      dirs.home = std::filesystem::path(found->pw_dir);
    }
  }
  if (auto xdg = env("XDG_CONFIG_HOME")) dirs.xdg_config_home = std::filesystem::path(*xdg);
  return dirs;
}

std::optional<std::filesystem::path> config_dir(const UserDirs& dirs) {
  // The XDG base-directory rules call a relative value invalid: it is
  // ignored.
  if (dirs.xdg_config_home && dirs.xdg_config_home->is_absolute()) return *dirs.xdg_config_home / kBundleName;
  if (dirs.home) return *dirs.home / ".config" / kBundleName;
  return std::nullopt;
}


std::filesystem::path default_repos_folder(const UserDirs& dirs) {
  if (dirs.home) return *dirs.home / "Quarvell";
  return std::filesystem::path("./repos");
}

}  // namespace quarvell::state
