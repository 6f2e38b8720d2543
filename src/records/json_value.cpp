/*
 * Turns JSON text into a free-form value tree and back by recursion. Reading picks a branch from
 * the next byte and gives objects and arrays to the reader's iteration helpers, whose callbacks
 * call read_json_value again; a false from a nested read passes up through them while the reader
 * keeps the error. Writing walks the tree and leaves commas and layout to the JsonWriter.
 */
#include "records/json_value.h"

namespace quarvell::records {

bool read_json_value(JsonReader& r, JsonValue& out) {
  switch (r.peek()) {
    case '{':
      // Set before the first member is read, so that {} gives an empty object and not null. After
      // a failed read, out may hold the members read so far.
      out = JsonValue::object();
      return r.read_members([&](std::string_view key) {
        JsonValue member;
        if (!read_json_value(r, member)) return false;
        // key may point into the scratch string of this read_members call. Nested objects use
        // their own scratch, so it is still valid after the recursive read, and it is copied here
        // before the next key is read.
        out[std::string(key)] = std::move(member);  // a later duplicate wins
        return true;
      });
    case '[':
      out = JsonValue::array();
      return r.read_elements([&] {
        JsonValue element;
        if (!read_json_value(r, element)) return false;
        out.push_back(std::move(element));
        return true;
      });
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
      if (!r.read_literal("true")) return false;
      out = true;
      return true;
    case 'f':
      if (!r.read_literal("false")) return false;
      out = false;
      return true;
    case 'n':
      if (!r.read_literal("null")) return false;
      out = nullptr;
      return true;
    case '\0':
      // peek() gives 0 both at the end of the input and for a real zero byte; at_end() tells the
      // two apart.
      if (r.at_end()) return r.fail_eof();
      return r.fail_here("expected value");
    default: {
      const char c = r.peek();
      // A number starts with a minus or a digit, so +1 and .5 are refused here.
      if (c != '-' && (c < '0' || c > '9')) return r.fail_here("expected value");
      JsonNumber n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        // The kind says which field holds the number, and the assigned type sets the stored type:
        // 5 is kept as unsigned and -5 as signed, which later selects u64 or i64 when writing.
        case JsonNumber::Kind::Unsigned: out = n.u; break;
        case JsonNumber::Kind::Negative: out = n.i; break;
        case JsonNumber::Kind::Float: out = n.f; break;
      }
      return true;
    }
  }
}

void write_json_value(JsonWriter& w, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object:
      w.begin_object();
      for (const auto& [k, member] : v.items()) {
        w.key(k);
        write_json_value(w, member);
      }
      w.end_object();
      return;
    case JsonValue::value_t::array:
      w.begin_array();
      for (const JsonValue& element : v) write_json_value(w, element);
      w.end_array();
      return;
    case JsonValue::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case JsonValue::value_t::number_integer:
      w.i64(v.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      w.u64(v.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      w.f64(v.get<double>());
      return;
    case JsonValue::value_t::null:
    // These two have no JSON form; null still gives a key already written its value.
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      w.null();
      return;
  }
}

ReadResult<JsonValue> read_json_value_body(std::string_view body) { return read_json<JsonValue>(body); }

std::string json_value_text(const JsonValue& value) {
  std::string out;
  JsonWriter w(out);
  write_json_value(w, value);
  return out;
}

}  // namespace quarvell::records
