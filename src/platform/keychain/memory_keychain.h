// An in-memory keychain for tests, with switches for the ways a real one
// fails (unavailable, refusing writes) and counters of the calls made.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"

namespace quarvell::platform {

class MemoryKeychain final : public Keychain {
 public:
  KeychainResult<void> set_secret(const KeychainItem& item, std::string_view secret) override;
  KeychainResult<std::string> get_secret(const KeychainItem& item) override;
  KeychainResult<void> delete_item(const KeychainItem& item) override;

  // Every call fails with this text (a session without a secret store).
  void set_unavailable(std::optional<std::string> error);
  void set_refuse_writes(bool refuse);

  [[nodiscard]] std::optional<std::string> secret(const KeychainItem& item) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] int writes() const { return writes_.load(); }
  [[nodiscard]] int deletes() const { return deletes_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<KeychainItem, std::string> items_;
  std::optional<std::string> unavailable_;
  bool refuse_writes_ = false;
  std::atomic<int> writes_{0};
  std::atomic<int> deletes_{0};
};

}  // namespace quarvell::platform
