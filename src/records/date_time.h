// RFC 3339 date-times: read with the usual relaxations (separator "T", "t"
// or a blank; optional white space before the offset; the offset "Z", "z",
// "UTC" in any case, or +hh:mm / +hhmm) and converted to UTC; written in UTC
// with "Z" and a fraction of 3, 6 or 9 digits only when the sub-second part
// is not zero. Digit counts are those of RFC 3339 (a four-digit year, two
// digits for every other part), so nothing else passes for a date-time.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/record.h"

namespace quarvell::records {

struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted
  std::uint32_t nanos = 0;   // 1'000'000'000 and above only inside a leap second
  auto operator<=>(const DateTime&) const = default;
};

// The parser's messages: "input contains invalid characters", "premature
// end of input", "trailing input", "input is out of range". A text of this
// one fixed shape names every part exactly once, so the two other messages
// of date-time parsing ("no possible date and time matching input", "input
// is not enough for unique date and time") never arise.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
std::string format_rfc3339(const DateTime& value);

// An HTTP date in its one current form (RFC 9110 IMF-fixdate, as a `Date`
// header carries it): "Sun, 06 Nov 1994 08:49:37 GMT", matched exactly
// (names with their case, one blank between parts, the weekday the date's
// own). The two obsolete forms are not read: a text in them fails, as does
// any other.
std::expected<DateTime, std::string> parse_http_date(std::string_view text);

// Civil date helpers (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

template <>
struct Codec<DateTime> {
  static bool read(JsonReader& r, DateTime& v);
  static void write(JsonWriter& w, const DateTime& v) { w.string(format_rfc3339(v)); }
};

}  // namespace quarvell::records
