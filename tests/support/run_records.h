// The runs of the client as the leftovers' records know them
// (core/leftovers.h), for tests: this process's records kept in a folder of
// the test's own, and runs that have ended, each a client process of its
// own that did its steps (noted its places, made its files) and was killed.
//
//   testing::ScopedRunRecords records;
//   const std::string ended =
//       testing::ended_run(testing::RunSteps().note(folder).part(folder, "Hero.uasset", "half"));
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/leftovers.h"
#include "support/spawn.h"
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

// What an ended run did before the kill, in order, as its own program
// (ended_run_client) takes the steps.
class RunSteps {
 public:
  // Makes the folder and those above it.
  RunSteps& folder(const std::filesystem::path& path) { return add({"folder", path.string()}); }
  // note_run_place(place).
  RunSteps& note(const std::filesystem::path& place) { return add({"note", place.string()}); }
  // Writes `text` at `path`, where "{run}" stands for the run's id.
  RunSteps& write(const std::filesystem::path& path, const std::string& text) {
    return add({"write", path.string(), text});
  }
  // Writes `text` at part_file_path(folder, name[, sequence]).
  RunSteps& part(const std::filesystem::path& folder, const std::string& name, const std::string& text,
                 std::optional<std::uint64_t> sequence = std::nullopt) {
    return add({"part", folder.string(), name, sequence ? std::to_string(*sequence) : "-", text});
  }
  // Opens the folder of downloads of the workspace at `root` and writes
  // `text` at its first temporary name; the kill leaves both.
  RunSteps& incoming(const std::filesystem::path& root, const std::string& text) {
    return add({"incoming", root.string(), text});
  }
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }

 private:
  RunSteps& add(std::initializer_list<std::string> step) {
    args_.insert(args_.end(), step);
    return *this;
  }
  std::vector<std::string> args_;
};

// Runs `steps` in a run of the client of its own, recording its runs where
// this process does, which is then killed (SIGKILL, so nothing of it is
// cleaned up); the run's id once it is gone. Empty when it could not be
// started, or said nothing.
inline std::string ended_run(const RunSteps& steps) {
  const std::optional<std::filesystem::path> runs = runs_recorded_in();
  std::vector<std::string> text = {ENDED_RUN_CLIENT, runs ? runs->string() : "-"};
  text.insert(text.end(), steps.args().begin(), steps.args().end());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t child = spawn_program(std::move(text), pipe_fds[1]);
  const bool started = child > 0;
  ::close(pipe_fds[1]);
  std::string id;
  char buffer[64];
  for (ssize_t n = 0; started && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    id.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (started && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? id : std::string();
}

}  // namespace quarvell::testing
