/*
 * Computes the hash incrementally, with the same result however the content is cut into pieces.
 * update() mixes full 32-byte stripes into four lanes and keeps the rest, always under 32 bytes,
 * in pending_. value() folds lanes, length and rest into a local, so it changes nothing and may be
 * called between updates. content_hash_of_file feeds a file through the same path.
 */
#include "core/content_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/read_file.h"
#include "core/text.h"

namespace quarvell {

namespace {

// The initial lanes_ in the header repeat the first two as literals, so both places must agree.
// Changing one makes hashes recorded earlier stop matching.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t kReadBlock = 1U << 20;

// Little-endian words, as the hash defines them, whatever the host.
template <class Word>
std::uint64_t read_word(const unsigned char* at) {
  Word value = 0;
  // Copied rather than cast, because `at` may have any alignment. A 4-byte word is widened with
  // zeros on return.
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

std::uint64_t read64(const unsigned char* at) { return read_word<std::uint64_t>(at); }
std::uint64_t read32(const unsigned char* at) { return read_word<std::uint32_t>(at); }

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
  // Unsigned overflow wraps modulo 2^64, which the hash relies on.
  lane += input * kPrime2;
  return std::rotl(lane, 31) * kPrime1;
}

std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) {
  hash ^= round(0, lane);
  return hash * kPrime1 + kPrime4;
}

}  // namespace

void ContentHash::stripe(const unsigned char* at) {
  for (std::size_t k = 0; k < 4; ++k) lanes_[k] = round(lanes_[k], read64(at + 8 * k));
}

void ContentHash::update(std::string_view bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  total_ += left;
  // Tops up the held bytes first. With 20 held and 50 arriving, 12 complete a stripe, 32 go
  // through the loop below and 6 are held.
  if (held_ > 0) {
    const std::size_t take = std::min(left, pending_.size() - held_);
    std::memcpy(pending_.data() + held_, at, take);
    held_ += take;
    at += take;
    left -= take;
    // The piece ran out before the stripe was full: nothing to mix yet.
    if (held_ < pending_.size()) return;
    stripe(pending_.data());
    held_ = 0;
  }
  // The lanes stay in registers over the bulk of the content.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; left >= pending_.size(); at += pending_.size(), left -= pending_.size()) {
    a = round(a, read64(at));
    b = round(b, read64(at + 8));
    c = round(c, read64(at + 16));
    d = round(d, read64(at + 24));
  }
  lanes_ = {a, b, c, d};
  // Fewer than 32 bytes are left and pending_ is free by now, so they fit from its start.
  std::memcpy(pending_.data(), at, left);
  held_ = left;
}

std::uint64_t ContentHash::value() const {
  std::uint64_t hash = 0;
  // Below 32 bytes no stripe has reached the lanes, so they are left out and a constant starts the
  // hash.
  if (total_ >= pending_.size()) {
    hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
    for (const std::uint64_t lane : lanes_) hash = merge(hash, lane);
  } else {
    hash = kPrime5;
  }
  hash += total_;
  const unsigned char* at = pending_.data();
  std::size_t left = held_;
  // The rest goes in by falling width: 15 held bytes are one 8-byte word, one 4-byte word and
  // three single bytes.
  for (; left >= 8; at += 8, left -= 8) {
    hash ^= round(0, read64(at));
    hash = std::rotl(hash, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash ^= read32(at) * kPrime1;
    hash = std::rotl(hash, 23) * kPrime2 + kPrime3;
    at += 4;
    left -= 4;
  }
  for (; left > 0; ++at, --left) {
    hash ^= *at * kPrime5;
    hash = std::rotl(hash, 11) * kPrime1;
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

std::string ContentHash::hex() const {
  std::string out;
  const std::uint64_t hash = value();
  // Highest byte first, leading zeros kept: a value of 1 gives fifteen zeros and a 1.
  for (int shift = 56; shift >= 0; shift -= 8) append_hex_byte(out, static_cast<unsigned char>(hash >> shift));
  return out;
}

std::optional<std::string> content_hash_of_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Not blocked by a named pipe put there meanwhile: it is no regular file.
  struct stat status {};
  const auto opened = open_regular_file(path, status);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  ContentHash hash;
  // One block per thread, kept for the next file and never cleared: a
  // look over many small files read each into a fresh zeroed megabyte.
  thread_local const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  for (;;) {
    const ssize_t got = ::read(fd, block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    // `max_bytes` is what may still be read; checking before subtracting keeps it from wrapping
    // below zero. A file of exactly the limit passes, as its next read returns 0.
    if (static_cast<std::uint64_t>(got) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    max_bytes -= static_cast<std::uint64_t>(got);
    hash.update({block.get(), static_cast<std::size_t>(got)});
  }
  ::close(fd);
  return hash.hex();
}

}  // namespace quarvell
