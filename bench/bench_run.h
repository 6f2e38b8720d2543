// How a benchmark runs, in one place:
//
// - A step that fails ends it: `fail` names what failed and exits with
//   status 1, so that no figure of a failed run is printed and
//   scripts/bench.sh (or CTest) counts the benchmark as failed.
//
//     if (!done) quarvell::bench::fail("check-in: " + error_message(done.error()));
//
// - Its smoke run: with QUARVELL_BENCH_SMOKE set (and not "0") a benchmark
//   runs every step at tiny sizes in seconds, still checks each one, prints
//   its figures and judges none (a missed goal is not a failure there). CI
//   runs every benchmark so (CTest label "bench-smoke"), so that one that no
//   longer measures fails where it is built.
//
//     const std::uint64_t bytes = quarvell::bench::smoke() ? 4 << 20 : 2ULL << 30;
//
// - The programs it starts (the test double as a program, curl, restic, a
//   second copy of itself): `Program` starts one in a process group of its
//   own whose leader the kernel sends SIGTERM when this process ends,
//   however it ends (a failure, an uncaught exception, a signal, even
//   SIGKILL), so none outlives the benchmark holding its caller's output
//   open. A `Program` destroyed while its process runs stops the group and
//   waits for it. Programs are started from the main thread: the kernel
//   ties that signal to the thread that started them.
//
//     quarvell::bench::Program server({path, "--http"}, {.piped = STDOUT_FILENO});
//     read the ready line from server.output() ...
//     if (quarvell::bench::run({"curl", "--config", conf}) != 0) fail("curl failed");
#pragma once

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarvell::bench {

[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

// True in a smoke run (see above).
inline bool smoke() {
  const char* value = std::getenv("QUARVELL_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// A benchmark's count of runs (or rounds): `full`, or one in a smoke run.
inline int runs(int full) { return smoke() ? 1 : full; }

// Where a started program's descriptors lead.
struct ProgramOutput {
  // A descriptor of the program (1, 2, 3...) that is the write end of a
  // pipe whose read end `Program::output()` gives; none: no pipe.
  std::optional<int> piped{};
  // Its standard output and error go to /dev/null (else they are this
  // process's, except the piped one).
  bool quiet_stdout = false;
  bool quiet_stderr = false;
  std::optional<std::filesystem::path> cwd{};
};

class Program {
 public:
  // Starts `args` (the program first: a path, or a name looked for on
  // PATH). A program that cannot be started ends the benchmark.
  explicit Program(std::vector<std::string> args, ProgramOutput how = {}) {
    if (args.empty()) fail("no program to start");
    if (::syscall(SYS_gettid) != ::getpid()) fail("programs are started from the main thread: " + args[0]);
    const std::string path = resolve(args[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (how.piped && ::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail("/dev/null: " + std::string(std::strerror(errno)));
    const std::string cwd = how.cwd ? how.cwd->string() : std::string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
      // Only calls safe after a fork of a process with threads from here on.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the benchmark ended already
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (how.quiet_stdout) ::dup2(null_fd, STDOUT_FILENO);
      if (how.quiet_stderr) ::dup2(null_fd, STDERR_FILENO);
      int last = STDERR_FILENO;
      if (how.piped) {
        ::dup2(pipe_fds[1], *how.piped);
        last = std::max(last, *how.piped);
      }
      // Nothing else of the benchmark's (a forked double's keep-alive pipe) stays open in it.
      ::syscall(SYS_close_range, static_cast<unsigned>(last + 1), ~0U, 0U);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(path.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(null_fd);
    pid_ = pid;
    if (how.piped) {
      ::close(pipe_fds[1]);
      output_ = pipe_fds[0];
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) stop();
  }

  // The read end of the piped descriptor (-1: none).
  [[nodiscard]] int output() const { return output_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Everything the piped descriptor gives until the program closes it.
  std::string read_all() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // One line of the piped descriptor (without its end).
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Waits for the program to end: its exit status, or -1 when a signal ended it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same with the rusage of the program.
  int wait(struct rusage& usage) {
    int status = 0;
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends its group SIGTERM and waits for it, SIGKILL after 10 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  static std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    fail("cannot find " + name + " on the PATH");
  }

  pid_t pid_ = -1;
  int output_ = -1;
};

// Runs `args` to its end (see Program): its exit status, -1 when a signal ended it.
inline int run(std::vector<std::string> args, ProgramOutput how = {}) {
  return Program(std::move(args), std::move(how)).wait();
}

}  // namespace quarvell::bench
