// The one value the desktop shell is built from: the product's identity, the
// main window, the page's content security policy, the plug-in settings and
// the default window icon. A constant of the release, built once at start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarvell::app {

inline constexpr std::string_view kProductName = "Quarvell";
inline constexpr std::string_view kVersion = "1.6.86";
inline constexpr std::string_view kIdentifier = "com.quarvell.desktop";
inline constexpr std::string_view kPackageDescription = "Quarvell Desktop Client";
inline constexpr std::string_view kProgramPackageName = "quarvell-desktop";

// The policy of every HTML page the shell serves, before the script hashes
// are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' https: http://localhost:* http://127.0.0.1:* http://ipc.localhost; font-src 'self' data:";

// What the shell's open operation accepts.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

inline constexpr std::string_view kDevUrl = "http://localhost:5173/";

struct MainWindow {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quarvell";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

inline constexpr int kIconSize = 512;

struct AppContext {
  std::string product_name;
  SemanticVersion version;
  std::string version_text;
  std::string identifier;
  MainWindow window;
  std::string csp;  // with the script hashes added to "script-src"
  UpdaterSettings updater;
  bool shell_open_enabled = true;
  std::span<const std::uint8_t> icon_rgba;  // kIconSize x kIconSize, static data
};

// `csp` with each of `script_hashes` added to its "script-src" directive.
std::string policy_with_script_hashes(std::string_view csp, std::span<const std::string_view> script_hashes);

// The context of this release, with the embedded front end's script hashes.
Result<AppContext> build_app_context(std::span<const std::string_view> script_hashes);

// The default window icon, RGBA rows (computed once, then kept).
std::span<const std::uint8_t> default_window_icon();

}  // namespace quarvell::app
