// The chunk uploader: brings the server to the point where it holds every
// chunk of every file of a check-in's upload session, so that the commit
// can list them. Each byte is read once, and the stages overlap:
//
//   files without chunk lists ──> analysis workers (one file each, at most
//        one per hardware thread; when fewer files are left than workers,
//        each file left splits its boundary search and digests over its
//        share of them, as far as the byte budget has room for its window):
//        read, cut, hash; each chunk goes on with its bytes (held within
//        the byte budget, in buffers used again) ──┐
//   chunk lists of a resumed session (no bytes) ─┴─> existence check (the
//        digests waiting, at most 1000 a request, one request at a time)
//   missing chunks ──> upload workers (max_slots of them), each job: cancel
//        check ─ [resumed: read ─ hash again] ─ zstd (one context per
//        worker) ─ adaptive gate ─ PUT
//   outcomes (file analysed, chunk held, chunk stored, failure) ──> driver:
//        session, controller samples, progress events
//
// Events keep their phases while the phases overlap: "chunking" once at the
// start and once per analysed file, "checking" once when the first digests
// are checked, "uploading" once per stored chunk; so the kinds interleave.
// A digest that this run already sends is not sent again for a later
// occurrence (any failure ends the run, so it is on the server when the
// run succeeds).
//
// The driver (the caller's thread) alone changes the session. The run ends
// at the first failure with one text and never retries; uploads already
// past the gate finish before the run returns, and their results are
// dropped (the next run's existence check finds them on the server).
//
//   auto done = upload_files_adaptive(run, session);   // UploadFailure: cancelled, or failed with a text
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adaptive/adaptive_concurrency.h"
#include "api/api_client.h"
#include "core/file_stamp.h"
#include "platform/event_sink.h"
#include "upload_state/upload_session.h"

namespace quarvell::uploader {

inline constexpr std::size_t kExistenceBatch = 1000;
// Bytes held at once between the analysis and the uploads: the chunks cut
// and not yet compressed (each buffer counts 4 MiB) and the windows of the
// files whose boundary search is split over threads. One chunk may pass
// beyond it, when it is the only one held.
inline constexpr std::size_t kHeldBytes = 64U * 1024U * 1024U;

struct UploadConfig {
  std::uint32_t max_concurrency = 16;  // the check-in passes min(max(parallel_uploads, 1), 32)
  int compression_level = 3;
};

struct UploadRun {
  platform::EventSink* events = nullptr;
  std::string workspace_id;
  UploadConfig config;
  api::ApiClient client;
  std::string repo_id;
  std::filesystem::path root;
  std::shared_ptr<std::atomic<bool>> cancel;
  adaptive::MonotonicClock clock = adaptive::steady_now;
  // Analysis threads; 0: the machine's hardware threads (4 when unknown).
  unsigned analysis_threads = 0;
  // When set, told the bytes held (see kHeldBytes) after each change.
  std::function<void(std::size_t held)> held_probe{};
};

// Why a run ended before every chunk was sent: the user cancelled it, a
// file changed while it was read (its analysis is forgotten: the next run
// reads it again), or a step failed; `text` says which and how.
struct UploadFailure {
  enum class Kind : std::uint8_t { Cancelled, Changed, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // empty when cancelled

  static UploadFailure cancelled() { return {Kind::Cancelled, {}}; }
  static UploadFailure changed(std::string text) { return {Kind::Changed, std::move(text)}; }
  static UploadFailure failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const UploadFailure&) const = default;
};

// Success, or why the run ended. `held_back` are files of the session that
// this run leaves alone (an earlier attempt's, not part of this check-in):
// never read or sent, but counted in the progress, whose totals then match
// those of the commit.
[[nodiscard]] std::expected<void, UploadFailure> upload_files_adaptive(
    const UploadRun& run, upload_state::UploadSession& session,
    const std::vector<upload_state::FileUploadState>& held_back = {});

// The stamp of the bytes the session's analysis of `file` read, when the
// file at `path` still has it: then it still holds those bytes (the chunk
// lists and content hash describe it). None when it changed since, cannot
// be read, or was analysed without a stamp.
[[nodiscard]] std::optional<ReadStamp> status_as_analysed(const upload_state::FileUploadState& file,
                                                          const std::filesystem::path& path);

// Whether a session file's chunk lists still describe the file at `path`:
// consistent lists, and status_as_analysed.
[[nodiscard]] bool analysis_is_current(const upload_state::FileUploadState& file, const std::filesystem::path& path);

}  // namespace quarvell::uploader
