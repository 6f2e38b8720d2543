#include "storage/chunk_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "core/read_file.h"
#include "core/text.h"
#include "storage/rolling_hash.h"

namespace quarvell::storage {

namespace {

// ---------------------------------------------------------------------------
// The hash, evaluated position by position without the window array: with
// H(i) the hash of the 48 bytes ending at i,
//   H(i) = H(i-1) * B + byte(i) - byte(i-48) * B^48   (mod M).
// Values are kept below 2^48 + 8 (partly reduced) and made exact only for
// the boundary test.

constexpr std::uint64_t kBaseReduced = kBase % kModulus;
constexpr std::uint64_t kPower48 = mul_mod(kPower, kBase);

// M - byte * B^48 mod M: what the byte leaving the window takes away.
constexpr std::array<std::uint64_t, 256> make_out_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t b = 0; b < 256; ++b) table[b] = (kModulus - mul_mod(b, kPower48)) % kModulus;
  return table;
}
constexpr std::array<std::uint64_t, 256> kOut = make_out_table();

// h < 2^48 + 8 in, and out; `add` < 2^48 + 256.
inline std::uint64_t step(std::uint64_t h, std::uint64_t add) {
  const Wide product = static_cast<Wide>(h) * kBaseReduced;
  const auto lo = static_cast<std::uint64_t>(product);
  const auto hi = static_cast<std::uint64_t>(product >> 64);
  // 2^48 = 1 (mod M): fold the product's 48-bit limbs, then the sum's.
  const std::uint64_t sum = (lo & kModulus) + ((lo >> 48) | (hi << 16)) + add;
  return (sum & kModulus) + (sum >> 48);
}

// The exact test on a partly reduced value: h is either the hash itself or
// the hash plus M (only for hashes 0..8, which never meet the mask); h = M
// is the hash 0.
inline bool meets_mask(std::uint64_t h) { return (h & kBoundaryMask) == kBoundaryMask && h != kModulus; }

// The hash of the 48 bytes before p (p[-48..-1]).
inline std::uint64_t warm_up(const std::uint8_t* p) {
  std::uint64_t h = 0;
  for (std::size_t k = kWindow; k > 0; --k) h = step(h, p[-static_cast<std::ptrdiff_t>(k)]);
  return h;
}

constexpr std::size_t kNone = SIZE_MAX;

// One lane over [p, p + n): the first boundary, or kNone.
std::size_t scan_lane(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = warm_up(p);
  for (std::size_t k = 0; k < n; ++k) {
    h = step(h, p[k] + kOut[p[k - kWindow]]);
    if (meets_mask(h)) [[unlikely]]
      return k;
  }
  return kNone;
}

// Positions tested per block: four lanes of 16 KiB, each warmed up on the
// 48 bytes before it (0.3 % extra work), run interleaved so that the four
// multiply chains overlap in the pipeline.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMinLanes = 4 * 1024;

std::size_t scan_block(const std::uint8_t* base, std::size_t n) {
  const std::size_t lane = n / 4;
  const std::uint8_t* p0 = base;
  const std::uint8_t* p1 = base + lane;
  const std::uint8_t* p2 = base + 2 * lane;
  const std::uint8_t* p3 = base + 3 * lane;
  std::uint64_t h0 = warm_up(p0);
  std::uint64_t h1 = warm_up(p1);
  std::uint64_t h2 = warm_up(p2);
  std::uint64_t h3 = warm_up(p3);
  std::array<std::size_t, 4> hit{kNone, kNone, kNone, kNone};
  for (std::size_t k = 0; k < lane; ++k) {
    h0 = step(h0, p0[k] + kOut[p0[k - kWindow]]);
    h1 = step(h1, p1[k] + kOut[p1[k - kWindow]]);
    h2 = step(h2, p2[k] + kOut[p2[k - kWindow]]);
    h3 = step(h3, p3[k] + kOut[p3[k - kWindow]]);
    const std::uint64_t any = (~h0 & kBoundaryMask) * (~h1 & kBoundaryMask) * (~h2 & kBoundaryMask) *
                              (~h3 & kBoundaryMask);
    if (any == 0) [[unlikely]] {
      if (hit[0] == kNone && meets_mask(h0)) hit[0] = k;
      if (hit[1] == kNone && meets_mask(h1)) hit[1] = lane + k;
      if (hit[2] == kNone && meets_mask(h2)) hit[2] = 2 * lane + k;
      if (hit[3] == kNone && meets_mask(h3)) hit[3] = 3 * lane + k;
    }
  }
  for (std::size_t k = 0; k < 3; ++k)
    if (hit[k] != kNone) return hit[k];
  if (hit[3] != kNone) return hit[3];
  // The last lane also takes the remainder of n / 4.
  for (std::size_t k = 4 * lane; k < n; ++k) {
    h3 = step(h3, base[k] + kOut[base[k - kWindow]]);
    if (meets_mask(h3)) return k;
  }
  return kNone;
}

// ---------------------------------------------------------------------------
// SHA-256 through OpenSSL's EVP interface (SHA extensions where the CPU has
// them).

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { restart(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void restart() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const std::uint8_t* p, std::size_t n) {
    if (n != 0) EVP_DigestUpdate(ctx_, p, n);
  }
  std::string finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &size);
    restart();
    return hex_text({digest.data(), size});
  }

 private:
  EVP_MD_CTX* ctx_;
};

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

// One read(2), repeated when a signal interrupts it.
std::expected<std::size_t, std::error_code> read_some(int fd, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Bytes read at a time from a large file: the boundary search and the
// digest see each step while it is still in the cache, and the bytes read
// past a cut, which move to the next chunk's buffer, stay few.
constexpr std::size_t kReadStep = 256U * 1024U;

// Appends up to `size` bytes read from `fd` to `into`; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_onto(int fd, std::string& into, std::size_t size) {
  std::expected<std::size_t, std::error_code> n = 0;
  const std::size_t had = into.size();
  into.resize_and_overwrite(had + size, [&](char* buffer, std::size_t) {
    n = read_some(fd, reinterpret_cast<std::uint8_t*>(buffer) + had, size);
    return had + (n ? *n : 0);
  });
  return n;
}

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

std::error_code cancelled() { return std::make_error_code(std::errc::operation_canceled); }

// Hands a finished chunk to the consumer, if any; false when it asks to stop.
bool hand_over(std::vector<ChunkInfo>& chunks, const ChunkConsumer* consumer, ChunkInfo info, std::string bytes) {
  chunks.push_back(info);
  return consumer == nullptr || (*consumer)(std::move(info), std::move(bytes));
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_small(int fd, const ChunkConsumer* consumer,
                                                                   const std::atomic<bool>* stop) {
  std::string bytes;
  bytes.reserve(kSmallFileLimit);
  for (;;) {
    if (stopped(stop)) return std::unexpected(cancelled());
    auto n = read_onto(fd, bytes, kSmallFileLimit);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  std::vector<ChunkInfo> chunks;
  ChunkInfo info{sha256_hex(bytes.data(), bytes.size()), 0, bytes.size()};
  if (!hand_over(chunks, consumer, std::move(info), std::move(bytes))) return std::unexpected(cancelled());
  return chunks;
}

// The large-file loop. Each chunk is read into a buffer of its own, which
// becomes the chunk's bytes when it is cut; the few bytes read past the cut
// start the next buffer. `chunk` holds the file bytes [start, start +
// chunk.size()); `pos` is the next index where a cut may be tested; the
// bytes before `fed` went to the digest.
std::expected<std::vector<ChunkInfo>, std::error_code> chunk_large(int fd, const ChunkConsumer* consumer,
                                                                   const std::atomic<bool>* stop) {
  std::vector<ChunkInfo> chunks;
  Sha256 sha;
  std::string chunk;
  chunk.reserve(kMaxChunk);
  std::uint64_t start = 0;
  std::size_t fed = 0;
  std::size_t pos = kMinChunk - 1;
  bool eof = false;
  const auto feed = [&](std::size_t to) {
    sha.update(reinterpret_cast<const std::uint8_t*>(chunk.data()) + fed, to - fed);
    fed = to;
  };
  for (;;) {
    if (pos < chunk.size()) {
      const std::size_t scan_to = std::min(kMaxChunk, chunk.size());
      const std::size_t hit = find_boundary(reinterpret_cast<const std::uint8_t*>(chunk.data()), pos, scan_to);
      std::size_t cut = 0;
      if (hit < scan_to) cut = hit + 1;
      else if (scan_to == kMaxChunk) cut = kMaxChunk;
      if (cut == 0) {
        feed(scan_to);
        pos = scan_to;
        continue;
      }
      feed(cut);
      std::string next;
      next.reserve(kMaxChunk);
      next.append(chunk, cut);
      chunk.resize(cut);
      ChunkInfo info{sha.finish_hex(), start, cut};
      if (!hand_over(chunks, consumer, std::move(info), std::move(chunk))) return std::unexpected(cancelled());
      chunk = std::move(next);
      start += cut;
      fed = 0;
      pos = kMinChunk - 1;
      continue;
    }
    if (eof) {
      if (chunk.empty()) return chunks;
      feed(chunk.size());
      ChunkInfo info{sha.finish_hex(), start, chunk.size()};
      if (!hand_over(chunks, consumer, std::move(info), std::move(chunk))) return std::unexpected(cancelled());
      return chunks;
    }
    if (stopped(stop)) return std::unexpected(cancelled());
    auto n = read_onto(fd, chunk, std::min(kReadStep, kMaxChunk - chunk.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof = true;
    // What lies before the first possible cut belongs to this chunk: into
    // the digest while it is in the cache.
    feed(std::min(pos, chunk.size()));
  }
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_open_file(const std::filesystem::path& path,
                                                                       const ChunkConsumer* consumer,
                                                                       const std::atomic<bool>* stop) {
  // Only regular files: a named pipe would hold the open, and the reads,
  // beyond any stop request.
  struct stat info {};
  const auto opened = open_regular_file(path, info);
  if (!opened) return std::unexpected(opened.error());
  FileHandle file(*opened);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return std::vector<ChunkInfo>{};
  if (size <= kSmallFileLimit) return chunk_small(file.get(), consumer, stop);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return chunk_large(file.get(), consumer, stop);
}

}  // namespace

std::size_t find_boundary(const std::uint8_t* data, std::size_t from, std::size_t to) {
  while (from < to) {
    const std::size_t n = std::min(kBlock, to - from);
    const std::size_t found = n >= kMinLanes ? scan_block(data + from, n) : scan_lane(data + from, n);
    if (found != kNone) return from + found;
    from += n;
  }
  return to;
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(const std::filesystem::path& path,
                                                                  const std::atomic<bool>* stop) {
  return chunk_open_file(path, nullptr, stop);
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(const std::filesystem::path& path,
                                                                  const ChunkConsumer& consumer,
                                                                  const std::atomic<bool>* stop) {
  return chunk_open_file(path, &consumer, stop);
}

std::vector<ChunkInfo> chunk_bytes(const std::uint8_t* data, std::size_t size) {
  std::vector<ChunkInfo> chunks;
  if (size == 0) return chunks;
  if (size <= kSmallFileLimit) {
    chunks.push_back({sha256_hex(data, size), 0, size});
    return chunks;
  }
  std::size_t start = 0;
  while (start < size) {
    const std::size_t first = start + kMinChunk - 1;
    if (first >= size) {
      chunks.push_back({sha256_hex(data + start, size - start), start, size - start});
      break;
    }
    const std::size_t limit = std::min<std::size_t>(start + kMaxChunk, size);
    const std::size_t hit = find_boundary(data, first, limit);
    std::size_t cut = hit < limit ? hit + 1 : limit;
    chunks.push_back({sha256_hex(data + start, cut - start), start, cut - start});
    start = cut;
  }
  return chunks;
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category())
    return error.message();
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string sha256_hex(const void* data, std::size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return hex_text({digest.data(), length});
}

}  // namespace quarvell::storage
