#include "api/pin_store.h"

#include <openssl/sha.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/error.h"
#include "state/settings_files.h"
#include "state/settings_format.h"

namespace quarvell::api {

PinStore::PinStore(const PinMap& pins) : pins_(pins.begin(), pins.end()) {}

std::optional<std::string> PinStore::pin_for(std::string_view host) const {
  std::shared_lock lock(mutex_);
  const auto it = pins_.find(std::string(host));
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

void PinStore::set(const std::string& host, const std::string& fingerprint) {
  std::unique_lock lock(mutex_);
  pins_.insert_or_assign(host, fingerprint);
}

void PinStore::insert_missing(const std::string& host, const std::string& fingerprint) {
  std::unique_lock lock(mutex_);
  pins_.try_emplace(host, fingerprint);
}

bool PinStore::remove(const std::string& host) {
  std::unique_lock lock(mutex_);
  return pins_.erase(host) > 0;
}

PinMap PinStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return PinMap(pins_.begin(), pins_.end());
}

std::string certificate_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(95);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

std::optional<std::string> check_pinned_certificate(const PinStore& store, std::string_view host,
                                                    std::span<const unsigned char> der) {
  std::optional<std::string> rejection = "quarvell-pinning: NO_PIN host=" + std::string(host);
  const std::optional<std::string> expected = store.pin_for(host);
  if (!expected) return rejection;
  const std::string got = certificate_fingerprint(der);
  if (constant_time_equal(*expected, got)) rejection.reset();
  else rejection = "quarvell-pinning: FINGERPRINT_MISMATCH host=" + std::string(host) + " expected=" + *expected +
                   " got=" + got;
  return rejection;
}

std::expected<void, std::string> save_trusted_servers(const std::optional<std::filesystem::path>& path,
                                                      const PinMap& pins) {
  if (!path) return std::unexpected("could not locate config dir");
  const std::filesystem::path parent = path->parent_path();
  if (!parent.empty()) {
    if (auto made = state::create_private_folders(parent); !made)
      return std::unexpected("create config dir " + parent.string() + ": " + made.error().detail);
  }
  const std::string text = state::write_pinned_fingerprints(pins);
  if (auto written = state::write_private_file(*path, text); !written)
    return std::unexpected("write " + path->string() + ": " + written.error().detail);
  return {};
}

std::shared_ptr<PinStore> load_pin_store(const std::optional<std::filesystem::path>& path,
                                         const PinMap& legacy_pins) {
  PinMap pins;
  // Only a missing file or one read as pins is written back: a file that
  // cannot be read or understood may hold pins, and is left as it is.
  bool may_write = true;
  if (path) {
    std::error_code ec;
    const bool present = std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found;
    may_write = !present;
    std::ifstream in(*path, std::ios::binary);
    if (present && in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) {
        if (auto file = state::parse_trusted_servers(text.str())) {
          pins = std::move(file->pinned_fingerprints);
          may_write = true;
        }
      }
    }
  }
  for (const auto& [host, fingerprint] : legacy_pins) pins.try_emplace(host, fingerprint);
  auto store = std::make_shared<PinStore>(pins);
  if (may_write) (void)save_trusted_servers(path, store->snapshot());
  return store;
}

}  // namespace quarvell::api
