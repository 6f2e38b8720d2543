// A one-file check-out and its revert under the account's ledger of locks
// when the ledger is large: `--entries` entries (120,000) of other
// repositories, about 11 MB, beside the same two with an empty ledger, in
// the same run. The steps are the commands' own under the ledger's hold
// (settle, look for a lock held elsewhere, take or give back, record),
// against the test double in this process over loopback HTTP.
//
// min / median / max of `--runs` runs (5) of each, the ratio large / empty
// of the medians, and the load average (goal: the large ledger costs the
// check-out a few reads and writes of its file, not a work per entry that
// grows with the entries: ratio well under 10 at 120,000).
//
//   bench_ledger [--runs N] [--dir PATH] [--entries N]
//
// The smoke run (bench_run.h): a ledger of 2,000 entries, one run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "bench_run.h"
#include "fake_server/fake_server.h"
#include "files/lock_ledger.h"
#include "files/owned_checkouts.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;
using quarvell::bench::fail;
using quarvell::bench::Figure;

std::size_t option(int argc, char** argv, const std::string& flag, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (argv[i] == flag) return std::stoul(argv[i + 1]);
  return fallback;
}

// A ledger of `entries` locks held by workspaces of other repositories,
// as checked-out workspaces leave it (the shape the previous version
// writes, about 90 bytes an entry).
void write_ledger(const fs::path& file, std::size_t entries) {
  std::ofstream out(file, std::ios::trunc);
  out << R"({"imported":["ws-1")";
  for (std::size_t r = 0; r < 100; ++r) out << R"(,"ws-other-)" << r << '"';
  out << R"(],"locks":[)";
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t r = k % 100;
    out << (k == 0 ? "" : ",") << R"({"repo":"other-)" << r << R"(","path":"Content/Maps/Level)" << k
        << R"(.umap","holder":"ws-other-)" << r << R"(","listed":["ws-other-)" << r << R"("]})";
  }
  out << "]}";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::run_options(argc, argv, bench::runs(5));
  const std::size_t entries = option(argc, argv, "--entries", bench::smoke() ? 2000 : 120000);
  auto started = fake_server::FakeServer::start({.transport = fake_server::Transport::Http});
  if (!started) fail("the test double: " + started.error());
  auto& server = **started;
  auto& st = server.state();
  const std::int64_t alice = st.add_user({.username = "alice", .password = "pw"});
  const std::int64_t repo = st.add_repository("game", std::nullopt);
  st.put_file(repo, "Content/Hero.uasset", "bytes");
  auto engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>()));
  if (!engine) fail("the HTTP engine");
  api::ApiClient client(*engine, server.base_url());
  client.set_token(st.mint_token(alice, st.now() + 86400));

  const fs::path dir = options.dir / ("bench-ledger-" + std::to_string(::getpid()));
  fs::create_directories(dir / "settings");
  fs::create_directories(dir / "ws/.quarvell");
  fs::create_directories(dir / "ws/Content");
  std::ofstream(dir / "ws/Content/Hero.uasset") << "bytes";

  const files::AccountLedger ledger =
      files::account_ledger_file(dir / "settings", std::string("alice"), server.base_url());
  const files::WorkspaceLocks locks{client, std::to_string(repo), dir / "ws", "ws-1", std::string("alice"), ledger,
                                    {}};
  const std::vector<std::string> paths{"Content/Hero.uasset"};

  struct Figures {
    Figure checkout, revert;
  };
  const auto measure = [&](std::size_t ledger_entries) {
    const std::string size = " under a ledger of " + std::to_string(ledger_entries) + " entries";
    Figures figures{{"check-out" + size, options.runs, "s"}, {"revert" + size, options.runs, "s"}};
    fs::remove(ledger.file);
    write_ledger(ledger.file, ledger_entries);
    for (int r = 0; r < options.runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      // Every command first looks at the ledger unheld (is there anything to
      // settle?), then holds it.
      (void)files::look_at_ledger(locks);
      {
        auto hold = files::LockStateHold::acquire(locks);
        if (!hold) fail("hold: " + error_message(hold.error()));
        if (auto settled = files::settled_checkouts(*hold); !settled) fail("settle: " + error_message(settled.error()));
        if (auto elsewhere = files::checked_out_elsewhere(*hold, paths); !elsewhere || !elsewhere->empty())
          fail("look before the check-out");
        auto taken = files::take_checkouts(*hold, paths, files::TakenFiles::MadeWritable);
        if (!taken || taken->held.size() != 1) fail("check-out");
      }
      figures.checkout.add(seconds_since(start));
      start = std::chrono::steady_clock::now();
      (void)files::look_at_ledger(locks);
      {
        auto hold = files::LockStateHold::acquire(locks);
        if (!hold) fail("hold: " + error_message(hold.error()));
        if (auto settled = files::settled_checkouts(*hold); !settled) fail("settle: " + error_message(settled.error()));
        if (auto released = files::release_checkouts(*hold, paths); !released)
          fail("revert: " + error_message(released.error()));
      }
      const double revert_seconds = seconds_since(start);
      if (st.lock_count(repo) != 0) figures.revert.missed("the revert left the lock");
      figures.revert.add(revert_seconds);
    }
    return figures;
  };
  const Figures empty = measure(0);
  const Figures large = measure(entries);
  const auto size = fs::file_size(ledger.file);
  const auto line = [&](const char* what, const Figure& small, const Figure& big) {
    const auto a = small.stats();
    const auto b = big.stats();
    std::printf("%-9s empty ledger %.4f / %.4f / %.4f s; %zu entries (%.1f MB) %.4f / %.4f / %.4f s; ratio %.1f\n",
                what, a.min, a.median, a.max, entries, static_cast<double>(size) / 1e6, b.min, b.median, b.max,
                b.median / a.median);
  };
  std::printf("ledger of locks, min / median / max of %d runs, load %s\n", options.runs,
              bench::load_average().c_str());
  line("check-out", empty.checkout, large.checkout);
  line("revert", empty.revert, large.revert);
  fs::remove_all(dir);
  return 0;
}
