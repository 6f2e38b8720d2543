#include "storage/compression.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace quarvell::storage {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

StorageError compression(std::size_t code) {
  return {StorageError::Kind::Compression, ZSTD_getErrorName(code), 0};
}
StorageError decompression(std::string text) { return {StorageError::Kind::Decompression, std::move(text), 0}; }

}  // namespace

std::string error_text(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::Compression: return "Compression failed: " + error.detail;
    case StorageError::Kind::Decompression: return "Decompression failed: " + error.detail;
    case StorageError::Kind::InvalidLevel:
      return "Invalid compression level: " + std::to_string(error.level) + " (must be 1-22)";
  }
  return {};
}

std::expected<std::string, StorageError> compress_bytes(std::string_view bytes, int level) {
  if (level < kMinLevel || level > kMaxLevel) return std::unexpected(StorageError{StorageError::Kind::InvalidLevel, {}, level});
  // One context per thread, reset for every call: its tables are allocated
  // and faulted in once rather than for every chunk of a check-in.
  thread_local const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  ZSTD_CCtx* ctx = context.get();
  if (ctx == nullptr) throw std::bad_alloc();
  std::size_t code = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(code)) return std::unexpected(compression(code));
  code = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(code)) return std::unexpected(compression(code));
  // In one call into a buffer of the worst-case size: the frame carries the
  // content size and stays a standard one, and nothing is copied after.
  std::string out;
  out.resize_and_overwrite(ZSTD_compressBound(bytes.size()), [&](char* buffer, std::size_t size) {
    code = ZSTD_compress2(ctx, buffer, size, bytes.data(), bytes.size());
    return ZSTD_isError(code) ? std::size_t{0} : code;
  });
  if (ZSTD_isError(code)) return std::unexpected(compression(code));
  return out;
}

std::expected<std::string, StorageError> decompress_bytes(std::string_view frame, std::uint64_t cap) {
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0);
  std::string out;
  if (const unsigned long long announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
      announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced <= cap)
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(announced, 64ULL << 20)));
  const std::size_t in_size = ZSTD_DStreamInSize();  // 131,075 bytes
  std::vector<char> piece_buffer(ZSTD_DStreamOutSize());
  std::size_t last = 0;
  for (std::size_t offset = 0; offset < frame.size();) {
    const std::size_t take = std::min(in_size, frame.size() - offset);
    ZSTD_inBuffer in{frame.data() + offset, take, 0};
    bool full = false;
    // A full output piece means the decoder may hold more, even with its
    // input used up, unless the frame just ended (0).
    do {
      ZSTD_outBuffer piece{piece_buffer.data(), piece_buffer.size(), 0};
      last = ZSTD_decompressStream(ctx.get(), &piece, &in);
      if (ZSTD_isError(last)) return std::unexpected(decompression(ZSTD_getErrorName(last)));
      if (out.size() + piece.pos > cap)
        return std::unexpected(decompression("decompressed output exceeds " + std::to_string(cap) +
                                             " byte limit (possible decompression bomb)"));
      out.append(piece_buffer.data(), piece.pos);
      full = piece.pos == piece.size;
    } while (in.pos < in.size || (full && last != 0));
    offset += take;
  }
  if (last != 0) return std::unexpected(decompression("incomplete zstd frame"));
  return out;
}

}  // namespace quarvell::storage
