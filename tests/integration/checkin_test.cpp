// checkin_files and cancel_upload against the server test double.
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/checkouts.h"
#include "files/snapshots.h"
#include "integration/checkin_fixture.h"
#include "storage/chunk_file.h"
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

  testing::LogRecorder log;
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
    EXPECT_EQ(baselines.files.at(path).revision, revision);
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
