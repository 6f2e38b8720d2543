// Engine script output through the script runner: 200,000 lines of build
// log from a script, the lines sent in batches as "ue-build-output" events to
// a sink that frames each the way the desktop shell does (the event frame,
// then the page's call around it as a JSON string) and writes it to
// /dev/null, beside `cat` of the same output to /dev/null in the same run;
// then a script that prints 512 MiB without a line end, the same two ways.
// Every line is accounted for: sent, or counted as dropped by a batch that
// filled up within one interval.
//
//   bench_build_output [--lines N] [--runs N] [--long-line-mib N]
//   (the smoke run, bench_run.h: 2,000 lines and a line of 2 MiB, one run)
//
// Reports min/median/max wall time of each side, the ratio of the medians,
// the load of the machine, the events and records sent, and the client's
// peak resident memory during the runner's runs: a batch holds at most its
// bound of lines, and a line without an end goes in pieces, so it stays far
// below the size of the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/text.h"
#include "support/process_memory.h"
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
    // {"lines":[{"stream":…,"data":…},…],"dropped":N}: a quote inside a
    // line's text is escaped, so each record starts with {"stream":.
    std::uint64_t count = 0;
    for (auto at = payload_json.find("{\"stream\":"); at != std::string::npos;
         at = payload_json.find("{\"stream\":", at + 1))
      ++count;
    records.fetch_add(count, std::memory_order_relaxed);
    const auto tail = payload_json.rfind("\"dropped\":");
    if (tail != std::string::npos)
      dropped.fetch_add(std::strtoull(payload_json.c_str() + tail + 10, nullptr, 10), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> dropped{0};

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

using bench::fail;
using bench::Figure;
using bench::load_average;
using bench::Stats;

// Runs `script` `runs` times with its output to /dev/null and as many
// times through the runner: the wall times of each side, the events and
// records of the last run and the runner's peak resident memory. A run that
// failed, or whose records sent and dropped are not `records`, ends the
// benchmark.
struct SideBySide {
  Figure cat_times, runner_times;
  std::uint64_t peak = 0;
  std::uint64_t events = 0, sent = 0, dropped = 0;
  SideBySide(const std::string& what, int runs)
      : cat_times(what + ", cat > /dev/null", runs, "s"), runner_times(what + ", runner -> event sink", runs, "s") {}
};
void run_both(const fs::path& script, const fs::path& dir, std::uint64_t records, SideBySide& out) {
  for (int k = 0; k < out.cat_times.asked(); ++k) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) fail("cannot open /dev/null");
    auto t = Clock::now();
    auto pid = unreal::spawn_process({.program = script, .arguments = {}, .stdout_fd = null_fd});
    if (!pid) fail("cannot start " + script.string() + ": " + std::strerror(pid.error()));
    const auto waited = unreal::wait_for_child(*pid);
    if (!waited || unreal::exit_code_of(*waited) != 0) fail("the script alone failed: " + script.string());
    out.cat_times.add(seconds_since(t));
    ::close(null_fd);

    ShellFramingSink sink;
    bench::reset_peak_resident();
    t = Clock::now();
    auto code = unreal::run_build_process({script, {}, dir}, &sink, nullptr);
    const double runner_seconds = seconds_since(t);
    out.peak = std::max(out.peak, bench::peak_resident_bytes());
    if (!code || *code != 0 || sink.records.load() + sink.dropped.load() != records)
      fail("the runner failed: " + std::to_string(sink.records.load()) + " records sent, " +
           std::to_string(sink.dropped.load()) + " dropped, of " + std::to_string(records));
    out.runner_times.add(runner_seconds);
    out.events = sink.events.load();
    out.sent = sink.records.load();
    out.dropped = sink.dropped.load();
  }
}

void report(const SideBySide& sides, double output_mib, std::uint64_t resident_before, double units,
            const char* unit) {
  const Stats c = sides.cat_times.stats();
  const Stats r = sides.runner_times.stats();
  std::printf("  cat > /dev/null          min %.3f s  median %.3f s  max %.3f s\n", c.min, c.median, c.max);
  std::printf("  runner -> event sink     min %.3f s  median %.3f s  max %.3f s  (%.0f %s/s)\n", r.min, r.median,
              r.max, units / r.median, unit);
  std::printf("  ratio runner/cat (median) %.1f\n", r.median / c.median);
  std::printf("  last run: %llu events, %llu records sent, %llu dropped within an interval\n",
              static_cast<unsigned long long>(sides.events), static_cast<unsigned long long>(sides.sent),
              static_cast<unsigned long long>(sides.dropped));
  std::printf("  peak resident %.1f MiB (%.1f MiB before the runs; the output is %.1f MiB)\n",
              static_cast<double>(sides.peak) / (1 << 20), static_cast<double>(resident_before) / (1 << 20),
              output_mib);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lines = quarvell::bench::smoke() ? 2000 : 200000;
  int runs = quarvell::bench::runs(5);
  std::uint64_t long_line_mib = quarvell::bench::smoke() ? 2 : 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") lines = std::stoul(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    else if (flag == "--long-line-mib") long_line_mib = std::stoull(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("quarvell-bench-build-output-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = make_log(dir, lines);
  const fs::path script = dir / "Build.sh";
  std::ofstream(script) << "#!/bin/sh\nexec cat '" << log.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  const auto log_bytes = fs::file_size(log);

  const std::uint64_t resident_before = bench::resident_bytes();
  SideBySide many("build output", runs);
  // Every line, plus the final record.
  run_both(script, dir, lines + 1, many);
  std::printf("build output: %zu lines, %.1f MiB, %d runs each, load %s\n", lines,
              static_cast<double>(log_bytes) / (1 << 20), runs, load_average().c_str());
  report(many, static_cast<double>(log_bytes) / (1 << 20), resident_before, static_cast<double>(lines), "lines");

  const fs::path endless = dir / "OneLine.sh";
  std::ofstream(endless) << "#!/bin/sh\nhead -c " << (long_line_mib << 20) << " /dev/zero | tr '\\000' x\n";
  ::chmod(endless.c_str(), 0755);
  SideBySide one("one line without a line end", runs);
  // The pieces of the line, plus the final record.
  run_both(endless, dir, ((long_line_mib << 20) + unreal::kMaxLineBytes - 1) / unreal::kMaxLineBytes + 1, one);
  std::printf("one line without a line end: %llu MiB, %d runs each, load %s\n",
              static_cast<unsigned long long>(long_line_mib), runs, load_average().c_str());
  report(one, static_cast<double>(long_line_mib), resident_before, static_cast<double>(long_line_mib), "MiB");
  fs::remove_all(dir);
  return 0;
}
