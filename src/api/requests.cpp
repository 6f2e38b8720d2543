#include "api/requests.h"

namespace quarvell::api {

Result<void> request_empty(const ApiClient& client, const EndpointCall& call, RequestBody body) {
  auto reply = client.send(call, std::move(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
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
  return request_json_value(client, call, RequestBody::json(records::to_json(records::PathsRequest{paths})));
}

Result<std::optional<records::WebhookInfo>> api_request_webhook(const ApiClient& client, const EndpointCall& call,
                                                                std::string json) {
  return request<records::WebhookInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<void> api_request_empty(const ApiClient& client, const EndpointCall& call) {
  return request_empty(client, call);
}

Result<void> api_request_empty_with_body(const ApiClient& client, const EndpointCall& call, std::string json) {
  return request_empty(client, call, RequestBody::json(std::move(json)));
}

Result<void> api_request_empty_with_fields(const ApiClient& client, const EndpointCall& call, std::string json) {
  return request_empty(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<records::AdminRepoInfo>> api_request_admin_repo(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json) {
  return request<records::AdminRepoInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<records::GroupInfo>> api_request_group(const ApiClient& client, const EndpointCall& call,
                                                            std::string json) {
  return request<records::GroupInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<std::string>> api_request_text(const ApiClient& client, const EndpointCall& call) {
  return request<std::string>(client, call);
}

Result<std::optional<std::vector<records::ValidationRule>>> api_request_rules(const ApiClient& client,
                                                                             const EndpointCall& call) {
  return request<std::vector<records::ValidationRule>>(client, call);
}

Result<std::optional<records::JsonValue>> api_request_json_data(const ApiClient& client, const EndpointCall& call) {
  return request<records::JsonValue>(client, call);
}

Result<std::optional<records::PermissionInfo>> api_request_permission(const ApiClient& client,
                                                                      const EndpointCall& call, std::string json) {
  return request<records::PermissionInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<records::AdminUserInfo>> api_request_admin_user(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json) {
  return request<records::AdminUserInfo>(client, call, RequestBody::json(std::move(json)));
}

Result<std::optional<records::TaskCardInfo>> api_request_task_card(const ApiClient& client,
                                                                   const EndpointCall& call, std::string json) {
  return request<records::TaskCardInfo>(client, call, RequestBody::json(std::move(json)));
}

}  // namespace quarvell::api
