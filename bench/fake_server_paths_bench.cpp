// The test double's answers to requests that name many paths: a check-out,
// the status of those paths and their release, of 100,000 paths against the
// same of 10,000 in the same run. Each answer should cost about as much per
// path at both sizes (goal: ratio of the medians <= 30 for ten times the
// paths; a walk of every lock for every path would make it about 100).
// Min / median / max of `--runs` runs (5) are printed; `--only checkout`
// (or status, release) times one request alone.
//
//   bench_fake_server_paths [--runs N] [--only checkout|status|release]
//
// The smoke run (bench_run.h): 1,000 paths against 100, one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_run.h"
#include "api/http_engine.h"
#include "fake_server/fake_server.h"

namespace bench {

using namespace quarvell;
using Clock = std::chrono::steady_clock;

std::string paths_body(std::size_t count) {
  std::string out = R"({"paths":[)";
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) out += ",";
    out += "\"Content/Folder" + std::to_string(k % 1000) + "/Asset" + std::to_string(k) + ".uasset\"";
  }
  return out + "]}";
}

struct Step {
  std::string_view name;
  std::string path;  // after the base address
};

int run(int argc, char** argv) {
  int runs = quarvell::bench::runs(5);
  std::string only;
  std::printf("load %s\n", quarvell::bench::load_average().c_str());
  for (int k = 1; k + 1 < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--runs") runs = std::atoi(argv[++k]);
    else if (arg == "--only") only = argv[++k];
  }
  auto server = fake_server::FakeServer::start({.transport = fake_server::Transport::Http}).value();
  auto& state = server->state();
  const auto user = state.add_user({.username = "alice", .password = "secret-1"});
  const auto repo = state.add_repository("game", std::nullopt);
  const std::string token = state.mint_token(user, std::nullopt);
  auto engine = api::HttpEngine::create(api::public_engine_config(std::chrono::minutes(30))).value();
  const std::string id = std::to_string(repo);
  const std::vector<Step> steps = {{"checkout", "/api/files/" + id + "/checkout"},
                                   {"status", "/api/files/" + id + "/status"},
                                   {"release", "/api/locks/" + id + "/release"}};

  const std::size_t sizes[] = {quarvell::bench::smoke() ? 100U : 10'000U, quarvell::bench::smoke() ? 1'000U : 100'000U};
  std::vector<std::vector<double>> medians(steps.size());
  for (const std::size_t size : sizes) {
    const std::string body = paths_body(size);
    std::vector<quarvell::bench::Figure> ms;
    for (const Step& step : steps)
      ms.emplace_back(std::string(step.name) + " of " + std::to_string(size) + " paths", runs, "ms");
    for (int r = 0; r < runs; ++r) {
      for (std::size_t s = 0; s < steps.size(); ++s) {
        // A step left out still runs (untimed) when a later one needs its locks.
        const bool timed = only.empty() || only == steps[s].name;
        const auto t0 = Clock::now();
        auto reply = engine->perform({.method = api::Method::Post,
                                      .url = server->base_url() + steps[s].path,
                                      .headers = {{"Authorization", "Bearer " + token},
                                                  {"Content-Type", "application/json"}},
                                      .body = body,
                                      .limits = api::TransferLimits{std::chrono::minutes(30), {}}});
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!reply) ms[s].missed(reply.error().describe());
        if (reply->status != 200) ms[s].missed("answered " + std::to_string(reply->status));
        if (timed) ms[s].add(took);
      }
    }
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (!only.empty() && only != steps[s].name) continue;
      const auto f = ms[s].stats();
      std::printf("%-8s %7zu paths: %9.1f / %9.1f / %9.1f ms (min / median / max of %d)\n",
                  std::string(steps[s].name).c_str(), size, f.min, f.median, f.max, runs);
      medians[s].push_back(f.median);
    }
  }
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (medians[s].size() != 2) continue;
    const double ratio = medians[s][1] / medians[s][0];
    const bool ok = ratio <= 30.0;
    std::printf("%-8s 100,000 vs 10,000 paths: ratio %.1f (goal <= 30) %s\n", std::string(steps[s].name).c_str(),
                ratio, ok ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
