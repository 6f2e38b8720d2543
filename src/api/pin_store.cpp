/*
 * Keeps the certificate fingerprint trusted for each host, checks a presented certificate against
 * it, and loads and saves the table as a file. Loading merges the file with legacy pins and fills
 * the in-memory store, whose readers share a lock that writers take exclusively. Changes to the
 * store stay in memory; to persist them, a snapshot has to be passed to save_trusted_servers.
 */
#include "api/pin_store.h"

#include <spdlog/spdlog.h>

#include <openssl/sha.h>

#include <mutex>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "state/settings_files.h"
#include "state/settings_format.h"

namespace quarvell::api {

PinStore::PinStore(const PinMap& pins) : pins_(pins.begin(), pins.end()) {}

// Returns a copy, which stays valid after the lock is released even if another thread replaces or
// removes the pin.
std::optional<std::string> PinStore::pin_for(std::string_view host) const {
  std::shared_lock lock(mutex_);
  const auto it = pins_.find(std::string(host));
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

// Replaces an existing pin for the host, unlike the merge at load time, which keeps the first one.
void PinStore::set(const std::string& host, const std::string& fingerprint) {
  std::unique_lock lock(mutex_);
  pins_.insert_or_assign(host, fingerprint);
}

// True only if a pin was there, so removing the same host twice gives true, then false.
bool PinStore::remove(const std::string& host) {
  std::unique_lock lock(mutex_);
  return pins_.erase(host) > 0;
}

// Copies the whole table under one lock, so a slow file write can work on a consistent state
// without blocking changes.
PinMap PinStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return PinMap(pins_.begin(), pins_.end());
}

std::string certificate_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  std::string out;
  // 32 digest bytes at two hex digits each, plus 31 colons between them, make 95 characters.
  out.reserve(95);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i != 0) out.push_back(':');
    append_hex_byte(out, digest[i]);
  }
  return out;
}

// None means accepted; otherwise the text says why the certificate is refused. Its prefix and
// markers are read elsewhere, so they must stay as they are.
std::optional<std::string> check_pinned_certificate(const PinStore& store, std::string_view host,
                                                    std::span<const unsigned char> der) {
  // Starts out as a refusal, which only a matching fingerprint clears.
  std::optional<std::string> rejection = "quarvell-pinning: NO_PIN host=" + std::string(host);
  const std::optional<std::string> expected = store.pin_for(host);
  if (!expected) return rejection;
  const std::string got = certificate_fingerprint(der);
  // Stored pins are compared as text, so a change to the format of certificate_fingerprint would
  // refuse pins saved earlier.
  if (constant_time_equal(*expected, got)) rejection.reset();
  else rejection = "quarvell-pinning: FINGERPRINT_MISMATCH host=" + std::string(host) + " expected=" + *expected +
                   " got=" + got;
  return rejection;
}

std::expected<void, std::string> save_trusted_servers(const std::optional<std::filesystem::path>& path,
                                                      const PinMap& pins) {
  if (!path) return std::unexpected("could not locate config dir");
  const std::filesystem::path parent = path->parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (!parent.empty()) {
    if (auto made = state::create_private_folders(parent); !made)
      return std::unexpected("create config dir " + parent.string() + ": " + made.error().detail);
  }
  const std::string text = state::write_pinned_fingerprints(pins);
  if (auto written = state::write_private_file(*path, text); !written)
    return std::unexpected("write " + path->string() + ": " + written.error().detail);
  return {};
}

PinMap load_trusted_servers(const std::optional<std::filesystem::path>& path, const PinMap& legacy_pins) {
  PinMap merged;
  // Stays true only while replacing the file cannot lose pins that were not read.
  bool may_write = path.has_value();
  if (path) {
    // Pins in another user's folder are that user's to plant: none are read.
    const Result<void> own = state::check_private_folder(path->parent_path());
    // A failed folder check becomes a read error, so both cases take the branch that neither reads
    // nor replaces the file.
    const Result<std::optional<std::string>> text =
        own ? read_file_if_present(*path) : Result<std::optional<std::string>>(std::unexpected(own.error()));
    if (!text) {
      // Something is there that cannot be read (no permission, a folder):
      // it may hold pins, so it is left alone rather than replaced.
      may_write = false;
    } else if (!*text) {
      // Nothing there yet: the merged table becomes the file.
    } else if (Result<state::TrustedServersFile> parsed = state::parse_trusted_servers(**text)) {
      merged = std::move(parsed->pinned_fingerprints);
    } else if (!state::move_aside_unreadable(*path)) {
      // Pins the user may have edited by hand are kept, not overwritten:
      // the file goes aside first, and stays when it cannot.
      may_write = false;
    }
  }
  // emplace leaves existing hosts alone, so the file wins: with h=A in the file and h=B, i=C as
  // legacy pins, the result is h=A, i=C.
  for (const auto& [host, fingerprint] : legacy_pins) merged.emplace(host, fingerprint);
  // A failed save is only logged, and the merged pins are still returned.
  if (may_write) {
    if (auto saved = save_trusted_servers(path, merged); !saved)
      logs::api().warn("saving the merged trusted servers failed: {}; the pins hold in memory and the next trust "
                       "change writes them", log_escape(saved.error()));
  }
  return merged;
}

std::shared_ptr<PinStore> load_pin_store(const std::optional<std::filesystem::path>& path,
                                         const PinMap& legacy_pins) {
  return std::make_shared<PinStore>(load_trusted_servers(path, legacy_pins));
}

}  // namespace quarvell::api
