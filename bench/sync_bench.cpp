// Full sync of a 2 GiB repository (2,000 files of mixed sizes) from the test
// double over loopback TLS, side by side with curl fetching the same content
// URLs (`curl --parallel --parallel-max 16`, the same "X-Accept-Compression:
// zstd" header) from the same double in the same run. The double runs in a
// process of its own, so the memory figure is the client's alone.
//
//   bench_sync [--rounds N] [--dir PATH] [--only client|curl]
//
// min / median / max of `--rounds` rounds (5), each the client's sync and
// curl's in turn. Goals: at least 0.8 of curl's throughput (the median of
// each round's ratio); the client's peak resident memory under 300 MB. A
// last run syncs one 3 GiB file, to show that memory does not grow with the
// size of a file. The smoke run (bench_run.h): 100 files of 8 MiB in all and
// a file of 8 MiB, one round.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "api/url.h"
#include "commands/sync.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "support/bench_client.h"
#include "support/forked_server.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;

const bool kSmoke = quarvell::bench::smoke();
const std::size_t kFiles = kSmoke ? 100 : 2000;
const std::uint64_t kTotalBytes = kSmoke ? std::uint64_t{8} << 20 : std::uint64_t{2} << 30;
constexpr double kThroughputGoal = 0.8;
constexpr std::uint64_t kMemoryGoal = 300ULL << 20;
const std::uint64_t kHugeFileBytes = kSmoke ? std::uint64_t{8} << 20 : std::uint64_t{3} << 30;

struct ChildServer {
  quarvell::testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0;
  std::int64_t huge_repo = 0;  // one file of kHugeFileBytes
  std::vector<std::string> paths;
};

// 75 % small assets, 22 % medium, 3 % large maps; the medium and large
// ones are scaled so that the whole is exactly kTotalBytes.
std::vector<std::uint64_t> file_sizes() {
  std::mt19937_64 random(2024);
  std::vector<std::uint64_t> sizes(kFiles);
  std::uint64_t small_total = 0;
  std::uint64_t rest_total = 0;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::uint64_t r = random();
    if (i % 100 < 75) {
      sizes[i] = 1024 + r % (64U * 1024U);
      small_total += sizes[i];
    } else if (i % 100 < 97) {
      sizes[i] = (256U * 1024U) + r % (4U * 1024U * 1024U);
      rest_total += sizes[i];
    } else {
      sizes[i] = (8U * 1024U * 1024U) + r % (40U * 1024U * 1024U);
      rest_total += sizes[i];
    }
  }
  const double factor = static_cast<double>(kTotalBytes - small_total) / static_cast<double>(rest_total);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i % 100 >= 75) sizes[i] = static_cast<std::uint64_t>(static_cast<double>(sizes[i]) * factor);
    sum += sizes[i];
  }
  sizes[kFiles - 1] += kTotalBytes - sum;  // the last one is a large map
  return sizes;
}

std::string path_of(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Content/Folder%02zu/Asset%05zu.uasset", i % 40, i);
  return name;
}

// Forks before this process starts any thread of its own.
ChildServer start_child_server() {
  ChildServer child;
  child.process = quarvell::testing::fork_server(4, [](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "bench", .password = "pw"});
    const auto repo = state.add_repository("bench", std::nullopt);
    const auto sizes = file_sizes();
    for (std::size_t i = 0; i < kFiles; ++i) state.put_generated_file(repo, path_of(i), 1000 + i, sizes[i]);
    // Compressed before any timing: the double then only sends bytes, and
    // the two sides measure the client and curl rather than its zstd.
    state.prepare_zstd_bodies(repo);
    const auto huge = state.add_repository("huge", std::nullopt);
    state.put_generated_file(huge, "Content/Maps/Huge.umap", 77, kHugeFileBytes);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " +
           state.mint_token(user, std::nullopt) + " " + std::to_string(repo) + " " +
           std::to_string(huge);
  });
  std::istringstream in(child.process.reply);
  in >> child.port >> child.fingerprint >> child.token >> child.repo >> child.huge_repo;
  for (std::size_t i = 0; i < kFiles; ++i) child.paths.push_back(path_of(i));
  return child;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Tree {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().string().find("/.quarvell") != std::string::npos) continue;
    ++tree.files;
    tree.bytes += entry.file_size();
  }
  return tree;
}

using quarvell::bench::fail;
using quarvell::bench::Figure;

// One full sync into an empty workspace: the seconds it took; one that did
// not bring every file ends the benchmark.
double client_round(const ChildServer& child, const std::shared_ptr<api::HttpEngine>& engine, const fs::path& root,
                    std::int64_t repo_id, std::size_t files) {
  fs::create_directories(root / ".quarvell");
  state::SharedAppState shared(quarvell::testing::bench_client_state(child.port, child.token, engine, repo_id, root));

  const auto start = std::chrono::steady_clock::now();
  auto result = commands::sync_files(shared, nullptr, std::nullopt, std::nullopt);
  const double seconds = seconds_since(start);
  if (!result) fail("the client's sync failed: " + error_message(result.error()));
  if (result->downloaded != files)
    fail("the client's sync brought " + std::to_string(result->downloaded) + " of " + std::to_string(files) + " files");
  return seconds;
}

double curl_round(const ChildServer& child, const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  const int status = quarvell::testing::curl_fetch(child.port, child.token, child.repo, root, child.paths);
  const double seconds = seconds_since(start);
  if (status != 0) fail("curl failed with status " + std::to_string(status));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quarvell::bench::runs(5);
  fs::path dir = fs::temp_directory_path();
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--only") only = argv[i + 1];
  }
  if (!only.empty() && only != "client" && only != "curl") fail("--only takes client or curl");
  const bool client_side = only.empty() || only == "client";
  const bool curl_side = only.empty() || only == "curl";
  ChildServer child = start_child_server();
  if (child.port == 0) fail("the test double did not start");
  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", child.fingerprint);
  auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();

  const fs::path work = dir / ("quarvell-sync-bench-" + std::to_string(::getpid()));
  Figure client_s("client sync", rounds, "s");
  Figure curl_s("curl fetch", rounds, "s");
  Figure ratio("throughput client / curl, each round", rounds);
  for (int round = 0; round < rounds; ++round) {
    double turn_s[2] = {0, 0};
    // Alternate who goes first, so neither always meets a warm cache.
    for (int turn = 0; turn < 2; ++turn) {
      const bool client_turn = (round + turn) % 2 == 0;
      if (!(client_turn ? client_side : curl_side)) continue;
      const fs::path root = work / (client_turn ? "client" : "curl");
      const double seconds = client_turn ? client_round(child, engine, root, child.repo, kFiles) : curl_round(child, root);
      // curl keeps the zstd frames as they came; the client decodes them.
      const Tree tree = tree_of(root);
      if (tree.files != kFiles || (client_turn && tree.bytes != kTotalBytes))
        fail(std::string(client_turn ? "the client" : "curl") + " wrote " + std::to_string(tree.files) + " files of " +
             std::to_string(tree.bytes) + " bytes, not " + std::to_string(kFiles) + " files");
      std::printf("round %d %-6s %7.2f s  %8.1f MB/s\n", round + 1, client_turn ? "client" : "curl", seconds,
                  static_cast<double>(kTotalBytes) / seconds / 1e6);
      std::fflush(stdout);
      (client_turn ? client_s : curl_s).add(seconds);
      turn_s[client_turn ? 0 : 1] = seconds;
      fs::remove_all(root);
    }
    if (client_side && curl_side) ratio.add(turn_s[1] / turn_s[0]);
  }
  const std::uint64_t peak_mixed = quarvell::bench::peak_resident_bytes();
  double huge_seconds = -1;
  if (client_side) {
    const fs::path root = work / "huge";
    huge_seconds = client_round(child, engine, root, child.huge_repo, 1);
    if (tree_of(root).bytes != kHugeFileBytes) fail("the client did not write the whole huge file");
    fs::remove_all(root);
  }
  fs::remove_all(work);
  child.process.stop();

  const auto mbps = [&](double seconds) { return static_cast<double>(kTotalBytes) / seconds / 1e6; };
  std::printf("sync of %zu files, %.2f GiB, %d rounds, min / median / max; load %s\n", kFiles,
              static_cast<double>(kTotalBytes) / (1 << 30), rounds, quarvell::bench::load_average().c_str());
  if (client_side) {
    const auto s = client_s.stats();
    std::printf("  client %s (%.1f / %.1f / %.1f MB/s)\n", client_s.spread(2).c_str(), mbps(s.max), mbps(s.median),
                mbps(s.min));
  }
  if (curl_side) {
    const auto s = curl_s.stats();
    std::printf("  curl   %s (%.1f / %.1f / %.1f MB/s)\n", curl_s.spread(2).c_str(), mbps(s.max), mbps(s.median),
                mbps(s.min));
  }
  if (!client_side) return 0;
  const std::uint64_t peak = quarvell::bench::peak_resident_bytes();
  std::printf("one %.0f GiB file: %.2f s, client peak resident memory %.1f MB before it, %.1f MB after\n",
              static_cast<double>(kHugeFileBytes) / (1 << 30), huge_seconds,
              static_cast<double>(peak_mixed) / (1 << 20), static_cast<double>(peak) / (1 << 20));
  if (curl_side) {
    std::printf("  throughput ratio client / curl, each round: %s (goal: median >= %.1f: %s)\n",
                ratio.spread(2).c_str(), kThroughputGoal, ratio.stats().median >= kThroughputGoal ? "met" : "missed");
  }
  std::printf("client peak resident memory %.1f MB (goal < %llu MB: %s)\n", static_cast<double>(peak) / (1 << 20),
              static_cast<unsigned long long>(kMemoryGoal >> 20), peak < kMemoryGoal ? "met" : "missed");
  return 0;
}
