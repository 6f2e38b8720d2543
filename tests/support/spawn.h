// Another program started by a test (a client process it kills part-way,
// or runs beside its own commands): started afresh with posix_spawn, never
// a fork of the test, whose other threads' locks a fork would copy held.
//
//   const pid_t pid = testing::spawn_program({FILES_CLIENT, base_url, token});
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quarvell::testing {

// Starts the program at `args[0]` with `args` and this process's
// environment, its standard output sent to `output` when one is given;
// its id, or -1 when it could not be started.
inline pid_t spawn_program(std::vector<std::string> args, int output = -1) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  pid_t pid = -1;
  const bool started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

}  // namespace quarvell::testing
