// The network side of the fake server: a listener on 127.0.0.1 (or ::1), one
// coroutine per connection reading HTTP/1.1 requests (keep-alive), the
// fault table consulted before the route table, and replies written as raw
// bytes so that faults can break them at any point.
//
//   accept loop --spawn--> serve(connection): read request -> log -> fault?
//                                               -> router.dispatch -> write
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cinttypes>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/pem.h>

#include "fake_server/certificate.h"
#include "fake_server/content.h"
#include "fake_server/fake_server.h"
#include "fake_server/router.h"
#include "fake_server/world.h"

namespace quarvell::fake_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using detail::Request;
using detail::Response;

namespace {

constexpr std::size_t kPiece = 256U * 1024U;  // bytes per write of a streamed body
// A request head above this limit fails the header read in `Connection::run`, which ends the
// connection without a reply.
constexpr std::uint32_t kMaxHeaderBytes = 64U * 1024U;
constexpr std::size_t kReadBufferBytes = 64U * 1024U;

// A registered fault with its live counters. `remaining` counts down the uses left, and an empty
// one means no limit. The skip count is run down inside `fault` itself.
struct FaultSlot {
  Fault fault;
  std::optional<std::size_t> remaining;
};

// Counts the requests being answered whose path matches `pattern`, and the highest count reached.
// `InFlight` moves the numbers, while `watch_concurrency` and `peak_concurrency` reset and read
// them. It has a mutex of its own, so counting waits for neither the world nor the log.
struct ConcurrencyGauge {
  std::mutex mutex;
  std::string pattern;  // empty: nothing watched
  std::size_t in_flight = 0;
  std::size_t peak = 0;
};

}  // namespace

// What the server owns, shared by the I/O threads and by the test that calls `FakeServer`. The
// world is guarded by its own mutex, the faults and the log by `side_mutex`, and the gauge by the
// mutex inside it.
struct FakeServer::Impl {
  Options options;
  State state;
  detail::Router router;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::string fingerprint;
  std::string certificate_pem;
  // Declared before the acceptor, which is built from it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> open_connections{0};

  mutable std::mutex side_mutex;  // guards faults and log
  std::vector<FaultSlot> faults;
  std::vector<LoggedRequest> log;
  // Shared with the requests it counts: a connection abandoned at stop is
  // destroyed with the I/O context, after the other members.
  std::shared_ptr<ConcurrencyGauge> gauge = std::make_shared<ConcurrencyGauge>();

  // Returns the first registered fault that fits the request and uses up one of its turns. With a
  // skip of 1 and 2 uses, the first matching request passes, the second and third get the fault,
  // and the fourth passes because the slot has been erased.
  std::optional<Fault> take_fault(const Request& request) {
    std::scoped_lock lock(side_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->fault.method != "*" && it->fault.method != request.method) continue;
      if (!detail::match_path(it->fault.path_pattern, request.path, nullptr)) continue;
      // Each pair the fault names must be in the query with the same value. Other pairs in the
      // request are ignored, and a fault that names none fits any query.
      const bool query_matches = std::all_of(it->fault.query.begin(), it->fault.query.end(), [&](const auto& want) {
        const auto found = request.query.find(want.first);
        return found != request.query.end() && found->second == want.second;
      });
      if (!query_matches) continue;
      // A skipped turn does not end the search: a later fault in the list may still apply to this
      // same request.
      if (it->fault.skip > 0) {
        --it->fault.skip;
        continue;
      }
      // Copied before the erase, which destroys the slot. The copy also lets the caller use the
      // fault after the lock is gone, even if `clear_faults` runs meanwhile.
      Fault fault = it->fault;
      if (it->remaining && --*it->remaining == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }
};

namespace {

using Impl = FakeServer::Impl;

// Converts the parsed message to the router's form. The path stays undecoded for `match_path`,
// while query keys and values are decoded here. The body is moved out of `message`, so it must not
// be read from there afterwards.
Request to_request(http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    const std::string query = request.target.substr(question + 1);
    std::size_t start = 0;
    while (start < query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      // Read as servers read a query: "+" is a space, "%2B" a plus.
      std::string piece = query.substr(start, end - start);
      // Done before the percent decoding, so a decoded plus survives: "a=1+2&b=%2B" gives a = "1
      // 2" and b = "+".
      std::replace(piece.begin(), piece.end(), '+', ' ');
      const std::size_t equals = piece.find('=');
      // Empty pieces, as in "a=1&&b=2", are dropped. A piece without "=" gets an empty value, and
      // of a repeated key the first value is kept, since `emplace` does not overwrite.
      if (!piece.empty())
        request.query.emplace(detail::percent_decode(piece.substr(0, equals)),
                              equals == std::string::npos
                                  ? std::string()
                                  : detail::percent_decode(piece.substr(equals + 1)));
      start = end + 1;
    }
  }
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

// Every reply tells the server's clock, as a server's must (RFC 9110
// §6.6.1), unless the reply names a date of its own.
std::string head_of(const Response& response, const std::string& length_header, bool close, std::int64_t now) {
  std::string head = detail::printf_text(
      "HTTP/1.1 %d %s\r\n", response.status,
      std::string(http::obsolete_reason(static_cast<http::status>(response.status))).c_str());
  bool dated = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    // Compared without regard to case, so a reply that sets "date" does not get a second one.
    dated = dated || beast::iequals(name, "Date");
  }
  if (!dated) head += "Date: " + detail::http_date(now) + "\r\n";
  head += length_header + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The reply with a file body read into `body`, for the faults that send a
// body byte by byte or in part (small bodies of tests).
Response loaded(Response response) {
  if (!response.file_body) return response;
  std::ifstream in(response.file_body->path, std::ios::binary);
  // A file that cannot be opened leaves the body empty. Resetting `file_body` below marks the
  // reply as held in memory, and its length is then taken from `body`.
  response.body.assign(std::istreambuf_iterator<char>(in), {});
  response.file_body.reset();
  return response;
}

// Counts a watched request as answered for as long as it lives.
class InFlight {
 public:
  InFlight(const std::shared_ptr<ConcurrencyGauge>& gauge, const Request& request) : gauge_(gauge) {
    std::scoped_lock lock(gauge_->mutex);
    // Decided once and kept in `counted_`, so the destructor undoes just what this constructor
    // did, even if the watched pattern has changed since.
    counted_ = !gauge_->pattern.empty() && detail::match_path(gauge_->pattern, request.path, nullptr);
    // The count is raised before the comparison. Two overlapping requests take it to 1 and then 2,
    // and the peak stays at 2 after both have ended.
    if (counted_) gauge_->peak = std::max(gauge_->peak, ++gauge_->in_flight);
  }
  ~InFlight() {
    std::scoped_lock lock(gauge_->mutex);
    // `watch_concurrency` sets the count to 0 while requests may still be running; the test for
    // more than 0 keeps it from wrapping round when they end.
    if (counted_ && gauge_->in_flight > 0) --gauge_->in_flight;
  }
  // A copy would lower the count a second time when destroyed.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<ConcurrencyGauge> gauge_;
  bool counted_ = false;
};

// Serves one connection, plain or TLS, through the same code. One coroutine runs it step by step,
// so its own members need no lock; shared data is reached through `impl_` under the mutexes there.
// The stream must outlive it, as just a reference is kept.
template <class Stream>
class Connection {
 public:
  Connection(Impl& impl, Stream& stream) : impl_(impl), stream_(stream) {}

  asio::awaitable<void> run() {
    // Room for a full read from the start: beast reads no more than the
    // buffer's free space, so a buffer sized by the request head alone
    // would take a chunk body a few kilobytes per system call.
    beast::flat_buffer buffer;
    // The buffer lives outside the loop because a read may take in the start of the next request,
    // and those bytes must be there for the next parser.
    buffer.reserve(kReadBufferBytes);
    for (;;) {
      // A parser handles a single message, so each request gets a new one, with its limits set
      // before the first read.
      http::request_parser<http::string_body> parser;
      parser.body_limit(impl_.options.max_request_body);
      parser.header_limit(kMaxHeaderBytes);
      beast::error_code ec;
      co_await http::async_read_header(stream_, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      // A client that closes between two requests also ends up here, so this is the usual end of a
      // kept-alive connection.
      if (ec) co_return;
      // Answer an Expect header as a server must (RFC 9110 §10.1.1), so a
      // client that sends one is not held up; the log still shows it.
      if (const auto expect = parser.get().find(http::field::expect);
          expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      co_await http::async_read(stream_, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        Response too_large = Response::error(413, "PAYLOAD_TOO_LARGE", "Request body too large");
        // Closes after the reply, because the rest of the refused body may still be on its way and
        // would be taken for the next request.
        co_await send(too_large, /*close=*/true, std::nullopt);
        co_return;
      }
      if (ec) co_return;
      const bool keep_alive = parser.get().keep_alive();
      const Request request = to_request(parser.get());
      {
        // Logged before the fault lookup, so a request that is then dropped or refused by a fault
        // still shows. The block ends the lock before the next `co_await`, after which the
        // coroutine may continue on another thread, while a mutex must be unlocked by the thread
        // that locked it.
        std::scoped_lock lock(impl_.side_mutex);
        impl_.log.push_back({request.method, request.target, request.headers,
                             impl_.options.log_request_bodies ? request.body : std::string(), request.query});
      }
      // A reply to HEAD carries its head alone, as any server's does: body
      // bytes left behind would be read as the next reply on the connection.
      head_only_ = request.method == "HEAD";
      // Lives to the end of this round of the loop, so the injected delay and the sending of the
      // reply count as in flight too.
      const InFlight counted(impl_.gauge, request);
      const std::optional<Fault> fault = impl_.take_fault(request);
      // Runs for any kind of fault, before the delay and before the router sees the request. The
      // hook is a plain call on an I/O thread, so while it blocks, that thread serves no other
      // connection.
      if (fault && fault->before) fault->before(request.body);
      if (fault && fault->delay.count() > 0) {
        asio::steady_timer timer(stream_.get_executor(), fault->delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (!co_await answer(request, fault, keep_alive)) co_return;
      if (!keep_alive) co_return;
    }
  }

 private:
  std::string head(const Response& response, const std::string& length_header, bool close) {
    // The Date header is taken from the state's clock, `State::now`.
    return head_of(response, length_header, close, impl_.state.now());
  }

  // False when the connection must end (write failure or a fault that closes).
  asio::awaitable<bool> answer(const Request& request, const std::optional<Fault>& fault,
                               bool keep_alive) {
    // Without a fault the request takes the path of `Delay`, whose waiting is already done in
    // `run`, and gets the normal reply.
    const FaultKind kind = fault ? fault->kind : FaultKind::Delay;
    switch (kind) {
      case FaultKind::Drop: co_return false;
      case FaultKind::Status: {
        // The router is not called, so the request leaves the world unchanged. An empty body is
        // replaced by a standard error unless the fault says it is to be sent as given.
        Response response = fault->body.empty() && !fault->body_as_given
                                ? Response::error(fault->status, "INJECTED", "Injected failure")
                                : Response::json(fault->status, fault->body);
        for (const auto& header : fault->headers) response.headers.push_back(header);
        co_return co_await send(response, !keep_alive, std::nullopt);
      }
      case FaultKind::MalformedJson:
        // Content-Length fits the shortened text, so the client receives a complete HTTP reply and
        // fails only when it parses the JSON.
        co_return co_await send(Response::json(200, R"({"success":true,"data":[{"id":1,"na)"),
                                !keep_alive, std::nullopt);
      case FaultKind::Oversize: {
        const std::string prefix = R"({"success":true,"data":")";
        const std::string suffix = "\"}";
        // Makes the whole body `oversize_bytes` long. The prefix has 24 characters and the suffix
        // 2, so 100 asks for 74 fill characters. Anything up to 26 gives no fill and a body of 26
        // bytes.
        const std::uint64_t fill =
            fault->oversize_bytes > prefix.size() + suffix.size()
                ? fault->oversize_bytes - prefix.size() - suffix.size()
                : 0;
        co_return co_await send(Response::json(200, prefix + std::string(fill, 'x') + suffix),
                                !keep_alive, std::nullopt);
      }
      case FaultKind::Truncate: {
        // The request is really carried out and only its reply is cut, so the client sees a
        // failure although the world may have changed. The reply announces its full length, and
        // returning false then closes the connection.
        const Response response = impl_.router.dispatch(impl_.state.world(), request);
        co_await send(response, true, fault->truncate_after);
        co_return false;
      }
      case FaultKind::Endless: {
        Response response;
        response.status = 200;
        response.headers = fault->headers;
        if (!co_await write(head(response, "Transfer-Encoding: chunked", false))) co_return false;
        const std::string piece(kPiece, 'e');
        // A chunk is its size in hex, the bytes and a line end; here 262144 bytes are announced as
        // "40000". The chunk of size 0 that would end the body is not sent.
        const std::string chunk = detail::printf_text("%zx\r\n", piece.size()) + piece + "\r\n";
        // Until the client closes; the count only keeps a forgotten test from running for ever.
        for (std::uint64_t sent = 0; sent < (std::uint64_t{64} << 30); sent += piece.size())
          if (!co_await write(chunk)) co_return false;
        co_return false;
      }
      case FaultKind::Stall: {
        const Response response = loaded(impl_.router.dispatch(impl_.state.world(), request));
        // The part sent before the pause, at most the whole body. With `truncate_after` 10 and a
        // body of 100 bytes, the head promises 100 and 10 arrive.
        const std::string_view body = response.body_bytes().substr(
            0, std::min<std::uint64_t>(fault->truncate_after, response.body_bytes().size()));
        if (fault->chunked) {
          if (!co_await write(head(response, "Transfer-Encoding: chunked", false))) co_return false;
          // An empty part is not sent as a chunk, because a chunk of size 0 marks the end of the
          // body and the client would take the reply as finished.
          if (!body.empty() && !co_await write(detail::printf_text("%zx\r\n", body.size()) + std::string(body) + "\r\n"))
            co_return false;
        } else {
          const std::string length = detail::printf_text("Content-Length: %zu", response.body_bytes().size());
          if (!co_await write(head(response, length, false)) || !co_await write(body)) co_return false;
        }
        beast::error_code ec;
        if (fault->hold.count() > 0) {
          asio::steady_timer timer(stream_.get_executor(), fault->hold);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_return false;
        }
        // Until the client gives up or the server stops.
        char scratch[512];
        while (!ec) co_await stream_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        co_return false;
      }
      case FaultKind::Drip: {
        const Response response = loaded(impl_.router.dispatch(impl_.state.world(), request));
        const std::string_view body = response.body_bytes();
        const std::string length = detail::printf_text("Content-Length: %zu", body.size());
        if (!co_await write(head(response, length, !keep_alive))) co_return false;
        for (const char byte : body) {
          beast::error_code ec;
          // One wait before each byte, so a body of 100 bytes with a pause of 10 ms takes at least
          // a second.
          asio::steady_timer timer(stream_.get_executor(), fault->every);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !co_await write(std::string_view(&byte, 1))) co_return false;
        }
        co_return keep_alive;
      }
      case FaultKind::Delay: break;
    }
    Response response = impl_.router.dispatch(impl_.state.world(), request);
    // The hook may edit only a body that belongs to this reply. A prepared body is shared with
    // other requests, and streamed or file bodies are not held in `body`.
    if (fault && fault->reply && !response.prepared_body && !response.streamed && !response.file_body)
      fault->reply(response.body);
    // Runs when the handler is done but before the first byte of the reply goes out, so the hook
    // sees the request's effects while the client is still waiting.
    if (fault && fault->after) fault->after(request.body);
    co_return co_await send(response, !keep_alive, std::nullopt);
  }

  asio::awaitable<bool> write(std::string_view bytes) {
    beast::error_code ec;
    // Completes when all bytes are written or on an error. `bytes` is only a view, so the caller's
    // text has to live until the `co_await` is over; a temporary in the awaited expression does.
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Writes the reply; with `cut`, stops after that many body bytes.
  asio::awaitable<bool> send(const Response& response, bool close,
                             std::optional<std::uint64_t> cut) {
    if (response.streamed && response.streamed->zstd)
      co_return co_await send_zstd_stream(response, close, cut);
    const std::uint64_t size = response.streamed    ? response.streamed->size
                               : response.file_body ? response.file_body->size
                                                    : response.body_bytes().size();
    const std::uint64_t limit = cut ? std::min(*cut, size) : size;
    // Announces the full size even when `cut` shortens the body, which is what lets the client
    // notice the truncation.
    if (!co_await write(head(response, detail::printf_text("Content-Length: %" PRIu64, size), close)))
      co_return false;
    if (head_only_) co_return true;
    if (response.file_body) co_return co_await send_file(*response.file_body, limit);
    if (!response.streamed) {
      co_return co_await write(response.body_bytes().substr(0, limit));
    }
    std::string piece;
    // Each piece is generated from its offset, so the body is never in memory whole. 600 KiB go
    // out as 256, 256 and 88 KiB.
    for (std::uint64_t at = 0; at < limit; at += kPiece) {
      piece.resize(std::min<std::uint64_t>(kPiece, limit - at));
      fill_generated(response.streamed->seed, at, piece);
      if (!co_await write(piece)) co_return false;
    }
    co_return true;
  }

  // The first `limit` bytes of a stored file, a piece at a time.
  asio::awaitable<bool> send_file(const detail::FileBody& file, std::uint64_t limit) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The head has been sent by now, so the status can no longer change; returning false closes
    // the connection and leaves the body short. O_NOFOLLOW makes the open fail when the last part
    // of the path is a symbolic link.
    if (fd < 0) co_return false;
    // Closes the descriptor on every way out, also when the suspended coroutine is destroyed. The
    // pointer refers to the local `fd`, so nothing is freed.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
    std::string piece;
    for (std::uint64_t at = 0; at < limit;) {
      piece.resize(std::min<std::uint64_t>(kPiece, limit - at));
      const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
      // 0 means the file ended before `limit`, which counts as a failure because the promised
      // length cannot be met.
      if (n <= 0) co_return false;
      // `pread` may return less than was asked for; just those bytes are written, and the next
      // read starts right after them.
      piece.resize(static_cast<std::size_t>(n));
      if (!co_await write(piece)) co_return false;
      at += static_cast<std::uint64_t>(n);
    }
    co_return true;
  }

  // A generated body compressed on the fly: its length is unknown up front,
  // so it goes out with chunked transfer coding.
  asio::awaitable<bool> send_zstd_stream(const Response& response, bool close,
                                         std::optional<std::uint64_t> cut) {
    if (!co_await write(head(response, "Transfer-Encoding: chunked", close))) co_return false;
    if (head_only_) co_return true;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
    // Lets zstd write the content size into the frame header. The frame cannot be finished if the
    // input does not add up to exactly this size.
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), response.streamed->size);
    std::string input(kPiece, '\0');
    std::string output(ZSTD_CStreamOutSize(), '\0');
    std::uint64_t sent = 0;
    std::uint64_t at = 0;
    bool done = false;
    while (!done) {
      const std::size_t n = std::min<std::uint64_t>(kPiece, response.streamed->size - at);
      fill_generated(response.streamed->seed, at, std::span(input.data(), n));
      at += n;
      // For a size of 0 this is true in the first round, so an empty but complete frame is sent.
      const bool last = at == response.streamed->size;
      ZSTD_inBuffer in{input.data(), n, 0};
      for (;;) {
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t left =
            ZSTD_compressStream2(cctx.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) co_return false;
        // zstd may take input without giving output yet. Writing a chunk of size 0 then would end
        // the body too early.
        if (out.pos > 0) {
          std::string_view bytes(output.data(), out.pos);
          // `cut` counts compressed bytes. With a cut of 150, 100 bytes sent and 80 in hand, 50
          // more go out, and the connection then closes without the final chunk.
          if (cut && sent + bytes.size() > *cut) bytes = bytes.substr(0, *cut - sent);
          if (!co_await write(detail::printf_text("%zx\r\n", bytes.size()))) co_return false;
          if (!co_await write(bytes) || !co_await write("\r\n")) co_return false;
          sent += bytes.size();
          if (cut && sent >= *cut) co_return false;
        }
        // The last piece is repeated until zstd reports that nothing is left to flush, which
        // completes the frame. Earlier pieces are done as soon as their input is consumed.
        if (last ? left == 0 : in.pos == in.size) break;
      }
      done = last;
    }
    co_return co_await write("0\r\n\r\n");
  }

  Impl& impl_;
  Stream& stream_;
  bool head_only_ = false;
};

// Counts a connection from its accept until its coroutine ends.
struct ConnectionCount {
  std::atomic<std::size_t>& open;
  ~ConnectionCount() { open.fetch_sub(1); }
};

asio::awaitable<void> serve_plain(Impl& impl, tcp::socket socket) {
  const ConnectionCount count{impl.open_connections};
  Connection<tcp::socket> connection(impl, socket);
  co_await connection.run();
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_tls(Impl& impl, tcp::socket socket) {
  // Declared before the stream, so on return the stream and its socket are gone before the count
  // drops.
  const ConnectionCount count{impl.open_connections};
  asio::ssl::stream<tcp::socket> stream(std::move(socket), impl.ssl);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  // A client that refuses the certificate ends here. No request has been read, so nothing appears
  // in the log.
  if (ec) co_return;
  Connection<asio::ssl::stream<tcp::socket>> connection(impl, stream);
  co_await connection.run();
  beast::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(Impl& impl) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await impl.acceptor.async_accept(
        asio::redirect_error(asio::use_awaitable, ec));
    // Ends the loop once the acceptor is cancelled or closed. Other errors concern a single
    // attempt, and the loop goes on to the next.
    if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
    if (ec) continue;
    // Small writes leave at once instead of being gathered, which matters for the single bytes of
    // a `Drip`. A failure is ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    // Raised before the coroutine is spawned, so the connection is counted even while its
    // coroutine has not started; `ConnectionCount` lowers it again.
    impl.open_connections.fetch_add(1);
    if (impl.options.transport == Transport::Https)
      asio::co_spawn(impl.ioc, serve_tls(impl, std::move(socket)), asio::detached);
    else
      asio::co_spawn(impl.ioc, serve_plain(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

FakeServer::FakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeServer::~FakeServer() { stop(); }

// Sets up the certificate and the listener before it starts any thread, so each error return can
// simply drop `impl`. On success the port is already listening, and a client may connect as soon
// as this returns.
std::expected<std::unique_ptr<FakeServer>, std::string> FakeServer::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->state.set_token_lifetime(options.token_lifetime_seconds);
  detail::World& world = impl->state.world();
  if (options.transport == Transport::Https) {
    detail::Certificate certificate = detail::make_self_signed_certificate();
    if (!certificate.cert) return std::unexpected("could not make a self-signed certificate");
    SSL_CTX* ctx = impl->ssl.native_handle();
    // The context takes its own references to the certificate and the key, so `certificate` may go
    // at the end of this block. The key comes second because OpenSSL then checks that it belongs
    // to the certificate.
    if (SSL_CTX_use_certificate(ctx, certificate.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, certificate.key.get()) != 1)
      return std::unexpected("could not load the certificate into the TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    impl->fingerprint = certificate.fingerprint;
    if (BIO* pem = BIO_new(BIO_s_mem())) {
      if (PEM_write_bio_X509(pem, certificate.cert.get()) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(pem, &data);
        // The data belongs to the BIO, so it is copied before `BIO_free`. If writing the PEM
        // fails, the text stays empty and the server still starts.
        impl->certificate_pem.assign(data, static_cast<std::size_t>(size));
      }
      BIO_free(pem);
    }
    std::scoped_lock lock(world.mutex);
    world.own_fingerprint = certificate.fingerprint;
    world.tls_mode = "self-signed";
  } else {
    std::scoped_lock lock(world.mutex);
    world.tls_mode = "disabled";
    // Over plain HTTP there is no certificate, so the fingerprint and the PEM text stay empty as
    // well.
    world.reported = ReportedFingerprint::Absent;
  }

  beast::error_code ec;
  const tcp::endpoint endpoint(options.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::make_address_v4("127.0.0.1")),
                               options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Must come before `bind` to have an effect. Each step runs only if the one before succeeded, so
  // `ec` keeps the first error for the message below.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(detail::printf_text("cannot listen on %s:%u: %s", options.ipv6 ? "[::1]" : "127.0.0.1",
                                               unsigned{options.port}, ec.message().c_str()));
  // Read back from the socket, because with port 0 the system picks a free one.
  impl->port = impl->acceptor.local_endpoint().port();

  // Spawned before the threads start: `run` returns at once when the context has no work, and the
  // pending accept keeps it busy.
  asio::co_spawn(impl->ioc, accept_loop(*impl), asio::detached);
  // Between 1 and 4 threads whatever was asked for: 0 becomes 1 and 16 becomes 4.
  const int threads = std::clamp(options.threads, 1, 4);
  // Captures a pointer to the context, not `impl`, since that unique_ptr is moved away on the next
  // line while the object it owns stays where it is.
  for (int i = 0; i < threads; ++i) impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<FakeServer>(new FakeServer(std::move(impl)));
}

void FakeServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit `stop`. It must
  // not be called from a fault hook: hooks run on the I/O threads, and a thread cannot join
  // itself.
  if (impl_->stopped.exchange(true)) return;
  // Stopping the context abandons every suspended connection; their frames,
  // sockets and TLS streams are destroyed with the context itself.
  impl_->ioc.stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

std::uint16_t FakeServer::port() const { return impl_->port; }
const std::string& FakeServer::fingerprint() const { return impl_->fingerprint; }
const std::string& FakeServer::certificate_pem() const { return impl_->certificate_pem; }

std::string FakeServer::base_url() const {
  return detail::printf_text("%s://%s:%u", impl_->options.transport == Transport::Https ? "https" : "http",
                             impl_->options.ipv6 ? "[::1]" : "127.0.0.1", unsigned{impl_->port});
}

State& FakeServer::state() { return impl_->state; }

void FakeServer::add_fault(Fault fault) {
  std::scoped_lock lock(impl_->side_mutex);
  // Copied first, because the next line moves `fault` into the slot. New faults go to the end of
  // the list, so earlier ones are tried first.
  const std::optional<std::size_t> times = fault.times;
  impl_->faults.push_back({std::move(fault), times});
}

void FakeServer::clear_faults() {
  std::scoped_lock lock(impl_->side_mutex);
  impl_->faults.clear();
}

std::size_t FakeServer::open_connections() const { return impl_->open_connections.load(); }

// Returns a copy, so the caller can go through it while further requests are being logged.
std::vector<LoggedRequest> FakeServer::requests() const {
  std::scoped_lock lock(impl_->side_mutex);
  return impl_->log;
}

void FakeServer::clear_requests() {
  std::scoped_lock lock(impl_->side_mutex);
  impl_->log.clear();
}

// Starts a new measurement with both numbers at 0. An empty pattern stops the counting.
void FakeServer::watch_concurrency(const std::string& path_pattern) {
  std::scoped_lock lock(impl_->gauge->mutex);
  impl_->gauge->pattern = path_pattern;
  impl_->gauge->in_flight = 0;
  impl_->gauge->peak = 0;
}

std::size_t FakeServer::peak_concurrency() const {
  std::scoped_lock lock(impl_->gauge->mutex);
  return impl_->gauge->peak;
}

}  // namespace quarvell::fake_server
