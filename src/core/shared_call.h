// One run of an expensive call shared by the callers that ask for it while it
// is under way: the first caller runs it, a caller with the same key that
// comes before it ends waits and receives a copy of its value. A caller that
// comes after it ended runs it again: nothing is kept once the value is out.
//
//   static SharedCall<std::string, Result<Rows>> lists;
//   Result<Rows> rows = lists.run(key, [&] { return fetch_rows(); });
//
// The first caller keeps its own value (moved, never copied); the waiters
// share one copy made for them, each taking its own from it. An exception of
// the call reaches every caller of that run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarvell {

template <class Key, class Value>
class SharedCall {
 public:
  template <class Call>
  Value run(const Key& key, Call&& call) {
    std::unique_lock lock(mutex_);
    if (const auto found = runs_.find(key); found != runs_.end()) {
      const std::shared_ptr<Run> joined = found->second;
      ++joined->waiters;
      done_.wait(lock, [&] { return joined->finished; });
      if (joined->failure) std::rethrow_exception(joined->failure);
      const std::shared_ptr<const Value> shared = joined->value;
      lock.unlock();
      return *shared;
    }
    const auto own = std::make_shared<Run>();
    runs_.emplace(key, own);
    lock.unlock();

    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      value.emplace(std::forward<Call>(call)());
    } catch (...) {
      failure = std::current_exception();
    }

    lock.lock();
    runs_.erase(key);
    // Nobody can join once the run is out of the table, so the copy is
    // made only when someone already waits.
    if (failure) {
      own->failure = failure;
    } else if (own->waiters > 0) {
      own->value = std::make_shared<const Value>(*value);
    }
    own->finished = true;
    lock.unlock();
    done_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

  // The callers waiting now for the run of `key` (tests wait for a second
  // caller to join before they let a run end).
  std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(key);
    return found == runs_.end() ? 0 : found->second->waiters;
  }

 private:
  struct Run {
    std::size_t waiters = 0;
    bool finished = false;
    std::shared_ptr<const Value> value;
    std::exception_ptr failure;
  };
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<Key, std::shared_ptr<Run>> runs_;
};

}  // namespace quarvell
