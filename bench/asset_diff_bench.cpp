// The engine asset diff of two 512 MiB revisions from the test double over
// loopback TLS (zstd content, as the double sends it by default), in a
// process of its own so that the memory figure is the client's alone: both
// revisions are received into the project's Saved/Diff and a stand-in
// editor is started on them. Prints the peak resident memory of each run
// above the resident size before it, as min / median / max, with the
// machine's load.
//
//   bench_asset_diff [--runs N] [--dir PATH]
//
// Goal: under 64 MiB whatever the size of the revisions (judged in the full
// run only: the smoke run, bench_run.h, diffs revisions of 4 MiB, once).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_run.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/unreal.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "support/bench_client.h"
#include "support/forked_server.h"
#include "unreal/engine_layout.h"
#include "workspace/workspace_config.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;

const std::uint64_t kRevisionBytes = bench::smoke() ? std::uint64_t{4} << 20 : std::uint64_t{512} << 20;
constexpr std::uint64_t kGoalBytes = std::uint64_t{64} << 20;
constexpr std::string_view kAsset = "Content/Maps/Huge.umap";

using bench::mib;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, dir] = bench::run_options(argc, argv, quarvell::bench::runs(5));
  const fs::path scratch = dir / ("quarvell-asset-diff-bench-" + std::to_string(::getpid()));

  // Before any thread of this process: the double is forked.
  auto child = testing::fork_server(2, [](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "bench", .password = "pw"});
    const auto repo = state.add_repository("bench", std::nullopt);
    state.put_generated_file(repo, std::string(kAsset), 1, kRevisionBytes);
    state.put_generated_file(repo, std::string(kAsset), 2, kRevisionBytes);
    // Compressed before any run: the double then only sends bytes.
    state.prepare_zstd_bodies(repo);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " + state.mint_token(user, std::nullopt) +
           " " + std::to_string(repo);
  });
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0;
  std::istringstream(child.reply) >> port >> fingerprint >> token >> repo;
  if (port == 0) bench::fail("the test double did not start");

  // A project, an engine whose editor is a script that ends at once, and
  // the workspace's binding to it.
  const fs::path root = scratch / "ws";
  write_file(root / "Game" / "Game.uproject", R"({"FileVersion":3,"EngineAssociation":"5.3","Modules":[]})");
  commands::UnrealTools tools;
  const fs::path engine = scratch / "engine";
  fs::create_directories(engine / "Engine/Build/BatchFiles");
  fs::create_directories(engine / "Engine/Binaries");
  const fs::path editor = unreal::engine_tool_paths(tools.layout, engine).editor;
  write_file(editor, "#!/bin/sh\nexit 0\n");
  ::chmod(editor.c_str(), 0755);
  if (!workspace::set_unreal_binding(workspace::config_path(root), engine.string(), "5.3"))
    bench::fail("could not bind the engine");

  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", fingerprint);
  state::SharedAppState shared(testing::bench_client_state(
      port, token, api::HttpEngine::create(api::pinned_engine_config(pins)).value(), repo, root));

  std::printf("asset diff of two revisions of %.0f MiB, %d runs (min / median / max), load %s\n", mib(kRevisionBytes),
              runs, bench::load_average().c_str());
  bench::MemoryRuns measured("asset diff", runs);
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(root / "Game" / "Saved");
    measured.measure([&] { return commands::diff_uasset_in_unreal(shared, tools, std::string(kAsset), 1, 2); },
                     [&](const Result<void>& done) {
                       if (!done) return error_message(done.error());
                       std::error_code ec;
                       const fs::path diff = root / "Game" / "Saved" / "Diff";
                       const bool whole = fs::file_size(diff / "qr-Rev-1-Huge.umap", ec) == kRevisionBytes &&
                                          fs::file_size(diff / "qr-Rev-2-Huge.umap", ec) == kRevisionBytes;
                       return whole ? std::string() : std::string("a revision file is not whole");
                     });
  }
  std::printf("  %s\n", measured.summary().c_str());
  const bool met = measured.worst_peak() <= mib(kGoalBytes);
  std::printf("goal (under %.0f MiB): %s\n", mib(kGoalBytes), met ? "met" : "NOT met");
  child.stop();
  fs::remove_all(scratch);
  return met || bench::smoke() ? 0 : 1;
}
