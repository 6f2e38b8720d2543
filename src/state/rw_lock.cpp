/*
 * Each caller waits until `serving_` reaches its ticket and no conflicting hold remains; `mutex_`
 * guards the counters, not the hold itself.
 */
#include "state/rw_lock.h"

namespace quarvell::state {

void RwLock::lock_shared() {
  std::unique_lock hold(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(hold, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  // The next ticket may be another reader that can come in at once.
  turn_.notify_all();
}

void RwLock::unlock_shared() {
  std::lock_guard hold(mutex_);
  if (--readers_ == 0) turn_.notify_all();
}

void RwLock::lock() {
  std::unique_lock hold(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(hold, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  // The next ticket is now current, but `writer_` keeps it waiting until unlock().
  ++serving_;
}

void RwLock::unlock() {
  std::lock_guard hold(mutex_);
  writer_ = false;
  // Waking just one could pick a ticket whose turn has not come.
  turn_.notify_all();
}

std::uint64_t RwLock::waiting() const {
  std::lock_guard hold(mutex_);
  return next_ticket_ - serving_;
}

}  // namespace quarvell::state
