// What runs once the event loop is up: the background tasks, the link that
// puts the command-line program on the user's path, and the tray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::app {

inline constexpr std::string_view kProfileComment = "# Added by Quarvell so the `quarvell` CLI is on PATH";
inline constexpr std::string_view kProfileExport = "export PATH=\"$HOME/.local/bin:$PATH\"";

bool points_to_local_bin(std::string_view text);

// `text` with the PATH lines appended (a line feed first when it does not end
// with one), or none when it already mentions ".local/bin".
std::optional<std::string> profile_with_path_lines(std::string_view text);

// Links `home`/.local/bin/quarvell to `resource_dir`/quarvell (made
// executable) and then adds the PATH lines to `home`/.zprofile. Without that
// program (the Linux build ships none) it says so once and does nothing;
// every failure is logged as a warning and stops the step; `home` none skips it.
void link_cli_program(const Result<std::filesystem::path>& resource_dir,
                      const std::optional<std::filesystem::path>& home);

// HOME when set, non-empty and valid text.
std::optional<std::filesystem::path> home_from_environment();

}  // namespace quarvell::app
