// Ignore-rule matching per path as the "**/" forms of the rules grow. Each
// row compiles 25 lines "d0/**/d1/**/.../dK/**/qN*q" (K forms per line)
// through the ignore-file reader and asks about 500 paths that pass through
// those folders (a few match, most fail late), so every form is tried. The
// default rules over the same paths are the baseline of the same run. The
// rows "braces" give each line's first folder two alternatives (two walks);
// the rows "automaton" give it nine, more than are walked one by one, so
// the glob runs as the automaton. Prints min/median/max of 5 runs of the
// time per path (all 25 rules), and its ratio to the baseline's median.
// The smoke run (bench_run.h): rows of 1 and 4 forms, each path asked once.
//
//   bench_ignore
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_run.h"
#include "ignore/ignore_rules.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarvell::ignore::IgnoreRules;

constexpr int kLines = 25;
constexpr int kPaths = 500;
constexpr int kDepth = 32;

std::vector<std::string> make_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) {
    std::string path;
    for (int d = 0; d < kDepth; ++d) path += "d" + std::to_string(d) + "/s" + std::to_string(i % 7) + "/";
    // One in ten names matches its line's ending; the rest share its start.
    path += i % 10 == 0 ? "q" + std::to_string(i % kLines) + "_x.q" : "q" + std::to_string(i % kLines) + "_x.uasset";
    paths.push_back(std::move(path));
  }
  return paths;
}

// The first folder of each line with `alternatives` - 1 others beside it.
std::string rules_text(int forms, int alternatives) {
  std::string first = "d0";
  for (int k = 1; k < alternatives; ++k) first += ",e" + std::to_string(k);
  if (alternatives > 1) first = "{" + first + "}";
  std::string text;
  for (int n = 0; n < kLines; ++n) {
    std::string line;
    for (int d = 0; d < forms; ++d) line += (d == 0 ? first : "d" + std::to_string(d)) + "/**/";
    text += line + "q" + std::to_string(n) + "*q\n";
  }
  return text;
}

struct Row {
  quarvell::bench::Stats ns;
  std::size_t ignored = 0;
};

// Nanoseconds per path, over 5 runs (each asks about every path enough
// times to last a few milliseconds).
Row measure(const std::string& what, const IgnoreRules& rules, const std::vector<std::string>& paths) {
  quarvell::bench::Figure runs(what, quarvell::bench::runs(5), "ns");
  Row row;
  for (int run = 0; run < runs.asked(); ++run) {
    const int repeats = quarvell::bench::smoke() ? 1 : 20;
    std::size_t ignored = 0;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
      for (const std::string& path : paths) ignored += quarvell::ignore::is_ignored(rules, path) ? 1 : 0;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    runs.add(ns / (repeats * static_cast<double>(paths.size())));
    row.ignored = ignored / static_cast<std::size_t>(repeats);
  }
  row.ns = runs.stats();
  return row;
}

void print(const char* name, int forms, const Row& row, double baseline) {
  std::printf("%-10s %6d %10.0f %10.0f %10.0f %8.2f %8zu\n", name, forms, row.ns.min, row.ns.median, row.ns.max,
              row.ns.median / baseline, row.ignored);
}

}  // namespace

int main() {
  const std::vector<std::string> paths = make_paths();
  std::printf("%d paths of %d folders, %d rule lines; ns per path (min/median/max of %d runs), load %s\n", kPaths,
              2 * kDepth, kLines, quarvell::bench::runs(5), quarvell::bench::load_average().c_str());
  std::printf("%-10s %6s %10s %10s %10s %8s %8s\n", "rules", "**/", "min", "median", "max", "ratio", "ignored");
  const IgnoreRules defaults{quarvell::ignore::compile_ignore_text(quarvell::ignore::kDefaultIgnoreText), {}};
  const Row base = measure("default rules", defaults, paths);
  print("default", 0, base, base.ns.median);
  for (const auto& [name, alternatives] : {std::pair{"walk", 1}, std::pair{"braces", 2}, std::pair{"automaton", 9}}) {
    const std::vector<int> all_forms =
        quarvell::bench::smoke() ? std::vector<int>{1, 4} : std::vector<int>{1, 2, 4, 8, 16, 24};
    for (const int forms : all_forms) {
      const IgnoreRules rules{quarvell::ignore::compile_ignore_text(rules_text(forms, alternatives)), {}};
      print(name, forms, measure(std::string(name) + ", " + std::to_string(forms) + " forms", rules, paths),
            base.ns.median);
    }
  }
  return 0;
}
