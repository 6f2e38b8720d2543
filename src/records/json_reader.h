// A strict pull reader of JSON text. It validates everything it passes over
// (skipped values included), counts nesting, and keeps the first error with
// the byte offset where it happened; the message gets " at line L column C"
// appended only when asked, so hot paths never compute positions.
//
// Columns are 1-based byte counts within the line; an error at the end of
// the input points at the last byte read (column 0 for empty input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvell::records {

// Text: server replies and local files; messages carry positions.
// Argument: records inside command arguments, which the shell has already
// parsed; messages carry no position and a too-long array form says
// "fewer elements in array".
enum class ReadMode : std::uint8_t { Text, Argument };

inline constexpr int kMaxDepth = 127;

struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float (also integers beyond the 64-bit ranges)
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, ReadMode mode = ReadMode::Text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  ReadMode mode() const { return mode_; }
  bool failed() const { return failed_; }

  // The error message, with the position suffix in text mode.
  std::string error_message() const;

  // Records the first failure; later ones are ignored. Always returns false.
  bool fail(std::string message, const char* at);
  bool fail_here(std::string message) { return fail(std::move(message), p_); }

  // Skips white space and returns the next byte without taking it, or 0 at
  // the end of the input.
  char peek() {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  const char* pos() const { return p_; }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  // Fails with "EOF while parsing a value" at the end of the input.
  bool fail_eof(const char* what = "EOF while parsing a value");

  // Depth accounting for arrays and objects.
  bool enter(const char* at) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", at);
    return true;
  }
  void leave() { --depth_; }

  // Reads a JSON string at the cursor (which must be at '"') into out.
  bool read_string(std::string& out);
  // Reads a string and gives a view of its decoded text: into the input
  // when it has no escapes, else into scratch.
  bool read_string_view(std::string_view& out, std::string& scratch);

  // Reads a number at the cursor; fails on malformed syntax.
  bool read_number(JsonNumber& out);

  // Reads one of the literals true, false, null at the cursor.
  bool read_literal(std::string_view word);

  // Reads and discards any value, validating it completely.
  bool skip_value();

  // Object and array iteration. begin_* expects the cursor at the opener.
  // next_* returns 1 when another member/element follows (for objects the
  // key has been read and the colon taken), 0 at the closer (taken), and
  // -1 on error.
  bool begin_object();
  int next_key(std::string_view& key, std::string& scratch, bool& first);
  bool begin_array();
  int next_element(bool& first);

  // Reads the object at the cursor (which must be at '{') to its closer,
  // handing each member's key to `member`, which reads the value; a false
  // from it ends the read as failed. True when the object closed.
  template <class Member>
  bool read_members(Member&& member) {
    if (!begin_object()) return false;
    bool first = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      const int more = next_key(key, scratch, first);
      if (more <= 0) return more == 0;
      if (!member(key)) return false;
    }
  }
  // The same for the array at the cursor (at '['): `element()` reads each.
  template <class Element>
  bool read_elements(Element&& element) {
    if (!begin_array()) return false;
    bool first = true;
    for (;;) {
      const int more = next_element(first);
      if (more <= 0) return more == 0;
      if (!element()) return false;
    }
  }

  // Where the key of the last member read by next_key starts.
  const char* key_pos() const { return key_pos_; }

  // Counts the elements of the array at the cursor without moving it, so a
  // large list is allocated once. Malformed text only makes the count
  // wrong; the real read reports it.
  std::size_t count_array_elements() const;

  // Bytes of input from the cursor to the end.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Describes the value at the cursor the way type errors name what they
  // found ("string \"x\"", "integer `5`", "map", ...), consuming it.
  // Returns false (with the reader failed) if the value is malformed.
  bool describe_value(std::string& found);

  // Fails with "invalid type: {found}, expected {expected}" for the value
  // at the cursor.
  bool fail_invalid_type(std::string_view expected);

  // After the top-level value: only white space may follow.
  bool finish();

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool scan_string(std::string* out, std::string_view* view);
  bool skip_value_at_depth();

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadMode mode_;
  const char* key_pos_ = nullptr;
  int depth_ = 0;
  bool failed_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

// Appends the text of a float the way found-values and the writer show it.
void append_f64(std::string& out, double value);

}  // namespace quarvell::records
