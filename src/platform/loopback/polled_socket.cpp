#include "platform/loopback/polled_socket.h"

#include <algorithm>
#include <climits>

namespace quarvell::platform {

bool PolledSocket::wait(short events, error_code& ec) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    std::optional<std::chrono::milliseconds> limit = idle_;
    bool by_deadline = false;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (!limit || left < *limit) {
        limit = left;
        by_deadline = true;
      }
    }
    const int timeout = limit ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit->count(), INT_MAX)) : -1;
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0) {
      if (by_deadline && Clock::now() < *deadline_) continue;  // rounding: not yet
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
