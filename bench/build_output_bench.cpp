// Engine script output through the script runner: 200,000 lines of build
// log from a script, every line sent as a "ue-build-output" event to a sink
// that frames it the way the desktop shell does (the event frame, then the
// page's call around it as a JSON string) and writes it to /dev/null,
// beside `cat` of the same output to /dev/null in the same run.
//
//   bench_build_output [--lines N] [--runs N]
//
// Reports min/median/max wall time of each side, the ratio of the medians,
// the load of the machine, and the client's peak resident memory during the
// runner's runs: lines are forwarded as they arrive, never collected, so it
// stays far below the size of the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/process_memory.h"
#include "support/run_figures.h"
#include "unreal/build_runner.h"
#include "unreal/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarvell;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the desktop shell does with an event before handing it to the page.
class ShellFramingSink final : public platform::EventSink {
 public:
  ShellFramingSink() : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~ShellFramingSink() override { ::close(null_); }
  void emit(std::string_view event, std::string payload_json) override {
    std::string frame = "{\"event\":";
    append_json_string(frame, event);
    frame += ",\"payload\":";
    frame += payload_json;
    frame += '}';
    std::string script = "window.__QUARVELL_EVENT__ && window.__QUARVELL_EVENT__(";
    append_json_string(script, frame);
    script += ')';
    if (::write(null_, script.data(), script.size()) < 0) std::abort();
    events.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> events{0};

 private:
  int null_;
};

// A build log of `lines` lines: compiler-like lines of varying length.
fs::path make_log(const fs::path& dir, std::size_t lines) {
  const fs::path path = dir / "build.log";
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < lines; ++i) {
    out << "[" << (i + 1) << "/" << lines << "] Compile Module.Game" << (rng() % 97) << ".cpp";
    const std::size_t pad = rng() % 120;
    out << ' ' << std::string(pad, static_cast<char>('a' + rng() % 26));
    out << (i % 10 == 0 ? "\r\n" : "\n");
  }
  return path;
}

using testing::load_average;
using testing::Stats;
using testing::stats_of;

}  // namespace

int main(int argc, char** argv) {
  std::size_t lines = 200000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") lines = std::stoul(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("quarvell-bench-build-output-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = make_log(dir, lines);
  const fs::path script = dir / "Build.sh";
  std::ofstream(script) << "#!/bin/sh\nexec cat '" << log.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  const auto log_bytes = fs::file_size(log);

  std::vector<double> cat_times, runner_times;
  std::uint64_t peak = 0;
  const std::uint64_t resident_before = testing::resident_bytes();
  for (int k = 0; k < runs; ++k) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto t = Clock::now();
    auto pid = unreal::spawn_process({.program = script, .arguments = {}, .stdout_fd = null_fd});
    if (!pid || !unreal::wait_for_child(*pid)) return 1;
    cat_times.push_back(seconds_since(t));
    ::close(null_fd);

    ShellFramingSink sink;
    testing::reset_peak_resident();
    t = Clock::now();
    auto code = unreal::run_build_process({script, {}, dir}, &sink, nullptr);
    runner_times.push_back(seconds_since(t));
    peak = std::max(peak, testing::peak_resident_bytes());
    // Every line, plus the final record.
    if (!code || *code != 0 || sink.events.load() != lines + 1) {
      std::fprintf(stderr, "runner failed: %llu events\n", static_cast<unsigned long long>(sink.events.load()));
      return 1;
    }
  }
  fs::remove_all(dir);

  const Stats c = stats_of(cat_times);
  const Stats r = stats_of(runner_times);
  std::printf("build output: %zu lines, %.1f MiB, %d runs each, load %s\n", lines,
              static_cast<double>(log_bytes) / (1 << 20), runs, load_average().c_str());
  std::printf("  cat > /dev/null          min %.3f s  median %.3f s  max %.3f s\n", c.min, c.median, c.max);
  std::printf("  runner -> event sink     min %.3f s  median %.3f s  max %.3f s  (%.0f lines/s)\n", r.min, r.median,
              r.max, static_cast<double>(lines) / r.median);
  std::printf("  ratio runner/cat (median) %.1f\n", r.median / c.median);
  std::printf("  peak resident %.1f MiB (%.1f MiB before the runs; the output is %.1f MiB)\n",
              static_cast<double>(peak) / (1 << 20), static_cast<double>(resident_before) / (1 << 20),
              static_cast<double>(log_bytes) / (1 << 20));
  return 0;
}
