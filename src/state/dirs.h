// Per-user folders of the client.
//
// The settings, the certificate pins and the local API manifest live in one
// per-user configuration folder. On Linux it is $XDG_CONFIG_HOME (or
// ~/.config when that is unset or not absolute) followed by the bundle name
// "com.quarvell.Quarvell"; local tools find the manifest through the same
// rule, so the name must not change.
//
// Nothing here reads the environment behind the caller's back: a `UserDirs`
// value carries the home folder and the XDG variable, taken once from the
// environment by `UserDirs::from_environment()`, and tests build their own.
//
//   const UserDirs dirs = UserDirs::from_environment();
//   if (auto dir = config_dir(dirs)) load_from(*dir / "config.toml");
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarvell::state {

inline constexpr std::string_view kBundleName = "com.quarvell.Quarvell";

struct UserDirs {
  std::optional<std::filesystem::path> home;             // none: the home folder is unknown
  std::optional<std::filesystem::path> xdg_config_home;  // only used when absolute

  // HOME when it is set and not empty, else the password database entry of
  // the real user id; XDG_CONFIG_HOME when set and not empty.
  static UserDirs from_environment();

  // A home folder alone (tests): configuration goes to `home`/.config.
  static UserDirs with_home(std::filesystem::path home) { return {std::move(home), std::nullopt}; }
};

// The per-user configuration folder, or none when the home folder cannot be
// determined (and no absolute XDG_CONFIG_HOME stands in for it).
std::optional<std::filesystem::path> config_dir(const UserDirs& dirs);

// "Quarvell" inside the home folder; "./repos" when the home is unknown.
std::filesystem::path default_repos_folder(const UserDirs& dirs);

}  // namespace quarvell::state
