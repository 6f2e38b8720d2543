// The client's own updater against a vendor double over loopback TLS (in a
// process of its own, so the memory figure is the client's alone):
//   - a hostile download address whose body never ends and gives no length,
//     which the updater stops at its 1 GiB cap;
//   - a genuine, signed program of 512 MiB, received, verified and installed.
// Prints the peak resident memory of each run above the resident size
// before it, as min / median / max, with the machine's load.
//
//   bench_self_update [--runs N] [--dir PATH]
//
// Goal: both stay under 64 MB whatever the size of the body.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "main/app_context.h"
#include "main/self_updater.h"
#include "support/forked_server.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;

constexpr std::uint64_t kProgramBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kGoalBytes = std::uint64_t{64} << 20;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string out(64, '\0');
  std::size_t size = out.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return out;
}

// A minisign key pair of the benchmark's own: the public-key file (Base64,
// the context's form) and the prehashed signature file of `data` (Base64).
struct Release {
  std::string public_key;
  std::string signature;
};

Release sign_release(std::string_view data) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
  const std::string id = "BENCHKEY";
  std::string digest(64, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &n, EVP_blake2b512(), nullptr);
  const std::string signature = sign(key.get(), digest);
  const std::string comment = "timestamp:1700000000\tfile:quarvell";
  return {base64("untrusted comment: minisign public key\n" + base64("Ed" + id + raw) + "\n"),
          base64("untrusted comment: signature\n" + base64("ED" + id + signature) + "\ntrusted comment: " + comment +
                 "\n" + base64(sign(key.get(), signature + comment)) + "\n")};
}

struct Stats {
  double min, median, max;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  const fs::path scratch = dir / ("quarvell-self-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "opt");
  const std::string program(kProgramBytes, 'p');
  const Release release = sign_release(program);
  const fs::path ca = scratch / "vendor-ca.pem";

  // Before any thread of this process: the double is forked.
  auto child = testing::fork_server(2, [&](fake_server::FakeServer& server) {
    std::ofstream(ca) << server.certificate_pem();
    fake_server::set_vendor_file(server.state(), "/downloads/client/quarvell-9.0.0", program);
    server.add_fault({.path_pattern = "/downloads/client/endless", .kind = fake_server::FaultKind::Endless});
    return server.base_url();
  });
  if (child.reply.empty()) {
    std::fprintf(stderr, "the vendor double did not start\n");
    return 1;
  }
  std::ifstream pem_in(ca);
  const std::string pem{std::istreambuf_iterator<char>(pem_in), {}};

  auto context = app::build_app_context({});
  if (!context) return 1;
  context->updater.pubkey = release.public_key;
  const fs::path executable = scratch / "opt" / "quarvell";

  std::printf("self-updater, %d runs, load %s\n", runs, load_average().c_str());
  struct Scenario {
    const char* name;
    std::string path;
    bool succeeds;
  };
  bool met = true;
  for (const Scenario& s : {Scenario{"endless body, no length (refused at 1 GiB)", "/downloads/client/endless", false},
                            Scenario{"signed program of 512 MiB (installed)", "/downloads/client/quarvell-9.0.0", true}}) {
    std::vector<double> peaks;
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
      std::ofstream(executable) << "old program";
      app::SelfUpdater updater(app::updater_config(*context, child.reply, pem, executable));
      const app::UpdateOffer offer{"1.6.86", "9.0.0", std::nullopt, std::nullopt, child.reply + s.path,
                                   release.signature};
      testing::reset_peak_resident();
      const std::uint64_t before = testing::resident_bytes();
      const auto started = std::chrono::steady_clock::now();
      const Result<void> done = updater.download_and_install(offer, [](const app::UpdateProgress&) {});
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      const std::uint64_t peak = testing::peak_resident_bytes();
      peaks.push_back(mib(peak > before ? peak - before : 0));
      if (done.has_value() != s.succeeds) {
        std::printf("  run %d: unexpected outcome: %s\n", r, done ? "installed" : error_message(done.error()).c_str());
        met = false;
      }
      if (done) app::clear_update_backup(executable);
    }
    const Stats p = stats_of(peaks);
    const Stats t = stats_of(seconds);
    std::printf("  %s: peak above start %.1f / %.1f / %.1f MiB, %.2f / %.2f / %.2f s\n", s.name, p.min, p.median,
                p.max, t.min, t.median, t.max);
    met = met && p.max <= mib(kGoalBytes);
  }
  std::printf("goal (under %.0f MiB): %s\n", mib(kGoalBytes), met ? "met" : "NOT met");
  child.stop();
  fs::remove_all(scratch);
  return met ? 0 : 1;
}
