/*
 * Feeds bytes through an OpenSSL SHA-256 context and gives the digest as hex text. Both file
 * functions go through hash_named, which opens a regular file, pushes each block it reads into one
 * Sha256, and returns the digest with the count of bytes read. A Sha256 is set up on construction,
 * fed by update in content order, and ended by a single hex call.
 */
#include "storage/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/read_file.h"
#include "core/text.h"
#include "storage/chunk_file.h"

namespace quarvell::storage {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
}

// Defined here because the header only declares Context, and unique_ptr needs the complete type to
// delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  return hex_text({digest.data(), length});
}

namespace {

Result<std::pair<std::string, std::uint64_t>> hash_named(int folder, const std::filesystem::path& name,
                                                         const std::filesystem::path& path, LinkAtPath link) {
  const auto failed = [&](std::string_view what, const std::error_code& error) {
    return std::unexpected(file_error_text(std::string(what) + " " + path.string() + ": " + io_error_text(error)));
  };
  // Only a regular file: a named pipe put in its place after the files
  // were collected would hold the open, and the reads, for ever.
  struct stat info {};
  const auto opened = open_regular_file_at(folder, name, info, link);
  if (!opened) return failed("open", opened.error());
  const int fd = *opened;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  std::vector<char> block(kHashBlockBytes);
  // Summed from the reads rather than taken from info, so the size describes exactly the bytes
  // hashed even if the file changes meanwhile.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return failed("read", error);
    }
    if (got == 0) break;
    digest.update({block.data(), static_cast<std::size_t>(got)});
    total += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return std::pair{digest.hex(), total};
}

}  // namespace

Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path) {
  // With AT_FDCWD a relative path resolves against the working directory, as a plain open would.
  return hash_named(AT_FDCWD, path, path, LinkAtPath::Follow);
}

Result<std::pair<std::string, std::uint64_t>> hash_file_at(int folder, const std::filesystem::path& name,
                                                           const std::filesystem::path& shown) {
  return hash_named(folder, name, shown, LinkAtPath::Refuse);
}

}  // namespace quarvell::storage
