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
// Goal: both stay under 64 MB whatever the size of the body (judged in the
// full run only: the smoke run, bench_run.h, installs a program of 4 MiB
// once, and leaves out the endless body, whose cap is the updater's own).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "main/app_context.h"
#include "main/self_updater.h"
#include "support/forked_server.h"
#include "support/minisign_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;

const std::uint64_t kProgramBytes = bench::smoke() ? std::uint64_t{4} << 20 : std::uint64_t{512} << 20;
constexpr std::uint64_t kGoalBytes = std::uint64_t{64} << 20;

using bench::mib;

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, dir] = bench::run_options(argc, argv, quarvell::bench::runs(5));
  const fs::path scratch = dir / ("quarvell-self-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "opt");
  const std::string program(kProgramBytes, 'p');
  const testing::SigningKey key("BENCHKEY");
  const std::string signature = testing::base64(key.sign_file(program, true));
  const fs::path ca = scratch / "vendor-ca.pem";

  // Before any thread of this process: the double is forked.
  auto child = testing::fork_server(2, [&](fake_server::FakeServer& server) {
    std::ofstream(ca) << server.certificate_pem();
    fake_server::set_vendor_file(server.state(), "/downloads/client/quarvell-9.0.0", program);
    server.add_fault({.path_pattern = "/downloads/client/endless", .kind = fake_server::FaultKind::Endless});
    return server.base_url();
  });
  if (child.reply.empty()) bench::fail("the vendor double did not start");
  std::ifstream pem_in(ca);
  const std::string pem{std::istreambuf_iterator<char>(pem_in), {}};

  auto context = app::build_app_context({});
  if (!context) bench::fail("cannot build the client's context");
  context->updater.pubkey = key.public_key_file_base64();
  const fs::path executable = scratch / "opt" / "quarvell";

  std::printf("self-updater, %d runs (min / median / max), load %s\n", runs, bench::load_average().c_str());
  struct Scenario {
    const char* name;
    std::string path;
    bool succeeds;
  };
  bool met = true;
  std::vector<Scenario> scenarios{{"signed program (installed)", "/downloads/client/quarvell-9.0.0", true}};
  if (!bench::smoke())
    scenarios.insert(scenarios.begin(),
                     Scenario{"endless body, no length (refused at 1 GiB)", "/downloads/client/endless", false});
  for (const Scenario& s : scenarios) {
    bench::MemoryRuns measured(s.name, runs);
    for (int r = 0; r < runs; ++r) {
      std::ofstream(executable) << "old program";
      app::SelfUpdater updater(app::updater_config(*context, child.reply, pem, executable));
      const app::UpdateOffer offer{"1.6.86", "9.0.0", std::nullopt, std::nullopt, child.reply + s.path,
                                   signature};
      const Result<void> done = measured.measure(
          [&] { return updater.download_and_install(offer, [](const app::UpdateProgress&) {}); },
          [&](const Result<void>& outcome) {
            if (outcome.has_value() == s.succeeds) return std::string();
            return "unexpected outcome: " + (outcome ? std::string("installed") : error_message(outcome.error()));
          });
      if (done) app::clear_update_backup(executable);
    }
    std::printf("  %s: %s\n", s.name, measured.summary().c_str());
    met = met && measured.worst_peak() <= mib(kGoalBytes);
  }
  std::printf("program of %.0f MiB; goal (under %.0f MiB): %s\n", mib(kProgramBytes), mib(kGoalBytes),
              met ? "met" : "NOT met");
  child.stop();
  fs::remove_all(scratch);
  return met || bench::smoke() ? 0 : 1;
}
