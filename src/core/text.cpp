/*
 * Checks, repairs, escapes, clips and decodes text byte by byte, and reads a file that may be
 * absent. Validation, lossy repair and log escaping share one walk: an ASCII byte is handled at
 * once, and any other goes to utf8_sequence_length, whose answer of 0 means that no well-formed
 * sequence starts there. They differ only in what they then do: fail, substitute or escape. The
 * functions keep no state between calls, the one table being built at compile time, so they can be
 * called in any order.
 */
#include "core/text.h"

#include "core/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quarvell {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    // Eight ASCII bytes at a time: a reply of tens of megabytes is nearly all ASCII.
    if (end - p >= 8) {
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes, so
      // byte order does not matter. A word with a non-ASCII byte falls through to single steps,
      // and the word test is tried again after each.
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    // ASCII must be taken here: utf8_sequence_length returns 0 for it, which would reject valid
    // text.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p != end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    if (const std::size_t n = utf8_sequence_length(p, end); n != 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    // Not a whole sequence: the lead byte and the continuation bytes that
    // still fit it (its maximal subpart) become one replacement character.
    const Utf8Lead lead = utf8_lead(*p);
    // Starting at 1 guarantees progress even for a byte that cannot lead. E2 82 41 gives skip = 2,
    // one replacement, then "A" is read normally; E0 80 stops at 1, because E0 needs A0 or above
    // next, and gives two replacements.
    std::size_t skip = 1;
    for (; lead.length != 0 && skip < lead.length && p + skip != end; ++skip) {
      const unsigned char b = p[skip];
      const unsigned char lo = skip == 1 ? lead.lo : 0x80;
      const unsigned char hi = skip == 1 ? lead.hi : 0xBF;
      if (b < lo || b > hi) break;
    }
    out += kReplacement;
    p += skip;
  }
  return out;
}

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto hex_escape = [&](unsigned char c) {
    out += "\\x";
    append_hex_byte(out, c);
  };
  while (p != end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: hex_escape(c);
      }
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) {
      // Only this byte is consumed. Continuation bytes left behind it fail the same test in turn,
      // so each gets its own escape.
      hex_escape(c);
      ++p;
      continue;
    }
    const bool c1 = n == 2 && c == 0xC2 && p[1] <= 0x9F;
    const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
    if (c1) {
      out += "\\u{";
      append_hex_byte(out, p[1]);
      out.push_back('}');
    } else if (separator) {
      out += p[2] == 0xA8 ? "\\u{2028}" : "\\u{2029}";
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return out;
}

std::size_t utf8_cut(std::string_view text, std::size_t max) {
  const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // With max = 200 and a two-byte character at 199 and 200, text[200] is a continuation byte, so
  // cut moves to 199 and the character is left out whole.
  std::size_t cut = max;
  // A valid sequence has at most three continuation bytes (10xxxxxx).
  while (cut > 0 && cut + 3 > max && continuation(cut)) --cut;
  return continuation(cut) ? max : cut;
}

std::string clipped_for_message(std::string_view text) {
  // This return also keeps the precondition of utf8_cut, which reads text[max] and so needs a
  // longer text.
  if (text.size() <= kQuotedInputBytes) return std::string(text);
  std::string out(text.substr(0, utf8_cut(text, kQuotedInputBytes)));
  out += "\u2026";
  return out;
}

// The result points into the caller's bytes, so it must not outlive them.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as it is. Decoded output is
    // not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string hex_text(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) append_hex_byte(out, byte);
  return out;
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Absence is a success with an empty optional, so callers test the Result first and the optional
  // second.
  if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(file_error(text.error()));
}

namespace {

// Byte classes for JSON string output: 0 = copy, 'u' = \u00xx, else the
// letter of the short escape.
constexpr std::array<char, 256> make_json_escape_table() {
  std::array<char, 256> t{};
  // The general fill comes first, since the short escapes below overwrite some of its entries.
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kJsonEscape = make_json_escape_table();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Bytes from run up to p are copied in one append when an escape or the end is reached.
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kJsonEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out.push_back('\\');
    if (e == 'u') {
      out.append("u00");
      append_hex_byte(out, static_cast<unsigned char>(*p));
    } else {
      out.push_back(e);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences gather in diff with no early exit, so the position of a mismatch does not change
  // the number of steps.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace quarvell
