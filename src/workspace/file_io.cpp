#include "workspace/file_io.h"

#include <unistd.h>

#include <atomic>

#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "records/repository_records.h"

namespace quarvell::workspace {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(file_error(text.error()));
  if (!records::is_valid_utf8(*text)) {
    return std::unexpected(file_error_text("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

Result<void> replace_whole_file(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
  if (auto folder = open_own_folder(target.parent_path(), FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return replace_file(target, temporary, contents, ReplaceOptions{.mode = mode, .exact = false});
}

}  // namespace quarvell::workspace
