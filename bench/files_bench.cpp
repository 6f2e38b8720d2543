// The file list of a large workspace, measured against `git status` on the
// same tree in the same run.
//
// A workspace of `--files` files (100,000) in `--folders` folders (2,000)
// is generated and committed into a git repository beforehand, each file
// with the baseline a sync records (nothing edited: every row is looked at
// against its baseline and lists as synced); the test double runs as its
// own process and serves the same paths. With a warm
// cache, the median of `--runs` runs of each is reported:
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
#include "support/process_memory.h"
#include "support/run_figures.h"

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
  quarvell::testing::reset_peak_resident();
}

template <class Fn>
double timed_ms(Fn fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "min / median / max unit" of the figures, with `decimals` digits.
std::string spread(const std::vector<double>& v, int decimals, const char* unit) {
  const quarvell::testing::Stats stats = quarvell::testing::stats_of(v);
  char text[128];
  std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f %s", decimals, stats.min, decimals, stats.median, decimals,
                stats.max, unit);
  return text;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  const Options o = parse(argc, argv);
  spdlog::set_level(spdlog::level::warn);
  std::cout << "Workspace of " << o.files << " files in " << o.folders << " folders, " << o.runs
            << " runs each (median)\n";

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
      rows_listed = static_cast<std::size_t>(std::count(rows->begin(), rows->end(), '{'));
    };
    const auto count = [&] {
      auto due = commands::count_pending_sync(shared, {});
      if (!due) fail("check_pending_sync: " + error_message(due.error()));
      pending = *due;
    };
    std::printf("journal after the check-out and revert: %s\n", journal_text().c_str());
    list();  // warm the cache and every code path once
    count();
    std::vector<double> list_ms, count_ms;
    for (int r = 0; r < o.runs; ++r) {
      list_ms.push_back(timed_ms(list));
      count_ms.push_back(timed_ms(count));
    }
    std::printf("list_files (%zu rows), %d runs, min / median / max: %s\n", rows_listed, o.runs,
                spread(list_ms, 1, "ms").c_str());
    std::printf("check_pending_sync (%d due), %d runs, min / median / max: %s\n", pending, o.runs,
                spread(count_ms, 1, "ms").c_str());
    std::printf("journal at the end: %s\n", journal_text().c_str());
    std::printf("load average: %s\n", quarvell::testing::load_average().c_str());
    if (!o.keep) fs::remove_all(root);
    fs::remove_all(home);
    return 0;
  }

  if (o.planted) {
    std::size_t rows_listed = 0;
    std::vector<double> plain_s, plain_mb, planted_s, planted_mb;
    const fs::path state = root / ".quarvell";
    const PlantedFiles files(root);
    files.clear(state);
    const auto list = [&] {
      const auto started = Clock::now();
      auto rows = commands::list_files(shared);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (!rows) fail("list_files: " + error_message(rows.error()));
      rows_listed = static_cast<std::size_t>(std::count(rows->begin(), rows->end(), '{'));
      return seconds;
    };
    const double mb = 1024.0 * 1024.0;
    list();  // warm the cache and every code path once
    for (int r = 0; r < o.runs; ++r) {
      reset_peak_memory();
      plain_s.push_back(list());
      plain_mb.push_back(static_cast<double>(quarvell::testing::peak_resident_bytes()) / mb);
      files.plant(state);
      reset_peak_memory();
      planted_s.push_back(list());
      planted_mb.push_back(static_cast<double>(quarvell::testing::peak_resident_bytes()) / mb);
      files.clear(state);
    }
    std::printf("list_files, %zu rows, %d runs each (min / median / max)\n", rows_listed, o.runs);
    std::printf("  as it is:                 %s   peak memory %s\n", spread(plain_s, 3, "s").c_str(),
                spread(plain_mb, 0, "MB").c_str());
    std::printf("  with planted state files: %s   peak memory %s\n", spread(planted_s, 3, "s").c_str(),
                spread(planted_mb, 0, "MB").c_str());
    std::printf("  median ratio planted / as it is: time %.2f, peak memory %.2f\n", median(planted_s) / median(plain_s),
                median(planted_mb) / median(plain_mb));
    std::printf("load average: %s\n", quarvell::testing::load_average().c_str());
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
    local_rows = static_cast<std::size_t>(std::count(rows->begin(), rows->end(), '{'));
  };
  auto list_all = [&] {
    auto rows = commands::list_files(shared);
    if (!rows) fail("list_files: " + error_message(rows.error()));
    full_rows = static_cast<std::size_t>(std::count(rows->begin(), rows->end(), '{'));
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
  const std::size_t steady = quarvell::testing::resident_bytes();

  std::vector<double> git_ms, local_ms, full_ms;
  for (int r = 0; r < o.runs; ++r) {
    git_ms.push_back(timed_ms(git));
    local_ms.push_back(timed_ms(list_local));
    full_ms.push_back(timed_ms(list_all));
  }
  // Memory apart from time: each command from a trimmed heap.
  std::size_t local_peak = 0, full_peak = 0;
  for (int r = 0; r < std::min(o.runs, 3); ++r) {
    reset_peak_memory();
    list_local();
    local_peak = std::max(local_peak, quarvell::testing::peak_resident_bytes());
    reset_peak_memory();
    list_all();
    full_peak = std::max(full_peak, quarvell::testing::peak_resident_bytes());
  }

  // Where the time of list_local_files goes.
  std::vector<double> rules_ms, scan_ms, baselines_ms, json_ms;
  for (int r = 0; r < o.runs; ++r) {
    std::vector<files::LocalFile> found;
    ignore::IgnoreRules rules;
    rules_ms.push_back(timed_ms([&] { rules = ignore::load_ignore(root); }));
    scan_ms.push_back(timed_ms([&] { found = files::scan_local_tree(root, rules, files::ScanDetail::WithMetadata); }));
    files::FileSnapshots baselines;
    baselines_ms.push_back(timed_ms([&] { baselines = files::load_snapshots(root); }));
    json_ms.push_back(timed_ms([&] { (void)files::local_files_json(std::move(found), baselines); }));
  }
  // And of list_files: the server's list alone, then the merge and the
  // reply from lists already at hand.
  std::vector<double> server_ms, merge_ms, merged_json_ms;
  for (int r = 0; r < o.runs; ++r) {
    std::shared_ptr<const std::vector<records::ServerFileInfo>> listed;
    server_ms.push_back(timed_ms([&] {
      auto got = api::list_server_file_records(client_for_phases, "1");
      if (!got) fail("list_server_file_records failed");
      listed = std::make_shared<const std::vector<records::ServerFileInfo>>(std::move(*got));
    }));
    files::FileListInputs inputs;
    inputs.server = files::ServerFiles{std::move(listed), std::nullopt};
    inputs.local = files::scan_local_tree(root, files::ScanDetail::WithMetadata);
    std::optional<files::FileList> merged;
    merge_ms.push_back(timed_ms([&] { merged.emplace(std::move(inputs)); }));
    merged_json_ms.push_back(timed_ms([&] { (void)files::file_entries_json(*merged); }));
  }
  const double g = median(git_ms), l = median(local_ms), f = median(full_ms);
  const double gb = best(git_ms), lb = best(local_ms), fb = best(full_ms);
  const double mb = 1024.0 * 1024.0;
  // On a shared machine the median carries the other load; the best of the
  // runs shows each at its least disturbed. Both are reported.
  std::printf("rows: list_local_files %zu, list_files %zu\n", local_rows, full_rows);
  std::printf("                             median       best\n");
  std::printf("git status --porcelain      %8.1f ms %8.1f ms\n", g, gb);
  std::printf("list_local_files            %8.1f ms %8.1f ms   ratio to git status %.2f / %.2f (goal <= 1.00) %s\n",
              l, lb, l / g, lb / gb, l / g <= 1.0 && lb / gb <= 1.0 ? "met" : "NOT MET");
  std::printf("  of which ignore rules %.1f ms, scan %.1f ms, baselines (beside the scan) %.1f ms, sort, look and JSON rows %.1f ms\n",
              median(rules_ms), median(scan_ms), median(baselines_ms), median(json_ms));
  std::vector<double> full_to_local;
  for (std::size_t r = 0; r < full_ms.size(); ++r) full_to_local.push_back(full_ms[r] / local_ms[r]);
  const auto per_run = quarvell::testing::stats_of(full_to_local);
  std::printf("list_files                  %8.1f ms %8.1f ms   ratio to list_local_files %.2f / %.2f (goal <= 1.50) %s\n",
              f, fb, f / l, fb / lb, per_run.median <= 1.5 ? "met" : "NOT MET");
  std::printf("  ratio to list_local_files, each run: %s (min / median / max)\n",
              spread(full_to_local, 2, "").c_str());
  std::printf("  of which the server's list (request, transfer, reading) %.1f ms, merge %.1f ms, JSON %.1f ms\n",
              median(server_ms), median(merge_ms), median(merged_json_ms));
  std::printf("min / median / max of %d runs: git status %s, list_local_files %s, list_files %s\n", o.runs,
              spread(git_ms, 1, "ms").c_str(), spread(local_ms, 1, "ms").c_str(), spread(full_ms, 1, "ms").c_str());
  std::printf("load average: %s\n", quarvell::testing::load_average().c_str());
  std::printf("resident memory between commands %.1f MB\n", static_cast<double>(steady) / mb);
  std::printf("peak memory list_local_files %7.1f MB   (goal < 200) %s\n", static_cast<double>(local_peak) / mb,
              static_cast<double>(local_peak) / mb < 200 ? "met" : "NOT MET");
  std::printf("peak memory list_files       %7.1f MB   (goal < 200) %s\n", static_cast<double>(full_peak) / mb,
              static_cast<double>(full_peak) / mb < 200 ? "met" : "NOT MET");

  if (!o.keep) fs::remove_all(root);
  fs::remove_all(home);
  return 0;
}
