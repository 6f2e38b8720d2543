#include "platform/gl_choice.h"

#include <cstdlib>
#include <system_error>

namespace quarvell::platform {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::vector<EnvironmentSetting> gl_off_settings(
    bool render_node, const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  if (render_node) return {};
  if (const auto keep = lookup(kKeepSoftwareGlVariable); keep && !keep->empty() && *keep != "0") return {};
  const std::vector<EnvironmentSetting> wanted = {
      // GTK opens no GLX display for its visuals.
      {"GDK_GL", "disable"},
      // WebKit draws without composited layers and shares its frames in
      // plain shared memory, so neither side needs GL to show them.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // WebKit looks for the render node through an EGL display unless it is
      // named; there is none, and without the DMA-BUF renderer nothing opens
      // the name given.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/no-render-node"},
  };
  std::vector<EnvironmentSetting> settings;
  for (const EnvironmentSetting& setting : wanted) {
    if (const auto own = lookup(setting.name); !own || own->empty()) settings.push_back(setting);
  }
  return settings;
}

bool turn_off_gl_without_gpu() {
  const auto settings = gl_off_settings(has_render_node("/dev/dri"), [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
  for (const EnvironmentSetting& setting : settings) ::setenv(setting.name.c_str(), setting.value.c_str(), 1);
  return !settings.empty();
}

}  // namespace quarvell::platform
