// Force Sync's question of a whole synced workspace beside the plain Sync's
// look at the same workspace, in one run.
//
// A workspace of `--files` files (100,000) in 2,000 folders, every one
// current and unedited, with the baselines a sync records (size, times,
// inode, content hash, revision); the test double, in a process of its own
// over loopback TLS, lists the same files. Each run times, in turns:
//   the look: `sync_files` without force (the change list, each file judged
//     current, nothing fetched, the deletions asked for);
//   the question: `sync_paths_at_risk` of the whole workspace (the change
//     list, each file stamped and judged), which must name nothing.
// min / median / max of `--runs` runs (5) of each and of their ratio
// question / look in the same run, with the load average. Goal: the
// question within 1 s at 100,000 files. A last question, after three files
// are edited, must name exactly those three.
//
//   bench_sync_question [--runs N] [--dir PATH] [--files N]
//
// The smoke run (bench_run.h): 200 files, one run.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "commands/sync.h"
#include "core/content_hash.h"
#include "fake_server/fake_server.h"
#include "files/snapshots.h"
#include "state/app_state.h"
#include "support/bench_client.h"
#include "support/forked_server.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;
using Clock = std::chrono::steady_clock;

using quarvell::bench::fail;
using quarvell::bench::Figure;

std::size_t files_option(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--files") return std::stoul(argv[i + 1]);
  return quarvell::bench::smoke() ? 200 : 100'000;
}

std::string path_of(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Content/Folder%04zu/Asset%06zu.uasset", i % 2000, i);
  return name;
}

std::uint64_t size_of(std::size_t i) { return 200 + i % 1800; }

struct ChildServer {
  testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0;
};

// Forks before this process starts any thread of its own.
ChildServer start_child_server(std::size_t files) {
  ChildServer child;
  child.process = testing::fork_server(4, [files](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "bench", .password = "pw"});
    const auto repo = state.add_repository("bench", std::nullopt);
    for (std::size_t i = 0; i < files; ++i) state.put_generated_file(repo, path_of(i), 1000 + i, size_of(i));
    return std::to_string(server.port()) + " " + server.fingerprint() + " " + state.mint_token(user, std::nullopt) +
           " " + std::to_string(repo);
  });
  std::istringstream in(child.process.reply);
  in >> child.port >> child.fingerprint >> child.token >> child.repo;
  return child;
}

// Every listed file written and read-only, its baseline recorded as a sync
// records what it wrote, the journal folded into the store.
void write_workspace(const fs::path& root, const std::vector<records::ServerFileInfo>& listed) {
  fs::create_directories(root / ".quarvell");
  std::vector<files::WrittenBaseline> written;
  auto record = [&] {
    if (!files::record_written_files(root, written)) fail("cannot record the baselines");
    written.clear();
  };
  for (const records::ServerFileInfo& file : listed) {
    const fs::path target = root / file.path;
    fs::create_directories(target.parent_path());
    const std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(file.file_size, 0)), 'q');
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      fail("cannot write " + target.string());
    ::close(fd);
    ContentHash hash;
    hash.update(bytes);
    files::WrittenBaseline baseline{file.path, file.current_revision.value_or(0), {}, hash.hex()};
    if (::stat(target.c_str(), &baseline.status) != 0) fail("cannot stat " + target.string());
    written.push_back(std::move(baseline));
    if (written.size() == 5000) record();
  }
  record();
  if (!files::fold_snapshot_journal(root)) fail("cannot fold the baselines");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const auto options = quarvell::bench::run_options(argc, argv, quarvell::bench::runs(5));
  const std::size_t count = files_option(argc, argv);
  spdlog::set_level(spdlog::level::warn);
  const auto setup = Clock::now();
  ChildServer child = start_child_server(count);
  if (child.port == 0) fail("the test double did not start");
  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", child.fingerprint);
  auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();

  const fs::path root = options.dir / ("quarvell-sync-question-bench-" + std::to_string(::getpid()));
  state::SharedAppState shared(testing::bench_client_state(child.port, child.token, engine, child.repo, root));
  {
    api::ApiClient client(engine, "https://127.0.0.1:" + std::to_string(child.port));
    client.set_token(child.token);
    auto listed = api::list_server_file_records(client, std::to_string(child.repo));
    if (!listed || listed->size() != count) fail("the test double did not list every file");
    std::printf("writing a synced workspace of %zu files (not timed)...\n", count);
    std::fflush(stdout);
    write_workspace(root, *listed);
  }
  std::printf("set up in %.1f s\n", seconds_since(setup));

  const std::string nothing = R"({"paths":[],"stamps":[]})";
  std::printf("load average before: %s\n", quarvell::bench::load_average().c_str());
  Figure look("plain Sync's look", options.runs, "s");
  Figure question("Force Sync's question", options.runs, "s");
  Figure ratio("question / look, each run", options.runs);
  for (int run = 0; run < options.runs; ++run) {
    double look_s = 0;
    double question_s = 0;
    // Alternate who goes first, so neither always meets a warm cache.
    for (int turn = 0; turn < 2; ++turn) {
      if ((run + turn) % 2 == 0) {
        const auto started = Clock::now();
        auto synced = commands::sync_files(shared, nullptr, std::nullopt, std::nullopt);
        look_s = seconds_since(started);
        if (!synced) fail("sync: " + error_message(synced.error()));
        if (synced->downloaded != 0 || !synced->kept.empty() || !synced->failed.empty())
          fail("the sync of a current workspace fetched or kept files");
      } else {
        const auto started = Clock::now();
        auto asked = commands::sync_paths_at_risk(shared, {});
        question_s = seconds_since(started);
        if (!asked) fail("question: " + error_message(asked.error()));
        if (*asked != nothing) fail("the question of an unedited workspace named files: " + asked->substr(0, 200));
      }
    }
    look.add(look_s);
    question.add(question_s);
    ratio.add(question_s / look_s);
  }

  // Still a question: the edited files are named.
  const std::vector<std::size_t> edited{7, count / 2, count - 1};
  for (const std::size_t i : edited) {
    const fs::path file = root / path_of(i);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "x", 1) != 1) fail("cannot edit " + file.string());
    ::close(fd);
  }
  const auto started = Clock::now();
  auto asked = commands::sync_paths_at_risk(shared, {});
  const double edited_s = seconds_since(started);
  if (!asked) fail("question: " + error_message(asked.error()));
  for (const std::size_t i : edited)
    if (asked->find('"' + path_of(i) + '"') == std::string::npos) fail("an edited file was not named: " + path_of(i));

  std::printf("%zu files, nothing kept, %d runs (min / median / max)\n", count, options.runs);
  std::printf("  plain Sync's look:              %s\n", look.spread(3).c_str());
  std::printf("  Force Sync's question:          %s (goal <= 1 s: %s)\n", question.spread(3).c_str(),
              question.stats().median <= 1.0 ? "met" : "NOT MET");
  std::printf("  ratio question / look, per run: %s\n", ratio.spread(3).c_str());
  std::printf("  the question with 3 files edited: %.3f s, each named\n", edited_s);
  std::printf("load average after: %s\n", quarvell::bench::load_average().c_str());
  fs::remove_all(root);
  child.process.stop();
  return 0;
}
