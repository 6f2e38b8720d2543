// The manifest of the local API service, `local-api.toml` in the per-user
// configuration folder: the port and token of the running service, the
// client's version and its signed-in accounts. Local tools (the engine
// plug-in) read it to reach the service.
//
//   port = 53211
//   token = "<64 hex digits>"
//   desktop_version = "1.6.86"
//
//   [[accounts]]
//   key = "srv.example_8443|ann"
//   username = "ann"
//   user_id = 42
//   server_url = "https://srv.example:8443"
//
// The token grants every local caller the signed-in accounts' server
// access, so the file is private from its first byte: it is written under a
// temporary name of its own (core/replace_file.h: created 0600, never shared
// by two writers, and cleared by the next start when a kill left it) and
// renamed over the old one, and a missing folder is created 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::local_api {

inline constexpr std::string_view kManifestName = "local-api.toml";

// The running service as the manifest names it; the state holds it.
using state::LocalApiEndpoint;

// 64 lower-case hexadecimal digits: the bytes of two version-4 UUIDs drawn
// from the system's random source.
std::string make_local_token();

struct ManifestAccount {
  std::string key;
  std::string username;
  std::int64_t user_id = 0;
  std::string server_url;
  bool operator==(const ManifestAccount&) const = default;
};

// An optional "+" or "-" and one or more ASCII digits within the signed
// 64-bit range; anything else is 0.
std::int64_t manifest_user_id(std::string_view text);

// One entry per signed-in account of the state (the caller holds its lock).
std::vector<ManifestAccount> manifest_accounts(const state::AppState& state);

// The file's text; fails with "toml serialise: ..." for a text that is not
// UTF-8.
Result<std::string> manifest_text(std::uint16_t port, std::string_view token, std::string_view desktop_version,
                                  const std::vector<ManifestAccount>& accounts);

// Writes the whole manifest into the configuration folder of `dirs`;
// answers the file's path. Writes are serialised within the process.
Result<std::filesystem::path> write_local_api_manifest(const state::UserDirs& dirs, const LocalApiEndpoint& endpoint,
                                                       const std::vector<ManifestAccount>& accounts);

// Rewrites the manifest with the state's signed-in accounts; nothing while
// the state holds no endpoint (the service has not started). A failure is
// logged, never reported. The caller holds the state's lock.
void refresh_manifest_accounts(const state::AppState& state);

}  // namespace quarvell::local_api
