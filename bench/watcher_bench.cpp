// Starting a watch on a large workspace tree: how long the calling thread
// is held (the page's command thread), and how long until a change in the
// last folder of the tree is reported, both against a plain walk of the
// same tree in the same run. The smoke run (bench_run.h): 200 folders, two
// rounds.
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
  if (n == 0) std::abort();
  return took;
}

}  // namespace

int main() {
  const int folders = quarvell::bench::smoke() ? 200 : 5000;
  const fs::path root = fs::temp_directory_path() / ("quarvell-watch-bench-" + std::to_string(::getpid()));
  fs::path last;
  make_tree(root, folders, last);
  const std::string target = (last / "f.uasset").string();

  std::vector<double> walks;
  std::vector<double> starts;
  std::vector<double> covered;
  for (int round = 0; round < (quarvell::bench::smoke() ? 2 : 5); ++round) {
    walks.push_back(plain_walk(root));
    std::atomic<bool> seen{false};
    const auto begin = Clock::now();
    auto stream = quarvell::platform::FsEvents::watch(root, [&](quarvell::platform::FsMessage m) {
      if (std::find(m.paths.begin(), m.paths.end(), target) != m.paths.end()) seen = true;
    });
    starts.push_back(ms(Clock::now() - begin));
    if (!stream) quarvell::bench::fail("cannot watch " + root.string());
    // A watch that never reports the write is a failure, not a figure.
    while (!seen) {
      if (Clock::now() - begin > std::chrono::seconds(60)) quarvell::bench::fail("the write was never reported");
      std::ofstream(target) << "y";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    covered.push_back(ms(Clock::now() - begin));
  }
  fs::remove_all(root);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double walk = median(walks);
  std::printf("watch start on %d folders: plain walk %.2f ms\n", folders, walk);
  std::printf("  calling thread held %.3f ms (%.4fx the walk)\n", median(starts), median(starts) / walk);
  std::printf("  last folder covered after %.2f ms (%.2fx the walk)\n", median(covered), median(covered) / walk);
  return 0;
}
