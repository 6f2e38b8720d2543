// Chunking throughput on one file that is in the page cache, beside
// `openssl dgst -sha256` of the same file in the same run (a plain digest
// is the floor: chunking reads the same bytes and digests every one).
//
//   bench_chunk [FILE]    default: a 1 GiB file of random bytes made in /tmp
//                         (8 MiB in the smoke run, bench_run.h, one run each)
//
// min / median / max of 5 runs of each (speeds of each run's time, ratios
// of each run's pair).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "storage/chunk_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fs::path make_file(std::uint64_t size) {
  const fs::path path = fs::temp_directory_path() / ("quarvell-bench-chunk-" + std::to_string(::getpid()));
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

// The baseline's digest of `path`; a failed one ends the benchmark.
void run_baseline(const fs::path& path) {
  if (quarvell::bench::run({"openssl", "dgst", "-sha256", path.string()}, {.quiet_stdout = true}) != 0)
    quarvell::bench::fail("failed: openssl dgst -sha256 " + path.string());
}

// The chunks of `path` through `chunk_file(path, more...)`; a failed read
// ends the benchmark.
std::size_t chunked(const fs::path& path, auto&&... more) {
  auto chunks = quarvell::storage::chunk_file(path, more...);
  if (!chunks) quarvell::bench::fail("chunk_file: " + chunks.error().message());
  return chunks->size();
}

// The seconds of one run of `body`.
double timed(const auto& body) {
  const auto t = Clock::now();
  body();
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  bool made = false;
  fs::path path;
  if (argc > 1) {
    path = argv[1];
  } else {
    path = make_file(quarvell::bench::smoke() ? std::uint64_t{8} << 20 : std::uint64_t{1} << 30);
    made = true;
  }
  const double size = static_cast<double>(fs::file_size(path));
  // Warm the page cache and both code paths once.
  run_baseline(path);
  (void)chunked(path);
  const int runs = quarvell::bench::runs(5);
  using quarvell::bench::Figure;
  Figure openssl("openssl dgst -sha256", runs, "MB/s"), one("chunk_file, 1 thread", runs, "MB/s"),
      one_ratio("chunk_file, 1 thread / openssl", runs);
  const auto mbps = [&](double s) { return size / s / 1e6; };
  std::size_t chunks = 0;
  for (int r = 0; r < runs; ++r) {
    const double digest_s = timed([&] { run_baseline(path); });
    const double chunk_s = timed([&] { chunks = chunked(path); });
    openssl.add(mbps(digest_s));
    one.add(mbps(chunk_s));
    one_ratio.add(digest_s / chunk_s);
  }
  std::printf("file %.0f MB, %zu chunks, %u hardware threads, %d runs (min / median / max), load %s\n", size / 1e6,
              chunks, std::thread::hardware_concurrency(), runs, quarvell::bench::load_average().c_str());
  std::printf("openssl dgst -sha256 : %s\n", openssl.spread(0).c_str());
  std::printf("chunk_file, 1 thread : %s  speed ratio to openssl %s (goal >= 0.30)\n", one.spread(0).c_str(),
              one_ratio.spread(2).c_str());
  // One file with its search and digests split over every hardware thread
  // (a check-in of fewer files than analysis threads), beside one thread.
  const unsigned threads = std::max(2U, std::thread::hardware_concurrency());
  quarvell::storage::ChunkBuffers buffers(2 * threads);
  const auto consume = [&](quarvell::storage::ChunkInfo, std::string bytes) {
    buffers.give(std::move(bytes));
    return true;
  };
  Figure split("chunk_file, split", runs, "MB/s"), split_ratio("split / one thread with the same buffers", runs, "x");
  for (int r = 0; r < runs; ++r) {
    std::size_t alone_chunks = 0;
    std::size_t split_chunks = 0;
    const double alone_s = timed([&] { alone_chunks = chunked(path, consume, nullptr, &buffers); });
    const double split_s = timed([&] { split_chunks = chunked(path, consume, nullptr, &buffers, threads); });
    if (alone_chunks != chunks || split_chunks != chunks)
      quarvell::bench::fail("the chunks of one file differ between runs: " + std::to_string(chunks) + ", " +
                            std::to_string(alone_chunks) + ", " + std::to_string(split_chunks));
    split.add(mbps(split_s));
    split_ratio.add(alone_s / split_s);
  }
  std::printf("chunk_file, %u threads: %s  %s one thread with the same buffers\n", threads, split.spread(0).c_str(),
              split_ratio.spread(2).c_str());
  if (made) fs::remove(path);
  return 0;
}
