// A client process that publishes one build and exits: the crash test kills
// it part-way.
//
//   build_publish_client BASE_URL FINGERPRINT TOKEN REPO_ID ROOT CONFIG VERSION
#include <cstdio>
#include <memory>
#include <string>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/builds.h"
#include "state/app_state.h"

// Builds an application state by hand from the command-line arguments, pins the given fingerprint
// and runs a single publish. The exit status is 0 on success, 1 when the publish fails and 2 on a
// wrong argument count.
int main(int argc, char** argv) {
  using namespace quarvell;
  if (argc != 8) {
    std::fprintf(stderr, "usage: build_publish_client BASE_URL FINGERPRINT TOKEN REPO_ID ROOT CONFIG VERSION\n");
    return 2;
  }
  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", argv[2]);
  state::AppState s;
  s.config.default_server_url = argv[1];
  s.token = argv[3];
  s.user = records::CurrentUser{"1", "alice", std::nullopt, "user", false};
  records::Repository repo;
  repo.workspace_id = "ws-1";
  repo.id = argv[4];
  repo.server_url = argv[1];
  repo.local_path = argv[5];
  s.current_repo = repo;
  s.http = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
  // The state is moved into the shared handle, so nothing may read s after this.
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  const auto done = commands::publish_build(*handle, nullptr, {argv[6], argv[7], std::nullopt});
  if (!done) {
    std::fprintf(stderr, "%s\n", error_message(done.error()).c_str());
    return 1;
  }
  return 0;
}
