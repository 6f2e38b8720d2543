/*
 * Reads JSON from a byte range through one cursor, p_, which moves past whatever has been
 * accepted. The first failure is kept and later ones change nothing, so callers just hand false or
 * -1 upwards. Objects and arrays are entered by begin_object or begin_array and then walked by
 * next_key or next_element until these return 0 at the closing bracket; the caller reads the value
 * between two such calls. Strings are scanned eight bytes at a time and decoded only once an
 * escape turns up. Beside the cursor stand a float writer and an element counter that leaves the
 * cursor in place.
 */
#include "records/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/debug_quote.h"
#include "core/text.h"

namespace quarvell::records {
namespace {

// Multiplying kOnes by a byte value fills all eight bytes of a word with it; kHighs picks the top
// bit of each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of the word needs a closer look inside a string:
// a quote, a backslash, a control character or a non-ASCII byte.
inline std::uint64_t special_bytes(std::uint64_t x) {
  // The XOR turns a byte equal to the wanted character into zero, which the next step can detect.
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  // A zero byte minus one borrows and gets its top bit set, while ~q drops bytes that had it set
  // before. The borrow can also flag the byte above, so only the lowest flag of a word can be
  // relied on.
  const std::uint64_t has_quote = (q - kOnes) & ~q;
  const std::uint64_t has_backslash = (b - kOnes) & ~b;
  // 0x1F - 0x20 gives 0xFF with the top bit set, 0x20 - 0x20 gives 0. Large bytes that also end up
  // flagged are non-ASCII and wanted anyway.
  const std::uint64_t has_control = x - kOnes * 0x20;
  return (has_quote | has_backslash | has_control | x) & kHighs;
}

// Expects a code point with surrogate pairs already joined. 0xE9 takes the second branch and
// becomes the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The power of ten of the first non-zero digit of a well-formed number
// (1.5e3 -> 3, 0.02 -> -2); the exponent part is clamped, which is enough
// to tell overflow from underflow.
long decimal_exponent(const char* q, const char* end) {
  if (q != end && *q == '-') ++q;
  long sci = 0;
  bool found = false;
  const char* int_begin = q;
  while (q != end && *q >= '0' && *q <= '9') ++q;
  const char* nz = int_begin;
  while (nz < q && *nz == '0') ++nz;
  if (nz < q) {
    // 150 has three digits from its first non-zero one, so the power is 2.
    sci = static_cast<long>(q - nz) - 1;
    found = true;
  }
  if (q != end && *q == '.') {
    const char* frac = ++q;
    for (; q != end && *q >= '0' && *q <= '9'; ++q) {
      if (!found && *q != '0') {
        // In 0.02 the digit 2 stands at offset 1 after the point, which gives -1 - 1 = -2.
        sci = -static_cast<long>(q - frac) - 1;
        found = true;
      }
    }
  }
  long exponent = 0;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool minus = false;
    if (q != end && (*q == '+' || *q == '-')) minus = *q++ == '-';
    for (; q != end; ++q) {
      // Stops growing at a million, so a very long exponent cannot overflow the long.
      if (exponent < 1'000'000) exponent = exponent * 10 + (*q - '0');
    }
    if (minus) exponent = -exponent;
  }
  // Without a non-zero digit there is no power to give; -1 puts the number on the underflow side.
  return found ? sci + exponent : -1;
}

}  // namespace

void append_f64(std::string& out, double value) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so the sign has to be asked for separately to survive the round
    // trip.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then our own layout: plain decimal with at
  // least one fraction digit from 1e-5 up to 1e16, exponent form (no "+")
  // outside that range.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // With a single digit, as in 5e+20, the 'e' follows at once and there is no point to step over.
  // 1.234e+02 gives the digits 1234.
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));
  int exponent = 0;
  // from_chars takes a '-' but no '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    // 0.00123 has digits 123 and exponent -3, so point is -2 and two zeros go in after "0.".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      // 1200 has digits 12 and point 4: two zeros are added, then ".0" to keep it recognisable as
      // a float.
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      // 12.5 has digits 125 and point 2, so the point falls inside the digits.
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    // A lone digit gets no point here: 1e16 is written as it stands, and 1.5e-7 keeps its
    // fraction.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

std::string JsonReader::error_message() const {
  // Argument mode gives the bare message, without a place in the text.
  if (mode_ == ReadMode::Argument) return error_;
  // error_offset_ is one past the offending byte (0 = nothing read yet).
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t upto = error_offset_ == 0 ? 0 : error_offset_ - 1;
  for (std::size_t k = 0; k < upto; ++k) {
    if (begin_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const std::size_t column = error_offset_ - line_start;
  return error_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only the first failure is recorded, so an outer reader that fails in turn cannot cover up the
// real cause. The result is always false, so that callers can return it directly.
bool JsonReader::fail(std::string message, const char* at) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
    // At the end of the text there is no offending byte; the offset is then the text's length,
    // which makes the message point at the last byte.
    error_offset_ = static_cast<std::size_t>(at - begin_) + (at < end_ ? 1 : 0);
  }
  return false;
}

bool JsonReader::fail_eof(const char* what) { return fail(what, end_); }

// With both pointers null the string is only checked. With decoded alone the text is stored there.
// With both, the view points into the input, or into *decoded once there was an escape, so it must
// not outlive either.
bool JsonReader::scan_string(std::string* decoded, std::string_view* view) {
  // p_ is at the opening quote. Without escapes the text is the input slice;
  // the first escape switches to decoding into *decoded.
  const char* start = ++p_;
  // Start of the plain bytes not yet appended to *decoded.
  const char* run = start;
  bool escaped = false;
  for (;;) {
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      // memcpy, because p_ may stand at any alignment.
      std::memcpy(&word, p_, 8);
      // The lowest flagged byte is always a real one (a borrow only ever
      // flags bytes above it): go straight to it.
      if (const std::uint64_t special = special_bytes(word); special != 0) {
        // The bit number divided by eight is the byte number: a flag at bit 23 is byte 2. This
        // needs the first byte of text to be the lowest of the word, as on a little-endian
        // machine.
        p_ += __builtin_ctzll(special) >> 3;
        break;
      }
      p_ += 8;
    }
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c >= 0x80) {
      // The whole sequence is stepped over at once, so its later bytes are never tested on their
      // own; a length of 0 is refused.
      const std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_here("invalid unicode code point");
      p_ += n;
      continue;
    }
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    // Plain bytes get here only when fewer than eight are left, too few for the word loop.
    if (c != '\\') {
      ++p_;
      continue;
    }
    if (decoded != nullptr) {
      // *decoded may still hold text of an earlier read; it is cleared at the first escape only,
      // as later ones add to it.
      if (!escaped) decoded->clear();
      decoded->append(run, p_);
    }
    escaped = true;
    ++p_;
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    if (simple != 0) {
      if (decoded != nullptr) decoded->push_back(simple);
      run = ++p_;
      continue;
    }
    // Starts with p_ on the 'u' and ends with it on the last digit, not past it. Both halves of a
    // surrogate pair can so be read the same way, and one ++p_ below steps off either.
    auto read_hex4 = [&](std::uint32_t& v) {
      v = 0;
      for (int k = 0; k < 4; ++k) {
        ++p_;
        if (p_ == end_) return fail_eof("EOF while parsing a string");
        const int h = hex_value(*p_);
        if (h < 0) return fail_here("invalid escape");
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which is read further down.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (int k = 1; k <= 2; ++k) {
        if (end_ - p_ <= k) return fail_eof("EOF while parsing a string");
        if (p_[k] != "\\u"[k - 1]) return fail("unexpected end of hex escape", p_ + k);
      }
      p_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (decoded != nullptr) append_utf8(*decoded, cp);
    run = ++p_;
  }
  // p_ at the closing quote.
  if (escaped) {
    if (decoded != nullptr) {
      // The plain bytes after the last escape are still missing from *decoded.
      decoded->append(run, p_);
      if (view != nullptr) *view = *decoded;
    }
  } else if (view != nullptr) {
    *view = std::string_view(start, static_cast<std::size_t>(p_ - start));
  } else if (decoded != nullptr) {
    decoded->assign(start, p_);
  }
  ++p_;
  return true;
}

bool JsonReader::read_string(std::string& out) { return scan_string(&out, nullptr); }

bool JsonReader::read_string_view(std::string_view& out, std::string& scratch) {
  return scan_string(&scratch, &out);
}

// Reads the first byte without testing for the end, so the caller must have peeked a '-' or a
// digit. Integers that fit 64 bits stay exact; whatever else is well formed becomes a double.
bool JsonReader::read_number(JsonNumber& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail_eof();
  if (*p_ < '0' || *p_ > '9') return fail_here("invalid number");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no leading zeros: 0 and 0.5 pass, 012 does not.
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail_here("invalid number");
  } else {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before the multiplication, which could wrap: 18446744073709551615 still fits, one
      // more sets the flag. The digits are read on, since the float path needs the end of the
      // number.
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_eof();
    if (*p_ < '0' || *p_ > '9') return fail_here("invalid number");
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_eof();
    if (*p_ < '0' || *p_ > '9') return fail_here("invalid number");
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = JsonNumber::Kind::Unsigned;
      out.u = magnitude;
      return true;
    }
    // Below INT64_MIN the number falls through to the float path.
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = JsonNumber::Kind::Negative;
      // The magnitude of INT64_MIN has no positive int64 to negate, so this value is given
      // directly. "-0" also comes through here, as Negative with the value 0.
      out.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                  ? INT64_MIN
                  : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // A fraction, an exponent, or an integer beyond 64 bits: a float.
  double value = 0;
  // Converts the text afresh from its first byte, as the magnitude gathered above may have wrapped
  // and lacks any fraction.
  const auto r = std::from_chars(start, p_, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no float to stand for it. Which
    // one it was follows from the decimal exponent of the first non-zero
    // digit, however the number is written (1e-400 or 0.000…1).
    if (decimal_exponent(start, p_) < 0) {
      value = negative ? -0.0 : 0.0;
    } else {
      return fail("number out of range", start);
    }
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail("invalid number", start);
  }
  out.kind = JsonNumber::Kind::Float;
  out.f = value;
  return true;
}

// Looks only at the letters of the word. In "truex" the x stays unread, and whatever looks for the
// next token refuses it.
bool JsonReader::read_literal(std::string_view word) {
  for (const char c : word) {
    if (p_ == end_) return fail_eof();
    if (*p_ != c) return fail_here("expected ident");
    ++p_;
  }
  return true;
}

bool JsonReader::skip_value() { return skip_value_at_depth(); }

// Skipped values go through the same scanners as the ones that are read, so a bad escape or number
// in an unused member still fails the whole read.
bool JsonReader::skip_value_at_depth() {
  switch (peek()) {
    case '"':
      return scan_string(nullptr, nullptr);
    case '{':
      return read_members([this](std::string_view) { return skip_value_at_depth(); });
    case '[':
      return read_elements([this] { return skip_value_at_depth(); });
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case 'n':
      return read_literal("null");
    // peek() gives '\0' at the end and also for a NUL byte in the text; only p_ tells the two
    // apart.
    case '\0':
      if (p_ == end_) return fail_eof();
      return fail_here("expected value");
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        JsonNumber n;
        return read_number(n);
      }
      return fail_here("expected value");
  }
}

// Does not test for the brace itself, so the caller must have peeked it. The enter() here is
// matched by the leave() in next_key at the closing brace.
bool JsonReader::begin_object() {
  if (!enter(p_)) return false;
  ++p_;
  return true;
}

bool JsonReader::begin_array() {
  if (!enter(p_)) return false;
  ++p_;
  return true;
}

// Returns 1 with a key and p_ just past the colon, 0 once the closing brace is consumed, -1 on
// failure. The caller sets `first` to true before the first call and then leaves it alone. The key
// may point into `scratch`, so a later call can overwrite it.
int JsonReader::next_key(std::string_view& key, std::string& scratch, bool& first) {
  char c = peek();
  if (c == '}' && first) {
    ++p_;
    leave();
    return 0;
  }
  if (!first) {
    if (c == '}') {
      ++p_;
      leave();
      return 0;
    }
    if (c != ',') {
      // The comma drops the bool of the failure call and makes the result -1.
      if (p_ == end_) return fail_eof("EOF while parsing an object"), -1;
      return fail_here("expected `,` or `}`"), -1;
    }
    ++p_;
    c = peek();
    if (c == '}') return fail_here("trailing comma"), -1;
  }
  first = false;
  // Kept before the scan moves p_ on past the key.
  key_pos_ = p_;
  if (c != '"') {
    if (p_ == end_) return fail_eof("EOF while parsing an object"), -1;
    return fail_here("key must be a string"), -1;
  }
  if (!read_string_view(key, scratch)) return -1;
  if (peek() != ':') {
    if (p_ == end_) return fail_eof("EOF while parsing an object"), -1;
    return fail_here("expected `:`"), -1;
  }
  ++p_;
  return 1;
}

// The array counterpart of next_key, with the same results. On 1, p_ is at the first byte of the
// element, which is not looked at here: in "[,1]" it is the element's reader that refuses the
// comma.
int JsonReader::next_element(bool& first) {
  char c = peek();
  if (c == ']' && first) {
    ++p_;
    leave();
    return 0;
  }
  if (!first) {
    if (c == ']') {
      ++p_;
      leave();
      return 0;
    }
    if (c != ',') {
      if (p_ == end_) return fail_eof("EOF while parsing a list"), -1;
      return fail_here("expected `,` or `]`"), -1;
    }
    ++p_;
    c = peek();
    if (c == ']') return fail_here("trailing comma"), -1;
  }
  first = false;
  if (p_ == end_) return fail_eof("EOF while parsing a list"), -1;
  return 1;
}

namespace {

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t comma = 0;
  std::uint64_t open = 0;   // "[" or "{"
  std::uint64_t close = 0;  // "]" or "}"
};

// Reads exactly 64 bytes from q, so the caller must have that many left.
inline BlockMasks block_masks(const char* q) {
  BlockMasks m;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i fold = _mm_set1_epi8(0x20);  // "[" -> "{", "]" -> "}"
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
    // Setting bit 0x20 maps both bracket kinds onto one value, which saves two comparisons; no
    // other byte lands on those two values.
    const __m128i folded = _mm_or_si128(v, fold);
    const int shift = 16 * k;
    auto bits = [&](__m128i eq) {
      // Each register yields 16 bits, shifted to their place: byte 5 of register 2 becomes bit 37.
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << shift;
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.comma |= bits(_mm_cmpeq_epi8(v, comma));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (q[i]) {
      case '"': m.quote |= bit; break;
      case '\\': m.backslash |= bit; break;
      case ',': m.comma |= bit; break;
      case '[': case '{': m.open |= bit; break;
      case ']': case '}': m.close |= bit; break;
      default: break;
    }
  }
#endif
  return m;
}

// Bit i becomes the parity of bits 0..i.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  // Each shift doubles the reach, so six steps cover 64 bits. Quotes at bits 2 and 5 give ones at
  // bits 2 to 4: the opening quote counts as inside the string, the closing one does not.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The state of the count between blocks.
struct CountState {
  // Starts at 1 because the array's own opening bracket has already been passed.
  int depth = 1;
  std::size_t commas = 0;
  bool in_string = false;
  bool escaped = false;  // the previous byte was a backslash inside a string
  bool done = false;
};

// One byte at a time: blocks with backslashes, and the tail.
inline void count_bytes(const char* q, const char* end, CountState& st) {
  for (; q != end && !st.done; ++q) {
    const char c = *q;
    if (st.in_string) {
      if (st.escaped) {
        st.escaped = false;
      } else if (c == '\\') {
        st.escaped = true;
      } else if (c == '"') {
        st.in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': st.in_string = true; break;
      case '[': case '{': ++st.depth; break;
      // Depth 0 is the end of the array itself. Bracket kinds are not matched against each other.
      case ']': case '}': st.done = --st.depth == 0; break;
      // Commas in nested arrays and objects lie deeper and do not separate elements of this array.
      case ',': st.commas += st.depth == 1 ? 1 : 0; break;
      default: break;
    }
  }
}

}  // namespace

// Counts the commas at the array's own level and adds one: [1,[2,3],"a,b"] has two such commas and
// gives 3. The text is not validated, and a cut-off array gives the count so far, so the result is
// an estimate until the elements have really been read.
std::size_t JsonReader::count_array_elements() const {
  const char* q = p_;
  if (q == end_ || *q != '[') return 0;
  ++q;
  // An empty array and one with a single element both have no commas, so the first byte that is
  // not white space has to tell them apart.
  const char* first = q;
  while (first != end_ && (*first == ' ' || *first == '\n' || *first == '\r' || *first == '\t')) ++first;
  if (first == end_ || *first == ']') return 0;
  // Whole 64-byte blocks by bit masks (strings found by the parity of the
  // quotes before each byte); a block holding a backslash goes byte by byte.
  CountState st;
  while (!st.done && end_ - q >= 64) {
    const BlockMasks m = block_masks(q);
    // The quote parity would count escaped quotes too. An escape left open by the previous block
    // also needs the byte loop, even when this block has no backslash.
    if (m.backslash != 0 || st.escaped) {
      count_bytes(q, q + 64, st);
      q += 64;
      continue;
    }
    // A block that begins inside a string has the parity reversed.
    const std::uint64_t inside = prefix_xor(m.quote) ^ (st.in_string ? ~std::uint64_t{0} : 0);
    // The last bit is the state after the block's last byte, handed on to the next block.
    st.in_string = (inside >> 63) != 0;
    const std::uint64_t opens = m.open & ~inside;
    const std::uint64_t closes = m.close & ~inside;
    const std::uint64_t commas = m.comma & ~inside;
    std::uint64_t brackets = opens | closes;
    std::uint64_t from = 0;  // the bits below this one are counted
    // Depth changes only at brackets, so they are visited in order and the commas between two of
    // them are counted together.
    while (brackets != 0) {
      const int at = __builtin_ctzll(brackets);
      const std::uint64_t below = (std::uint64_t{1} << at) - 1;
      if (st.depth == 1) st.commas += static_cast<std::size_t>(__builtin_popcountll(commas & below & ~from));
      from = below | (std::uint64_t{1} << at);
      if ((opens >> at) & 1) {
        ++st.depth;
      } else if (--st.depth == 0) {
        st.done = true;
        break;
      }
      // Clears the lowest set bit, the bracket just handled.
      brackets &= brackets - 1;
    }
    // The commas behind the last bracket of the block.
    if (!st.done && st.depth == 1) st.commas += static_cast<std::size_t>(__builtin_popcountll(commas & ~from));
    q += 64;
  }
  // The tail of fewer than 64 bytes goes on from the state the blocks left.
  if (!st.done) count_bytes(q, end_, st);
  return st.commas + 1;
}

// Scalars are read past, while a map or sequence is named from its opening bracket alone and left
// unread. False means that the value itself is malformed and its own error is already recorded.
bool JsonReader::describe_value(std::string& found) {
  switch (peek()) {
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      found = "string ";
      append_debug_quoted(found, clipped_for_message(s));
      return true;
    }
    case '{':
      found = "map";
      return true;
    case '[':
      found = "sequence";
      return true;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      return true;
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      return true;
    case '\0':
      if (p_ == end_) return fail_eof();
      return fail_here("expected value");
    default: {
      if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail_here("expected value");
      JsonNumber n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case JsonNumber::Kind::Unsigned: found = "integer `" + std::to_string(n.u) + "`"; break;
        case JsonNumber::Kind::Negative: found = "integer `" + std::to_string(n.i) + "`"; break;
        case JsonNumber::Kind::Float:
          found = "floating point `";
          append_f64(found, n.f);
          found += "`";
          break;
      }
      return true;
    }
  }
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  // peek() has to run first: it moves p_ over white space to the value. The place is saved because
  // describing a scalar moves p_ beyond it.
  const char* at = (peek(), p_);
  std::string found;
  // A malformed value keeps its syntax error instead of being reported as a wrong type.
  if (!describe_value(found)) return false;
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail(std::move(message), at);
}

bool JsonReader::finish() {
  if (failed_) return false;
  // The test of p_ catches a NUL byte after the value, which peek() alone would take for the end.
  if (peek() != '\0' || p_ != end_) return fail_here("trailing characters");
  return true;
}

}  // namespace quarvell::records
