// The read-write lock of the application state.
//
// Fair in arrival order: every caller takes a ticket and is admitted in
// ticket order; a run of consecutive readers is admitted together, a writer
// waits for the readers before it to leave. So a writer that is waiting
// holds back every reader that arrives after it, and a stream of readers
// can never starve it (glibc's default rwlock prefers readers). Blocking;
// usable from any thread; not recursive.
//
//   RwLock lock;
//   { ReadGuard g(lock);  ... }   // shared
//   { WriteGuard g(lock); ... }   // exclusive
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarvell::state {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  // Callers that have taken a ticket and are not yet admitted (for tests
  // and diagnostics; the value may be stale as soon as it is returned).
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the next ticket to admit
  std::uint32_t readers_ = 0;
  bool writer_ = false;
};

// Scoped holds; neither can be moved, so a hold cannot leak into a task
// that outlives the scope (commands copy what they need and let go).
class ReadGuard {
 public:
  explicit ReadGuard(RwLock& lock) : lock_(lock) { lock_.lock_shared(); }
  ~ReadGuard() { lock_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RwLock& lock_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RwLock& lock) : lock_(lock) { lock_.lock(); }
  ~WriteGuard() { lock_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RwLock& lock_;
};

}  // namespace quarvell::state
