// Starting the engine's programs as child processes of the client.
//
// Every child starts with only the descriptors it is given (0, 1, 2): the
// pipes of other runs, sockets and files of the client never leak into it,
// so a build's readers see the end of their pipes when its processes end.
// The child gets the default action of every signal and an empty signal
// mask, whatever the client changed for itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarvell::unreal {

struct SpawnRequest {
  std::filesystem::path program;  // run as given (not searched) unless `search_path`
  std::vector<std::string> arguments;  // after the program's own name
  std::optional<std::filesystem::path> working_folder{};
  int stdout_fd = -1;  // -1: inherited
  int stderr_fd = -1;  // -1: inherited
  bool own_process_group = false;  // a new group whose id is the child's pid
  bool search_path = false;
};

// The child's pid, or the system's error number.
std::expected<pid_t, int> spawn_process(const SpawnRequest& request);

// The exit code of a status from waitpid: the process's exit status, or -1
// when a signal ended it.
int exit_code_of(int wait_status);

// Waits for `pid` (only that child) without a time limit, retrying on
// EINTR; the status or the error number.
std::expected<int, int> wait_for_child(pid_t pid);

// Waits for a child nobody else waits for on a thread of its own, so that it
// leaves no zombie when it ends.
void reap_in_background(pid_t pid);

// The system's text for an error number.
std::string system_error_text(int error_number);

}  // namespace quarvell::unreal
