// A 1 GiB content download over TLS streams to disk in bounded memory. The
// test double runs in a process of its own and generates the content on
// the fly, so only the client's memory is measured here.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/api_client.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "fake_server/content.h"
#include "fake_server/fake_server.h"
#include "support/forked_server.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

// Under AddressSanitizer, freed blocks wait in a quarantine (256 MiB by
// default) and stay resident; the TLS layer frees a record buffer per read,
// so the quarantine alone would fill up and be counted as the client's
// memory. A small quarantine keeps the measurement about the client. The
// environment's ASAN_OPTIONS still take precedence.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace quarvell {
namespace {

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kSeed = 7;
constexpr std::uint64_t kMemoryBudget = 100ULL << 20;

struct ChildServer {
  quarvell::testing::ForkedServer process;
  std::uint16_t port = 0;
  std::string fingerprint, token;
  std::int64_t repo = 0;
};

// Forks before this process starts any thread of its own.
ChildServer start_child_server() {
  ChildServer child;
  child.process = quarvell::testing::fork_server(2, [](fake_server::FakeServer& server) {
    auto& state = server.state();
    const auto user = state.add_user({.username = "big", .password = "pw"});
    const auto repo = state.add_repository("big", std::nullopt);
    state.put_generated_file(repo, "Content/Big.umap", kSeed, kSize);
    // Plain bytes: this test is about streaming, not about compression.
    state.set_zstd_reply(fake_server::ZstdReply::Never);
    return std::to_string(server.port()) + " " + server.fingerprint() + " " +
           state.mint_token(user, std::nullopt) + " " + std::to_string(repo);
  });
  std::istringstream in(child.process.reply);
  in >> child.port >> child.fingerprint >> child.token >> child.repo;
  return child;
}

TEST(BigDownload, OneGibibyteStreamsToDiskInBoundedMemory) {
  struct statvfs space {};
  if (::statvfs(std::filesystem::temp_directory_path().c_str(), &space) != 0 ||
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < kSize + (256ULL << 20))
    GTEST_SKIP() << "needs 1.25 GiB free in " << std::filesystem::temp_directory_path();

  ChildServer child = start_child_server();
  ASSERT_GT(child.port, 0) << "the test double did not start";
  const quarvell::testing::TempDir temp("quarvell-big");
  const auto& dir = temp.path();
  const auto target = dir / "Big.umap";

  const std::uint64_t before = quarvell::testing::peak_resident_bytes();
  {
    auto pins = std::make_shared<api::PinStore>();
    pins->set("127.0.0.1", child.fingerprint);
    api::ApiClient client(api::HttpEngine::create(api::pinned_engine_config(pins)).value(),
                          "https://127.0.0.1:" + std::to_string(child.port));
    client.set_token(child.token);
    auto result = api::download_file_content(client, std::to_string(child.repo), "Content/Big.umap", std::nullopt,
                                             target);
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    EXPECT_EQ(result->bytes, kSize);
  }
  const std::uint64_t growth = quarvell::testing::peak_resident_bytes() - before;
  RecordProperty("peak_resident_growth_mib", static_cast<int>(growth >> 20));
  std::printf("peak resident memory grew by %llu MiB\n", static_cast<unsigned long long>(growth >> 20));

  child.process.stop();

  EXPECT_EQ(std::filesystem::file_size(target), kSize);
  std::ifstream in(target, std::ios::binary);
  for (std::uint64_t offset : {std::uint64_t{0}, kSize / 3, kSize - 4096}) {
    std::string expected(4096, '\0');
    fake_server::fill_generated(kSeed, offset, expected);
    std::string got(4096, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, expected) << "at offset " << offset;
  }
  EXPECT_LT(growth, kMemoryBudget) << "peak resident memory grew by " << (growth >> 20) << " MiB";
}

}  // namespace
}  // namespace quarvell
