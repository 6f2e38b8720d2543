// What a workspace's baselines cost the commands that download into it:
//
// 1. A clone of `--files` (100,000) small files, then the first plain Sync
//    with nothing to do and a later one: the time of each and the client's
//    peak resident memory while it ran (the sync reads every baseline).
// 2. A sync of `--sync-files` (20,000) small files into an empty workspace,
//    beside curl fetching the same content URLs (`--parallel-max 16`) from
//    the same double in the same run, turns alternating, at two depths of
//    the workspace's folder: where the scratch folder is, and `--deeper`
//    (19) folders below it. The time, each run's throughput against
//    curl's in that run, and the system calls per file: counted in-process
//    with the kernel's raw_syscalls:sys_enter tracepoint, inherited by
//    every thread and child the benchmark starts. Where the kernel's
//    tracing file system is not mounted, the benchmark mounts one for
//    itself in a mount namespace of its own (as root); where neither can
//    be done the benchmark fails, unless `--syscalls 0` leaves the figure
//    out (it is then not printed at all).
//
// The test double runs in a process of its own. min / median / max of
// `--runs` runs (5), with the load average; every run of every figure is
// measured whole, or the benchmark fails naming what was not.
//
//   bench_clone_sync [--runs N] [--dir PATH] [--files N] [--sync-files N] [--deeper N] [--syscalls 0]
//
// The smoke run (bench_run.h): a clone of 50 files, syncs of 30, one run.
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "api/url.h"
#include "commands/clone.h"
#include "commands/sync.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "support/bench_client.h"
#include "support/forked_server.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvell;
using quarvell::bench::Figure;

std::size_t option(int argc, char** argv, const std::string& flag, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (argv[i] == flag) return std::stoul(argv[i + 1]);
  return fallback;
}

using quarvell::bench::fail;

std::string path_of(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Content/Folder%03zu/Asset%06zu.uasset", i % 200, i);
  return name;
}

struct ChildServer {
  quarvell::testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t large = 0;  // --files files
  std::int64_t small = 0;  // --sync-files files
};

// Small assets of 1 to 4 KiB; forks before this process starts a thread.
ChildServer start_child_server(std::size_t large, std::size_t small) {
  ChildServer child;
  child.process = quarvell::testing::fork_server(4, [&](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "bench", .password = "pw"});
    const auto large_repo = state.add_repository("large", std::nullopt);
    for (std::size_t i = 0; i < large; ++i) state.put_generated_file(large_repo, path_of(i), i, 1024 + (i * 37) % 3072);
    const auto small_repo = state.add_repository("small", std::nullopt);
    for (std::size_t i = 0; i < small; ++i) state.put_generated_file(small_repo, path_of(i), i, 1024 + (i * 37) % 3072);
    state.prepare_zstd_bodies(large_repo);
    state.prepare_zstd_bodies(small_repo);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " + state.mint_token(user, std::nullopt) +
           " " + std::to_string(large_repo) + " " + std::to_string(small_repo);
  });
  std::istringstream in(child.process.reply);
  in >> child.port >> child.fingerprint >> child.token >> child.large >> child.small;
  return child;
}

// The id of the raw_syscalls:sys_enter tracepoint, read where the
// kernel's tracing file system is mounted, or else from one mounted for
// this process alone: a mount namespace of its own, all its mounts
// private, so nothing outside sees it and it ends with the process. Called
// before the process starts a thread (a process with threads cannot take
// a namespace of its own). None: it cannot be read.
std::optional<std::uint64_t> sys_enter_id() {
  const auto read_id = []() -> std::optional<std::uint64_t> {
    for (const char* tracing : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream id_file(std::string(tracing) + "/events/raw_syscalls/sys_enter/id");
      std::uint64_t id = 0;
      if (id_file >> id) return id;
    }
    return std::nullopt;
  };
  if (auto id = read_id()) return id;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
    return std::nullopt;
  return read_id();
}

// System calls of this process and of every thread and child it starts
// from now on.
class SyscallCounter {
 public:
  SyscallCounter() {
    const auto id = sys_enter_id();
    if (!id) {
      why_not_ = "the raw_syscalls:sys_enter tracepoint cannot be read, nor a tracing file system mounted for this "
                 "process (as root)";
      return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = *id;
    attr.inherit = 1;
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ < 0) why_not_ = std::string("perf_event_open: ") + std::strerror(errno);
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool counting() const { return fd_ >= 0; }
  // Why it does not count (when it does not).
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  // None when the tracepoint cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> now() const {
    std::uint64_t value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
  }

 private:
  int fd_ = -1;
  std::string why_not_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time of one phase and the peak resident memory while it ran.
struct Phase {
  Figure seconds, peak_mib;
  Phase(const std::string& what, int runs)
      : seconds(what, runs, "s"), peak_mib(what + ", peak resident memory", runs, "MiB") {}

  // Runs `work` and takes its time and peak.
  template <class Work>
  void measure(Work&& work) {
    quarvell::bench::reset_peak_resident();
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds.add(seconds_since(start));
    peak_mib.add(quarvell::bench::mib(quarvell::bench::peak_resident_bytes()));
  }
};

state::AppState signed_in(const ChildServer& child, const std::shared_ptr<api::HttpEngine>& engine, std::int64_t repo,
                          const fs::path& root) {
  state::AppState s = quarvell::testing::bench_client_state(child.port, child.token, engine, repo, root);
  s.current_repo.reset();
  return s;
}

void print(const char* name, const Figure& figure) { std::printf("  %-38s %s\n", name, figure.spread(2).c_str()); }

int curl_sync(const ChildServer& child, const fs::path& root, std::size_t files) {
  std::vector<std::string> paths;
  paths.reserve(files);
  for (std::size_t i = 0; i < files; ++i) paths.push_back(path_of(i));
  return quarvell::testing::curl_fetch(child.port, child.token, child.small, root, paths);
}

// The sync phase's figures at one depth of the workspace's folder.
struct SyncFigures {
  std::string where;
  fs::path parent;  // the workspaces go below it
  Figure client_s, client_calls, curl_s, curl_calls, ratio;
  SyncFigures(std::string at, fs::path below, int runs)
      : where(std::move(at)),
        parent(std::move(below)),
        client_s("client sync, " + where, runs, "s"),
        client_calls("client system calls per file, " + where, runs),
        curl_s("curl sync, " + where, runs, "s"),
        curl_calls("curl system calls per file, " + where, runs),
        ratio("client / curl throughput, " + where, runs) {}
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = quarvell::bench::run_options(argc, argv, quarvell::bench::runs(5));
  const std::size_t files = option(argc, argv, "--files", quarvell::bench::smoke() ? 50 : 100'000);
  const std::size_t sync_files = option(argc, argv, "--sync-files", quarvell::bench::smoke() ? 30 : 20'000);
  const bool count_calls = option(argc, argv, "--syscalls", 1) != 0;
  ChildServer child = start_child_server(files, sync_files);
  if (child.port == 0) fail("the test double did not start");
  const SyscallCounter syscalls;  // before any thread of this process
  if (count_calls && !syscalls.counting())
    fail("system calls per file cannot be counted here (" + syscalls.why_not() +
         "); --syscalls 0 leaves that figure out");
  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", child.fingerprint);
  auto engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
  const fs::path work = options.dir / ("quarvell-clone-sync-bench-" + std::to_string(::getpid()));

  const std::size_t deeper = option(argc, argv, "--deeper", 19);
  fs::path deep = work;
  for (std::size_t level = 0; level < deeper; ++level) deep /= "d" + std::to_string(level);
  std::vector<SyncFigures> depths;
  depths.emplace_back("the scratch folder", work, options.runs);
  depths.emplace_back(std::to_string(deeper) + " folders deeper", deep, options.runs);
  Phase clone_phase("clone", options.runs), first("first sync after the clone", options.runs),
      later("later sync", options.runs);
  for (int run = 0; run < options.runs; ++run) {
    const fs::path root = work / "clone";
    state::SharedAppState shared(signed_in(child, engine, child.large, root));
    clone_phase.measure([&] {
      auto cloned = commands::clone_repository(shared, nullptr, std::to_string(child.large), "large", root.string(),
                                               std::nullopt, std::nullopt);
      if (!cloned) fail("clone: " + error_message(cloned.error()));
    });
    auto plain_sync = [&] {
      auto synced = commands::sync_files(shared, nullptr, std::nullopt, std::nullopt);
      if (!synced) fail("sync: " + error_message(synced.error()));
      if (synced->downloaded != 0 || !synced->kept.empty() || !synced->failed.empty())
        fail("a sync after the clone found work: downloaded " + std::to_string(synced->downloaded) + ", kept " +
             std::to_string(synced->kept.size()) + ", failed " + std::to_string(synced->failed.size()));
    };
    first.measure(plain_sync);
    later.measure(plain_sync);
    std::printf("run %d: clone %.2f s, first sync %.2f s (%.1f MiB), later sync %.2f s (%.1f MiB)\n", run + 1,
                clone_phase.seconds.last(), first.seconds.last(), first.peak_mib.last(),
                later.seconds.last(), later.peak_mib.last());
    std::fflush(stdout);
    fs::remove_all(root);

    for (SyncFigures& depth : depths) {
      double turn_s[2] = {0, 0};
      // Who goes first alternates, so that neither always meets a warm cache.
      for (int turn = 0; turn < 2; ++turn) {
        const bool client_turn = (run + turn) % 2 == 0;
        const fs::path into = depth.parent / (client_turn ? "client" : "curl");
        const auto before = syscalls.now();
        const auto start = std::chrono::steady_clock::now();
        if (client_turn) {
          fs::create_directories(into / ".quarvell");
          state::SharedAppState synced_state(quarvell::testing::bench_client_state(child.port, child.token, engine,
                                                                                   child.small, into));
          auto synced = commands::sync_files(synced_state, nullptr, std::nullopt, std::nullopt);
          if (!synced) fail("the client's sync: " + error_message(synced.error()));
          if (synced->downloaded != sync_files)
            fail("the client's sync brought " + std::to_string(synced->downloaded) + " of " +
                 std::to_string(sync_files) + " files");
        } else if (curl_sync(child, into, sync_files) != 0) {
          fail("curl failed");
        }
        const double seconds = seconds_since(start);
        const auto after = syscalls.now();
        turn_s[client_turn ? 0 : 1] = seconds;
        (client_turn ? depth.client_s : depth.curl_s).add(seconds);
        std::string calls_text;
        if (count_calls) {
          Figure& calls = client_turn ? depth.client_calls : depth.curl_calls;
          if (!before || !after) calls.missed("the system call counter could not be read");
          calls.add(static_cast<double>(*after - *before) / static_cast<double>(sync_files));
          char text[64];
          std::snprintf(text, sizeof text, ", %.1f system calls per file", calls.last());
          calls_text = text;
        }
        std::printf("run %d, %s: %-6s sync of %zu files %.2f s%s\n", run + 1, depth.where.c_str(),
                    client_turn ? "client" : "curl", sync_files, seconds, calls_text.c_str());
        std::fflush(stdout);
        fs::remove_all(into);
      }
      depth.ratio.add(turn_s[1] / turn_s[0]);
    }
  }
  fs::remove_all(work);
  child.process.stop();

  std::printf("bench_clone_sync: %d runs, load %s (min / median / max)\n", options.runs,
              quarvell::bench::load_average().c_str());
  std::printf(" a clone of %zu files, then plain syncs with nothing to do:\n", files);
  print("clone", clone_phase.seconds);
  print("first sync after the clone", first.seconds);
  print("first sync, peak resident memory", first.peak_mib);
  print("later sync", later.seconds);
  print("later sync, peak resident memory", later.peak_mib);
  for (const SyncFigures& depth : depths) {
    std::printf(" a sync of %zu small files into an empty workspace in %s (%s):\n", sync_files, depth.where.c_str(),
                depth.parent.c_str());
    print("client", depth.client_s);
    print("curl", depth.curl_s);
    if (count_calls) {
      print("client system calls per file", depth.client_calls);
      print("curl system calls per file", depth.curl_calls);
    }
    print("client / curl throughput, each run", depth.ratio);
  }
  return 0;
}
