// The parallel download against the test double: what lands in the
// workspace, what is reported, and what a failure or a cancellation leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <random>
#include <set>

#include "core/leftovers.h"
#include "streaming/incoming.h"
#include "streaming/parallel_download.h"
#include "support/run_records.h"
#include "transfer_fixture.h"

namespace quarvell::streaming {
namespace {

using fake_server::Fault;
using fake_server::FaultKind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

class ParallelDownload : public testing::WorkspaceTest {
 protected:
  Result<DownloadSummary> run(const std::vector<DownloadItem>& items, std::uint64_t total = 0,
                              DownloadOptions options = {}) {
    return parallel_download(items, client(), repo_id, root, &events, "ws-1", cancel, total, std::move(options));
  }
  // A download of `path`, judged now (as a command judges it when it
  // decides to fetch it).
  DownloadItem item(std::string_view path, std::optional<std::int32_t> revision = std::nullopt,
                    std::uint64_t size = 0, bool size_listed = false) {
    return {Judge(root).decide(path).value(), revision, size, size_listed};
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : events.named("download-progress")) out.push_back(Json::parse(e.payload));
    return out;
  }
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

std::set<std::string> written(const DownloadSummary& summary) {
  std::set<std::string> paths;
  for (const auto& entry : summary.written_paths) paths.insert(entry.first);
  return paths;
}

TEST_F(ParallelDownload, WritesEveryFileReadOnlyAndCountsWhatMoved) {
  const std::string hero(300'000, 'h');  // compresses well: network bytes < written bytes
  server->state().put_file(repo, "Content/Hero.uasset", hero);
  server->state().put_file(repo, "Config/Game.ini", "[game]\n");
  const auto old_rev = server->state().put_file(repo, "Source/Main.cpp", "int main() {}\n");
  server->state().put_file(repo, "Source/Main.cpp", "int main() { return 1; }\n");
  // An older read-only copy with an executable bit, and a writable one.
  testing::write_file(root / "Content/Hero.uasset", "old hero", 0555);
  testing::write_file(root / "Config/Game.ini", "old ini", 0644);

  auto summary = run({item("Content/Hero.uasset", std::nullopt, hero.size()), item("Config/Game.ini", std::nullopt, 7),
                      item("Source/Main.cpp", old_rev)},
                     hero.size() + 7);
  ASSERT_TRUE(summary.has_value()) << error_message(summary.error());

  EXPECT_EQ(testing::read_file(root / "Content/Hero.uasset"), hero);
  EXPECT_EQ(testing::read_file(root / "Config/Game.ini"), "[game]\n");
  EXPECT_EQ(testing::read_file(root / "Source/Main.cpp"), "int main() {}\n") << "the revision asked for";
  EXPECT_EQ(testing::mode_of(root / "Content/Hero.uasset"), 0555u) << "the replaced file's bits, no write bit";
  EXPECT_EQ(testing::mode_of(root / "Config/Game.ini"), 0444u);
  EXPECT_EQ(testing::mode_of(root / "Source/Main.cpp") & 0222u, 0u);

  EXPECT_EQ(summary->files_downloaded, 3u);
  EXPECT_TRUE(summary->errors.empty());
  EXPECT_EQ(written(*summary), (std::set<std::string>{"Content/Hero.uasset", "Config/Game.ini",
                                                                      "Source/Main.cpp"}));
  EXPECT_EQ(summary->written_bytes, hero.size() + 7 + 14);
  EXPECT_LT(summary->network_bytes, summary->written_bytes) << "zstd replies count as received";
  EXPECT_GT(summary->network_bytes, 0u);

  const auto sent = server->requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.header("X-Accept-Compression"), "zstd");
  EXPECT_EQ(requests_to(content_target("Source%2FMain.cpp&revision=" + std::to_string(old_rev))), 1u);

  const auto seen = progress();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().dump(),
            R"({"bytes_downloaded":0,"current_file":"","current_file_index":0,"eta_seconds":0.0,"phase":"downloading",)"
            R"("speed_bytes_per_sec":0.0,"total_bytes":300007,"total_files":3,"workspace_id":"ws-1"})");
  EXPECT_EQ(seen.back()["phase"], "done");
  EXPECT_EQ(seen.back()["current_file_index"], 3);
  EXPECT_EQ(seen.back()["bytes_downloaded"], summary->written_bytes) << "written bytes when the total is known";
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming")) << "the run leaves no temporary behind";
}

TEST_F(ParallelDownload, PayloadKeysKeepTheirOrder) {
  server->state().set_zstd_reply(fake_server::ZstdReply::Never);
  server->state().put_file(repo, "a.txt", "a");
  ASSERT_TRUE(run({item("a.txt", std::nullopt, 0)}).has_value());
  const auto raw = events.named("download-progress");
  ASSERT_FALSE(raw.empty());
  EXPECT_THAT(raw.back().payload,
              StartsWith(R"({"workspace_id":"ws-1","current_file":"","current_file_index":1,"total_files":1,)"
                         R"("bytes_downloaded":1,"total_bytes":0,"speed_bytes_per_sec":0)"));
}

TEST_F(ParallelDownload, NeverMoreThanSixteenFilesInFlight) {
  std::vector<DownloadItem> items;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Content/F" + std::to_string(i) + ".uasset";
    server->state().put_file(repo, path, "file " + std::to_string(i));
    items.push_back(item(path, std::nullopt, 0));
  }
  // The first answer waits for a second request, so that two are surely
  // in flight at once; the others wait a little, so that many overlap.
  const std::string content = "/api/files/" + repo_id + "/content";
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       (void)testing::eventually([&] { return requests_to(content) >= 2; });
                     }});
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = std::chrono::milliseconds(150)});
  server->watch_concurrency("/api/files/{repo}/content");

  auto summary = run(items);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->files_downloaded, 40u);
  EXPECT_LE(server->peak_concurrency(), 16u);
  EXPECT_GT(server->peak_concurrency(), 1u) << "files are fetched side by side";
}

// Bytes that do not compress, so a cut reply is cut in its content.
std::string noise(std::size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Each row breaks the reply of one file among three; the file's good copy
// on disk must survive, the others must arrive, and the run must say why.
TEST_F(ParallelDownload, ABrokenReplyKeepsTheGoodFileAndTheOthersArrive) {
  struct Row {
    std::string name;
    Fault fault;
    bool generated;  // a large generated body, sent as a zstd stream
    std::string error_prefix;
  };
  const std::vector<Row> rows = {
      {"server error on that file", {.kind = FaultKind::Status, .status = 500}, false,
       "Content/B.uasset: Server error: Injected failure"},
      {"body cut short of its Content-Length",
       {.kind = FaultKind::Truncate, .truncate_after = 1000}, false,
       "Content/B.uasset: Network error: request or response body error"},
      {"connection dropped in the middle of a zstd stream",
       {.kind = FaultKind::Truncate, .truncate_after = 5000}, true,
       "Content/B.uasset: Network error: request or response body error"},
      {"connection closed before any reply", {.kind = FaultKind::Drop}, false,
       "Content/B.uasset: Network error: error sending request"},
      {"corrupt zstd frame",
       {.kind = FaultKind::Status, .status = 200, .body = "this is not a zstd frame",
        .headers = {{"X-Content-Encoding", "zstd"}}},
       false, "Content/B.uasset: Server error: Decompression failed: Decompression failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server->clear_faults();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / ".quarvell");
    server->state().put_file(repo, "Content/A.uasset", "new a");
    if (row.generated) server->state().put_generated_file(repo, "Content/B.uasset", 3, 4 << 20);
    else server->state().put_file(repo, "Content/B.uasset", noise(20'000));
    server->state().put_file(repo, "Content/C.uasset", "new c");
    testing::write_file(root / "Content/B.uasset", "the good old B", 0444);

    Fault fault = row.fault;
    fault.method = "GET";
    fault.path_pattern = "/api/files/{repo}/content";
    fault.query = {{"path", "Content/B.uasset"}};
    server->add_fault(fault);

    auto summary = run({item("Content/A.uasset", std::nullopt, 0),
                        item("Content/B.uasset", std::nullopt, 0),
                        item("Content/C.uasset", std::nullopt, 0)});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->files_downloaded, 2u);
    ASSERT_EQ(summary->errors.size(), 1u);
    EXPECT_THAT(summary->errors[0], StartsWith(row.error_prefix));
    EXPECT_FALSE(summary->written_paths.contains("Content/B.uasset"));
    EXPECT_EQ(testing::read_file(root / "Content/B.uasset"), "the good old B");
    EXPECT_EQ(testing::mode_of(root / "Content/B.uasset"), 0444u);
    EXPECT_EQ(testing::read_file(root / "Content/A.uasset"), "new a");
    EXPECT_EQ(testing::read_file(root / "Content/C.uasset"), "new c");
    EXPECT_THAT(testing::tree_of(root), ElementsAre(".quarvell", "Content", "Content/A.uasset",
                                                    "Content/B.uasset", "Content/C.uasset"))
        << "no temporary or partial file is left";
  }
}

// The latest content maps no status specially; a named revision goes
// through the client's usual mapping.
TEST_F(ParallelDownload, StatusErrorsOfTheTwoContentRequests) {
  const auto rev = server->state().put_file(repo, "a.txt", "a");
  struct Row {
    std::string name;
    std::optional<std::int32_t> revision;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"latest, body not an error record", std::nullopt, 502, "upstream down",
       "a.txt: Server error: HTTP 502 Bad Gateway: upstream down"},
      {"latest, 401 is no sign-in error here", std::nullopt, 401, R"({"error":"expired"})",
       "a.txt: Server error: expired"},
      {"revision, 401", rev, 401, R"({"error":"expired"})", "a.txt: Not authenticated"},
      {"revision, 403", rev, 403, R"({"error":"no access"})", "a.txt: Permission denied: no access"},
      // A server's text of any length is quoted cut.
      {"latest, a long error text", std::nullopt, 404, R"({"error":")" + std::string(100'000, 'x') + R"("})",
       "a.txt: Server error: " + std::string(200, 'x') + "\u2026"},
      {"latest, a long body", std::nullopt, 502, std::string(100'000, 'y'),
       "a.txt: Server error: HTTP 502 Bad Gateway: " + std::string(200, 'y') + "\u2026"},
      {"revision, a long error text", rev, 404, R"({"error":")" + std::string(100'000, 'z') + R"("})",
       "a.txt: Server error: " + std::string(200, 'z') + "\u2026"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server->clear_faults();
    server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Status,
                       .status = row.status, .body = row.body});
    auto summary = run({item("a.txt", row.revision)});
    ASSERT_TRUE(summary.has_value());
    ASSERT_EQ(summary->errors.size(), 1u);
    EXPECT_EQ(summary->errors[0], row.error);
  }
}

TEST_F(ParallelDownload, LocalFailuresAreListedPerFile) {
  server->state().put_file(repo, "Blocked/x.txt", "x");
  server->state().put_file(repo, "Folder.txt", "f");
  server->state().put_file(repo, "ok.txt", "ok");
  testing::write_file(root / "Blocked", "a file where a folder should be");
  std::filesystem::create_directories(root / "Folder.txt/inside");

  auto summary = run({item("Blocked/x.txt", std::nullopt, 0), item("Folder.txt", std::nullopt, 0), item("ok.txt", std::nullopt, 0)});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->files_downloaded, 1u);
  std::vector<std::string> errors = summary->errors;
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Blocked/x.txt: mkdir failed: "));
  EXPECT_EQ(errors[1], "Folder.txt: a folder stands at this path; not replaced");
  EXPECT_EQ(requests_to(content_target("Folder.txt")), 0u) << "nothing fetched for it";
  EXPECT_EQ(testing::read_file(root / "Blocked"), "a file where a folder should be");
  EXPECT_TRUE(std::filesystem::is_directory(root / "Folder.txt/inside"));
  EXPECT_EQ(testing::read_file(root / "ok.txt"), "ok");
}

// A path that leaves the workspace, or names its own state folder, gets no
// decision, so no download of it can even be asked for: the command reports
// it with the judge's reason.
TEST_F(ParallelDownload, PathsOutsideTheWorkspaceOrInItsStateGetNoDecision) {
  std::filesystem::create_directory_symlink(folder.path(), root / "link");
  testing::write_file(root / ".quarvell/config.toml", "mine");
  const Judge judge(root);
  for (const char* path : {"../outside.txt", "/etc/passwd", "", ".quarvell/config.toml", "link/outside.txt"}) {
    SCOPED_TRACE(path);
    const auto decided = judge.decide(path);
    ASSERT_FALSE(decided.has_value());
    EXPECT_THAT(refused_path_text(path, decided.error()),
                StartsWith(std::string(path) + ": rejected by safe_join: Invalid path: "));
  }
  EXPECT_EQ(testing::read_file(root / ".quarvell/config.toml"), "mine");
}

// A link where the server lists a file is replaced itself: the file it
// names, another file of the workspace, keeps its own content.
TEST_F(ParallelDownload, ALinkAtAListedPathIsReplacedNotTheFileItNames) {
  server->state().put_file(repo, "Content/Link.uasset", "link's content");
  testing::write_file(root / "Content/Other.uasset", "other's content", 0444);
  std::filesystem::create_symlink("Other.uasset", root / "Content/Link.uasset");
  auto summary = run({item("Content/Link.uasset", std::nullopt, 0)});
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->errors, ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::is_symlink(root / "Content/Link.uasset"));
  EXPECT_EQ(testing::read_file(root / "Content/Link.uasset"), "link's content");
  EXPECT_EQ(testing::read_file(root / "Content/Other.uasset"), "other's content");
}

TEST_F(ParallelDownload, EveryFileFailingStillEndsWithTheDoneEvent) {
  testing::LogCapture logs;
  std::vector<DownloadItem> items;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) items.push_back(item(std::string("missing/") + name, std::nullopt, 0));
  auto summary = run(items);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->files_downloaded, 0u);
  ASSERT_EQ(summary->errors.size(), 6u);
  EXPECT_EQ(summary->errors[0].substr(summary->errors[0].find(':')), ": Server error: File not found");
  // The run's ticker may report between the first and the last, as often
  // as the machine's pace makes it: only these two are certain.
  const auto seen = progress();
  ASSERT_GE(seen.size(), 2u) << "the first and the last";
  EXPECT_EQ(seen.front()["phase"], "downloading");
  EXPECT_EQ(seen.front()["current_file_index"], 0);
  EXPECT_EQ(seen.back()["phase"], "done");
  EXPECT_EQ(seen.back()["current_file_index"], 6);
  EXPECT_EQ(seen.back()["total_files"], 6);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i]["phase"], "done") << "only the last is done";
  std::string first_five = "[";
  for (std::size_t i = 0; i < 5; ++i) first_five += (i ? ", \"" : "\"") + summary->errors[i] + "\"";
  EXPECT_TRUE(logs.has(spdlog::level::warn, "parallel_download: 6 error(s) - first 5: " + first_five + "]"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "parallel_download: 0/6 files downloaded (0 network bytes, 0 written, 6 errors)"));
}

// The disk refuses in the middle of a file (here: a file size limit); the
// transfer stops, the good copy stays.
TEST_F(ParallelDownload, ADiskFailureMidFileKeepsTheGoodCopy) {
  server->state().set_zstd_reply(fake_server::ZstdReply::Never);
  server->state().put_file(repo, "small.txt", "small");
  server->state().put_generated_file(repo, "big.bin", 4, 4 << 20);
  testing::write_file(root / "big.bin", "good old big", 0444);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto summary = run({item("small.txt", std::nullopt, 0), item("big.bin", std::nullopt, 0)});
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->files_downloaded, 1u);
  ASSERT_EQ(summary->errors.size(), 1u);
  EXPECT_THAT(summary->errors[0], StartsWith("big.bin: write failed: File too large"));
  EXPECT_EQ(testing::read_file(root / "big.bin"), "good old big");
  EXPECT_EQ(testing::read_file(root / "small.txt"), "small");
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
}

// With the clock standing still, only the first event, the event of the
// file that completes the run and the "done" event go out.
TEST_F(ParallelDownload, EventsAreThrottledToOneEvery200Ms) {
  for (const char* p : {"a", "b", "c", "d"}) server->state().put_file(repo, p, std::string(100, *p));
  std::vector<DownloadItem> items{item("a", std::nullopt, 0), item("b", std::nullopt, 0), item("c", std::nullopt, 0),
                                  item("d", std::nullopt, 0)};
  auto summary = run(items, 0, {.clock = [] { return std::int64_t{5000}; }});
  ASSERT_TRUE(summary.has_value());
  auto seen = progress();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["phase"], "downloading");
  EXPECT_EQ(seen[1]["current_file_index"], 4);
  EXPECT_EQ(seen[1]["bytes_downloaded"], summary->network_bytes) << "network bytes when no total is known";
  EXPECT_EQ(seen[1]["eta_seconds"], 0.0);

}

// One file of 6,000 bytes in 1.5 s, with 12,000 expected: the speed is the
// bytes over the seconds, the time left what remains at that speed.
// The clock stands still while the file arrives and moves 1.5 s when it is
// placed: the event of its landing measures 6000 bytes over 1.5 s, however
// the bytes came in and whether or not the ticker looked meanwhile.
TEST_F(ParallelDownload, SpeedAndTimeLeftFollowTheBytes) {
  server->state().set_zstd_reply(fake_server::ZstdReply::Never);
  server->state().put_file(repo, "a", std::string(6000, 'a'));
  std::atomic<std::int64_t> now{0};
  auto summary = run({item("a", std::nullopt, 6000)}, 12'000,
                     {.clock = [&now] { return now.load(); },
                      .on_placed = [&now](const DownloadItem&, const WrittenFile&) { now.store(1500); }});
  ASSERT_TRUE(summary.has_value());
  const auto seen = progress();
  ASSERT_FALSE(seen.empty());
  const auto landed = std::find_if(seen.rbegin(), seen.rend(), [](const Json& e) { return e["phase"] == "downloading"; });
  ASSERT_NE(landed, seen.rend());
  EXPECT_DOUBLE_EQ((*landed)["speed_bytes_per_sec"].get<double>(), 4000.0);
  EXPECT_DOUBLE_EQ((*landed)["eta_seconds"].get<double>(), 1.5);
  EXPECT_EQ((*landed)["bytes_downloaded"], 6000);
  EXPECT_EQ(seen.back()["phase"], "done");
  EXPECT_EQ(seen.back()["speed_bytes_per_sec"], 0.0);
}

// However fast it lands, a file gets an event that names it.
TEST_F(ParallelDownload, ASingleFastFileStillReports) {
  server->state().put_file(repo, "only", "x");
  ASSERT_TRUE(run({item("only", std::nullopt, 0)}, 0, {.clock = [] { return std::int64_t{0}; }}).has_value());
  const auto seen = progress();
  EXPECT_TRUE(std::ranges::any_of(seen, [](const Json& e) {
    return e["phase"] == "downloading" && e["current_file"] == "only" && e["current_file_index"] == 1;
  }));
}

TEST_F(ParallelDownload, CancelBeforeTheRunSendsNothing) {
  server->state().put_file(repo, "a", "a");
  cancel->store(true);
  auto summary = run({item("a", std::nullopt, 0)});
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind, ErrorKind::OperationCancelled);
  EXPECT_EQ(error_message(summary.error()), "Operation cancelled: Download cancelled");
  EXPECT_EQ(requests_to("/api/files/"), 0u);
  for (const Json& e : progress()) EXPECT_NE(e["phase"], "done");
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
}

TEST_F(ParallelDownload, CancelDuringTheRunStopsTheFileInFlight) {
  server->state().put_file(repo, "first", "1");
  server->state().put_generated_file(repo, "slow.bin", 9, 8 << 20);
  testing::write_file(root / "slow.bin", "previous slow", 0444);
  // The slow file's answer is held back until a hang: a run that waited
  // for it returns only after it was made.
  std::atomic<bool> answered{false};
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = testing::kHangGuard, .query = {{"path", "slow.bin"}},
                     .after = [&](const std::string&) { answered = true; }});
  std::thread canceller([&] {
    wait_for_request(content_target("slow.bin"));
    cancel->store(true);
  });
  auto summary = run({item("first", std::nullopt, 0), item("slow.bin", std::nullopt, 0)});
  canceller.join();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind, ErrorKind::OperationCancelled);
  EXPECT_FALSE(answered) << "did not wait for the reply";
  EXPECT_EQ(testing::read_file(root / "slow.bin"), "previous slow");
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
  for (const Json& e : progress()) EXPECT_NE(e["phase"], "done");
}

// A large file that is still arriving moves the dialog: a byte count
// between nothing and the whole, naming that file, goes out before it
// lands; however the run ends, nothing is sent after it returns.
TEST_F(ParallelDownload, ProgressFollowsTheBytesOfAFileStillArriving) {
  constexpr std::uint64_t kBig = 4U << 20;
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;  // zero: the reply stalls until the user cancels
    std::uint64_t total;
    std::uint64_t index;  // "File {index}/1" while it arrives
  };
  for (const Case c : {Case{"cancelled, the bar follows the bytes", std::chrono::milliseconds(0), kBig, 1},
                       Case{"cut by the server, the bar follows the files written", std::chrono::milliseconds(1500),
                            0, 0}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    cancel->store(false);
    server->clear_faults();
    server->state().set_zstd_reply(fake_server::ZstdReply::Never);
    server->state().put_file(repo, "big.bin", noise(kBig));
    // A quarter of the body, then nothing more.
    server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Stall,
                       .truncate_after = kBig / 4, .hold = c.hold, .query = {{"path", "big.bin"}}});
    const auto big_arriving = [](const Json& e) {
      return e["phase"] == "downloading" && e["current_file"] == "big.bin" && e["bytes_downloaded"] > 0;
    };
    // The user cancels once the dialog has shown the file moving.
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
      if (c.hold.count() > 0) return;
      (void)testing::wait_on([&] { return std::ranges::any_of(progress(), big_arriving); },
                             [&] { return returned.load(); });
      cancel->store(true);
    });
    auto summary = run({item("big.bin", std::nullopt, kBig, true)}, c.total);
    returned = true;
    canceller.join();
    const std::size_t sent = events.named("download-progress").size();

    const auto seen = progress();
    const auto arriving = std::ranges::find_if(seen, big_arriving);
    ASSERT_NE(arriving, seen.end()) << "no event while big.bin arrived";
    EXPECT_LT((*arriving)["bytes_downloaded"].get<std::uint64_t>(), kBig);
    EXPECT_EQ((*arriving)["total_bytes"], c.total);
    EXPECT_EQ((*arriving)["current_file_index"], c.index);
    EXPECT_EQ((*arriving)["total_files"], 1);
    EXPECT_FALSE(std::filesystem::exists(root / "big.bin")) << "the cut file never lands";
    if (c.hold.count() > 0) {
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->errors.size(), 1u);
      EXPECT_EQ(seen.back()["phase"], "done");
      EXPECT_EQ(seen.back()["bytes_downloaded"], 0) << "only the bytes of files that landed";
    } else {
      ASSERT_FALSE(summary.has_value());
      for (const Json& e : seen) EXPECT_NE(e["phase"], "done");
    }
    // Several intervals later, nothing more arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kProgressIntervalMs));
    EXPECT_EQ(events.named("download-progress").size(), sent) << "progress sent after the run returned";
  }
}

// The folder of a recorded run that a kill ended goes before anything is
// fetched; nothing else in `incoming` is a run's folder of ours: each stays,
// and so does what a link among them names.
TEST_F(ParallelDownload, LeftoversOfAnEndedRunAreClearedFirst) {
  const testing::ScopedRunRecords records;
  const auto incoming = root / ".quarvell/incoming";
  const std::string ended = testing::ended_run(testing::RunSteps().incoming(root, "half a file"));
  ASSERT_TRUE(is_run_id(ended));
  // The folders of that run ("{run}.XXXXXX").
  const auto run_folders = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(incoming)) {
      const std::string name = entry.path().filename().string();
      n += name.starts_with(ended + ".") && name.size() == ended.size() + 7 && entry.is_directory() &&
           !entry.is_symlink();
    }
    return n;
  };
  ASSERT_EQ(run_folders(), 1u);
  const auto outside = folder.path() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(incoming / "notes.txt", "stray");
  testing::write_file(incoming / "2147483646.Ab12Cd/0.part", "a name alone");
  testing::write_file(incoming / (std::string(32, 'a') + ".Ab12Cd/0.part"), "no run of ours");
  testing::write_file(incoming / (ended + ".Ab12Cd.bak/x"), "stray");
  testing::write_file(incoming / (ended + ".Zz99Yy"), "a file, not a folder");
  std::filesystem::create_directory_symlink(outside, incoming / (ended + ".Qq77Rr"));
  server->state().put_file(repo, "a", "a");
  ASSERT_TRUE(run({item("a", std::nullopt, 0)}).has_value());
  EXPECT_EQ(run_folders(), 0u);
  for (const std::string& kept : std::vector<std::string>{"notes.txt", "2147483646.Ab12Cd/0.part",
                                                          std::string(32, 'a') + ".Ab12Cd/0.part",
                                                          ended + ".Ab12Cd.bak/x", ended + ".Zz99Yy"})
    EXPECT_TRUE(std::filesystem::is_regular_file(incoming / kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(incoming / (ended + ".Qq77Rr")));
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
}

// A file that cannot be renamed across file systems is copied through a
// part file beside its target: those that killed runs recorded and left in
// a folder go once a run writes there, and nothing else does: not a user's
// file of that shape with a process id, not a link, not one in a folder
// this run leaves alone, and not one the server lists or the workspace
// tracks.
TEST_F(ParallelDownload, PartFilesOfEndedRunsGoFromTheFoldersARunWritesInto) {
  const testing::ScopedRunRecords records;
  const auto outside = folder.path() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  const std::string ended = testing::ended_run(testing::RunSteps()
                                                   .folder(root / "Content")
                                                   .note(root / "Content")
                                                   .folder(root / "Config")
                                                   .note(root / "Config")
                                                   .part(root / "Content", "Hero.uasset", "half a copy")
                                                   .part(root / "Content", "Other.uasset", "half a copy", 2)
                                                   .part(root / "Content", "Tracked.uasset", "checked in since")
                                                   .part(root / "Content", "Listed.uasset", "the server lists it")
                                                   .part(root / "Config", "Game.ini",
                                                         "in a folder this run leaves alone"));
  const std::string pid = testing::ended_process_id();
  testing::write_file(root / ("Content/draft.uasset.qrpart." + pid), "a user's file");
  testing::write_file(root / ("Content/draft.uasset.qrpart." + pid + ".3"), "a user's file");
  testing::write_file(root / "Content/notes.qrpart.txt", "a user's file");
  std::filesystem::create_symlink(outside / "precious.txt", root / ("Content/Link.qrpart." + ended));
  server->state().put_file(repo, "Content/Hero.uasset", "hero");
  const std::string listed = "Content/Listed.uasset.qrpart." + ended;  // not on the server: its fetch fails
  DownloadOptions options;
  options.tracked = [&](std::string_view path) { return path == "Content/Tracked.uasset.qrpart." + ended; };
  ASSERT_TRUE(run({item(listed), item("Content/Hero.uasset", std::nullopt, 4)}, 0, options).has_value());

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory() && entry.path().native().find("/.quarvell/") == std::string::npos)
      left.push_back(entry.path().lexically_relative(root).string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Config/Game.ini.qrpart." + ended, "Content/Hero.uasset",
                                            "Content/Link.qrpart." + ended, listed,
                                            "Content/Tracked.uasset.qrpart." + ended,
                                            "Content/draft.uasset.qrpart." + pid,
                                            "Content/draft.uasset.qrpart." + pid + ".3", "Content/notes.qrpart.txt"}));
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
}

// A `.quarvell` or `.quarvell/incoming` planted as a link (or a file in its
// place) fails the run before anything is fetched, made or removed; what
// the link names is left exactly as it was.
TEST_F(ParallelDownload, AStateFolderThatIsALinkOrAFileFailsTheRunAndTouchesNothing) {
  server->state().put_file(repo, "a", "a");
  const auto outside = folder.path() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(outside / "2147483646.Ab12Cd/0.part", "looks like a dead run");
  const std::vector<std::string> before = testing::tree_of(outside);
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"incoming is a link", [&] { std::filesystem::create_directory_symlink(outside, root / ".quarvell/incoming"); }},
      {".quarvell is a link",
       [&] {
         std::filesystem::remove_all(root / ".quarvell");
         std::filesystem::create_directory_symlink(outside, root / ".quarvell");
       }},
      {"incoming is a file", [&] { testing::write_file(root / ".quarvell/incoming", "not a folder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / ".quarvell");
    c.plant();
    server->clear_requests();
    auto summary = run({item("a", std::nullopt, 0)});
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, ErrorKind::FileError);
    EXPECT_THAT(error_message(summary.error()), HasSubstr("not a folder"));
    EXPECT_EQ(testing::tree_of(outside), before);
    EXPECT_EQ(testing::read_file(outside / "2147483646.Ab12Cd/0.part"), "looks like a dead run");
    EXPECT_FALSE(std::filesystem::exists(root / "a"));
    EXPECT_EQ(requests_to(content_target("a")), 0u);
  }
}

// A server may list one size and send more: the content never goes beyond
// the listed size, however it comes (plain, as a zstd bomb, or as a zstd
// reply that decodes to the right size but is far too large to be real);
// the file fails, and what was there stays.
TEST_F(ParallelDownload, ContentBeyondItsListedSizeFailsTheFileAndWritesNothing) {
  struct Case {
    std::string name;
    std::string body;
    bool zstd;
  };
  // Many frames of nothing, then the 10 bytes: they decode to the listed
  // size, but their bytes pass any real frame's bound.
  std::string padded;
  const std::string empty_frame = zstd_bomb(0);
  while (padded.size() < 200'000) padded += empty_frame;
  std::string ten(10, 't');
  std::string ten_frame(ZSTD_compressBound(10), '\0');
  ten_frame.resize(ZSTD_compress(ten_frame.data(), ten_frame.size(), ten.data(), ten.size(), 1));
  const std::vector<Case> cases = {
      {"plain body three MiB long", std::string(3U << 20U, 'x'), false},
      {"zstd bomb of 64 MiB", zstd_bomb(64U << 20U), true},
      {"zstd frames far beyond the size", padded + ten_frame, true},
  };
  std::vector<DownloadItem> items;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    server->state().put_file(repo, path, ten);
    testing::write_file(root / path, "previous", 0444);
    server->add_fault(reply_with(path, cases[i].body, cases[i].zstd));
    items.push_back(item(path, std::nullopt, 10, true));
  }
  server->state().put_file(repo, "fits.bin", ten);
  server->add_fault(reply_with("fits.bin", ten_frame, true));
  items.push_back(item("fits.bin", std::nullopt, 10, true));

  auto summary = run(items);
  ASSERT_TRUE(summary.has_value()) << error_message(summary.error());
  EXPECT_EQ(written(*summary), (std::set<std::string>{"fits.bin"}));
  EXPECT_EQ(testing::read_file(root / "fits.bin"), ten);
  ASSERT_EQ(summary->errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "f" + std::to_string(i) + ".bin";
    EXPECT_THAT(summary->errors, Contains(path + ": Server error: content larger than the 10 bytes the server listed"));
    EXPECT_EQ(testing::read_file(root / path), "previous");
  }
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
}

// A reply that ends early but whole to the transport (a proxy or a server
// that cut the file) is no file: less content than the listed size fails,
// and what was there stays.
TEST_F(ParallelDownload, ContentShorterThanItsListedSizeFailsTheFileAndWritesNothing) {
  const std::string ten(10, 't');
  std::string four_frame(ZSTD_compressBound(4), '\0');
  four_frame.resize(ZSTD_compress(four_frame.data(), four_frame.size(), "tttt", 4, 1));
  struct Case {
    std::string name;
    std::string body;
    bool zstd;
  };
  const std::vector<Case> cases = {
      {"plain body of 4 bytes", "tttt", false},
      {"zstd frame of 4 bytes", four_frame, true},
      {"empty body", "", false},
  };
  std::vector<DownloadItem> items;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "short" + std::to_string(i) + ".bin";
    server->state().put_file(repo, path, ten);
    testing::write_file(root / path, "previous", 0444);
    server->add_fault(reply_with(path, cases[i].body, cases[i].zstd));
    items.push_back(item(path, std::nullopt, 10, true));
  }
  server->state().put_file(repo, "empty.bin", "");
  items.push_back(item("empty.bin", std::nullopt, 0, true));

  auto summary = run(items);
  ASSERT_TRUE(summary.has_value()) << error_message(summary.error());
  EXPECT_EQ(written(*summary), (std::set<std::string>{"empty.bin"}));
  EXPECT_EQ(testing::read_file(root / "empty.bin"), "");
  ASSERT_EQ(summary->errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "short" + std::to_string(i) + ".bin";
    EXPECT_THAT(summary->errors,
                Contains(path + ": Server error: content shorter than the 10 bytes the server listed"));
    EXPECT_EQ(testing::read_file(root / path), "previous");
  }
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
}

// A file whose size no list gives: its reply is held to the length it
// declares, whatever the transport does; a zstd reply's content only to the
// decoder's cap, since a few bytes may decode to much more.
TEST(IncomingFile, AnUnlistedReplyIsHeldToTheLengthItDeclares) {
  const std::string zeros(1U << 20U, '\0');
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 19));
  struct Case {
    std::string name;
    api::HeaderList headers;
    std::string body;
    std::optional<std::string> oversize;
  };
  const std::vector<Case> cases = {
      {"more than declared", {{"Content-Length", "5"}}, "123456", "reply larger than the 5 bytes it declared"},
      {"as declared", {{"Content-Length", "6"}}, "123456", std::nullopt},
      {"no length declared", {}, "123456", std::nullopt},
      {"zstd content beyond the declared length",
       {{"X-Content-Encoding", "zstd"}, {"Content-Length", std::to_string(frame.size())}}, frame, std::nullopt},
  };
  testing::TempDir dir("quarvell-incoming");
  const HeldFolder held = HeldFolder::open(dir.path()).value();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    IncomingFile file({held, std::to_string(i) + ".part"});
    ASSERT_EQ(file.begin({200, c.headers}), std::nullopt);
    (void)file.write(c.body);
    (void)file.finish();
    file.consume([] { return true; });
    EXPECT_EQ(file.oversize_failure(), c.oversize);
    EXPECT_EQ(file.complete(), !c.oversize.has_value());
  }
}

// A file the HTTP engine still holds when its run's area goes (a reply let
// go late) removes its temporary from the run's own folder, never from a
// folder that took the area's descriptor numbers since: each number the
// area let go is made to name another folder that holds a file of the
// temporary's name.
TEST(IncomingArea, AFileThatOutlivesItsAreaRemovesNothingFromAnotherFolder) {
  testing::TempDir dir("quarvell-incoming");
  const auto open_descriptors = [] {
    std::set<int> open;
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
    return open;
  };
  const auto other = dir.path() / "other";
  testing::write_file(other / "0.part", "another folder's");
  auto area = IncomingArea::open(dir.path());
  ASSERT_TRUE(area.has_value());
  auto file = std::make_shared<IncomingFile>((*area)->temporary_for(0));
  ASSERT_EQ(file->begin({200, {}}), std::nullopt);
  const std::set<int> with_area = open_descriptors();
  area->reset();
  const int held = ::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::vector<int> taken;
  for (const int fd : with_area) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    ASSERT_EQ(::dup3(held, fd, O_CLOEXEC), fd);
    taken.push_back(fd);
  }
  ::close(held);
  file.reset();
  for (const int fd : taken) ::close(fd);
  EXPECT_EQ(testing::read_file(other / "0.part"), "another folder's");
}

// A sync and a restore may run in one workspace at once: neither takes the
// other's temporary files for leftovers.
TEST_F(ParallelDownload, TwoRunsInOneWorkspaceKeepTheirOwnTemporaries) {
  std::vector<DownloadItem> first;
  std::vector<DownloadItem> second;
  for (int i = 0; i < 30; ++i) {
    const std::string path = "f" + std::to_string(i);
    server->state().put_file(repo, path, std::string(20'000 + i, 'x'));
    (i % 2 == 0 ? first : second).push_back(item(path, std::nullopt, 0));
  }
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = std::chrono::milliseconds(20)});
  auto other_cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result<DownloadSummary>> other;
  std::thread beside([&] {
    other = parallel_download(second, client(), repo_id, root, nullptr, "ws-2", other_cancel, 0);
  });
  auto mine = run(first);
  beside.join();
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_TRUE(mine->errors.empty()) << mine->errors.front();
  EXPECT_TRUE((*other)->errors.empty()) << (*other)->errors.front();
  EXPECT_EQ(mine->files_downloaded + (*other)->files_downloaded, 30u);
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
}

TEST_F(ParallelDownload, UpperCaseEncodingNameIsWrittenAsReceived) {
  server->state().put_file(repo, "a.txt", std::string(1000, 'a'));
  server->state().set_zstd_reply(fake_server::ZstdReply::UpperCaseHeader);
  auto summary = run({item("a.txt", std::nullopt, 0)});
  ASSERT_TRUE(summary.has_value());
  const std::string written = testing::read_file(root / "a.txt");
  EXPECT_NE(written, std::string(1000, 'a'));
  EXPECT_EQ(written.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4)) << "the zstd frame itself";
}

TEST_F(ParallelDownload, EmptyListDoesNothing) {
  auto summary = run({});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->files_downloaded, 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(std::filesystem::exists(root / ".quarvell/incoming"));
}

}  // namespace
}  // namespace quarvell::streaming
