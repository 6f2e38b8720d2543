/*
 * Keeps secrets in a map under one mutex, so calls from several threads take turns. The failure
 * switches are tested before the map is touched, and the counters move only after success, so a
 * failed call changes neither items nor counters.
 */
#include "platform/keychain/memory_keychain.h"

#include <utility>

namespace quarvell::platform {

KeychainResult<void> MemoryKeychain::set_secret(const KeychainItem& item, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  // Tested after the unavailable text, which therefore wins when both are set; reads and deletes
  // ignore this switch.
  if (refuse_writes_) return std::unexpected(std::string("the secret store refused the write"));
  if (item.account.empty()) return std::unexpected(std::string("empty account name"));
  items_[item] = std::string(secret);
  // Replacing counts as a write too: storing one item twice in an empty keychain gives 2 writes
  // and a size of 1.
  ++writes_;
  return {};
}

KeychainResult<std::string> MemoryKeychain::get_secret(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  const auto it = items_.find(item);
  if (it == items_.end()) return std::unexpected(std::string("No matching entry found in secure storage"));
  return it->second;
}

KeychainResult<void> MemoryKeychain::delete_item(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  if (items_.erase(item) == 0) return std::unexpected(std::string("No matching entry found in secure storage"));
  ++deletes_;
  return {};
}

void MemoryKeychain::set_unavailable(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(error);
}

void MemoryKeychain::set_refuse_writes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_writes_ = refuse;
}

// Looks past the unavailable switch, so the stored text can be checked even while get_secret
// fails.
std::optional<std::string> MemoryKeychain::secret(const KeychainItem& item) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(item);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quarvell::platform
