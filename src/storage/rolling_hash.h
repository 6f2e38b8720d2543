// The polynomial rolling hash that places content-defined cut points: the
// last 48 bytes b0..b47 (oldest first) hash to
//   sum of b_k * B^(47-k)  mod  M,   M = 2^48 - 1,  B = 0x3DA3358B4DC173.
// The server deduplicates chunks by digest across every client, so these
// constants and the cut rule built on them (chunk_file.h) are part of the
// wire contract: change nothing here without changing every client.
//
//   RollingHash h;
//   for (unsigned char b : bytes) if ((h.roll(b) & kBoundaryMask) == kBoundaryMask) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarvell::storage {

inline constexpr std::size_t kWindow = 48;
inline constexpr std::uint64_t kModulus = (std::uint64_t{1} << 48) - 1;  // 0xFFFFFFFFFFFF
inline constexpr std::uint64_t kBase = 0x3DA3358B4DC173;
inline constexpr std::uint64_t kBoundaryMask = 0xFFFFF;

// The 128-bit products of the hash (a GCC/Clang extension).
__extension__ typedef unsigned __int128 Wide;

// (a * b) mod M for any 64-bit a and b, through a 128-bit product.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % kModulus);
}

// (base mod M)^exponent mod M by square-and-multiply.
constexpr std::uint64_t pow_mod(std::uint64_t base, unsigned exponent) {
  std::uint64_t result = 1;
  std::uint64_t square = base % kModulus;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) result = mul_mod(result, square);
    square = mul_mod(square, square);
    exponent >>= 1U;
  }
  return result;
}

// Weight of the byte that leaves a full window: B^47 mod M.
inline constexpr std::uint64_t kPower = pow_mod(kBase, kWindow - 1);
static_assert(kBase % kModulus == 0xA3358B4DC1B0);
static_assert(kPower == 0x4CE79BBBBE25);

class RollingHash {
 public:
  RollingHash() = default;

  // Moves the window one byte on and returns the new hash (below M).
  std::uint64_t roll(std::uint8_t byte) {
    if (full_) {
      const std::uint64_t out = window_[pos_];
      hash_ = (hash_ + kModulus - mul_mod(out, kPower)) % kModulus;
    }
    hash_ = static_cast<std::uint64_t>((static_cast<Wide>(hash_) * kBase + byte) % kModulus);
    window_[pos_] = byte;
    pos_ = (pos_ + 1) % kWindow;
    if (pos_ == 0) full_ = true;
    return hash_;
  }

  // Back to the state of a new hash: an empty (all-zero) window.
  void reset() {
    window_.fill(0);
    pos_ = 0;
    full_ = false;
    hash_ = 0;
  }

  [[nodiscard]] std::uint64_t hash() const { return hash_; }
  [[nodiscard]] bool full() const { return full_; }

 private:
  std::array<std::uint8_t, kWindow> window_{};
  std::size_t pos_ = 0;
  bool full_ = false;
  std::uint64_t hash_ = 0;
};

}  // namespace quarvell::storage
