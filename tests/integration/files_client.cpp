// A client process that runs one file list of a workspace and exits: the
// file commands' tests run it beside a command of their own process on the
// same workspace. The list's answer is written to ANSWER (the log goes to
// standard output).
//
//   files_client BASE_URL TOKEN USER_ID USERNAME REPO_ID WORKSPACE_ID ROOT HOME ANSWER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/files.h"
#include "state/app_state.h"
#include "state/dirs.h"

int main(int argc, char** argv) {
  using namespace quarvell;
  if (argc != 10) {
    std::fprintf(stderr, "usage: files_client BASE_URL TOKEN USER_ID USERNAME REPO_ID WORKSPACE_ID ROOT HOME ANSWER\n");
    return 2;
  }
  state::AppState s;
  s.config.default_server_url = argv[1];
  s.token = argv[2];
  s.user = records::CurrentUser{argv[3], argv[4], std::nullopt, "user", false};
  // The account's record of which workspace asked for which lock lies there.
  s.dirs = state::UserDirs::with_home(argv[8]);
  records::Repository repo;
  repo.id = argv[5];
  repo.workspace_id = argv[6];
  repo.server_url = argv[1];
  repo.local_path = argv[7];
  s.current_repo = repo;
  s.http = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  const auto listed = commands::list_files(*handle);
  if (!listed) {
    std::fprintf(stderr, "%s\n", error_message(listed.error()).c_str());
    return 1;
  }
  std::ofstream answer(argv[9], std::ios::binary | std::ios::trunc);
  answer << *listed;
  return answer.flush() ? 0 : 1;
}
