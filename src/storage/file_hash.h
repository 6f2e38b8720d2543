// SHA-256 over content that arrives in pieces, and the digest of a whole
// file read in 1 MiB blocks: how builds and editor binaries name the content
// they upload and check what they download.
//
//   Sha256 digest;  digest.update(piece);  std::string hex = digest.hex();
//   auto [hash, size] = *hash_file(path);  // FileError "open {}: {}" / "read {}: {}"
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quarvell::storage {

inline constexpr std::size_t kHashBlockBytes = 1'048'576;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hex digits; the digest cannot be fed afterwards.
  [[nodiscard]] std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The file's SHA-256 as 64 lower-case hex digits and the number of bytes
// read. FileError "open {path}: {reason}" or "read {path}: {reason}".
Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path);
// The same for `name` in the folder open at `folder`, never through a link
// (messages name `shown`).
Result<std::pair<std::string, std::uint64_t>> hash_file_at(int folder, const std::filesystem::path& name,
                                                           const std::filesystem::path& shown);

}  // namespace quarvell::storage
