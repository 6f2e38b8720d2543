// zstd for chunk content: every chunk goes to the server compressed, and
// file content may come back compressed. Both work on whole buffers (a
// chunk is at most 4 MiB) and produce or read standard zstd frames.
//
//   auto frame = compress_bytes(chunk, 3);          // StorageError on failure
//   auto plain = decompress_bytes(reply.body);      // refuses more than 4 GiB of output
//   error_text(frame.error())  // "Invalid compression level: 0 (must be 1-22)"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarvell::storage {

inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 22;
// The most output a frame may decode to; more is taken for a hostile frame.
inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{4} << 30;

struct StorageError {
  enum class Kind : std::uint8_t { Compression, Decompression, InvalidLevel };
  Kind kind = Kind::Compression;
  std::string detail;  // Compression, Decompression
  int level = 0;       // InvalidLevel
  bool operator==(const StorageError&) const = default;
};

// "Compression failed: {}", "Decompression failed: {}",
// "Invalid compression level: {} (must be 1-22)".
std::string error_text(const StorageError& error);

// One zstd frame of the bytes at `level` (1..22; anything else is refused
// before libzstd is touched). An empty input gives a valid empty frame.
[[nodiscard]] std::expected<std::string, StorageError> compress_bytes(std::string_view bytes, int level);

// The bytes of the frame(s); `cap` bounds the output (exactly `cap` bytes
// are accepted). Corrupt, truncated or non-zstd input is refused.
[[nodiscard]] std::expected<std::string, StorageError> decompress_bytes(std::string_view frame,
                                                                      std::uint64_t cap = kMaxDecompressedBytes);

}  // namespace quarvell::storage
