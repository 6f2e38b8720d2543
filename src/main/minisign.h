// Signatures of the client's releases in the minisign format, checked with
// OpenSSL: an Ed25519 signature over the file itself ("Ed"), or over its
// BLAKE2b-512 hash ("ED", the prehashed form), plus the signature over the
// trusted comment that minisign adds to every signature file.
//
//   auto key = read_minisign_public_key(context.updater.pubkey);   // Base64 of the key file
//   Result<void> ok = verify_minisign_file(*key, signature_file_text, artefact_fd);
//
// Key file: a comment line, then Base64 of "Ed", an 8-byte key id and the
// 32-byte public key. Signature file: an untrusted comment line, Base64 of
// the algorithm ("Ed" or "ED"), the key id and the 64-byte signature, a line
// "trusted comment: …", and Base64 of the 64-byte signature over the first
// signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::app {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key from the Base64 text of a minisign public-key file.
Result<MinisignKey> read_minisign_public_key(std::string_view base64_key_file);

// Ok when `signature_file` is a valid signature by `key` of the file open at
// `fd`; an InvalidResponse error saying what is wrong otherwise. The file is
// read from its start and never held in memory: the prehashed form reads it
// in blocks, the other maps it.
Result<void> verify_minisign_file(const MinisignKey& key, std::string_view signature_file, int fd);

// The key id as minisign prints it: 16 upper-case hex digits, the id's bytes
// read as a little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace quarvell::app
