// Precompiled editor binaries: a programmer's local editor build published
// for a commit (after a check-in of compiled code, or by hand), and the
// newest published set installed into a teammate's project instead of a
// compile.
//
//   auto text = publish_editor_binaries_manual(state, events);      // "Published 12 editor binaries for commit 1a2b3c4d"
//   std::string reply = try_install_editor_binaries(state, events); // {"status":"installed",...}, never an error
//
// A publish uploads each file's content by SHA-256 with the resumable piece
// protocol, checks that no engine script started and no file changed
// meanwhile, and only then registers the set. An install downloads what is
// missing into `.quarvell/binaries-staging` (each file verified against its
// size and SHA-256 before it may be used), then swaps the set in all or
// nothing and records it in `.quarvell/binaries-installed.json`. The host's
// engine layout names the binaries folder, the modules file and the
// platform of every set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "commands/checkin.h"
#include "core/error.h"
#include "platform/event_sink.h"
#include "records/binaries_records.h"
#include "state/app_state.h"
#include "unreal/binaries_swap.h"
#include "unreal/engine_layout.h"
#include "uploader/content_upload.h"

namespace quarvell::commands {

inline constexpr std::string_view kBinariesUploadProgress = "binaries-upload-progress";
inline constexpr std::string_view kBinariesInstallProgress = "binaries-install-progress";
inline constexpr std::string_view kBinariesUploadFailed = "binaries-upload-failed";

inline constexpr std::uint64_t kBinariesFileCap = 8'589'934'592;       // 8 GiB, allowed
inline constexpr std::chrono::seconds kBinariesDownloadStall{120};

// The host and the outside world of publishing and installing; tests give
// their own.
struct BinariesServices {
  unreal::EngineLayout layout = unreal::host_engine_layout();
  std::function<void(std::chrono::milliseconds)> sleep;  // unset: the thread sleeps
  // Whether the process list shows an editor of the project (name, path);
  // unset: `ps` is asked.
  std::function<bool(std::string_view, std::string_view)> editor_running;
  unreal::SwapFileOps swap_ops = unreal::SwapFileOps::system();
  std::uint64_t piece_bytes = uploader::kContentPieceBytes;
  // A download fails when no byte arrives for this long.
  std::chrono::milliseconds download_stall = kBinariesDownloadStall;
  // Called once every file is uploaded, before the checks that stop a
  // publish: tests change files or start a script there.
  std::function<void()> after_uploads;
};

// The whole publish of the workspace's local build for `commit_hash`:
// "Published {n} editor binaries for commit {first 8 of the hash}", or the
// first failure. Sends "binaries-upload-progress".
Result<std::string> publish_editor_binaries(platform::EventSink* events, const api::ApiClient& client,
                                            std::int64_t repo_id, const std::filesystem::path& root,
                                            const std::string& commit_hash,
                                            const std::shared_ptr<std::atomic<std::uint64_t>>& running_builds,
                                            const BinariesServices& services = {});

// The check-in's step after a commit of compiled code: the publish above,
// run to its end on the calling thread; a failure is logged and sent as
// "binaries-upload-failed" {message}, never returned.
void publish_binaries_after_commit(BinariesPublishRequest request, const BinariesServices& services = {});

// The same started on a thread of its own that nobody waits for: what the
// check-in is given as its `publish_binaries` service.
void start_binaries_publish_after_commit(BinariesPublishRequest request);

// The command: checks (repository, project with code, no script running,
// synced, no code checked out), the server's newest code commit, then the
// publish; a failure of the publish itself is also sent as
// "binaries-upload-failed".
Result<std::string> publish_editor_binaries_manual(state::SharedAppState& state, platform::EventSink* events,
                                                   const BinariesServices& services = {},
                                                   const state::WorkspaceTarget& bound = {});

// The command: one install at a time; every outcome, errors included, is a
// `BinariesInstallResult` (JSON) with a status.
std::string try_install_editor_binaries(state::SharedAppState& state, platform::EventSink* events,
                                        const BinariesServices& services = {},
                                        const state::WorkspaceTarget& bound = {});

// The install itself (the command's body): a decision, or the AppError the
// command turns into status "error".
Result<records::BinariesInstallResult> install_editor_binaries(state::SharedAppState& state,
                                                               platform::EventSink* events,
                                                               const BinariesServices& services = {},
                                                               const state::WorkspaceTarget& bound = {});

std::filesystem::path binaries_marker_path(const std::filesystem::path& root);
std::filesystem::path binaries_staging_path(const std::filesystem::path& root);
std::filesystem::path binaries_swap_journal_path(const std::filesystem::path& root);

}  // namespace quarvell::commands
