// The Secret Service (libsecret) behind `platform::Keychain`.
//
// libsecret's blocking calls can wait forever: an unlock or "choose a
// password" prompt on a desktop nobody looks at, or a bus that never
// answers. Each call therefore runs on a worker thread of its own with a
// GCancellable; the caller waits at most the time limit, then cancels and
// reports a failure without waiting for the worker, which ends on its own
// once the cancel takes effect. Callers may hold the client's state lock,
// so the limit is what bounds how long everybody else waits.
#include <libsecret/secret.h>

#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/keychain/keychain.h"

namespace quarvell::platform {
namespace {

// Items carry the schema name too, so a lookup never matches an item some
// other program stored under the same attribute names.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "com.quarvell.Quarvell.Token",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown secret store error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// What a worker hands back: the outcome, once, under the mutex.
template <class T>
struct Call {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<KeychainResult<T>> result;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

template <class T>
KeychainResult<T> run_limited(std::chrono::milliseconds limit,
                              std::function<KeychainResult<T>(GCancellable*)> work) {
  auto call = std::make_shared<Call<T>>();
  std::thread([call, work = std::move(work)] {
    KeychainResult<T> outcome = work(call->cancellable);
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(outcome);
    }
    call->done.notify_all();
  }).detach();

  std::unique_lock lock(call->mutex);
  if (call->done.wait_for(lock, limit, [&] { return call->result.has_value(); })) return std::move(*call->result);
  g_cancellable_cancel(call->cancellable);
  return std::unexpected(fmt::format("the secret store did not answer within {} ms", limit.count()));
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds limit) : limit_(limit) {}

  KeychainResult<void> set_secret(const KeychainItem& item, std::string_view secret) override {
    if (item.account.empty()) return std::unexpected(std::string("empty account name"));
    return run_limited<void>(limit_, [item, secret = std::string(secret)](GCancellable* cancel) -> KeychainResult<void> {
      const std::string label = fmt::format("Quarvell token for {} on {}", item.account, item.server);
      GError* error = nullptr;
      const gboolean ok = secret_password_store_sync(
          token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel, &error, "service",
          std::string(kKeychainService).c_str(), "server", item.server.c_str(), "account", item.account.c_str(),
          nullptr);
      if (ok == FALSE || error != nullptr) return std::unexpected(take_error(error));
      return {};
    });
  }

  KeychainResult<std::string> get_secret(const KeychainItem& item) override {
    if (item.account.empty()) return std::unexpected(std::string("empty account name"));
    return run_limited<std::string>(limit_, [item](GCancellable* cancel) -> KeychainResult<std::string> {
      GError* error = nullptr;
      gchar* value = secret_password_lookup_sync(token_schema(), cancel, &error, "service",
                                                 std::string(kKeychainService).c_str(), "server",
                                                 item.server.c_str(), "account", item.account.c_str(), nullptr);
      if (error != nullptr) {
        if (value != nullptr) secret_password_free(value);
        return std::unexpected(take_error(error));
      }
      // A locked collection also answers "nothing": both mean no token.
      if (value == nullptr) return std::unexpected(std::string("no matching item in the secret store"));
      std::string text(value);
      secret_password_free(value);
      return text;
    });
  }

  KeychainResult<void> delete_item(const KeychainItem& item) override {
    if (item.account.empty()) return std::unexpected(std::string("empty account name"));
    return run_limited<void>(limit_, [item](GCancellable* cancel) -> KeychainResult<void> {
      GError* error = nullptr;
      const gboolean removed = secret_password_clear_sync(token_schema(), cancel, &error, "service",
                                                          std::string(kKeychainService).c_str(), "server",
                                                          item.server.c_str(), "account", item.account.c_str(),
                                                          nullptr);
      if (error != nullptr) return std::unexpected(take_error(error));
      if (removed == FALSE) return std::unexpected(std::string("no matching item in the secret store"));
      return {};
    });
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds time_limit) {
  return std::make_shared<SecretServiceKeychain>(time_limit);
}

}  // namespace quarvell::platform
