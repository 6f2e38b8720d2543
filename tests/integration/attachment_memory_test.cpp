// An attachment of the largest size the client fetches (16 MiB) goes up
// and comes back through the dispatch with the client's memory bounded by a
// small multiple of its size: the byte array
// is read and written without a value object per byte (which alone would
// cost some sixteen times the size), and the download is written into its
// reply text as it arrives. The test double runs in a process of
// its own, so only the client's memory is measured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <string>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "support/forked_server.h"
#include "support/process_memory.h"

// Freed blocks would otherwise wait in a 256 MiB quarantine and count as
// the client's memory.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace quarvell {
namespace {

constexpr std::size_t kSize = std::size_t{16} << 20;
constexpr std::uint64_t kBudget = 12 * kSize;
// The download's reply text alone takes about 3.6 bytes a byte (numbers of
// one to three digits and their commas); the body is not held beside it.
// Beside it, what one exchange costs whatever its size (TLS, buffers).
constexpr std::uint64_t kDownloadBudget = 9 * kSize / 2 + (std::uint64_t{16} << 20);

// Resets the peak to the current resident size; the current size.
std::uint64_t reset_peak() {
  quarvell::testing::reset_peak_resident();
  return quarvell::testing::resident_bytes();
}

struct ChildServer {
  quarvell::testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0, task = 0;
};

// Forks before this process starts any thread of its own.
ChildServer start_child_server() {
  ChildServer child;
  child.process = quarvell::testing::fork_server(2, [](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "big", .password = "pw"});
    const auto repo = state.add_repository("big", std::nullopt);
    const auto column = fake_server::add_task_column(state, repo, "Todo");
    const auto task = fake_server::add_task(state, repo, column, "Big", user);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " +
           state.mint_token(user, std::nullopt) + " " + std::to_string(repo) + " " +
           std::to_string(task);
  });
  std::istringstream in(child.process.reply);
  in >> child.port >> child.fingerprint >> child.token >> child.repo >> child.task;
  return child;
}

std::pair<bool, std::string> call(app::TaskPool& pool, const state::AppStateHandle& handle, std::string_view name,
                                  const std::string& args) {
  std::promise<std::pair<bool, std::string>> promise;
  auto future = promise.get_future();
  platform::Reply reply([&promise](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); });
  app::CommandContext context;
  context.state = handle;
  EXPECT_TRUE(app::invoke_handler(context, name, args, reply, pool));
  return future.get();
}

TEST(AttachmentMemory, TheLargestFetchedSizeGoesUpAndComesBackInBoundedMemory) {
  ChildServer child = start_child_server();
  ASSERT_GT(child.port, 0) << "the test double did not start";

  // The bytes as the page sends them: one number per byte.
  std::string array = "[";
  array.reserve(kSize * 4);
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t k = 0; k < kSize; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (k != 0) array.push_back(',');
    array += std::to_string(x & 0xFF);
  }
  array.push_back(']');
  const std::string ids = R"({"repoId":)" + std::to_string(child.repo) + R"(,"taskId":)" + std::to_string(child.task);

  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", child.fingerprint);
  state::AppState s;
  s.config.default_server_url = "https://127.0.0.1:" + std::to_string(child.port);
  s.config.default_username = "big";
  s.token = child.token;
  s.user = records::CurrentUser{"1", "big", std::nullopt, "user", false};
  s.http = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  app::TaskPool pool;

  std::uint64_t upload_growth = 0;
  std::int64_t attachment = 0;
  {
    const std::string args = ids + R"(,"filename":"big.bin","mime":"application/octet-stream","data":)" + array + "}";
    const std::uint64_t before = reset_peak();
    const auto [ok, text] = call(pool, handle, "upload_task_attachment", args);
    upload_growth = quarvell::testing::peak_resident_bytes() - before;
    ASSERT_TRUE(ok) << text;
    ASSERT_NE(text.find(R"("size":)" + std::to_string(kSize)), std::string::npos) << text;
    attachment = std::stoll(text.substr(text.find(':') + 1));
  }
  std::uint64_t download_growth = 0;
  {
    const std::string args = R"({"repoId":)" + std::to_string(child.repo) + R"(,"attId":)" + std::to_string(attachment) + "}";
    const std::uint64_t before = reset_peak();
    const auto [ok, text] = call(pool, handle, "get_attachment_content", args);
    download_growth = quarvell::testing::peak_resident_bytes() - before;
    ASSERT_TRUE(ok) << text.substr(0, 200);
    EXPECT_TRUE(text == array) << "the bytes came back changed";
  }
  std::printf("peak resident memory grew by %llu MiB (upload) and %llu MiB (download) for %zu MiB\n",
              static_cast<unsigned long long>(upload_growth >> 20),
              static_cast<unsigned long long>(download_growth >> 20), kSize >> 20);
  RecordProperty("upload_growth_mib", static_cast<int>(upload_growth >> 20));
  RecordProperty("download_growth_mib", static_cast<int>(download_growth >> 20));

  child.process.stop();
  EXPECT_LT(upload_growth, kBudget);
  EXPECT_LT(download_growth, kDownloadBudget);
}

}  // namespace
}  // namespace quarvell
