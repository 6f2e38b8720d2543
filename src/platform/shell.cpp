#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace quarvell::platform {

void exit_now(int status) { std::_Exit(status); }

std::string picker_start_folder(const std::optional<std::string>& wanted, const std::string& home) {
  if (!wanted || wanted->empty()) return home;
  std::error_code ec;
  for (std::filesystem::path folder(*wanted); folder.is_absolute(); folder = folder.parent_path()) {
    if (std::filesystem::is_directory(folder, ec)) return folder.string();
    if (folder == folder.parent_path()) break;
  }
  return home;
}

WindowSize picker_size(int area_width, int area_height) {
  constexpr int kWidth = 900;
  constexpr int kHeight = 620;
  constexpr int kMargin = 80;
  constexpr int kSmallest = 320;
  return {std::max(kSmallest, std::min(kWidth, area_width - kMargin)),
          std::max(kSmallest, std::min(kHeight, area_height - kMargin))};
}

std::optional<bool> prefers_dark(std::string_view theme) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  return std::nullopt;
}

// The lock file and the listening socket of the single-instance guard are
// close-on-exec, so the new image takes them over cleanly. WebKit's helper
// processes of the old image become orphans of the new image: they exit on
// their own when their pipes close, and the new image never waits for them.
namespace {
char** g_argv = nullptr;
// The program's path as it was at start. After an update has replaced the
// file there, "/proc/self/exe" still names the old program, so a restart
// starts the path instead.
std::string g_program;
}  // namespace

void remember_process_arguments(char** argv) {
  g_argv = argv;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) g_program = exe.string();
}

void restart_process() {
  char* fallback[] = {const_cast<char*>("quarvell"), nullptr};
  char** argv = g_argv != nullptr ? g_argv : fallback;
  if (!g_program.empty()) ::execv(g_program.c_str(), argv);
  ::execv("/proc/self/exe", argv);
  std::_Exit(1);
}

Result<std::filesystem::path> program_path() {
  if (!g_program.empty()) return std::filesystem::path(g_program);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(file_error(ec));
  return exe;
}

Result<std::filesystem::path> program_dir() {
  Result<std::filesystem::path> exe = program_path();
  if (!exe) return exe;
  return exe->parent_path();
}

Result<std::filesystem::path> program_resource_dir() {
  Result<std::filesystem::path> dir = program_dir();
  if (!dir) return dir;
  // Not the program's own folder: that holds this desktop program under the
  // same name `quarvell`, and linking it would put the window on the path.
  return *dir / "resources";
}

Result<void> open_with_system(const std::string& target) {
  // The opener returns at once for most targets; it is waited for (off the
  // caller's thread only by the caller's choice) so that "no application
  // for this kind of file" is reported instead of silently dropped.
  std::vector<char*> args{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(file_error(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(file_error(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(internal_error("no application could open " + target));
  }
  return {};
}

void deliver_call(const CallHandler& handler, PageCall call) {
  const Reply reply = call.reply;
  const std::string name = call.name;
  try {
    if (handler) {
      handler(std::move(call));
    } else {
      reply.reject("Command " + name + " not found");
    }
  } catch (const std::exception& failure) {
    reply.reject(failed_call_text(name, failure.what()));
  } catch (...) {
    reply.reject(failed_call_text(name, "unknown failure"));
  }
}

}  // namespace quarvell::platform
