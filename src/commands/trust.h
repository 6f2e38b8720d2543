// Trust on first use: ask an untrusted server who it is, pin its
// certificate's fingerprint for its host, forget a pin, list the pins.
//
//   auto report = fetch_server_fingerprint("https://srv:8443");  // no lock, no pins touched
//   trust_server(*handle, "https://srv:8443", fingerprint);       // "null"
//   untrust_server(*handle, "https://srv:8443");                  // "true" / "false"
//   list_trusted_servers(*handle);                                // [{"host":..,"fingerprint":..}]
//
// `fingerprint_from_handshake` is the SHA-256 of the certificate the server
// actually presented on the one-off connection; `server_reported_fingerprint`
// is what its reply says about itself. The two differ behind a
// TLS-terminating proxy, or when someone else answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "records/record.h"
#include "state/app_state.h"

namespace quarvell::commands {

struct ServerFingerprintReport {
  std::string fingerprint_from_handshake;
  std::string server_version;
  std::string server_tls_mode;
  std::optional<std::string> server_reported_fingerprint;
  std::string host;
  bool operator==(const ServerFingerprintReport&) const = default;
};

struct TrustedServerEntry {
  std::string host;
  std::string fingerprint;
  bool operator==(const TrustedServerEntry&) const = default;
};

// The report as the reply text (keys in declaration order).
Result<std::string> fetch_server_fingerprint(std::string_view url);
Result<ServerFingerprintReport> fetch_server_fingerprint_report(std::string_view url);

Result<std::string> trust_server(state::SharedAppState& state, std::string_view url, std::string_view fingerprint);
Result<std::string> untrust_server(state::SharedAppState& state, std::string_view url);
Result<std::string> list_trusted_servers(state::SharedAppState& state);

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::ServerFingerprintReport> {
  static constexpr std::string_view name = "ServerFingerprintReport";
  static auto fields() {
    using T = commands::ServerFingerprintReport;
    return std::tuple{field("fingerprint_from_handshake", &T::fingerprint_from_handshake),
                      field("server_version", &T::server_version), field("server_tls_mode", &T::server_tls_mode),
                      field("server_reported_fingerprint", &T::server_reported_fingerprint),
                      field("host", &T::host)};
  }
};
template <>
struct RecordDef<commands::TrustedServerEntry> {
  static constexpr std::string_view name = "TrustedServerEntry";
  static auto fields() {
    using T = commands::TrustedServerEntry;
    return std::tuple{field("host", &T::host), field("fingerprint", &T::fingerprint)};
  }
};
}  // namespace quarvell::records
