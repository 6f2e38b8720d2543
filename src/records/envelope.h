// The reply envelope {success, data} of every server reply, and the bodies
// the client sends as a list of paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/json_value.h"
#include "records/record.h"

namespace quarvell::records {

// `success` must be present and a boolean, but its value is never looked
// at: a reply with false and data is taken like one with true.
template <class T>
struct ApiDataResponse {
  bool success = false;
  std::optional<T> data;
};

template <class T>
struct RecordDef<ApiDataResponse<T>> {
  static constexpr std::string_view name = "ApiDataResponse";
  static auto fields() {
    return std::tuple{field("success", &ApiDataResponse<T>::success), field("data", &ApiDataResponse<T>::data)};
  }
};

// The data of a reply; none when `data` is null or absent.
template <class T>
ReadResult<std::optional<T>> read_api_data(std::string_view body) {
  auto envelope = read_json<ApiDataResponse<T>>(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->data);
}

// List replies: a missing list is an empty one.
template <class T>
ReadResult<std::vector<T>> read_api_data_list(std::string_view body) {
  auto data = read_api_data<std::vector<T>>(body);
  if (!data) return std::unexpected(std::move(data.error()));
  return data->has_value() ? std::move(**data) : std::vector<T>{};
}

// Replies that carry no data: `data` must be null or absent.
ReadResult<void> read_api_data_empty(std::string_view body);

// Checks the envelope of `body` as read_api_data does and copies its data
// with `copy` into `w`; false (the text in `w` unusable) for a data that is
// null or absent, and wherever the copy declines.
bool copy_api_data_erased(std::string_view body, JsonWriter& w, bool (*copy)(JsonReader&, JsonWriter&));

// The data of a reply as records::to_json(**read_api_data<T>(body)) writes
// it, written straight from the body's text without building the records
// (see copy_value). None when the data is null or absent and wherever the
// copy declines: the typed read then has the answer.
template <class T>
std::optional<std::string> copy_api_data(std::string_view body) {
  std::string out;
  // The written records hold about the bytes they were read from, plus a
  // null for each absent optional; pages untouched cost nothing.
  out.reserve(body.size() + body.size() / 2);
  JsonWriter w(out);
  if (!copy_api_data_erased(body, w, &copy_value<T>)) return std::nullopt;
  return out;
}

struct PathsRequest {
  std::vector<std::string> paths;
};

template <>
struct RecordDef<PathsRequest> {
  static constexpr std::string_view name = "PathsRequest";
  static auto fields() { return std::tuple{field("paths", &PathsRequest::paths)}; }
};

}  // namespace quarvell::records
