/*
 * Renders the running service's port, token, version and signed-in accounts as TOML and puts the
 * result on disk in one replacement. Data flows one way: the state's accounts become plain
 * entries, the entries become text, and the text becomes the file. The start of the service and
 * later account changes share that path, the latter through a refresh that reuses the endpoint
 * kept in the state. The only state held here is the mutex around the file write.
 */
#include "local_api/manifest.h"

#include <spdlog/spdlog.h>
#include <uuid/uuid.h>

#include <charconv>
#include <limits>
#include <mutex>

#include "core/log.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "core/try.h"
#include "local_api/log.h"
#include "state/settings_files.h"
#include "state/settings_format.h"

namespace quarvell::local_api {

namespace fs = std::filesystem;

namespace {

// One manifest write at a time in this process: the start and the account
// commands may write at the same moment, and the later rename must carry
// the later content.
std::mutex& write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string make_local_token() {
  std::string token;
  // Each round adds 16 bytes as 32 digits. A version-4 UUID fixes 6 of its 128 bits, so the two
  // together carry 244 random bits.
  for (int i = 0; i < 2; ++i) {
    uuid_t id;
    uuid_generate_random(id);
    token += hex_text(id);
  }
  return token;
}

std::int64_t manifest_user_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (const char c : digits) {
    // Spaces, a second sign or a decimal point end here: "4 2" and "--5" both give 0.
    if (c < '0' || c > '9') return 0;
  }
  // Read with the sign so that the most negative value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A number out of range fails here: "9223372036854775808" gives 0, while the same digits after
  // "-" are the lowest value and pass.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

std::vector<ManifestAccount> manifest_accounts(const state::AppState& state) {
  std::vector<ManifestAccount> accounts;
  accounts.reserve(state.accounts.size());
  for (const auto& [key, session] : state.accounts) {
    // The session's own server token is not copied, so it never reaches the manifest.
    accounts.push_back({key, session.username, manifest_user_id(session.user.id), session.server_url});
  }
  return accounts;
}

Result<std::string> manifest_text(std::uint16_t port, std::string_view token, std::string_view desktop_version,
                                  const std::vector<ManifestAccount>& accounts) {
  const auto check = [](std::string_view text) -> Result<void> {
    if (!is_valid_utf8(text)) return std::unexpected(internal_error("toml serialise: a text is not valid UTF-8"));
    return {};
  };
  for (const std::string_view text : {token, desktop_version}) QUARVELL_TRY_VOID(check(text));
  // The top-level keys must come before the first [[accounts]] header, since TOML assigns every
  // key after a header to that table.
  std::string out = "port = " + std::to_string(port) + "\ntoken = ";
  out += state::toml_string(token);
  out += "\ndesktop_version = ";
  out += state::toml_string(desktop_version);
  out += '\n';
  // With no accounts the key is still written, as an empty array, so a reader finds "accounts"
  // either way.
  if (accounts.empty()) {
    out += "accounts = []\n";
    return out;
  }
  for (const ManifestAccount& account : accounts) {
    for (const std::string_view text : {std::string_view(account.key), std::string_view(account.username),
                                        std::string_view(account.server_url)})
      QUARVELL_TRY_VOID(check(text));
    out += "\n[[accounts]]\nkey = ";
    out += state::toml_string(account.key);
    out += "\nusername = ";
    out += state::toml_string(account.username);
    out += "\nuser_id = " + std::to_string(account.user_id) + "\nserver_url = ";
    out += state::toml_string(account.server_url);
    out += '\n';
  }
  return out;
}

Result<fs::path> write_local_api_manifest(const state::UserDirs& dirs, const LocalApiEndpoint& endpoint,
                                          const std::vector<ManifestAccount>& accounts) {
  const std::optional<fs::path> dir = state::config_dir(dirs);
  if (!dir) return std::unexpected(file_error_text("could not locate user config dir"));
  // The text is built before the disk is touched, so a string that is not UTF-8 leaves the
  // existing manifest as it was.
  QUARVELL_TRY(const std::string text,
               manifest_text(endpoint.port, endpoint.token, endpoint.desktop_version, accounts));

  std::lock_guard lock(write_mutex());
  QUARVELL_TRY_VOID(state::create_private_folders(*dir));
  const fs::path target = *dir / kManifestName;
  // Through a temporary no other writer uses, in this process or another
  // client's; one that a kill left behind holds a token, and the next start
  // clears it with the folder's other leftovers.
  QUARVELL_TRY_VOID(replace_file(target, text, {.mode = 0600, .exact = true}));
  log().info("Local API manifest written to {}", target.string());
  return target;
}

void refresh_manifest_accounts(const state::AppState& state) {
  // The port and token come from this endpoint, so without it there is nothing to write.
  if (!state.local_api) return;
  if (auto written = write_local_api_manifest(state.dirs, *state.local_api, manifest_accounts(state)); !written) {
    log().warn("Failed to rewrite local-api manifest accounts: {}", log_escape(error_message(written.error())));
  }
}

}  // namespace quarvell::local_api
