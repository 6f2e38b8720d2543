// Records of precompiled editor binaries: the server's newest set and head
// code commit, the marker of the set installed in a workspace, the install
// reply and the progress payload of publishing and installing.
//
//   auto set = read_api_data<EditorBinariesInfo>(body);   // none: nothing published
//   std::string reply = to_json(BinariesInstallResult{"up_to_date", hash, std::nullopt});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/build_records.h"
#include "records/json_value.h"
#include "records/record.h"

namespace quarvell::records {

// The newest set published for a platform.
struct EditorBinariesInfo {
  std::int64_t id = 0;
  std::string commit_hash;
  std::string platform;
  std::string engine_version;  // the publisher's engine association
  std::vector<ManifestFile> files;
  std::int64_t total_size = 0;
  std::int32_t file_count = 0;
  JsonValue created_at;  // any value, held unchanged
  bool fresh = false;    // no code commit landed after the set was built
  bool operator==(const EditorBinariesInfo&) const = default;
};

struct HeadCodeCommit {
  std::optional<std::string> commit_hash;
  bool operator==(const HeadCodeCommit&) const = default;
};

// `.quarvell/binaries-installed.json`: the set installed in the workspace.
struct BinariesMarker {
  std::string commit_hash;
  std::string platform;
  std::string engine_version;
  std::string installed_at;  // RFC 3339, "+00:00"
  std::string project_dir;   // the project folder's name
  // The workspace it was written in (core/state_folder.h: state_owner_text);
  // empty in a marker of an older client.
  std::string workspace;
  bool operator==(const BinariesMarker&) const = default;
};

// The reply of `try_install_editor_binaries`.
struct BinariesInstallResult {
  std::string status;
  std::optional<std::string> commit_hash;
  std::optional<std::string> message;
  bool operator==(const BinariesInstallResult&) const = default;
};

// "binaries-upload-progress" and "binaries-install-progress".
struct BinariesProgress {
  std::string phase;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
};

template <>
struct RecordDef<EditorBinariesInfo> {
  static constexpr std::string_view name = "EditorBinariesInfo";
  static auto fields() {
    using T = EditorBinariesInfo;
    return std::tuple{field("id", &T::id),
                      field("commit_hash", &T::commit_hash),
                      field("platform", &T::platform),
                      field("engine_version", &T::engine_version, std::string()),
                      field("files", &T::files),
                      field("total_size", &T::total_size),
                      field("file_count", &T::file_count),
                      field("created_at", &T::created_at, JsonValue()),
                      field("fresh", &T::fresh)};
  }
};

template <>
struct RecordDef<HeadCodeCommit> {
  static constexpr std::string_view name = "HeadCodeCommit";
  static auto fields() { return std::tuple{field("commit_hash", &HeadCodeCommit::commit_hash)}; }
};

template <>
struct RecordDef<BinariesMarker> {
  static constexpr std::string_view name = "BinariesMarker";
  static auto fields() {
    using T = BinariesMarker;
    return std::tuple{field("commit_hash", &T::commit_hash), field("platform", &T::platform),
                      field("engine_version", &T::engine_version), field("installed_at", &T::installed_at),
                      field("project_dir", &T::project_dir), field("workspace", &T::workspace, std::string())};
  }
};

template <>
struct RecordDef<BinariesInstallResult> {
  static constexpr std::string_view name = "BinariesInstallResult";
  static auto fields() {
    using T = BinariesInstallResult;
    return std::tuple{field("status", &T::status), field("commit_hash", &T::commit_hash),
                      field("message", &T::message)};
  }
};

template <>
struct RecordDef<BinariesProgress> {
  static constexpr std::string_view name = "BinariesProgress";
  static auto fields() {
    using T = BinariesProgress;
    return std::tuple{field("phase", &T::phase), field("current", &T::current), field("total", &T::total)};
  }
};

}  // namespace quarvell::records
