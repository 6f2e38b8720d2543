/*
 * Escapes a text byte by byte into a double-quoted form that keeps control characters out of the
 * output.
 */
#include "core/debug_quote.h"

#include "core/text.h"

namespace quarvell {
void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Unsigned, because a signed char from 0x80 up would be negative and pass for a control
    // character.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(hex_digit(c >> 4));
          out.push_back(hex_digit(c & 0xf));
          out.push_back('}');
        } else {
          // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace quarvell
