/*
 * Builds an argument list, descriptor actions and signal settings for posix_spawn, starts the
 * child, and collects its wait status. A pid that spawn_process returns needs one wait, through
 * wait_for_child when the caller wants the status or reap_in_background when nobody does.
 * exit_code_of then reduces a raw status to one number.
 */
#include "unreal/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quarvell::unreal {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

std::expected<pid_t, int> spawn_process(const SpawnRequest& request) {
  std::vector<std::string> texts;
  texts.reserve(request.arguments.size() + 1);
  texts.push_back(request.program.native());
  texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
  // `argv` points into the strings of `texts`, so `texts` must be complete before the first
  // pointer is taken and must outlive the spawn call.
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);

  // The child runs these actions in the order they are added, so both dup2 calls must come before
  // the closing of descriptors from 3 up, which would close their sources.
  if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
  if (request.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
  // Whatever some library opened without close-on-exec stays behind too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (request.working_folder) posix_spawn_file_actions_addchdir_np(&actions, request.working_folder->c_str());

  // Ignored signals and the signal mask survive an exec, so both are reset; each attribute takes
  // effect only when its flag is set.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  if (request.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  const int rc = request.search_path
                     ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                     : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so `errno` is not consulted.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Exit statuses lie in 0 to 255, so -1 cannot be mistaken for one.
int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::expected<int, int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_for_child(pid); }).detach();
}

}  // namespace quarvell::unreal
