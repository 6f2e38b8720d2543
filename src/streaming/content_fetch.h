// One content request of a file, its reply body streamed into a sink of
// the caller's: a temporary file of the incoming area, or a bounded preview
// in memory.
//
//   auto file = std::make_shared<IncomingFile>(area->temporary_for(0));
//   auto end = fetch_content(client, "7", "Content/A.uasset", 3, file, cancel);
//   if (!end) switch (end.error().kind) { ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/zstd_decode.h"
#include "core/error.h"

namespace quarvell::streaming {

// Room left above a listed size for the bytes of a zstd reply: zstd makes
// content that does not compress larger by less than 0.4% plus a few hundred
// bytes per frame; 1/64 and 64 KiB leave room for a server that cuts a file
// into many frames, and still hold a hostile reply near the file's size.
inline constexpr std::uint64_t kTransferMarginBytes = 64U * 1024U;
inline constexpr std::uint64_t kTransferMarginShare = 64;  // the size over this

// The most reply bytes that can carry content of `size` bytes.
constexpr std::uint64_t transfer_bound(std::uint64_t size) {
  return size + size / kTransferMarginShare + kTransferMarginBytes;
}

// What a reply may bring into a file: the decoded content is never larger
// than the size the server listed for it (it is that size exactly), and the
// reply's bytes, compressed or not, never more than `transfer_bound` of it.
// Unlisted, the reply's head sets the bound (IncomingFile::begin): its
// declared length bounds its bytes (and the content, unless it is zstd);
// nothing unlisted goes beyond the decoder's own cap on zstd content.
struct ContentBound {
  enum class From : std::uint8_t { Unlisted, Listed, Declared };
  std::uint64_t content = UINT64_MAX;
  std::uint64_t transfer = UINT64_MAX;
  From from = From::Unlisted;
  static ContentBound listed(std::uint64_t size) { return {size, transfer_bound(size), From::Listed}; }
};

// A sink that can tell what broke: the content (a bad zstd frame, more than
// its bound) or the local side (the disk).
class ContentSink : public api::BodySink {
 public:
  [[nodiscard]] virtual const std::optional<std::string>& decode_failure() const = 0;
  [[nodiscard]] virtual const std::optional<std::string>& disk_failure() const = 0;
  // The reply went beyond its ContentBound, or its content fell short of a
  // listed size: the whole text.
  [[nodiscard]] virtual const std::optional<std::string>& oversize_failure() const {
    static const std::optional<std::string> none;
    return none;
  }
  // Runs on the thread that asked for the content while the transfer runs,
  // and returns once `transfer_ended()` is true and nothing is left to do:
  // a sink that decodes and writes off the HTTP engine's thread does that
  // work here. The failures above are final once it returns.
  virtual void consume(const std::function<bool()>& transfer_ended) { (void)transfer_ended; }
};

struct FetchFailure {
  enum class Kind : std::uint8_t {
    Cancelled,  // the cancel flag stopped the transfer
    Disk,       // the sink could not store the content: `disk_text`
    Fetch,      // transport, status, body or decoding: `error`
  };
  Kind kind = Kind::Fetch;
  AppError error;
  std::string disk_text;
};

// GET the content of `path` (at `revision`, else the latest), asking for
// zstd. A reply that is not 2xx gives, for a named revision, the client's
// usual status error; for the latest content, the server's `error` text or
// "HTTP <status>: <body>" as ServerError. Undecodable content gives
// ServerError "Decompression failed: <decoder text>", content beyond the
// sink's bound ServerError with the sink's text. Content transfers have no
// whole-request time limit, only the endpoint's stall limit.
std::expected<void, FetchFailure> fetch_content(const api::ApiClient& client, std::string_view repo,
                                                std::string_view path, std::optional<std::int32_t> revision,
                                                std::shared_ptr<ContentSink> sink,
                                                std::shared_ptr<const std::atomic<bool>> cancel = {});

// The first `keep` bytes of a content and its decoded size; the rest is
// counted and dropped, so memory stays bounded by `keep`. The read stops
// once the content is longer than `keep` (or its reply longer than
// `transfer_bound(keep)`): `cut` is set and `size` is then what was counted
// so far, more than `keep` but not the whole, so that an endless reply ends.
struct ContentPreview {
  std::string head;
  std::uint64_t size = 0;
  bool cut = false;
};
// A set `cancel` stops it: OperationCancelled "Download cancelled".
Result<ContentPreview> fetch_content_preview(const api::ApiClient& client, std::string_view repo,
                                             std::string_view path, std::int32_t revision, std::size_t keep,
                                             std::shared_ptr<const std::atomic<bool>> cancel = {});

}  // namespace quarvell::streaming
