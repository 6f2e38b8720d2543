// The REST client of one server account: a base address, an optional
// bearer token and the shared HTTP engine. Made afresh for each command,
// cheap to copy (copies share the engine), never stored.
//
// `send` is the one way a request goes out. A 2xx reply is handed back for
// reading; any other status, and every transport failure, comes back as
// the command error the front end shows (see http_error.h).
//
//   ApiClient client(engine, "https://srv:8443/");   // base "https://srv:8443"
//   client.set_token(token);
//   auto reply = client.send(EndpointCall(Endpoint::FilesList, {repo_id}));
//   auto files = read_reply<...>(*reply);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/endpoints.h"
#include "api/http_engine.h"
#include "core/error.h"

namespace quarvell::api {

struct RequestBody {
  BodyKind kind = BodyKind::None;
  std::string bytes{};
  std::string content_type{};

  static RequestBody none() { return {}; }
  // A JSON text, sent with "Content-Type: application/json" unless the
  // extra headers name another.
  static RequestBody json(std::string text) { return {BodyKind::Json, std::move(text), "application/json"}; }
  static RequestBody raw(std::string bytes, std::string content_type = "application/octet-stream") {
    return {BodyKind::Raw, std::move(bytes), std::move(content_type)};
  }
};

struct SendOptions {
  HeaderList headers{};                    // extra headers, after the body's
  std::optional<TransferLimits> limits{};  // replaces the default limits
  std::shared_ptr<BodySink> sink{};        // 2xx body goes here, not memory
  std::shared_ptr<const std::atomic<bool>> cancel{};
  // Largest 2xx body held in memory; none: the endpoint row's cap (a call
  // by raw path: the engine's).
  std::optional<std::uint64_t> max_reply_bytes{};
};

// How many requests other than GET this process has had answered (or seen
// fail), by any client: a cache or a shared fetch keyed by it never serves
// rows fetched before a change this process made to the server.
std::uint64_t server_writes_answered();

class ApiClient {
 public:
  // Every trailing "/" of `base_url` is dropped; the address is not parsed
  // here (a bad one fails at the first request, as a builder error).
  ApiClient(std::shared_ptr<HttpEngine> http, std::string_view base_url);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }
  void set_token(std::optional<std::string> token) { token_ = std::move(token); }
  [[nodiscard]] const std::shared_ptr<HttpEngine>& http() const { return http_; }

  // `path` begins with "/" and is appended to the base address unchanged:
  // build it with EndpointCall, which encodes every value.
  [[nodiscard]] Result<HttpResponse> send(Method method, std::string_view path, RequestBody body = {},
                                          SendOptions options = {}) const;
  // The endpoint's method, encoded path, time limits and reply cap.
  [[nodiscard]] Result<HttpResponse> send(const EndpointCall& call, RequestBody body = {},
                                          SendOptions options = {}) const;

  // The full address of `target` (a path with its query) on this server,
  // as a browser's address parser leaves it (`normalize_request_url`): for
  // a path that holds the page's own text.
  [[nodiscard]] std::string address_of(std::string_view target) const;
  // As `send`, to `address_of(target)`.
  [[nodiscard]] Result<HttpResponse> send_to_address(Method method, std::string_view target, RequestBody body = {},
                                                     SendOptions options = {}) const;

  // As `send`, with a transport failure also kept as it came (kind, URL,
  // causes), for callers that word it themselves.
  struct Failure {
    AppError error;
    std::optional<HttpFailure> transport;
    std::uint16_t status = 0;  // a reply that came with a status outside 2xx
  };
  [[nodiscard]] std::expected<HttpResponse, Failure> exchange(const EndpointCall& call, RequestBody body = {},
                                                              SendOptions options = {}) const;

  // POST /api/auth/refresh; on success the token is replaced and returned.
  // On any failure the token stays as it was.
  [[nodiscard]] Result<std::string> refresh();

 private:
  [[nodiscard]] std::expected<HttpResponse, Failure> exchange(Method method, std::string url, RequestBody body,
                                                              SendOptions options) const;

  std::shared_ptr<HttpEngine> http_;
  std::string base_url_;
  std::optional<std::string> token_;
};

// The command error of a transfer that failed, and of a reply that is not
// 2xx; shared with the code that streams content itself.
AppError failure_to_error(const HttpFailure& failure);
AppError response_to_error(const HttpResponse& response);

}  // namespace quarvell::api
