// The HTTP engine: one libcurl multi handle driven by one thread of its
// own, so one connection pool for every request made through it. Any thread
// submits a request and waits for its result; the engine thread does all
// network work.
//
// Three kinds of engine exist, never sharing connections:
//   - Pinned: server traffic. The certificate pin is the only TLS check
//     (see pin_store.h); TLS session resumption is off so that every new
//     connection runs the check; redirects are never followed.
//   - AcceptAny: the one-off client that asks an untrusted server who it
//     is; accepts any certificate but reports its fingerprint; never keeps
//     a connection.
//   - PublicRoots: public download feeds; the system's CA roots with the
//     usual name checks, up to 5 redirects.
// A URL is refused before anything is sent when curl would connect to
// another host or port than `origin_of_url` reads from it (a token or a
// pin chosen for one server must not reach another).
// Every request is sent once: a kept-alive connection that closes without a
// reply fails the request instead of carrying a second copy on a new one.
// No engine sends a User-Agent, an "Expect" header, or a form Content-Type
// the caller did not ask for, and none decodes content codings: a
// compressed reply is decoded by the caller.
//
//   auto engine = HttpEngine::create({.trust = TlsTrust::Pinned, .pins = pins}).value();
//   HttpResult r = engine->perform({.method = Method::Get, .url = "https://h:8443/api/x"});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http_error.h"
#include "core/error.h"

namespace quarvell::api {

class PinStore;

enum class Method : std::uint8_t { Get, Post, Put, Delete };
std::string_view method_name(Method method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (names compared without regard to case).
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// The body length a reply declares in its first "Content-Length": decimal
// digits only, of a number that fits 64 bits; none otherwise. The one
// reader of that header.
std::optional<std::uint64_t> declared_length(const HeaderList& headers);

// Largest reply body held in memory.
inline constexpr std::uint64_t kMaxMemoryReplyBytes = std::uint64_t{4} << 30;
// Largest body of a failed reply read for its error text; a longer one
// counts as unreadable (the error text then has no body).
inline constexpr std::uint64_t kMaxErrorBodyBytes = std::uint64_t{16} << 20;

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;
};

// Where a 2xx reply body goes instead of memory. Called on the engine
// thread, in this order: `begin` once (also for an empty body), `write` for
// each piece, `finish` once after the last byte when the transfer
// succeeded. Returning a text fails the transfer with that text as its
// cause. Must not block for long: every transfer shares the thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual std::optional<std::string> begin(const ResponseHead& head) = 0;
  virtual std::optional<std::string> write(std::string_view bytes) = 0;
  virtual std::optional<std::string> finish() = 0;

  // Flow control, for a sink that hands the body on to a slower reader
  // (none of these is needed otherwise). Before each piece the engine asks
  // `pause_wanted`; true holds the transfer, and the same piece comes again
  // once the function given to `attach_resume` (before `begin`, callable from
  // any thread, harmless after the transfer ended) has been called.
  // `settled` is called on the engine thread when the transfer ends in any
  // way, just before its result is handed over.
  virtual bool pause_wanted() { return false; }
  virtual void attach_resume(std::function<void()> /*resume*/) {}
  virtual void settled() {}
};

// A request body produced while the request is under way instead of held
// whole. `read` is called on the engine thread and must not block: it fills
// up to `room.size()` bytes and answers how many, `Pause` when nothing is
// ready yet (the transfer then waits for the function given to
// `attach_resume`), `End` after the last byte, or a text that fails the
// transfer with that text as its cause.
class BodySource {
 public:
  enum class Signal : std::uint8_t { Pause, End };
  using ReadResult = std::variant<std::size_t, Signal, std::string>;
  virtual ~BodySource() = default;
  virtual ReadResult read(std::span<char> room) = 0;
  virtual void attach_resume(std::function<void()> /*resume*/) {}
};

struct TransferLimits {
  // The whole exchange, from connecting until the last body byte; zero:
  // no limit.
  std::chrono::milliseconds total{120'000};
  // Fails the transfer when no byte moves for this long, or when fewer than
  // `kStallFloorBytes` move in this long; zero: no check.
  std::chrono::milliseconds stall{0};
  bool operator==(const TransferLimits&) const = default;
};

// Less than this over a whole stall interval is a stall too: a server that
// sends a byte every few seconds is never quiet for the interval, yet it
// would take hours for a file of a few megabytes. 16 KiB in the shortest
// interval a transfer has (30 s) is about 550 bytes a second, in the usual
// 120 s about 140: far below any link worth waiting on, so no useful
// transfer falls under it.
inline constexpr std::uint64_t kStallFloorBytes = 16 * 1024;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  HeaderList headers{};
  std::optional<std::string> body{};  // sent as given; none: no body
  std::optional<TransferLimits> limits{};  // none: the engine's default
  std::shared_ptr<BodySink> sink{};  // 2xx bodies go here instead of memory
  std::shared_ptr<const std::atomic<bool>> cancel{};  // set: the transfer stops
  // Largest 2xx body held in memory; a longer one fails the transfer.
  // None: `kMaxMemoryReplyBytes`. A sink's body is not limited by it.
  std::optional<std::uint64_t> max_body_bytes{};
  // Relaying another client's request: any method by its name (overrides
  // `method`; "HEAD" expects no body), a body from `source` instead of
  // `body` (with its length when known, else sent chunked), every reply
  // body to `sink` whatever the status, and no header of curl's own
  // ("Accept") beside the caller's.
  std::string method_text{};
  std::shared_ptr<BodySource> source{};
  std::optional<std::uint64_t> source_size{};
  bool sink_every_status = false;
  bool only_given_headers = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;  // empty when a sink took it
  // SHA-256 of the certificate the server presented when this transfer
  // opened its connection ("aa:bb:..."); empty for plain HTTP or a reused
  // connection.
  std::string peer_fingerprint;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

enum class TlsTrust : std::uint8_t { Pinned, AcceptAny, PublicRoots };

struct EngineConfig {
  TlsTrust trust = TlsTrust::Pinned;
  std::shared_ptr<PinStore> pins{};  // required for Pinned
  std::chrono::milliseconds connect_timeout{10'000};
  TransferLimits default_limits{};
  long max_redirects = 0;  // 0: redirects are returned, not followed
  bool reuse_connections = true;
  // PublicRoots only: PEM certificates trusted beside the CA roots (a test
  // stand-in for a vendor host); empty: the CA roots alone.
  std::string extra_root_pem{};
};

// The engine of server traffic: pinned, no redirects, connect 10 s, 120 s
// per request.
EngineConfig pinned_engine_config(std::shared_ptr<PinStore> pins);
// The client of public download feeds: CA roots, 5 redirects, connect
// 10 s, `whole_request` per request (15 s unless said otherwise).
EngineConfig public_engine_config(std::chrono::milliseconds whole_request = std::chrono::seconds(15));
// The one-off client of the trust commands: any certificate, connect 10 s,
// 30 s per request, no connection kept.
EngineConfig accept_any_engine_config();

class HttpEngine;

// The client of the public download feeds, a pool of its own apart from
// server traffic. Should it fail to build, the error is logged (under
// `name`) and an engine with curl's defaults (CA roots, no time limits) is
// made instead. `extra_root_pem`: see EngineConfig.
struct PublicClientOptions {
  std::chrono::milliseconds whole_request = std::chrono::seconds(15);
  std::string extra_root_pem{};
  std::string_view name = "public client";
};
Result<std::shared_ptr<HttpEngine>> public_http_client(const PublicClientOptions& options = {});

class HttpEngine {
 public:
  // Fails with InternalError when libcurl cannot be set up.
  static Result<std::shared_ptr<HttpEngine>> create(EngineConfig config);
  ~HttpEngine();  // fails every unfinished transfer, joins the thread
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Queues the request; the future is ready when the transfer ends. The
  // future may be dropped: the transfer then runs to its end unobserved.
  std::future<HttpResult> submit(HttpRequest request);
  HttpResult perform(HttpRequest request) { return submit(std::move(request)).get(); }

  [[nodiscard]] const EngineConfig& config() const;

  struct Impl;

 private:
  explicit HttpEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvell::api
