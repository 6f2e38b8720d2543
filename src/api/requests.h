// The generic request: send one endpoint call, read the 2xx reply as an
// envelope of T, an empty envelope, or one whole JSON value. Callers decide
// what a missing `data` means (`require_data`).
//
//   auto group = api_request_group(client, EndpointCall(Endpoint::AdminGroupCreate), body);
//   GroupInfo g = TRY(require_data(std::move(*group), NoData::InResponse));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/http_error.h"
#include "records/envelope.h"
#include "records/file_records.h"
#include "records/json_value.h"
#include "records/server_records.h"

namespace quarvell::api {

// The `data` of an envelope reply; none when null or absent.
template <class T>
Result<std::optional<T>> read_envelope(const HttpResponse& reply) {
  auto data = records::read_api_data<T>(reply.body);
  if (!data) return std::unexpected(decode_error(data.error()));
  return std::move(*data);
}

// A list reply; a missing list is an empty one.
template <class T>
Result<std::vector<T>> read_envelope_list(const HttpResponse& reply) {
  auto data = records::read_api_data_list<T>(reply.body);
  if (!data) return std::unexpected(decode_error(data.error()));
  return std::move(*data);
}

// ServerError "No data returned" / "No data in response" when there is none.
template <class T>
Result<T> require_data(std::optional<T> data, NoData rule) {
  if (!data) return std::unexpected(server_error(std::string(no_data_text(rule))));
  return std::move(*data);
}

template <class T>
Result<std::optional<T>> request(const ApiClient& client, const EndpointCall& call, RequestBody body = {}) {
  auto reply = client.send(call, std::move(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_envelope<T>(*reply);
}

// A reply whose `data` must be null or absent.
Result<void> request_empty(const ApiClient& client, const EndpointCall& call, RequestBody body = {});
// The whole reply as one JSON value, no envelope rules.
Result<records::JsonValue> request_json_value(const ApiClient& client, const EndpointCall& call,
                                              RequestBody body = {});

// The fixed instances; `json` is the compact JSON body the caller composed.
Result<std::optional<std::vector<records::HistoryEntry>>> api_request_history(const ApiClient& client,
                                                                             const EndpointCall& call);
Result<records::JsonValue> api_request_json_value(const ApiClient& client, const EndpointCall& call,
                                                  const std::vector<std::string>& paths);
Result<std::optional<records::WebhookInfo>> api_request_webhook(const ApiClient& client, const EndpointCall& call,
                                                                std::string json);
Result<void> api_request_empty(const ApiClient& client, const EndpointCall& call);
Result<void> api_request_empty_with_body(const ApiClient& client, const EndpointCall& call, std::string json);
Result<void> api_request_empty_with_fields(const ApiClient& client, const EndpointCall& call, std::string json);
Result<std::optional<records::AdminRepoInfo>> api_request_admin_repo(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json);
Result<std::optional<records::GroupInfo>> api_request_group(const ApiClient& client, const EndpointCall& call,
                                                            std::string json);
Result<std::optional<std::string>> api_request_text(const ApiClient& client, const EndpointCall& call);
Result<std::optional<std::vector<records::ValidationRule>>> api_request_rules(const ApiClient& client,
                                                                             const EndpointCall& call);
// A null `data` counts as missing.
Result<std::optional<records::JsonValue>> api_request_json_data(const ApiClient& client, const EndpointCall& call);
Result<std::optional<records::PermissionInfo>> api_request_permission(const ApiClient& client,
                                                                      const EndpointCall& call, std::string json);
Result<std::optional<records::AdminUserInfo>> api_request_admin_user(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json);
Result<std::optional<records::TaskCardInfo>> api_request_task_card(const ApiClient& client,
                                                                   const EndpointCall& call, std::string json);

}  // namespace quarvell::api
