/*
 * Decodes a zstd stream piece by piece and holds the total output under a cap. Pieces go to feed
 * in order, which hands each decoded block to a callback and stops at the first failure; finish is
 * asked after the last piece. Failures are returned as text, and none means success. The decoder's
 * byte count and its open-frame flag carry over from one feed to the next.
 */
#include "api/zstd_decode.h"

#include <zstd.h>

#include <vector>

namespace quarvell::api {

namespace {

// Both texts are the storage error's display form; the content downloads
// wrap that form once more in their own "Decompression failed: ".
std::string bomb_text(std::uint64_t cap) {
  return "Decompression failed: decompressed output exceeds " + std::to_string(cap) + " byte limit (possible decompression bomb)";
}

std::string zstd_text(std::size_t code) { return std::string("Decompression failed: ") + ZSTD_getErrorName(code); }

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

bool is_zstd_reply(const HeaderList& headers) {
  const auto value = find_header(headers, "X-Content-Encoding");
  return value && visible_ascii(*value) && *value == "zstd";
}

struct ZstdStreamDecoder::State {
  ZSTD_DStream* stream = ZSTD_createDStream();
  // ZSTD_DStreamOutSize is large enough for one full decoded block. The buffer is reused, so a
  // view given to the callback is valid only during that call.
  std::vector<char> out = std::vector<char>(ZSTD_DStreamOutSize());
  ~State() { ZSTD_freeDStream(stream); }
};

ZstdStreamDecoder::ZstdStreamDecoder(std::uint64_t cap) : state_(std::make_unique<State>()), cap_(cap) {
  ZSTD_initDStream(state_->stream);
}

// Defined here because unique_ptr needs the complete State to delete it.
ZstdStreamDecoder::~ZstdStreamDecoder() = default;

std::optional<std::string> ZstdStreamDecoder::feed(std::string_view input, const Output& out) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{state_->out.data(), state_->out.size(), 0};
    const std::size_t code = ZSTD_decompressStream(state_->stream, &buffer, &in);
    if (ZSTD_isError(code)) return zstd_text(code);
    // Zero means that a frame is fully decoded and flushed; other values only hint at the next
    // input size.
    frame_open_ = code != 0;
    if (buffer.pos > 0) {
      // Tested before the callback runs, so no byte past the cap is handed out. Output of exactly
      // the cap passes.
      if (produced_ + buffer.pos > cap_) return bomb_text(cap_);
      produced_ += buffer.pos;
      if (auto failure = out(std::string_view(state_->out.data(), buffer.pos))) return failure;
    }
  }
  // Output may still be buffered inside the decoder with no input left.
  for (;;) {
    ZSTD_outBuffer buffer{state_->out.data(), state_->out.size(), 0};
    ZSTD_inBuffer none{nullptr, 0, 0};
    const std::size_t code = ZSTD_decompressStream(state_->stream, &buffer, &none);
    if (ZSTD_isError(code)) return zstd_text(code);
    // Must come before the flag is set: after a finished frame, a call without input returns a
    // nonzero hint for the next one, which would mark the frame open again.
    if (buffer.pos == 0) break;
    frame_open_ = code != 0;
    if (produced_ + buffer.pos > cap_) return bomb_text(cap_);
    produced_ += buffer.pos;
    if (auto failure = out(std::string_view(state_->out.data(), buffer.pos))) return failure;
  }
  return std::nullopt;
}

std::optional<std::string> ZstdStreamDecoder::finish() {
  if (frame_open_) return std::string("Decompression failed: incomplete zstd frame");
  return std::nullopt;
}

}  // namespace quarvell::api
