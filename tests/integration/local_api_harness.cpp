// The local API service as a program, for tests with real clients (curl):
// a test double of the server over TLS with one signed-in account, pinned,
// and the service in front of it.
//
//   local_api_harness DIR
// prints "PORT TOKEN REPO" on its first line, writes DIR/expected.bin (the
// content of the repository's file "Content/Big.umap") and then answers one
// command per input line:
//   connections   waits (up to 60 s) until no connection is open; prints the count
//   chunk HASH    prints the size of the chunk the server stored, or "none"
//   requests      prints how many requests reached the server
// It ends at the end of its input.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "fake_server/content.h"
#include "fake_server/fake_server.h"
#include "local_api/server.h"
#include "state/account_key.h"
#include "state/settings_files.h"

namespace {

constexpr std::uint64_t kBigFile = 32ull << 20;

int fail(const std::string& why) {
  std::cerr << "local_api_harness: " << why << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  if (argc != 2) return fail("usage: local_api_harness DIR");
  const std::filesystem::path dir = argv[1];
  spdlog::set_level(spdlog::level::warn);

  auto server = fake_server::FakeServer::start({});
  if (!server) return fail(server.error());
  auto& world = (*server)->state();
  const auto alice = world.add_user({.username = "alice", .password = "pw", .role = "admin"});
  const std::string token = world.mint_token(alice, std::nullopt);
  const auto repo = world.add_repository("game", "main project");
  world.put_generated_file(repo, "Content/Big.umap", 5, kBigFile);
  {
    std::string expected(kBigFile, '\0');
    fake_server::fill_generated(5, 0, expected);
    std::ofstream out(dir / "expected.bin", std::ios::binary);
    out.write(expected.data(), static_cast<std::streamsize>(expected.size()));
    if (!out) return fail("cannot write expected.bin");
  }

  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", (*server)->fingerprint());
  auto engine = api::HttpEngine::create(api::pinned_engine_config(pins));
  if (!engine) return fail(error_message(engine.error()));
  state::AppState initial;
  initial.dirs = state::UserDirs::with_home(dir);
  initial.config = state::default_config(initial.dirs);
  initial.config.default_server_url = (*server)->base_url();
  initial.http = *engine;
  const std::string key = state::insert_account_session(
      initial, (*server)->base_url(), records::CurrentUser{std::to_string(alice), "alice", std::nullopt, "admin", false},
      token);
  state::set_active_account(initial, key);
  auto handle = std::make_shared<state::SharedAppState>(std::move(initial));

  auto service = local_api::LocalApiServer::start({.state = handle});
  if (!service) return fail(error_message(service.error()));
  std::cout << (*service)->port() << " " << (*service)->token() << " " << repo << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "connections") {
      (*service)->wait_for_open_connections(0, std::chrono::seconds(60));
      std::cout << (*service)->open_connections() << std::endl;
    } else if (line.starts_with("chunk ")) {
      const auto hash = line.substr(6);
      std::string size = "none";
      for (const auto& request : (*server)->requests()) {
        if (request.method == "PUT" && request.target.ends_with("/chunks/" + hash)) size = std::to_string(request.body.size());
      }
      std::cout << (world.has_chunk(hash) ? size : "none") << std::endl;
    } else if (line == "requests") {
      std::cout << (*server)->requests().size() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
