// What a benchmark reports of its runs: min / median / max of a figure, and
// the machine's load while they ran; for the benchmarks that hold the
// client's memory to a goal, each run's peak above its start and its time.
//
//   const auto options = run_options(argc, argv);          // --runs N (5), --dir PATH
//   MemoryRuns runs;
//   for (int r = 0; r < options.runs; ++r) auto done = runs.measure([&] { return work(); });
//   std::printf("%s\n", runs.summary().c_str());           // "peak above start … MiB, … s"
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process_memory.h"

namespace quarvell::testing {

struct Stats {
  double min, median, max;
};

inline Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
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
    if (flag == "--runs") options.runs = std::stoi(argv[i + 1]);
    if (flag == "--dir") options.dir = argv[i + 1];
  }
  return options;
}

// The runs of a memory benchmark: each one's peak resident memory above
// what was resident when it began (MiB), and its seconds.
struct MemoryRuns {
  std::vector<double> peaks;
  std::vector<double> seconds;

  // Runs `run` once, measured; its result.
  template <class Run>
  auto measure(Run&& run) {
    reset_peak_resident();
    const std::uint64_t before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    auto result = run();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const std::uint64_t peak = peak_resident_bytes();
    peaks.push_back(mib(peak > before ? peak - before : 0));
    return result;
  }

  // The highest peak of all runs.
  [[nodiscard]] double worst_peak() const { return stats_of(peaks).max; }

  // "peak above start {min} / {median} / {max} MiB, {min} / {median} / {max} s"
  [[nodiscard]] std::string summary() const {
    const Stats p = stats_of(peaks);
    const Stats t = stats_of(seconds);
    char text[160];
    std::snprintf(text, sizeof text, "peak above start %.1f / %.1f / %.1f MiB, %.2f / %.2f / %.2f s", p.min, p.median,
                  p.max, t.min, t.median, t.max);
    return text;
  }
};

}  // namespace quarvell::testing
