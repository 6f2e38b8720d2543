// The start after a build download into many folders. A run (a child
// process) downloads one file into each of N folders, each written through
// a temporary with its folder recorded first, as a build download does,
// and ends; the next start (release_ended_runs) then releases every place
// that run recorded. Rows for 2,000 folders and 200 (the baseline of the
// same run): min/median/max of the runs (5 unless --runs says) of the
// start, and of the download beside it, and the start's median against the
// baseline's.
//
//   bench_leftovers [--runs N] [--dir PATH]
//
// The smoke run (bench_run.h): 40 folders against 20, one run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/leftovers.h"
#include "core/replace_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarvell::bench::Figure;
using quarvell::bench::Stats;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Runs {
  Figure download, start;
  Runs(int folders, int runs)
      : download("download into " + std::to_string(folders) + " folders", runs, "s"),
        start("start after a download into " + std::to_string(folders) + " folders", runs, "s") {}
};

// One download into `folders` folders under `root` by a run that then
// ends, and the start after it.
void run_once(const fs::path& root, int folders, Runs& runs) {
  fs::remove_all(root);
  fs::create_directories(root / "settings");
  quarvell::record_runs_in(root / "settings" / "runs");
  const auto began = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    for (int i = 0; i < folders; ++i) {
      const fs::path folder = root / "Build" / "Windows" / ("Folder" + std::to_string(i));
      fs::create_directories(folder);
      if (!quarvell::replace_file(folder / "Game.pak", "build")) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) quarvell::bench::fail("the download failed");
  runs.download.add(seconds_since(began));

  const auto started = Clock::now();
  quarvell::release_ended_runs();
  const double start_seconds = seconds_since(started);
  // Only this process's own record may stay.
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(root / "settings" / "runs"))
    records += entry.path().extension() == ".run" ? 1 : 0;
  if (records != 0) runs.start.missed("the start left " + std::to_string(records) + " records of ended runs");
  runs.start.add(start_seconds);
  quarvell::record_runs_in(std::nullopt);
}

void print(int folders, const Runs& runs, double baseline) {
  const Stats start = runs.start.stats();
  const Stats download = runs.download.stats();
  std::printf("%7d %9.3f %9.3f %9.3f %7.1f   %8.3f %8.3f %8.3f\n", folders, start.min, start.median, start.max,
              start.median / baseline, download.min, download.median, download.max);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = quarvell::bench::run_options(argc, argv, quarvell::bench::runs(5));
  const bool smoke = quarvell::bench::smoke();
  const int few = smoke ? 20 : 200;
  const int many = smoke ? 40 : 2000;
  const fs::path root = options.dir / ("quarvell-leftovers-bench-" + std::to_string(::getpid()));
  std::printf("load %s\n", quarvell::bench::load_average().c_str());
  std::printf("seconds, min/median/max of %d runs\n", options.runs);
  std::printf("%7s %9s %9s %9s %7s   %8s %8s %8s\n", "folders", "start min", "median", "max", "ratio", "download",
              "median", "max");
  Runs small(few, options.runs);
  Runs large(many, options.runs);
  // Alternated, so that a change of load falls on both.
  for (int r = 0; r < options.runs; ++r) {
    run_once(root, few, small);
    run_once(root, many, large);
  }
  fs::remove_all(root);
  const double baseline = small.start.stats().median;
  print(few, small, baseline);
  print(many, large, baseline);
  std::printf("load %s\n", quarvell::bench::load_average().c_str());
  return 0;
}
