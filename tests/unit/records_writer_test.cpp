/*
 * Pins down the exact JSON text and date text of the records layer by comparing whole strings, so
 * a change of one space or one digit shows. Note and Store are made known to the record engine
 * through their RecordDef specialisations, and to_json and to_json_pretty then write them from
 * that field list. The entry helper instead drives a JsonWriter by hand, one key and value at a
 * time. The date tests parse a text and format the result again, so one comparison covers both
 * directions. Error texts are compared in full as well.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/error.h"
#include "records/date_time.h"
#include "records/admin_records.h"
#include "records/envelope.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "records/server_records.h"
#include "records/upload_slot.h"

namespace quarvell::records {
namespace {

struct Note {
  std::string text;
  // When empty this is written as null under its key; the key is not left out.
  std::optional<std::int64_t> cover;
  double ratio = 0;
};

struct Store {
  std::uint32_t version = 0;
  std::vector<std::string> files;
  std::vector<Note> notes;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before this and opened again after it.
template <>
struct RecordDef<Note> {
  static constexpr std::string_view name = "Note";
  static auto fields() {
    // The order in this tuple is the order of the keys in the output, so moving an entry changes
    // the expected texts below.
    return std::tuple{field("text", &Note::text), field("cover", &Note::cover), field("ratio", &Note::ratio)};
  }
};
template <>
struct RecordDef<Store> {
  static constexpr std::string_view name = "Store";
  static auto fields() {
    return std::tuple{field("version", &Store::version), field("files", &Store::files),
                      field("notes", &Store::notes)};
  }
};

namespace {

// append_f64 adds to the end of the string it is given, so each call starts with a fresh one.
std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

TEST(JsonWriterTest, FloatLayout) {
  // The rows sit on both sides of each change of layout. Going down, 0.00001 is still written out
  // while 0.000001 becomes 1e-6; going up, 9999999999999998.0 is written out while 1e16 is not.
  // Whole numbers in the plain layout keep a ".0", negative zero keeps its sign, and NaN and the
  // infinities become null because JSON has no number for them.
  const std::pair<double, std::string_view> cases[] = {
      {3.0, "3.0"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {12345678.5, "12345678.5"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {2.5e20, "2.5e20"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(f64_text(value), text);
  }
}

TEST(JsonWriterTest, FloatsReadBackExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int k = 0; k < 20000; ++k) {
    double v;
    const std::uint64_t bits = rng();
    // Random bits, rather than random values from a range, reach every exponent, very small and
    // very large numbers included.
    std::memcpy(&v, &bits, sizeof v);
    // These are written as null and could not come back as a number. About one draw in 2048 has
    // such an exponent, so some ten of the 20000 are skipped.
    if (!std::isfinite(v)) continue;
    const std::string text = f64_text(v);
    auto back = read_json<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bytes is stricter than ==, which would take 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
  }
}

TEST(JsonWriterTest, TextEscapes) {
  EXPECT_EQ(to_json(std::string("q\"b\\t\tn\nc\x01/\x7f\xc3\xa9\b\f\r")),
            "\"q\\\"b\\\\t\\tn\\nc\\u0001/\x7f\xc3\xa9\\b\\f\\r\"");
}

TEST(JsonWriterTest, CompactRecordsWriteEveryFieldInOrder) {
  // The version is the largest 32-bit unsigned value, which would come out negative if it were
  // written as signed. The NaN ratio has to turn into null inside a record too.
  Store s{4294967295u, {}, {{"a", std::nullopt, 2.0}, {"b", -5, std::nan("")}}};
  EXPECT_EQ(to_json(s),
            R"({"version":4294967295,"files":[],"notes":[{"text":"a","cover":null,"ratio":2.0},)"
            R"({"text":"b","cover":-5,"ratio":null}]})");
}

TEST(JsonWriterTest, PrettyFormIndentsByTwoAndKeepsEmptyBracketsOnTheKeyLine) {
  Store s{1, {"Content/A.uasset", "B"}, {}};
  EXPECT_EQ(to_json_pretty(s),
            "{\n"
            "  \"version\": 1,\n"
            "  \"files\": [\n"
            "    \"Content/A.uasset\",\n"
            "    \"B\"\n"
            "  ],\n"
            "  \"notes\": []\n"
            "}");
  // A list at the top level pushes everything one step in: "text" lies inside list, store, notes
  // and note, four levels, hence eight spaces.
  std::vector<Store> nested{{2, {"x"}, {{"n", 1, 0.5}}}};
  EXPECT_EQ(to_json_pretty(nested),
            "[\n"
            "  {\n"
            "    \"version\": 2,\n"
            "    \"files\": [\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"notes\": [\n"
            "      {\n"
            "        \"text\": \"n\",\n"
            "        \"cover\": 1,\n"
            "        \"ratio\": 0.5\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "]");
  EXPECT_EQ(to_json_pretty(JsonValue::object()), "{}");
}

// One object entry, its value written by the record engine's codec.
template <class T>
void entry(JsonWriter& w, std::string_view key, const T& value) {
  // The key has to come before its value. No comma or colon is written here; the separators come
  // from the writer.
  w.key(key);
  Codec<T>::write(w, value);
}

TEST(EntryWritersTest, EntriesAndNestedRecords) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  entry(w, "labels", std::vector<std::string>{"a", "b"});
  // T is deduced from the argument, so an empty optional needs its full type here; a bare nullopt
  // would select a codec for nullopt_t.
  entry(w, "matched_pattern", std::optional<std::string>());
  entry(w, "priority", std::int32_t{-3});
  entry(w, "parallel_uploads", std::uint32_t{4294967295u});
  entry(w, "created_by", std::optional<std::int64_t>());
  entry(w, "dedup_ratio", 1.0);
  entry(w, "check_failed", false);
  entry(w, "lock_stats", LockActivityReport{3, 1});
  entry(w, "assignees", std::vector<TaskUser>{{7, "ann"}});
  entry(w, "members", std::vector<GroupMemberInfo>{{1, "u", "e", "r", "2024"}});
  entry(w, "per_user", std::vector<UserActivityReport>{{"u", 2, 5}});
  entry(w, "slots", std::vector<UploadSlot>{{"f", "h", 10, true}});
  w.end_object();
  EXPECT_EQ(out,
            R"({"labels":["a","b"],"matched_pattern":null,"priority":-3,"parallel_uploads":4294967295,)"
            R"("created_by":null,"dedup_ratio":1.0,"check_failed":false,)"
            R"("lock_stats":{"total_locks_acquired":3,"current_active_locks":1},)"
            R"("assignees":[{"id":7,"username":"ann"}],)"
            R"("members":[{"user_id":1,"username":"u","email":"e","role":"r","added_at":"2024"}],)"
            R"("per_user":[{"username":"u","commits":2,"files_modified":5}],)"
            R"("slots":[{"file_name":"f","chunk_hash":"h","total_bytes":10,"active":true}]})");

  std::string pretty;
  // A second string and writer are used because the first string already holds the compact text.
  JsonWriter p(pretty, JsonStyle::Pretty);
  p.begin_object();
  entry(p, "version", std::uint32_t{1});
  entry(p, "name", std::string("Default"));
  entry(p, "files", std::vector<std::string>{});
  // 1709283907 seconds is 2024-03-01 09:05:07 UTC, and the 250 million nanoseconds are printed as
  // the three digits .250.
  entry(p, "started_at", DateTime{1709283907, 250'000'000});
  p.end_object();
  EXPECT_EQ(pretty,
            "{\n  \"version\": 1,\n  \"name\": \"Default\",\n  \"files\": [],\n"
            "  \"started_at\": \"2024-03-01T09:05:07.250Z\"\n}");
}

TEST(EnvelopeTest, PathsRequestBody) {
  // A request without paths still writes its key, with an empty list.
  EXPECT_EQ(to_json(PathsRequest{}), R"({"paths":[]})");
  EXPECT_EQ(to_json(PathsRequest{{"a/b.uasset", "c \"d\""}}), R"({"paths":["a/b.uasset","c \"d\""]})");
}

TEST(DateTimeTest, ReadsLenientFormsAndConvertsToUtc) {
  struct Case {
    std::string_view text;
    std::string_view written;  // or the error message
  };
  // Offsets are taken away to reach UTC: 11:05:07 +0200 gives 09:05:07, and 09:05:07 at -01:30
  // gives 10:35:07. One row crosses into the year before. Fraction digits after the ninth are
  // dropped, and a leap second, 23:59:60, survives the round trip. A text that stops early, one
  // with a wrong character and one with an impossible value each give a different message.
  const Case cases[] = {
      {"2024-03-01T09:05:07Z", "2024-03-01T09:05:07Z"},
      {"2024-03-01 11:05:07 +0200", "2024-03-01T09:05:07Z"},
      {"2024-03-01t09:05:07.250z", "2024-03-01T09:05:07.250Z"},
      {"2024-03-01T09:05:07.120UTC", "2024-03-01T09:05:07.120Z"},
      {"2024-03-01T09:05:07.123456utc", "2024-03-01T09:05:07.123456Z"},
      {"2024-03-01T09:05:07.123456789-01:30", "2024-03-01T10:35:07.123456789Z"},
      {"2024-03-01T09:05:07.1234567891Z", "2024-03-01T09:05:07.123456789Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2024-03-01X09:05:07Z", "input contains invalid characters"},
      {"2024-03-01T09:05:07", "premature end of input"},
      {"2024-03-01", "premature end of input"},
      {"2024-03-01T09:05:07Zjunk", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-03-01T24:00:00Z", "input is out of range"},
      {"2024-03-01T09:05:07+24:00", "input is out of range"},
      {"2024-03-01T09:05:07+01:60", "input is out of range"},
      {"", "premature end of input"},
      // White space only before the offset; RFC 3339 digit counts.
      {"2024-03-01T09:05:07 Z", "2024-03-01T09:05:07Z"},
      {"2024-03-01T11:05:07+0200", "2024-03-01T09:05:07Z"},
      {" 2024-03-01T09:05:07Z", "input contains invalid characters"},
      {"2024-03-01T 09:05:07Z", "input contains invalid characters"},
      {"2024-3-01T09:05:07Z", "input contains invalid characters"},
      {"+12024-03-01T09:05:07Z", "input contains invalid characters"},
      {"2024-03-01T09:05:07.Z", "input contains invalid characters"},
      {"2024-03-01T09:05:07+02", "premature end of input"},
      {"2024-03-01T09:05:07+02::00", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339(c.text);
    // These messages carry no position; the line and column are seen only when a date is read
    // through read_json, as tested further down.
    EXPECT_EQ(r ? format_rfc3339(*r) : r.error(), c.written);
  }
}

// A Date header is read in its one current form, exactly: a server's clock
// is told by it, and a text read loosely would move that clock.
TEST(DateTimeTest, HttpDatesAreReadInTheirFixedFormOnly) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The weekday has to agree with the date, and names match by exact case, so "nov" fails. The two
  // older HTTP layouts, with a full weekday name or with the year last, are refused too.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
      {"Thu, 29 Feb 2024 23:59:59 GMT", "2024-02-29T23:59:59Z"},
      {"Mon, 06 Nov 1994 08:49:37 GMT", "input contains invalid characters"},  // a Sunday
      {"Sun, 06 nov 1994 08:49:37 GMT", "input contains invalid characters"},
      {"Sun, 06 Nov 1994 08:49:37 UTC", "input contains invalid characters"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "trailing input"},
      {"Sun Nov  6 08:49:37 1994", "premature end of input"},
      {"Wed, 29 Feb 2023 00:00:00 GMT", "input is out of range"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", "input is out of range"},
      {"Sun, 06 Nov 1994 08:4x:37 GMT", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_http_date(c.text);
    EXPECT_EQ(r ? format_rfc3339(*r) : r.error(), c.written);
  }
}

TEST(DateTimeTest, FieldErrorsCarryThePosition) {
  auto not_text = read_json<DateTime>("12");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message,
            "invalid type: integer `12`, expected an RFC 3339 formatted date and time string at line 1 column 1");
  // Columns count from 1 and point at the opening quote of the bad string: the bracket is 1, the
  // first string takes 2 to 23, then comma and space, so the second starts at 26.
  auto bad = read_json<std::vector<DateTime>>(R"(["2024-03-01T09:05:07Z", "2024-02-30T00:00:00Z"])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "input is out of range at line 1 column 26");
  // 1000 nanoseconds is one microsecond, so six fraction digits are printed.
  EXPECT_EQ(format_rfc3339(DateTime{0, 1000}), "1970-01-01T00:00:00.000001Z");
  // Seconds below zero count back from 1970.
  EXPECT_EQ(format_rfc3339(DateTime{-1, 0}), "1969-12-31T23:59:59Z");
}

TEST(ErrorObject, KeysAscendAndAccountOnlyForReauth) {
  EXPECT_EQ(serialize_error(AppError::not_authenticated()),
            R"({"code":"NOT_AUTHENTICATED","error":"Not authenticated"})");
  EXPECT_EQ(serialize_error(file_error_text("tab\there \"q\" \x01")),
            R"({"code":"FILE_ERROR","error":"File error: tab\there \"q\" \u0001"})");
  // Only this error adds server_url and username. They follow code and error, which keeps the keys
  // in alphabetical order.
  EXPECT_EQ(serialize_error(AppError::account_reauth_required("https://a/", "ann")),
            R"({"code":"ACCOUNT_REAUTH_REQUIRED","error":"Account 'ann' on https://a/ must sign in again",)"
            R"("server_url":"https://a/","username":"ann"})");
}

}  // namespace
}  // namespace quarvell::records
