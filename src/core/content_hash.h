// A 64-bit hash of a content that arrives in pieces (XXH64, seed 0): how a
// baseline tells whether a file rewritten at the same size still holds the
// bytes the client wrote. It runs over every byte a sync downloads, so it
// must cost next to nothing beside the transfer; it is no defence against a
// collision made on purpose, which no one editing their own files makes.
//
//   ContentHash hash;
//   hash.update(piece);                          // as the content arrives
//   std::string hex = hash.hex();                // 16 lower-case hex digits
//   auto same = content_hash_of_file(path);      // none: not a readable file
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvell {

class ContentHash {
 public:
  void update(std::string_view bytes);
  [[nodiscard]] std::uint64_t value() const;
  [[nodiscard]] std::string hex() const;

 private:
  void stripe(const unsigned char* at);

  std::array<std::uint64_t, 4> lanes_ = {0x9E3779B185EBCA87ULL + 0xC2B2AE3D27D4EB4FULL, 0xC2B2AE3D27D4EB4FULL, 0,
                                         0 - 0x9E3779B185EBCA87ULL};
  std::uint64_t total_ = 0;
  std::array<unsigned char, 32> pending_{};
  std::size_t held_ = 0;
};

// The hash of a regular file's whole content, read in blocks; none when it
// cannot be opened or read, is not a regular file, or holds more than
// `max_bytes` (the read stops there: a file that another program keeps
// appending to is not followed for ever).
std::optional<std::string> content_hash_of_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = UINT64_MAX);

}  // namespace quarvell
