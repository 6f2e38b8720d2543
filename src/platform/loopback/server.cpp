#include "platform/loopback/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace quarvell::platform {

using Clock = std::chrono::steady_clock;

struct LoopbackServer::Impl {
  LoopbackOptions options;
  int listen_fd = -1;
  int poll_fd = -1;  // epoll: the listener, the parked connections and `wake_fd`
  int wake_fd = -1;  // an eventfd written when the accepting thread must look again
  std::uint16_t port = 0;
  Serve serve;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool closing = false;
  // Accepted connections whose callers have sent nothing yet, since when:
  // they have no thread; the accepting thread watches them and hands each
  // to a thread of its own when its first bytes come.
  std::map<int, Clock::time_point> parked;
  // Connections with a thread.
  std::set<int> open_fds;
  // Connections with a thread waiting for their caller's bytes (a request
  // head, or a piece of a body), since when, and their sockets, which tell
  // when a byte last came. At the limit (without a refusal) the connection
  // that has waited longest for its caller, parked or with a thread, is
  // closed to make room (`dropped`, when it has a thread), so that callers
  // that open connections and send nothing, or a byte now and then, cannot
  // keep others out. A socket outlives its entry (`run_connection`).
  struct Waiting {
    Clock::time_point since;
    const PolledSocket* socket;
    // Since when the caller has been silent.
    [[nodiscard]] Clock::time_point silent_since() const { return std::max(since, socket->heard()); }
  };
  std::map<int, Waiting> waiting;
  std::set<int> dropped;
  // The accepting thread waits for room: a connection that ends or begins
  // to wait for its caller wakes it.
  bool room_wanted = false;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;  // to be joined by the accepting thread

  ~Impl() {
    for (const int fd : {listen_fd, poll_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  spdlog::logger& log() const { return target_logger(options.log_target); }

  std::error_code bind_loopback() {
    const auto failed = [] { return std::error_code(errno, std::system_category()); };
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return failed();
    const int on = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd, SOMAXCONN) != 0) {
      return failed();
    }
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed();
    port = ntohs(address.sin_port);
    poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0) return failed();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return failed();
    if (!watch(wake_fd)) return failed();
    return {};
  }

  bool watch(int fd) const {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
  }
  void unwatch(int fd) const { ::epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd, nullptr); }
  void wake() const {
    const std::uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
  }

  // Joins the connection threads that have ended, so that a long session
  // does not keep one finished thread (and its stack) per connection.
  void join_ended() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      for (const std::thread::id id : ended) {
        auto node = threads.extract(id);
        if (!node.empty()) done.push_back(std::move(node.mapped()));
      }
      ended.clear();
    }
    for (std::thread& t : done) t.join();
  }

  // Connections served, parked ones included, and not closed to make room.
  [[nodiscard]] std::size_t live() const { return open_fds.size() - dropped.size() + parked.size(); }
  [[nodiscard]] std::size_t open() const { return open_fds.size() + parked.size(); }

  // Whether a new caller can be taken now: below the limit, or with a
  // connection waiting for its head to give way to it; and never while as
  // many closed ones are still ending as are served (a bound on the
  // threads, which connections that just end never reach).
  [[nodiscard]] bool room() const {
    return (live() < options.max_connections || may_give_way(Clock::now())) && open() < 2 * options.max_connections;
  }

  // Whether a connection has had its grace and waits for its caller: one
  // that may be closed to make room.
  [[nodiscard]] bool may_give_way(Clock::time_point now) const {
    const auto past = [&](Clock::time_point since) { return since + options.grace <= now; };
    return std::any_of(parked.begin(), parked.end(), [&](const auto& p) { return past(p.second); }) ||
           std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return past(w.second.silent_since()); });
  }

  // Closes the connection that has waited longest for its caller: a
  // parked one at once, one with a thread by shutting it down (its thread
  // ends on its own; nobody waits for it). A parked one whose first bytes
  // have come meanwhile is served instead, and the next one looked at.
  // False when every connection is serving a request.
  bool make_room() {
    for (;;) {
      const auto p = std::min_element(parked.begin(), parked.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
      const auto w = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        return a.second.silent_since() < b.second.silent_since();
      });
      if (p == parked.end() && w == waiting.end()) return false;
      // The oldest has not had its grace: nobody gives way yet.
      const auto now = Clock::now();
      const bool p_may = p != parked.end() && p->second + options.grace <= now;
      const bool w_may = w != waiting.end() && w->second.silent_since() + options.grace <= now;
      if (!p_may && !w_may) return false;
      if (w == waiting.end() || (p != parked.end() && p->second <= w->second.silent_since())) {
        const int fd = p->first;
        parked.erase(p);
        if (has_bytes(fd)) {
          unwatch(fd);
          start(fd);
          continue;
        }
        ::close(fd);
        changed.notify_all();
        return true;
      }
      ::shutdown(w->first, SHUT_RDWR);
      dropped.insert(w->first);
      waiting.erase(w);
      return true;
    }
  }

  // Whether a caller has sent bytes that are still to be read.
  static bool has_bytes(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // A thread of its own for a connection that is no longer parked.
  void start(int fd) {
    open_fds.insert(fd);
    // The thread is in `threads` before it can take the lock to report
    // its end.
    std::thread connection([this, fd] { run_connection(fd); });
    threads.emplace(connection.get_id(), std::move(connection));
  }

  bool set_waiting(int fd, bool wait, const PolledSocket& socket) {
    std::lock_guard lock(mutex);
    if (dropped.contains(fd)) return false;
    if (wait) waiting.emplace(fd, Waiting{Clock::now(), &socket});
    else waiting.erase(fd);
    // A caller held at the limit may now take this one's place.
    if (wait && room_wanted) wake();
    return true;
  }

  // Takes the callers waiting to be accepted, as many as there is room for
  // and a few dozen at a time, so that the parked connections are seen to
  // between them. A storm of connects that send nothing costs a descriptor
  // each, never a thread, and closes its own oldest ones.
  void accept_waiting() {
    for (int k = 0; k < 64; ++k) {
      {
        std::lock_guard lock(mutex);
        if (closing || (!options.refusal && !room())) return;
      }
      // Close-on-exec from the connection's first moment; non-blocking for
      // the polled socket.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      const int err = errno;
      std::unique_lock lock(mutex);
      if (fd < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // A failure of that one connection: on with the next.
        if (err == EINTR || err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EPROTO) continue;
        // Out of descriptors or memory: again in a second.
        log().error("{} accept failed: {}", options.name, std::strerror(err));
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return closing; });
        return;
      }
      if (closing) {
        ::close(fd);
        return;
      }
      if (options.refusal && open() >= options.max_connections) {
        (void)::send(fd, options.refusal->data(), options.refusal->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      if (!options.refusal && live() >= options.max_connections) make_room();
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (!watch(fd)) {
        ::close(fd);
        continue;
      }
      parked.emplace(fd, Clock::now());
      changed.notify_all();
    }
  }

  // A parked connection became readable: its first bytes go to a thread of
  // its own; a caller that left without a byte is closed.
  void wake_parked(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    std::lock_guard lock(mutex);
    if (!parked.contains(fd)) return;
    unwatch(fd);
    parked.erase(fd);
    if (n <= 0 || closing) {
      ::close(fd);
      changed.notify_all();
      return;
    }
    start(fd);
  }

  // Parked connections past the idle limit are closed, as a thread waiting
  // for their first byte would have closed them; the time until the next
  // one's limit (-1: none).
  int close_idle_parked() {
    std::lock_guard lock(mutex);
    if (!options.idle_timeout || parked.empty()) return -1;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = parked.begin(); it != parked.end();) {
      const auto limit = it->second + *options.idle_timeout;
      if (limit <= now) {
        ::close(it->first);
        it = parked.erase(it);
        changed.notify_all();
        continue;
      }
      if (!next || limit < *next) next = limit;
      ++it;
    }
    if (!next) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  void accept_loop() {
    bool listening = false;
    std::array<epoll_event, 64> events{};
    for (;;) {
      join_ended();
      int timeout = close_idle_parked();
      {
        std::lock_guard lock(mutex);
        if (closing) break;
        // The listener is watched only while a new caller can be taken;
        // otherwise callers wait in the listen queue.
        const bool take = options.refusal.has_value() || room();
        room_wanted = !take;
        // Held at the limit while the connections have their grace: looked
        // at again once the oldest may have had it.
        const int grace = static_cast<int>(options.grace.count());
        if (room_wanted && grace > 0 && (timeout < 0 || timeout > grace)) timeout = grace;
        if (take != listening) {
          if (take) watch(listen_fd);
          else unwatch(listen_fd);
          listening = take;
        }
      }
      const int n = ::epoll_wait(poll_fd, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        log().error("{} poll failed: {}", options.name, std::strerror(errno));
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return closing; });
        continue;
      }
      // The callers that have spoken first, then the new ones.
      bool callers = false;
      for (int k = 0; k < n; ++k) {
        const int fd = events[static_cast<std::size_t>(k)].data.fd;
        if (fd == wake_fd) {
          std::uint64_t count = 0;
          (void)::read(wake_fd, &count, sizeof count);
        } else if (fd == listen_fd) {
          callers = true;
        } else {
          wake_parked(fd);
        }
      }
      if (callers) accept_waiting();
    }
    // Nobody watches the parked connections any more.
    std::lock_guard lock(mutex);
    for (const auto& [fd, since] : parked) ::close(fd);
    parked.clear();
    changed.notify_all();
  }

  void run_connection(int fd) {
    // Until its entry in `waiting` has gone, under the lock below.
    LoopbackConnection connection(*this, fd, options.idle_timeout);
    try {
      serve(connection);
    } catch (const std::exception& failure) {
      log().error("{}: a connection failed: {}", options.name, log_escape(failure.what()));
    }
    ::shutdown(fd, SHUT_RDWR);
    // Closed under the lock that `stop` shuts connections down under, so
    // that it never reaches a number the system has given out again.
    std::lock_guard lock(mutex);
    ::close(fd);
    open_fds.erase(fd);
    waiting.erase(fd);
    dropped.erase(fd);
    ended.push_back(std::this_thread::get_id());
    wake();  // to be joined, and its place may be wanted
    changed.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      closing = true;
      // The listening socket is closed only after the accepting thread has
      // left it.
      if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
      for (const int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      if (wake_fd >= 0) wake();
      changed.notify_all();
    }
    if (accept_thread.joinable()) accept_thread.join();
    std::map<std::thread::id, std::thread> rest;
    {
      std::lock_guard lock(mutex);
      rest.swap(threads);
    }
    for (auto& [id, t] : rest) t.join();
  }
};

bool LoopbackConnection::waiting_for_caller(bool waiting) {
  return server_.set_waiting(socket_.native_handle(), waiting, socket_);
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

std::expected<std::unique_ptr<LoopbackServer>, std::error_code> LoopbackServer::listen(LoopbackOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (const std::error_code failed = impl->bind_loopback()) return std::unexpected(failed);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

void LoopbackServer::serve(Serve serve) {
  impl_->serve = std::move(serve);
  Impl* raw = impl_.get();
  impl_->accept_thread = std::thread([raw] { raw->accept_loop(); });
}

void LoopbackServer::stop() { impl_->stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::size_t LoopbackServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open();
}

bool LoopbackServer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open() <= count; });
}

}  // namespace quarvell::platform
