// Fixtures of the workspace tests: a temporary workspace folder and a
// capture of the log lines.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace quarvell::testing {

class TempWorkspace {
 public:
  // With `state_folder`, the `.quarvell` folder exists as in an opened workspace.
  explicit TempWorkspace(bool state_folder = true) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qr-ws-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    if (state_folder) std::filesystem::create_directories(root_ / ".quarvell");
  }
  ~TempWorkspace() {
    std::error_code ec;
    // Read-only files and folders are removable by their owner; make sure.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                          std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  mode_t mode(const std::string& relative) const {
    struct stat st {};
    ::stat((root_ / relative).c_str(), &st);
    return st.st_mode & 07777;
  }
  void chmod(const std::string& relative, mode_t mode) const { ::chmod((root_ / relative).c_str(), mode); }

 private:
  std::filesystem::path root_;
};

// Captures the log lines written while it lives ("level text" per line).
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto logger =
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  bool has(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quarvell::testing
