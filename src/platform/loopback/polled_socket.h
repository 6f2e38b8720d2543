// A connected socket (non-blocking underneath) as a blocking stream for
// Beast, every wait bounded: no byte moving for the idle limit fails the
// operation with a time-out, and so does any wait past the deadline when one
// is set (however steadily the bytes trickle in), and a read that falls
// below the minimum pace when one is set. The call is tried first and
// waited for only when the socket is not ready, one system call per piece
// on a busy connection.
//
//   PolledSocket socket(fd, std::chrono::seconds(60));
//   socket.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
//   http::read_header(socket, buffer, parser, ec);  // ec == net::error::timed_out past either limit
//   socket.set_minimum_pace(PolledSocket::Pace{.bytes = 160 << 10, .per = std::chrono::seconds(10)});
//   http::read(socket, buffer, body_parser, ec);  // timed_out in a period with fewer bytes
//   socket.pause_pace();  // away: this time does not count
//   socket.resume_pace();  // the same period goes on
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

namespace quarvell::platform {

class PolledSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // `fd` stays the caller's to close. No idle limit: a wait ends only at the
  // deadline or when the socket is shut down.
  PolledSocket(int fd, std::optional<std::chrono::milliseconds> idle)
      : fd_(fd), idle_(idle), heard_(Clock::now().time_since_epoch().count()) {}

  [[nodiscard]] int native_handle() const { return fd_; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // At least `bytes` read in each period of `per`.
  struct Pace {
    std::size_t bytes;
    std::chrono::milliseconds per;
  };
  // From now on (the first period begins now), a read at the end of a
  // period that brought fewer bytes fails with a time-out: a peer that
  // trickles bytes, each within the idle limit, cannot keep a transfer of
  // unbounded length alive. None: no such rule.
  void set_minimum_pace(std::optional<Pace> pace);
  // Stops the pace's clock while the reader is away (its bytes wait for
  // someone else), and starts it again where it stood: a transfer read in
  // several goes is held to one pace over all of them, never a fresh period
  // at each go. Reads while stopped are not held to it.
  void pause_pace();
  void resume_pace();
  // When bytes last came in (or the socket was made); read from any thread.
  [[nodiscard]] Clock::time_point heard() const {
    return Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
  }
  // Until a byte can be read (or the peer closed): false past a limit.
  bool wait_readable() {
    error_code ec;
    return wait(POLLIN, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (!in_time()) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    iovec iov[kPieces];
    const int count = to_iovec(buffers, iov);
    if (count == 0) return 0;
    for (;;) {
      const ssize_t n = ::readv(fd_, iov, count);
      if (n > 0) {
        received(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLIN, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[kPieces];
    const int count = to_iovec(buffers, iov);
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLOUT, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  static constexpr int kPieces = 16;

  template <class Buffers>
  static int to_iovec(const Buffers& buffers, iovec (&iov)[kPieces]) {
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kPieces; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }

  // Until `events` are ready: false (and `ec` set) past the idle limit or
  // the deadline, at the end of a period short of the pace (a wait to
  // read), or on a failure of poll itself.
  bool wait(short events, error_code& ec);
  // Before a read: neither past the deadline nor short of the pace.
  bool in_time();
  // Whether the reads keep the pace at `now`: within the period, or at its
  // end with its bytes come (the next one begins then).
  bool keeps_pace(Clock::time_point now);
  void received(std::size_t bytes);

  int fd_;
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Pace> pace_;
  std::optional<Clock::time_point> paused_at_;
  Clock::time_point period_end_{};
  std::size_t period_bytes_ = 0;
  std::atomic<Clock::rep> heard_;
};

}  // namespace quarvell::platform
