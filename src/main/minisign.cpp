/*
 * Checks a file against a minisign key. The key text becomes a MinisignKey; each check then parses
 * the signature file, compares key ids, and runs two Ed25519 verifications, one over the file or
 * its hash and one over the signature with its trusted comment. Parsing comes before the file is
 * looked at, so a malformed signature or another key's signature costs no reading. A bad key text
 * is a config error, a bad signature an invalid response, and a failed read a file error.
 */
#include "main/minisign.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "api/token_claims.h"
#include "core/text.h"
#include "core/try.h"

namespace quarvell::app {

namespace {

// Sizes after Base64 decoding: 42 bytes for the key line, 74 for the signature line.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

AppError bad_signature(std::string why) { return invalid_response("update signature: " + std::move(why)); }

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. Blank lines inside are kept, but a final
  // line end adds none: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode(std::string_view base64) {
  return api::base64_decode_padded(trim_ascii(base64));
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 over `message` (one shot: the algorithm reads the message twice).
bool ed25519_valid(const MinisignKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses the key type if one
  // is given.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid. A mismatch gives 0 and other errors may be negative, so a plain truth test
  // would accept an error.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // Goes from the last byte to the first: the id bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) append_hex_byte(out, *it, true);
  return out;
}

Result<MinisignKey> read_minisign_public_key(std::string_view base64_key_file) {
  // Base64 is undone twice: once for the whole key file here, then for its second line below.
  // `lines` points into `file`, so `file` has to stay in scope.
  const auto file = decode(base64_key_file);
  if (!file) return std::unexpected(config_error("updater public key: not Base64"));
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(config_error("updater public key: not a minisign public-key file"));
  const auto bytes = decode(lines[1]);
  // The size is compared before anything is cut out, so the fixed offsets 2 and 10 below stay
  // within the 42 bytes.
  if (!bytes || bytes->size() != kKeyBytes || bytes->substr(0, 2) != "Ed")
    return std::unexpected(config_error("updater public key: not an Ed25519 minisign key"));
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

namespace {

// A signature file read and matched to the key, before the file it signs
// is looked at.
struct ParsedSignature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512 hash
  std::string bytes;       // algorithm, key id, then the 64-byte signature
  // This view and the next point into the caller's signature text, while `bytes` is owned: a
  // ParsedSignature must not outlive that text.
  std::string_view trusted_comment;
  std::string_view comment_signature_line;
  [[nodiscard]] std::string_view signature() const { return std::string_view(bytes).substr(10); }
};

Result<ParsedSignature> parse_signature(const MinisignKey& key, std::string_view signature_file) {
  const std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(bad_signature("not a minisign signature file"));
  auto signature = decode(lines[1]);
  if (!signature || signature->size() != kSignatureBytes)
    return std::unexpected(bad_signature("the signature line is malformed"));
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(bad_signature("unknown signature algorithm"));
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(signature->begin() + 2, 8, key_id.begin());
  // The id only says which key was used; the proof is the Ed25519 check in verify_parsed.
  // Comparing it first gives an error that names both keys instead of a bare mismatch.
  if (key_id != key.key_id) {
    return std::unexpected(bad_signature("made with the key " + minisign_key_id_text(key_id) + ", not the trusted key " +
                                         minisign_key_id_text(key.key_id)));
  }
  // Braces evaluate from left to right, so `algorithm`, a view into the signature, is compared
  // before that string is moved away.
  return ParsedSignature{algorithm == "ED", std::move(*signature), lines[2].substr(kTrustedPrefix.size()), lines[3]};
}

// `message` is the file itself, or its BLAKE2b-512 hash for the prehashed
// form.
Result<void> verify_parsed(const MinisignKey& key, const ParsedSignature& parsed, std::string_view message) {
  if (!ed25519_valid(key, parsed.signature(), message))
    return std::unexpected(bad_signature("the file does not match its signature"));
  // The trusted comment is signed together with the signature itself.
  const auto global = decode(parsed.comment_signature_line);
  // Unlike the first signature, this one has no algorithm or key id in front: 64 bytes exactly.
  if (!global || global->size() != 64) return std::unexpected(bad_signature("the comment signature is malformed"));
  // The signed message is the 64 raw signature bytes, then the comment without its "trusted
  // comment: " prefix: a 20-byte comment makes 84 bytes.
  std::string signed_comment(parsed.signature());
  signed_comment += parsed.trusted_comment;
  if (!ed25519_valid(key, *global, signed_comment))
    return std::unexpected(bad_signature("the trusted comment does not match its signature"));
  return {};
}

// munmap() needs the length as well as the address, so the deleter carries it.
struct MapRelease {
  std::size_t size = 0;
  void operator()(void* at) const {
    if (at != nullptr) ::munmap(at, size);
  }
};

}  // namespace

Result<void> verify_minisign_file(const MinisignKey& key, std::string_view signature_file, int fd) {
  QUARVELL_TRY(const ParsedSignature parsed, parse_signature(key, signature_file));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(file_error(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (parsed.prehashed) {
    // Read back in blocks: memory stays at one block whatever the size.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
      return std::unexpected(internal_error("BLAKE2b-512 is not available"));
    std::vector<char> block(std::size_t{1} << 20);
    for (off_t at = 0;;) {
      // pread() takes its own offset and leaves the descriptor's position alone, so hashing starts
      // at byte 0 wherever earlier reads or writes left it. A short read is fine: `at` advances by
      // what arrived, and only 0 ends the loop.
      const ssize_t n = ::pread(fd, block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(file_error(errno));
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
      at += n;
    }
    std::string digest(64, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
        length != digest.size())
      return std::unexpected(internal_error("BLAKE2b-512 is not available"));
    return verify_parsed(key, parsed, digest);
  }
  // Ed25519 reads the whole message twice: the file is mapped, its pages
  // the file's own, not the program's memory.
  if (size == 0) return verify_parsed(key, parsed, {});
  // mmap() refuses a length of zero, which is why an empty file is verified above as an empty
  // message.
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return std::unexpected(file_error(errno));
  // The mapping is held until verify_parsed has returned, since the message is only a view into
  // it.
  const std::unique_ptr<void, MapRelease> mapped(at, MapRelease{size});
  return verify_parsed(key, parsed, std::string_view(static_cast<const char*>(at), size));
}

}  // namespace quarvell::app
