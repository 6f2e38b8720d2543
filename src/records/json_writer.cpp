/*
 * Appends JSON to a string owned by the caller, with a stack of open containers that decides where
 * commas and line breaks go. Values call before_value() first, which places array elements, while
 * key() places object entries; inside an object, key() must therefore come before its value. The
 * error object at the end is put together by hand, without a JsonWriter.
 */
#include "records/json_writer.h"

#include <array>

#include <charconv>

#include "core/error.h"
#include "core/text.h"
#include "records/json_reader.h"

namespace quarvell::records {

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // A top-level value has no container and needs no separator.
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) return;  // the key already placed it
  // The count is tested before it is raised: in [1,2] the 1 sees 0 and gets no comma, the 2 sees 1
  // and gets one.
  if (top.count++ > 0) out_.push_back(',');
  if (style_ == JsonStyle::Pretty) newline_indent(levels_.size());
}

void JsonWriter::open(char c, bool object) {
  // Must run before the push, so that the new container counts as an entry of its parent and not
  // of itself.
  before_value();
  out_.push_back(c);
  levels_.push_back({object, 0});
}

void JsonWriter::close(char c) {
  // Read before the pop discards the count. The pop then comes before the indent, which puts the
  // closer one level less deep than its entries; an empty container stays [] or {} in pretty style
  // too.
  const bool had_entries = !levels_.empty() && levels_.back().count > 0;
  if (!levels_.empty()) levels_.pop_back();
  if (style_ == JsonStyle::Pretty && had_entries) newline_indent(levels_.size());
  out_.push_back(c);
}

void JsonWriter::key(std::string_view name) {
  // Needs an open object, since back() on an empty stack is undefined.
  Level& top = levels_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (style_ == JsonStyle::Pretty) newline_indent(levels_.size());
  append_json_string(out_, name);
  if (style_ == JsonStyle::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

}  // namespace quarvell::records

namespace quarvell {

std::string serialize_error(const AppError& e) {
  using records::append_json_string;
  std::string out = "{\"code\":";
  append_json_string(out, error_code(e.kind));
  out += ",\"error\":";
  append_json_string(out, error_message(e));
  if (e.kind == ErrorKind::AccountReauthRequired) {
    out += ",\"server_url\":";
    append_json_string(out, e.server_url);
    out += ",\"username\":";
    append_json_string(out, e.username);
  }
  out.push_back('}');
  return out;
}

}  // namespace quarvell
