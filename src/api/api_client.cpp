/*
 * Turns endpoint calls and raw paths into HTTP requests and folds each outcome into a reply or a
 * command error. The public ways of sending meet in the private exchange, which builds the
 * request, runs it on the shared engine and sorts the result. The endpoint form first checks the
 * call against its table row and fills in the row's limits. A process-wide counter of requests
 * other than GET rises after each one comes back, whichever client sent it.
 */
#include "api/api_client.h"

#include <atomic>

#include "api/url.h"
#include "records/account_records.h"

namespace quarvell::api {

ApiClient::ApiClient(std::shared_ptr<HttpEngine> http, std::string_view base_url)
    : http_(std::move(http)), base_url_(trim_trailing_slashes(base_url)) {}

namespace {
std::atomic<std::uint64_t> writes_answered{0};
}  // namespace

// The acquire load pairs with the release increment in exchange, so a thread that sees the new
// count also sees what the writing thread did before it.
std::uint64_t server_writes_answered() { return writes_answered.load(std::memory_order_acquire); }

// A 503 whose body broke off becomes the error of a 503. A cancelled transfer, a 2xx status and
// status 0 stay transport errors.
AppError failure_to_error(const HttpFailure& failure) {
  // The reply's head arrived with a failed status, then its body broke
  // off: that is the status's error with an unreadable (empty) body.
  if (failure.status != 0 && (failure.status < 200 || failure.status > 299) && !failure.cancelled)
    return map_http_error(failure.status, "");
  return network_error(failure);
}

AppError response_to_error(const HttpResponse& response) {
  return map_http_error(response.status, utf8_lossy(response.body));
}

std::expected<HttpResponse, ApiClient::Failure> ApiClient::exchange(Method method, std::string url,
                                                                   RequestBody body, SendOptions options) const {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  if (token_) request.headers.emplace_back("Authorization", "Bearer " + *token_);
  if (body.kind != BodyKind::None) {
    // A Content-Type among the caller's headers suppresses the body's own, so the request does not
    // carry two.
    if (!find_header(options.headers, "Content-Type"))
      request.headers.emplace_back("Content-Type", std::move(body.content_type));
    request.body = std::move(body.bytes);
  }
  for (auto& header : options.headers) request.headers.push_back(std::move(header));
  request.limits = options.limits;
  request.sink = std::move(options.sink);
  request.cancel = std::move(options.cancel);
  request.max_body_bytes = options.max_reply_bytes;

  HttpResult result = http_->perform(std::move(request));
  // Counted whatever the outcome: a request that failed on the way back may
  // still have changed the server.
  if (method != Method::Get) writes_answered.fetch_add(1, std::memory_order_release);
  if (!result) return std::unexpected(Failure{failure_to_error(result.error()), std::move(result.error())});
  if (result->status < 200 || result->status > 299)
    return std::unexpected(Failure{response_to_error(*result), {}, result->status});
  return std::move(*result);
}

std::expected<HttpResponse, ApiClient::Failure> ApiClient::exchange(const EndpointCall& call, RequestBody body,
                                                                   SendOptions options) const {
  const EndpointInfo& row = call.info();
  // Refused before anything is sent, so it does not raise the write counter either. A row marked
  // Json, for instance, cannot be called with the default empty body.
  if (body.kind != row.body)
    return std::unexpected(Failure{internal_error("request body kind does not match " + std::string(row.path)), {}});
  auto path = call.path();
  if (!path) return std::unexpected(Failure{std::move(path.error()), {}});
  // The caller's own limits win; the row only fills what was left unset.
  if (!options.limits) options.limits = row.limits;
  if (!options.max_reply_bytes) options.max_reply_bytes = row.max_reply_bytes;
  return exchange(row.method, base_url_ + *path, std::move(body), std::move(options));
}

Result<HttpResponse> ApiClient::send(Method method, std::string_view path, RequestBody body,
                                     SendOptions options) const {
  auto reply = exchange(method, base_url_ + std::string(path), std::move(body), std::move(options));
  if (!reply) return std::unexpected(std::move(reply.error().error));
  return std::move(*reply);
}

std::string ApiClient::address_of(std::string_view target) const { return normalize_request_url(base_url_ + std::string(target)); }

Result<HttpResponse> ApiClient::send_to_address(Method method, std::string_view target, RequestBody body,
                                                SendOptions options) const {
  auto reply = exchange(method, address_of(target), std::move(body), std::move(options));
  if (!reply) return std::unexpected(std::move(reply.error().error));
  return std::move(*reply);
}

Result<HttpResponse> ApiClient::send(const EndpointCall& call, RequestBody body, SendOptions options) const {
  auto reply = exchange(call, std::move(body), std::move(options));
  if (!reply) return std::unexpected(std::move(reply.error().error));
  return std::move(*reply);
}

Result<std::string> ApiClient::refresh() {
  auto reply = send(EndpointCall(Endpoint::AuthRefresh));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto login = records::read_login_response(reply->body);
  if (!login) return std::unexpected(decode_error(login.error()));
  // Copied into the client first and moved out to the caller afterwards; the other order would
  // store a moved-from string.
  token_ = login->token;
  return std::move(login->token);
}

}  // namespace quarvell::api
