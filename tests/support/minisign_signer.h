// A minisign key pair made here with OpenSSL, for the tests and benchmarks of
// the client's updater: its public-key file in the application context's
// form, and signature files of any bytes.
//
//   const SigningKey key("RELEASE1");
//   context.updater.pubkey = key.public_key_file_base64();
//   const std::string signature = base64(key.sign_file(program, true));
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace quarvell::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class SigningKey {
 public:
  // `key_id`: the 8 bytes minisign names the key by.
  explicit SigningKey(std::string key_id)
      : key_id_(std::move(key_id)), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  // The context's form: Base64 of the public-key file.
  [[nodiscard]] std::string public_key_file_base64() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64("untrusted comment: minisign public key\n" + base64("Ed" + key_id_ + raw) + "\n");
  }

  // The signature file of `data`; `prehashed` signs its BLAKE2b-512 hash.
  [[nodiscard]] std::string sign_file(std::string_view data, bool prehashed,
                                      const std::string& comment = "timestamp:1700000000\tfile:quarvell") const {
    std::string message(data);
    if (prehashed) {
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    const std::string signature = sign(message);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + key_id_ + signature) + "\ntrusted comment: " + comment +
           "\n" + base64(sign(signature + comment)) + "\n";
  }

 private:
  [[nodiscard]] std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string out(64, '\0');
    std::size_t size = out.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return out;
  }

  std::string key_id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace quarvell::testing
