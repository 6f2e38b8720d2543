// Publish and download of a 2 GiB packaged build (four 384 MiB paks and
// 1,024 small files) against the test double over loopback TLS, beside curl
// sending the same bytes to the same endpoints in 32 MiB pieces and fetching
// the same files, one request at a time like the client. The double runs in
// a process of its own, started afresh for each round so that no content is
// already held, so the memory figure is the client's alone.
//
//   bench_build_transfer [--rounds N] [--dir PATH]
//
// min / median / max of `--rounds` rounds (5). Goals: each way at least 0.8
// of curl's throughput (the median of each round's ratio); the client's peak
// resident memory under 300 MB. The client also hashes every file (publish)
// and checks every file's SHA-256 (download); curl does neither. The
// double's own peak is reported too: it keeps build content on disk, so a
// busy machine does not have to hold the 4 GiB the two uploads send.
// The smoke run (bench_run.h): a build of 8 MiB (two paks of 2 MiB and 16
// small files), one round.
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
#include "commands/builds.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "support/bench_client.h"
#include "support/forked_server.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;

const bool kSmoke = quarvell::bench::smoke();
const std::uint64_t kTotalBytes = kSmoke ? std::uint64_t{8} << 20 : std::uint64_t{2} << 30;
const std::size_t kLargeFiles = kSmoke ? 2 : 4;
const std::uint64_t kLargeBytes = kSmoke ? std::uint64_t{2} << 20 : std::uint64_t{384} << 20;
const std::size_t kSmallFiles = kSmoke ? 16 : 1024;
constexpr std::uint64_t kPiece = 32U << 20;
constexpr double kThroughputGoal = 0.8;
constexpr std::uint64_t kMemoryGoal = 300ULL << 20;

struct BuildFile {
  std::string path;
  std::uint64_t size;
};

// The small files share what the large ones leave of 2 GiB, in sizes from a
// few KiB to about 1 MiB.
std::vector<BuildFile> build_files() {
  std::vector<BuildFile> files;
  for (std::size_t i = 0; i < kLargeFiles; ++i) files.push_back({"Game/Content/Paks/pak" + std::to_string(i) + ".pak", kLargeBytes});
  std::mt19937_64 random(27);
  std::vector<std::uint64_t> weights(kSmallFiles);
  std::uint64_t weight_sum = 0;
  for (auto& w : weights) weight_sum += (w = 4 + random() % 1024);
  const std::uint64_t small_total = kTotalBytes - kLargeFiles * kLargeBytes;
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < kSmallFiles; ++i) {
    std::uint64_t size = small_total * weights[i] / weight_sum;
    if (i + 1 == kSmallFiles) size = small_total - given;
    given += size;
    char name[80];
    std::snprintf(name, sizeof name, "Game/Binaries/Linux/Data%02zu/file%04zu.bin", i % 16, i);
    files.push_back({name, size});
  }
  return files;
}

void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  while (size > 0) {
    for (auto& v : block) v = random();
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

struct Child {
  testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0;
};

Child start_child() {
  Child child;
  child.process = testing::fork_server(4, [](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "bench", .password = "pw"});
    const auto repo = state.add_repository("bench", std::nullopt);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " + state.mint_token(user, std::nullopt) +
           " " + std::to_string(repo);
  });
  std::istringstream(child.process.reply) >> child.port >> child.fingerprint >> child.token >> child.repo;
  return child;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<state::SharedAppState> client_state(const Child& child, const std::shared_ptr<api::HttpEngine>& engine,
                                                    const fs::path& workspace) {
  return std::make_shared<state::SharedAppState>(
      testing::bench_client_state(child.port, child.token, engine, child.repo, workspace));
}

using quarvell::bench::fail;
using quarvell::bench::Figure;

// curl with the transfers of `config`; one that fails ends the benchmark.
void curl(const fs::path& config) {
  const int status = quarvell::bench::run({"curl", "-K", config.string()});
  if (status != 0) fail("curl -K " + config.string() + " failed (" + std::to_string(status) + ")");
}

// curl sends every file in 32 MiB pieces to the upload endpoint (under a
// name of its own, so the double holds nothing of it yet), one at a time.
double curl_upload(const Child& child, const fs::path& pieces_dir, const std::vector<fs::path>& pieces,
                   const std::vector<std::string>& targets) {
  const fs::path config = pieces_dir / "upload.curl";
  {
    // Each transfer's options follow its "next", since a body applies to
    // every URL of its group.
    std::ofstream out(config);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out << "next\n";
      out << "header = \"Authorization: Bearer " << child.token << "\"\n";
      out << "header = \"Content-Type: application/octet-stream\"\n";
      out << "insecure\nsilent\nshow-error\nfail\n";
      out << "url = \"https://127.0.0.1:" << child.port << targets[i] << "\"\n";
      out << "data-binary = \"@" << pieces[i].string() << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto start = std::chrono::steady_clock::now();
  curl(config);
  return seconds_since(start);
}

double curl_download(const Child& child, std::int64_t build, const std::vector<BuildFile>& files, const fs::path& root) {
  const fs::path config = root.string() + ".curl";
  {
    std::ofstream out(config);
    out << "header = \"Authorization: Bearer " << child.token << "\"\n";
    out << "insecure\nsilent\nshow-error\nfail\ncreate-dirs\n";
    for (const BuildFile& file : files) {
      out << "url = \"https://127.0.0.1:" << child.port << "/api/builds/" << child.repo << "/" << build
          << "/file?path=" << api::percent_encode(file.path) << "\"\n";
      out << "output = \"" << (root / file.path).string() << "\"\n";
    }
  }
  const auto start = std::chrono::steady_clock::now();
  curl(config);
  const double seconds = seconds_since(start);
  fs::remove(config);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quarvell::bench::runs(5);
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
  }
  const fs::path work = dir / ("quarvell-build-bench-" + std::to_string(::getpid()));
  const fs::path workspace = work / "ws";
  const fs::path packages = workspace / "Packages" / "Shipping";
  const std::vector<BuildFile> files = build_files();
  std::uint64_t seed = 1;
  for (const BuildFile& file : files) write_random_file(packages / file.path, file.size, seed++);

  // curl's pieces: the same bytes cut in 32 MiB, with the offsets the
  // client would send.
  const fs::path pieces_dir = work / "pieces";
  fs::create_directories(pieces_dir);
  std::vector<fs::path> pieces;
  std::vector<std::string> piece_targets;
  {
    std::vector<char> buffer(kPiece);
    for (std::size_t f = 0; f < files.size(); ++f) {
      std::ifstream in(packages / files[f].path, std::ios::binary);
      std::uint64_t offset = 0;
      do {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        const fs::path piece = pieces_dir / (std::to_string(pieces.size()) + ".bin");
        std::ofstream(piece, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(n));
        pieces.push_back(piece);
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064zu", f);
        piece_targets.push_back("/api/builds/{repo}/upload-chunk?hash=" + std::string(hash) +
                                "&offset=" + std::to_string(offset));
        offset += n;
      } while (offset < files[f].size);
    }
  }

  Figure up_ratio("publish throughput ratio client / curl", rounds),
      down_ratio("download throughput ratio client / curl", rounds), client_up("publish", rounds, "s"),
      client_down("download", rounds, "s"), curl_up("curl up", rounds, "s"), curl_down("curl down", rounds, "s");
  // Each round's double, a process of its own.
  Figure double_peaks("test double peak resident memory", rounds, "MB");
  quarvell::bench::reset_peak_resident();
  for (int round = 0; round < rounds; ++round) {
    Child child = start_child();
    if (child.port == 0) fail("the test double did not start");
    auto pins = std::make_shared<api::PinStore>();
    pins->set("127.0.0.1", child.fingerprint);
    auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
    auto state = client_state(child, engine, workspace);

    // Publish, then curl's upload of the same bytes.
    auto start = std::chrono::steady_clock::now();
    auto published = commands::publish_build(*state, nullptr, {"Shipping", "1.0." + std::to_string(round), std::nullopt});
    const double publish_seconds = seconds_since(start);
    if (!published) fail("publish failed: " + error_message(published.error()));
    std::vector<std::string> targets;
    for (const auto& t : piece_targets) {
      std::string text = t;
      text.replace(text.find("{repo}"), 6, std::to_string(child.repo));
      targets.push_back(text);
    }
    const double curl_up_seconds = curl_upload(child, pieces_dir, pieces, targets);

    // Download, then curl's fetch of the same files.
    const fs::path dest = work / "dest";
    const fs::path curl_dest = work / "curl-dest";
    fs::create_directories(dest);
    start = std::chrono::steady_clock::now();
    auto downloaded =
        commands::download_build(*state, nullptr, {child.repo, published->build_id, dest.string(), "game"});
    const double download_seconds = seconds_since(start);
    if (!downloaded) fail("download failed: " + error_message(downloaded.error()));
    const double curl_down_seconds = curl_download(child, published->build_id, files, curl_dest);
    fs::remove_all(dest);
    fs::remove_all(curl_dest);
    state.reset();
    engine.reset();
    const std::uint64_t double_peak = testing::status_bytes("VmHWM", std::to_string(child.process.pid));
    if (double_peak == 0) double_peaks.missed("the test double's VmHWM cannot be read");
    double_peaks.add(static_cast<double>(double_peak) / (1 << 20));
    child.process.stop();
    const double gib = static_cast<double>(kTotalBytes) / 1e6;
    std::printf("round %d  publish %.2f s (%.0f MB/s)  curl up %.2f s (%.0f MB/s)  download %.2f s (%.0f MB/s)  curl down %.2f s (%.0f MB/s)\n",
                round + 1, publish_seconds, gib / publish_seconds, curl_up_seconds, gib / curl_up_seconds,
                download_seconds, gib / download_seconds, curl_down_seconds, gib / curl_down_seconds);
    std::fflush(stdout);
    client_up.add(publish_seconds);
    client_down.add(download_seconds);
    curl_up.add(curl_up_seconds);
    curl_down.add(curl_down_seconds);
    up_ratio.add(curl_up_seconds / publish_seconds);
    down_ratio.add(curl_down_seconds / download_seconds);
  }
  const std::uint64_t peak = quarvell::bench::peak_resident_bytes();
  fs::remove_all(work);
  const auto report = [&](const Figure& ratios) {
    std::printf("%s: min / median / max %s (goal: median >= %.1f: %s)\n", ratios.what().c_str(),
                ratios.spread(2).c_str(), kThroughputGoal, ratios.stats().median >= kThroughputGoal ? "met" : "missed");
  };
  std::printf("build of %zu files, %.2f GiB, %d rounds, load %s\n", files.size(),
              static_cast<double>(kTotalBytes) / (1 << 30), rounds, quarvell::bench::load_average().c_str());
  std::printf("seconds, min / median / max: publish %s, curl up %s, download %s, curl down %s\n",
              client_up.spread(2).c_str(), curl_up.spread(2).c_str(), client_down.spread(2).c_str(),
              curl_down.spread(2).c_str());
  report(up_ratio);
  report(down_ratio);
  std::printf("client peak resident memory %.1f MB (goal < %llu MB: %s)\n", static_cast<double>(peak) / (1 << 20),
              static_cast<unsigned long long>(kMemoryGoal >> 20), peak < kMemoryGoal ? "met" : "missed");
  std::printf("test double peak resident memory: min / median / max %s\n", double_peaks.spread(1).c_str());
  return 0;
}
