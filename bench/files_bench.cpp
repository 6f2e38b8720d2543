// The file list of a large workspace, measured against `git status` on the
// same tree in the same run.
//
// A workspace of `--files` files (100,000) in `--folders` folders (2,000)
// is generated and committed into a git repository beforehand, each file
// with the baseline a sync records (nothing edited: every row is looked at
// against its baseline and lists as synced); the test double runs as its
// own process and serves the same paths. With a warm
// cache, min / median / max of `--runs` runs of each are reported (the
// ratios of the medians and of the best runs; every run lists every file):
//   list_local_files vs `git -c core.untrackedCache=false -c core.fsmonitor=false status --porcelain`
//     (goal: ratio <= 1.0)
//   list_files (the double's full list, its locks, the scan) vs list_local_files (goal: <= 1.5),
//     also as each run's ratio (the two run one after the other in each run)
//   the client's peak resident memory during each command (goal: < 200 MB)
//
// With `--planted 1`, list_files instead runs in turn on the workspace as
// it is and with state files planted in its `.quarvell` larger than any
// real one (eight check-out lists of 19 MB, a baseline store padded to
// 900 MB), each run from a trimmed heap; min / median / max of its time and
// peak resident memory are reported for both (goal: the planted runs cost
// no more than the plain ones).
//
// With `--churn K`, the first K files are checked out and reverted (each
// moves its baseline along: a line of the baselines' journal) and then
// list_files and check_pending_sync (nothing to fetch) are timed, min /
// median / max, with the journal's size: run beside a build of the commit
// before to see what a journal left unfolded costs them. No git tree.
//
//   bench_files [--files N] [--folders M] [--runs R] [--keep DIR] [--server PATH] [--planted 1] [--churn K]
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_run.h"
#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "commands/files.h"
#include "commands/sync.h"
#include "core/content_hash.h"
#include "files/file_list.h"
#include "files/local_scan.h"
#include "files/snapshots.h"
#include "state/app_state.h"
#include "state/dirs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The smoke run (bench_run.h): 100 files in 5 folders, one run; the
// planted files of a few hundred KiB.
struct Options {
  std::size_t files = quarvell::bench::smoke() ? 100 : 100000;
  std::size_t folders = quarvell::bench::smoke() ? 5 : 2000;
  int runs = quarvell::bench::runs(5);
  std::optional<fs::path> keep;
  std::string server = QUARVELL_FAKE_SERVER_PATH;
  bool planted = false;
  std::size_t churn = 0;
};

using quarvell::bench::fail;
using quarvell::bench::Figure;
using quarvell::bench::Program;

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) fail("missing value after " + arg);
    if (arg == "--files") o.files = std::stoul(value);
    else if (arg == "--folders") o.folders = std::stoul(value);
    else if (arg == "--runs") o.runs = std::stoi(value);
    else if (arg == "--keep") o.keep = fs::path(value);
    else if (arg == "--server") o.server = value;
    else if (arg == "--planted") o.planted = std::string(value) != "0";
    else if (arg == "--churn") o.churn = std::stoul(value);
    else fail("unknown argument " + arg);
    ++i;
  }
  return o;
}

// Runs a program in `cwd` with its output thrown away (or kept in `out`); its exit status.
int run(const std::vector<std::string>& args, const fs::path& cwd, std::string* out = nullptr) {
  Program program(args, {.piped = out != nullptr ? std::optional(STDOUT_FILENO) : std::nullopt,
                         .quiet_stdout = out == nullptr, .cwd = cwd});
  if (out != nullptr) *out = program.read_all();
  return program.wait();
}

// The test double in its own process; stopped with the bench.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const Options& o)
      : process_({program, "--http", "--files", std::to_string(o.files), "--folders", std::to_string(o.folders),
                  "--size-mix", "small", "--seed", "1"},
                 {.piped = STDOUT_FILENO}) {
    const std::string line = process_.read_line();
    ready_ = nlohmann::json::parse(line, nullptr, false);
    if (ready_.is_discarded()) fail("the test double did not start: " + line);
  }
  const nlohmann::json& ready() const { return ready_; }

 private:
  Program process_;
  nlohmann::json ready_;
};

// The generated repository's paths, as the double names them.
std::string asset_path(std::size_t i, std::size_t folders) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "Content/Folder%04zu/Asset%06zu.uasset", i % folders, i);
  return buffer;
}

void generate_tree(const fs::path& root, const Options& o) {
  for (std::size_t f = 0; f < std::min(o.folders, o.files); ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "Content/Folder%04zu", f);
    fs::create_directories(root / name);
  }
  const std::string body(64, 'q');
  for (std::size_t i = 0; i < o.files; ++i) {
    const fs::path file = root / asset_path(i, o.folders);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) fail("cannot write " + file.string());
    ::close(fd);
  }
}

// Starts a new peak of resident memory. Memory the
// allocator keeps from earlier runs is handed back first, so the peak is
// the command's own on top of the process's steady state.
void reset_peak_memory() {
  ::malloc_trim(0);
  quarvell::bench::reset_peak_resident();
}

template <class Fn>
double timed_ms(Fn fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t planted_list_bytes() { return quarvell::bench::smoke() ? 64U << 10 : 19U << 20; }
std::size_t planted_store_bytes() { return quarvell::bench::smoke() ? 512U << 10 : 900U << 20; }

// The planted state files, written once beside the workspace and linked
// into its `.quarvell` before each run (a run sets them aside).
struct PlantedFiles {
  fs::path templates;
  std::vector<std::string> names;

  explicit PlantedFiles(const fs::path& root) : templates(root.parent_path() / (root.filename().string() + "-planted")) {
    fs::create_directories(templates);
    for (int k = 0; k < 8; ++k) names.push_back("checkouts_planted" + std::to_string(k) + ".json");
    names.push_back("snapshots.json");
    for (int k = 0; k < 8; ++k) {
      const fs::path list = templates / names[static_cast<std::size_t>(k)];
      if (fs::exists(list)) continue;
      // Distinct short paths: the most entries a list of its size holds.
      std::string text = "[";
      for (std::size_t i = 0; text.size() < planted_list_bytes(); ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "%s\"P%d/%08zu.uasset\"", i == 0 ? "" : ",", k, i);
        text += path;
      }
      text += "]";
      write_whole(list, text);
    }
    const fs::path store = templates / "snapshots.json";
    if (!fs::exists(store)) {
      std::string text = R"({"files":{"Content/Folder0000/Asset000000.uasset":{"size":64,"mtime_ms":0,"revision":1}}})";
      text.resize(planted_store_bytes(), ' ');  // padded: still a valid store
      write_whole(store, text);
    }
  }

  static void write_whole(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("cannot write " + path.string());
    ::close(fd);
  }

  void plant(const fs::path& state) const {
    for (const std::string& name : names) {
      if (::link((templates / name).c_str(), (state / name).c_str()) != 0) fail("cannot plant " + name);
    }
  }

  // Takes out what a run left of them, under their names or set aside.
  void clear(const fs::path& state) const {
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      for (const std::string& planted : names)
        if (name.starts_with(planted)) fs::remove(entry.path());
    }
  }
};

// Each file of the tree gets the baseline a sync records of what it
// wrote (its status, the hash of its bytes, the server's revision).
void record_baselines(const fs::path& root, const std::vector<quarvell::records::ServerFileInfo>& listed) {
  std::vector<quarvell::files::WrittenBaseline> written;
  auto record = [&] {
    if (!quarvell::files::record_written_files(root, written)) fail("cannot record the baselines");
    written.clear();
  };
  for (const quarvell::records::ServerFileInfo& file : listed) {
    const fs::path target = root / file.path;
    quarvell::files::WrittenBaseline baseline{file.path, file.current_revision.value_or(0), {}, {}};
    if (::stat(target.c_str(), &baseline.status) != 0) continue;
    const auto hash = quarvell::content_hash_of_file(target);
    if (!hash) fail("cannot read " + target.string());
    baseline.content_hash = *hash;
    written.push_back(std::move(baseline));
    if (written.size() == 5000) record();
  }
  record();
  if (!quarvell::files::fold_snapshot_journal(root)) fail("cannot fold the baselines");
}

// The rows of a file list's reply (one object each), which must be every
// file of the workspace: a list that left some out measured less.
std::size_t rows_of(const std::string& reply, std::size_t files, const char* command) {
  const auto rows = static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '{'));
  if (rows != files)
    fail(std::string(command) + " listed " + std::to_string(rows) + " rows for " + std::to_string(files) + " files");
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  const Options o = parse(argc, argv);
  spdlog::set_level(spdlog::level::warn);
  std::cout << "Workspace of " << o.files << " files in " << o.folders << " folders, " << o.runs
            << " runs each (min / median / max)\n";

  fs::path root;
  if (o.keep) {
    root = *o.keep;
  } else {
    std::string pattern = (fs::temp_directory_path() / "qr-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  const bool fresh = !fs::exists(root / ".git");
  if (fresh) {
    std::cout << "Generating the tree and committing it into git (not timed)..." << std::flush;
    generate_tree(root, o);
    if (o.churn > 0) {
      fs::create_directories(root / ".git");  // marks the tree made
    } else if (run({"git", "init", "-q"}, root) != 0 || run({"git", "add", "-A"}, root) != 0 ||
        run({"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "tree"},
            root) != 0)
      fail("git could not commit the tree");
    std::cout << " done\n";
  }
  fs::create_directories(root / ".quarvell");

  ServerProcess server(o.server, o);
  const std::string base_url = server.ready()["base_url"];
  auto engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>()));
  if (!engine) fail("no HTTP engine");

  // Sign in as the double's account to get a token and a user.
  api::ApiClient client(*engine, base_url);
  nlohmann::json login;
  login["username"] = server.ready()["user"];
  login["password"] = server.ready()["password"];
  auto reply = client.send(api::Method::Post, "/api/auth/login", api::RequestBody::json(login.dump()));
  if (!reply) fail("sign-in failed: " + error_message(reply.error()));
  const nlohmann::json signed_in = nlohmann::json::parse(reply->body);
  const nlohmann::json& data = signed_in.contains("data") ? signed_in["data"] : signed_in;

  state::AppState s;
  // The client's settings folder keeps the account's ledger of locks (a
  // check-out's and a revert's).
  const fs::path home = root.string() + "-home";
  fs::create_directories(home);
  s.dirs = state::UserDirs::with_home(home);
  s.http = *engine;
  s.config.default_server_url = base_url;
  s.token = data["token"].get<std::string>();
  s.user = records::CurrentUser{std::to_string(data["user"]["id"].get<std::int64_t>()),
                                data["user"]["username"].get<std::string>(), std::nullopt, "admin", false};
  records::Repository repo;
  repo.workspace_id = "bench";
  repo.id = "1";  // the double's generated repository
  repo.server_url = base_url;
  repo.local_path = root;
  s.current_repo = repo;
  state::SharedAppState shared(std::move(s));
  api::ApiClient client_for_phases(*engine, base_url);
  client_for_phases.set_token(data["token"].get<std::string>());
  // (The planted runs plant a store of their own in its place.)
  if (!o.planted && !fs::exists(root / ".quarvell/snapshots.json")) {
    std::cout << "Recording the baselines of a synced workspace (not timed)..." << std::flush;
    auto listed = api::list_server_file_records(client_for_phases, "1");
    if (!listed) fail("list_server_file_records failed");
    record_baselines(root, *listed);
    std::cout << " done\n";
  }

  if (o.churn > 0) {
    std::vector<std::string> churned;
    for (std::size_t i = 0; i < std::min(o.churn, o.files); ++i) churned.push_back(asset_path(i, o.folders));
    std::cout << "Checking out and reverting " << churned.size() << " files (not timed)..." << std::flush;
    if (auto out = commands::checkout_files(shared, churned); !out) fail("checkout_files: " + error_message(out.error()));
    if (auto back = commands::revert_files(shared, churned); !back) fail("revert_files: " + error_message(back.error()));
    std::cout << " done\n";
    const auto journal_text = [&] {
      std::error_code ec;
      const auto bytes = fs::file_size(root / ".quarvell/snapshots.journal", ec);
      return std::to_string(ec ? 0 : bytes / 1024) + " KB";
    };
    std::size_t rows_listed = 0;
    std::int32_t pending = -1;
    const auto list = [&] {
      auto rows = commands::list_files(shared);
      if (!rows) fail("list_files: " + error_message(rows.error()));
      rows_listed = rows_of(*rows, o.files, "list_files");
    };
    const auto count = [&] {
      auto due = commands::count_pending_sync(shared, {});
      if (!due) fail("check_pending_sync: " + error_message(due.error()));
      if (*due != 0) fail("check_pending_sync found " + std::to_string(*due) + " files to fetch in a synced workspace");
      pending = *due;
    };
    std::printf("journal after the check-out and revert: %s\n", journal_text().c_str());
    list();  // warm the cache and every code path once
    count();
    Figure list_ms("list_files", o.runs, "ms");
    Figure count_ms("check_pending_sync", o.runs, "ms");
    for (int r = 0; r < o.runs; ++r) {
      list_ms.add(timed_ms(list));
      count_ms.add(timed_ms(count));
    }
    std::printf("list_files (%zu rows), %d runs, min / median / max: %s\n", rows_listed, o.runs,
                list_ms.spread(1).c_str());
    std::printf("check_pending_sync (%d due), %d runs, min / median / max: %s\n", pending, o.runs,
                count_ms.spread(1).c_str());
    std::printf("journal at the end: %s\n", journal_text().c_str());
    std::printf("load average: %s\n", quarvell::bench::load_average().c_str());
    if (!o.keep) fs::remove_all(root);
    fs::remove_all(home);
    return 0;
  }

  if (o.planted) {
    std::size_t rows_listed = 0;
    Figure plain_s("list_files as it is", o.runs, "s");
    Figure plain_mb("list_files as it is, peak memory", o.runs, "MB");
    Figure planted_s("list_files with planted state files", o.runs, "s");
    Figure planted_mb("list_files with planted state files, peak memory", o.runs, "MB");
    const fs::path state = root / ".quarvell";
    const PlantedFiles files(root);
    files.clear(state);
    const auto list = [&] {
      const auto started = Clock::now();
      auto rows = commands::list_files(shared);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (!rows) fail("list_files: " + error_message(rows.error()));
      rows_listed = rows_of(*rows, o.files, "list_files");
      return seconds;
    };
    const double mb = 1024.0 * 1024.0;
    list();  // warm the cache and every code path once
    for (int r = 0; r < o.runs; ++r) {
      reset_peak_memory();
      plain_s.add(list());
      plain_mb.add(static_cast<double>(quarvell::bench::peak_resident_bytes()) / mb);
      files.plant(state);
      reset_peak_memory();
      planted_s.add(list());
      planted_mb.add(static_cast<double>(quarvell::bench::peak_resident_bytes()) / mb);
      files.clear(state);
    }
    std::printf("list_files, %zu rows, %d runs each (min / median / max)\n", rows_listed, o.runs);
    std::printf("  as it is:                 %s   peak memory %s\n", plain_s.spread(3).c_str(),
                plain_mb.spread(0).c_str());
    std::printf("  with planted state files: %s   peak memory %s\n", planted_s.spread(3).c_str(),
                planted_mb.spread(0).c_str());
    std::printf("  median ratio planted / as it is: time %.2f, peak memory %.2f\n",
                planted_s.stats().median / plain_s.stats().median, planted_mb.stats().median / plain_mb.stats().median);
    std::printf("load average: %s\n", quarvell::bench::load_average().c_str());
    if (!o.keep) {
      fs::remove_all(root);
      fs::remove_all(files.templates);
    }
    fs::remove_all(home);
    return 0;
  }

  const std::vector<std::string> git_status = {"git", "-c", "core.untrackedCache=false", "-c", "core.fsmonitor=false",
                                               "status", "--porcelain"};
  std::size_t local_rows = 0;
  std::size_t full_rows = 0;
  auto list_local = [&] {
    auto rows = commands::list_local_files(shared);
    if (!rows) fail("list_local_files: " + error_message(rows.error()));
    local_rows = rows_of(*rows, o.files, "list_local_files");
  };
  auto list_all = [&] {
    auto rows = commands::list_files(shared);
    if (!rows) fail("list_files: " + error_message(rows.error()));
    full_rows = rows_of(*rows, o.files, "list_files");
    if (rows->find(R"("sync_status":"modified")") != std::string::npos) fail("an unedited file listed as modified");
  };
  auto git = [&] {
    std::string out;
    if (run(git_status, root, &out) != 0) fail("git status failed");
  };

  // Warm the cache and every code path once.
  git();
  list_local();
  list_all();
  ::malloc_trim(0);
  const std::size_t steady = quarvell::bench::resident_bytes();

  Figure git_ms("git status", o.runs, "ms");
  Figure local_ms("list_local_files", o.runs, "ms");
  Figure full_ms("list_files", o.runs, "ms");
  Figure full_to_local("list_files / list_local_files, each run", o.runs);
  for (int r = 0; r < o.runs; ++r) {
    git_ms.add(timed_ms(git));
    const double local = timed_ms(list_local);
    const double full = timed_ms(list_all);
    local_ms.add(local);
    full_ms.add(full);
    full_to_local.add(full / local);
  }
  // Memory apart from time: each command from a trimmed heap.
  const int memory_runs = std::min(o.runs, 3);
  Figure local_peak("list_local_files, peak memory", memory_runs, "MB");
  Figure full_peak("list_files, peak memory", memory_runs, "MB");
  const double mb = 1024.0 * 1024.0;
  for (int r = 0; r < memory_runs; ++r) {
    reset_peak_memory();
    list_local();
    local_peak.add(static_cast<double>(quarvell::bench::peak_resident_bytes()) / mb);
    reset_peak_memory();
    list_all();
    full_peak.add(static_cast<double>(quarvell::bench::peak_resident_bytes()) / mb);
  }

  // Where the time of list_local_files goes.
  Figure rules_ms("ignore rules", o.runs, "ms"), scan_ms("scan", o.runs, "ms"),
      baselines_ms("baselines", o.runs, "ms"), json_ms("sort, look and JSON rows", o.runs, "ms");
  for (int r = 0; r < o.runs; ++r) {
    std::vector<files::LocalFile> found;
    ignore::IgnoreRules rules;
    rules_ms.add(timed_ms([&] { rules = ignore::load_ignore(root); }));
    scan_ms.add(timed_ms([&] { found = files::scan_local_tree(root, rules, files::ScanDetail::WithMetadata); }));
    if (found.size() != o.files)
      fail("the scan found " + std::to_string(found.size()) + " of " + std::to_string(o.files) + " files");
    files::FileSnapshots baselines;
    baselines_ms.add(timed_ms([&] { baselines = files::load_snapshots(root); }));
    json_ms.add(timed_ms([&] { (void)files::local_files_json(std::move(found), baselines); }));
  }
  // And of list_files: the server's list alone, then the merge and the
  // reply from lists already at hand.
  Figure server_ms("the server's list", o.runs, "ms"), merge_ms("merge", o.runs, "ms"),
      merged_json_ms("JSON", o.runs, "ms");
  for (int r = 0; r < o.runs; ++r) {
    std::shared_ptr<const std::vector<records::ServerFileInfo>> listed;
    server_ms.add(timed_ms([&] {
      auto got = api::list_server_file_records(client_for_phases, "1");
      if (!got) fail("list_server_file_records failed");
      listed = std::make_shared<const std::vector<records::ServerFileInfo>>(std::move(*got));
    }));
    if (listed->size() != o.files)
      fail("the server listed " + std::to_string(listed->size()) + " of " + std::to_string(o.files) + " files");
    files::FileListInputs inputs;
    inputs.server = files::ServerFiles{std::move(listed), std::nullopt};
    inputs.local = files::scan_local_tree(root, files::ScanDetail::WithMetadata);
    std::optional<files::FileList> merged;
    merge_ms.add(timed_ms([&] { merged.emplace(std::move(inputs)); }));
    merged_json_ms.add(timed_ms([&] { (void)files::file_entries_json(*merged); }));
  }
  const double g = git_ms.stats().median, l = local_ms.stats().median, f = full_ms.stats().median;
  const double gb = git_ms.stats().min, lb = local_ms.stats().min, fb = full_ms.stats().min;
  // On a shared machine the median carries the other load; the best of the
  // runs shows each at its least disturbed. Both are reported.
  std::printf("rows: list_local_files %zu, list_files %zu\n", local_rows, full_rows);
  std::printf("                             median       best\n");
  std::printf("git status --porcelain      %8.1f ms %8.1f ms\n", g, gb);
  std::printf("list_local_files            %8.1f ms %8.1f ms   ratio to git status %.2f / %.2f (goal <= 1.00) %s\n",
              l, lb, l / g, lb / gb, l / g <= 1.0 && lb / gb <= 1.0 ? "met" : "NOT MET");
  std::printf("  of which ignore rules %s, scan %s, baselines (beside the scan) %s, sort, look and JSON rows %s\n",
              rules_ms.spread(1).c_str(), scan_ms.spread(1).c_str(), baselines_ms.spread(1).c_str(),
              json_ms.spread(1).c_str());
  std::printf("list_files                  %8.1f ms %8.1f ms   ratio to list_local_files %.2f / %.2f (goal <= 1.50) %s\n",
              f, fb, f / l, fb / lb, full_to_local.stats().median <= 1.5 ? "met" : "NOT MET");
  std::printf("  ratio to list_local_files, each run: %s (min / median / max)\n", full_to_local.spread(2).c_str());
  std::printf("  of which the server's list (request, transfer, reading) %s, merge %s, JSON %s\n",
              server_ms.spread(1).c_str(), merge_ms.spread(1).c_str(), merged_json_ms.spread(1).c_str());
  std::printf("min / median / max of %d runs: git status %s, list_local_files %s, list_files %s\n", o.runs,
              git_ms.spread(1).c_str(), local_ms.spread(1).c_str(), full_ms.spread(1).c_str());
  std::printf("load average: %s\n", quarvell::bench::load_average().c_str());
  std::printf("resident memory between commands %.1f MB\n", static_cast<double>(steady) / mb);
  std::printf("peak memory list_local_files %s of %d runs   (goal < 200) %s\n", local_peak.spread(1).c_str(),
              memory_runs, local_peak.stats().max < 200 ? "met" : "NOT MET");
  std::printf("peak memory list_files       %s of %d runs   (goal < 200) %s\n", full_peak.spread(1).c_str(),
              memory_runs, full_peak.stats().max < 200 ? "met" : "NOT MET");

  if (!o.keep) fs::remove_all(root);
  fs::remove_all(home);
  return 0;
}
