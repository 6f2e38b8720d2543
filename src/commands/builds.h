// Packaged builds: publishing the open workspace's `Packages/<config>` as a
// build of its repository, downloading a published build into a folder the
// user picked, and stopping either.
//
//   auto result = publish_build(*handle, events, {"Shipping", "1.2", std::nullopt});
//   auto folder = download_build(*handle, events, {7, 3, "/home/me/Games", "Demo v1.2 Shipping"});
//
// A publish hashes each file and uploads only what the server lacks (see
// uploader/content_upload.h), then registers the build with its manifest.
// A download verifies each file's size and SHA-256 in its part file
// "{name}.qrpart.{run}" before one rename puts it in place, so a target is
// either its old content or the complete new one; files that already match
// are not fetched again. Every path from the manifest goes through the
// workspace-safe join below the download's folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/event_sink.h"
#include "records/build_records.h"
#include "state/app_state.h"
#include "unreal/engine_layout.h"

namespace quarvell::commands {

inline constexpr std::uint64_t kMaxBuildFileBytes = 8'589'934'592;  // 8 GiB, itself allowed
inline constexpr std::uint64_t kDownloadProgressStep = 8'388'608;   // 8 MiB per file
inline constexpr std::string_view kPublishBuildProgressEvent = "publish-build-progress";
inline constexpr std::string_view kDownloadBuildProgressEvent = "download-build-progress";

// What the transfers take from the host; tests shorten the waits.
struct BuildTransferTools {
  unreal::EngineLayout layout = unreal::host_engine_layout();
  // The wait between attempts of a failed upload piece.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // A download fails when no byte arrives for this long.
  std::chrono::milliseconds stall_limit{120'000};
  std::chrono::milliseconds download_limit{86'400'000};
};

struct PublishBuildRequest {
  std::string config;
  std::string version;
  std::optional<std::string> release_notes;
};

Result<records::PublishBuildResult> publish_build(state::SharedAppState& state, platform::EventSink* events,
                                                  const PublishBuildRequest& request,
                                                  const BuildTransferTools& tools = {},
                                                  const state::WorkspaceTarget& bound = {});

struct DownloadBuildRequest {
  std::int64_t repo_id = 0;
  std::int64_t build_id = 0;
  std::string dest_dir;
  std::string subfolder;
};

// The folder the build was installed into. The server is that of the tab
// the call was sent from (`bound`).
Result<std::string> download_build(state::SharedAppState& state, platform::EventSink* events,
                                   const DownloadBuildRequest& request, const BuildTransferTools& tools = {},
                                   const state::WorkspaceTarget& bound = {});

// Both always succeed; a running transfer stops at its next file or piece.
// A publish is its workspace's (the target's: the one the call names, else
// the tab current when it was sent); a build download is the program's one.
void cancel_publish_build(state::SharedAppState& state, const state::WorkspaceTarget& bound = {});
void cancel_download_build(state::SharedAppState& state);

// The packaged game's executable in a manifest: the shortest path (the first
// of equal length) that holds the layout's packaged-executable folder and
// neither an "Engine" nor a "Plugins" folder.
std::optional<std::string> find_packaged_executable(const std::vector<records::ManifestFile>& files,
                                                    const unreal::EngineLayout& layout);

// The manifest as the publish request carries it: objects with the keys
// `hash`, `path`, `size`.
std::string manifest_files_json(const std::vector<records::ManifestFile>& files);

}  // namespace quarvell::commands
