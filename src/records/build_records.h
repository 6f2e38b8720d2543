// Records of packaged builds, their content uploads and distribution links:
// read from a reply's `data` and written back to the page unchanged, keys in
// declaration order. `ManifestFile` is also the file list the publish request
// carries and the download reads (builds and editor binaries alike).
//
//   auto builds = read_api_data_list<BuildInfo>(body);
//   std::string reply = to_json(*builds);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace quarvell::records {

// One file of a build or of an editor-binaries set: a "/"-separated path
// below the set's root, the SHA-256 of its content (64 lower-case hex digits)
// and its length.
struct ManifestFile {
  std::string path;
  std::string hash;
  std::int64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct BuildInfo {
  std::int64_t id = 0;
  std::string version;
  std::string config;
  std::string platform;
  std::int64_t total_size = 0;
  std::int32_t file_count = 0;
  std::optional<std::string> executable_path;
  std::optional<std::string> release_notes;
  std::string published_by;
  bool is_active = false;
  std::string created_at;
  bool operator==(const BuildInfo&) const = default;
};

struct PublishBuildResult {
  std::int64_t build_id = 0;
  std::string version;
  std::string platform;
  std::int32_t file_count = 0;
  std::int64_t total_size = 0;
  bool operator==(const PublishBuildResult&) const = default;
};

// The reply of finalising one content upload; read and not used.
struct UploadBuildResult {
  std::string hash;
  std::uint64_t size = 0;
  bool deduped = false;
  bool operator==(const UploadBuildResult&) const = default;
};

struct PublishBinariesResult {
  std::int64_t id = 0;
  bool operator==(const PublishBinariesResult&) const = default;
};

// A repository that has builds, with its latest one.
struct ProjectWithBuildsInfo {
  std::int64_t repo_id = 0;
  std::string repo_name;
  std::string latest_version;
  std::string latest_platform;
  std::string latest_config;
  std::int64_t total_size = 0;
  std::optional<std::string> release_notes;
  std::string published_at;
  bool operator==(const ProjectWithBuildsInfo&) const = default;
};

struct DistributionLinkInfo {
  std::int64_t id = 0;
  std::int64_t source_repo_id = 0;
  std::string source_repo_name;
  std::int64_t target_repo_id = 0;
  std::string target_repo_name;
  std::vector<std::string> path_patterns;
  bool is_active = false;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_publish_at;
  bool operator==(const DistributionLinkInfo&) const = default;
};

struct PublishDistResult {
  std::int32_t source_files_found = 0;
  std::int32_t files_updated = 0;
  std::int32_t files_skipped_locked = 0;
  std::int32_t files_unchanged = 0;
  std::string commit_hash;
  bool operator==(const PublishDistResult&) const = default;
};

// One file a publish of a link would bring over; the page tells "new" and
// "locked" apart from every other status.
struct PendingDistFile {
  std::string path;
  std::int32_t source_revision = 0;
  std::string source_hash;
  std::optional<std::string> target_hash;
  std::string status;
  bool operator==(const PendingDistFile&) const = default;
};

struct DistributionStatusInfo {
  std::vector<PendingDistFile> pending_files;
  std::uint64_t total_pending = 0;
  bool operator==(const DistributionStatusInfo&) const = default;
};

struct DistHistoryEntry {
  std::int64_t id = 0;
  std::string commit_hash;
  std::int32_t files_updated = 0;
  std::int32_t files_skipped = 0;
  std::string published_by;
  std::string created_at;
  bool operator==(const DistHistoryEntry&) const = default;
};

// The payload of "publish-build-progress" and "download-build-progress";
// written only. The index is zero-based and equals `total_files` in the last
// phase; a `total_files` of 0 means the count is not known yet.
struct BuildProgress {
  std::string phase;
  std::string current_file;
  std::uint64_t current_file_index = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_processed = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const BuildProgress&) const = default;
};

QUARVELL_RECORD(ManifestFile, QUARVELL_FIELD(ManifestFile, path), QUARVELL_FIELD(ManifestFile, hash),
                QUARVELL_FIELD(ManifestFile, size));
QUARVELL_RECORD(BuildInfo, QUARVELL_FIELD(BuildInfo, id), QUARVELL_FIELD(BuildInfo, version),
                QUARVELL_FIELD(BuildInfo, config), QUARVELL_FIELD(BuildInfo, platform),
                QUARVELL_FIELD(BuildInfo, total_size), QUARVELL_FIELD(BuildInfo, file_count),
                QUARVELL_FIELD(BuildInfo, executable_path), QUARVELL_FIELD(BuildInfo, release_notes),
                QUARVELL_FIELD(BuildInfo, published_by), QUARVELL_FIELD(BuildInfo, is_active),
                QUARVELL_FIELD(BuildInfo, created_at));
QUARVELL_RECORD(PublishBuildResult, QUARVELL_FIELD(PublishBuildResult, build_id),
                QUARVELL_FIELD(PublishBuildResult, version), QUARVELL_FIELD(PublishBuildResult, platform),
                QUARVELL_FIELD(PublishBuildResult, file_count), QUARVELL_FIELD(PublishBuildResult, total_size));
QUARVELL_RECORD(UploadBuildResult, QUARVELL_FIELD(UploadBuildResult, hash), QUARVELL_FIELD(UploadBuildResult, size),
                QUARVELL_FIELD(UploadBuildResult, deduped));
QUARVELL_RECORD(PublishBinariesResult, QUARVELL_FIELD(PublishBinariesResult, id));
QUARVELL_RECORD(ProjectWithBuildsInfo, QUARVELL_FIELD(ProjectWithBuildsInfo, repo_id),
                QUARVELL_FIELD(ProjectWithBuildsInfo, repo_name), QUARVELL_FIELD(ProjectWithBuildsInfo, latest_version),
                QUARVELL_FIELD(ProjectWithBuildsInfo, latest_platform),
                QUARVELL_FIELD(ProjectWithBuildsInfo, latest_config), QUARVELL_FIELD(ProjectWithBuildsInfo, total_size),
                QUARVELL_FIELD(ProjectWithBuildsInfo, release_notes),
                QUARVELL_FIELD(ProjectWithBuildsInfo, published_at));
QUARVELL_RECORD(DistributionLinkInfo, QUARVELL_FIELD(DistributionLinkInfo, id),
                QUARVELL_FIELD(DistributionLinkInfo, source_repo_id),
                QUARVELL_FIELD(DistributionLinkInfo, source_repo_name),
                QUARVELL_FIELD(DistributionLinkInfo, target_repo_id),
                QUARVELL_FIELD(DistributionLinkInfo, target_repo_name),
                QUARVELL_FIELD(DistributionLinkInfo, path_patterns), QUARVELL_FIELD(DistributionLinkInfo, is_active),
                QUARVELL_FIELD(DistributionLinkInfo, created_by), QUARVELL_FIELD(DistributionLinkInfo, created_at),
                QUARVELL_FIELD(DistributionLinkInfo, updated_at),
                QUARVELL_FIELD(DistributionLinkInfo, last_publish_at));
QUARVELL_RECORD(PublishDistResult, QUARVELL_FIELD(PublishDistResult, source_files_found),
                QUARVELL_FIELD(PublishDistResult, files_updated),
                QUARVELL_FIELD(PublishDistResult, files_skipped_locked),
                QUARVELL_FIELD(PublishDistResult, files_unchanged), QUARVELL_FIELD(PublishDistResult, commit_hash));
QUARVELL_RECORD(PendingDistFile, QUARVELL_FIELD(PendingDistFile, path),
                QUARVELL_FIELD(PendingDistFile, source_revision), QUARVELL_FIELD(PendingDistFile, source_hash),
                QUARVELL_FIELD(PendingDistFile, target_hash), QUARVELL_FIELD(PendingDistFile, status));
QUARVELL_RECORD(DistributionStatusInfo, QUARVELL_FIELD(DistributionStatusInfo, pending_files),
                QUARVELL_FIELD(DistributionStatusInfo, total_pending));
QUARVELL_RECORD(DistHistoryEntry, QUARVELL_FIELD(DistHistoryEntry, id), QUARVELL_FIELD(DistHistoryEntry, commit_hash),
                QUARVELL_FIELD(DistHistoryEntry, files_updated), QUARVELL_FIELD(DistHistoryEntry, files_skipped),
                QUARVELL_FIELD(DistHistoryEntry, published_by), QUARVELL_FIELD(DistHistoryEntry, created_at));

QUARVELL_RECORD(BuildProgress, QUARVELL_FIELD(BuildProgress, phase), QUARVELL_FIELD(BuildProgress, current_file),
                QUARVELL_FIELD(BuildProgress, current_file_index), QUARVELL_FIELD(BuildProgress, total_files),
                QUARVELL_FIELD(BuildProgress, bytes_processed), QUARVELL_FIELD(BuildProgress, total_bytes));

}  // namespace quarvell::records
