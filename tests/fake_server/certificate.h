// The fake server's self-signed certificate, made in memory at start.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quarvell::fake_server::detail {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct Certificate {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string fingerprint;  // "ab:cd:..." SHA-256 of the DER form
};

// An EC P-256 key and a certificate for 127.0.0.1 / localhost, valid from
// an hour ago for a year; empty pointers when OpenSSL fails.
Certificate make_self_signed_certificate();

}  // namespace quarvell::fake_server::detail
