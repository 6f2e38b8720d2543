// What a benchmark reports of its runs: min / median / max of a figure, and
// the machine's load while they ran.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace quarvell::testing
