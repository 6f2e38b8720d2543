// The free JSON value: any JSON, held as nlohmann::json, whose objects keep
// their members sorted by key bytes; a key repeated in one object keeps its
// later value. Integers stay integers (signed or unsigned 64-bit), other
// numbers are 64-bit floats. Read and written by our own reader and writer
// so the messages and the float layout are those of every record.
#pragma once

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace quarvell::records {

using JsonValue = nlohmann::json;

bool read_json_value(JsonReader& r, JsonValue& out);
void write_json_value(JsonWriter& w, const JsonValue& value);

template <>
struct Codec<JsonValue> {
  static bool read(JsonReader& r, JsonValue& v) { return read_json_value(r, v); }
  static void write(JsonWriter& w, const JsonValue& v) { write_json_value(w, v); }
};

// A reply body taken as one JSON value of any kind, nothing but white space
// after it.
ReadResult<JsonValue> read_json_value_body(std::string_view body);

// The compact text of a value (objects with sorted keys).
std::string json_value_text(const JsonValue& value);

// Reads a record from a command argument the shell has already parsed: no
// positions in messages; a too-long array form names its real length.
template <class T>
ReadResult<T> read_argument(const JsonValue& value) {
  return read_json_argument<T>(json_value_text(value));
}

}  // namespace quarvell::records
