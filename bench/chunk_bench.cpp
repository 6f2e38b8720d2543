// Chunking throughput on one file that is in the page cache, beside
// `openssl dgst -sha256` of the same file in the same run (a plain digest
// is the floor: chunking reads the same bytes and digests every one).
//
//   bench_chunk [FILE]    default: a 1 GiB file of random bytes made in /tmp
//                         (8 MiB in the smoke run, bench_run.h, one run each)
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

double best_of(int runs, const auto& body) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    const auto t = Clock::now();
    body();
    best = std::min(best, seconds_since(t));
  }
  return best;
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
  const int runs = quarvell::bench::smoke() ? 1 : 3;
  const double openssl = best_of(runs, [&] { run_baseline(path); });
  std::size_t chunks = 0;
  const double one = best_of(runs, [&] { chunks = chunked(path); });
  const auto mbps = [&](double s) { return size / s / 1e6; };
  std::printf("file %.0f MB, %zu chunks, %u hardware threads\n", size / 1e6, chunks, std::thread::hardware_concurrency());
  std::printf("openssl dgst -sha256 : %7.0f MB/s\n", mbps(openssl));
  std::printf("chunk_file, 1 thread : %7.0f MB/s  ratio %.2f (goal >= 0.30)\n", mbps(one), openssl / one);
  // One file with its search and digests split over every hardware thread
  // (a check-in of fewer files than analysis threads), beside one thread.
  const unsigned threads = std::max(2U, std::thread::hardware_concurrency());
  quarvell::storage::ChunkBuffers buffers(2 * threads);
  const auto consume = [&](quarvell::storage::ChunkInfo, std::string bytes) {
    buffers.give(std::move(bytes));
    return true;
  };
  const double alone = best_of(runs, [&] { (void)chunked(path, consume, nullptr, &buffers); });
  const double split =
      best_of(runs, [&] { (void)chunked(path, consume, nullptr, &buffers, threads); });
  std::printf("chunk_file, %u threads: %7.0f MB/s  %.2f x one thread with the same buffers\n", threads, mbps(split),
              alone / split);
  if (made) fs::remove(path);
  return 0;
}
