// The local API proxy against a direct connection to the same upstream in
// the same run: download and upload speed through the proxy as a ratio of
// the direct speed, and the memory the proxy holds while a large body
// streams to a reader slower than the upstream (peak resident size growth
// as a share of the body size; a relay that buffered bodies would need 1.0).
// min / median / max of 5 runs of each way (one in the smoke run), each run
// the direct exchange and then the proxied one, and each run's ratio.
//
//   bench_local_api [MiB]     (default 256; 4 in the smoke run, bench_run.h)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "local_api/server.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "support/process_memory.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Plain HTTP upstream: GET /api/blob?n=BYTES answers that many bytes with
// their length; any other request has its body read and dropped, and is
// answered with the byte count. Each connection has a thread of its own,
// ended and joined before the sockets' context goes (a connection kept
// alive by the proxy's pool ends only when the proxy does).
class Upstream {
 public:
  Upstream() : acceptor_(io_, {net::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~Upstream() {
    // Closing alone does not wake a blocking accept, nor a blocking read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : serving_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    for (;;) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      const int fd = socket.native_handle();
      open_.insert(fd);
      serving_.emplace_back([this, fd, s = std::move(socket)]() mutable {
        serve(s);
        // Before the socket closes: the number is not shut down once it may be another's.
        std::lock_guard done(mutex_);
        open_.erase(fd);
      });
    }
  }
  static void serve(tcp::socket& socket) {
    static const std::string piece(1 << 20, 'x');
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      // The body is read straight from the socket, past the parser's
      // copies, so this end keeps up with loopback and the proxy is what
      // the ratio measures.
      std::uint64_t got = 0;
      const std::uint64_t length = parser.content_length().value_or(0);
      got = std::min<std::uint64_t>(buffer.size(), length);
      buffer.consume(got);
      std::vector<char> sink(1 << 20);
      while (got < length) {
        const std::size_t k = socket.read_some(net::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), length - got)), ec);
        if (ec) return;
        got += k;
      }
      const std::string target(parser.get().target());
      if (target.starts_with("/api/blob?n=")) {
        std::uint64_t n = std::stoull(target.substr(12));
        http::response<http::empty_body> head{http::status::ok, 11};
        head.content_length(n);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(socket, sr, ec);
        while (!ec && n > 0) {
          const std::size_t k = std::min<std::uint64_t>(n, piece.size());
          net::write(socket, net::buffer(piece.data(), k), ec);
          n -= k;
        }
        if (ec) return;
      } else {
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = std::to_string(got);
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) return;
      }
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::set<int> open_;              // guarded by `mutex_`
  std::vector<std::thread> serving_;  // guarded by `mutex_`
};

// One download (or upload) over a fresh connection; the bytes moved.
std::uint64_t exchange(std::uint16_t port, const std::string& head, std::uint64_t upload, std::chrono::microseconds pause) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  net::write(socket, net::buffer(head));
  static const std::string piece(1 << 20, 'y');
  for (std::uint64_t left = upload; left > 0;) {
    const std::size_t k = std::min<std::uint64_t>(left, piece.size());
    net::write(socket, net::buffer(piece.data(), k));
    left -= k;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(socket, buffer, parser);
  // A refusal's short body would read as a very fast exchange.
  if (parser.get().result() != http::status::ok)
    quarvell::bench::fail("the exchange was answered " + std::to_string(parser.get().result_int()));
  // The body straight from the socket (both sides send a length), as the
  // upstream reads uploads.
  const std::uint64_t length = parser.content_length().value_or(0);
  std::uint64_t got = std::min<std::uint64_t>(buffer.size(), length);
  buffer.consume(got);
  std::vector<char> sink(256 << 10);
  while (got < length) {
    beast::error_code ec;
    got += socket.read_some(net::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), length - got)), ec);
    if (ec) throw beast::system_error(ec);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return upload > 0 ? upload : got;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The runs of one way, in MiB/s: in each, the direct exchange and then the
// proxied one, each of which must move `bytes`.
struct Rates {
  quarvell::bench::Figure direct, proxied, ratio;
};
template <class Direct, class Proxied>
Rates rates(const std::string& way, std::uint64_t bytes, Direct direct, Proxied proxied) {
  const int runs = quarvell::bench::runs(5);
  Rates r{{way + ", direct", runs, "MiB/s"}, {way + ", proxied", runs, "MiB/s"}, {way + ", proxied / direct", runs}};
  const auto rate = [&](const char* side, auto run) {
    const auto start = Clock::now();
    const std::uint64_t moved = run();
    if (moved != bytes)
      quarvell::bench::fail(way + ", " + side + ": moved " + std::to_string(moved) + " of " + std::to_string(bytes) +
                            " bytes");
    return static_cast<double>(bytes) / (1 << 20) / seconds_since(start);
  };
  for (int i = 0; i < runs; ++i) {
    const double d = rate("direct", direct);
    const double p = rate("proxied", proxied);
    r.direct.add(d);
    r.proxied.add(p);
    r.ratio.add(p / d);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : quarvell::bench::smoke() ? 4 : 256;
  const std::uint64_t bytes = mib << 20;
  Upstream upstream;
  auto engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
  state::AppState initial;
  initial.http = engine;
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port());
  const std::string key =
      state::insert_account_session(initial, url, records::CurrentUser{"1", "bench", std::nullopt, "user", false}, "t");
  state::set_active_account(initial, key);
  auto service =
      local_api::LocalApiServer::start({.state = std::make_shared<state::SharedAppState>(std::move(initial))}).value();

  const auto get = [&](std::uint16_t port, bool proxied) {
    return "GET /api/blob?n=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + (proxied ? "x-local-token: " + service->token() + "\r\n" : "") + "\r\n";
  };
  const auto put = [&](std::uint16_t port, bool proxied) {
    return "PUT /api/sink HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
           std::to_string(bytes) + "\r\n" + (proxied ? "x-local-token: " + service->token() + "\r\n" : "") + "\r\n";
  };
  const std::uint16_t direct = upstream.port();
  const std::uint16_t proxy = service->port();

  // First, while the peak resident size is still the start's: a reader
  // that takes 256 KiB every 2 ms (about 125 MiB/s), slower than the
  // upstream, so what the proxy holds meanwhile is its own queue.
  const long before = static_cast<long>(quarvell::bench::peak_resident_bytes() / 1024);
  if (exchange(proxy, get(proxy, true), 0, std::chrono::microseconds(2000)) != bytes)
    quarvell::bench::fail("the slow reader got fewer bytes than asked");
  const long after = static_cast<long>(quarvell::bench::peak_resident_bytes() / 1024);
  const double growth_mib = static_cast<double>(after - before) / 1024;

  const Rates down = rates("download", bytes, [&] { return exchange(direct, get(direct, false), 0, {}); },
                           [&] { return exchange(proxy, get(proxy, true), 0, {}); });
  const Rates up = rates("upload", bytes, [&] { return exchange(direct, put(direct, false), bytes, {}); },
                         [&] { return exchange(proxy, put(proxy, true), bytes, {}); });

  std::printf("bench_local_api: %llu MiB bodies over loopback, %d runs each way, min / median / max; load %s\n",
              static_cast<unsigned long long>(mib), down.ratio.asked(), quarvell::bench::load_average().c_str());
  for (const Rates* way : {&down, &up}) {
    std::printf("  %-8s direct %s  proxied %s  ratio each run %s\n", way == &down ? "download" : "upload",
                way->direct.spread(1).c_str(), way->proxied.spread(1).c_str(), way->ratio.spread(2).c_str());
  }
  std::fflush(stdout);
  std::printf("  slow reader: peak resident size grew %.1f MiB for a %llu MiB body (share %.3f; buffered: 1.0)\n",
              growth_mib, static_cast<unsigned long long>(mib), growth_mib / static_cast<double>(mib));
  return 0;
}
