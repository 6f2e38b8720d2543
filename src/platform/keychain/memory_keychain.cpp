#include "platform/keychain/memory_keychain.h"

#include <utility>

namespace quarvell::platform {

KeychainResult<void> MemoryKeychain::set_secret(const KeychainItem& item, std::string_view secret) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_write_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  if (refuse_writes_) return std::unexpected(std::string("the secret store refused the write"));
  if (item.account.empty()) return std::unexpected(std::string("empty account name"));
  items_[item] = std::string(secret);
  ++writes_;
  return {};
}

KeychainResult<std::string> MemoryKeychain::get_secret(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  if (fail_reads_) return std::unexpected(std::string("the secret store failed to read"));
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

void MemoryKeychain::set_fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}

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

void MemoryKeychain::on_write(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_write_ = std::move(hook);
}

}  // namespace quarvell::platform
