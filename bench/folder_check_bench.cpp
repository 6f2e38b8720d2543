// The folder test at a workspace's open. The usual open, of the folder at
// the path its binding file and the client's records name, looks at no
// other place; the others ask one other place about a mark made for the
// question: the same folder by a link, a copy whose original holds the
// workspace, and a folder moved from a place that holds nothing now. Rows:
// microseconds per check, min/median/max of the runs (5 unless --runs
// says), each run the mean of 1,000 checks, and its median against the
// usual open's (the same run).
//
//   bench_folder_check [--runs N] [--dir PATH]
//
// The smoke run (bench_run.h): runs of 20 checks.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "workspace/workspace_config.h"

namespace {

namespace fs = std::filesystem;
namespace ws = quarvell::workspace;
using Clock = std::chrono::steady_clock;
using quarvell::bench::fail;
using quarvell::bench::Figure;

const int kChecks = quarvell::bench::smoke() ? 20 : 1000;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workspace folder whose binding file names the workspace "w".
fs::path workspace_at(const fs::path& root) {
  write(ws::config_path(root), "[repository]\nid = \"1\"\nname = \"g\"\nserver_url = \"https://s\"\n"
                               "[workspace]\nid = \"w\"\n");
  return root;
}

ws::WorkspaceConfig values_of(const fs::path& root) {
  return ws::read_workspace_config(*ws::read_config_tree(ws::config_path(root)));
}

struct Row {
  const char* name;
  fs::path root;                 // the folder opened
  ws::WorkspaceConfig values;    // its binding file
  std::vector<fs::path> known;   // where the client last knew the workspace
  ws::FolderVerdict expected;
  Figure micros;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = quarvell::bench::run_options(argc, argv, quarvell::bench::runs(5));
  const fs::path scratch = options.dir / ("quarvell-folder-check-bench-" + std::to_string(::getpid()));
  fs::remove_all(scratch);

  const fs::path own = workspace_at(scratch / "own");
  if (auto ok = ws::set_workspace_folder(ws::config_path(own), *ws::folder_to_record(own)); !ok)
    fail("cannot record the folder of " + own.string());
  fs::create_directory_symlink(own, scratch / "link");
  const fs::path copy = scratch / "copy";
  fs::copy(own, copy, fs::copy_options::recursive);
  const fs::path moved = scratch / "moved";
  fs::copy(own, moved, fs::copy_options::recursive);
  const fs::path gone = scratch / "gone";
  if (auto ok = ws::set_workspace_folder(ws::config_path(moved), {ws::folder_to_record(own)->identity, gone}); !ok)
    fail("cannot record the folder of " + moved.string());
  // Recorded through the link, opened by its own path.
  ws::WorkspaceConfig by_link = values_of(own);
  by_link.folder_path = scratch / "link";

  std::vector<Row> rows{
      {"usual open", own, values_of(own), {own}, ws::FolderVerdict::Recorded, {"usual open", options.runs, "us"}},
      {"by a link", own, by_link, {own}, ws::FolderVerdict::Record, {"by a link", options.runs, "us"}},
      {"a copy", copy, values_of(copy), {own}, ws::FolderVerdict::Copy, {"a copy", options.runs, "us"}},
      {"moved", moved, values_of(moved), {gone}, ws::FolderVerdict::Record, {"moved", options.runs, "us"}},
  };
  std::printf("load %s\n", quarvell::bench::load_average().c_str());
  std::printf("microseconds per check, min/median/max of %d runs of %d checks\n", options.runs, kChecks);
  // Alternated, so that a change of load falls on every row.
  for (int r = 0; r < options.runs; ++r) {
    for (Row& row : rows) {
      const auto began = Clock::now();
      for (int i = 0; i < kChecks; ++i) {
        const auto check = ws::check_workspace_folder(row.root, row.values, row.known);
        if (!check || check->verdict != row.expected) row.micros.missed("not the expected verdict");
      }
      row.micros.add(std::chrono::duration<double, std::micro>(Clock::now() - began).count() / kChecks);
    }
  }
  fs::remove_all(scratch);
  const double baseline = rows.front().micros.stats().median;
  std::printf("%-12s %9s %9s %9s %7s\n", "open", "min", "median", "max", "ratio");
  for (const Row& row : rows) {
    const auto s = row.micros.stats();
    std::printf("%-12s %9.1f %9.1f %9.1f %7.1f\n", row.name, s.min, s.median, s.max, s.median / baseline);
  }
  std::printf("load %s\n", quarvell::bench::load_average().c_str());
  return 0;
}
