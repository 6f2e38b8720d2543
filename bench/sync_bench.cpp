// Full sync of a 2 GiB repository (2,000 files of mixed sizes) from the test
// double over loopback TLS, side by side with curl fetching the same content
// URLs (`curl --parallel --parallel-max 16`, the same "X-Accept-Compression:
// zstd" header) from the same double in the same run. The double runs in a
// process of its own, so the memory figure is the client's alone.
//
//   bench_sync [--rounds N] [--dir PATH] [--only client|curl]
//
// Goals: at least 0.8 of curl's throughput; the client's peak resident
// memory under 300 MB. A last run syncs one 3 GiB file, to show that memory
// does not grow with the size of a file. The smoke run (bench_run.h): 100
// files of 8 MiB in all and a file of 8 MiB, one round.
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

// One full sync into an empty workspace; the seconds it took, or a
// negative number when it did not bring every file.
double client_round(const ChildServer& child, const std::shared_ptr<api::HttpEngine>& engine, const fs::path& root,
                    std::int64_t repo_id, std::size_t files) {
  fs::create_directories(root / ".quarvell");
  state::SharedAppState shared(quarvell::testing::bench_client_state(child.port, child.token, engine, repo_id, root));

  const auto start = std::chrono::steady_clock::now();
  auto result = commands::sync_files(shared, nullptr, std::nullopt, std::nullopt);
  const double seconds = seconds_since(start);
  if (!result || result->downloaded != files) {
    std::fprintf(stderr, "client sync failed: %s\n",
                 result ? ("downloaded " + std::to_string(result->downloaded)).c_str() : error_message(result.error()).c_str());
    return -1;
  }
  return seconds;
}

double curl_round(const ChildServer& child, const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  const int status = quarvell::testing::curl_fetch(child.port, child.token, child.repo, root, child.paths);
  const double seconds = seconds_since(start);
  if (status != 0) {
    std::fprintf(stderr, "curl failed with status %d\n", status);
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quarvell::bench::runs(2);
  fs::path dir = fs::temp_directory_path();
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--only") only = argv[i + 1];
  }
  ChildServer child = start_child_server();
  if (child.port == 0) {
    std::fprintf(stderr, "the test double did not start\n");
    return 2;
  }
  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", child.fingerprint);
  auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();

  const fs::path work = dir / ("quarvell-sync-bench-" + std::to_string(::getpid()));
  double client_best = 1e300;
  double curl_best = 1e300;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    // Alternate who goes first, so neither always meets a warm cache.
    for (int turn = 0; turn < 2 && ok; ++turn) {
      const bool client_turn = (round + turn) % 2 == 0;
      if (!only.empty() && only != (client_turn ? "client" : "curl")) continue;
      const fs::path root = work / (client_turn ? "client" : "curl");
      const double seconds = client_turn ? client_round(child, engine, root, child.repo, kFiles) : curl_round(child, root);
      if (seconds < 0) {
        ok = false;
        break;
      }
      // curl keeps the zstd frames as they came; the client decodes them.
      const Tree tree = tree_of(root);
      if (tree.files != kFiles || (client_turn && tree.bytes != kTotalBytes)) {
        std::fprintf(stderr, "%s wrote %zu files of %llu bytes\n", client_turn ? "client" : "curl", tree.files,
                     static_cast<unsigned long long>(tree.bytes));
        ok = false;
        break;
      }
      std::printf("round %d %-6s %7.2f s  %8.1f MB/s\n", round + 1, client_turn ? "client" : "curl", seconds,
                  static_cast<double>(kTotalBytes) / seconds / 1e6);
      std::fflush(stdout);
      (client_turn ? client_best : curl_best) = std::min(client_turn ? client_best : curl_best, seconds);
      fs::remove_all(root);
    }
  }
  const std::uint64_t peak_mixed = quarvell::testing::peak_resident_bytes();
  double huge_seconds = -1;
  if (ok && only.empty()) {
    const fs::path root = work / "huge";
    huge_seconds = client_round(child, engine, root, child.huge_repo, 1);
    ok = huge_seconds >= 0 && tree_of(root).bytes == kHugeFileBytes;
    fs::remove_all(root);
  }
  fs::remove_all(work);
  child.process.stop();
  if (!ok) return 1;
  if (!only.empty()) return 0;

  const double ratio = curl_best / client_best;  // throughput ratio client / curl
  const std::uint64_t peak = quarvell::testing::peak_resident_bytes();
  std::printf("one %.0f GiB file: %.2f s, client peak resident memory %.1f MB before it, %.1f MB after\n",
              static_cast<double>(kHugeFileBytes) / (1 << 30), huge_seconds,
              static_cast<double>(peak_mixed) / (1 << 20), static_cast<double>(peak) / (1 << 20));
  std::printf("sync of %zu files, %.2f GiB: client %.1f MB/s, curl %.1f MB/s, ratio %.2f (goal >= %.1f: %s)\n",
              kFiles, static_cast<double>(kTotalBytes) / (1 << 30), static_cast<double>(kTotalBytes) / client_best / 1e6,
              static_cast<double>(kTotalBytes) / curl_best / 1e6, ratio, kThroughputGoal,
              ratio >= kThroughputGoal ? "met" : "missed");
  std::printf("client peak resident memory %.1f MB (goal < %llu MB: %s)\n", static_cast<double>(peak) / (1 << 20),
              static_cast<unsigned long long>(kMemoryGoal >> 20), peak < kMemoryGoal ? "met" : "missed");
  return 0;
}
