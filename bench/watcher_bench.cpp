// Starting a watch on a large workspace tree: how long the calling thread
// is held (the page's command thread), and how long until a change in the
// last folder of the tree is reported, both against a plain walk of the
// same tree in the same run: min / median / max of five rounds. The smoke
// run (bench_run.h): 200 folders, two rounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "platform/fs_events.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `folders` folders, ten per level, each holding one file.
fs::path make_tree(const fs::path& root, int folders, fs::path& last) {
  std::vector<fs::path> open{root};
  int made = 0;
  for (std::size_t at = 0; made < folders; ++at) {
    for (int i = 0; i < 10 && made < folders; ++i, ++made) {
      last = open[at] / ("d" + std::to_string(i));
      fs::create_directories(last);
      std::ofstream(last / "f.uasset") << "x";
      open.push_back(last);
    }
  }
  return root;
}

double plain_walk(const fs::path& root) {
  const auto start = Clock::now();
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    n += it->is_directory() ? 1 : 0;
  }
  const double took = ms(Clock::now() - start);
  if (n == 0) quarvell::bench::fail("the plain walk found no folder in " + root.string());
  return took;
}

}  // namespace

int main() {
  const int folders = quarvell::bench::smoke() ? 200 : 5000;
  const fs::path root = fs::temp_directory_path() / ("quarvell-watch-bench-" + std::to_string(::getpid()));
  fs::path last;
  make_tree(root, folders, last);
  const std::string target = (last / "f.uasset").string();

  const int rounds = quarvell::bench::smoke() ? 2 : 5;
  quarvell::bench::Figure walks("plain walk", rounds, "ms");
  quarvell::bench::Figure starts("calling thread held", rounds, "ms");
  quarvell::bench::Figure covered("last folder covered after", rounds, "ms");
  quarvell::bench::Figure held_ratio("held / walk, each round", rounds, "x");
  quarvell::bench::Figure covered_ratio("covered / walk, each round", rounds, "x");
  for (int round = 0; round < rounds; ++round) {
    const double walk = plain_walk(root);
    walks.add(walk);
    std::atomic<bool> seen{false};
    const auto begin = Clock::now();
    auto stream = quarvell::platform::FsEvents::watch(root, [&](quarvell::platform::FsMessage m) {
      if (std::find(m.paths.begin(), m.paths.end(), target) != m.paths.end()) seen = true;
    });
    const double held = ms(Clock::now() - begin);
    if (!stream) quarvell::bench::fail("cannot watch " + root.string());
    starts.add(held);
    held_ratio.add(held / walk);
    // A watch that never reports the write is a failure, not a figure.
    while (!seen) {
      if (Clock::now() - begin > std::chrono::seconds(60)) quarvell::bench::fail("the write was never reported");
      std::ofstream(target) << "y";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seen_after = ms(Clock::now() - begin);
    covered.add(seen_after);
    covered_ratio.add(seen_after / walk);
  }
  fs::remove_all(root);

  std::printf("watch start on %d folders, %d rounds, min / median / max; load %s\n", folders, rounds,
              quarvell::bench::load_average().c_str());
  std::printf("  plain walk                 %s\n", walks.spread(2).c_str());
  std::printf("  calling thread held        %s (%s the walk)\n", starts.spread(3).c_str(),
              held_ratio.spread(4).c_str());
  std::printf("  last folder covered after  %s (%s the walk)\n", covered.spread(2).c_str(),
              covered_ratio.spread(2).c_str());
  return 0;
}
