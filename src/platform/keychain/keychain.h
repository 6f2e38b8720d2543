// Where account tokens outlive the program: a secret store of the desktop
// session, reached through this small interface so that the rest of the
// client (and its tests) never sees the platform's API.
//
// An item is named by the service "quarvell", the account's server (its
// slug) and its user name. The server is part of the name on purpose: two
// accounts with one user name on two servers must never read, replace or
// delete each other's token.
//
// Every operation may fail; the text says why ("no item", "service not
// available", "timed out after 3000 ms", ...). A locked store looks like a
// missing item, which callers treat the same way.
//
//   auto keychain = platform::make_secret_service_keychain();
//   KeychainItem item{"127.0.0.1_8443", "alice"};
//   if (auto stored = keychain->set_secret(item, token); !stored) log(stored.error());
//   auto token = keychain->get_secret(item);   // value or error text
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarvell::platform {

inline constexpr std::string_view kKeychainService = "quarvell";

struct KeychainItem {
  std::string server;   // the account's server slug
  std::string account;  // the user name, unchanged
  bool operator==(const KeychainItem&) const = default;
  auto operator<=>(const KeychainItem&) const = default;
};

template <class T>
using KeychainResult = std::expected<T, std::string>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds the item or replaces its secret.
  virtual KeychainResult<void> set_secret(const KeychainItem& item, std::string_view secret) = 0;
  // The stored text; a missing item is an error like any other.
  virtual KeychainResult<std::string> get_secret(const KeychainItem& item) = 0;
  // Removes the item; an error when there is none.
  virtual KeychainResult<void> delete_item(const KeychainItem& item) = 0;
};

inline constexpr std::chrono::milliseconds kDefaultKeychainTimeLimit{3000};

// The desktop session's Secret Service (libsecret). A call that has not
// finished within `time_limit` is cancelled and fails: an unlock prompt
// nobody answers must not hang the client, which may hold its state lock.
std::shared_ptr<Keychain> make_secret_service_keychain(
    std::chrono::milliseconds time_limit = kDefaultKeychainTimeLimit);

}  // namespace quarvell::platform
