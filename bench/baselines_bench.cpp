// The workspace baselines at the sizes real workspaces reach.
//
// 1. The at-risk question (what a plain sync asks of each file it would
//    replace) over `--kept-files` files (10) of `--kept-gib` GiB (1) each,
//    sparse, all edited at their own size after the client wrote them, so
//    each one's content decides. The question is asked twice in a row: the
//    first reads every file, the second should not (goal: the second far
//    below the first). Each run starts from fresh baselines.
// 2. The baselines of `--files` files (1,000,000) with 160-byte paths, and
//    of a tenth of them: a listing's load of the store, and a sync-style
//    update (load, fold, save of the whole store with one file changed).
//    Time and peak resident memory above the start of each (goal: both
//    grow linearly, about 10x for 10x the files; every entry read back).
//
// min / median / max of `--runs` runs (5), with the load average.
//
//   bench_baselines [--runs N] [--dir PATH] [--files N] [--kept-files N] [--kept-gib G]
//
// The smoke run (bench_run.h): 2 kept files of 1 MiB, stores of 2,000 and
// 200 entries, one run.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/content_hash.h"
#include "files/file_list.h"
#include "files/snapshots.h"

namespace {

namespace fs = std::filesystem;
using quarvell::bench::Figure;
using quarvell::bench::MemoryRuns;

using quarvell::bench::fail;

std::size_t option(int argc, char** argv, const std::string& flag, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (argv[i] == flag) return std::stoul(argv[i + 1]);
  return fallback;
}

void set_mtime(const fs::path& file, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) fail("cannot set the time of " + file.string());
}

void write_byte(const fs::path& file, char byte) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, &byte, 1, 0) != 1) fail("cannot write " + file.string());
  ::close(fd);
}

void kept_files_bench(const fs::path& root, int runs, std::size_t count, std::uint64_t bytes) {
  fs::create_directories(root / ".quarvell");
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < count; ++k) {
    paths.push_back("Content/Kept" + std::to_string(k) + ".uasset");
    const fs::path file = root / paths.back();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(file, bytes);  // sparse
  }
  const auto hash = quarvell::content_hash_of_file(root / paths.front());
  if (!hash) fail("cannot hash the files");
  Figure first("at-risk question, first", runs, "s");
  Figure second("at-risk question, second", runs, "s");
  for (int run = 0; run < runs; ++run) {
    std::vector<quarvell::files::WrittenBaseline> written;
    for (const std::string& path : paths) {
      const fs::path file = root / path;
      write_byte(file, '\0');
      set_mtime(file, 1700000000);
      quarvell::files::WrittenBaseline baseline{path, 3, {}, *hash};
      if (::stat(file.c_str(), &baseline.status) != 0) fail("cannot stat " + file.string());
      written.push_back(std::move(baseline));
    }
    if (!quarvell::files::record_written_files(root, written)) fail("cannot record the baselines");
    for (const std::string& path : paths) {
      write_byte(root / path, 'x');  // the user's edit, at the same size
      set_mtime(root / path, 1700000100);
    }
    for (Figure* times : {&first, &second}) {
      const auto started = std::chrono::steady_clock::now();
      const auto risky = quarvell::files::paths_at_risk(root, "bench", paths);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (risky.size() != paths.size())
        times->missed(std::to_string(paths.size() - risky.size()) + " edited files were not found at risk");
      times->add(seconds);
    }
  }
  std::printf("at-risk question, %zu kept files of %.0f MiB: first %s, second %s\n", count,
              static_cast<double>(bytes) / (1 << 20), first.spread(2).c_str(), second.spread(2).c_str());
}

// A store of `count` entries with 160-byte paths, as a sync writes it.
void write_store(const fs::path& root, std::size_t count) {
  fs::create_directories(root / ".quarvell");
  std::ofstream out(root / ".quarvell/snapshots.json", std::ios::binary | std::ios::trunc);
  out << "{\"files\":{";
  const std::string folder = "Content/Maps/" + std::string(120, 'f') + "/";
  char name[40];  // room for any size_t, so the compiler sees no cut
  for (std::size_t k = 0; k < count; ++k) {
    std::snprintf(name, sizeof name, "Asset%08zu.uasset", k);  // 160 bytes with the folder
    if (k > 0) out << ',';
    out << '"' << folder << name
        << "\":{\"size\":1234567,\"mtime_ms\":1700000000123,\"revision\":4567,\"xxh64\":\"0123456789abcdef\","
           "\"ctime_ns\":1700000000123456789,\"inode\":"
        << 1000000 + k << '}';
  }
  out << "}}";
  if (!out) fail("cannot write the store");
}

void store_bench(const fs::path& dir, int runs, std::size_t count) {
  const fs::path root = dir / ("store-" + std::to_string(count));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "changed.txt") << "x";
  const std::string size = std::to_string(count) + " baselines";
  MemoryRuns listing(size + ", listing load", runs);
  MemoryRuns update(size + ", sync-style load and save", runs);
  for (int run = 0; run < runs; ++run) {
    write_store(root, count);
    ::malloc_trim(0);
    // A load that read back fewer entries than the store holds did less work.
    listing.measure([&] { return quarvell::files::load_snapshots(root).files.size(); },
                    [&](std::size_t read_back) {
                      return read_back == count ? std::string()
                                                : std::to_string(read_back) + " of " + std::to_string(count) +
                                                      " entries read back";
                    });
    ::malloc_trim(0);
    update.measure(
        [&] {
          struct stat written {};
          if (::stat((root / "changed.txt").c_str(), &written) != 0) fail("cannot read changed.txt");
          if (!quarvell::files::record_written_files(root, {{"changed.txt", 7, written, ""}}))
            fail("cannot record the baseline");
          return quarvell::files::fold_snapshot_journal(root);
        },
        [](const quarvell::Result<void>& folded) {
          return folded ? std::string() : "the fold failed: " + quarvell::error_message(folded.error());
        });
  }
  std::printf("%zu baselines (every one read back): listing load %s; sync-style load and save %s\n", count,
              listing.summary().c_str(), update.summary().c_str());
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = quarvell::bench::run_options(argc, argv, quarvell::bench::runs(5));
  const bool smoke = quarvell::bench::smoke();
  const std::size_t files = option(argc, argv, "--files", smoke ? 2'000 : 1'000'000);
  const std::size_t kept = option(argc, argv, "--kept-files", smoke ? 2 : 10);
  const std::uint64_t kept_bytes =
      smoke ? std::uint64_t{1} << 20 : std::uint64_t{option(argc, argv, "--kept-gib", 1)} << 30;
  const fs::path dir = options.dir / ("quarvell-baselines-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("load average before: %s\n", quarvell::bench::load_average().c_str());
  kept_files_bench(dir / "kept", options.runs, kept, kept_bytes);
  fs::remove_all(dir / "kept");
  store_bench(dir, options.runs, files / 10);
  store_bench(dir, options.runs, files);
  std::printf("load average after: %s\n", quarvell::bench::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
