// What the tables of server commands are written with: the reply readers
// and short names for argument kinds. Only the table files include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http_error.h"
#include "commands/server_commands.h"
#include "records/envelope.h"
#include "records/record.h"

namespace quarvell::commands::server {

// One record; a missing `data` fails with the row's text. The data goes to
// the page copied from the reply's text; the typed read answers whatever
// the copy leaves to it (a missing data, errors).
template <class T>
Result<std::string> record(std::string_view body, std::string_view no_data) {
  if (auto copied = records::copy_api_data<T>(body)) return std::move(*copied);
  auto data = records::read_api_data<T>(body);
  if (!data) return std::unexpected(api::decode_error(data.error()));
  if (!*data) return std::unexpected(server_error(std::string(no_data)));
  return records::to_json(**data);
}

// A list of records; a missing list is an empty one.
template <class T>
Result<std::string> list(std::string_view body, std::string_view) {
  if (auto copied = records::copy_api_data<std::vector<T>>(body)) return std::move(*copied);
  auto data = records::read_api_data<std::vector<T>>(body);
  if (!data) return std::unexpected(api::decode_error(data.error()));
  if (!*data) return std::string("[]");
  return records::to_json(**data);
}

constexpr Arg i32(std::string_view key) { return {key, Type::I32}; }
constexpr Arg flag(std::string_view key) { return {key, Type::Bool}; }
constexpr Arg texts(std::string_view key) { return {key, Type::Texts}; }
constexpr Arg ids(std::string_view key) { return {key, Type::Ids}; }
constexpr Arg json(std::string_view key) { return {key, Type::Json}; }
constexpr Arg bytes(std::string_view key) { return {key, Type::Bytes}; }
// A JSON argument whose key must be present; null is its value.
constexpr Arg present(Arg arg) {
  arg.need = Need::Present;
  return arg;
}

using E = api::Endpoint;

}  // namespace quarvell::commands::server
