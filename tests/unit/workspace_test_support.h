// Fixtures of the workspace tests: a temporary workspace folder, and the
// capture of the log lines (log_capture.h).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "unit/log_capture.h"

namespace quarvell::testing {

class TempWorkspace {
 public:
  // With `state_folder`, the `.quarvell` folder exists as in an opened workspace.
  explicit TempWorkspace(bool state_folder = true) {
    if (state_folder) std::filesystem::create_directories(root() / ".quarvell");
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& relative) const { return root() / relative; }

  void write(const std::string& relative, const std::string& text) const { write_text(root() / relative, text); }
  std::string read(const std::string& relative) const { return read_text(root() / relative); }
  mode_t mode(const std::string& relative) const {
    struct stat st {};
    ::stat((root() / relative).c_str(), &st);
    return st.st_mode & 07777;
  }
  void chmod(const std::string& relative, mode_t mode) const { ::chmod((root() / relative).c_str(), mode); }

 private:
  TempDir dir_{"qr-ws"};
};

}  // namespace quarvell::testing
