// A client process that deletes a workspace as its user agreed (the
// question asked, its answer carried) and stops at one step of the
// deletion: there it makes the file MARK and waits to be killed. The
// deletion tests kill it there and delete the workspace again.
//
//   delete_client BASE_URL TOKEN USER_ID USERNAME REPO_ID WORKSPACE_ID ROOT HOME STEP MARK
//
// STEP: "file" (the first of the user's files removed), "files" (all of
// them), "state" (the state folder too) or "folder" (the folder too, the
// ledger and the settings not yet told).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/repos.h"
#include "core/guarded_change.h"
#include "state/app_state.h"
#include "state/dirs.h"

namespace {

std::string mark_path;

[[noreturn]] void stop_here() {
  { std::ofstream(mark_path) << "stopped\n"; }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  if (argc != 11) {
    std::fprintf(stderr,
                 "usage: delete_client BASE_URL TOKEN USER_ID USERNAME REPO_ID WORKSPACE_ID ROOT HOME STEP MARK\n");
    return 2;
  }
  const std::string step = argv[9];
  mark_path = argv[10];
  state::AppState s;
  s.dirs = state::UserDirs::with_home(argv[8]);
  s.config.default_server_url = argv[1];
  records::CurrentUser user{argv[3], argv[4], std::nullopt, "user", false};
  const std::string key = state::insert_account_session(s, argv[1], user, argv[2]);
  state::set_active_account(s, key);
  records::Repository repo;
  repo.id = argv[5];
  repo.name = "game";
  repo.workspace_id = argv[6];
  repo.account_key = key;
  repo.server_url = argv[1];
  repo.local_path = argv[7];
  s.known_workspaces.push_back(repo);
  s.http = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));

  if (step == "file") {
    set_change_seam([](ChangeMoment moment, const std::filesystem::path&) {
      if (moment == ChangeMoment::AfterChange) stop_here();
    });
  } else {
    const commands::DeletionStep at = step == "files"   ? commands::DeletionStep::FilesRemoved
                                      : step == "state" ? commands::DeletionStep::StateFolderRemoved
                                                        : commands::DeletionStep::FolderRemoved;
    commands::set_deletion_seam([at](commands::DeletionStep reached) {
      if (reached == at) stop_here();
    });
  }
  const auto asked = commands::delete_workspace_at_risk(*handle, repo.workspace_id);
  if (!asked) {
    std::fprintf(stderr, "%s\n", error_message(asked.error()).c_str());
    return 1;
  }
  const nlohmann::json question = nlohmann::json::parse(*asked);
  std::vector<commands::StampedPath> stamps;
  for (const auto& stamped : question.at("stamps"))
    stamps.push_back({stamped.at("path").get<std::string>(), stamped.at("stamp").get<std::string>()});
  const auto deleted = commands::delete_workspace(
      *handle, nullptr, repo.workspace_id,
      commands::consent_of(question.at("paths").get<std::vector<std::string>>(), stamps));
  if (!deleted) {
    std::fprintf(stderr, "%s\n", error_message(deleted.error()).c_str());
    return 1;
  }
  // The step was never reached.
  return 3;
}
