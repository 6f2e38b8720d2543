// Publish and download of a 2 GiB packaged build (four 384 MiB paks and
// 1,024 small files) against the test double over loopback TLS, beside curl
// sending the same bytes to the same endpoints in 32 MiB pieces and fetching
// the same files, one request at a time like the client. The double runs in
// a process of its own, started afresh for each round so that no content is
// already held, so the memory figure is the client's alone.
//
//   bench_build_transfer [--rounds N] [--dir PATH]
//
// Goals: each way at least 0.8 of curl's throughput; the client's peak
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

// curl with the transfers of `config`: its exit status.
int curl(const fs::path& config) {
  const int status = quarvell::bench::run({"curl", "-K", config.string()});
  if (status != 0) std::fprintf(stderr, "failed (%d): curl -K %s\n", status, config.c_str());
  return status;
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
  const int status = curl(config);
  const double seconds = seconds_since(start);
  return status == 0 ? seconds : -1;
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
  const int status = curl(config);
  const double seconds = seconds_since(start);
  fs::remove(config);
  return status == 0 ? seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quarvell::bench::runs(5);
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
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

  std::vector<double> up_ratio, down_ratio, client_up, client_down, curl_up, curl_down;
  bool ok = true;
  std::vector<double> double_peaks;  // each round's double, a process of its own
  testing::reset_peak_resident();
  for (int round = 0; round < rounds && ok; ++round) {
    Child child = start_child();
    if (child.port == 0) {
      std::fprintf(stderr, "the test double did not start\n");
      return 2;
    }
    auto pins = std::make_shared<api::PinStore>();
    pins->set("127.0.0.1", child.fingerprint);
    auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
    auto state = client_state(child, engine, workspace);

    // Publish, then curl's upload of the same bytes.
    auto start = std::chrono::steady_clock::now();
    auto published = commands::publish_build(*state, nullptr, {"Shipping", "1.0." + std::to_string(round), std::nullopt});
    const double publish_seconds = seconds_since(start);
    if (!published) {
      std::fprintf(stderr, "publish failed: %s\n", error_message(published.error()).c_str());
      ok = false;
    }
    std::vector<std::string> targets;
    for (const auto& t : piece_targets) {
      std::string text = t;
      text.replace(text.find("{repo}"), 6, std::to_string(child.repo));
      targets.push_back(text);
    }
    const double curl_up_seconds = ok ? curl_upload(child, pieces_dir, pieces, targets) : -1;

    // Download, then curl's fetch of the same files.
    const fs::path dest = work / "dest";
    const fs::path curl_dest = work / "curl-dest";
    fs::create_directories(dest);
    double download_seconds = -1;
    if (ok) {
      start = std::chrono::steady_clock::now();
      auto downloaded = commands::download_build(*state, nullptr, {child.repo, published->build_id, dest.string(), "game"});
      download_seconds = seconds_since(start);
      if (!downloaded) {
        std::fprintf(stderr, "download failed: %s\n", error_message(downloaded.error()).c_str());
        ok = false;
      }
    }
    const double curl_down_seconds = ok ? curl_download(child, published->build_id, files, curl_dest) : -1;
    fs::remove_all(dest);
    fs::remove_all(curl_dest);
    state.reset();
    engine.reset();
    double_peaks.push_back(static_cast<double>(testing::status_bytes("VmHWM", std::to_string(child.process.pid))));
    child.process.stop();
    if (!ok || curl_up_seconds < 0 || curl_down_seconds < 0) {
      ok = false;
      break;
    }
    const double gib = static_cast<double>(kTotalBytes) / 1e6;
    std::printf("round %d  publish %.2f s (%.0f MB/s)  curl up %.2f s (%.0f MB/s)  download %.2f s (%.0f MB/s)  curl down %.2f s (%.0f MB/s)\n",
                round + 1, publish_seconds, gib / publish_seconds, curl_up_seconds, gib / curl_up_seconds,
                download_seconds, gib / download_seconds, curl_down_seconds, gib / curl_down_seconds);
    std::fflush(stdout);
    client_up.push_back(publish_seconds);
    client_down.push_back(download_seconds);
    curl_up.push_back(curl_up_seconds);
    curl_down.push_back(curl_down_seconds);
    up_ratio.push_back(curl_up_seconds / publish_seconds);
    down_ratio.push_back(curl_down_seconds / download_seconds);
  }
  const std::uint64_t peak = testing::peak_resident_bytes();
  fs::remove_all(work);
  if (!ok) return 1;
  const auto report = [&](const char* name, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s throughput ratio client/curl: min %.2f median %.2f max %.2f (goal >= %.1f: %s)\n", name,
                ratios.front(), median(ratios), ratios.back(), kThroughputGoal,
                median(ratios) >= kThroughputGoal ? "met" : "missed");
  };
  std::printf("build of %zu files, %.2f GiB, %d rounds\n", files.size(), static_cast<double>(kTotalBytes) / (1 << 30), rounds);
  report("publish ", up_ratio);
  report("download", down_ratio);
  std::printf("client peak resident memory %.1f MB (goal < %llu MB: %s)\n", static_cast<double>(peak) / (1 << 20),
              static_cast<unsigned long long>(kMemoryGoal >> 20), peak < kMemoryGoal ? "met" : "missed");
  std::sort(double_peaks.begin(), double_peaks.end());
  std::printf("test double peak resident memory: min %.1f median %.1f max %.1f MB\n", double_peaks.front() / (1 << 20),
              median(double_peaks) / (1 << 20), double_peaks.back() / (1 << 20));
  return 0;
}
