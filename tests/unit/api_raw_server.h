// A loopback HTTP/1.1 listener for tests that must see the exact bytes the
// client sends, or control the timing of every byte of the reply. Each
// connection serves one request: the handler gets the raw request (head and
// body) and writes the reply itself through `send`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvell::testing {

// One thread accepts connections and hands each to its own worker thread, so a handler that stalls
// on purpose holds up no other connection. The handler is shared by all workers and can run on
// several threads at once.
class RawServer {
 public:
  using Send = std::function<bool(std::string_view)>;
  using Handler = std::function<void(const std::string& request, const Send& send)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which lets the kernel pick a free one; getsockname reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: serve() uses members declared after thread_, and these are constructed by the
    // time the constructor body runs.
    thread_ = std::thread([this] { serve(); });
  }

  // The shutdown makes a blocked accept4 fail, which ends serve(). The accept thread is joined
  // before the workers so that workers_ can no longer grow during the loop. The mutex is not taken
  // here, because a worker still needs it to record its request. A handler that does not return
  // blocks the destructor.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Each line in `extra_headers` must end with its own CRLF, since the blank line that closes the
  // head follows directly.
  static std::string reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" +
           std::string(body);
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { handle(client); });
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[65536];
    // npos means the head is not complete yet. After that it is the full request length: a blank
    // line found at offset 40 with a Content-Length of 5 gives 40 + 4 + 5 = 49.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoull(request.substr(at + 16));
        need = end + 4 + length;
      }
    }
    {
      // Released before the handler runs, so a handler may call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(request, [client](std::string_view bytes) {
      // MSG_NOSIGNAL turns a write to a closed connection into a false result where SIGPIPE would
      // end the test process.
      return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    });
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace quarvell::testing
