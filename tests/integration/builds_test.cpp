// Packaged builds against the test double: a publish uploads each file's
// content by its hash in 32 MiB pieces with retries and resumption and
// registers the manifest; a download verifies every file in its part file
// before it replaces anything, and never writes outside its folder.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/builds.h"
#include "core/leftovers.h"
#include "records/json_writer.h"
#include "integration/server_command_support.h"
#include "storage/chunk_file.h"
#include "support/run_records.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"
#include "uploader/content_upload.h"

namespace quarvell::testing {
namespace {

namespace fs = std::filesystem;
using fake_server::FaultKind;
using nlohmann::json;

// Test files are sized from the uploader's own constant, so the expected piece counts and offsets
// follow it if it changes.
constexpr std::uint64_t kPiece = uploader::kContentPieceBytes;

// The standard fixes the output of mt19937_64, so a seed and size give the same bytes on every
// run. One 64-bit draw supplies one byte, its low eight bits.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The result is 64 hex characters long, and the publish test cuts exactly that many out of a
// request's query.
std::string sha(const std::string& bytes) { return storage::sha256_hex(bytes.data(), bytes.size()); }

// An existing file is cut to nothing and rewritten. The stream is a temporary that closes at the
// end of its statement, so the bytes are in the file before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string. Comparing with non-empty content therefore
// proves both that the file exists and that its bytes are right.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Only the nine permission bits are returned, without the file type. stat follows a link, so a
// link reports the mode of its target.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives the code and the message together as one JSON text, for tests that pin the whole error and
// not just a part of its message.
std::string error_text(const AppError& error) { return serialize_error(error); }
std::string error_code(const AppError& error) { return std::string(quarvell::error_code(error.kind)); }

// Tests either call the publish and download functions directly, with the tools held here, or go
// by name through the command layer with call(). Both ways act on the same handle, event log and
// test server, so a cancel sent by name reaches a transfer started directly.
class Builds : public ServerCommandTest {
 protected:
  void SetUp() override {
    // This must come first: the steps below use the repository id, the server and the handle that
    // the base class provides.
    ServerCommandTest::SetUp();
    workspace = dir.path() / "ws";
    packages = workspace / "Packages" / "Shipping";
    fs::create_directories(workspace);
    open_workspace(std::to_string(repo));
    // The wait is recorded and returns at once. A test can then check the exact back-off, and ten
    // failed attempts don't cost 22.5 seconds of real time.
    tools.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
    // Requests made while setting up are dropped, so a test that expects a count of zero sees only
    // its own traffic.
    server->clear_requests();
  }

  // Publishing takes its folder and repository from this record and not from its arguments. With
  // the record reset it ends in REPO_NOT_FOUND. The id is text here, while the tests hold it as a
  // number.
  void open_workspace(const std::string& id) {
    records::Repository ws;
    ws.workspace_id = "ws-1";
    ws.id = id;
    ws.name = "game";
    ws.server_url = server->base_url();
    ws.local_path = workspace;
    handle->write()->current_repo = ws;
  }

  // The tools go in as they stand at the time of the call, so a test that needs another engine
  // layout or stall limit must set it beforehand.
  Result<records::PublishBuildResult> publish(std::string config = "Shipping", std::string version = "1.0",
                                              std::optional<std::string> notes = std::nullopt) {
    return commands::publish_build(*handle, &events, {std::move(config), std::move(version), std::move(notes)},
                                   tools);
  }

  // The default subfolder is the one the Download fixture's root points at. A test that passes
  // another subfolder must not look for its files under root.
  Result<std::string> download(std::int64_t build, const std::string& subfolder = "game v1.0 Shipping") {
    return commands::download_build(*handle, &events, {repo, build, dest().string(), subfolder}, tools);
  }

  // The folder is made on each call, which does nothing when it is already there, so tests may use
  // the path before any download has run.
  fs::path dest() {
    fs::create_directories(dir.path() / "dest");
    return dir.path() / "dest";
  }

  // The part is looked for anywhere in the target, query included, and the target is still
  // percent-encoded. Matches keep the order of the server's log, so front() is the earliest
  // request.
  std::vector<fake_server::LoggedRequest> requests(const std::string& method, const std::string& part) {
    std::vector<fake_server::LoggedRequest> out;
    for (auto& r : server->requests())
      if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

  std::vector<json> event_payloads(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : events.named(name)) out.push_back(json::parse(e.payload));
    return out;
  }

  // A build registered straight through the server's endpoints, with any
  // manifest paths (the content is uploaded first, so the server takes it).
  std::int64_t register_build(const std::vector<std::pair<std::string, std::string>>& files) {
    // A client of its own goes round the publish command and its folder scan. That is how names
    // such as "../escape.txt", which no scan of a folder would yield, get into a manifest.
    api::ApiClient client(engine, server->base_url());
    client.set_token(token);
    json body = {{"config", "Shipping"}, {"version", "1.0"}, {"platform", "Linux"}, {"files", json::array()}};
    for (const auto& [path, bytes] : files) {
      // One scratch file serves every entry. That works because each upload has ended before the
      // next write replaces the content.
      const fs::path source = dir.path() / "upload.bin";
      write_file(source, bytes);
      auto sent = uploader::upload_content(client, uploader::ContentStore::Builds, repo,
                                           {source, sha(bytes), bytes.size(), 0}, {});
      // The ASSERT macros return without a value, so they can't be used in a function that returns
      // the build id; EXPECT records the failure instead.
      EXPECT_TRUE(sent.has_value());
      body["files"].push_back({{"path", path}, {"hash", sha(bytes)}, {"size", bytes.size()}});
    }
    auto reply = client.send(api::EndpointCall(api::Endpoint::BuildsPublish, {repo}),
                             api::RequestBody::json(body.dump()));
    EXPECT_TRUE(reply.has_value());
    return json::parse(reply->body)["data"]["build_id"].get<std::int64_t>();
  }

  TempDir dir{"quarvell-builds"};
  fs::path workspace;
  fs::path packages;
  commands::BuildTransferTools tools;
  // Milliseconds in the order they were asked for. Nothing empties the list between two transfers
  // of one test.
  std::vector<std::int64_t> waits;
};

// ---------------------------------------------------------------------------
// Publishing

TEST_F(Builds, PublishUploadsEachContentOnceInPiecesAndRegistersTheManifest) {
  // The layout decides the platform that is registered and where the main executable is looked
  // for: here "Mac" and Game.app/Contents/MacOS/Game.
  tools.layout = unreal::kMacEngineLayout;
  // A thousand bytes over one piece gives exactly two pieces: a full one at offset 0 and one of
  // 1000 bytes at offset kPiece.
  const std::string big = random_bytes(kPiece + 1000, 1);
  const std::string exe = "#!game";
  write_file(packages / "Game.app/Contents/MacOS/Game", exe);
  // This file and the nested Tool.app below are also programs inside the bundle. They are there to
  // show that neither is taken for the game's executable.
  write_file(packages / "Game.app/Contents/MacOS/GameServer", "server");
  write_file(packages / "Game.app/Contents/UE/Engine/Binaries/Mac/Tool.app/Contents/MacOS/T", "t");
  write_file(packages / "Content/big.pak", big);
  write_file(packages / "Content/copy.pak", exe);  // the same content as the game
  write_file(packages / "empty.dat", "");

  // The blanks around the version are deliberate: the result and the registered manifest must both
  // hold the trimmed "1.2.0".
  auto result = publish("Shipping", "  1.2.0 ", "first cut");
  ASSERT_TRUE(result.has_value()) << error_text(result.error());
  // The 7 is "server" (6 bytes) plus "t" (1 byte) plus the empty file, and the executable's
  // content counts twice because its copy is a file of its own. Comparing text and not parsed JSON
  // also pins the order of the keys.
  EXPECT_EQ(records::to_json(*result),
            R"({"build_id":1,"version":"1.2.0","platform":"Mac","file_count":6,"total_size":)" +
                std::to_string(big.size() + 2 * exe.size() + 7) + "}");

  // The large file goes in two pieces, the empty one as one empty piece at 0,
  // and the second file of equal content finds it complete.
  std::vector<std::pair<std::string, std::size_t>> pieces;
  for (const auto& r : requests("POST", "/upload-chunk")) {
    // The offset is read up to the end of the target, so this relies on it being the last query
    // parameter.
    const auto offset = r.target.substr(r.target.find("offset=") + 7);
    pieces.emplace_back(r.target.substr(r.target.find("hash=") + 5, 64) + "@" + offset, r.body.size());
  }
  const std::string empty_hash = sha("");
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), std::pair{sha(big) + "@0", std::size_t{kPiece}}), 1);
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), std::pair{sha(big) + "@" + std::to_string(kPiece), std::size_t{1000}}), 1);
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), std::pair{empty_hash + "@0", std::size_t{0}}), 1);
  EXPECT_EQ(std::count_if(pieces.begin(), pieces.end(), [&](const auto& p) { return p.first.starts_with(sha(exe)); }), 1);
  // Two pieces for the large content and one each for the game, "server", "t" and the empty file
  // make six. The copy adds none.
  EXPECT_EQ(pieces.size(), 6u);
  // There are five different contents but six calls, because the second file of equal content is
  // finalised as well even though it sends no bytes.
  EXPECT_EQ(requests("POST", "/finalize-upload").size(), 6u) << "every file is finalised";

  const auto published = requests("POST", "/publish");
  ASSERT_EQ(published.size(), 1u);
  const std::string& body = published[0].body;
  // The raw text is checked before it is parsed because nlohmann's default object sorts its keys,
  // so the parsed value can't show the order in which they were sent.
  EXPECT_TRUE(body.starts_with(R"({"config":"Shipping","executable_path":"Game.app/Contents/MacOS/Game","files":[{"hash":")"))
      << body;
  const json sent = json::parse(body);
  EXPECT_EQ(sent["platform"], "Mac");
  EXPECT_EQ(sent["release_notes"], "first cut");
  EXPECT_EQ(sent["version"], "1.2.0");
  EXPECT_EQ(sent["files"].size(), 6u);
  // Entries are found by their path, so the test doesn't depend on the order in which the folder
  // was scanned.
  for (const json& file : sent["files"]) {
    if (file["path"] == "empty.dat") {
      EXPECT_EQ(file["size"], 0);
    }
    if (file["path"] == "Content/big.pak") {
      EXPECT_EQ(file["hash"], sha(big));
    }
  }

  const auto progress = event_payloads(commands::kPublishBuildProgressEvent);
  ASSERT_GE(progress.size(), 2u);
  // The totals are zero in the first event because it is sent before the scan has counted
  // anything.
  EXPECT_EQ(progress.front(), json({{"phase", "scanning"}, {"current_file", packages.string()}, {"current_file_index", 0},
                                    {"total_files", 0}, {"bytes_processed", 0}, {"total_bytes", 0}}));
  EXPECT_EQ(progress.back(), json({{"phase", "publishing"}, {"current_file", ""}, {"current_file_index", 6},
                                   {"total_files", 6}, {"bytes_processed", result->total_size},
                                   {"total_bytes", result->total_size}}));
  EXPECT_EQ(std::ranges::count_if(progress, [&](const json& p) {
              return p["phase"] == "uploading" && p["current_file"] == "Content/big.pak";
            }),
            3)
      << "one before the transfer and one after each of its two pieces";

  // Without release notes the key is null, and the build is listed.
  server->clear_requests();
  // The files are unchanged and only the version differs. That makes a second build out of
  // contents the server already holds, hence two builds in the list below.
  ASSERT_TRUE(publish("Shipping", "1.2.1").has_value());
  EXPECT_EQ(json::parse(requests("POST", "/publish").at(0).body)["release_notes"], nullptr);
  EXPECT_EQ(requests("POST", "/upload-chunk").size(), 0u) << "the server holds every content already";
  const Answer listed = call("list_builds", R"({"repoId":1,"platform":"Mac"})");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(json::parse(listed.text).size(), 2u);
}

TEST_F(Builds, PublishRefusesBadInputBeforeAnyRequest) {
  // The link in DebugGame points at a real file, so the "No files found" answer comes from links
  // not counting as files, and not from a broken target.
  write_file(workspace / "Packages/Development/only-link-target.bin", "x");
  fs::create_directories(workspace / "Packages/DebugGame");
  fs::create_symlink(workspace / "Packages/Development/only-link-target.bin", workspace / "Packages/DebugGame/link");
  // A sparse file one byte above the cap.
  fs::create_directories(packages);
  { std::ofstream(packages / "small.bin") << "ok"; }
  { std::ofstream(packages / "huge.pak"); }
  // truncate lengthens the empty file without writing data, so a size of 8 GiB plus one byte
  // (8589934593) takes almost no disk space.
  ASSERT_EQ(::truncate((packages / "huge.pak").c_str(), static_cast<off_t>(commands::kMaxBuildFileBytes + 1)), 0);

  struct Case {
    std::string config, version;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"development", "1.0", "CONFIG_ERROR", "Invalid build config: 'development'"},
      {"Shipping", " \t ", "CONFIG_ERROR", "Version is required"},
      {"DebugGame", "1.0", "FILE_ERROR", "No files found under " + (workspace / "Packages/DebugGame").string()},
      {"Shipping", "1.0", "FILE_ERROR", "File too large (8589934593 bytes): huge.pak"},
  };
  for (const Case& c : cases) {
    auto result = publish(c.config, c.version);
    ASSERT_FALSE(result.has_value()) << c.config;
    EXPECT_EQ(error_code(result.error()), c.code) << c.config;
    EXPECT_NE(error_message(result.error()).find(c.message), std::string::npos) << error_message(result.error());
  }
  // With the whole tree gone, the default configuration's folder is missing rather than empty,
  // which has a message of its own.
  fs::remove_all(workspace / "Packages");
  auto missing = publish();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(error_message(missing.error())
                .find("Build directory not found: " + packages.string() + ". Run 'Package Game' first."),
            std::string::npos);
  handle->write()->current_repo.reset();
  auto no_repo = publish();
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(error_code(no_repo.error()), "REPO_NOT_FOUND");
  // The count covers all the refusals above, so none of them may contact the server, not even to
  // ask for an upload's status.
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Builds, AFailedPieceIsRetriedAfterGrowingWaitsFromWhereTheServerStopped) {
  write_file(packages / "a.bin", random_bytes(5000, 2));
  // The file is smaller than a piece, so every upload request is a try of the same piece: three
  // are answered with 503 and the fourth goes through.
  server->add_fault({.method = "POST", .path_pattern = "/api/builds/{repo}/upload-chunk", .kind = FaultKind::Status,
                     .status = 503, .times = 3});
  auto result = publish();
  ASSERT_TRUE(result.has_value()) << error_text(result.error());
  // The wait grows by 500 ms with each failure in a row. Three failures give three waits, and the
  // successful fourth try adds none.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{500, 1000, 1500}));
  EXPECT_EQ(requests("GET", "/upload-status").size(), 4u) << "each attempt asks the server where it stopped";
  EXPECT_EQ(requests("POST", "/upload-chunk").size(), 4u);
}

TEST_F(Builds, TenFailedPiecesInARowEndThePublishWithTheLastError) {
  write_file(packages / "a.bin", random_bytes(5000, 3));
  // Exactly ten failures are set up. An eleventh try would succeed and the publish with it, so the
  // limit is tested from above as well.
  server->add_fault({.method = "POST", .path_pattern = "/api/builds/{repo}/upload-chunk", .kind = FaultKind::Status,
                     .status = 500, .body = R"({"error":"disk full","code":"E"})", .times = 10});
  auto result = publish();
  ASSERT_FALSE(result.has_value());
  // The server's own "error" text ends up in the message; the "code" it sent is not used.
  EXPECT_EQ(error_text(result.error()), R"({"code":"SERVER_ERROR","error":"Server error: disk full"})");
  // Ten tries have nine waits between them, since the last failure ends the publish at once. The
  // sum is 500 * (1 + 2 + ... + 9) = 22500 ms.
  EXPECT_EQ(waits.size(), 9u);
  EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), std::int64_t{0}), 22'500);
  EXPECT_EQ(requests("POST", "/publish").size(), 0u);
}

TEST_F(Builds, CancelStopsThePublishAtItsNextPieceWithCancelInTheError) {
  // The content needs three pieces, so two are still unsent when the stop arrives during the
  // first.
  write_file(packages / "a.bin", random_bytes(2 * kPiece + 10, 4));
  // The cancel lands while the first piece is at the server.
  server->add_fault({.method = "POST", .path_pattern = "/api/builds/{repo}/upload-chunk", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       // The hook runs while the publish waits for the server's reply, so the
                       // command must work alongside a publish that is still running.
                       EXPECT_EQ(call("cancel_publish_build", "{}"), ok("null"));
                     }});
  auto result = publish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result.error()), R"({"code":"SERVER_ERROR","error":"Server error: Publish cancelled by user"})");
  EXPECT_EQ(requests("POST", "/upload-chunk").size(), 1u) << "the piece under way finishes, no other starts";
  EXPECT_EQ(requests("POST", "/publish").size(), 0u);
  // The next publish clears the stop request.
  server->clear_faults();
  // The server already has the first piece of this content. The new publish must neither see the
  // old stop request nor be upset by the half-finished upload.
  EXPECT_TRUE(publish().has_value());
}

TEST_F(Builds, APublishKilledHalfwayIsFinishedByTheNextOneSendingOnlyWhatTheServerLacks) {
  // Four pieces: three full ones and a last one of 77 bytes. Killing the client at the second
  // leaves a real remainder to send.
  const std::string big = random_bytes(3 * kPiece + 77, 5);
  write_file(packages / "Content/big.pak", big);
  // The second piece is held at the server until the client is killed.
  testing::Gate killed;
  std::promise<void> second;
  // The skip lets the first piece through, and the single use holds only the second. It also keeps
  // set_value to one call, as a second call on the same promise would throw.
  server->add_fault({.method = "POST", .path_pattern = "/api/builds/{repo}/upload-chunk", .kind = FaultKind::Delay,
                     .times = 1, .skip = 1, .before = [&second, hold = killed.hold()](const std::string& body) {
                       second.set_value();
                       hold(body);
                     }});
  // The publish runs in a process of its own because SIGKILL must end it with no chance to clean
  // up, which can't be done to a thread of the test.
  std::vector<std::string> argv_text = {BUILD_PUBLISH_CLIENT, server->base_url(), server->fingerprint(), token,
                                        std::to_string(repo), workspace.string(), "Shipping", "9.9"};
  const pid_t pid = testing::spawn_program(argv_text);
  ASSERT_GT(pid, 0);
  const std::future<void> second_in = second.get_future();
  // Waiting for the child's end as well keeps the test from hanging when the client fails before
  // it sends its second piece.
  const bool held = testing::wait_on(testing::returned(second_in), testing::child_ended(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped before the gate opens, so it is certainly gone when the server answers and
  // can't send another piece.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The gate opens before the checks that follow, since a failed ASSERT leaves the test and would
  // otherwise do so with the server still holding a request.
  killed.open();
  ASSERT_TRUE(held) << "the client ended before its second piece reached the server";
  ASSERT_TRUE(WIFSIGNALED(status));
  server->clear_faults();
  // Until the dead client's connections are closed, the server may still be busy with the held
  // piece, and the number read below could change afterwards.
  ASSERT_TRUE(testing::eventually([&] { return server->open_connections() == 0; }))
      << "the dead client's connections stay open";
  // What the server holds: the pieces it took before the client died.
  api::ApiClient client(engine, server->base_url());
  client.set_token(token);
  const auto held_reply = client.send(api::EndpointCall(api::Endpoint::BuildsUploadStatus, {repo}).query("hash", sha(big)));
  ASSERT_TRUE(held_reply.has_value());
  // Whether the held piece counts is left open. The checks need only some progress that falls
  // short of the whole, and the rest is worked out from the number the server gives.
  const std::uint64_t received = json::parse(held_reply->body)["data"]["received"].get<std::uint64_t>();
  ASSERT_GT(received, 0u);
  ASSERT_LT(received, big.size());
  server->clear_requests();

  auto result = publish("Shipping", "9.9");
  ASSERT_TRUE(result.has_value()) << error_text(result.error());
  const auto pieces = requests("POST", "/upload-chunk");
  ASSERT_FALSE(pieces.empty());
  EXPECT_NE(pieces.front().target.find("offset=" + std::to_string(received)), std::string::npos)
      << "the pieces the server held are not sent again: " << pieces.front().target;
  std::uint64_t sent = 0;
  for (const auto& p : pieces) sent += p.body.size();
  // The first offset shows where the upload resumes, and this sum shows that nothing after it is
  // sent twice or left out.
  EXPECT_EQ(sent, big.size() - received);
  EXPECT_EQ(result->total_size, static_cast<std::int64_t>(big.size()));
}

// ---------------------------------------------------------------------------
// Downloading

class Download : public Builds {
 protected:
  // Publishes a small Linux build so that each test has a real manifest and stored contents to
  // fetch. The events and requests of that publish are cleared at the end, so tests count only
  // what their own download causes.
  void SetUp() override {
    Builds::SetUp();
    tools.layout = unreal::kLinuxEngineLayout;
    // None of the files is empty, so a missing one can't pass for a finished one in read_file. The
    // large one is 4096 bytes over the progress step and thus crosses it exactly once.
    files = {{"Game.sh", "#!/bin/sh\n"},
             {"Game/Binaries/Linux/Game", random_bytes(3000, 6)},
             {"Content/My File.pak", random_bytes(kDownloadStep + 4096, 7)},
             {"readme.txt", "hello"}};
    for (const auto& [path, bytes] : files) write_file(packages / path, bytes);
    auto published = publish();
    ASSERT_TRUE(published.has_value()) << error_text(published.error());
    build = published->build_id;
    root = dest() / "game v1.0 Shipping";
    events.clear();
    server->clear_requests();
  }

  static constexpr std::size_t kDownloadStep = commands::kDownloadProgressStep;
  // Tests pick files by position: entry 1 is the binary that gets changed on disk. Reordering the
  // list changes what they test.
  std::vector<std::pair<std::string, std::string>> files;
  std::int64_t build = 0;
  fs::path root;
};

// The folder must exist, as the iterator throws otherwise. The match is by name alone, so a user's
// file such as "notes.qrpart.txt" would be listed too.
std::vector<std::string> part_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().find(".qrpart.") != std::string::npos) out.push_back(entry.path().string());
  return out;
}

TEST_F(Download, FetchesEveryFileVerifiedMarksExecutablesAndSkipsThemTheNextTime) {
  // Going through the command layer also covers the names of the JSON arguments and the reply,
  // which is the path of the folder that was written.
  const Answer reply = call("download_build", json({{"repoId", repo}, {"buildId", build}, {"destDir", dest().string()},
                                                    {"subfolder", "game v1.0 Shipping"}})
                                                  .dump());
  ASSERT_EQ(reply, ok(records::to_json(root.string())));
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(root / path), bytes) << path;
  EXPECT_EQ(mode_of(root / "Game.sh"), 0755u);
  EXPECT_EQ(mode_of(root / "Game/Binaries/Linux/Game"), 0755u);
  EXPECT_NE(mode_of(root / "readme.txt") & 0111, 0111u) << "a data file keeps the mode it was created with";
  EXPECT_TRUE(part_files(root).empty());
  EXPECT_EQ(requests("GET", "path=Content%2FMy%20File.pak").size(), 1u) << "space as %20, slash as %2F";

  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second.size();
  const auto progress = event_payloads(commands::kDownloadBuildProgressEvent);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), json({{"phase", "starting"}, {"current_file", ""}, {"current_file_index", 0},
                                    {"total_files", 4}, {"bytes_processed", 0}, {"total_bytes", total}}));
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_EQ(progress.back()["bytes_processed"], total);
  // Each fetched file once before it, and the large one once more after 8 MiB.
  EXPECT_EQ(std::ranges::count_if(progress, [](const json& p) { return p["phase"] == "downloading"; }), 5);

  // Everything in place: nothing is fetched and only the two ends are told.
  events.clear();
  server->clear_requests();
  ASSERT_TRUE(download(build).has_value());
  // The question mark keeps the match to requests for a file's content. The manifest is still
  // fetched on this second run.
  EXPECT_EQ(requests("GET", "/file?").size(), 0u);
  const auto again = event_payloads(commands::kDownloadBuildProgressEvent);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["phase"], "starting");
  EXPECT_EQ(again[1]["phase"], "done");
  // Files that are already in place count as processed, so the last event reaches the full total
  // without a byte being fetched.
  EXPECT_EQ(again[1]["bytes_processed"], total);
}

TEST_F(Download, AFileOfTheRightLengthButOtherContentIsFetchedAgain) {
  ASSERT_TRUE(download(build).has_value());
  std::string wrong = files[1].second;
  // One flipped bit leaves the length as it was, so only a check of the content can tell that the
  // file is wrong.
  wrong[10] ^= 1;
  write_file(root / files[1].first, wrong);
  server->clear_requests();
  ASSERT_TRUE(download(build).has_value());
  // One request, not four: the three files that are still right are left alone.
  EXPECT_EQ(requests("GET", "/file?").size(), 1u);
  EXPECT_EQ(read_file(root / files[1].first), files[1].second);
}

// A bad reply for readme.txt ("hello") never replaces what was there.
TEST_F(Download, ABadOrCutFileNeverReplacesTheOneInPlace) {
  // One second keeps the stalled case short, and it is the "1s" that case expects in its message.
  tools.stall_limit = std::chrono::milliseconds(1000);
  struct Case {
    std::string name;
    fake_server::Fault fault;
    std::string code, message;
  };
  const std::string path = "/api/builds/{repo}/{build}/file";
  // Builds a single-use reply that matches only readme.txt, so the build's other files are served
  // as usual and the failure can come from this one alone.
  const auto answer = [&](int status, std::string body) {
    return fake_server::Fault{.method = "GET", .path_pattern = path, .kind = FaultKind::Status, .status = status,
                              .body = std::move(body), .times = 1, .body_as_given = true,
                              .query = {{"path", "readme.txt"}}};
  };
  // The connection breaks after two of the five bytes. This is a network error and not a failed
  // integrity check, unlike the complete but short reply "hell".
  fake_server::Fault cut{.method = "GET", .path_pattern = path, .kind = FaultKind::Truncate, .truncate_after = 2,
                         .times = 1, .query = {{"path", "readme.txt"}}};
  // No byte comes before the client gives up, however slowly it runs.
  fake_server::Fault stall{.method = "GET", .path_pattern = path, .kind = FaultKind::Delay,
                           .delay = testing::kHangGuard, .times = 1, .query = {{"path", "readme.txt"}}};
  const std::string good_hash = sha("hello");
  const std::vector<Case> cases = {
      {"other bytes", answer(200, "jello"), "SERVER_ERROR",
       "Integrity check failed for readme.txt: expected " + good_hash + ", got " + sha("jello")},
      {"short", answer(200, "hell"), "SERVER_ERROR", "Integrity check failed for readme.txt"},
      {"one byte more", answer(200, "hello!"), "SERVER_ERROR",
       "Build file readme.txt exceeds its manifest size (6 > 5 bytes)"},
      {"status", answer(404, R"({"error":"gone"})"), "SERVER_ERROR", "HTTP 404 Not Found"},
      {"cut", cut, "NETWORK_ERROR", "download readme.txt: "},
      {"stall", stall, "NETWORK_ERROR", "download stalled (no data for 1s): readme.txt"},
  };
  for (const Case& c : cases) {
    // The old content is 16 bytes where the manifest says 5, so the file is never skipped as
    // already in place. It is written anew for each case.
    write_file(root / "readme.txt", "previous content");
    server->add_fault(c.fault);
    auto result = download(build);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(error_code(result.error()), c.code) << c.name;
    EXPECT_NE(error_message(result.error()).find(c.message), std::string::npos)
        << c.name << ": " << error_message(result.error());
    EXPECT_EQ(read_file(root / "readme.txt"), "previous content") << c.name;
    EXPECT_TRUE(part_files(root).empty()) << c.name;
    EXPECT_FALSE(handle->read()->build_download_busy->load()) << c.name << ": the busy flag is cleared";
    // A fault that was not used up must not be left for the next case.
    server->clear_faults();
  }
}

TEST_F(Download, PathsThatLeaveTheFolderAreRefusedWithNothingWritten) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root);
  // The link's own name looks harmless inside the folder. Only a check that notices the link can
  // refuse "link/through.txt".
  fs::create_symlink(outside, root / "link");
  // "." names the folder itself: its part file would go beside the folder.
  for (const std::string bad : {"../escape.txt", "/tmp/absolute.txt", "link/through.txt", "a/../../up.txt", ".", "./"}) {
    // The good file comes first in the manifest, so a download that checked each path only when it
    // reached it would already have fetched something.
    const std::int64_t bad_build = register_build({{"fine.txt", "fine"}, {bad, "bad"}});
    auto result = download(bad_build);
    ASSERT_FALSE(result.has_value()) << bad << " gave " << *result;
    EXPECT_EQ(error_code(result.error()), "INVALID_PATH") << bad;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dest() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "up.txt"));
  EXPECT_TRUE(part_files(dest()).empty());

  // The subfolder goes through the same join.
  fs::create_symlink(outside, dest() / "away");
  // The build is the sound one from the fixture, so only the subfolder can be the cause. "away" is
  // a link itself, and "away/deeper" passes through it.
  for (const std::string sub : {"../out", "/abs", "away", "away/deeper"}) {
    auto result = download(build, sub);
    ASSERT_FALSE(result.has_value()) << sub;
    EXPECT_EQ(error_code(result.error()), "INVALID_PATH") << sub;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_TRUE(fs::is_empty(outside));
  // Not even fine.txt was asked for: the paths of the whole manifest are checked before the first
  // file is fetched.
  EXPECT_EQ(requests("GET", "/file?").size(), 0u);
}

// A folder of the build swapped for a link to a folder elsewhere while one
// of its files downloads: the file's part file is never made in the folder
// the link names, and the file is not put in place through it.
TEST_F(Download, AFolderSwappedForALinkMeanwhileReceivesNothing) {
  // The folder A exists on the other side too, so after the swap the path Game/A still leads to a
  // real folder and a write through it would succeed.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "A");
  const std::int64_t linked = register_build({{"Game/A/one.bin", random_bytes(64 << 10, 3)}});
  // The watch also catches a file that is made and then removed, which looking into the folder
  // afterwards would miss. Being non-blocking, its read returns -1 when nothing happened instead
  // of waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (outside / "A").c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // Swapped while the file's request is at the server.
  server->add_fault({.method = "GET", .path_pattern = "/api/builds/{repo}/{build}/file", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       // The rename needs Game to exist by now, so the file's folder must be made
                       // before its request is sent.
                       fs::rename(root / "Game", root / "Game.before");
                       fs::create_directory_symlink(outside, root / "Game");
                     }});
  auto result = download(linked);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "FILE_ERROR") << error_message(result.error());
  // The buffer must hold an event with the longest file name, or the read would fail and look the
  // same as no event.
  char made[4096];
  EXPECT_LT(::read(watch, made, sizeof made), 1) << "a file was made in the folder the link names";
  ::close(watch);
  EXPECT_TRUE(fs::is_empty(outside / "A"));
  // The part file's folder now has another path, so removing it by the path it was made under
  // would miss it.
  EXPECT_TRUE(fs::is_empty(root / "Game.before" / "A")) << "the part file is removed where it was made";
}

// A server path deeper than the system takes fails before any of its
// folders is made: none is left behind.
TEST_F(Download, APathTooDeepForTheSystemLeavesNoFolders) {
  std::string deep;
  // 2100 times "d/" is 4200 characters, over Linux's limit of 4096 for a path, while each name
  // stays far below the limit for a single name.
  for (int i = 0; i < 2100; ++i) deep += "d/";
  const std::int64_t too_deep = register_build({{"fine.txt", "fine"}, {deep + "f.bin", "deep"}});
  auto result = download(too_deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "FILE_ERROR");
  EXPECT_NE(error_message(result.error()).find("File name too long"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "d"));
  // A file finished before the failure stays in place, as it does after a cancel.
  EXPECT_EQ(read_file(root / "fine.txt"), "fine");
}

// The part file's name is known in advance: a link planted there is never
// written through, and what a killed download recorded and left is
// cleared from each folder a download writes into. A user's file of that
// shape with a process id that has ended, or one of a run that still runs,
// stays.
TEST_F(Download, PartFilesAreNewFilesOfOurOwnAndLeftoversOfEndedRunsGo) {
  const ScopedRunRecords records;
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "victim.txt", "keep me");
  // The ended run noted both folders and left a part file in each. Only the one directly in root
  // goes: this build puts files in root, Content and Game/Binaries/Linux, but none in Game itself.
  const std::string ended = ended_run(RunSteps()
                                          .folder(root / "Game")
                                          .note(root)
                                          .note(root / "Game")
                                          .part(root, "Game.sh", "cut short")
                                          .part(root / "Game", "Other", "cut short", 3));
  // This process has ended as well but left no record, so files that carry its id can't be told
  // from a user's own and must stay.
  const std::string pid = ended_process_id();
  // The link sits at the exact name this run will use for readme.txt. Opening it without care
  // would overwrite victim.txt.
  fs::create_symlink(outside / "victim.txt", part_file_path(root, "readme.txt"));
  write_file(root / ("Game.sh.qrpart." + pid), "the user's");
  write_file(root / ("readme.txt.qrpart." + pid + ".2"), "the user's");
  write_file(root / "notes.qrpart.txt", "not a part file");
  // The name carries this run's own id, and the build has no Extra.pak, so it stands for a file
  // that another transfer of a live run is writing.
  write_file(part_file_path(root, "Extra.pak"), "being written by a run that runs");

  ASSERT_TRUE(download(build).has_value());
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(root / "readme.txt"));
  EXPECT_EQ(read_file(root / "readme.txt"), "hello");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) left.push_back(entry.path().lexically_relative(root).string());
  // The sort goes by byte value, which puts "Game.sh" before "Game/..." because '.' comes before
  // '/'. The expected list has to follow that order.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Content/My File.pak", "Extra.pak.qrpart." + run_id(), "Game.sh",
                                            "Game.sh.qrpart." + pid,
                                            "Game/Binaries/Linux/Game", "Game/Other.qrpart." + ended + ".3",
                                            "notes.qrpart.txt", "readme.txt", "readme.txt.qrpart." + pid + ".2"}))
      << "each folder a file goes to is cleared: Game/ receives none";
}

TEST_F(Download, OneDownloadAtATimeAndTheFlagIsClearedWhateverTheEnd) {
  // Setting the flag by hand takes the place of a running download, so no second thread is needed.
  handle->read()->build_download_busy->store(true);
  auto second = download(build);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(error_message(second.error()), "Server error: A build download is already in progress");
  EXPECT_TRUE(handle->read()->build_download_busy->load()) << "the running one keeps its flag";
  EXPECT_EQ(request_count(), 0u);
  // The refused call left the flag alone, so the test has to lower it before a download can start.
  handle->read()->build_download_busy->store(false);

  // No build has this id, so the download fails after it has taken the flag. The flag must be down
  // again for the next one to start.
  auto missing = download(999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(handle->read()->build_download_busy->load());
  auto folder = download(build);
  EXPECT_TRUE(folder.has_value());
}

TEST_F(Download, CancelStopsAtTheNextPieceAndKeepsTheFilesAlreadyDone) {
  // The stop lands while the second file's request is at the server.
  server->add_fault({.method = "GET", .path_pattern = "/api/builds/{repo}/{build}/file", .kind = FaultKind::Delay,
                     .times = 1, .skip = 1, .before = [&](const std::string&) {
                       EXPECT_EQ(call("cancel_download_build", "{}"), ok("null"));
                     }});
  // Sent before the download starts, this stop has to be dropped at its start. Otherwise the
  // download would end before its first file, and the count of one below would fail.
  EXPECT_EQ(call("cancel_download_build", "{}"), ok("null")) << "a stop with nothing running changes nothing later";
  auto result = download(build);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result.error()), R"({"code":"SERVER_ERROR","error":"Server error: Download cancelled by user"})");
  // Files that were not fetched read as empty and don't match, so exactly one match means the
  // second file was not put in place either.
  EXPECT_EQ(std::ranges::count_if(files, [&](const auto& f) { return read_file(root / f.first) == f.second; }), 1)
      << "the file done before the stop stays";
  EXPECT_TRUE(part_files(root).empty());
}

TEST_F(Download, AManifestWithoutAFileListIsRefused) {
  for (const auto& [manifest, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"success":true,"data":{"version":"1"}})", "Invalid build manifest: "},
           {R"({"success":true,"data":{"files":{}}})", "Invalid build manifest: "},
           {R"({"success":true,"data":{"files":[]}})", "Build manifest has no files"},
           {R"({"success":true,"data":null})", "No data returned"}}) {
    // Each reply has status 200 and "success" set to true, so the refusal has to come from reading
    // the manifest itself. The reply serves one request, so each case sets its own.
    answer_once("GET", "/api/builds/{repo}/{build}/manifest", 200, manifest);
    auto result = download(build);
    ASSERT_FALSE(result.has_value()) << manifest;
    EXPECT_NE(error_message(result.error()).find(message), std::string::npos) << error_message(result.error());
  }
}

}  // namespace
}  // namespace quarvell::testing
