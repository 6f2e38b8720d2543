// The "upload-progress" event of a check-in: what the front end shows while
// files are analysed, checked, uploaded and committed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event_sink.h"
#include "records/record.h"
#include "records/upload_slot.h"

namespace quarvell::uploader {

using records::UploadSlot;

struct UploadProgress {
  std::string workspace_id;
  std::string current_file;
  std::uint64_t current_file_index = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t total_bytes = 0;
  double speed_bytes_per_sec = 0;  // written as null when not finite
  double eta_seconds = 0;
  std::string phase;  // "chunking", "checking", "uploading", "committing"
  std::uint64_t active_uploads = 0;
  std::uint64_t current_concurrency = 0;
  std::vector<UploadSlot> slots;
  bool operator==(const UploadProgress&) const = default;
};

inline constexpr std::string_view kUploadProgressEvent = "upload-progress";

// Compact JSON, keys in the order above.
std::string upload_progress_json(const UploadProgress& progress);

// Sends the event; nothing happens without a sink, and a failure is ignored.
void emit_upload_progress(platform::EventSink* events, const UploadProgress& progress);

}  // namespace quarvell::uploader

namespace quarvell::records {
template <>
struct RecordDef<uploader::UploadProgress> {
  static constexpr std::string_view name = "UploadProgress";
  static auto fields() {
    using T = uploader::UploadProgress;
    return std::tuple{field("workspace_id", &T::workspace_id),
                      field("current_file", &T::current_file),
                      field("current_file_index", &T::current_file_index),
                      field("total_files", &T::total_files),
                      field("bytes_uploaded", &T::bytes_uploaded),
                      field("total_bytes", &T::total_bytes),
                      field("speed_bytes_per_sec", &T::speed_bytes_per_sec),
                      field("eta_seconds", &T::eta_seconds),
                      field("phase", &T::phase),
                      field("active_uploads", &T::active_uploads),
                      field("current_concurrency", &T::current_concurrency),
                      field("slots", &T::slots)};
  }
};
}  // namespace quarvell::records
