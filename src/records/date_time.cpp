/*
 * Turns RFC 3339 texts and HTTP dates into UTC seconds plus nanoseconds, and such a value back
 * into text. The RFC 3339 parser consumes a string_view from the front through small helpers,
 * while the HTTP parser picks its parts from fixed places; both share the digit reader and the
 * calendar arithmetic. A leap second is held as second 59 with a billion added to nanos: both
 * parsers encode it and the formatter undoes it, so the three must change together. The JSON codec
 * at the end joins the reader to the parser.
 */
#include "records/date_time.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace quarvell::records {
namespace {

// The helpers return these as views, which is sound because they refer to literals; the parsers
// copy them into strings when they fail.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

using Fail = std::unexpected<std::string>;

// Length of the Unicode white-space character at the start of s, or 0.
std::size_t white_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Yields 0 past the end, so a sequence cut short matches none of the tests below.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  // UTF-8 forms of U+0085 and U+00A0; the lines below cover U+1680, U+2000 to U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

void trim_start(std::string_view& s) {
  while (std::size_t n = white_space_length(s)) s.remove_prefix(n);
}

// Exactly n decimal digits.
std::expected<void, std::string_view> digits(std::string_view& s, std::size_t n, std::int64_t& out) {
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Running out of text and meeting a wrong character are told apart: for four digits, "19" is
    // too short but "19x" is invalid.
    if (k == s.size()) return std::unexpected(kTooShort);
    const char c = s[k];
    if (c < '0' || c > '9') return std::unexpected(kInvalid);
    out = out * 10 + (c - '0');
  }
  // The view advances only after all n digits have matched; out may hold a partial number after a
  // failure.
  s.remove_prefix(n);
  return {};
}

std::expected<void, std::string_view> literal(std::string_view& s, char c) {
  if (s.empty()) return std::unexpected(kTooShort);
  if (s[0] != c) return std::unexpected(kInvalid);
  s.remove_prefix(1);
  return {};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, as it indexes the table; both parsers check
// it first.
unsigned days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The inverse of days_from_civil. Day 0 becomes 719468, which is era 4, day 135080 of the era,
// year 369 of the era and day 306 counted from 1 March, and so 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day comes last and
  // shifts no other month.
  z += 719468;
  // Rounds down for negative days too, which keeps doe within 0 to 146096, the days of a 400-year
  // cycle.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the preceding year, matching the March start
  // used in civil_from_days.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view s) {
// Returns from the parser itself on failure, copying the helper's message into an owned string.
#define QV_TRY(expr)                                                  \
  do {                                                                \
    auto qv_r = (expr);                                               \
    if (!qv_r) return Fail(std::string(qv_r.error()));                \
  } while (false)
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;

  // Date: four-digit year, "-", month, "-", day; every other part two digits.
  QV_TRY(digits(s, 4, year));
  QV_TRY(literal(s, '-'));
  QV_TRY(digits(s, 2, month));
  if (month < 1 || month > 12) return Fail(std::string(kOutOfRange));
  QV_TRY(literal(s, '-'));
  QV_TRY(digits(s, 2, day));
  // A coarse check; the true length of the month is tested after the whole text is read, so
  // "2023-02-30T00:00:00Zx" reports trailing input, not a range error.
  if (day < 1 || day > 31) return Fail(std::string(kOutOfRange));

  if (s.empty()) return Fail(std::string(kTooShort));
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return Fail(std::string(kInvalid));
  s.remove_prefix(1);

  // Time: hour ":" minute ":" second, an optional fraction.
  QV_TRY(digits(s, 2, hour));
  if (hour > 23) return Fail(std::string(kOutOfRange));
  QV_TRY(literal(s, ':'));
  QV_TRY(digits(s, 2, minute));
  if (minute > 59) return Fail(std::string(kOutOfRange));
  QV_TRY(literal(s, ':'));
  QV_TRY(digits(s, 2, second));
  // Admits 60 for a leap second, in any minute of any day.
  if (second > 60) return Fail(std::string(kOutOfRange));
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (s.empty()) return Fail(std::string(kTooShort));
    if (s[0] < '0' || s[0] > '9') return Fail(std::string(kInvalid));
    // Nanoseconds are kept; digits beyond them are read and dropped.
    std::int64_t scale = 100'000'000;
    for (; !s.empty() && s[0] >= '0' && s[0] <= '9'; s.remove_prefix(1)) {
      nanos += (s[0] - '0') * scale;
      // Reaches 0 after the ninth digit, so later digits add nothing: the fraction is truncated,
      // not rounded.
      scale /= 10;
    }
  }
  trim_start(s);

  // Offset: "Z", "UTC" in any case, or a sign, two-digit hours, an optional
  // colon and two-digit minutes.
  std::int64_t offset = 0;
  // Setting bit 0x20 folds ASCII case; b must be a lower-case letter.
  auto ieq = [](char a, char b) { return (a | 0x20) == b; };
  if (s.size() >= 3 && ieq(s[0], 'u') && ieq(s[1], 't') && ieq(s[2], 'c')) {
    s.remove_prefix(3);
  } else if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    if (s.empty()) return Fail(std::string(kTooShort));
    if (s[0] != '+' && s[0] != '-') return Fail(std::string(kInvalid));
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    std::int64_t hours = 0, minutes = 0;
    QV_TRY(digits(s, 2, hours));
    if (!s.empty() && s[0] == ':') s.remove_prefix(1);
    QV_TRY(digits(s, 2, minutes));
    if (minutes > 59) return Fail(std::string(kOutOfRange));
    // "+05:30" and "+0530" both give 19800, which is subtracted below to reach UTC.
    offset = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
  }
  if (!s.empty()) return Fail(std::string(kTooLong));

  if (day > days_in_month(year, month)) return Fail(std::string(kOutOfRange));
  // The hours were not limited when read, so this is what refuses +24:00, while +23:59 passes.
  if (offset <= -86400 || offset >= 86400) return Fail(std::string(kOutOfRange));
  std::uint32_t leap = 0;
  // 23:59:60.5 becomes second 59 with 1'500'000'000 nanos, which sorts after 23:59:59.999 and
  // before the next midnight.
  if (second == 60) {
    second = 59;
    leap = 1'000'000'000;
  }
  DateTime out;
  out.seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                hour * 3600 + minute * 60 + second - offset;
  out.nanos = static_cast<std::uint32_t>(nanos) + leap;
  return out;
#undef QV_TRY
}

std::expected<DateTime, std::string> parse_http_date(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
  if (s.size() != 29) return Fail(std::string(s.size() < 29 ? kTooShort : kTooLong));
  if (s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':' ||
      s.substr(25) != " GMT")
    return Fail(std::string(kInvalid));
  const auto name_at = [](const auto& names, std::string_view name) -> std::int64_t {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return static_cast<std::int64_t>(k);
    return -1;
  };
  // Positions in the tables serve as numbers: weekdays count from Thursday as 0, and an unknown
  // month name gives -1 + 1 = 0.
  const std::int64_t weekday = name_at(kDays, s.substr(0, 3));
  const std::int64_t month = name_at(kMonths, s.substr(8, 3)) + 1;
  if (weekday < 0 || month < 1) return Fail(std::string(kInvalid));
  std::int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string_view part;
  // Start, length and target of each number. A part has its full length here, so a failure can
  // only be a character that is no digit.
  for (const auto& [from, count, out] : {std::tuple{5, 2, &day}, std::tuple{12, 4, &year}, std::tuple{17, 2, &hour},
                                         std::tuple{20, 2, &minute}, std::tuple{23, 2, &second}}) {
    part = s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    if (auto read = digits(part, static_cast<std::size_t>(count), *out); !read) return Fail(std::string(read.error()));
  }
  if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return Fail(std::string(kOutOfRange));
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday, the first name above.
  if (((days % 7) + 7) % 7 != weekday) return Fail(std::string(kInvalid));
  DateTime out;
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + std::min<std::int64_t>(second, 59);
  out.nanos = second == 60 ? 1'000'000'000 : 0;
  return out;
}

std::string format_rfc3339(const DateTime& v) {
  std::int64_t days = v.seconds / 86400;
  std::int64_t secs = v.seconds % 86400;
  // Division truncates towards zero, so negative times are moved to the day before: -1 becomes day
  // -1 at second 86399, or 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const auto hh = static_cast<unsigned>(secs / 3600);
  const auto mm = static_cast<unsigned>(secs / 60 % 60);
  unsigned ss = static_cast<unsigned>(secs % 60);
  std::uint32_t nanos = v.nanos;
  // Undoes the parsers' encoding. Offsets are whole minutes, so a parsed leap second is still at
  // :59 after conversion and becomes :60 here.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++ss;  // a leap second shows as :60
  }
  char buf[64];
  int n;
  // Other years get a sign, as in -0001; year 0000 with a positive offset can lead there, and
  // parse_rfc3339 does not read that form back.
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y), m, d, hh,
                      mm, ss);
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y), m, d, hh,
                      mm, ss);
  }
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Takes the shortest of the three widths that loses nothing: 500'000'000 gives .500, 120'000
    // gives .000120 and 1'500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

bool Codec<DateTime>::read(JsonReader& r, DateTime& v) {
  if (r.peek() != '"') return r.fail_invalid_type("an RFC 3339 formatted date and time string");
  // Taken before the string is consumed, so a malformed date is reported at its opening quote and
  // not after it.
  const char* at = r.pos();
  // A view into the reply: a time stamp without escapes costs no allocation.
  std::string scratch;
  std::string_view text;
  if (!r.read_string_view(text, scratch)) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return r.fail(std::move(parsed.error()), at);
  // Reached only when parsing succeeded; on failure v keeps its former value.
  v = *parsed;
  return true;
}

}  // namespace quarvell::records
