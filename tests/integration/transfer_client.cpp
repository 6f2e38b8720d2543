// A client process that runs one transfer into a workspace and exits: the
// tests that kill a sync, a clone or a restore part-way start it. It is a
// program started afresh, not a fork of the test: a fork copies the locks
// the test's other threads held at that moment (the sanitizers' allocator
// among them), and a child that needs one of them waits for ever.
//
//   transfer_client BASE_URL TOKEN USER_ID REPO_ID ROOT HOME RUNS LOCK_WAIT_MS COMMAND [ARG...]
//
// The account is alice's, on the workspace "ws-1" of the repository at
// ROOT, settings in HOME; RUNS: the folder runs are recorded in, or "-";
// LOCK_WAIT_MS: how long a state lock is waited for. COMMAND:
//   sync
//   clone TARGET
//   restore COMMIT PATH REVISION [PATH REVISION ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/clone.h"
#include "commands/history.h"
#include "commands/sync.h"
#include "core/leftovers.h"
#include "core/state_folder.h"
#include "transfer_state.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: transfer_client BASE_URL TOKEN USER_ID REPO_ID ROOT HOME RUNS LOCK_WAIT_MS "
               "sync | clone TARGET | restore COMMIT PATH REVISION...\n");
  return 2;
}

template <class T>
int ended(const quarvell::Result<T>& result) {
  if (result) return 0;
  std::fprintf(stderr, "%s\n", quarvell::error_message(result.error()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 9) return usage();
  const std::string& base_url = args[0];
  const std::string& repo_id = args[3];
  const std::filesystem::path root = args[4];
  if (args[6] != "-") record_runs_in(std::filesystem::path(args[6]));
  set_state_lock_wait(std::chrono::milliseconds(std::strtoll(args[7].c_str(), nullptr, 10)));

  auto engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>()));
  if (!engine) return usage();
  const auto handle = testing::transfer_state(base_url, args[1], args[2], repo_id, root, args[5], *engine);

  const std::string_view command = args[8];
  if (command == "sync" && args.size() == 9)
    return ended(commands::sync_files(*handle, nullptr, std::nullopt, std::nullopt, {}));
  if (command == "clone" && args.size() == 10)
    return ended(commands::clone_repository(*handle, nullptr, repo_id, "game", args[9], std::nullopt, std::nullopt));
  if (command == "restore" && args.size() >= 12 && (args.size() - 10) % 2 == 0) {
    std::vector<commands::CommitFileDownload> files;
    for (std::size_t i = 10; i < args.size(); i += 2)
      files.push_back({args[i], static_cast<std::int32_t>(std::strtol(args[i + 1].c_str(), nullptr, 10))});
    return ended(commands::download_commit_files(*handle, nullptr, args[9], files, "commit", {}));
  }
  return usage();
}
