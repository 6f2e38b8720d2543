// How a benchmark runs, in one place:
//
// - A step that fails ends it: `fail` names what failed and exits with
//   status 1, so that no figure of a failed run is printed and
//   scripts/bench.sh (or CTest) counts the benchmark as failed.
//
//     if (!done) quarvell::bench::fail("check-in: " + error_message(done.error()));
//
// - Its figures: a `Figure` is one quantity it reports over its runs (a
//   command's time, a ratio of two times of one run, a peak of memory),
//   asked for a count of runs and given each run's value. It gives min /
//   median / max only once every run asked for was given a finite value;
//   a run that was not measured whole (an answer that never came, a program
//   that ended before it was read) is `missed`, which ends the benchmark
//   naming it. So no figure is printed from fewer runs than it was asked
//   for, and none is left out of min / median / max.
//
//     Figure took("list_files", options.runs, "ms");
//     for (int r = 0; r < options.runs; ++r) took.add(timed_ms(list));
//     if (!answer) took.missed("no answer within 30 s");
//     std::printf("list_files %s\n", took.spread(1).c_str());   // "12.1 / 12.5 / 13.0 ms"
//
//   With QUARVELL_BENCH_MISS=N set, the N-th run given to any figure of the
//   benchmark is taken as missed: a benchmark made to miss a run this way
//   must fail (its smoke run too), which shows its figures go through here.
//
// - Its smoke run: with QUARVELL_BENCH_SMOKE set (and not "0") a benchmark
//   runs every step at tiny sizes in seconds, still checks each one (every
//   run of every figure measured whole), prints its figures and judges none
//   (a missed goal is not a failure there). CI runs every benchmark so
//   (CTest label "bench-smoke"), so that one that no longer measures fails
//   where it is built.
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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_memory.h"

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

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) fail("cannot read the load average in /proc/loadavg");
  return one + " " + five + " " + fifteen;
}

inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A benchmark's `--runs N` (`runs` unless given) and `--dir PATH` (where
// its scratch files go; the system's temporary folder unless given).
struct RunOptions {
  int runs = 5;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
};

inline RunOptions run_options(int argc, char** argv, int runs = 5) {
  RunOptions options;
  options.runs = runs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") options.dir = argv[i + 1];
  }
  if (options.runs < 1) fail("--runs must be at least 1");
  return options;
}

struct Stats {
  double min, median, max;
};

// One quantity a benchmark reports over its runs (see above).
class Figure {
 public:
  Figure(std::string what, int asked, std::string unit = {})
      : what_(std::move(what)), unit_(std::move(unit)), asked_(asked) {
    if (asked_ < 1) fail(what_ + ": asked for " + std::to_string(asked_) + " runs; a figure needs at least one");
  }

  // The value of the next run, measured whole. One that is not a number
  // (a mark that was never set, a division by nothing) was not measured.
  void add(double value) {
    const int run = static_cast<int>(values_.size()) + 1;
    if (run > asked_)
      fail(what_ + ": run " + std::to_string(run) + " given, but only " + std::to_string(asked_) + " were asked for");
    if (made_to_miss()) missed("made to miss by QUARVELL_BENCH_MISS");
    if (!std::isfinite(value)) missed("its value is not a number (" + std::to_string(value) + ")");
    values_.push_back(value);
  }

  // The next run was not measured whole: the benchmark ends, naming it.
  [[noreturn]] void missed(const std::string& why) const {
    fail(what_ + ": run " + std::to_string(values_.size() + 1) + " of " + std::to_string(asked_) +
         " not measured: " + why);
  }

  // Every run's value, in order; the benchmark ends unless every run asked
  // for was measured.
  [[nodiscard]] const std::vector<double>& values() const {
    if (static_cast<int>(values_.size()) != asked_)
      fail(what_ + ": " + std::to_string(values_.size()) + " of " + std::to_string(asked_) +
           " runs measured; no figure is given from fewer runs than asked for");
    return values_;
  }

  [[nodiscard]] Stats stats() const {
    std::vector<double> v = values();
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
  }

  // "min / median / max unit", `decimals` digits each.
  [[nodiscard]] std::string spread(int decimals = 2) const {
    const Stats s = stats();
    char text[192];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f%s%s", decimals, s.min, decimals, s.median, decimals, s.max,
                  unit_.empty() ? "" : " ", unit_.c_str());
    return text;
  }

  // The value of the run given last (to print each run as it ends).
  [[nodiscard]] double last() const {
    if (values_.empty()) fail(what_ + ": no run measured yet");
    return values_.back();
  }

  [[nodiscard]] int asked() const { return asked_; }
  [[nodiscard]] const std::string& what() const { return what_; }

 private:
  // True for the run QUARVELL_BENCH_MISS names, counted over every figure.
  static bool made_to_miss() {
    static const long miss = [] {
      const char* value = std::getenv("QUARVELL_BENCH_MISS");
      return value != nullptr ? std::atol(value) : 0L;
    }();
    static long given = 0;
    return miss > 0 && ++given == miss;
  }

  std::string what_;
  std::string unit_;
  int asked_;
  std::vector<double> values_;
};

// This process's resident memory and its peak (VmRSS, VmHWM), in bytes; a
// benchmark that cannot read them ends (a 0 would pass for a figure).
inline std::uint64_t resident_bytes() {
  const std::uint64_t bytes = testing::resident_bytes();
  if (bytes == 0) fail("cannot read the resident memory (VmRSS in /proc/self/status)");
  return bytes;
}
inline std::uint64_t peak_resident_bytes() {
  const std::uint64_t bytes = testing::peak_resident_bytes();
  if (bytes == 0) fail("cannot read the peak resident memory (VmHWM in /proc/self/status)");
  return bytes;
}
// Starts a new peak of resident memory, so that the next reading is the
// peak of what ran in between; one that cannot be started ends the
// benchmark (the reading would be the peak of its whole life).
inline void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  if (!clear) fail("cannot start a new peak of resident memory (/proc/self/clear_refs)");
}

// The runs of a memory benchmark: each one's peak resident memory above
// what was resident when it began (MiB), and its seconds. Each run's result
// is judged before its figures count: `whole(result)` says why the run did
// not do its work whole (empty: it did), and such a run ends the benchmark.
//
//   MemoryRuns runs("install", options.runs);
//   for (int r = 0; r < options.runs; ++r)
//     runs.measure([&] { return work(); }, [](const auto& done) { return done ? "" : "failed"; });
//   std::printf("%s\n", runs.summary().c_str());   // "peak above start … MiB, … s"
class MemoryRuns {
 public:
  MemoryRuns(const std::string& what, int asked)
      : peaks_(what + ", peak above start", asked, "MiB"), seconds_(what + ", time", asked, "s") {}

  // Runs `run` once, measured; its result.
  template <class Run, class Whole>
  auto measure(Run&& run, Whole&& whole) {
    reset_peak_resident();
    const std::uint64_t before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    auto result = run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t peak = peak_resident_bytes();
    if (const std::string why = whole(std::as_const(result)); !why.empty()) peaks_.missed(why);
    seconds_.add(seconds);
    peaks_.add(mib(peak > before ? peak - before : 0));
    return result;
  }

  // The highest peak of all runs.
  [[nodiscard]] double worst_peak() const { return peaks_.stats().max; }

  // "peak above start {min} / {median} / {max} MiB, {min} / {median} / {max} s"
  [[nodiscard]] std::string summary() const {
    return "peak above start " + peaks_.spread(1) + ", " + seconds_.spread(2);
  }

 private:
  Figure peaks_;
  Figure seconds_;
};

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
