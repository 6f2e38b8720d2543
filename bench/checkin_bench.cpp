// Check-in throughput, deduplication after a small edit, and peak memory,
// each against the server test double running as its own process on
// loopback, side by side with its baseline in the same run:
//   (b) checkin_files of a fresh 2 GiB tree (half random, half text-like,
//       files of 64 KiB to 128 MiB) beside `restic backup --compression
//       auto` of the same tree into a new local repository, and beside a
//       transport baseline: curl PUTs of the same compressed chunks to a
//       fresh double with the same parallelism;
//   (c) a second check-in after a 1-byte change in a 1 GiB file: chunks sent;
//   (d) the client's peak memory (a child process) during a 4 GiB check-in:
//       the child's own high-water mark, which it reports itself (the
//       figure wait4 gives folds in this process's own peak at the spawn,
//       the address space being shared until the exec: after (b) and (c),
//       that of their check-ins).
//
//   bench_checkin [--work DIR] [--only b|c|d] [--runs N] [--keep 1]
// (b) runs its three contenders in turn N times (5 by default) and reports
// the minimum, median and maximum of each, with the client's CPU time (and
// that time over the cores, the floor the CPU alone sets on the wall time)
// and when its first chunk was stored.
// The generated trees (about 6 GiB) are removed at the end unless --keep
// is given; a kept tree is reused by the next run. The smoke run
// (bench_run.h) makes trees of a few MiB in a folder of its own, one run.
// Needs `restic` and `curl` on the PATH for (b).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_run.h"
#include "api/http_engine.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "commands/checkin.h"
#include "state/app_state.h"
#include "state/dirs.h"
#include "storage/chunk_file.h"
#include "storage/compression.h"
#include "support/process_memory.h"
#include "workspace/workspace_config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarvell;
using bench::fail;
using bench::Figure;
using bench::Program;
using bench::load_average;

// The sizes of the runs: the real ones, or a smoke run's few MiB.
struct Sizes {
  std::uint64_t throughput_tree, edited_file, memory_tree;
};
Sizes sizes() {
  if (bench::smoke()) return {std::uint64_t{4} << 20, std::uint64_t{4} << 20, std::uint64_t{4} << 20};
  return {std::uint64_t{2} << 30, std::uint64_t{1} << 30, std::uint64_t{4} << 30};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------------------
// Trees

void write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& v : block) v = rng();
    const std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void write_text(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"Begin Object Class=",  "StaticMeshActor ", "Name=\"Wall_",  "\"\n",
                                       "  Location=(X=",       "Y=",               "Z=",            ")\n",
                                       "  Rotation=(Pitch=0.0", "End Object\n",     "Tags=(\"Level\")", "0.000000,",
                                       "1024.500000,",         "-77.250000,",      "Material=",     "/Game/Props/"};
  std::mt19937_64 rng(seed);
  std::string buffer;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < size;) {
    buffer.clear();
    while (buffer.size() < (1 << 20)) {
      buffer += kWords[rng() % std::size(kWords)];
      if (rng() % 8 == 0) buffer += std::to_string(rng() % 100000);
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - done, buffer.size());
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Files of 64 KiB to 128 MiB (log-uniform), alternating random and
// text-like content, until `total` bytes.
std::vector<std::string> make_tree(const fs::path& root, std::uint64_t total, std::uint64_t seed) {
  std::vector<std::string> paths;
  if (fs::exists(root / ".tree-complete")) {
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().filename() != ".tree-complete" &&
          e.path().string().find("/.quarvell/") == std::string::npos)
        paths.push_back(fs::relative(e.path(), root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  fs::remove_all(root);
  std::mt19937_64 rng(seed);
  std::uint64_t random_bytes = 0;
  std::uint64_t text_bytes = 0;
  for (std::uint64_t done = 0, k = 0; done < total; ++k) {
    const double lo = std::log(64.0 * 1024), hi = std::log(128.0 * 1024 * 1024);
    std::uint64_t size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * (rng() % 10000) / 10000.0));
    size = std::min(size, total - done);
    const std::string rel = "Folder" + std::to_string(k % 7) + "/Asset" + std::to_string(k) + ".bin";
    fs::create_directories((root / rel).parent_path());
    if (random_bytes <= text_bytes) {
      write_random(root / rel, size, seed * 1000 + k);
      random_bytes += size;
    } else {
      write_text(root / rel, size, seed * 1000 + k);
      text_bytes += size;
    }
    paths.push_back(rel);
    done += size;
  }
  std::ofstream(root / ".tree-complete") << "1";
  std::sort(paths.begin(), paths.end());
  return paths;
}

void make_writable(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
}

void warm_cache(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<char> buffer(1 << 20);
  for (const auto& p : paths) {
    std::ifstream in(root / p, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
}

std::uint64_t tree_bytes(const fs::path& root, const std::vector<std::string>& paths) {
  std::uint64_t n = 0;
  for (const auto& p : paths) n += fs::file_size(root / p);
  return n;
}

// ---------------------------------------------------------------------------
// The test double as a child process

// Where the double is: what a signed-in state needs of it, and the
// settings folder of the client that checks in (its ledger of locks).
struct Server {
  std::string base_url, token, repo_id;
  std::shared_ptr<api::HttpEngine> engine;
  fs::path home;
};

class Double : public Server {
 public:
  Double(const std::string& program, const fs::path& client_home)
      : process_({program, "--http", "--discard-chunk-bytes", "--threads",
                  std::to_string(std::max(2U, std::thread::hardware_concurrency()))},
                 {.piped = STDOUT_FILENO}) {
    const std::string line = process_.read_line();
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("base_url")) fail("the test double did not start: " + line);
    home = client_home;
    base_url = ready["base_url"];
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    api::ApiClient client(engine, base_url);
    auto reply = client.send(api::EndpointCall(api::Endpoint::AuthLogin),
                             api::RequestBody::json(nlohmann::json({{"username", ready["user"]},
                                                                    {"password", ready["password"]}})
                                                        .dump()));
    if (!reply) fail("sign-in at the test double: " + error_message(reply.error()));
    token = nlohmann::json::parse(reply->body)["token"];
    client.set_token(token);
    auto repository = api::create_server_repository(client, "bench", std::nullopt);
    if (!repository) fail("repository at the test double: " + error_message(repository.error()));
    repo_id = std::to_string(repository->id);
  }

 private:
  Program process_;
};

class CountingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    if (payload.find("\"phase\":\"uploading\"") != std::string::npos) uploaded.fetch_add(1);
  }
  std::atomic<std::uint64_t> uploaded{0};
};

// Makes `root` a new workspace of the double's repository: any state a
// former run left in its `.quarvell` goes, its files become writable (a
// check-in leaves them read-only) and a fresh config is written, as a
// workspace the user made holds one (a check-in notes the locks it asks for
// under `.quarvell`).
void fresh_workspace(const Server& d, const fs::path& root) {
  make_writable(root);
  fs::remove_all(root / ".quarvell");
  const auto made = workspace::write_new_workspace_config(
      root, workspace::new_workspace_config_text({d.repo_id, "bench", d.base_url, "bench", "main", "demo"}));
  if (!made) fail("cannot make " + root.string() + " a workspace: " + error_message(made.error()));
}

// One check-in of `paths` in the workspace `root`; a failed one ends the
// benchmark.
void checkin(const Server& d, const fs::path& root, const std::vector<std::string>& paths, const std::string& message,
             platform::EventSink* events = nullptr) {
  state::AppState s;
  // The client's settings folder keeps the account's ledger of locks.
  s.dirs = state::UserDirs::with_home(d.home);
  s.config.default_server_url = d.base_url;
  s.token = d.token;
  s.user = records::CurrentUser{"1", "demo", std::nullopt, "admin", false};
  records::Repository repo;
  repo.workspace_id = "bench";
  repo.id = d.repo_id;
  repo.server_url = d.base_url;
  repo.local_path = root;
  s.current_repo = repo;
  s.http = d.engine;
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  const auto done = commands::checkin_files(*handle, events, {paths, message, {}, false});
  if (!done) fail("check-in \"" + message + "\" failed: " + error_message(done.error()));
}

// A check-in that went through left the server listing each of `paths`
// at a revision above `after`; else the benchmark ends (its figures would
// not be of a commit). The highest of those revisions.
std::int32_t expect_committed(const Server& d, const std::vector<std::string>& paths, std::int32_t after = 0) {
  api::ApiClient client(d.engine, d.base_url);
  client.set_token(d.token);
  const auto listed = api::list_server_file_records(client, d.repo_id);
  if (!listed) fail("the server's file list: " + error_message(listed.error()));
  const std::set<std::string> wanted(paths.begin(), paths.end());
  std::size_t found = 0;
  std::int32_t highest = 0;
  for (const records::ServerFileInfo& file : *listed) {
    if (!wanted.contains(file.path) || file.current_revision.value_or(0) <= after) continue;
    ++found;
    highest = std::max(highest, *file.current_revision);
  }
  if (found != wanted.size())
    fail("the server lists " + std::to_string(found) + " of the " + std::to_string(wanted.size()) +
         " files checked in as committed");
  return highest;
}


// ---------------------------------------------------------------------------

// The time of the first "uploading" event (the first chunk stored) after `start`.
class FirstUpload final : public platform::EventSink {
 public:
  explicit FirstUpload(Clock::time_point start) : start_(start) {}
  void emit(std::string_view, std::string payload) override {
    if (payload.find("\"phase\":\"uploading\"") == std::string::npos) return;
    double none = -1;
    seconds.compare_exchange_strong(none, seconds_since(start_));
  }
  std::atomic<double> seconds{-1};

 private:
  Clock::time_point start_;
};

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void print_spread(const Figure& f, const char* goal) {
  const bench::Stats s = f.stats();
  std::printf("    %-38s min %7.2f  median %7.2f  max %7.2f %s\n", f.what().c_str(), s.min, s.median, s.max, goal);
}

void bench_throughput(const fs::path& work, const fs::path& home, int runs) {
  const fs::path tree = work / "tree2g";
  const auto paths = make_tree(tree, sizes().throughput_tree, 7);
  const double bytes = static_cast<double>(tree_bytes(tree, paths));
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::printf("(b) tree: %zu files, %.0f MB, half random, half text-like; %d runs\n", paths.size(), bytes / 1e6, runs);

  // The transport baseline's bodies: the same compressed chunks as files.
  const fs::path chunk_dir = work / "chunks";
  fs::remove_all(chunk_dir);
  fs::create_directories(chunk_dir);
  struct Piece {
    std::string hash;
    std::uint64_t size;
  };
  std::vector<Piece> pieces;
  std::set<std::string> seen;
  // Every chunk of the tree, or curl's figure would be of fewer bytes.
  for (const auto& p : paths) {
    const auto chunked = storage::chunk_file(tree / p, [&](storage::ChunkInfo c, std::string plain) {
      if (!seen.insert(c.hash).second) return true;
      const auto compressed = storage::compress_bytes(plain, 3);
      if (!compressed) fail("cannot compress a chunk of " + p + " for curl");
      std::ofstream out(chunk_dir / c.hash, std::ios::binary);
      out << *compressed;
      if (!out.flush()) fail("cannot write a chunk of " + p + " for curl");
      pieces.push_back({c.hash, c.length});
      return true;
    });
    if (!chunked) fail("cannot chunk " + p + " for curl: " + chunked.error().message());
  }
  // The client starts at 8 slots and may grow to 16: curl runs at both.
  const auto curl_run = [&](int parallel) {
    Double d(FAKE_SERVER, home);
    std::ofstream config(work / "curl.conf");
    for (const auto& piece : pieces) {
      if (&piece != &pieces.front()) config << "next\n";
      config << "url = \"" << d.base_url << "/api/files/" << d.repo_id << "/chunks/" << piece.hash << "\"\n"
             << "upload-file = \"" << (chunk_dir / piece.hash).string() << "\"\n"
             << "header = \"Authorization: Bearer " << d.token << "\"\n"
             << "header = \"Content-Type: application/octet-stream\"\n"
             << "header = \"X-Compressed: true\"\n"
             << "header = \"X-Chunk-Size: " << piece.size << "\"\n"
             << "header = \"Expect:\"\n"
             << "output = \"/dev/null\"\n"
             << "fail\n";
    }
    config.close();
    const auto start = Clock::now();
    const int rc = bench::run({"curl", "--silent", "--parallel", "--parallel-max", std::to_string(parallel), "--config",
                               (work / "curl.conf").string()});
    const double seconds = seconds_since(start);
    if (rc != 0) fail("curl exited with " + std::to_string(rc));
    return seconds;
  };

  const fs::path restic_repo = work / "restic-repo";
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  Figure restic_s("restic backup --compression auto (s)", runs), curl_s("curl PUTs of the chunks, 16 (s)", runs),
      curl8_s("curl PUTs of the chunks, 8 (s)", runs), client_s("checkin_files wall (s)", runs),
      client_cpu("checkin_files CPU (s)", runs), floor("CPU floor = CPU-s / cores (s)", runs),
      first_put("first chunk stored after (s)", runs), vs_curl("speed vs curl at 16 (x)", runs),
      vs_curl8("speed vs curl at 8 (x)", runs), vs_restic("speed vs restic (x)", runs);
  for (int r = 0; r < runs; ++r) {
    // restic into a new repository.
    fs::remove_all(restic_repo);
    if (bench::run({"restic", "init", "--repo", restic_repo.string()}, {.quiet_stdout = true, .quiet_stderr = true}) !=
        0)
      fail("restic init failed");
    warm_cache(tree, paths);
    auto t = Clock::now();
    const int restic_rc = bench::run(
        {"restic", "--repo", restic_repo.string(), "backup", "--compression", "auto", "--quiet", tree.string()},
        {.quiet_stdout = true, .quiet_stderr = true});
    const double restic_seconds = seconds_since(t);
    if (restic_rc != 0) fail("restic backup failed (" + std::to_string(restic_rc) + ")");
    restic_s.add(restic_seconds);
    fs::remove_all(restic_repo);

    // The client, against a fresh double.
    {
      Double d(FAKE_SERVER, home);
      fresh_workspace(d, tree);
      warm_cache(tree, paths);
      const double cpu = cpu_seconds();
      t = Clock::now();
      FirstUpload first(t);
      checkin(d, tree, paths, "bench tree", &first);
      const double client_seconds = seconds_since(t);
      const double cpu_used = cpu_seconds() - cpu;
      expect_committed(d, paths);
      if (first.seconds.load() < 0) fail("the check-in stored no chunk");
      client_s.add(client_seconds);
      client_cpu.add(cpu_used);
      floor.add(cpu_used / cores);
      first_put.add(first.seconds.load());
    }

    curl_s.add(curl_run(16));
    curl8_s.add(curl_run(8));
    vs_curl.add(curl_s.last() / client_s.last());
    vs_curl8.add(curl8_s.last() / client_s.last());
    vs_restic.add(restic_s.last() / client_s.last());
    std::printf("    run %d (load %s): restic %.2f s, curl %.2f / %.2f s, check-in %.2f s (%zu files committed, "
                "%.2f CPU-s, first chunk stored at %.3f s)\n",
                r + 1, load_average().c_str(), restic_s.last(), curl_s.last(), curl8_s.last(), client_s.last(),
                paths.size(), client_cpu.last(), first_put.last());
  }
  fs::remove_all(chunk_dir);

  print_spread(restic_s, "");
  print_spread(curl_s, "");
  print_spread(curl8_s, "");
  print_spread(client_s, "");
  print_spread(client_cpu, "(goal <= 9)");
  print_spread(floor, "");
  print_spread(first_put, "(goal <= 0.3)");
  print_spread(vs_curl, "(goal >= 0.65)");
  print_spread(vs_curl8, "");
  print_spread(vs_restic, "(goal >= 2)");
  std::printf("    median check-in %.0f MB/s; load after: %s\n", bytes / client_s.stats().median / 1e6,
              load_average().c_str());
}

void bench_small_edit(const fs::path& work, const fs::path& home) {
  const fs::path tree = work / "edit1g";
  fs::remove_all(tree);
  fs::create_directories(tree);
  const std::uint64_t size = sizes().edited_file;
  write_random(tree / "Huge.umap", size, 11);
  Double d(FAKE_SERVER, home);
  fresh_workspace(d, tree);
  checkin(d, tree, {"Huge.umap"}, "first");
  const std::int32_t first = expect_committed(d, {"Huge.umap"});
  make_writable(tree);
  {
    std::fstream f(tree / "Huge.umap", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x5A');
  }
  CountingEvents events;
  checkin(d, tree, {"Huge.umap"}, "one byte", &events);
  expect_committed(d, {"Huge.umap"}, first);
  // The changed chunk has a new hash: a check-in that stored none did not send the edit.
  if (events.uploaded.load() == 0) fail("the check-in of the edited file stored no chunk");
  std::printf("(c) 1-byte change in a %.0f MiB file: %llu chunk(s) uploaded again (goal <= 2)\n",
              static_cast<double>(size) / (1 << 20), static_cast<unsigned long long>(events.uploaded.load()));
  make_writable(tree);
  fs::remove_all(tree);
}

void bench_memory(const fs::path& work, const fs::path& home, const char* self) {
  const fs::path tree = work / "tree4g";
  const std::uint64_t size = sizes().memory_tree;
  const auto paths = make_tree(tree, size, 13);
  Double d(FAKE_SERVER, home);
  fresh_workspace(d, tree);
  const auto t = Clock::now();
  // The child writes its own peak to its descriptor 3.
  Program child({self, "--child-checkin", d.base_url, d.token, d.repo_id, tree.string(), d.home.string()},
                {.piped = 3});
  const std::string reported = child.read_all();
  struct rusage usage {};
  const int status = child.wait(usage);
  const double seconds = seconds_since(t);
  if (status != 0 || reported.empty()) fail("the check-in of the memory tree failed (its own message is above)");
  const double own_mb = std::stod(reported) / (1 << 20);
  std::printf("(d) %.0f MiB check-in (%zu files): peak memory %.0f MB (goal < 400), %.1f s; wait4 reports %.0f MB\n",
              static_cast<double>(size) / (1 << 20), paths.size(), own_mb, seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  make_writable(tree);
  fs::remove_all(tree / ".quarvell");
}

int child_checkin(char** argv) {
  const fs::path root = argv[5];
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != ".tree-complete" &&
        e.path().string().find("/.quarvell/") == std::string::npos)
      paths.push_back(fs::relative(e.path(), root).string());
  const Server d{argv[2], argv[3], argv[4],
                 api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value(),
                 argv[6]};
  checkin(d, root, paths, "memory");
  const std::string peak = std::to_string(bench::peak_resident_bytes());
  if (::write(3, peak.data(), peak.size()) != static_cast<ssize_t>(peak.size())) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "--child-checkin") return child_checkin(argv);
  // A smoke run's trees are its own (runs of it may go side by side).
  const std::string folder =
      bench::smoke() ? "quarvell-bench-checkin-smoke-" + std::to_string(::getpid()) : "quarvell-bench-checkin";
  fs::path work = fs::temp_directory_path() / folder;
  std::string only;
  bool keep = false;
  int runs = bench::smoke() ? 1 : 5;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::string(argv[k]) == "--work") work = argv[k + 1];
    if (std::string(argv[k]) == "--only") only = argv[k + 1];
    if (std::string(argv[k]) == "--keep") keep = std::string(argv[k + 1]) != "0";
    if (std::string(argv[k]) == "--runs") runs = std::atoi(argv[k + 1]);
  }
  fs::create_directories(work);
  // The client's home: its settings folder holds the account's ledger of locks.
  const fs::path home = work / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  std::printf("%u hardware threads%s\n", std::thread::hardware_concurrency(),
              bench::smoke() ? "; smoke run: tiny sizes, no figure judged" : "");
  if (only.empty() || only == "b") bench_throughput(work, home, runs);
  if (only.empty() || only == "c") bench_small_edit(work, home);
  if (only.empty() || only == "d") bench_memory(work, home, argv[0]);
  if (!keep) {
    for (const auto& e : fs::recursive_directory_iterator(work))
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(work);
  }
  return 0;
}
