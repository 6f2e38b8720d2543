#include "commands/trust.h"

#include <spdlog/spdlog.h>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "api/url.h"
#include "core/log.h"
#include "core/text.h"
#include "records/server_records.h"
#include "state/settings_files.h"

namespace quarvell::commands {

namespace {

// A server-info record is a few hundred bytes; the server asked is not
// trusted yet, so its reply is not read past this.
constexpr std::uint64_t kMaxServerInfoBytes = std::uint64_t{1} << 20;

// The address in the form every trust command uses, or InvalidPath naming
// the address without any password it holds. The trust commands take
// exactly the addresses a sign-in takes.
Result<std::string> server_address(std::string_view url) {
  auto normalized = api::normalize_server_url(url);
  if (!normalized) return std::unexpected(invalid_path("invalid URL: " + clipped_for_message(api::without_credentials(url))));
  return std::move(*normalized);
}

bool is_fingerprint_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':'; }

std::string normalised_fingerprint(std::string_view text) {
  return ascii_lowered(trim_ascii(text));
}

std::shared_ptr<api::HttpEngine> one_off_client() {
  auto engine = api::HttpEngine::create(api::accept_any_engine_config());
  if (engine) return std::move(*engine);
  logs::commands().error("unverified client builder failed ({}) - using default",
                         log_escape(error_message(engine.error())));
  api::EngineConfig fallback = api::public_engine_config();
  fallback.max_redirects = 0;
  auto plain = api::HttpEngine::create(fallback);
  return plain ? std::move(*plain) : nullptr;
}

}  // namespace

Result<ServerFingerprintReport> fetch_server_fingerprint_report(std::string_view typed_url) {
  const auto address = server_address(typed_url);
  if (!address) return std::unexpected(address.error());
  auto host = api::host_of_url(*address);
  if (!host) return std::unexpected(invalid_path("invalid URL: no host"));
  // Messages name the address as it was given, credentials left out.
  const std::string url = clipped_for_message(api::without_credentials(typed_url));
  const std::string target = *address + "/api/server-info";
  // A client of its own, dropped after this one request: a connection
  // that accepted any certificate must never carry pinned traffic.
  auto client = one_off_client();
  if (!client) return std::unexpected(internal_error("could not create an HTTP client"));
  api::HttpResult reply =
      client->perform({.method = api::Method::Get, .url = target, .max_body_bytes = kMaxServerInfoBytes});
  if (!reply) {
    // The server answered 2xx and its body then failed to arrive whole (cut
    // short, or past the bound): that body is what could not be read.
    const api::HttpFailure& failure = reply.error();
    if (failure.status >= 200 && failure.status <= 299 && !failure.cancelled)
      return std::unexpected(server_error("malformed /api/server-info JSON: " + failure.describe()));
    return std::unexpected(network_error("could not reach " + url + "/api/server-info: " + failure.describe()));
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(server_error(url + "/api/server-info returned HTTP " +
                                        api::status_text(reply->status)));
  auto info = records::read_json<records::ServerInfoJson>(reply->body);
  if (!info)
    return std::unexpected(
        server_error("malformed /api/server-info JSON: " + api::decode_failure(info.error()).describe()));
  return ServerFingerprintReport{reply->peer_fingerprint, std::move(info->version), std::move(info->tls_mode),
                                 std::move(info->tls_fingerprint), std::move(*host)};
}

Result<std::string> fetch_server_fingerprint(std::string_view url) {
  auto report = fetch_server_fingerprint_report(url);
  if (!report) return std::unexpected(std::move(report.error()));
  return records::to_json(*report);
}

Result<std::string> trust_server(state::SharedAppState& state, std::string_view url, std::string_view fingerprint) {
  const auto address = server_address(url);
  if (!address) return std::unexpected(address.error());
  auto host = api::host_of_url(*address);
  if (!host) return std::unexpected(invalid_path("invalid URL: no host"));
  const std::string pin = normalised_fingerprint(fingerprint);
  bool well_formed = pin.size() == 95;
  for (char c : pin) well_formed = well_formed && is_fingerprint_char(c);
  if (!well_formed) return std::unexpected(invalid_path("fingerprint must be SHA-256 in aa:bb:... form"));

  auto s = state.write();
  if (!s->pins) return std::unexpected(internal_error("the pin store is not set up"));
  s->pins->set(*host, pin);
  const api::PinMap copy = s->pins->snapshot();
  // The application-state write lock stays held across the save, so two
  // trust changes never write the file at once.
  if (auto saved = api::save_trusted_servers(state::trusted_servers_path(s->dirs), copy); !saved)
    return std::unexpected(config_error("save trusted server: " + saved.error()));
  logs::commands().info("Trusted server {} (pin saved)", log_escape(*host));
  return std::string("null");
}

Result<std::string> untrust_server(state::SharedAppState& state, std::string_view url) {
  const auto address = server_address(url);
  if (!address) return std::unexpected(address.error());
  auto host = api::host_of_url(*address);
  if (!host) return std::unexpected(invalid_path("invalid URL: no host"));
  auto s = state.write();
  if (!s->pins) return std::unexpected(internal_error("the pin store is not set up"));
  const bool removed = s->pins->remove(*host);
  const api::PinMap copy = s->pins->snapshot();
  // Start-up fills the pin store from the settings' older pin table for
  // every host trusted_servers.toml lacks: a host left there would come
  // back trusted at the next start.
  if (s->config.pinned_fingerprints.erase(*host) > 0) {
    if (auto saved = state::save_config(s->dirs, s->config); !saved)
      logs::commands().warn("could not drop the pin of {} from the settings: {}",
                            log_escape(*host), log_escape(error_message(saved.error())));
  }
  if (auto saved = api::save_trusted_servers(state::trusted_servers_path(s->dirs), copy); !saved)
    return std::unexpected(config_error("save trusted servers: " + saved.error()));
  logs::commands().info("Untrusted server {} (removed={})", log_escape(*host), removed ? "true" : "false");
  return std::string(removed ? "true" : "false");
}

Result<std::string> list_trusted_servers(state::SharedAppState& state) {
  api::PinMap pins;
  {
    auto s = state.read();
    if (s->pins) pins = s->pins->snapshot();
  }
  // A std::map of std::string is in byte order already.
  std::vector<TrustedServerEntry> entries;
  entries.reserve(pins.size());
  for (auto& [host, fingerprint] : pins) entries.push_back({host, fingerprint});
  return records::to_json(entries);
}

}  // namespace quarvell::commands
