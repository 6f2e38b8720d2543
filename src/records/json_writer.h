// The one JSON writer: compact (command replies, request bodies, event
// payloads, compact local files) or pretty with a two-space indent (the
// local files that people may read). Keys are written in the order the
// caller gives them; nothing here sorts or drops anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace quarvell {
struct AppError;
}

namespace quarvell::records {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact) : out_(out), style_(style) {
    levels_.reserve(16);
  }

  JsonStyle style() const { return style_; }
  std::string& out() { return out_; }

  void begin_object() { open('{', true); }
  void end_object() { close('}'); }
  void begin_array() { open('[', false); }
  void end_array() { close(']'); }

  // Starts an object entry: separator, key and colon. The value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();
  // A value already written as compact JSON text.
  void raw(std::string_view json) {
    before_value();
    out_.append(json);
  }

 private:
  struct Level {
    bool object;
    std::uint32_t count;
  };
  void open(char c, bool object);
  void close(char c);
  void before_value();
  void newline_indent(std::size_t depth);

  std::string& out_;
  JsonStyle style_;
  std::vector<Level> levels_;
};

using quarvell::append_json_string;

}  // namespace quarvell::records

namespace quarvell {

// The error object of a failed command, keys in ascending order:
// {"code","error"} and, for AccountReauthRequired, "server_url","username".
std::string serialize_error(const AppError& error);

}  // namespace quarvell
