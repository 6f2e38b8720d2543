// The generic request: send one endpoint call, read the 2xx reply as an
// envelope of T, an empty envelope, or one whole JSON value. Callers decide
// what a missing `data` means (`require_data`).
//
//   auto group = request<records::GroupInfo>(client, EndpointCall(Endpoint::AdminGroupCreate),
//                                            RequestBody::json(body));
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
Result<std::optional<records::AdminRepoInfo>> api_request_admin_repo(const ApiClient& client,
                                                                     const EndpointCall& call, std::string json);
// A null `data` counts as missing.
Result<std::optional<records::JsonValue>> api_request_json_data(const ApiClient& client, const EndpointCall& call);

}  // namespace quarvell::api
