// The resumable upload of one file's content by its SHA-256, shared by
// packaged builds and editor binaries: ask the server what it holds, send
// the rest in 32 MiB pieces, finalise.
//
//   status   GET  {store}/{repo}/upload-status?hash=H   -> complete, received
//   pieces   POST {store}/{repo}/upload-chunk?hash=H&offset=N  (raw bytes)
//   finalise POST {store}/{repo}/finalize-upload?hash=H
//
// A failed piece is tried again after attempt x 500 ms, from wherever the
// server says it stopped (a new status request), up to 10 attempts in a row;
// the status and finalise requests are not repeated. Content the server
// already holds (another build, an interrupted run) is not sent again.
//
//   auto sent = upload_content(client, ContentStore::Builds, 7, {path, hash, size, base}, options);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "core/error.h"

namespace quarvell::uploader {

inline constexpr std::size_t kContentPieceBytes = 33'554'432;  // 32 MiB
inline constexpr int kMaxPieceAttempts = 10;
inline constexpr std::chrono::milliseconds kPieceBackoffStep{500};

enum class ContentStore : std::uint8_t { Builds, Binaries };

struct ContentFile {
  std::filesystem::path path;  // absolute
  std::string hash;            // 64 lower-case hex digits
  std::uint64_t size = 0;      // bytes read when it was hashed
  std::uint64_t base = 0;      // bytes of the set done before this file
};

struct ContentUploadOptions {
  // Read before each piece; when set the upload ends with `cancel_error`.
  const std::atomic<bool>* cancel = nullptr;
  AppError cancel_error{};
  // After every piece the server accepted: base plus the bytes it now holds.
  std::function<void(std::uint64_t processed)> on_piece{};
  // The wait between attempts (tests pass one that only records).
  std::function<void(std::chrono::milliseconds)> sleep{};
};

// Uploads and finalises the file's content; the first error that is not
// retried ends it. The first `size` bytes are sent (what was hashed). FileError "open {}: {}", "seek {}: {}", "read {}: {}".
Result<void> upload_content(const api::ApiClient& client, ContentStore store, std::int64_t repo,
                            const ContentFile& file, const ContentUploadOptions& options);

}  // namespace quarvell::uploader
