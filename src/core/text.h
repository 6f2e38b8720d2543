// Small text conversions shared by every module: the one UTF-8 rule, hex
// digits, trimming, percent decoding, and reading a small file whole.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell {

// What a lead byte of 0x80 or above allows: the length of its sequence (0:
// it cannot lead one) and the range of the byte after it; later bytes are
// 0x80..0xBF. This is the whole UTF-8 rule: no overlong forms, no
// surrogates, nothing past U+10FFFF.
struct Utf8Lead {
  unsigned char length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

// The length of the well-formed sequence starting at `p` (whose first byte
// is 0x80 or above), or 0 when there is none. Inline: the JSON reader runs
// it on every non-ASCII byte.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const Utf8Lead lead = utf8_lead(p[0]);
  const std::size_t n = lead.length;
  if (n == 0 || static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lead.lo || p[1] > lead.hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return n;
}

// Whether the bytes are UTF-8 by the rule above.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every maximal invalid sequence replaced by one
// U+FFFD: for texts that must be shown or written as JSON whatever their
// bytes (server error bodies, file system paths).
std::string utf8_lossy(std::string_view bytes);

// Where to cut `text` (longer than `max` bytes) to keep at most `max` of
// them without splitting a UTF-8 sequence: `max` itself, or the start of
// the sequence it falls in (at most three continuation bytes back); `max`
// where the bytes there are no UTF-8.
std::size_t utf8_cut(std::string_view text, std::size_t max);

// The most bytes of an outside text (a value the page sent, a reply's
// text, an address) that a message quotes.
inline constexpr std::size_t kQuotedInputBytes = 200;
// The text as a message quotes it: whole when it has at most
// kQuotedInputBytes bytes, else its first bytes up to that many, never
// ending inside a UTF-8 sequence, followed by "…". Input of any size thus
// gives a message of bounded size.
//   invalid type: string "aaaa…", expected i64
std::string clipped_for_message(std::string_view text);

// The hex digit of `value` (0..15), lower case unless `upper`.
inline char hex_digit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}
// Appends the two hex digits of `byte`.
inline void append_hex_byte(std::string& out, unsigned char byte, bool upper = false) {
  out.push_back(hex_digit(byte >> 4, upper));
  out.push_back(hex_digit(byte & 0xF, upper));
}
// The bytes as lower-case hex, two digits each (a digest's usual form).
std::string hex_text(std::span<const unsigned char> bytes);
// Appends `text` as a JSON string: `"` and `\` escaped, \b \f \n \r \t,
// other code points below U+0020 as \u00xx (lower case), everything else raw.
void append_json_string(std::string& out, std::string_view text);

// A server- or user-given text made safe for one log line: line breaks,
// tabs, NUL and the other control characters (C0, DEL, C1, and the Unicode
// line and paragraph separators) are written as escapes ("\n", "\r",
// "\t", "\0", "\x1b", "\u{85}", "\u{2028}"), and so is each byte that is
// not part of a UTF-8 sequence ("\xff"); everything else is kept as it is,
// so an ordinary path or message reads the same.
//   log().info("Deleting {}", log_escape(path));
std::string log_escape(std::string_view text);
// A path the same way, after `utf8_lossy` of its bytes (a template, so that
// a std::string argument is not ambiguous between the two).
template <class Path>
  requires std::same_as<Path, std::filesystem::path>
std::string log_escape(const Path& path) {
  return log_escape(std::string_view(utf8_lossy(path.native())));
}

// The value of a hex digit of either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The letter in lower case when it is an ASCII capital; any other byte as
// it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal but for the case of ASCII letters (header names, schemes, host
// names).
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The text with its ASCII capitals in lower case.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal, in a time that depends only on the lengths: for comparing a secret
// that a peer offers (a token, a certificate fingerprint) with ours.
bool constant_time_equal(std::string_view a, std::string_view b);

// ASCII white space: space, tab, line feed, carriage return, form feed,
// vertical tab.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The text without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);

// "%XX" sequences decoded; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

// Reads a whole small file (settings, the shell profile) without the
// stream library, whose file buffer throws on a read error (for example
// when the path names a folder). The file's bytes; none when nothing is at
// the path; the error when something is there but cannot be opened or read
// (a folder, no permission).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace quarvell
