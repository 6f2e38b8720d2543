// The one routine that brings server content into a workspace: the sync,
// the commit and snapshot restore and the clone all download through it.
//
//   items ──► 16 workers ──► GET content ──► engine thread: decode, write
//             (list order)   (one each)       .quarvell/incoming/{run}/{i}.part
//                                               │ complete and checked
//                                               ▼
//                               rename over root/path, read-only
//
// At most 16 files are in flight. Each file's failure is collected as a text
// and never stops the others; only a cancellation, or a temporary folder
// that cannot be made (FileError), fails the run. Progress
// goes to the page as "download-progress" events, at most one per 200 ms
// besides the first and the last: as files land, and every 200 ms while a
// file arrives, with the bytes of the files still arriving and the first of
// them as the current file.
//
//   auto summary = parallel_download(items, client, "7", root, events, workspace_id, cancel, total);
//   if (!summary) ...  // OperationCancelled "Download cancelled"
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "core/guarded_change.h"
#include "records/record.h"
#include "streaming/incoming.h"

namespace quarvell::platform {
class EventSink;
}

namespace quarvell::streaming {

inline constexpr std::size_t kMaxParallelDownloads = 16;
inline constexpr std::int64_t kProgressIntervalMs = 200;
inline constexpr std::int64_t kSpeedSampleMs = 1000;
inline constexpr double kSpeedSmoothing = 0.3;  // weight of the newest sample
inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

struct DownloadItem {
  // Where the file goes and what stood there when the command judged it
  // (core/guarded_change.h): the file is put in place only while that
  // still stands there, else it fails with "{path}: changed on disk since
  // it was checked; not overwritten".
  Decision target;
  std::optional<std::int32_t> revision;   // none: the server's latest content
  std::uint64_t size = 0;                 // expected bytes, 0 when unknown
  // The server listed `size` for this revision: the reply is held to it
  // (ContentBound::listed), and a file that comes larger fails.
  bool size_listed = false;
  // The file is checked out here: it keeps its owner's write bit (see
  // Placement).
  bool owner_writable = false;

  // Relative to the root, "/" separators.
  [[nodiscard]] const std::string& path() const { return target.path(); }
};

// "{path}: rejected by safe_join: {reason}": the failure of a path the
// command could not judge (it leaves the workspace, or names its state
// folder); nothing is fetched for it.
std::string refused_path_text(std::string_view path, const AppError& error);

// "{path}: changed on disk since it was checked; not overwritten": the
// failure of a file left as it is because it is no longer the one checked.
std::string changed_on_disk_text(std::string_view path);

// A file the run put in place, as written: its baseline.
struct WrittenFile {
  struct stat status {};
  std::string content_hash{};  // core/content_hash.h; empty unless DownloadOptions::content_hashes
};

struct DownloadSummary {
  std::uint64_t files_downloaded = 0;
  std::uint64_t network_bytes = 0;  // reply bodies as received
  std::uint64_t written_bytes = 0;  // content after decoding
  std::vector<std::string> errors;  // one per failed file, in order of failure
  std::unordered_map<std::string, WrittenFile> written_paths;
};

struct DownloadProgress {
  std::string workspace_id;
  std::string current_file;
  std::uint64_t current_file_index = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  double speed_bytes_per_sec = 0;
  double eta_seconds = 0;
  std::string phase;
  bool operator==(const DownloadProgress&) const = default;
};

// Milliseconds on a monotonic clock; tests drive it by hand.
using MonotonicMs = std::function<std::int64_t()>;
std::int64_t steady_now_ms();

struct DownloadOptions {
  MonotonicMs clock = steady_now_ms;
  // The paths the workspace tracks (those with a baseline): a file there
  // is never removed as a leftover of an ended run, and neither is a path
  // of the items (the server lists them).
  std::function<bool(std::string_view path)> tracked = {};
  // Take each file's content hash as it is written
  // (WrittenFile::content_hash), for callers that record baselines.
  bool content_hashes = false;
  // Called for each complete file just before it is put in place, one
  // call at a time (from the workers' threads), with the metadata the
  // rename keeps of the file it puts there (across a file-system boundary,
  // the copy made beside the target): where a caller records what a run
  // killed right after the rename leaves. A failure leaves the file out (named among the
  // errors, the path untouched).
  std::function<Result<void>(const DownloadItem&, const WrittenFile&)> on_landing = {};
  // Called for each file as it is put in place, one call at a time (from
  // the workers' threads), before the next file of that worker: where a
  // caller records the file's baseline.
  std::function<void(const DownloadItem&, const WrittenFile&)> on_placed = {};
};

// Emits "download-progress"; a missing sink or a failed emit is ignored.
void emit_download_progress(platform::EventSink* events, const DownloadProgress& progress);

[[nodiscard]] Result<DownloadSummary> parallel_download(const std::vector<DownloadItem>& items,
                                                        const api::ApiClient& client, const std::string& repo_id,
                                                        const std::filesystem::path& root,
                                                        platform::EventSink* events, const std::string& workspace_id,
                                                        std::shared_ptr<std::atomic<bool>> cancel,
                                                        std::uint64_t total_bytes, DownloadOptions options = {});

}  // namespace quarvell::streaming

namespace quarvell::records {
template <>
struct RecordDef<streaming::DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  using P = streaming::DownloadProgress;
  static auto fields() {
    return std::tuple{field("workspace_id", &P::workspace_id),
                      field("current_file", &P::current_file),
                      field("current_file_index", &P::current_file_index),
                      field("total_files", &P::total_files),
                      field("bytes_downloaded", &P::bytes_downloaded),
                      field("total_bytes", &P::total_bytes),
                      field("speed_bytes_per_sec", &P::speed_bytes_per_sec),
                      field("eta_seconds", &P::eta_seconds),
                      field("phase", &P::phase)};
  }
};
}  // namespace quarvell::records
