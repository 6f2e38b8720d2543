// A client killed in the middle of a check-in: the next check-in of the same
// files with the same message finishes, sends no chunk the server already
// holds, and commits exactly the bytes on disk.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/checkin_fixture.h"
#include "storage/chunk_file.h"

extern char** environ;

namespace quarvell::commands {
namespace {

std::string random_text(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(CheckinCrash, AKilledCheckInIsFinishedByTheNextOneWithoutResendingHeldChunks) {
  testing::CheckinWorld w;
  std::vector<std::string> paths;
  for (int k = 0; k < 4; ++k) {
    paths.push_back("Content/Big" + std::to_string(k) + ".uasset");
    w.ws.write(paths.back(), random_text(6 << 20, 100 + k));
  }
  // Slow uploads, so that the kill lands among them.
  w.server->add_fault({.method = "PUT", .path_pattern = "/api/files/{repo}/chunks/{hash}",
                       .kind = fake_server::FaultKind::Delay, .delay = std::chrono::milliseconds(150)});

  std::vector<std::string> argv_text = {CHECKIN_CLIENT, w.server->base_url(), w.token, std::to_string(w.repo_id),
                                        w.ws.root().string(), "big assets"};
  argv_text.insert(argv_text.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, CHECKIN_CLIENT, nullptr, nullptr, argv.data(), environ), 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (w.requests("PUT", "/chunks/").size() < 6) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the client ended before it was killed";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no uploads reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Requests the client sent before it died are still answered (and their
  // chunks stored) until its connections end.
  while (w.server->open_connections() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dead client's connections stay open";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(w.server->state().file(w.repo_id, paths[0]).has_value()) << "killed before the commit";

  w.server->clear_faults();
  w.server->clear_requests();
  std::set<std::string> held;
  std::size_t chunk_count = 0;
  for (const auto& path : paths) {
    const auto chunks = storage::chunk_file(w.ws / path);
    ASSERT_TRUE(chunks.has_value());
    for (const auto& chunk : *chunks) {
      ++chunk_count;
      if (w.server->state().has_chunk(chunk.hash)) held.insert(chunk.hash);
    }
  }
  ASSERT_FALSE(held.empty());

  ASSERT_TRUE(w.checkin(paths, "big assets"));
  const auto puts = w.requests("PUT", "/chunks/");
  EXPECT_EQ(puts.size() + held.size(), chunk_count);
  for (const auto& put : puts) EXPECT_FALSE(held.contains(put.target.substr(put.target.rfind('/') + 1)));
  for (const auto& path : paths) EXPECT_EQ(w.server->state().content(w.repo_id, path), w.ws.read(path)) << path;
}

}  // namespace
}  // namespace quarvell::commands
