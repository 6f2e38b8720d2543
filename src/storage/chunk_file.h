// Content-defined chunking of one file: the cut points depend on the bytes
// around them, not on their position, so an edit in one place of a large
// file changes only the chunks near it and the server, which stores chunks
// by SHA-256 digest, already holds all the others.
//
// The rule (the server deduplicates across clients, so it is fixed):
//   - an empty file has no chunk; a file of at most 256 KiB is one chunk;
//   - otherwise a chunk ends after the byte at which it holds at least
//     256 KiB and the rolling hash of its last 48 bytes has its low 20 bits
//     all set, or when it reaches 4 MiB; the last chunk may be shorter.
//   The rolling hash starts afresh (zero window) at every cut; since no cut
//   is tested before 256 KiB, a test only ever sees the chunk's own bytes.
//
//   auto chunks = chunk_file(root / "Content/Map.umap");
//   if (!chunks) log("Failed to chunk {}: {}", path, io_error_text(chunks.error()));
//
// Speed: the hash is evaluated only where a cut may fall (from 48 bytes
// before the minimum on) and over independent lanes at a time (32 in four
// AVX-512 vectors, or eight in two AVX2 vectors, where the processor has
// them, else four scalar ones); SHA-256
// is OpenSSL's. A large file is read in steps of 256 KiB into a buffer per
// chunk, each step searched and hashed while it is in the cache; the
// buffer becomes the chunk's bytes, so that a caller can send them without
// reading the file again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace quarvell::storage {

inline constexpr std::uint64_t kSmallFileLimit = 262'144;
inline constexpr std::uint64_t kMinChunk = 262'144;
inline constexpr std::uint64_t kMaxChunk = 4'194'304;

struct ChunkInfo {
  std::string hash;  // SHA-256, 64 lower-case hex digits
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ChunkInfo&) const = default;
};

// Receives each chunk as soon as it is cut, in file order, with the bytes
// that were hashed; returns false to stop the read (the call then ends with
// `std::errc::operation_canceled`).
using ChunkConsumer = std::function<bool(ChunkInfo info, std::string bytes)>;

// Buffers for the bytes of a large file's chunks, handed back by the
// consumer once it is done with them and handed out again for later chunks:
// a buffer used before is already mapped, so a read into it does not fault
// in and zero fresh pages for every chunk. Keeps at most `keep` of them;
// safe to share between threads.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(std::size_t keep) : keep_(keep) {}
  // An empty buffer with room for a maximal chunk.
  [[nodiscard]] std::string take();
  // Kept for a later take when it has that room and fewer than `keep` wait.
  void give(std::string bytes);

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
  std::size_t keep_;
};

// Room that a caller lends a file's read for what a boundary search split
// over threads holds at once beyond a chunk buffer per thread: its window
// of the file and the chunks cut from the window before they are handed
// on. Asked before the first read, never waited for; given back at the end.
class HeldBytes {
 public:
  // Whether `n` more bytes may be held now; when true they count until
  // `give`.
  virtual bool try_take(std::size_t n) = 0;
  virtual void give(std::size_t n) = 0;

 protected:
  ~HeldBytes() = default;
};

// The file's chunks in file order, contiguous, covering every byte read; or
// the I/O error of opening, inspecting or reading it (no partial list).
// Anything but a regular file is refused (`not_a_regular_file`) without
// being read.
// Blocking. When `stop` becomes true the call ends at its next read with
// `std::errc::operation_canceled`.
[[nodiscard]] std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(
    const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// The same, handing every chunk with its bytes to `consumer` as it is cut
// (an error after some chunks were handed over still returns no list);
// the bytes of a large file's chunks are read into buffers from `buffers`
// when given. With `threads` > 1 a large file is read 4 MiB per thread at a
// time, its boundary search split over that many threads and its chunks
// hashed on them, with the same cuts. With `room`, the split holds no more
// than `room` lends: it runs on as many of `threads` as fit, and the file
// is read on the calling thread alone when not even two do.
[[nodiscard]] std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(
    const std::filesystem::path& path, const ChunkConsumer& consumer, const std::atomic<bool>* stop = nullptr,
    ChunkBuffers* buffers = nullptr, unsigned threads = 1, HeldBytes* room = nullptr);

// The same rule over bytes in memory (a buffer of at most 256 KiB is one
// chunk, as a file is).
[[nodiscard]] std::vector<ChunkInfo> chunk_bytes(const std::uint8_t* data, std::size_t size);

// The same chunks, the bytes taken `region` at a time and each region's
// boundary search split over `threads` threads (the hash at a position
// depends only on the 48 bytes ending there, so each part starts 48 bytes
// early), the candidates joined in order into the serial cuts.
[[nodiscard]] std::vector<ChunkInfo> chunk_bytes(const std::uint8_t* data, std::size_t size, unsigned threads,
                                                 std::size_t region);

// The first position i in [from, to) where the hash of the 48 bytes ending
// at i has the boundary bits set; `to` when there is none. Needs
// data[from - 48 .. to) readable (from >= 48).
[[nodiscard]] std::size_t find_boundary(const std::uint8_t* data, std::size_t from, std::size_t to);

// The search runs on AVX-512 with its 52-bit multiply-add where the
// processor has them, else on AVX2, else on the portable path (chosen at
// run time); all give the same positions.
enum class SearchPath : std::uint8_t { Portable, Avx2, Avx512Ifma };
[[nodiscard]] bool search_path_available(SearchPath path);
[[nodiscard]] std::size_t find_boundary(const std::uint8_t* data, std::size_t from, std::size_t to, SearchPath path);

// An I/O error as the uploader shows it: "No such file or directory (os error 2)";
// an error of this program's own (a file that is no regular file) as its text alone.
[[nodiscard]] std::string io_error_text(const std::error_code& error);

// 64 lower-case hex digits of a SHA-256 digest of the bytes.
[[nodiscard]] std::string sha256_hex(const void* data, std::size_t size);

}  // namespace quarvell::storage
