// Whether the desktop window sets up GL at all.
//
// GTK and WebKitGTK each open an EGL/GLX display in the program's own process
// at start (GTK to pick its visuals, WebKit to find the GPU's render node and
// to test its DMA-BUF renderer). On a host with no GPU render node
// (/dev/dri/renderD*) such a display can only be Mesa's software rasteriser,
// which maps LLVM and its driver — about 50 MB of the program's resident
// memory — for drawing the CPU already does without them. There, the window
// renders without GL: GTK's GL is off, WebKit paints the page on the CPU and
// hands it over in shared memory. WebGL, which the page does not use, is lost.
// With a render node nothing changes; QUARVELL_SOFTWARE_GL=1 keeps GL (the
// software one) on a host without.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvell::platform {

inline constexpr std::string_view kKeepSoftwareGlVariable = "QUARVELL_SOFTWARE_GL";

struct EnvironmentSetting {
  std::string name;
  std::string value;
  bool operator==(const EnvironmentSetting&) const = default;
};

// Whether `dri_dir` (normally /dev/dri) holds a GPU render node.
bool has_render_node(const std::filesystem::path& dri_dir);

// The variables that turn GL off for a host with or without a render node;
// `lookup` reads the environment. A variable the user has set (to a value that
// is not empty) is left as it is.
std::vector<EnvironmentSetting> gl_off_settings(
    bool render_node, const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Applies gl_off_settings for this host to the process environment, which the
// web process inherits; true when GL was turned off. It changes the
// environment, so it runs before any thread starts and before GTK starts.
bool turn_off_gl_without_gpu();

}  // namespace quarvell::platform
