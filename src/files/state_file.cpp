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

fs::path temporary_path(const fs::path& target, std::string_view suffix) {
  fs::path temporary = target;
  temporary += "." + std::to_string(::getpid()) + std::string(suffix);
  return temporary;
}

Result<void> replace_state_file(const fs::path& target, std::string_view suffix, std::string_view text) {
  if (auto folder = open_own_folder(target.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  return replace_file(target, temporary_path(target, suffix), text);
}

spdlog::logger& files_log() { return target_logger("quarvell::files"); }

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace quarvell::files
