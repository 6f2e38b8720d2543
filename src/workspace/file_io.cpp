/*
 * Loads a small state file whole, within the caller's size limit, and passes its text on only once
 * checked as UTF-8.
 */
#include "workspace/file_io.h"

#include <unistd.h>

#include <atomic>

#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "records/repository_records.h"

namespace quarvell::workspace {

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_whole_file(path, max_bytes);
  if (!text) return std::unexpected(file_error(text.error()));
  if (!records::is_valid_utf8(*text)) {
    return std::unexpected(file_error_text("stream did not contain valid UTF-8"));
  }
  // Moves the string out, since the reader's result carries another error type than this one.
  return std::move(*text);
}


}  // namespace quarvell::workspace
