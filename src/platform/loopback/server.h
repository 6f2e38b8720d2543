// The connection layer of a loopback HTTP server: a listener on 127.0.0.1,
// a thread of its own per connection once its caller has sent its first
// bytes (until then the accepting thread watches it, at the cost of a
// descriptor; an ended thread is joined by the accepting thread, every one
// at the stop), a cap on the connections served at once, and the
// connection's socket with its time limits. What is said on the connection
// is the owner's: the local API and the browser shell each serve their own
// protocol on it, the caller speaking first.
//
//   auto server = LoopbackServer::listen({.max_connections = 64, .refusal = busy, .name = "browser shell",
//                                         .log_target = logs::kPlatform}).value();
//   server->serve([&](LoopbackConnection& c) { answer_requests(c.socket()); });
//   ...
//   server->stop();  // closes the listener and every connection, joins their threads
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/loopback/polled_socket.h"

namespace quarvell::platform {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: one the system chooses
  // Connections served at once.
  std::size_t max_connections = 64;
  // At the limit, with a refusal, a new connection gets these bytes and is
  // closed at once. Without one, the connection that has waited longest for
  // its caller's bytes (one that has sent nothing yet, or see
  // LoopbackConnection::waiting_for_caller) is closed to make room for it,
  // and the accepting goes on without waiting for it to end; when every
  // connection is serving a request, new ones wait in the listen queue.
  std::optional<std::string> refusal;
  // Without a refusal: how long a connection is left to its caller before
  // it may be closed to make room. A caller connects and then sends, and on
  // a loaded machine the two can be far apart: closed in between, its
  // request is lost with no answer. Until one is that old, new callers
  // wait in the listen queue.
  std::chrono::milliseconds grace{0};
  // Of each connection's socket, and for a caller's first bytes; none: no
  // limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Who logs ("Local API accept failed: …") and to which logger.
  std::string name;
  std::string log_target;
};

class LoopbackConnection;

class LoopbackServer {
 public:
  // Serves one connection, from when its caller's first bytes have come
  // (or it closed), until it returns (or throws, which is logged); the
  // connection is closed then.
  using Serve = std::function<void(LoopbackConnection&)>;

  // Binds 127.0.0.1 (close-on-exec, so a restarted program does not inherit
  // it) and listens; nothing is accepted before `serve`.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopbackServer>, std::error_code> listen(LoopbackOptions options);
  ~LoopbackServer();  // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts accepting, each connection served by `serve` on a thread of its
  // own. Called once.
  void serve(Serve serve);
  // Closes the listener and shuts every connection down, so that their reads
  // and writes fail at once, and joins every thread. Whatever else a
  // connection may be waiting on (a queue of the owner's) the owner ends
  // first.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // Connections accepted and not yet closed (those that have sent nothing
  // yet included).
  [[nodiscard]] std::size_t open_connections() const;
  // Waits until at most `count` connections are open; false at the limit.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackServer::Impl& server, int fd, std::optional<std::chrono::milliseconds> idle)
      : server_(server), socket_(fd, idle) {}

  [[nodiscard]] PolledSocket& socket() { return socket_; }
  // The connection begins (true) or ends (false) waiting for its caller's
  // bytes: a request's head, or a piece of its body; while it waits, it may
  // be closed to make room for a new caller, the one whose caller has been
  // silent longest first (since its last byte, or since the wait began).
  // Not while the connection serves a request: its caller is not at fault
  // for that. False when the server closed it meanwhile, and it must end.
  bool waiting_for_caller(bool waiting);

 private:
  LoopbackServer::Impl& server_;
  PolledSocket socket_;
};

}  // namespace quarvell::platform
