#include "files/state_file.h"

#include <unistd.h>

#include "core/log.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/text.h"

namespace quarvell::files {

namespace fs = std::filesystem;

std::optional<std::string> read_state_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

spdlog::logger& files_log() { return target_logger("quarvell::files"); }

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace quarvell::files
