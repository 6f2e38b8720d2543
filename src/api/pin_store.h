// Certificate pins: the only thing that makes the client trust an HTTPS
// server. A pin is the SHA-256 of the server's end-entity certificate as
// 32 lower-case hex pairs joined by ":", keyed by host (never by port).
// No CA, chain, expiry or name in the certificate is looked at.
//
// The store is shared by the application state (the trust commands change
// it) and the HTTP engine's verifier (every handshake reads it). Its lock
// is its own: commands take it inside the application-state lock, the
// verifier alone, for one lookup.
//
//   auto pins = std::make_shared<PinStore>();
//   pins->set("127.0.0.1", fingerprint);
//   check_pinned_certificate(*pins, "127.0.0.1", der);  // none = accepted
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarvell::api {

using PinMap = std::map<std::string, std::string>;

class PinStore {
 public:
  PinStore() = default;
  explicit PinStore(const PinMap& pins);
  PinStore(const PinStore&) = delete;
  PinStore& operator=(const PinStore&) = delete;

  std::optional<std::string> pin_for(std::string_view host) const;
  // Stores or replaces the pin of `host`.
  void set(const std::string& host, const std::string& fingerprint);
  // Whether there was a pin to remove.
  bool remove(const std::string& host);
  // A copy of every pin, taken under the lock.
  PinMap snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> pins_;
};

// SHA-256 of the DER bytes as "aa:bb:...:ff" (95 characters).
std::string certificate_fingerprint(std::span<const unsigned char> der);

// The verifier's decision for one handshake: none when the certificate is
// the one pinned for `host`, else the rejection text:
//   "quarvell-pinning: NO_PIN host=<host>"
//   "quarvell-pinning: FINGERPRINT_MISMATCH host=<host> expected=<pin> got=<fp>"
// Fails closed: every path that does not end in a full match rejects.
// Every rejection text begins with kPinRefusalPrefix, which is how the
// failure is known wherever it is told (`pin_refusal`, the page).
inline constexpr std::string_view kPinRefusalPrefix = "quarvell-pinning: ";
std::optional<std::string> check_pinned_certificate(const PinStore& store, std::string_view host,
                                                    std::span<const unsigned char> der);

// The signature schemes offered in the pinned client's handshakes, in the
// OpenSSL list syntax.
inline constexpr const char* kPinnedSignatureSchemes =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";
// And in the one-off accept-any client's.
inline constexpr const char* kAcceptAnySignatureSchemes =
    "ECDSA+SHA256:ECDSA+SHA384:RSA+SHA256:RSA+SHA384:rsa_pss_rsae_sha256:ed25519";

// --- trusted_servers.toml ---------------------------------------------------

// Writes the pins to `path` ("[pinned_fingerprints]" table), mode 0600,
// through a temporary file renamed into place, so a failed write never
// leaves a truncated file. No path: "could not locate config dir". Other
// failures: "create config dir {}: {}", "write {}: {}".
[[nodiscard]] std::expected<void, std::string> save_trusted_servers(const std::optional<std::filesystem::path>& path,
                                                      const PinMap& pins);

// The start-up fill, the one way the pin file is read: the pins of the file
// at `path`, then each legacy pin of the settings whose host is not there
// yet; the merged table is written back. A file that cannot be read (a
// folder, no permission) gives none and is left alone; one that does not
// parse gives none and is moved aside ("<name>.unreadable-<stamp>") before
// the write, and is left alone when it cannot be. Write errors are dropped.
// Nothing is normalised.
PinMap load_trusted_servers(const std::optional<std::filesystem::path>& path, const PinMap& legacy_pins);
// The same, as the store the engine and the trust commands share.
std::shared_ptr<PinStore> load_pin_store(const std::optional<std::filesystem::path>& path,
                                         const PinMap& legacy_pins);

}  // namespace quarvell::api
