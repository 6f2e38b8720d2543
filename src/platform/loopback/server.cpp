#include "platform/loopback/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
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
  std::uint16_t port = 0;
  Serve serve;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool closing = false;
  std::set<int> open_fds;
  // Connections waiting for or reading a request head, since when; at the
  // limit (without a refusal) the oldest of them is closed to make room
  // (`dropped`), so that callers that open connections and send nothing, or
  // a byte now and then, cannot keep others out.
  std::map<int, Clock::time_point> waiting;
  std::set<int> dropped;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;  // to be joined at the next accept

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  spdlog::logger& log() const { return target_logger(options.log_target); }

  std::error_code bind_loopback() {
    const auto failed = [] { return std::error_code(errno, std::system_category()); };
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    return {};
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

  // Closes the connection that has waited longest for a request head;
  // false when every open connection is serving a request.
  bool drop_oldest_waiting() {
    const auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest == waiting.end()) return false;
    ::shutdown(oldest->first, SHUT_RDWR);
    dropped.insert(oldest->first);
    waiting.erase(oldest);
    return true;
  }

  bool set_waiting(int fd, bool wait) {
    std::lock_guard lock(mutex);
    if (dropped.contains(fd)) return false;
    if (wait) waiting.emplace(fd, Clock::now());
    else waiting.erase(fd);
    return true;
  }

  // At the limit, a caller waiting to be accepted takes the place of the
  // connection that has waited longest for a request head.
  void wait_for_room(std::unique_lock<std::mutex>& lock) {
    const auto room = [&] { return closing || open_fds.size() < options.max_connections; };
    while (!room()) {
      lock.unlock();
      pollfd listener{listen_fd, POLLIN, 0};
      const bool caller_waits = ::poll(&listener, 1, 100) > 0;
      lock.lock();
      if (!caller_waits || room()) continue;
      if (drop_oldest_waiting()) changed.wait(lock, room);
      else changed.wait_for(lock, std::chrono::milliseconds(100), room);  // all busy serving
    }
  }

  void accept_loop() {
    for (;;) {
      if (!options.refusal) {
        std::unique_lock lock(mutex);
        wait_for_room(lock);
        if (closing) return;
      }
      // Close-on-exec from the connection's first moment; non-blocking for
      // the polled socket.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      const int err = errno;
      join_ended();
      std::unique_lock lock(mutex);
      if (closing) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // A failure of that one connection: on with the next.
        if (err == EINTR || err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EPROTO) continue;
        // Out of descriptors or memory: again in a second.
        log().error("{} accept failed: {}", options.name, std::strerror(err));
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return closing; });
        continue;
      }
      if (options.refusal && open_fds.size() >= options.max_connections) {
        (void)::send(fd, options.refusal->data(), options.refusal->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      open_fds.insert(fd);
      // The thread is in `threads` before it can take the lock to report
      // its end.
      std::thread connection([this, fd] { run_connection(fd); });
      threads.emplace(connection.get_id(), std::move(connection));
    }
  }

  void run_connection(int fd) {
    try {
      LoopbackConnection connection(*this, fd, options.idle_timeout);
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
    changed.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      closing = true;
      // Closing alone does not wake a blocking accept on Linux; shutting the
      // listening socket down does. It is closed only after the accepting
      // thread has left it.
      if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
      for (const int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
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

bool LoopbackConnection::waiting_for_request(bool waiting) {
  return server_.set_waiting(socket_.native_handle(), waiting);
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
  return impl_->open_fds.size();
}

bool LoopbackServer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open_fds.size() <= count; });
}

}  // namespace quarvell::platform
