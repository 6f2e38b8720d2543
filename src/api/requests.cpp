/*
 * Sends endpoint calls through ApiClient and turns the reply bodies into typed results. An error
 * from the send is handed on unchanged, while a body that does not read as expected becomes a
 * decode_error. The api_request functions add no rules of their own: they pick the record type and
 * the body, then go through the shared request paths.
 */
#include "api/requests.h"

namespace quarvell::api {

Result<void> request_empty(const ApiClient& client, const EndpointCall& call, RequestBody body) {
  auto reply = client.send(call, std::move(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reader runs for its check alone; a good reply carries nothing to hand back.
  if (auto read = records::read_api_data_empty(reply->body); !read) return std::unexpected(decode_error(read.error()));
  return {};
}

Result<records::JsonValue> request_json_value(const ApiClient& client, const EndpointCall& call, RequestBody body) {
  auto reply = client.send(call, std::move(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = records::read_json_value_body(reply->body);
  if (!value) return std::unexpected(decode_error(value.error()));
  return std::move(*value);
}

Result<std::optional<std::vector<records::HistoryEntry>>> api_request_history(const ApiClient& client,
                                                                             const EndpointCall& call) {
  return request<std::vector<records::HistoryEntry>>(client, call);
}

Result<records::JsonValue> api_request_json_value(const ApiClient& client, const EndpointCall& call,
                                                  const std::vector<std::string>& paths) {
  // The paths are wrapped in a PathsRequest record and serialised here, so callers pass plain
  // strings.
  return request_json_value(client, call, RequestBody::json(records::to_json(records::PathsRequest{paths})));
}

Result<std::optional<records::AdminRepoInfo>> api_request_admin_repo(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json) {
  // The text is sent as given, so it must already be valid JSON.
  return request<records::AdminRepoInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<records::JsonValue>> api_request_json_data(const ApiClient& client, const EndpointCall& call) {
  return request<records::JsonValue>(client, call);
}

}  // namespace quarvell::api
