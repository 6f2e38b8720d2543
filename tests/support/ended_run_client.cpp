// A run of the client for the tests of what a killed run leaves behind
// (support/run_records.h): it records its runs in RUNS, takes the steps it
// is given, writes its run id to standard output and is killed (SIGKILL,
// so nothing of it is cleaned up). A program started afresh rather than a
// fork of the test: a fork copies the locks the test's other threads held
// at that moment (the sanitizers' allocator among them), and a child that
// needs one of them waits for ever.
//
//   ended_run_client RUNS STEP...
//
//   folder PATH               makes the folder and those above it
//   note PATH                 note_run_place(PATH)
//   write PATH TEXT           writes TEXT there, its folders made; "{run}" in PATH
//                             is the run's id
//   part FOLDER NAME SEQ TEXT the same at part_file_path(FOLDER, NAME[, SEQ]);
//                             SEQ "-": none
//   incoming ROOT TEXT        opens the workspace's folder of downloads, writes
//                             TEXT at its first temporary name and leaves both
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/leftovers.h"
#include "streaming/incoming.h"

namespace {

namespace fs = std::filesystem;

// Makes the folders above it, as the tests' own writes do.
bool write(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string with_run(std::string text) {
  static constexpr std::string_view kRun = "{run}";
  for (std::size_t at = text.find(kRun); at != std::string::npos; at = text.find(kRun, at))
    text.replace(at, kRun.size(), quarvell::run_id());
  return text;
}

int usage(const char* why) {
  std::fprintf(stderr, "ended_run_client: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("usage: ended_run_client RUNS STEP...");
  if (args[0] != "-") record_runs_in(fs::path(args[0]));
  std::size_t at = 1;
  const auto take = [&](std::size_t n) { return at + n <= args.size(); };
  while (at < args.size()) {
    const std::string& step = args[at++];
    if (step == "folder" && take(1)) {
      std::error_code error;
      fs::create_directories(args[at++], error);
      if (error) return usage(("cannot make " + args[at - 1]).c_str());
    } else if (step == "note" && take(1)) {
      note_run_place(args[at++]);
    } else if (step == "write" && take(2)) {
      if (!write(with_run(args[at]), args[at + 1])) return usage(("cannot write " + args[at]).c_str());
      at += 2;
    } else if (step == "part" && take(4)) {
      const fs::path folder = args[at];
      const std::string& name = args[at + 1];
      const fs::path part = args[at + 2] == "-" ? part_file_path(folder, name)
                                                : part_file_path(folder, name, std::stoull(args[at + 2]));
      if (!write(part, args[at + 3])) return usage(("cannot write " + part.string()).c_str());
      at += 4;
    } else if (step == "incoming" && take(2)) {
      auto area = streaming::IncomingArea::open(args[at]);
      if (!area) return usage("no folder of downloads");
      if (!write((*area)->folder() / (*area)->temporary_for(0).name, args[at + 1]))
        return usage("cannot write in the folder of downloads");
      (void)area->release();  // the kill comes before the run could remove it
      at += 2;
    } else {
      return usage(("a step it does not know, or cut short: " + step).c_str());
    }
  }
  const std::string id = run_id();
  if (std::fwrite(id.data(), 1, id.size(), stdout) != id.size() || std::fflush(stdout) != 0) return 1;
  ::raise(SIGKILL);
  return 1;
}
