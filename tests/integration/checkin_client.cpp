// A client process that runs one check-in and exits: the crash test kills
// it part-way. With --die-at-mode-change first, it ends itself (exit
// status 9) where the check-in clears the committed files' write bits,
// after the server committed them.
//
//   checkin_client [--die-at-mode-change] BASE_URL TOKEN REPO_ID ROOT HOME MESSAGE PATH...
//
// HOME holds the settings folder (the account's ledger of locks) it shares
// with the test.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/checkin.h"
#include "state/app_state.h"
#include "state/dirs.h"

int main(int argc, char** argv) {
  using namespace quarvell;
  commands::CheckinServices services;
  if (argc > 1 && std::strcmp(argv[1], "--die-at-mode-change") == 0) {
    services.post_commit_chmod = [](const std::filesystem::path&, const std::vector<std::string>&)
        -> Result<std::vector<files::ModeChange>> { ::_exit(9); };
    --argc;
    ++argv;
  }
  if (argc < 8) {
    std::fprintf(stderr, "usage: checkin_client BASE_URL TOKEN REPO_ID ROOT HOME MESSAGE PATH...\n");
    return 2;
  }
  state::AppState s;
  s.dirs = state::UserDirs::with_home(argv[5]);
  s.config.default_server_url = argv[1];
  s.token = argv[2];
  s.user = records::CurrentUser{"1", "alice", std::nullopt, "user", false};
  records::Repository repo;
  repo.workspace_id = "ws-1";
  repo.id = argv[3];
  repo.server_url = argv[1];
  repo.local_path = argv[4];
  s.current_repo = repo;
  s.http = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  commands::CheckinArgs args{{argv + 7, argv + argc}, argv[6], {}, false};
  const auto done = commands::checkin_files(*handle, nullptr, args, services);
  if (!done) {
    std::fprintf(stderr, "%s\n", error_message(done.error()).c_str());
    return 1;
  }
  return 0;
}
