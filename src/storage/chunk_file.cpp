#include "storage/chunk_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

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
// The same search with AVX2: eight lanes of a block in two vectors of four
// 64-bit values. AVX2 multiplies only 32 by 32 bits, so each product with a
// 48-bit constant is taken in 24-bit halves and folded with 2^48 = 1 (mod M):
//   h * B = ll + (lh + hl) * 2^24 + hh * 2^48
//         = ll + ((mid mod 2^24) << 24) + (mid >> 24) + hh   (mod M).
// The bytes come eight at a time per lane; a hit in a group of eight steps
// (rare: about one per MiB) is found again by the scalar step, which gives
// the exact position.

#if defined(__x86_64__) || defined(__i386__)
#define QUARVELL_HAS_AVX2_PATH 1

constexpr std::uint64_t kLow24 = (std::uint64_t{1} << 24) - 1;
constexpr std::uint64_t kOutBias = kModulus << 8;  // above any byte * B^48, a multiple of M

struct VectorConstants {
  __m256i low24, base_lo, base_hi, power_lo, power_hi, modulus, bias, mask, byte;
};

__attribute__((target("avx2"))) inline __m256i vector_step(__m256i h, __m256i in, __m256i out,
                                                            const VectorConstants& c) {
  // The byte entering, less the one leaving times B^48, plus a multiple of M.
  const __m256i out_product = _mm256_add_epi64(_mm256_mul_epu32(out, c.power_lo),
                                               _mm256_slli_epi64(_mm256_mul_epu32(out, c.power_hi), 24));
  const __m256i add = _mm256_add_epi64(_mm256_sub_epi64(c.bias, out_product), in);
  const __m256i h_lo = _mm256_and_si256(h, c.low24);
  const __m256i h_hi = _mm256_srli_epi64(h, 24);
  const __m256i ll = _mm256_mul_epu32(h_lo, c.base_lo);
  const __m256i mid = _mm256_add_epi64(_mm256_mul_epu32(h_lo, c.base_hi), _mm256_mul_epu32(h_hi, c.base_lo));
  const __m256i hh = _mm256_mul_epu32(h_hi, c.base_hi);
  __m256i sum = _mm256_add_epi64(ll, _mm256_slli_epi64(_mm256_and_si256(mid, c.low24), 24));
  sum = _mm256_add_epi64(sum, _mm256_srli_epi64(mid, 24));
  sum = _mm256_add_epi64(sum, _mm256_add_epi64(hh, add));
  return _mm256_add_epi64(_mm256_and_si256(sum, c.modulus), _mm256_srli_epi64(sum, 48));
}

// The first hit of the lane at `p` among positions [k, k + 8), or kNone.
std::size_t lane_hit_in_group(const std::uint8_t* p, std::size_t k) {
  std::uint64_t h = warm_up(p + k);
  for (std::size_t s = 0; s < 8; ++s) {
    h = step(h, p[k + s] + kOut[p[k + s - kWindow]]);
    if (meets_mask(h)) return k + s;
  }
  return kNone;
}

constexpr std::size_t kVectorLanes = 8;

__attribute__((target("avx2"))) std::size_t scan_block_avx2(const std::uint8_t* base, std::size_t n) {
  const std::size_t lane = (n / kVectorLanes) & ~std::size_t{7};
  std::array<const std::uint8_t*, kVectorLanes> p{};
  std::array<std::uint64_t, kVectorLanes> start{};
  for (std::size_t j = 0; j < kVectorLanes; ++j) {
    p[j] = base + j * lane;
    start[j] = warm_up(p[j]);
  }
  const VectorConstants c{_mm256_set1_epi64x(static_cast<long long>(kLow24)),
                          _mm256_set1_epi64x(static_cast<long long>(kBaseReduced & kLow24)),
                          _mm256_set1_epi64x(static_cast<long long>(kBaseReduced >> 24)),
                          _mm256_set1_epi64x(static_cast<long long>(kPower48 & kLow24)),
                          _mm256_set1_epi64x(static_cast<long long>(kPower48 >> 24)),
                          _mm256_set1_epi64x(static_cast<long long>(kModulus)),
                          _mm256_set1_epi64x(static_cast<long long>(kOutBias)),
                          _mm256_set1_epi64x(static_cast<long long>(kBoundaryMask)),
                          _mm256_set1_epi64x(0xFF)};
  __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start.data()));
  __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start.data() + 4));
  std::array<std::size_t, kVectorLanes> hit{};
  hit.fill(kNone);
  const auto load8 = [](const std::uint8_t* at) {
    std::uint64_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return static_cast<long long>(v);
  };
  for (std::size_t k = 0; k < lane; k += 8) {
    __m256i in0 = _mm256_set_epi64x(load8(p[3] + k), load8(p[2] + k), load8(p[1] + k), load8(p[0] + k));
    __m256i in1 = _mm256_set_epi64x(load8(p[7] + k), load8(p[6] + k), load8(p[5] + k), load8(p[4] + k));
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(kWindow);
    __m256i out0 = _mm256_set_epi64x(load8(p[3] + back), load8(p[2] + back), load8(p[1] + back), load8(p[0] + back));
    __m256i out1 = _mm256_set_epi64x(load8(p[7] + back), load8(p[6] + back), load8(p[5] + back), load8(p[4] + back));
    __m256i seen0 = _mm256_setzero_si256();
    __m256i seen1 = _mm256_setzero_si256();
    for (int s = 0; s < 8; ++s) {
      h0 = vector_step(h0, _mm256_and_si256(in0, c.byte), _mm256_and_si256(out0, c.byte), c);
      h1 = vector_step(h1, _mm256_and_si256(in1, c.byte), _mm256_and_si256(out1, c.byte), c);
      in0 = _mm256_srli_epi64(in0, 8);
      in1 = _mm256_srli_epi64(in1, 8);
      out0 = _mm256_srli_epi64(out0, 8);
      out1 = _mm256_srli_epi64(out1, 8);
      seen0 = _mm256_or_si256(seen0, _mm256_cmpeq_epi64(_mm256_and_si256(h0, c.mask), c.mask));
      seen1 = _mm256_or_si256(seen1, _mm256_cmpeq_epi64(_mm256_and_si256(h1, c.mask), c.mask));
    }
    const int flagged = _mm256_movemask_pd(_mm256_castsi256_pd(seen0)) |
                        (_mm256_movemask_pd(_mm256_castsi256_pd(seen1)) << 4);
    if (flagged != 0) [[unlikely]] {
      for (std::size_t j = 0; j < kVectorLanes; ++j)
        if ((flagged & (1 << j)) != 0 && hit[j] == kNone) {
          const std::size_t at = lane_hit_in_group(p[j], k);
          if (at != kNone) hit[j] = j * lane + at;
        }
    }
  }
  for (std::size_t found : hit)
    if (found != kNone) return found;
  // The rest of the block, after the lanes.
  const std::size_t rest = kVectorLanes * lane;
  if (rest >= n) return kNone;
  const std::size_t found = scan_lane(base + rest, n - rest);
  return found == kNone ? kNone : rest + found;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

// ---------------------------------------------------------------------------
// The same search with AVX-512 and its 52-bit multiply-add (IFMA): 32 lanes
// of a block in four vectors of eight. One pair of IFMA instructions gives
// the 100-bit product h * B as its low 52 bits and the bits above; with
// 2^48 = 1 and so 2^52 = 16 (mod M):
//   h * B + add = (lo mod 2^48) + (lo >> 48) + 16 * hi   (mod M),
// where lo = add + (h * B mod 2^52) takes the byte terms along. The byte
// leaving the window is below 2^8, so its product with B^48 fits 64 bits
// and one exact 64-bit multiply gives it. Each lane is warmed up by the
// same vector steps over the 48 bytes before it, from a zero hash with no
// byte leaving, which is what the scalar warm-up computes.

constexpr std::size_t kWideVectors = 4;
constexpr std::size_t kWideLanes = 8 * kWideVectors;
// Lanes shorter than this are not worth their warm-up: such a block goes
// to the narrower paths.
constexpr std::size_t kWideMinLane = 64;

struct WideConstants {
  __m512i base, power, modulus, bias, mask, zero;
  __m512i pick[8];  // byte s of each 64-bit lane, zero-extended
};

__attribute__((target("avx512f,avx512ifma,avx512dq,avx512bw"))) inline __m512i wide_step(
    __m512i h, __m512i in, __m512i out, const WideConstants& c) {
  const __m512i add = _mm512_add_epi64(_mm512_sub_epi64(c.bias, _mm512_mullo_epi64(out, c.power)), in);
  const __m512i lo = _mm512_madd52lo_epu64(add, h, c.base);
  const __m512i hi = _mm512_madd52hi_epu64(c.zero, h, c.base);
  // The shifts are written in their zero-masking form with every lane kept:
  // the same instruction, but g++ 12 reports the plain form's deliberately
  // undefined pass-through operand as used uninitialized in optimised builds.
  constexpr __mmask8 kAll = 0xFF;
  const __m512i sum =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_and_si512(lo, c.modulus), _mm512_maskz_srli_epi64(kAll, lo, 48)),
                       _mm512_maskz_slli_epi64(kAll, hi, 4));
  return _mm512_add_epi64(_mm512_and_si512(sum, c.modulus), _mm512_maskz_srli_epi64(kAll, sum, 48));
}

__attribute__((target("avx512f,avx512ifma,avx512dq,avx512bw"))) std::size_t scan_block_wide(const std::uint8_t* base,
                                                                                             std::size_t n) {
  const std::size_t lane = (n / kWideLanes) & ~std::size_t{7};
  WideConstants c{};
  c.base = _mm512_set1_epi64(static_cast<long long>(kBaseReduced));
  c.power = _mm512_set1_epi64(static_cast<long long>(kPower48));
  c.modulus = _mm512_set1_epi64(static_cast<long long>(kModulus));
  c.bias = _mm512_set1_epi64(static_cast<long long>(kOutBias));
  c.mask = _mm512_set1_epi64(static_cast<long long>(kBoundaryMask));
  c.zero = _mm512_setzero_si512();
  for (int s = 0; s < 8; ++s) {
    // Shuffle control per 128-bit part: byte s of each 64-bit half, then
    // seven zeroing indexes (high bit set).
    std::array<std::uint8_t, 64> control{};
    control.fill(0x80);
    for (int q = 0; q < 8; ++q) control[static_cast<std::size_t>(q * 8)] = static_cast<std::uint8_t>((q % 2) * 8 + s);
    c.pick[static_cast<std::size_t>(s)] = _mm512_loadu_si512(control.data());
  }
  // Lane v * 8 + j starts at base + (v * 8 + j) * lane.
  __m512i index[kWideVectors];
  for (std::size_t v = 0; v < kWideVectors; ++v) {
    std::array<long long, 8> at{};
    for (std::size_t j = 0; j < 8; ++j) at[j] = static_cast<long long>((v * 8 + j) * lane);
    index[v] = _mm512_loadu_si512(at.data());
  }
  // Eight bytes of every lane of vector v, from `at` on.
#define QUARVELL_GATHER(v, at) \
  _mm512_mask_i64gather_epi64(c.zero, 0xFF, index[v], reinterpret_cast<const long long*>(at), 1)
  __m512i h[kWideVectors];
  for (auto& x : h) x = c.zero;
  for (std::ptrdiff_t k = -static_cast<std::ptrdiff_t>(kWindow); k < 0; k += 8) {
    for (std::size_t v = 0; v < kWideVectors; ++v) {
      const __m512i in = QUARVELL_GATHER(v, base + k);
      for (std::size_t s = 0; s < 8; ++s) h[v] = wide_step(h[v], _mm512_shuffle_epi8(in, c.pick[s]), c.zero, c);
    }
  }
  std::array<std::size_t, kWideLanes> hit{};
  hit.fill(kNone);
  for (std::size_t k = 0; k < lane; k += 8) {
    __m512i in[kWideVectors];
    __m512i out[kWideVectors];
    for (std::size_t v = 0; v < kWideVectors; ++v) {
      in[v] = QUARVELL_GATHER(v, base + k);
      out[v] = QUARVELL_GATHER(v, base + k - kWindow);
    }
    std::array<__mmask8, kWideVectors> seen{};
    for (std::size_t s = 0; s < 8; ++s) {
      for (std::size_t v = 0; v < kWideVectors; ++v) {
        h[v] = wide_step(h[v], _mm512_shuffle_epi8(in[v], c.pick[s]), _mm512_shuffle_epi8(out[v], c.pick[s]), c);
        seen[v] |= _mm512_cmpeq_epi64_mask(_mm512_and_si512(h[v], c.mask), c.mask);
      }
    }
    if ((seen[0] | seen[1] | seen[2] | seen[3]) != 0) [[unlikely]] {
      for (std::size_t v = 0; v < kWideVectors; ++v)
        for (std::size_t j = 0; j < 8; ++j) {
          const std::size_t l = v * 8 + j;
          if ((seen[v] & (1U << j)) == 0 || hit[l] != kNone) continue;
          const std::size_t at = lane_hit_in_group(base + l * lane, k);
          if (at != kNone) hit[l] = l * lane + at;
        }
    }
  }
#undef QUARVELL_GATHER
  for (std::size_t found : hit)
    if (found != kNone) return found;
  const std::size_t rest = kWideLanes * lane;
  if (rest >= n) return kNone;
  const std::size_t found = scan_lane(base + rest, n - rest);
  return found == kNone ? kNone : rest + found;
}

bool cpu_has_wide() {
  static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512ifma") != 0 &&
                          __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return has;
}
#else
bool cpu_has_avx2() { return false; }
bool cpu_has_wide() { return false; }
#endif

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
std::string new_buffer(ChunkBuffers* buffers) {
  if (buffers != nullptr) return buffers->take();
  std::string bytes;
  bytes.reserve(kMaxChunk);
  return bytes;
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_large(int fd, const ChunkConsumer* consumer,
                                                                   const std::atomic<bool>* stop,
                                                                   ChunkBuffers* buffers) {
  std::vector<ChunkInfo> chunks;
  Sha256 sha;
  std::string chunk = new_buffer(buffers);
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
      std::string next = new_buffer(buffers);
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
      if (chunk.empty()) {
        if (buffers != nullptr) buffers->give(std::move(chunk));
        return chunks;
      }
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

// ---------------------------------------------------------------------------
// The search of one large file spread over threads. A position's test
// depends only on the 48 bytes ending there, so the candidates (every
// position whose window meets the mask) of a range can be found in parts at
// once, each part starting its hash 48 bytes early; they are then joined in
// order into the serial cuts: from a chunk's start, the first candidate at
// or after the minimum, else the maximum. The bytes come a region at a
// time; those of the chunk not yet cut (with the 48 before it) stay for the
// next region, as do their candidates.

// Bytes a thread searches per region of a file.
constexpr std::size_t kRegionPerThread = 4U * 1024U * 1024U;

// Candidates a part keeps: past them (a run of bytes that meets the mask
// almost everywhere) the join searches the part's rest itself.
constexpr std::size_t kMostCandidates = 4096;

// The candidates of [from, to): all of them below `known_to`; beyond it
// the bytes are searched when a chunk needs them.
struct Part {
  std::uint64_t from = 0, to = 0, known_to = 0;
  std::vector<std::uint64_t> candidates;
};

// Bytes in pages mapped for them alone and unmapped when they go: a block
// of many MiB freed through the allocator raises the size from which it
// maps blocks itself, and with it the freed memory that each thread of the
// process keeps, for the rest of the run.
class MappedBytes {
 public:
  explicit MappedBytes(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~MappedBytes() { ::munmap(data_, capacity_); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Lets `write` (given the start) fill up to `room` bytes past the end;
  // it returns the new size.
  template <class F>
  void extend(std::size_t room, F write) {
    if (room > capacity_ - size_) throw std::length_error("window overflow");
    size_ = write(data_);
  }
  void erase_front(std::size_t n) {
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

 private:
  std::size_t capacity_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes of a file from `base` on, and where the current chunk starts.
struct Window {
  explicit Window(std::size_t capacity) : bytes(capacity) {}
  MappedBytes bytes;
  std::uint64_t base = 0;
  [[nodiscard]] std::uint64_t end() const { return base + bytes.size(); }
  [[nodiscard]] const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }
  [[nodiscard]] const std::uint8_t* at(std::uint64_t pos) const { return data() + (pos - base); }
  [[nodiscard]] std::size_t index(std::uint64_t pos) const { return static_cast<std::size_t>(pos - base); }
};

// Helper threads kept for one file: `run` hands out parts of a job to
// them and to the calling thread, each part to whoever is free first (a
// helper held up by the scheduler leaves its share to the others), and
// returns once every part ended.
class Team {
 public:
  explicit Team(unsigned helpers) {
    for (unsigned k = 0; k < helpers; ++k) threads_.emplace_back([this] { serve(); });
  }
  ~Team() {
    {
      std::scoped_lock lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  void run(std::size_t parts, const std::function<void(std::size_t)>& body) {
    {
      std::scoped_lock lock(mutex_);
      body_ = &body;
      parts_ = parts;
      next_ = 0;
      done_ = 0;
      failure_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_ == parts_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void work() {
    for (;;) {
      const std::function<void(std::size_t)>* body = nullptr;
      std::size_t k = 0;
      {
        std::scoped_lock lock(mutex_);
        if (next_ >= parts_) return;
        k = next_++;
        body = body_;
      }
      std::exception_ptr failure;
      try {
        (*body)(k);
      } catch (...) {
        failure = std::current_exception();
      }
      std::scoped_lock lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      if (++done_ == parts_) finished_.notify_all();
    }
  }
  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t parts_ = 0, next_ = 0, done_ = 0;
  std::uint64_t generation_ = 0;
  std::exception_ptr failure_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The candidates of [from, to) of the bytes at `data`, which hold the file
// from `base` on (and from 48 bytes before `from`).
Part search_part(const std::uint8_t* data, std::uint64_t base, std::uint64_t from, std::uint64_t to) {
  Part part{from, to, to, {}};
  // Right after a candidate the search looks a short way on its own first:
  // a block search ends only at its block's end, and candidates may come
  // in runs.
  std::uint64_t reach = to - from;
  for (std::uint64_t pos = from; pos < to;) {
    const std::uint64_t end = std::min(to, pos + reach);
    const std::uint64_t found =
        base + find_boundary(data, static_cast<std::size_t>(pos - base), static_cast<std::size_t>(end - base));
    if (found >= end) {
      pos = end;
      reach = to - from;
      continue;
    }
    part.candidates.push_back(found);
    pos = found + 1;
    reach = 1024;
    if (part.candidates.size() == kMostCandidates) {
      part.known_to = pos;
      break;
    }
  }
  return part;
}

// The first position in [from, limit) that meets the mask, else `limit`.
std::uint64_t first_candidate(const Window& w, const std::vector<Part>& parts, std::uint64_t from,
                              std::uint64_t limit) {
  for (const Part& part : parts) {
    if (part.to <= from) continue;
    if (part.from >= limit) break;
    const std::uint64_t lo = std::max(from, part.from);
    const std::uint64_t hi = std::min(limit, part.to);
    const auto c = std::lower_bound(part.candidates.begin(), part.candidates.end(), lo);
    if (c != part.candidates.end() && *c < hi) return *c;
    if (part.known_to < hi) {
      const std::size_t hit = find_boundary(w.data(), w.index(std::max(lo, part.known_to)), w.index(hi));
      if (w.base + hit < hi) return w.base + hit;
    }
  }
  return limit;
}

// Reads up to n bytes of the file (or the bytes) at `offset`, fewer only
// at its end.
using ReadAt = std::function<std::expected<std::size_t, std::error_code>(std::uint8_t*, std::size_t, std::uint64_t)>;

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_in_regions(const ReadAt& read_at, unsigned threads,
                                                                        std::size_t region,
                                                                        const ChunkConsumer* consumer,
                                                                        const std::atomic<bool>* stop,
                                                                        ChunkBuffers* buffers) {
  std::vector<ChunkInfo> chunks;
  // A region, the chunk not yet cut and the 48 bytes before it.
  Window w(region + kMaxChunk + kWindow);
  std::vector<Part> parts;
  std::uint64_t start = 0;  // of the chunk not yet cut
  bool eof = false;
  Team team(threads - 1);
  // Slices of a region, each read and searched by one thread while its
  // bytes are in that thread's cache: four per thread, so that a thread
  // the scheduler holds up delays little of the region, none shorter than
  // a few windows.
  const std::size_t slices = std::clamp<std::size_t>(region / (4 * kWindow), 1, 4 * std::size_t{threads});
  while (!eof) {
    if (stopped(stop)) return std::unexpected(cancelled());
    const std::uint64_t old_end = w.end();
    const auto slice_from = [&](std::size_t k) { return old_end + region * k / slices; };
    std::vector<std::size_t> got(slices, 0);
    std::vector<std::error_code> errors(slices);
    std::vector<Part> found(slices);
    std::uint64_t end = old_end;
    w.bytes.extend(region, [&](char* buffer) {
      auto* data = reinterpret_cast<std::uint8_t*>(buffer);
      team.run(slices, [&](std::size_t k) {
        const std::uint64_t a = slice_from(k);
        const std::uint64_t b = slice_from(k + 1);
        auto n = read_at(data + (a - w.base), static_cast<std::size_t>(b - a), a);
        if (!n) {
          errors[k] = n.error();
          return;
        }
        got[k] = *n;
        // A test needs the 48 bytes before it: the first slice has them
        // (kept from before, none before position 48, where no cut falls);
        // the others leave their first 48 positions to the join below.
        const std::uint64_t from = k == 0 ? std::max<std::uint64_t>(a, kWindow) : a + kWindow;
        if (from < a + got[k]) found[k] = search_part(data, w.base, from, a + got[k]);
      });
      for (std::size_t k = 0; k < slices; ++k) {
        if (errors[k]) break;
        end = slice_from(k) + got[k];
        if (end < slice_from(k + 1)) break;
      }
      return static_cast<std::size_t>(end - w.base);
    });
    for (std::size_t k = 0; k < slices; ++k) {
      if (errors[k] && slice_from(k) < end + 1) return std::unexpected(errors[k]);
      const std::uint64_t a = slice_from(k);
      if (a >= end) {
        eof = true;
        break;
      }
      if (k > 0) parts.push_back(search_part(w.data(), w.base, a, std::min(a + kWindow, end)));
      if (found[k].from < found[k].to && found[k].from < end) {
        Part& part = found[k];
        std::erase_if(part.candidates, [&](std::uint64_t c) { return c >= end; });
        part.to = std::min(part.to, end);
        part.known_to = std::min(part.known_to, end);
        parts.push_back(std::move(part));
      }
    }
    if (end < old_end + region) eof = true;
    // The chunks these bytes complete.
    std::vector<ChunkInfo> cut;
    for (;;) {
      const std::uint64_t limit = start + kMaxChunk;
      std::uint64_t stop_at = 0;
      if (start >= end) break;
      if (start + kMinChunk - 1 < end) {
        const std::uint64_t hit = first_candidate(w, parts, start + kMinChunk - 1, std::min(limit, end));
        if (hit < std::min(limit, end)) stop_at = hit + 1;
      }
      if (stop_at == 0 && limit <= end) stop_at = limit;
      if (stop_at == 0 && eof) stop_at = end;
      if (stop_at == 0) break;
      cut.push_back({{}, start, stop_at - start});
      start = stop_at;
    }
    // Their digests, each copied into its own buffer, on whichever thread
    // is free; handed on a chunk per thread at a time, so that no more
    // copies wait than there are threads (see split_search_bytes).
    const std::size_t group = consumer != nullptr ? threads : std::max<std::size_t>(cut.size(), 1);
    for (std::size_t first = 0; first < cut.size(); first += group) {
      const std::size_t n = std::min(group, cut.size() - first);
      std::vector<std::string> bytes(n);
      team.run(n, [&](std::size_t k) {
        ChunkInfo& info = cut[first + k];
        info.hash = sha256_hex(w.at(info.offset), info.length);
        if (consumer != nullptr) {
          bytes[k] = new_buffer(buffers);
          bytes[k].append(reinterpret_cast<const char*>(w.at(info.offset)), info.length);
        }
      });
      for (std::size_t k = 0; k < n; ++k)
        if (!hand_over(chunks, consumer, std::move(cut[first + k]), std::move(bytes[k])))
          return std::unexpected(cancelled());
    }
    // Keep the chunk not yet cut, with the 48 bytes before it, and its
    // candidates.
    const std::uint64_t keep_from = std::max<std::uint64_t>(w.base, start >= kWindow ? start - kWindow : 0);
    w.bytes.erase_front(static_cast<std::size_t>(keep_from - w.base));
    w.base = keep_from;
    std::erase_if(parts, [&](const Part& part) { return part.to <= start; });
  }
  return chunks;
}

// Reads until n bytes or the end of the file.
std::expected<std::size_t, std::error_code> read_fully_at(int fd, std::uint8_t* into, std::size_t n,
                                                          std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// What a search of a file of `size` bytes split over `threads` holds at
// once beyond what a read on one thread holds: the bytes of its window
// that are ever written, and the buffers of the chunks cut from it before
// they are handed on, one per thread (and no more than the file has
// chunks).
std::size_t split_search_bytes(unsigned threads, std::uint64_t size) {
  const std::uint64_t window = std::min<std::uint64_t>(size, threads * kRegionPerThread + kMaxChunk + kWindow);
  const std::uint64_t copies = std::min<std::uint64_t>(threads, size / kMinChunk + 1) * kMaxChunk;
  return static_cast<std::size_t>(window + copies);
}

// Room lent for a split search, given back when the read ends.
class Lent {
 public:
  Lent(HeldBytes* room, std::size_t n) : room_(room), n_(n) {}
  ~Lent() {
    if (room_ != nullptr && n_ > 0) room_->give(n_);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  HeldBytes* room_;
  std::size_t n_;
};

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_open_file(const std::filesystem::path& path,
                                                                       const ChunkConsumer* consumer,
                                                                       const std::atomic<bool>* stop,
                                                                       ChunkBuffers* buffers, unsigned threads,
                                                                       HeldBytes* room) {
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
  // As many threads as the room lends their window for.
  if (room != nullptr) {
    while (threads > 1 && !room->try_take(split_search_bytes(threads, size))) --threads;
  }
  const Lent lent(room, threads > 1 ? split_search_bytes(threads, size) : 0);
  if (threads > 1) {
    const int fd = file.get();
    return chunk_in_regions(
        [fd](std::uint8_t* into, std::size_t n, std::uint64_t offset) { return read_fully_at(fd, into, n, offset); },
        threads, threads * kRegionPerThread, consumer, stop, buffers);
  }
  return chunk_large(file.get(), consumer, stop, buffers);
}

}  // namespace

bool search_path_available(SearchPath path) {
  switch (path) {
    case SearchPath::Portable: return true;
    case SearchPath::Avx2: return cpu_has_avx2();
    case SearchPath::Avx512Ifma: return cpu_has_wide();
  }
  return false;
}

std::size_t find_boundary(const std::uint8_t* data, std::size_t from, std::size_t to) {
  static const SearchPath best = cpu_has_wide()   ? SearchPath::Avx512Ifma
                                 : cpu_has_avx2() ? SearchPath::Avx2
                                                  : SearchPath::Portable;
  return find_boundary(data, from, to, best);
}

std::size_t find_boundary(const std::uint8_t* data, std::size_t from, std::size_t to, SearchPath path) {
  const bool wide = path == SearchPath::Avx512Ifma && cpu_has_wide();
  const bool vector = (path == SearchPath::Avx2 || wide) && cpu_has_avx2();
  while (from < to) {
    const std::size_t n = std::min(kBlock, to - from);
    std::size_t found = kNone;
#ifdef QUARVELL_HAS_AVX2_PATH
    if (wide && n >= kWideLanes * kWideMinLane) found = scan_block_wide(data + from, n);
    else if (vector && n >= kMinLanes) found = scan_block_avx2(data + from, n);
    else
#endif
      found = n >= kMinLanes ? scan_block(data + from, n) : scan_lane(data + from, n);
    if (found != kNone) return from + found;
    from += n;
  }
  return to;
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(const std::filesystem::path& path,
                                                                  const std::atomic<bool>* stop) {
  return chunk_open_file(path, nullptr, stop, nullptr, 1, nullptr);
}

std::expected<std::vector<ChunkInfo>, std::error_code> chunk_file(const std::filesystem::path& path,
                                                                  const ChunkConsumer& consumer,
                                                                  const std::atomic<bool>* stop,
                                                                  ChunkBuffers* buffers, unsigned threads,
                                                                  HeldBytes* room) {
  return chunk_open_file(path, &consumer, stop, buffers, threads, room);
}

std::vector<ChunkInfo> chunk_bytes(const std::uint8_t* data, std::size_t size, unsigned threads, std::size_t region) {
  if (size <= kSmallFileLimit || threads <= 1) return chunk_bytes(data, size);
  auto chunks = chunk_in_regions(
      [&](std::uint8_t* into, std::size_t n, std::uint64_t offset) -> std::expected<std::size_t, std::error_code> {
        if (offset >= size) return 0;
        n = std::min<std::size_t>(n, size - offset);
        std::memcpy(into, data + offset, n);
        return n;
      },
      threads, std::max<std::size_t>(region, 1), nullptr, nullptr, nullptr);
  return chunks ? std::move(*chunks) : std::vector<ChunkInfo>{};
}

std::string ChunkBuffers::take() {
  {
    std::scoped_lock lock(mutex_);
    if (!free_.empty()) {
      std::string bytes = std::move(free_.back());
      free_.pop_back();
      return bytes;
    }
  }
  std::string bytes;
  bytes.reserve(kMaxChunk);
  return bytes;
}

void ChunkBuffers::give(std::string bytes) {
  if (bytes.capacity() < kMaxChunk) return;
  bytes.clear();
  std::scoped_lock lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(bytes));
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
