// A plain HTTP/1.1 client for the local API tests: it sends requests byte
// for byte as written (odd headers, bad UTF-8, a foreign Host, chunked
// bodies) and reads one reply at a time on one kept-alive connection.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvell::testing {

inline bool same_name(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (same_name(n, name)) return v;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (same_name(n, name)) out.push_back(v);
    }
    return out;
  }
};

class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }

  // Sends `raw` as it is and reads one reply (`head`: the request was HEAD,
  // the reply has no body).
  std::optional<RawReply> exchange(const std::string& raw, bool head = false) {
    send(raw);
    return read(head);
  }

  void send(const std::string& raw) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(raw), ec);
  }

  std::optional<RawReply> read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    RawReply reply;
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = res.body();
    reply.keep_alive = res.keep_alive();
    return reply;
  }

  // True when the service has closed the connection (nothing more to read).
  bool closed_by_peer() {
    boost::system::error_code ec;
    char byte = 0;
    const std::size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "METHOD target HTTP/1.1", Host of the service, the extra header lines
// (each ending in CRLF) and the body with its length.
inline std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                           const std::string& headers = "", const std::string& body = "", bool length = true) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n" + headers;
  if (length && (!body.empty() || method == "POST" || method == "PUT")) {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return raw;
}

}  // namespace quarvell::testing
