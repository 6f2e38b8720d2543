// A raw loopback client: what it sends is exactly what the test writes, and
// every wait has a limit, so a server that keeps waiting fails the test
// instead of hanging it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvell::testing {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes the connection; none when it is
  // still open after the limit.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return read_until([](const std::string&) { return false; }, limit, true);
  }
  // The first `count` bytes; none when they have not come within the limit
  // (or the connection closed first).
  std::optional<std::string> read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return read_until([count](const std::string& got) { return got.size() >= count; }, limit, false);
  }
  // Everything until `text` has come; none when it has not within the
  // limit (or the connection closed first).
  std::optional<std::string> read_through(std::string_view text,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::size_t searched = 0;
    return read_until(
        [&](const std::string& got) {
          const std::size_t from = searched < text.size() ? 0 : searched - text.size();
          searched = got.size();
          return got.find(text, from) != std::string::npos;
        },
        limit, false);
  }

 private:
  template <class Enough>
  std::optional<std::string> read_until(Enough enough, std::chrono::milliseconds limit, bool close_ends) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enough(got)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return close_ends ? std::optional(got) : std::nullopt;  // closed (or reset)
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_;
  bool connected_ = false;
};

}  // namespace quarvell::testing
