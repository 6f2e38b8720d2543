// An in-memory stand-in for the version-control service's REST API, served
// over HTTPS (a self-signed certificate made at start) or plain HTTP on the
// loopback interface. Integration tests start it in-process; the
// quarvell-fake-server program wraps it for end-to-end tests, benchmarks
// and trying the client by hand.
//
// It is written against the wire format alone and shares no code with the
// client, so that a fault in the client's requests or reply readers shows
// up as a failing test instead of cancelling out.
//
//   auto server = FakeServer::start({}).value();
//   auto alice = server->state().add_user({.username = "alice", .password = "secret-1"});
//   server->add_fault({.method = "GET", .path_pattern = "/api/repositories",
//                      .kind = FaultKind::Status, .status = 503, .times = 1});
//   ... point the client at server->base_url(), pin server->fingerprint() ...
//   EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer ...");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server/state.h"

namespace quarvell::fake_server {

enum class Transport : std::uint8_t { Https, Http };

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port, see FakeServer::port()
  Transport transport = Transport::Https;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  int threads = 2;
  std::int64_t token_lifetime_seconds = 24 * 3600;
  // Largest request body read; a larger one gets 413 and the connection closes.
  std::size_t max_request_body = 512U * 1024U * 1024U;
  // Off: logged requests keep no body (long benchmarks would keep every
  // uploaded byte).
  bool log_request_bodies = true;
};

enum class FaultKind : std::uint8_t {
  Status,         // reply `status` with `body` (an {error, code} object when empty)
  Delay,          // wait `delay`, then the normal reply
  Truncate,       // the normal reply's headers, `truncate_after` body bytes, close
  MalformedJson,  // 200 with a JSON body cut in the middle of a value
  Oversize,       // 200 with a valid JSON body of `oversize_bytes` bytes
  Drop,           // close the connection without any reply
  Endless,        // 200 with `headers` and a body that never ends, until the client goes
  Stall,          // the normal reply's headers and `truncate_after` body bytes, then
                  // nothing more until the client goes, or for `hold` and then
                  // close; with `chunked` the reply gives no length
  Drip,           // the normal reply's headers, then its body one byte at a time,
                  // each after a pause of `every`
};

struct Fault {
  std::string method = "*";  // "*" matches every method
  std::string path_pattern{};  // as the routes: "/api/files/{repo}/content"
  FaultKind kind = FaultKind::Status;
  int status = 500;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra, for Status and Endless
  std::chrono::milliseconds delay{0};  // waited before any kind's action
  std::uint64_t truncate_after = 0;    // body bytes sent before the close
  std::uint64_t oversize_bytes = 64U * 1024U * 1024U;
  std::optional<std::size_t> times{};  // only the next N matching requests
  bool body_as_given = false;  // Status: `body` as it is, even when empty
  bool chunked = false;        // Stall: no Content-Length
  std::chrono::milliseconds hold{0};  // Stall: how long before the close; zero: until the client goes
  std::chrono::milliseconds every{0};  // Drip: the pause before each body byte
  std::size_t skip = 0;  // matching requests let through before the fault applies
  // Only requests whose query carries each of these (decoded) values, e.g.
  // {{"path", "Content/B.uasset"}}: one file among many.
  std::vector<std::pair<std::string, std::string>> query{};
  // A test's own step at a moment of the exchange, run on the serving
  // thread with the request's body: `before` ahead of the delay and the
  // fault's action, `after` (Delay only) once the normal reply is made and
  // before it is written. Each must end: a wait in one has a limit.
  std::function<void(const std::string& body)> before{};
  std::function<void(const std::string& body)> after{};
  // Delay only: given the normal reply's body (one made for this request)
  // to change before it is written, e.g. an answer that leaves a path out.
  std::function<void(std::string& reply)> reply{};
};

// One request exactly as it arrived (header names in the client's spelling
// and order).
struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};
  // The query as the routes read it: keys and values decoded, "+" a space.
  std::map<std::string, std::string> query{};

  // Case-insensitive lookup of the first header of that name.
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

class FakeServer {
 public:
  // Binds the loopback address and starts serving; the error text says
  // what failed.
  static std::expected<std::unique_ptr<FakeServer>, std::string> start(const Options& options);
  ~FakeServer();  // stops
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // SHA-256 of the certificate's DER form as 32 lower-case hex pairs joined
  // by ':'; empty over plain HTTP.
  [[nodiscard]] const std::string& fingerprint() const;
  // The certificate in PEM form (a client that trusts it as a root reaches
  // the server with name checks on); empty over plain HTTP.
  [[nodiscard]] const std::string& certificate_pem() const;
  [[nodiscard]] std::string base_url() const;  // "https://127.0.0.1:<port>" or "https://[::1]:<port>"
  [[nodiscard]] State& state();

  void add_fault(Fault fault);
  void clear_faults();

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  // Connections accepted and not yet ended (each ends after its last
  // request has been answered, or its peer has gone).
  [[nodiscard]] std::size_t open_connections() const;
  void clear_requests();

  // The most requests matching `path_pattern` that were being answered at
  // the same moment since the pattern was watched (from the arrival of a
  // request's head until its reply was written or the connection ended).
  void watch_concurrency(const std::string& path_pattern);
  [[nodiscard]] std::size_t peak_concurrency() const;

  // Closes the listener and every connection and joins the threads; safe to
  // call twice.
  void stop();

  struct Impl;

 private:
  explicit FakeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvell::fake_server
