/*
 * Builds a throwaway TLS identity in memory: a P-256 key, a certificate signed with that same key,
 * and the certificate's SHA-256 fingerprint as text. The key and certificate move into the result
 * only at the very end, so every early return hands back empty pointers and frees what was made so
 * far.
 */
#include "fake_server/certificate.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>


#include "fake_server/world.h"

namespace quarvell::fake_server::detail {
namespace {

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The certificate stands as both issuer and subject in the context, because it signs itself.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

Certificate make_self_signed_certificate() {
  Certificate out;
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return out;

  // X.509 counts versions from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7FU;  // a positive serial number
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("Quarvell fake server"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return out;
  // The signature covers all fields set above, and the digest below covers the signature too, so
  // this order must stay.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return out;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) return out;
  for (unsigned int i = 0; i < length; ++i)
    out.fingerprint += printf_text(i == 0 ? "%02x" : ":%02x", digest[i]);
  out.cert = std::move(cert);
  out.key = std::move(key);
  return out;
}

}  // namespace quarvell::fake_server::detail
