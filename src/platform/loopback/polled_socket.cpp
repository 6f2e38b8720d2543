/*
 * Bounds waits on the socket by idle time, deadline and pace, whichever of them are set. A read
 * passes in_time first, calls wait only when the socket has nothing yet, and reports its bytes to
 * received, which feeds the pace check. The pace state has no lock; only heard_ is atomic.
 */
#include "platform/loopback/polled_socket.h"

#include <algorithm>
#include <climits>

namespace quarvell::platform {

void PolledSocket::set_minimum_pace(std::optional<Pace> pace) {
  pace_ = pace;
  paused_at_.reset();
  period_end_ = Clock::now() + (pace ? pace->per : std::chrono::milliseconds(0));
  period_bytes_ = 0;
}

void PolledSocket::pause_pace() {
  if (pace_ && !paused_at_) paused_at_ = Clock::now();
}

void PolledSocket::resume_pace() {
  if (!paused_at_) return;
  // Paused at 4 s of a 10 s period and resumed at 9 s, the end moves from 10 s to 15 s, so the
  // same 6 s remain.
  period_end_ += Clock::now() - *paused_at_;
  paused_at_.reset();
}

bool PolledSocket::keeps_pace(Clock::time_point now) {
  if (!pace_ || paused_at_ || now < period_end_) return true;
  if (period_bytes_ < pace_->bytes) return false;
  // The next period runs from now, not from the old end, and surplus bytes are not carried over.
  period_end_ = now + pace_->per;
  period_bytes_ = 0;
  return true;
}

bool PolledSocket::in_time() {
  if (!deadline_ && !pace_) return true;
  const auto now = Clock::now();
  return (!deadline_ || now < *deadline_) && keeps_pace(now);
}

void PolledSocket::received(std::size_t bytes) {
  period_bytes_ += bytes;
  heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool PolledSocket::wait(short events, error_code& ec) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const auto now = Clock::now();
    std::optional<std::chrono::milliseconds> limit = idle_;
    // A limit other than the idle one: at its end the loop looks again.
    bool by_time = false;
    const auto bound = [&](Clock::time_point end) {
      // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      if (!limit || left < *limit) {
        limit = left;
        by_time = true;
      }
    };
    if (deadline_) {
      if (now >= *deadline_) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      bound(*deadline_);
    }
    if (pace_ && !paused_at_ && (events & POLLIN) != 0) {
      if (!keeps_pace(now)) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      bound(period_end_);
    }
    const int timeout = limit ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit->count(), INT_MAX)) : -1;
    const int ready = ::poll(&p, 1, timeout);
    // A hang-up or socket error also counts as ready; the caller's repeated read or send then
    // reports it.
    if (ready > 0) return true;
    if (ready == 0) {
      if (by_time) continue;  // the deadline or the period's end: looked at again
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

}  // namespace quarvell::platform
