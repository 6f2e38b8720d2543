// checkin_files and cancel_upload against the server test double.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/history.h"
#include "files/checkouts.h"
#include "files/snapshots.h"
#include "integration/checkin_fixture.h"
#include "uploader/uploader.h"
#include "storage/chunk_file.h"
#include "support/named_pipe.h"
#include "support/wait_on.h"
#include "support/written_baselines.h"
#include "unit/log_capture.h"
#include "upload_state/upload_session.h"
#include "workspace/changelist_store.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::CheckinWorld;

std::string random_text(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string unzstd(const std::string& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::string out(static_cast<std::size_t>(size), '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), out.size());
  return out;
}

bool writable(const CheckinWorld& w, const std::string& path) { return (w.ws.mode(path) & 0222) != 0; }

TEST(Checkin, CommitsNewChangedAndDeletedFilesAndFinalisesTheWorkspace) {
  CheckinWorld w;
  auto& server = w.server->state();
  server.put_file(w.repo_id, "Content/Old.uasset", "old bytes");
  server.put_file(w.repo_id, "Config/Game.ini", "[old]");
  const std::string big = random_text(3 << 20, 1);  // several chunks
  w.ws.write("Content/Map.umap", big);
  w.ws.write("Config/Game.ini", "[new]");
  w.ws.write("Content/Empty.txt", "");
  w.ws.write("Content/Old.uasset", "old bytes");  // to be deleted, with its folder kept (Map.umap is there)
  w.ws.write("Gone/Deep/Stale.txt", "x");
  server.put_file(w.repo_id, "Gone/Deep/Stale.txt", "x");
  {
    auto store = workspace::load_changelists(w.ws.root(), "ws-1");
    store.changelists.push_back({1, "Art", "", {"Content/Map.umap", "Keep.txt"}, "2024-01-01T00:00:00+00:00"});
    ASSERT_TRUE(workspace::save_changelists(w.ws.root(), "ws-1", store));
  }

  testing::LogCapture log;
  ASSERT_TRUE(w.checkin({"Content/Map.umap", "Config/Game.ini", "Content/Empty.txt"}, "First",
                        {"Content/Old.uasset", "Gone/Deep/Stale.txt"}));

  // The server holds exactly the bytes on disk.
  EXPECT_EQ(server.content(w.repo_id, "Content/Map.umap"), big);
  EXPECT_EQ(server.content(w.repo_id, "Config/Game.ini"), "[new]");
  EXPECT_EQ(server.content(w.repo_id, "Content/Empty.txt"), "");
  EXPECT_TRUE(server.file(w.repo_id, "Content/Old.uasset")->is_deleted);
  const std::int32_t revision = server.file(w.repo_id, "Gone/Deep/Stale.txt")->current_revision;

  // Every chunk went once, compressed, with its uncompressed size.
  const auto chunks = *storage::chunk_file(w.ws / "Content/Map.umap");
  ASSERT_GE(chunks.size(), 2U);
  const auto puts = w.requests("PUT", "/chunks/");
  EXPECT_EQ(puts.size(), chunks.size() + 1);  // + Game.ini
  for (const auto& put : puts) {
    EXPECT_EQ(put.header("X-Compressed"), "true");
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    const std::string plain = unzstd(put.body);
    EXPECT_EQ(put.header("X-Chunk-Size"), std::to_string(plain.size()));
    EXPECT_EQ(put.target.substr(put.target.rfind('/') + 1), storage::sha256_hex(plain.data(), plain.size()));
  }

  // Finalisation: revision, session, modes, baselines, check-outs, changelists, deletions.
  EXPECT_EQ(w.state->read()->current_repo->last_synced_revision, revision);
  EXPECT_EQ(w.state->read()->open_workspaces[0].last_synced_revision, revision);
  EXPECT_THAT(w.ws.read(".quarvell/config.toml"), HasSubstr("last_synced_revision = " + std::to_string(revision)));
  EXPECT_FALSE(fs::exists(upload_state::upload_session_path(w.ws.root())));
  for (const char* path : {"Content/Map.umap", "Config/Game.ini", "Content/Empty.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(writable(w, path));
    const auto baselines = files::load_snapshots(w.ws.root());
    ASSERT_TRUE(baselines.files.contains(path));
    // Each file's own revision, never the highest of the commit.
    EXPECT_EQ(baselines.files.at(path).revision, server.file(w.repo_id, path)->current_revision);
    EXPECT_FALSE(files::is_locally_modified(w.ws.root(), path, baselines));
  }
  EXPECT_TRUE(files::load_checkouts(w.ws.root(), "ws-1").empty());
  const auto store = workspace::load_changelists(w.ws.root(), "ws-1");
  EXPECT_TRUE(store.changelists[0].files.empty());
  EXPECT_EQ(store.changelists[1].files, std::vector<std::string>{"Keep.txt"});
  EXPECT_FALSE(fs::exists(w.ws / "Content/Old.uasset"));
  EXPECT_TRUE(fs::exists(w.ws / "Content"));
  EXPECT_FALSE(fs::exists(w.ws / "Gone"));
  EXPECT_TRUE(fs::exists(w.ws.root()));
  EXPECT_TRUE(log.has(spdlog::level::info, "Removed empty directory: " + (fs::canonical(w.ws.root()) / "Gone/Deep").string()));

  // Progress: analysis, existence check, uploads, commit.
  const auto chunking = w.events.of_phase("chunking");
  ASSERT_FALSE(chunking.empty());
  EXPECT_THAT(chunking[0]["current_file"].get<std::string>(), ::testing::MatchesRegex("Analyzing 3 files \\([0-9]+ threads\\)\\.\\.\\."));
  EXPECT_EQ(chunking.size(), 4U);
  const auto checking = w.events.of_phase("checking");
  ASSERT_EQ(checking.size(), 1U);
  EXPECT_EQ(checking[0]["total_bytes"], big.size() + 5);
  const auto uploading = w.events.of_phase("uploading");
  ASSERT_EQ(uploading.size(), puts.size());
  EXPECT_EQ(uploading.back()["bytes_uploaded"], big.size() + 5);
  for (const auto& e : uploading) EXPECT_LE(e["slots"].size(), e["current_concurrency"].get<std::size_t>());
  const auto committing = w.events.of_phase("committing");
  ASSERT_EQ(committing.size(), 2U);
  EXPECT_EQ(committing[0]["current_file"], "Committing...");
  EXPECT_EQ(committing[0]["total_files"], 5);
  EXPECT_EQ(committing[1]["current_file"], "Batch 1/1");
  EXPECT_EQ(committing[1]["current_file_index"], 5);
}

}  // namespace
}  // namespace quarvell::commands

namespace quarvell::commands {
namespace {

api::ApiClient client_of(const CheckinWorld& w) {
  api::ApiClient client(w.engine, w.server->base_url());
  client.set_token(w.token);
  return client;
}

uploader::UploadRun run_of(CheckinWorld& w, std::uint32_t concurrency = 16, unsigned analysis_threads = 2) {
  return {&w.events,
          "ws-1",
          {concurrency, 3},
          client_of(w),
          std::to_string(w.repo_id),
          w.ws.root(),
          std::make_shared<std::atomic<bool>>(false),
          adaptive::steady_now,
          analysis_threads};
}

std::string fake_digest(std::size_t n) {
  std::string hex = storage::sha256_hex(&n, sizeof n);
  return hex;
}

TEST(ChunkUploader, ExistenceChecksGoInBatchesOf1000AndHeldChunksAreNotSent) {
  CheckinWorld w;
  upload_state::UploadSession session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  for (std::size_t f = 0; f < 5; ++f) {
    auto file = upload_state::new_file_state("f" + std::to_string(f));
    for (std::size_t k = 0; k < 500; ++k) {
      const std::string digest = fake_digest(f * 1000 + k);
      w.server->state().put_chunk(digest, "x");
      file.chunk_hashes.push_back(digest);
      file.chunk_offsets.push_back(k);
      file.chunk_sizes.push_back(1);
    }
    file.total_chunks = 500;
    session.files.push_back(file);
  }
  ASSERT_TRUE(uploader::upload_files_adaptive(run_of(w), session));
  std::vector<std::size_t> batch_sizes;
  for (const auto& r : w.requests("POST", "/chunks/exists"))
    batch_sizes.push_back(json::parse(r.body)["hashes"].size());
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_TRUE(w.requests("PUT", "/chunks/").empty());
  EXPECT_TRUE(w.events.of_phase("chunking").empty());
  EXPECT_TRUE(w.events.of_phase("uploading").empty());
  ASSERT_EQ(w.events.of_phase("checking").size(), 1U);
  for (const auto& file : session.files) EXPECT_EQ(file.uploaded_chunks.size(), 500U);
}

TEST(ChunkUploader, EachFailureEndsTheRunWithItsText) {
  using fake_server::Fault;
  using fake_server::FaultKind;
  struct Row {
    std::string name;
    std::string path;  // the one session file
    std::string content;
    std::vector<Fault> faults;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"existence check refused", "a.bin", "abc",
       {{.method = "POST", .path_pattern = "/api/files/{repo}/chunks/exists", .status = 500, .times = 1}},
       "Failed to check chunks: Server error: Injected failure"},
      {"chunk upload refused", "a.bin", "abc",
       {{.method = "PUT", .path_pattern = "/api/files/{repo}/chunks/{hash}", .status = 404, .times = 1}},
       "Upload failed: Server error: Injected failure"},
      {"path leaving the workspace", "../a.bin", "", {}, "rejected by safe_join ../a.bin: Invalid path: path traversal not allowed: ../a.bin"},
      {"file gone before analysis", "gone.bin", "", {}, "Failed to chunk gone.bin: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    if (!row.content.empty()) w.ws.write(row.path, row.content);
    for (const Fault& f : row.faults) w.server->add_fault(f);
    auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
    session.files.push_back(upload_state::new_file_state(row.path));
    const auto done = uploader::upload_files_adaptive(run_of(w), session);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), uploader::UploadFailure::failed(row.error));
  }
}

TEST(ChunkUploader, ADigestRepeatedInARunIsSentOnceAndResumedBytesCountFromTheStart) {
  CheckinWorld w;
  // 10,000,000 zero bytes: two identical maximal chunks and the rest.
  w.ws.write("zeros.bin", std::string(10'000'000, '\0'));
  auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  session.files.push_back(upload_state::new_file_state("zeros.bin"));
  ASSERT_TRUE(uploader::upload_files_adaptive(run_of(w, 1), session));
  const auto& file = session.files[0];
  ASSERT_EQ(file.chunk_sizes, (std::vector<std::uint64_t>{4'194'304, 4'194'304, 1'611'392}));
  EXPECT_EQ(file.chunk_hashes[0], file.chunk_hashes[1]);
  std::vector<std::string> sent;
  for (const auto& put : w.requests("PUT", "/chunks/")) sent.push_back(put.target.substr(put.target.rfind('/') + 1));
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> distinct = {file.chunk_hashes[0], file.chunk_hashes[2]};
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(sent, distinct);
  // The file never counts as complete: its set of digests holds two.
  const auto first_run = w.events.of_phase("uploading");
  ASSERT_FALSE(first_run.empty());
  for (const auto& e : first_run) EXPECT_EQ(e["current_file_index"], 0);
  EXPECT_EQ(first_run.back()["bytes_uploaded"], 10'000'000);

  // A second run of the same session finds the last chunk on the server:
  // the counter starts at the bytes already there, and the repeated chunk
  // counts once it is found sent.
  CheckinWorld again;
  again.ws.write("zeros.bin", std::string(10'000'000, '\0'));
  auto resumed = session;
  resumed.files[0].uploaded_chunks = {file.chunk_hashes[2]};  // 1,611,392 bytes known as uploaded
  again.server->state().put_chunk(file.chunk_hashes[2], std::string(1'611'392, '\0'));
  ASSERT_TRUE(uploader::upload_files_adaptive(run_of(again, 1), resumed));
  EXPECT_EQ(again.requests("PUT", "/chunks/").size(), 1U);
  const auto checking = again.events.of_phase("checking");
  ASSERT_EQ(checking.size(), 1U);
  EXPECT_EQ(checking[0]["bytes_uploaded"], 1'611'392);
  EXPECT_EQ(checking[0]["total_bytes"], 10'000'000);
  const auto uploading = again.events.of_phase("uploading");
  ASSERT_EQ(uploading.size(), 1U);
  EXPECT_EQ(uploading[0]["bytes_uploaded"], 10'000'000);
  EXPECT_EQ(uploading[0]["eta_seconds"], 0.0);
}

// The chunks of a session's lists are read from the disk when they are
// sent: bytes that no longer hash to their digest (an edit that kept the
// file's size and time) are never sent, and the file is to be analysed again.
TEST(ChunkUploader, AListedChunkIsHashedAgainAndNeverSentWhenItNoLongerMatches) {
  CheckinWorld w;
  const std::string before = random_text(6 << 20, 5);
  const auto chunks = storage::chunk_bytes(reinterpret_cast<const std::uint8_t*>(before.data()), before.size());
  ASSERT_GE(chunks.size(), 2U);
  std::string after = before;
  after[10] = static_cast<char>(after[10] ^ 1);
  w.ws.write("Content/Map.umap", after);
  auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  auto file = upload_state::new_file_state("Content/Map.umap");
  for (const auto& chunk : chunks) {
    file.chunk_hashes.push_back(chunk.hash);
    file.chunk_offsets.push_back(chunk.offset);
    file.chunk_sizes.push_back(chunk.length);
  }
  file.total_chunks = chunks.size();
  session.files.push_back(file);

  const auto done = uploader::upload_files_adaptive(run_of(w, 1), session);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), uploader::UploadFailure::failed(
                              "Failed to read chunk: Content/Map.umap changed since it was analysed (the chunk at "
                              "offset 0 no longer matches its digest)"));
  for (const auto& put : w.requests("PUT", "/chunks/")) EXPECT_EQ(put.target.find(chunks[0].hash), std::string::npos);
  EXPECT_FALSE(upload_state::has_usable_chunks(session.files[0]));
}

// While the analysis of one file is held up, the chunks of files already
// cut go on to the server.
TEST(ChunkUploader, UploadsStartWhileTheAnalysisGoesOn) {
  CheckinWorld w;
  w.ws.write("first.bin", random_text(3 << 20, 41));
  w.ws.write("second.bin", random_text(3 << 20, 42));
  auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  session.files.push_back(upload_state::new_file_state("first.bin"));
  session.files.push_back(upload_state::new_file_state("second.bin"));
  // The driver is held at the first file's analysis event until the server
  // has seen a chunk: only a run whose stages go on without it gets there.
  bool sent_during_analysis = false;
  w.events.on_emit = [&, held = false](const json& e) mutable {
    if (held || e["phase"] != "chunking" || e["current_file_index"] != 1) return;
    held = true;
    sent_during_analysis = testing::eventually([&] { return !w.requests("PUT", "/chunks/").empty(); });
  };
  ASSERT_TRUE(uploader::upload_files_adaptive(run_of(w, 1, 1), session));
  EXPECT_TRUE(sent_during_analysis);
  // The order of events still tells the phases: the last analysis event
  // comes before the last upload event, which counts every byte.
  const auto all = w.events.all();
  const auto uploading = w.events.of_phase("uploading");
  ASSERT_FALSE(uploading.empty());
  EXPECT_EQ(uploading.back()["bytes_uploaded"], 6 << 20);
  EXPECT_EQ(uploading.back()["current_file_index"], 2);
  EXPECT_EQ(all.back().second["phase"], "uploading");
}

// Chunk bytes wait for room among those held for the uploads (each chunk
// buffer counts 4 MiB of 64). With more analysis threads than that room
// holds chunks, and the room filled while the first existence check is
// held up, the run still ends.
TEST(ChunkUploader, MoreAnalysisThreadsThanHeldChunksStillFinish) {
  CheckinWorld w;
  constexpr unsigned kThreads = 24;
  auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  for (unsigned f = 0; f < kThreads; ++f) {
    const std::string path = "f" + std::to_string(f) + ".bin";
    w.ws.write(path, random_text(6 << 20, 500 + f));  // several chunks each
    session.files.push_back(upload_state::new_file_state(path));
  }
  // The first existence check is answered once no other chunk fits.
  std::atomic<std::size_t> peak{0};
  uploader::UploadRun run = run_of(w, 16, kThreads);
  run.held_probe = [&](std::size_t held) {
    std::size_t seen = peak.load();
    while (held > seen && !peak.compare_exchange_weak(seen, held)) {
    }
  };
  std::atomic<bool> filled{false};
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/chunks/exists",
                       .kind = fake_server::FaultKind::Delay, .times = 1, .before = [&](const std::string&) {
                         filled = testing::eventually(
                             [&] { return peak.load() + storage::kMaxChunk > uploader::kHeldBytes; });
                       }});
  auto done = std::async(std::launch::async, [&] { return uploader::upload_files_adaptive(run, session); });
  if (done.wait_for(testing::kHangGuard) != std::future_status::ready) {
    // The run's threads wait for each other: nothing can end them.
    ADD_FAILURE() << "the check-in stalled";
    std::abort();
  }
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(filled) << "the room never filled";
  for (const auto& file : session.files) {
    SCOPED_TRACE(file.path);
    EXPECT_GE(file.total_chunks, 2U);
    EXPECT_EQ(file.uploaded_chunks.size(), file.total_chunks);
  }
}

// The bytes held between the analysis and the uploads (chunks not yet
// compressed, and the windows of the files whose search is split over
// threads) stay within their budget however many files are left: with
// fewer files than analysis threads each file splits its search from the
// start, and a window that does not fit beside what is held splits over
// fewer threads, or none. A window held never keeps the file's own chunks
// waiting for room, and the cuts stay those of a read on one thread.
TEST(ChunkUploader, SplitSearchWindowsStayWithinTheHeldBytes) {
  for (const int files : {1, 2}) {
    SCOPED_TRACE(std::to_string(files) + " file(s) left");
    CheckinWorld w;
    auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
    std::vector<std::string> contents;
    for (int f = 0; f < files; ++f) {
      const std::string path = "big" + std::to_string(f) + ".bin";
      contents.push_back(random_text(40 << 20, 900 + f));
      w.ws.write(path, contents.back());
      session.files.push_back(upload_state::new_file_state(path));
    }
    std::atomic<std::size_t> peak{0};
    uploader::UploadRun run = run_of(w, 16, 8);
    run.held_probe = [&](std::size_t held) {
      if (held > peak.load()) peak = held;
    };
    auto done = std::async(std::launch::async, [&] { return uploader::upload_files_adaptive(run, session); });
    if (done.wait_for(testing::kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the check-in stalled";
      std::abort();
    }
    ASSERT_TRUE(done.get());
    EXPECT_LE(peak.load(), uploader::kHeldBytes + storage::kMaxChunk);
    for (std::size_t f = 0; f < contents.size(); ++f) {
      SCOPED_TRACE(session.files[f].path);
      const auto serial =
          storage::chunk_bytes(reinterpret_cast<const std::uint8_t*>(contents[f].data()), contents[f].size());
      std::vector<std::uint64_t> sizes;
      for (const auto& chunk : serial) sizes.push_back(chunk.length);
      EXPECT_EQ(session.files[f].chunk_sizes, sizes);
      EXPECT_EQ(session.files[f].uploaded_chunks.size(), serial.size());
    }
  }
}

TEST(ChunkUploader, UploadProgressNamesTheFirstUnfinishedFileAndCountsFinishedOnes) {
  CheckinWorld w;
  const std::vector<std::string> order = {"held.txt", "big.bin", "last.txt"};
  const std::string held = "already on the server";
  w.ws.write("held.txt", held);
  w.ws.write("big.bin", random_text(3 << 20, 7));  // several chunks
  w.ws.write("last.txt", "sent after the big one");
  const auto held_chunks = storage::chunk_bytes(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
  ASSERT_EQ(held_chunks.size(), 1U);
  w.server->state().put_chunk(held_chunks[0].hash, held);
  auto session = upload_state::new_upload_session(std::to_string(w.repo_id), "m");
  for (const auto& path : order) session.files.push_back(upload_state::new_file_state(path));
  // One analysis thread: files are cut in their order.
  ASSERT_TRUE(uploader::upload_files_adaptive(run_of(w, 1, 1), session));

  const auto uploading = w.events.of_phase("uploading");
  ASSERT_GE(uploading.size(), 3U);
  std::uint64_t finished = 0;
  std::size_t position = 0;
  for (const auto& e : uploading) {
    // A file already whole on the server counts from the first event on,
    // and neither figure ever goes back.
    const auto index = e["current_file_index"].get<std::uint64_t>();
    EXPECT_GE(index, std::max<std::uint64_t>(finished, 1));
    finished = index;
    const auto current = e["current_file"].get<std::string>();
    if (current.empty()) continue;
    const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), current) - order.begin());
    ASSERT_LT(at, order.size()) << current;
    EXPECT_GE(at, std::max<std::size_t>(position, 1)) << current;
    position = at;
  }
  EXPECT_EQ(uploading.back()["current_file_index"], 3);
  EXPECT_EQ(uploading.back()["current_file"], "");
  EXPECT_EQ(uploading.back()["total_files"], 3);
}

// Calls cancel_upload when the first event of `phase` arrives; gives the
// number of chunk uploads the server had seen by then.
std::shared_ptr<std::size_t> cancel_at(CheckinWorld& w, const std::string& phase,
                                       const std::string& current_file = "") {
  auto seen = std::make_shared<std::size_t>(0);
  w.events.on_emit = [&w, phase, current_file, seen, done = std::make_shared<bool>(false)](const json& e) {
    if (*done || e["phase"] != phase) return;
    if (!current_file.empty() && e["current_file"] != current_file) return;
    *done = true;
    cancel_upload(*w.state);
    *seen = w.requests("PUT", "/chunks/").size();
  };
  return seen;
}

TEST(Checkin, CancellationAtEachPoint) {
  struct Row {
    std::string name;
    std::string phase;        // empty: cancelled before the call
    std::string current_file;
    std::size_t puts;         // chunk uploads made; for "uploading", at most this many after the cancel
    bool committed;
  };
  const std::vector<Row> rows = {
      {"before the call: no effect", "", "", 3, true},
      {"during the analysis", "chunking", "", 0, false},
      {"during the existence check", "checking", "", 0, false},
      // The worker may have taken the next chunk before the flag is set.
      {"after the first upload", "uploading", "", 1, false},
      {"before the commit batches", "committing", "Committing...", 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w(1);  // one slot: every chunk after a cancel sees it
    w.ws.write("a.bin", "first");
    w.ws.write("b.bin", "second");
    w.ws.write("c.bin", "third");
    std::shared_ptr<std::size_t> seen;
    if (row.phase.empty()) cancel_upload(*w.state);
    else seen = cancel_at(w, row.phase, row.current_file);
    const auto done = w.checkin({"a.bin", "b.bin", "c.bin"}, "m");
    if (row.phase == "uploading") EXPECT_LE(w.requests("PUT", "/chunks/").size(), *seen + row.puts);
    else EXPECT_EQ(w.requests("PUT", "/chunks/").size(), row.puts);
    EXPECT_EQ(w.server->state().file(w.repo_id, "a.bin").has_value(), row.committed);
    if (row.committed) {
      EXPECT_TRUE(done.has_value());
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), server_error("Upload cancelled by user"));
    EXPECT_TRUE(w.requests("POST", "/commit").empty());
    // The session stays for the next try.
    EXPECT_TRUE(fs::exists(upload_state::upload_session_path(w.ws.root())));
  }
}

std::string expected_hash(const std::string& message, const std::vector<records::CommitEntry>& entries, std::int64_t t,
                          const std::string& nonce) {
  std::string bytes = message;
  for (const auto& e : entries) {
    bytes += e.path;
    for (const auto& c : e.chunks) bytes += c.hash;
  }
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(t) >> (8 * k)));
  return storage::sha256_hex((bytes + nonce).data(), bytes.size() + nonce.size());
}

// `count` small files "Content/F{k}.txt" of distinct content.
std::vector<std::string> write_files(CheckinWorld& w, std::size_t count) {
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < count; ++k) {
    paths.push_back("Content/F" + std::to_string(k) + ".txt");
    w.ws.write(paths.back(), "file " + std::to_string(k));
  }
  return paths;
}

TEST(Checkin, CommitsInBatchesOf50WithAtMostSixInFlightUnderOneHash) {
  CheckinWorld w;
  const std::vector<std::string> paths = write_files(w, 351);
  testing::LogCapture log;
  // Batch ends appear in the same ordered log as batch starts.
  w.events.on_emit = [](const json& e) {
    if (e["phase"] == "committing") spdlog::info("ended {}", e["current_file"].get<std::string>());
  };
  CheckinServices services;
  services.utc_seconds = [] { return std::int64_t{1'700'000'000}; };
  services.commit_nonce = [] { return std::string("this check-in"); };
  ASSERT_TRUE(w.checkin(paths, "many", {}, services));

  std::multiset<std::size_t> sizes;
  std::set<std::string> hashes;
  std::vector<records::CommitEntry> entries;
  for (const auto& r : w.requests("POST", "/commit")) {
    const json body = json::parse(r.body);
    sizes.insert(body["files"].size());
    hashes.insert(body["commit_hash"]);
    EXPECT_EQ(body["message"], "many");
  }
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 50, 50, 50, 50, 50, 50, 50}));
  ASSERT_EQ(hashes.size(), 1U);
  for (const auto& path : paths) {
    const std::string bytes = w.ws.read(path);
    entries.push_back({path, "add", {{storage::sha256_hex(bytes.data(), bytes.size()), 0, bytes.size(), 0}}});
  }
  EXPECT_EQ(*hashes.begin(), expected_hash("many", entries, 1'700'000'000, "this check-in"));
  EXPECT_EQ(commit_hash_of("many", entries, 1'700'000'000, "this check-in"), *hashes.begin());

  const auto lines = log.texts();
  const auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  EXPECT_LT(at("Committing batch 1/8 (50 files)"), static_cast<long>(lines.size()));
  EXPECT_LT(at("Committing batch 8/8 (1 files)"), static_cast<long>(lines.size()));
  // A seventh batch starts only after one of the first six has ended.
  long first_end = static_cast<long>(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (lines[k].starts_with("ended Batch ")) {
      first_end = static_cast<long>(k);
      break;
    }
  for (int b = 7; b <= 8; ++b)
    EXPECT_GT(at("Committing batch " + std::to_string(b) + "/8 (" + (b == 8 ? "1" : "50") + " files)"), first_end);
  EXPECT_EQ(w.server->state().files(w.repo_id).size(), 351U);
}

// The same file checked in twice with the same message within one second
// (checked out again, unchanged): two commits, each with its own hash and
// its own entry in the history, not the second folded into the first.
TEST(Checkin, TwoCheckInsOfTheSameFilesAndMessageInOneSecondAreTwoCommits) {
  CheckinWorld w;
  w.ws.write("Config/Game.ini", "[same]");
  CheckinServices services;
  services.utc_seconds = [] { return std::int64_t{1'700'000'000}; };
  ASSERT_TRUE(w.checkin({"Config/Game.ini"}, "Same", {}, services));
  ASSERT_TRUE(w.checkin({"Config/Game.ini"}, "Same", {}, services));

  std::set<std::string> hashes;
  for (const auto& r : w.requests("POST", "/commit")) hashes.insert(json::parse(r.body)["commit_hash"].get<std::string>());
  EXPECT_EQ(hashes.size(), 2U);
  const auto history = commands::get_repository_history(*w.state, 50, 0);
  ASSERT_TRUE(history.has_value()) << error_message(history.error());
  // Each commit the revision it made.
  std::set<std::vector<std::int32_t>> commits;
  for (const json& commit : json::parse(*history)) {
    std::vector<std::int32_t> revisions;
    for (const json& file : commit["files"]) revisions.push_back(file["revision_number"].get<std::int32_t>());
    commits.insert(revisions);
  }
  EXPECT_EQ(commits, (std::set<std::vector<std::int32_t>>{{1}, {2}})) << *history;
}

TEST(Checkin, ACommitBatchIsTriedThreeTimesWithGrowingWaits) {
  struct Row {
    std::string name;
    std::size_t failures;
    std::vector<long> waits_ms;
    bool succeeds;
  };
  for (const Row& row : {Row{"one failure", 1, {500}, true}, Row{"three failures", 3, {500, 1000}, false}}) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    w.ws.write("a.txt", "a");
    w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 500,
                         .times = row.failures});
    std::vector<long> waits;
    CheckinServices services;
    services.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    testing::LogCapture log;
    const auto done = w.checkin({"a.txt"}, "m", {}, services);
    EXPECT_EQ(waits, row.waits_ms);
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "Commit batch 1/1 failed (attempt 1), retrying: Server error: Injected failure"));
    EXPECT_EQ(done.has_value(), row.succeeds);
    if (row.succeeds) continue;
    EXPECT_EQ(done.error(), server_error("Injected failure"));
    // Nothing finalised: the session stays, the file stays writable.
    EXPECT_TRUE(fs::exists(upload_state::upload_session_path(w.ws.root())));
    EXPECT_TRUE(writable(w, "a.txt"));
  }
}

// A commit answer without data names no revision: no file is finished at a
// guessed one. The server is asked what the commit made of each, as for a
// lost answer: a file it holds gets the revision the commit gave it, one it
// does not hold (an answer that stood in for the server's) stays checked
// out, to be checked in again.
TEST(Checkin, AReplyWithoutDataIsFinishedFromTheServersWord) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the server took the commit" : "the server never saw it");
    CheckinWorld w;
    w.ws.write("a.txt", "a");
    fake_server::Fault fault{.method = "POST", .path_pattern = "/api/files/{repo}/commit", .times = 1};
    if (taken) {
      fault.kind = fake_server::FaultKind::Delay;
      fault.reply = [](std::string& reply) {
        json body = json::parse(reply);
        body["data"] = nullptr;
        reply = body.dump();
      };
    } else {
      fault.status = 200;
      fault.body = R"({"success":true,"data":null})";
    }
    w.server->add_fault(fault);
    (void)w.checkin({"a.txt"}, "m");
    const auto on_server = w.server->state().file(w.repo_id, "a.txt");
    ASSERT_EQ(on_server.has_value(), taken);
    const auto baselines = files::load_snapshots(w.ws.root());
    if (taken) {
      EXPECT_EQ(files::snapshot_revision(baselines, "a.txt"), on_server->current_revision);
    } else {
      EXPECT_FALSE(baselines.files.contains("a.txt"));
    }
    EXPECT_EQ(files::load_checkouts(w.ws.root(), "ws-1").contains("a.txt"), !taken);
    EXPECT_EQ(writable(w, "a.txt"), !taken);
    EXPECT_FALSE(fs::exists(w.ws / ".quarvell/committing_ws-1.json"));
  }
}

// A server that lies about a chunk it holds, or whose commit reply is no
// commit: the check-in fails with the server's words and finalises nothing,
// so the session, the check-out and the baseline wait for another attempt.
TEST(Checkin, AWorkspaceFolderMovedAwayIsNamedAsMissingAndNotMadeAgain) {
  CheckinWorld w;
  w.ws.write("Content/Map.umap", "bytes");
  const std::filesystem::path moved = w.ws.root().string() + "-moved";
  std::filesystem::rename(w.ws.root(), moved);
  auto refused = w.checkin({"Content/Map.umap"}, "First");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_message(refused.error()), "Workspace folder is missing: " + w.ws.root().string());
  EXPECT_FALSE(std::filesystem::exists(w.ws.root()));
  EXPECT_TRUE(w.requests("POST", "/commit").empty());
  std::filesystem::rename(moved, w.ws.root());
}

TEST(Checkin, ACommitThatFailsAfterTheUploadFinalisesNothing) {
  const std::string content = "the new content";
  const std::string chunk = storage::sha256_hex(content.data(), content.size());
  struct Row {
    std::string name;
    fake_server::Fault fault;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a chunk reported held that the server lacks",
       {.method = "POST", .path_pattern = "/api/files/{repo}/chunks/exists", .status = 200,
        .body = R"({"success":true,"data":{"existing":[")" + chunk + R"("]}})"},
       "Missing chunk " + chunk},
      {"a commit reply without its fields",
       {.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 200,
        .body = R"({"success":true,"data":{}})"},
       ""},
      {"a commit refused after the upload",
       {.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 409,
        .body = R"({"error":"conflict"})"},
       "conflict"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    const std::int32_t old_revision = w.server->state().put_file(w.repo_id, "a.txt", "old");
    w.ws.write("a.txt", content);
    ASSERT_TRUE(testing::record_as_written(w.ws.root(), {{"a.txt", old_revision}}));
    files::save_checkouts(w.ws.root(), "ws-1", {"a.txt"}, {});
    w.server->add_fault(row.fault);
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    const auto done = w.checkin({"a.txt"}, "m", {}, services);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(error_message(done.error()), HasSubstr(row.error));
    EXPECT_TRUE(fs::exists(upload_state::upload_session_path(w.ws.root())));
    EXPECT_TRUE(writable(w, "a.txt"));
    EXPECT_TRUE(files::load_all_checkouts(w.ws.root()).contains("a.txt"));
    EXPECT_EQ(files::load_snapshots(w.ws.root()).files.at("a.txt").revision, old_revision);
    EXPECT_EQ(w.state->read()->current_repo->last_synced_revision, 0);
    EXPECT_EQ(w.ws.read("a.txt"), content);
  }
}

// Services whose clock has the upload of `w`'s next check-in take `seconds`.
CheckinServices upload_taking(CheckinWorld& w, int seconds) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  CheckinServices services;
  services.monotonic = [now] { return *now; };
  w.events.on_emit = [now, seconds](const json& e) {
    if (e["phase"] == "checking") *now += std::chrono::seconds(seconds);
  };
  return services;
}

TEST(Checkin, LocksAreRefreshedBeforeTheCommitOnlyAfter3000Seconds) {
  for (const int seconds : {2999, 3000}) {
    SCOPED_TRACE(seconds);
    CheckinWorld w;
    w.ws.write("a.txt", "a");
    w.server->state().put_file(w.repo_id, "gone.txt", "g");
    const CheckinServices services = upload_taking(w, seconds);
    ASSERT_TRUE(w.checkin({"a.txt"}, "m", {"gone.txt"}, services));
    // The lock step takes the files sent and the deletions; after a long
    // upload both are taken again.
    const auto checkouts = w.requests("POST", "/checkout");
    ASSERT_EQ(checkouts.size(), seconds >= 3000 ? 4U : 2U);
    EXPECT_EQ(checkouts[0].body, R"({"paths":["a.txt"]})");
    EXPECT_EQ(checkouts[1].body, R"({"paths":["gone.txt"]})");
    if (seconds >= 3000) {
      EXPECT_EQ(checkouts[2].body, R"({"paths":["a.txt"]})");
      EXPECT_EQ(checkouts[3].body, R"({"paths":["gone.txt"]})");
    }
  }
}

// a.txt synced at its first revision here, then edited without a check-out:
// that revision.
std::int32_t edited_since_first_revision(CheckinWorld& w) {
  const std::int32_t first = w.server->state().put_file(w.repo_id, "a.txt", "first");
  w.ws.write("a.txt", "first");
  EXPECT_TRUE(testing::record_as_written(w.ws.root(), {{"a.txt", first}}));
  w.ws.write("a.txt", "mine");
  return first;
}

// Bob commits v2 of a.txt as the lock request after the first `skip` ones
// arrives; his revision goes into `theirs`.
void teammate_commits_at_lock_request(CheckinWorld& w, std::size_t skip, std::int32_t& theirs) {
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout",
                       .kind = fake_server::FaultKind::Delay, .times = 1, .skip = skip,
                       .before = [&w, &theirs](const std::string&) {
                         theirs = w.server->state().put_file(w.repo_id, "a.txt", "v2", "bob");
                       }});
}

// The check-in was refused as out of date against bob's revision, and
// nothing was committed over it.
void expect_refused_out_of_date(CheckinWorld& w, const Result<void>& done, std::int32_t theirs, std::int32_t first) {
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(error_message(done.error()), "File error: a.txt is out of date (revision " + std::to_string(theirs) +
                                             " on the server, " + std::to_string(first) + " here): sync first");
  EXPECT_EQ(w.server->state().content(w.repo_id, "a.txt"), "v2");
  EXPECT_TRUE(w.requests("POST", "/commit").empty());
}

// An upload long enough for the locks to be taken again before the commit:
// a teammate's commit while a lock had lapsed is seen under the locks taken
// again, and nothing is committed over it.
TEST(Checkin, ALockTakenAgainAfterALongUploadJudgesOutOfDateAgain) {
  CheckinWorld w;
  const std::int32_t first = edited_since_first_revision(w);
  const CheckinServices services = upload_taking(w, 3000);
  // The lock lapsed during the upload and bob committed: the second request
  // for the lock (the one after the upload) finds his revision.
  std::int32_t theirs = 0;
  teammate_commits_at_lock_request(w, 1, theirs);
  const auto done = w.checkin({"a.txt"}, "m", {}, services);
  ASSERT_EQ(w.requests("POST", "/checkout").size(), 2U) << "the locks were taken again after the upload";
  expect_refused_out_of_date(w, done, theirs, first);
}

// An upload long enough for the locks to be taken again before the commit:
// a deletion's lock, which lapses as the uploads' do, is taken again and the
// deletion judged again under it as the files sent are. A teammate's
// revision committed while it had lapsed is never deleted by the check-in.
TEST(Checkin, ALongUploadTakesADeletionsLockAgainAndJudgesItAgain) {
  CheckinWorld w;
  edited_since_first_revision(w);
  const std::int32_t doomed = w.server->state().put_file(w.repo_id, "d.txt", "old");
  w.ws.write("d.txt", "old");
  ASSERT_TRUE(testing::record_as_written(w.ws.root(), {{"d.txt", doomed}}));
  std::filesystem::remove(w.ws / "d.txt");
  const CheckinServices services = upload_taking(w, 3000);
  // The locks lapsed during the upload and bob committed d.txt: the request
  // for the locks after the upload comes after his revision.
  std::int32_t theirs = 0;
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout",
                       .kind = fake_server::FaultKind::Delay, .times = 1, .skip = 2,
                       .before = [&w, &theirs](const std::string&) {
                         theirs = w.server->state().put_file(w.repo_id, "d.txt", "v2", "bob");
                       }});
  const auto done = w.checkin({"a.txt"}, "m", {"d.txt"}, services);
  ASSERT_GE(w.requests("POST", "/checkout").size(), 3U) << "the locks were taken again after the upload";
  ASSERT_GT(theirs, doomed) << "bob's revision was made";
  EXPECT_FALSE(done.has_value()) << "bob's revision of d.txt would be deleted";
  EXPECT_FALSE(w.server->state().file(w.repo_id, "d.txt")->is_deleted);
  EXPECT_EQ(w.server->state().content(w.repo_id, "d.txt"), "v2");
}

// A check-in of deletions only locks them (judged under the locks as any
// file of a check-in), sends no chunk and clears an old session. A deletion
// of a path outside the workspace is refused before anything is locked or
// sent, as a file to send outside it is.
TEST(Checkin, DeleteOnlyCheckInLocksItsDeletionsAndClearsAnOldSession) {
  CheckinWorld w;
  // A sibling of the workspace, named after it so that parallel runs never share it.
  const std::string escape = "../" + w.ws.root().filename().string() + "-outside.txt";
  const fs::path outside = w.ws.root().parent_path() / (w.ws.root().filename().string() + "-outside.txt");
  std::ofstream(outside) << "keep";
  w.server->state().put_file(w.repo_id, "Art/Old/x.png", "x");
  w.server->state().put_file(w.repo_id, escape, "o");
  w.ws.write("Art/Old/x.png", "x");
  ASSERT_TRUE(upload_state::save_upload_session(upload_state::new_upload_session("9", "other"), w.ws.root()));
  const auto refused = w.checkin({}, "cleanup", {"Art/Old/x.png", escape});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidPath) << error_message(refused.error());
  EXPECT_TRUE(w.server->requests().empty());
  EXPECT_TRUE(fs::exists(outside));

  ASSERT_TRUE(w.checkin({}, "cleanup", {"Art/Old/x.png"}));
  const auto checkouts = w.requests("POST", "/checkout");
  ASSERT_EQ(checkouts.size(), 1U);
  EXPECT_EQ(checkouts.front().body, R"({"paths":["Art/Old/x.png"]})");
  EXPECT_TRUE(w.requests("PUT", "/chunks/").empty());
  EXPECT_FALSE(fs::exists(upload_state::upload_session_path(w.ws.root())));
  EXPECT_FALSE(fs::exists(w.ws / "Art"));
  EXPECT_EQ(w.server->state().lock_count(w.repo_id), 0U);
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(outside);
}

// The check-in deletes from the disk only what it judged before it sent the
// commit: a file made again or saved while the commit is under way stays,
// and so does a folder made where a file was. Each such file is named in
// the log, the deletions after it still go, and the check-in, which the
// server committed, succeeds.
TEST(Checkin, LocalDeletionsActOnlyOnWhatWasJudgedBeforeTheCommit) {
  CheckinWorld w;
  for (const char* path : {"b.txt", "c.txt", "d.txt", "e.txt"}) w.server->state().put_file(w.repo_id, path, "old");
  for (const char* path : {"c.txt", "d.txt", "e.txt"}) w.ws.write(path, "old");
  // b.txt the user deleted before checking in: a selected file that is gone.
  // The user's changes are made while the server holds the commit.
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                       .kind = fake_server::FaultKind::Delay, .before = [&](const std::string&) {
                         w.ws.write("b.txt", "made again");
                         w.ws.write("c.txt", "saved while the commit was under way");
                         fs::remove(w.ws / "d.txt");
                         fs::create_directory(w.ws / "d.txt");
                       }});
  testing::LogCapture log;
  const auto done = w.checkin({"b.txt"}, "m", {"c.txt", "d.txt", "e.txt"});
  ASSERT_TRUE(done.has_value()) << error_message(done.error());
  for (const char* path : {"b.txt", "c.txt", "d.txt", "e.txt"})
    EXPECT_TRUE(w.server->state().file(w.repo_id, path)->is_deleted) << path;
  EXPECT_EQ(w.ws.read("b.txt"), "made again");
  EXPECT_EQ(w.ws.read("c.txt"), "saved while the commit was under way");
  EXPECT_TRUE(fs::is_directory(w.ws / "d.txt"));
  EXPECT_FALSE(fs::exists(w.ws / "e.txt")) << "the deletion after a kept one still goes";
  for (const char* path : {"b.txt", "c.txt", "d.txt"})
    EXPECT_TRUE(log.has(spdlog::level::warn, std::string("delete_paths: '") + path +
                                                 "' KEPT locally - changed on disk since the check-in looked at it"))
        << path;
  EXPECT_TRUE(log.has(spdlog::level::info, "Deleted local file: e.txt"));
}

// Runs `action` when the check-in logs that it takes a selected file that
// is gone for a deletion: just after the look that found it gone.
class OnDeletionLine final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OnDeletionLine(std::function<void()> action) : action_(std::move(action)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("treating as delete") != std::string_view::npos)
      action_();
  }
  void flush_() override {}

 private:
  std::function<void()> action_;
};

// A selected file found gone is committed as a deletion, and the local
// deletion acts on that very look: a file saved back at its path right
// after it stays.
TEST(Checkin, AFileSavedBackAfterItWasFoundGoneIsKept) {
  CheckinWorld w;
  w.server->state().put_file(w.repo_id, "b.txt", "old");
  const auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<OnDeletionLine>([&] { w.ws.write("b.txt", "saved back"); }));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  const auto done = w.checkin({"b.txt"}, "m");
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(done.has_value()) << error_message(done.error());
  EXPECT_TRUE(w.server->state().file(w.repo_id, "b.txt")->is_deleted);
  EXPECT_EQ(w.ws.read("b.txt"), "saved back");
}

// A file whose local copy came from an older revision than the server's
// would replace that newer revision unseen: refused before a lock is taken
// or anything is sent, whether it is sent, found gone or named for deletion.
TEST(Checkin, AFileBehindTheServersRevisionIsRefusedUntilSynced) {
  struct Row {
    std::string name;
    std::vector<std::string> uploads;
    std::vector<std::string> deletes;
    bool gone = false;
  };
  const std::vector<Row> rows = {
      {"an edit", {"a.txt"}, {}},
      {"a file found gone", {"a.txt"}, {}, true},
      {"a deletion", {}, {"a.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    auto& server = w.server->state();
    const std::int32_t first = server.put_file(w.repo_id, "a.txt", "first");
    w.ws.write("a.txt", "first");
    ASSERT_TRUE(testing::record_as_written(w.ws.root(), {{"a.txt", first}}));
    const std::int32_t theirs = server.put_file(w.repo_id, "a.txt", "a teammate's", "bob");
    if (row.gone) fs::remove(w.ws / "a.txt");
    else w.ws.write("a.txt", "mine");
    const auto done = w.checkin(row.uploads, "m", row.deletes);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(error_message(done.error()), "File error: a.txt is out of date (revision " + std::to_string(theirs) +
                                               " on the server, " + std::to_string(first) + " here): sync first");
    EXPECT_EQ(server.content(w.repo_id, "a.txt"), "a teammate's");
    EXPECT_EQ(server.lock_count(w.repo_id), 0U);
    EXPECT_TRUE(w.requests("PUT", "/chunks/").empty());
    EXPECT_TRUE(w.requests("POST", "/commit").empty());
  }
}

// A file edited without a check-out: a teammate who commits it between the
// first look and the lock of the check-in is seen, under that lock.
TEST(Checkin, OutOfDateIsJudgedUnderTheLock) {
  CheckinWorld w;
  const std::int32_t first = edited_since_first_revision(w);
  std::int32_t theirs = 0;
  teammate_commits_at_lock_request(w, 0, theirs);
  const auto done = w.checkin({"a.txt"}, "m");
  ASSERT_FALSE(done.has_value());
  ASSERT_GT(theirs, first);
  expect_refused_out_of_date(w, done, theirs, first);
}

// The lock step fails on this machine (the account's ledger of locks cannot
// be kept: a file stands where the settings folder goes): told as the local
// failure it is, never as the server's.
TEST(Checkin, ALocalFailureOfTheLockStepIsToldAsLocal) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  w.home.write(".config", "in the way");
  const auto done = w.checkin({"a.txt"}, "m");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::FileError) << error_message(done.error());
  EXPECT_THAT(error_message(done.error()), HasSubstr("Failed to checkout files before commit: "));
  EXPECT_TRUE(w.requests("POST", "/commit").empty());
}

TEST(Checkin, NothingToCommitSendsNothing) {
  CheckinWorld w;
  testing::LogCapture log;
  ASSERT_TRUE(w.checkin({}, "m", {}));
  EXPECT_TRUE(w.server->requests().empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "No files to commit"));
}

TEST(Checkin, FilesLockedByAnotherUserFailTheCheckIn) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  w.ws.write("b.txt", "b");
  const auto bob = w.server->state().add_user({.username = "bob", .password = "pw"});
  w.server->state().add_lock({.repository_id = w.repo_id, .path = "b.txt", .user_id = bob});
  const auto done = w.checkin({"a.txt", "b.txt"}, "m");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), server_error("Failed to acquire locks for 1 file(s). Another user may have them checked out."));
  EXPECT_TRUE(w.requests("PUT", "/chunks/").empty());
  // The lock the user did get is recorded, so it can be released later.
  EXPECT_EQ(files::load_checkouts(w.ws.root(), "ws-1"), (files::PathSet{"a.txt"}));
  // The new path is filed into the Default changelist only after the locks.
  EXPECT_TRUE(workspace::load_changelists(w.ws.root(), "ws-1").changelists[0].files.empty());
}

// Every path is checked with the server before anything is locked or
// committed: a deletion of a file the server does not hold ends the
// check-in before its first batch, however many paths it names.
TEST(Checkin, ADeletionTheServerDoesNotHoldEndsTheCheckInBeforeAnyBatch) {
  struct Row {
    std::string name;
    std::size_t new_files;
    std::size_t missing;
  };
  for (const Row& row : {Row{"among 51 new files", 51, 1}, Row{"many missing paths", 0, 20'000}}) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    std::vector<std::string> paths = write_files(w, row.new_files);
    // Neither on disk nor on the server.
    for (std::size_t k = 0; k < row.missing; ++k) paths.push_back("Gone/G" + std::to_string(k) + ".txt");
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    const auto done = w.checkin(paths, "m", {}, services);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(error_message(done.error()), "Invalid path: Gone/G0.txt is not on the server");
    EXPECT_TRUE(w.requests("POST", "/commit").empty());
    EXPECT_EQ(w.requests("POST", "/status").size(), 1U);
    EXPECT_TRUE(w.server->state().files(w.repo_id).empty());
    EXPECT_EQ(w.server->state().lock_count(w.repo_id), 0U);
  }
}

// A batch the server refuses (4xx) is not sent again, and no batch starts
// after it: of seven batches, at most the six first in flight are sent.
TEST(Checkin, ARefusedBatchIsNotRetriedAndNoLaterBatchStarts) {
  CheckinWorld w;
  const std::vector<std::string> paths = write_files(w, kCommitBatchSize * kCommitBatchesInFlight + 1);
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 404,
                       .body = R"({"error":"gone away"})"});
  std::vector<long> waits;
  CheckinServices services;
  services.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
  const auto done = w.checkin(paths, "m", {}, services);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), server_error("gone away"));
  const auto commits = w.requests("POST", "/commit");
  std::set<std::string> bodies;
  for (const auto& r : commits) bodies.insert(r.body);
  EXPECT_LE(commits.size(), kCommitBatchesInFlight);
  EXPECT_EQ(bodies.size(), commits.size()) << "a refused batch was sent again";
  EXPECT_TRUE(waits.empty());
}

// The server took the first batch to arrive and refused the other: what it
// took is finalised as a whole check-in is, the rest waits for another
// attempt, and the error says how far the check-in got.
TEST(Checkin, ABatchFailingAfterAnotherWasCommittedFinalisesTheCommittedOne) {
  CheckinWorld w;
  const std::vector<std::string> paths = write_files(w, 60);
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 409,
                       .body = R"({"error":"conflict"})", .times = 1, .skip = 1});
  CheckinServices services;
  services.sleep = [](std::chrono::milliseconds) {};
  const auto done = w.checkin(paths, "m", {}, services);
  ASSERT_FALSE(done.has_value());

  auto& server = w.server->state();
  const std::size_t committed = server.files(w.repo_id).size();
  ASSERT_TRUE(committed == 50 || committed == 10) << committed;
  EXPECT_EQ(error_message(done.error()), "Server error: Only " + std::to_string(committed) +
                                             " of 60 files were checked in; the others were not: conflict");
  EXPECT_EQ(w.requests("POST", "/commit").size(), 2U);
  const auto baselines = files::load_snapshots(w.ws.root());
  const auto checked_out = files::load_checkouts(w.ws.root(), "ws-1");
  const auto store = workspace::load_changelists(w.ws.root(), "ws-1");
  std::int32_t revision = 0;
  for (const std::string& path : paths)
    if (const auto on_server = server.file(w.repo_id, path)) revision = std::max(revision, on_server->current_revision);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const auto on_server = server.file(w.repo_id, path);
    const bool in_default = std::ranges::find(store.changelists[0].files, path) != store.changelists[0].files.end();
    if (on_server) {
      EXPECT_FALSE(writable(w, path));
      ASSERT_TRUE(baselines.files.contains(path));
      EXPECT_EQ(baselines.files.at(path).revision, on_server->current_revision);
      EXPECT_FALSE(checked_out.contains(path));
      EXPECT_FALSE(in_default);
    } else {
      EXPECT_TRUE(writable(w, path));
      EXPECT_FALSE(baselines.files.contains(path));
      EXPECT_TRUE(checked_out.contains(path));
      EXPECT_TRUE(in_default);
    }
  }
  EXPECT_EQ(w.state->read()->current_repo->last_synced_revision, revision);
  // The next attempt commits the rest.
  std::vector<std::string> rest;
  for (const std::string& path : paths)
    if (!server.file(w.repo_id, path)) rest.push_back(path);
  ASSERT_TRUE(w.checkin(rest, "m", {}, services));
  EXPECT_EQ(server.files(w.repo_id).size(), 60U);
}

// A teammate commits a file of the first batch (its lock already released
// by that batch) before the second batch lands: the file's baseline is the
// revision its own batch gave it, so the teammate's newer one is seen (the
// check-in of a later edit is refused until a sync brings it), never the
// highest revision of the check-in.
TEST(Checkin, EachCommittedFileKeepsItsOwnRevisionWhenATeammateCommitsBetweenBatches) {
  CheckinWorld w;
  auto& server = w.server->state();
  const std::vector<std::string> paths = write_files(w, kCommitBatchSize + 1);
  const std::string first = paths.front();
  const std::string named = "\"" + first + "\"";
  std::promise<std::int32_t> teammate;
  std::shared_future<std::int32_t> committed = teammate.get_future().share();
  std::once_flag once;
  fake_server::Fault hold{.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fake_server::FaultKind::Delay};
  // The other batch waits (with an end) until the first one has landed.
  hold.before = [&](const std::string& body) {
    if (body.find(named) == std::string::npos) (void)committed.wait_for(testing::kHangGuard);
  };
  hold.after = [&](const std::string& body) {
    if (body.find(named) != std::string::npos)
      std::call_once(once, [&] { teammate.set_value(server.put_file(w.repo_id, first, "bob's", "bob")); });
  };
  w.server->add_fault(hold);
  ASSERT_TRUE(w.checkin(paths, "many"));
  ASSERT_EQ(committed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::int32_t theirs = committed.get();

  const auto baselines = files::load_snapshots(w.ws.root());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(baselines.files.contains(path));
    if (path != first) {
      EXPECT_EQ(baselines.files.at(path).revision, server.file(w.repo_id, path)->current_revision);
    }
  }
  const std::int32_t mine = baselines.files.at(first).revision;
  EXPECT_LT(mine, theirs);
  EXPECT_GT(server.file(w.repo_id, paths.back())->current_revision, theirs);

  w.server->clear_faults();
  ::chmod((w.ws / first).c_str(), 0644);
  w.ws.write(first, "mine again");
  const auto again = w.checkin({first}, "again");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_message(again.error()), "File error: " + first + " is out of date (revision " +
                                              std::to_string(theirs) + " on the server, " + std::to_string(mine) +
                                              " here): sync first");
  EXPECT_EQ(server.content(w.repo_id, first), "bob's");
}

// The user's own lock on a file that no check-out list of this folder
// names was taken in another workspace: committing the copy here would end
// that check-out (the commit releases the lock) with its edits unsent.
TEST(Checkin, AFileTheUserChecksOutInAnotherWorkspaceIsRefusedWithItsLockKept) {
  for (const bool listed_here : {false, true}) {
    SCOPED_TRACE(listed_here ? "checked out here" : "checked out elsewhere");
    CheckinWorld w;
    w.server->state().put_file(w.repo_id, "Content/A.uasset", "server bytes");
    w.server->state().add_lock({.repository_id = w.repo_id, .path = "Content/A.uasset", .user_id = w.user_id});
    w.ws.write("Content/A.uasset", "edited here");
    if (listed_here) files::save_checkouts(w.ws.root(), "ws-1", {"Content/A.uasset"}, {});
    const auto done = w.checkin({"Content/A.uasset"}, "m");
    if (listed_here) {
      ASSERT_TRUE(done.has_value()) << error_message(done.error());
      EXPECT_EQ(w.server->state().content(w.repo_id, "Content/A.uasset"), "edited here");
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(error_message(done.error()),
              "Lock error: Content/A.uasset is checked out by you in another workspace; check it in or revert it "
              "there first");
    EXPECT_EQ(w.server->state().locked_paths(w.repo_id), std::vector<std::string>{"Content/A.uasset"});
    EXPECT_TRUE(w.requests("POST", "/commit").empty());
    EXPECT_TRUE(w.requests("POST", "/checkout").empty());
    EXPECT_EQ(w.server->state().content(w.repo_id, "Content/A.uasset"), "server bytes");
    EXPECT_TRUE(files::load_checkouts(w.ws.root(), "ws-1").empty());
  }
}

// ---------------------------------------------------------------------------
// Stale content is never committed.

void touch_later(const fs::path& path, int seconds) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + seconds, info.st_mtim.tv_nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Same size, other bytes, at a later time or with its time put back: the
// chunks of the failed attempt, all of them already on the server, are
// stale, and the commit would send the old content.
TEST(Checkin, AResumedSessionAnalysesAFileEditedSinceAgain) {
  for (const bool time_put_back : {false, true}) {
    SCOPED_TRACE(time_put_back ? "its time put back" : "at a later time");
    CheckinWorld w;
    const std::string before = random_text(1 << 20, 3);
    w.ws.write("Content/Map.umap", before);
    struct stat analysed {};
    ASSERT_EQ(::stat((w.ws / "Content/Map.umap").c_str(), &analysed), 0);
    w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 500, .times = 3});
    CheckinServices services;
    services.sleep = [](std::chrono::milliseconds) {};
    ASSERT_FALSE(w.checkin({"Content/Map.umap"}, "map", {}, services).has_value());
    std::string after = before;
    after[100] = static_cast<char>(after[100] ^ 1);
    w.ws.write("Content/Map.umap", after);
    if (time_put_back) {
      const timespec times[2] = {analysed.st_atim, analysed.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (w.ws / "Content/Map.umap").c_str(), times, 0), 0);
    } else {
      touch_later(w.ws / "Content/Map.umap", 5);
    }
    testing::LogCapture log;
    ASSERT_TRUE(w.checkin({"Content/Map.umap"}, "map", {}, services));
    EXPECT_TRUE(log.starts(spdlog::level::info, "Resuming upload session "));
    EXPECT_TRUE(
        log.has(spdlog::level::info, "checkin: Content/Map.umap changed since it was analysed, analysing it again"));
    EXPECT_EQ(w.server->state().content(w.repo_id, "Content/Map.umap"), after);
  }
}

TEST(Checkin, AFileOfAnEarlierFailedAttemptLeftOutOfTheNextDoesNotBlockIt) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  w.ws.write("b.txt", "b");
  fs::create_symlink("/etc/hostname", w.ws / "outside");
  ASSERT_FALSE(w.checkin({"a.txt", "outside"}, "m").has_value());
  // The same message again (the session resumes) without the refused file.
  const auto done = w.checkin({"a.txt", "b.txt"}, "m");
  ASSERT_TRUE(done.has_value()) << error_message(done.error());
  EXPECT_EQ(w.server->state().content(w.repo_id, "a.txt"), "a");
  EXPECT_FALSE(w.server->state().file(w.repo_id, "outside").has_value());
}

TEST(Checkin, AResumedSessionCountsFilesHeldBackFromTheEarlierAttemptInEveryPhase) {
  CheckinWorld w;
  w.ws.write("a.bin", random_text(300 * 1024, 11));
  w.ws.write("held.bin", random_text(200 * 1024, 12));
  w.ws.write("c.bin", random_text(100 * 1024, 13));
  w.server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 500, .times = 3});
  CheckinServices services;
  services.sleep = [](std::chrono::milliseconds) {};
  ASSERT_FALSE(w.checkin({"a.bin", "held.bin"}, "m", {}, services).has_value());

  // The same message again, held.bin left out and c.bin new: held.bin stays
  // in the session, analysed and sent, and is counted from the first event.
  testing::EventLog events;
  const CheckinArgs args{{"a.bin", "c.bin"}, "m", {}, false};
  ASSERT_TRUE(checkin_files(*w.state, &events, args, services));
  const std::uint64_t total = (300 + 200 + 100) * 1024;
  const auto checking = events.of_phase("checking");
  const auto uploading = events.of_phase("uploading");
  const auto committing = events.of_phase("committing");
  ASSERT_EQ(checking.size(), 1U);
  ASSERT_FALSE(uploading.empty());
  ASSERT_FALSE(committing.empty());
  EXPECT_EQ(checking[0]["total_bytes"], total);
  EXPECT_EQ(checking[0]["total_files"], 3);
  EXPECT_EQ(checking[0]["bytes_uploaded"], (300 + 200) * 1024);
  for (const json& e : uploading) {
    EXPECT_EQ(e["total_bytes"], total);
    EXPECT_EQ(e["total_files"], 3);
  }
  EXPECT_EQ(uploading.back()["bytes_uploaded"], total);
  EXPECT_EQ(uploading.back()["current_file_index"], 3);
  EXPECT_EQ(committing[0]["current_file"], "Committing...");
  EXPECT_EQ(committing[0]["total_bytes"], total);
  EXPECT_EQ(committing[0]["bytes_uploaded"], total);
  EXPECT_FALSE(w.server->state().file(w.repo_id, "held.bin").has_value());
}

TEST(Checkin, AFileEditedDuringTheCheckInIsNeverCommittedWithOldOrMixedContent) {
  const std::string before = random_text(600 * 1024, 4);
  std::string after = before;
  after[10] = static_cast<char>(after[10] ^ 1);
  struct Row {
    std::string name;
    std::string initial;
    std::string edited;
    std::string phase;  // the edit happens at the first event of this phase
    std::string error;
  };
  const std::vector<Row> rows = {
      {"edited while its chunks are cut and sent", before, after, "checking",
       "File error: Content/Map.umap changed while it was being checked in; check it in again"},
      {"edited after its chunks were sent", before, after, "uploaded",
       "File error: Content/Map.umap changed while it was being checked in; check it in again"},
      {"an empty file written after its analysis", "", "now with bytes", "checking",
       "File error: Content/Map.umap changed while it was being checked in; check it in again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w(1);
    w.ws.write("Content/Map.umap", row.initial);
    auto edited = std::make_shared<bool>(false);
    const std::uint64_t total = row.initial.size();
    w.events.on_emit = [&, edited, total](const json& e) {
      if (*edited) return;
      const bool now = row.phase == "checking" ? e["phase"] == "checking"
                                               : (e["phase"] == "uploading" && e["bytes_uploaded"] == total);
      if (!now) return;
      *edited = true;
      w.ws.write("Content/Map.umap", row.edited);
      touch_later(w.ws / "Content/Map.umap", 5);
    };
    const auto first = w.checkin({"Content/Map.umap"}, "map");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(error_message(first.error()), row.error);
    EXPECT_FALSE(w.server->state().file(w.repo_id, "Content/Map.umap").has_value());
    // The next try analyses the file again and commits what is on disk.
    w.events.on_emit = nullptr;
    ASSERT_TRUE(w.checkin({"Content/Map.umap"}, "map"));
    EXPECT_EQ(w.server->state().content(w.repo_id, "Content/Map.umap"), row.edited);
  }
}

// A save made while the commit request is under way is not what was sent:
// the baseline of the commit keeps the bytes uploaded, so the save stays an
// edit (and a later sync keeps it) unless it wrote those same bytes again;
// also a save whose time was put back (`cp -p`, `touch -r`), which neither
// the clearing of the write bits nor anything after it takes in.
TEST(Checkin, ASaveDuringTheCommitStaysAnEdit) {
  const std::string sent = random_text(300 * 1024, 21);
  std::string same_size = sent;
  same_size[7] = static_cast<char>(same_size[7] ^ 1);
  struct Row {
    std::string name;
    std::string saved;
    bool edited;
    bool time_put_back = false;
  };
  const std::vector<Row> rows = {
      {"longer", sent + "more", true},
      {"same size, other bytes", same_size, true},
      {"same size, other bytes, its time put back", same_size, true, true},
      {"the same bytes again", sent, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    w.ws.write("Content/Map.umap", sent);
    auto saved = std::make_shared<bool>(false);
    w.events.on_emit = [&, saved](const json& e) {
      if (*saved || e["phase"] != "committing" || e["current_file"] != "Committing...") return;
      *saved = true;
      struct stat before {};
      ::stat((w.ws / "Content/Map.umap").c_str(), &before);
      w.ws.write("Content/Map.umap", row.saved);
      if (row.time_put_back) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, (w.ws / "Content/Map.umap").c_str(), times, 0);
      } else {
        touch_later(w.ws / "Content/Map.umap", 5);
      }
    };
    ASSERT_TRUE(w.checkin({"Content/Map.umap"}, "map"));
    ASSERT_TRUE(*saved);
    EXPECT_EQ(w.server->state().content(w.repo_id, "Content/Map.umap"), sent);
    const auto baselines = files::load_snapshots(w.ws.root());
    ASSERT_TRUE(baselines.files.contains("Content/Map.umap"));
    EXPECT_EQ(baselines.files.at("Content/Map.umap").size, sent.size());
    EXPECT_EQ(files::is_locally_modified(w.ws.root(), "Content/Map.umap", baselines), row.edited);
  }
}

TEST(Checkin, AnUnreadableSessionFileNoLongerBlocksCheckIns) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  w.ws.write(".quarvell/upload-session.json", "{\"id\": \"cut sh");
  ASSERT_TRUE(w.checkin({"a.txt"}, "m"));
  EXPECT_EQ(w.server->state().content(w.repo_id, "a.txt"), "a");
}

TEST(Checkin, OnlyAMissingFileBecomesADeletion) {
  struct Row {
    std::string name;
    std::string path;
    std::string error;  // empty: committed as a deletion
  };
  CheckinWorld w;
  w.server->state().put_file(w.repo_id, "gone.txt", "g");
  fs::create_symlink("loop", w.ws / "loop");
  const std::string long_name(300, 'n');
  const std::vector<Row> rows = {
      {"missing file", "gone.txt", ""},
      {"link loop", "loop", "File error: cannot read loop: Too many levels of symbolic links (os error 40)"},
      {"name too long, cut in the message", long_name,
       "File error: cannot read " + long_name.substr(0, 200) + "\u2026: File name too long (os error 36)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    const auto done = w.checkin({row.path}, "m");
    if (row.error.empty()) {
      ASSERT_TRUE(done.has_value());
      EXPECT_TRUE(w.server->state().file(w.repo_id, row.path)->is_deleted);
      EXPECT_TRUE(log.has(spdlog::level::warn, "checkin: file no longer exists locally, treating as delete: " + row.path));
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(error_message(done.error()), row.error);
    }
  }
}

// A path of any length is quoted cut, also where the server's own text
// quotes it back.
TEST(Checkin, MessagesCutALongPath) {
  CheckinWorld w;
  const std::string long_path = "Content/" + std::string(100'000, 'p');
  const auto unreadable = w.checkin({long_path}, "m");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(error_message(unreadable.error()),
            "File error: cannot read " + long_path.substr(0, 200) + "\u2026: File name too long (os error 36)");
  const auto not_there = w.checkin({}, "m", {long_path});
  ASSERT_FALSE(not_there.has_value());
  EXPECT_THAT(error_message(not_there.error()), HasSubstr("Content/ppp"));
  EXPECT_LT(error_message(not_there.error()).size(), 1000U);
}

// A named pipe among the files would hold the check-in until some program
// wrote to it, beyond `cancel_upload`: it fails the check-in at once, named.
TEST(Checkin, ANamedPipeFailsTheCheckInWithoutWaitingForAWriter) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  const testing::NamedPipe pipe(w.ws / "pipe.bin");
  Result<void> done;
  EXPECT_TRUE(pipe.finishes_alone([&] { done = w.checkin({"a.txt", "pipe.bin"}, "m"); }));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(error_message(done.error()),
            "File error: cannot check in pipe.bin: not a regular file (a named pipe, socket or device)");
  EXPECT_FALSE(w.server->state().file(w.repo_id, "a.txt"));
  // Refused before any lock was taken: none stays held.
  EXPECT_EQ(w.server->state().lock_count(w.repo_id), 0U);
}

TEST(Checkin, ADeletedLinkGoesItselfNotTheFileItNames) {
  CheckinWorld w;
  w.server->state().put_file(w.repo_id, "alias.txt", "link");
  w.ws.write("Content/real.txt", "my work");
  fs::create_symlink("Content/real.txt", w.ws / "alias.txt");
  ASSERT_TRUE(w.checkin({}, "drop the alias", {"alias.txt"}));
  EXPECT_TRUE(w.server->state().file(w.repo_id, "alias.txt")->is_deleted);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w.ws / "alias.txt")));
  EXPECT_EQ(w.ws.read("Content/real.txt"), "my work");
}

TEST(Checkin, FilesOutsideTheWorkspaceAreRefusedBeforeTheServerIsAsked) {
  CheckinWorld w;
  w.ws.write("a.txt", "a");
  testing::TempWorkspace outside;
  outside.write("secret.txt", "not ours");
  const std::string climbing = "../" + outside.root().filename().string() + "/secret.txt";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"climbing", climbing},
      {"absolute", (outside.root() / "secret.txt").string()},
      {"in the state folder", ".quarvell/config.toml"},
  };
  for (const auto& [name, path] : rows) {
    SCOPED_TRACE(name);
    w.server->clear_requests();
    const auto done = w.checkin({"a.txt", path}, "m");
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(error_message(done.error()), ::testing::StartsWith("Invalid path: "));
    EXPECT_TRUE(w.server->requests().empty()) << "no lock, chunk or commit";
  }
  EXPECT_EQ(w.server->state().lock_count(w.repo_id), 0U);
  EXPECT_EQ(outside.read("secret.txt"), "not ours");
}

TEST(Checkin, EditorBinariesArePublishedOnlyForACompiledCommitOfCode) {
  struct Row {
    std::string name;
    bool compiled_ok;
    std::vector<std::string> uploads;
    std::vector<std::string> deletes;
    bool publishes;
  };
  const std::vector<Row> rows = {
      {"compiled code", true, {"Source/Game/Actor.cpp", "Content/A.uasset"}, {}, true},
      {"compiled code with a deleted header", true, {"Source/Game/Actor.cpp"}, {"Source/Game/Old.h"}, false},
      {"not compiled", false, {"Source/Game/Actor.cpp"}, {}, false},
      {"content only", true, {"Content/A.uasset"}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckinWorld w;
    for (const auto& path : row.uploads) w.ws.write(path, path);
    for (const auto& path : row.deletes) w.server->state().put_file(w.repo_id, path, "old");
    std::vector<BinariesPublishRequest> published;
    CheckinServices services;
    services.publish_binaries = [&](BinariesPublishRequest request) { published.push_back(std::move(request)); };
    CheckinArgs args{row.uploads, "code", row.deletes, row.compiled_ok};
    ASSERT_TRUE(checkin_files(*w.state, &w.events, args, services));
    ASSERT_EQ(published.size(), row.publishes ? 1U : 0U);
    if (!row.publishes) continue;
    const json commit = json::parse(w.requests("POST", "/commit").front().body);
    EXPECT_EQ(published[0].commit_hash, commit["commit_hash"]);
    EXPECT_EQ(published[0].repo_id, w.repo_id);
    EXPECT_EQ(published[0].root, w.ws.root());
  }
}

TEST(Checkin, IsCodeFileTestsTheWholePathsSuffix) {
  struct Row {
    std::string path;
    bool code;
  };
  for (const Row& row : {Row{"Source/Game/Player.CPP", true}, Row{"Game.Target.cs", true}, Row{"Docs/notes.h", true},
                         Row{"Game.uproject", true}, Row{"Plugins/X/X.uplugin", true}, Row{"Content/Map.umap", false},
                         Row{"Source/readme.hh", false}, Row{"", false}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(is_code_file(row.path), row.code);
  }
}

}  // namespace
}  // namespace quarvell::commands
