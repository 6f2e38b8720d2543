// The runs of the client as the leftovers' records know them
// (core/leftovers.h), for tests: this process's records kept in a folder of
// the test's own, and runs that have ended, each a forked child that did its
// work (noted its places, made its files) and was killed.
//
//   testing::ScopedRunRecords records;
//   const std::string ended = testing::ended_run([&] {
//     note_run_place(folder);
//     testing::write_file(part_file_path(folder, "Hero.uasset"), "half");
//   });
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/leftovers.h"
#include "support/temp_dir.h"

namespace quarvell::testing {

// This process records its runs in a folder of its own while this lives,
// and nowhere after.
class ScopedRunRecords {
 public:
  ScopedRunRecords() { record_runs_in(folder()); }
  ~ScopedRunRecords() { record_runs_in(std::nullopt); }
  ScopedRunRecords(const ScopedRunRecords&) = delete;
  ScopedRunRecords& operator=(const ScopedRunRecords&) = delete;
  [[nodiscard]] std::filesystem::path folder() const { return dir_.path() / "runs"; }

 private:
  TempDir dir_{"quarvell-runs"};
};

// A process id that surely names no process now: a child's that has ended.
inline std::string ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::to_string(child);
}

// Runs `work` in a child process, a run of its own, which is then killed
// (SIGKILL, so nothing of it is cleaned up); the run's id once the child is
// gone. Empty when the child could not be made or said nothing.
inline std::string ended_run(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(pipe_fds[0]);
    work();
    const std::string id = run_id();
    if (::write(pipe_fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  std::string id;
  char buffer[64];
  for (ssize_t n = 0; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    id.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return id;
}

}  // namespace quarvell::testing
