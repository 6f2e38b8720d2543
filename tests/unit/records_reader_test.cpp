/*
 * Checks that JSON texts read into typed records give the expected values or the exact error
 * message, down to line and column. Small record types come first, and their `RecordDef` and
 * `EnumDef` specialisations list the names that the read, copy and write templates work from. The
 * tests then go through the envelope readers, the record reader, reads from an already parsed
 * `JsonValue`, the text-to-text copy and call arguments. Many are tables pairing an input with its
 * message. The typed read is the reference for the copy, and the full parse is the reference for
 * the element counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "core/text.h"
#include "records/call_arguments.h"
#include "records/envelope.h"
#include "records/json_reader.h"
#include "records/json_value.h"
#include "records/record.h"

namespace quarvell::records {
namespace {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> email;
  std::string role;
};

// Nests one record in another, so errors and depth inside `user` are reached through an outer
// record.
struct Login {
  std::string token;
  User user;
  bool must_change_password = false;
};

// One member per number type the reader tells apart, so a range error can be provoked for each
// width separately.
struct Numbers {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  bool flag = false;
};

// `details` must be present but may be null, since null is itself a JSON value; `extra` may also
// be absent, and is then written back as null.
struct WithValue {
  std::string name;
  JsonValue details;
  std::optional<JsonValue> extra;
};

enum class Color { Red, Green, Blue };

struct Painted {
  Color color = Color::Red;
  std::vector<std::string> tags;
  std::map<std::string, std::int32_t> counts;
};

struct Single {
  std::uint64_t count = 0;
};

// Holds only two of the four fields its definition lists; the other two are read and checked but
// have nowhere to go.
struct Kept {
  std::string path;
  bool is_deleted = false;
};

}  // namespace

// The unnamed namespace is closed before the specialisations because C++ does not let a template
// be specialised inside a namespace nested in its own.
template <>
struct RecordDef<Kept> {
  static constexpr std::string_view name = "Kept";
  static auto fields() {
    // Unstored fields still take a position, so the array form is `[id, path, hash, is_deleted]`.
    // The type given to `unstored` decides the check: `id` is required and must be an i64, while
    // `hash` is optional and may be absent or null.
    return std::tuple{unstored<std::int64_t, Kept>("id"), field("path", &Kept::path),
                      unstored<std::optional<std::string>, Kept>("hash"), field("is_deleted", &Kept::is_deleted)};
  }
};

template <>
struct RecordDef<User> {
  // This name, not the C++ type's, is what error messages quote, as in `expected struct UserInfo`.
  static constexpr std::string_view name = "UserInfo";
  static auto fields() {
    // The order is part of the behaviour: it sets the positions in the array form, the order in
    // which members are written, and which missing field is reported first.
    return std::tuple{field("id", &User::id), field("username", &User::username), field("email", &User::email),
                      field("role", &User::role)};
  }
};
template <>
struct RecordDef<Login> {
  static constexpr std::string_view name = "LoginResponse";
  static auto fields() {
    // The third argument is the value taken when the field is absent. It also lets the array form
    // end before this field, while `token` and `user` remain required.
    return std::tuple{field("token", &Login::token), field("user", &Login::user),
                      field("must_change_password", &Login::must_change_password, false)};
  }
};
template <>
struct RecordDef<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static auto fields() {
    return std::tuple{field("i32", &Numbers::i32), field("i64", &Numbers::i64), field("u32", &Numbers::u32),
                      field("u64", &Numbers::u64), field("f64", &Numbers::f64), field("flag", &Numbers::flag)};
  }
};
template <>
struct RecordDef<WithValue> {
  static constexpr std::string_view name = "WithValue";
  static auto fields() {
    return std::tuple{field("name", &WithValue::name), field("details", &WithValue::details),
                      field("extra", &WithValue::extra)};
  }
};
template <>
struct EnumDef<Color> {
  static constexpr std::string_view name = "Color";
  // The message for an unknown variant lists the names in this order, so reordering the entries
  // changes the expected text in the enum test.
  static constexpr std::array variants{std::pair{std::string_view("red"), Color::Red},
                                       std::pair{std::string_view("green"), Color::Green},
                                       std::pair{std::string_view("blue"), Color::Blue}};
};
template <>
struct RecordDef<Painted> {
  static constexpr std::string_view name = "Painted";
  static auto fields() {
    return std::tuple{field("color", &Painted::color), field("tags", &Painted::tags),
                      field("counts", &Painted::counts)};
  }
};
template <>
struct RecordDef<Single> {
  static constexpr std::string_view name = "UnreadCount";
  // The array form test expects the plural for this record even though it has a single field:
  // `with 1 elements`.
  static constexpr bool plural_elements = true;
  static auto fields() { return std::tuple{field("count", &Single::count)}; }
};

namespace {

// Turns both outcomes into one string, so a table can hold successes and failures side by side.
// The value read is dropped; tests that care about it call `read_json` themselves.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<ok>") : r.error().message;
}

constexpr std::string_view kUser = R"({"id":7,"username":"ann","email":null,"role":"admin"})";

// The result has two layers: the outer one says whether the body could be read, the inner one
// whether it carried data. A null or absent `data` is a successful read with an empty inner layer.
TEST(EnvelopeTest, DataPresentNullOrAbsent) {
  auto present = read_api_data<User>(std::string(R"({"success":true,"data":)") + std::string(kUser) + "}");
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((*present)->username, "ann");
  EXPECT_FALSE((*present)->email.has_value());

  for (std::string_view body : {R"({"success":true})", R"({"success":true,"data":null})"}) {
    auto none = read_api_data<User>(body);
    ASSERT_TRUE(none.has_value()) << body;
    EXPECT_FALSE(none->has_value()) << body;
  }
  // The value of success is never looked at.
  auto refused = read_api_data<User>(std::string(R"({"success":false,"data":)") + std::string(kUser) + "}");
  ASSERT_TRUE(refused.has_value() && refused->has_value());

  // The list reader has no inner layer: null data comes back as an empty list, so a caller cannot
  // tell it from `[]`.
  auto list = read_api_data_list<User>(R"({"success":true,"data":null})");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(EnvelopeTest, MalformedEnvelopes) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Columns count from 1 and restart on each line. A wrong type points at the first byte of the
  // value (column 12 for `"yes"`), a duplicate at the opening quote of the second key, and a
  // missing field at the closing brace. Empty input has no byte to point at and gives column 0.
  const Case cases[] = {
      {R"({"data":null})", "missing field `success` at line 1 column 13"},
      {R"({"success":"yes","data":null})", R"(invalid type: string "yes", expected a boolean at line 1 column 12)"},
      {R"({"success":true,"success":true})", "duplicate field `success` at line 1 column 17"},
      {R"([true])", "invalid length 1, expected struct ApiDataResponse with 2 elements at line 1 column 6"},
      {R"([true,null,1])", "trailing characters at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"success":true} x)", "trailing characters at line 1 column 18"},
      {"{\n  \"success\": true,\n  \"data\": 5\n}",
       "invalid type: integer `5`, expected struct UserInfo at line 3 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_api_data<User>(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // The envelope and the record inside it may both be arrays, with values matched to fields by
  // position: `true` is `success`, and the inner array is `data`.
  auto array_form = read_api_data<User>(R"([true,[1,"bob",null,"user"]])");
  ASSERT_TRUE(array_form.has_value() && array_form->has_value());
  EXPECT_EQ((*array_form)->username, "bob");
}

// Even an empty object counts as data here: the error points at its opening brace, column 24. As
// in the other readers, `success` must be a boolean but may be false.
TEST(EnvelopeTest, EmptyDataAcceptsOnlyNullOrAbsent) {
  EXPECT_TRUE(read_api_data_empty(R"({"success":true})").has_value());
  EXPECT_TRUE(read_api_data_empty(R"({"success":false,"data":null})").has_value());
  auto r = read_api_data_empty(R"({"success":true,"data":{}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: map, expected unit at line 1 column 24");
}

TEST(RecordReaderTest, IntegersAreTypedByWidth) {
  struct Case {
    std::string_view text;
    std::string_view error;  // "<ok>" when it reads
  };
  // This prefix is 45 bytes and `"i32":` adds 6, so the tested value starts at column 52 in the
  // whole table. A change to the prefix moves each expected column.
  const std::string base = R"({"i64":0,"u32":0,"u64":0,"f64":0,"flag":true,)";
  // A wrong type or range is reported at the start of the number, but broken number syntax at the
  // byte that breaks it: for `01` that is the `1`, column 53. A fraction or exponent makes a
  // number floating point even when its value is whole, so `1.0` and `1e3` are refused for an i32.
  const Case cases[] = {
      {R"("i32":-2147483648})", "<ok>"},
      {R"("i32":2147483647})", "<ok>"},
      {R"("i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 52"},
      {R"("i32":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 52"},
      {R"("i32":1e3})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 52"},
      {R"("i32":"5"})", R"(invalid type: string "5", expected i32 at line 1 column 52)"},
      {R"("i32":null})", "invalid type: null, expected i32 at line 1 column 52"},
      {R"("i32":true})", "invalid type: boolean `true`, expected i32 at line 1 column 52"},
      {R"("i32":[1]})", "invalid type: sequence, expected i32 at line 1 column 52"},
      {R"("i32":01})", "invalid number at line 1 column 53"},
      {R"("i32":-})", "invalid number at line 1 column 53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Numbers>(base + std::string(c.text)), c.error);
  }
  // Two kinds of overflow differ in their message. 9223372036854775808 still fits 64 unsigned
  // bits, so it stays an integer and is an invalid value for i64. 18446744073709551616 is one past
  // the largest u64, so it has already become a floating point number and is an invalid type. The
  // reverse is allowed: the integer `3` reads into the f64 field.
  const Case ranges[] = {
      {R"({"i32":0,"i64":-9223372036854775808,"u32":4294967295,"u64":18446744073709551615,"f64":3,"flag":false})",
       "<ok>"},
      {R"({"i32":0,"i64":9223372036854775808,"u32":0,"u64":0,"f64":0,"flag":false})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 16"},
      {R"({"i32":0,"i64":0,"u32":-1,"u64":0,"f64":0,"flag":false})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"i32":0,"i64":0,"u32":4294967296,"u64":0,"f64":0,"flag":false})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"i32":0,"i64":0,"u32":0,"u64":18446744073709551616,"f64":0,"flag":false})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"},
      {R"({"i32":0,"i64":0,"u32":0,"u64":0,"f64":"x","flag":false})",
       R"(invalid type: string "x", expected f64 at line 1 column 40)"},
      {R"({"i32":0,"i64":0,"u32":0,"u64":0,"f64":0,"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"i32":0,"i64":0,"u32":0,"u64":0,"f64":1e400,"flag":true})", "number out of range at line 1 column 40"},
  };
  for (const Case& c : ranges) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Numbers>(c.text), c.error);
  }
  // Too small for a float reads as zero however it is written; too large fails.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(read_json<double>(tiny).value(), 0.0);
  // The sign of the result is not checked here, because negative zero compares equal to `0.0`.
  EXPECT_EQ(read_json<double>("-1e-400").value(), 0.0);
  EXPECT_EQ(read_json<double>("1" + std::string(400, '0')).error().message, "number out of range at line 1 column 1");
  // The exponent alone does not decide: this is 1e397 once the leading zeros are counted, still
  // far above the largest double of about 1.8e308.
  EXPECT_EQ(read_json<double>("0.001e400").error().message, "number out of range at line 1 column 1");
  // `error_of` throws the value away, so the extreme values are read once more here to show that
  // they arrive unchanged in the members.
  auto wide = read_json<Numbers>(
      R"({"i32":-1,"i64":-9223372036854775808,"u32":4294967295,"u64":18446744073709551615,"f64":-4,"flag":true})");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->i64, INT64_MIN);
  EXPECT_EQ(wide->u64, UINT64_MAX);
  EXPECT_EQ(wide->f64, -4.0);
}

TEST(RecordReaderTest, ObjectFormKeysMissingDuplicateAndUnknown) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Syntax errors point at the byte where the grammar fails, not at the start of the value: in
  // `"zz":nul,` that is the comma at column 10, where the second `l` was due. When the text simply
  // ends, the column is that of its last byte. Being seen is tracked apart from holding a value,
  // which is why a null `email` followed by another one is a duplicate.
  const Case cases[] = {
      // Keys in any order, unknown keys of any shape skipped, repeated unknown keys fine.
      {R"({"role":"r","zz":{"a":[1,{"b":null}]},"zz":1,"username":"u","id":1})", "<ok>"},
      {R"({"succ\u0065ss":1,"id":1,"username":"u","role":"r"})", "<ok>"},
      // The first missing field in declaration order is named, at the closing brace.
      {R"({"email":"e"})", "missing field `id` at line 1 column 13"},
      {R"({"id":1,"email":"e"})", "missing field `username` at line 1 column 20"},
      // An optional field given null counts as seen.
      {R"({"id":1,"username":"u","role":"r","email":null,"email":"x"})",
       "duplicate field `email` at line 1 column 48"},
      {R"({"id":1,"username":null,"role":"r"})", "invalid type: null, expected a string at line 1 column 20"},
      // Skipped values are validated.
      {R"({"zz":nul,"id":1,"username":"u","role":"r"})", "expected ident at line 1 column 10"},
      {R"({"zz":[1,2},"id":1,"username":"u","role":"r"})", "expected `,` or `]` at line 1 column 11"},
      {R"({"zz":"\q","id":1,"username":"u","role":"r"})", "invalid escape at line 1 column 9"},
      {R"({"zz":[1 2],"id":1,"username":"u","role":"r"})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":{"a" 1},"id":1,"username":"u","role":"r"})", "expected `:` at line 1 column 12"},
      {R"({"zz":[1,],"id":1,"username":"u","role":"r"})", "trailing comma at line 1 column 10"},
      {R"({"id":1,"username":"u","role":"r",})", "trailing comma at line 1 column 35"},
      {R"({"id":1,"username":"u","role":"r")", "EOF while parsing an object at line 1 column 33"},
      {R"({"id":1,"username":"u","role":"r",7:1})", "key must be a string at line 1 column 35"},
      {R"({"zz":[1,)", "EOF while parsing a list at line 1 column 9"},
      {R"({"zz":[1)", "EOF while parsing a list at line 1 column 8"},
      {"\"text\"", R"(invalid type: string "text", expected struct UserInfo at line 1 column 1)"},
      {"{\"id\":1,\"username\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {"{\"id\":1,\"username\":\"\xff\"}", "invalid unicode code point at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<User>(c.text), c.error);
  }
}

TEST(RecordReaderTest, ArrayFormNeedsEveryValueButDefaults) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Being optional does not let a field be left out of an array. In `[1,"u","r"]` the `"r"` lands
  // in the place of `email` and nothing is left for `role`, hence length 3 of 4. Only a field with
  // a default may be cut off, and the message still counts it: `["t"]` is told to have 3 elements.
  const Case cases[] = {
      {R"(["t",[1,"u",null,"r"]])", "<ok>"},  // the defaulted field may be cut off
      {R"(["t",[1,"u",null,"r"],true])", "<ok>"},
      {R"(["t",[1,"u","r"]])", "invalid length 3, expected struct UserInfo with 4 elements at line 1 column 16"},
      {R"(["t"])", "invalid length 1, expected struct LoginResponse with 3 elements at line 1 column 5"},
      {R"(["t",[1,"u",null,"r"],true,1])", "trailing characters at line 1 column 28"},
      {R"([])", "invalid length 0, expected struct LoginResponse with 3 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Login>(c.text), c.error);
  }
  EXPECT_EQ(error_of<Single>("[]"), "invalid length 0, expected struct UnreadCount with 1 elements at line 1 column 2");
  // The object form takes the same default when the key is absent, and the optional `email` may be
  // missing too.
  auto login = read_json<Login>(R"({"token":"t","user":{"id":1,"username":"u","role":"r"}})");
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->must_change_password);
}

TEST(RecordReaderTest, ArgumentModeHasNoPositionsAndCountsLongArrays) {
  // The length of a parsed array is known at once, so the message gives the full 5. The text
  // reader instead stops at the first surplus value and reports trailing characters there.
  JsonValue arg = JsonValue::array({"t", JsonValue::array({1, "u", nullptr, "r"}), true, 1, 2});
  auto r = read_argument<Login>(arg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid length 5, expected fewer elements in array");

  // The same first-missing-field rule holds as for text, but a `JsonValue` keeps no trace of where
  // it was written, so the message ends without a line and column.
  auto missing = read_argument<User>(JsonValue{{"id", 1}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `username`");

  auto ok = read_argument<User>(JsonValue{{"id", 3}, {"username", "u"}, {"role", "r"}, {"email", "e@x"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->email, "e@x");
}

TEST(RecordReaderTest, DepthLimitIs127Levels) {
  auto nested = [](int levels) { return std::string(static_cast<std::size_t>(levels), '[') +
                                        std::string(static_cast<std::size_t>(levels), ']'); };
  // The record's own braces are the first level.
  const std::string ok = R"({"name":"n","details":)" + nested(126) + "}";
  EXPECT_EQ(error_of<WithValue>(ok), "<ok>");
  // The prefix is 22 bytes, so the 127th bracket is at column 149. With the record's brace it
  // opens level 128, and the error is raised on that bracket, before anything deeper is read.
  const std::string deep_value = R"({"name":"n","details":)" + nested(127) + "}";
  EXPECT_EQ(error_of<WithValue>(deep_value), "recursion limit exceeded at line 1 column 149");
  // Skipping an unknown member counts levels too: the prefix is 6 bytes, and the bracket at column
  // 133 is again the 128th level.
  const std::string deep_skipped = R"({"zz":)" + nested(127) + R"(,"name":"n","details":1})";
  EXPECT_EQ(error_of<WithValue>(deep_skipped), "recursion limit exceeded at line 1 column 133");
  // With no record around it, a bare value has the whole limit to itself: 127 levels pass and 128
  // fail.
  EXPECT_EQ(read_json_value_body(nested(127)).has_value(), true);
  EXPECT_FALSE(read_json_value_body(nested(128)).has_value());
}

TEST(JsonValueTest, SortedKeysLaterDuplicateWinsNumbersKeepTheirKind) {
  // Covers in one text what reading and writing back does to a JSON value: keys come out sorted,
  // the second `a` replaces the first, `1E2` stays floating point and is written `100.0`, and the
  // largest u64 stays an exact integer.
  auto r = read_json<WithValue>(R"({"name":"n","details":{"b":1,"a":2,"a":[3.5,-4,1E2,0.1,18446744073709551615]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_json(*r),
            R"({"name":"n","details":{"a":[3.5,-4,100.0,0.1,18446744073709551615],"b":1},"extra":null})");
  auto null_value = read_json<WithValue>(R"({"name":"n","details":null})");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_EQ(to_json(*null_value), R"({"name":"n","details":null,"extra":null})");
  // A null `details` was accepted just above, but an absent one is an error: a plain `JsonValue`
  // field is not optional.
  EXPECT_EQ(error_of<WithValue>(R"({"name":"n"})"), "missing field `details` at line 1 column 12");

  // White space is allowed on both sides of the value; anything else after it is trailing
  // characters. For blank input the column counts the spaces passed, here 2.
  auto body = read_json_value_body(" {\"z\":1,\"a\":true} \n");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json_value_text(*body), R"({"a":true,"z":1})");
  EXPECT_EQ(read_json_value_body("1 2").error().message, "trailing characters at line 1 column 3");
  EXPECT_EQ(read_json_value_body("  ").error().message, "EOF while parsing a value at line 1 column 2");
}

TEST(RecordReaderTest, EnumsListsAndMaps) {
  // A repeated key in a map is not an error, unlike a repeated record field: the later `x`
  // replaces the earlier one and 2 is kept.
  auto ok = read_json<Painted>(R"({"color":"green","tags":["a","b"],"counts":{"x":1,"x":2}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->color, Color::Green);
  EXPECT_EQ(ok->counts.at("x"), 2);
  EXPECT_EQ(to_json(*ok), R"({"color":"green","tags":["a","b"],"counts":{"x":2}})");
  EXPECT_EQ(error_of<Painted>(R"({"color":"pink","tags":[],"counts":{}})"),
            "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 10");
  EXPECT_EQ(error_of<Painted>(R"({"color":"red","tags":{},"counts":{}})"),
            "invalid type: map, expected a sequence at line 1 column 23");
}

// A hostile text in the wrong place is quoted by its first bytes only: the
// message keeps its form and stays short however long the text is.
TEST(RecordReaderTest, AHugeTextIsQuotedShortInTheMessage) {
  const std::string huge(100'000, 'r');
  // The expected quote is cut after `kQuotedInputBytes` bytes and closed with an ellipsis. The
  // filler is a one-byte character, so counting bytes and counting characters come to the same
  // here.
  const std::string quoted = std::string(kQuotedInputBytes, 'r') + "\u2026";
  EXPECT_EQ(error_of<std::int64_t>("\"" + huge + "\""),
            "invalid type: string \"" + quoted + "\", expected i64 at line 1 column 1");
  // The message for an unknown variant shortens its quote in the same way as the one for a wrong
  // type.
  EXPECT_EQ(error_of<Painted>(R"({"color":")" + huge + R"(","tags":[],"counts":{}})"),
            "unknown variant `" + quoted + "`, expected one of `red`, `green`, `blue` at line 1 column 10");
  // A text below the limit is quoted whole, with no ellipsis.
  EXPECT_EQ(error_of<std::int64_t>(R"("short")"), R"(invalid type: string "short", expected i64 at line 1 column 1)");
}

TEST(RecordReaderTest, UnstoredFieldsAreStillChecked) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A field without storage follows the same rules as a stored one: missing, wrong type, duplicate
  // and array length are all reported. Only the optional `hash` may be left out, and in the array
  // form its place must still be filled, so `[1,"p",null]` is read as lacking the fourth value.
  const Case cases[] = {
      {R"({"id":1,"path":"p","hash":null,"is_deleted":false})", "<ok>"},
      {R"({"id":1,"path":"p","is_deleted":false})", "<ok>"},
      {R"([1,"p","h",true])", "<ok>"},
      {R"({"path":"p","is_deleted":false})", "missing field `id` at line 1 column 31"},
      {R"({"id":1.5,"path":"p","is_deleted":false})", "invalid type: floating point `1.5`, expected i64 at line 1 column 7"},
      {R"({"id":1,"path":"p","hash":7,"is_deleted":false})", "invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"({"id":1,"id":2,"path":"p","is_deleted":false})", "duplicate field `id` at line 1 column 9"},
      {R"([1,"p",null])", "invalid length 3, expected struct Kept with 4 elements at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Kept>(c.text), c.error);
  }
  auto kept = read_json<Kept>(R"({"id":1,"path":"a/b","hash":"h","is_deleted":true})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->path, "a/b");
  EXPECT_TRUE(kept->is_deleted);
}

TEST(RecordReaderTest, StringEscapesDecode) {
  auto r = read_json<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Half a pair is an error either way round. After a high surrogate the reader needs a second
  // escape and points at the quote found instead, column 8; a low surrogate on its own is refused
  // at its last digit, column 7.
  EXPECT_EQ(error_of<std::string>(R"("\ud83d")"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(error_of<std::string>(R"("\ude00")"), "lone trailing surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(error_of<std::string>(R"("abc)"), "EOF while parsing a string at line 1 column 4");
}

TEST(RecordReaderTest, LargeListsReadEveryElement) {
  std::string text = "[";
  for (int k = 0; k < 5000; ++k) {
    if (k) text += ",";
    // The user name holds an escaped quote followed by brackets, a comma and a brace, so a count
    // of elements that lost track of where strings end would go wrong in each of the 5000 records.
    text += R"({"id":)" + std::to_string(k) + R"(,"username":"u\"[,]{","role":"r"})";
  }
  text += "]";
  auto r = read_json<std::vector<User>>(text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 5000u);
  EXPECT_EQ(r->back().id, 4999);
  EXPECT_EQ(r->back().username, "u\"[,]{");
}

// The count that sizes a list before it is read scans whole blocks of bytes
// at once: strings holding quotes, backslashes, brackets and commas must be
// told apart wherever the block edges fall.
TEST(RecordReaderTest, ElementCountMatchesTheListWhereverStringsAndBlockEdgesFall) {
  // Each piece is a single element, whatever commas and brackets it holds. The backslash runs
  // matter most: in `"\\"` the second backslash is itself escaped, so the quote after it closes
  // the string, while in `\"` the quote is part of the text.
  const std::string pieces[] = {
      R"("plain")",          R"("a,b[c]{d}")",      R"("q\"[,\"")",     R"("\\")",          R"("\\\"],")",
      R"({"k":[1,2,{"x":","}],"m":"}"})",            R"([[],[1,[2,3]],"]"])",                  "12",
      "-0.5e3",              "true",                "null",             R"("\u005d,")",     R"("\\\\")",
      R"({"a\"":"b\\","c":[]})",
  };
  // An xorshift generator with a fixed start, so a failure in a given build comes back on the next
  // run. The state must not be zero, because shifts and exclusive-ors would then keep it at zero.
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 400; ++round) {
    // Between 0 and 69 leading spaces shift what follows, so the same piece falls at different
    // offsets from round to round.
    std::string text = "[" + std::string(next() % 70, ' ');
    // Zero is among the possible counts, which gives an empty list with only white space inside.
    const std::size_t elements = next() % 40;
    for (std::size_t k = 0; k < elements; ++k) {
      if (k) text += std::string(next() % 3, ' ') + ",";
      text += std::string(next() % 5, '\n') + pieces[next() % std::size(pieces)];
    }
    text += std::string(next() % 3, ' ') + "]";
    // The full parse supplies the true count. It must succeed, since a text that is not valid JSON
    // would make the comparison meaningless.
    const auto whole = read_json_value_body(text);
    ASSERT_TRUE(whole.has_value()) << text;
    // The count is asked of a fresh reader standing at the start of the text, before anything has
    // been read from it.
    EXPECT_EQ(JsonReader(text).count_array_elements(), whole->size()) << text;
  }
  for (const char* empty : {"[]", "[ ]", "[\n\t]"}) EXPECT_EQ(JsonReader(empty).count_array_elements(), 0u);
}

// The data written back after the typed read, or none (an error, no data).
template <class T>
std::optional<std::string> typed_data(std::string_view body) {
  // A failed read and a read without data both come out as none, while an empty list is data and
  // gives `[]`.
  auto data = read_api_data<T>(body);
  if (!data || !*data) return std::nullopt;
  return to_json(**data);
}

// A copy, when it gives a text, gives the typed read's text.
template <class T>
void expect_copy_agrees(std::string_view body) {
  const auto typed = typed_data<T>(body);
  if (const auto copied = copy_api_data<T>(body)) {
    EXPECT_EQ(copied, typed) << body;
  }
}

TEST(RecordCopyTest, WritesTheRecordsTheTypedReadWouldWrite) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> copied;  // none: left to the typed read
  };
  // Copied members follow the order of the definition, not of the body: `token` comes last in the
  // first text but is written first. As in the typed read, a false `success` does not hold the
  // data back.
  const Case cases[] = {
      // Members in any order, white space, unknown members (nested ones too)
      // dropped; the absent defaulted field takes its default.
      {R"( { "data" : { "extra": {"a":[1,{"b":null}]}, "user": {"role":"r","email":"e@x","username":"ann","id":7,)"
       R"( "x":[]}, "token":"t" }, "note": "n", "success": false } )",
       R"({"token":"t","user":{"id":7,"username":"ann","email":"e@x","role":"r"},"must_change_password":false})"},
      // An absent optional is written as null; escapes as the writer writes them.
      {R"({"success":true,"data":{"must_change_password":true,"token":"a\/b\u00e9\ud83d\ude00\n\"",)"
       R"("user":{"id":-3,"username":"\u0041","role":""}}})",
       "{\"token\":\"a/b\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\",\"user\":{\"id\":-3,\"username\":\"A\",\"email\":null,"
       "\"role\":\"\"},\"must_change_password\":true}"},
      // No data: the typed read tells "none" from "empty".
      {R"({"success":true,"data":null})", std::nullopt},
      {R"({"success":true})", std::nullopt},
      // The array form of a record is read the typed way.
      {R"({"success":true,"data":["t",[1,"u",null,"r"]]})", std::nullopt},
      // Errors are the typed read's to tell.
      {R"({"data":{"token":"t","user":{"id":1,"username":"u","role":"r"}}})", std::nullopt},
      {R"({"success":true,"success":true,"data":{"token":"t","user":{"id":1,"username":"u","role":"r"}}})",
       std::nullopt},
      {R"({"success":true,"data":{"token":"t","token":"t","user":{"id":1,"username":"u","role":"r"}}})",
       std::nullopt},
      {R"({"success":true,"data":{"token":"t","user":{"id":1,"role":"r"}}})", std::nullopt},
      {R"({"success":true,"data":{"token":"t","user":{"id":"1","username":"u","role":"r"}}})", std::nullopt},
      {R"({"success":true,"data":{"token":"t","user":{"id":1,"username":"u","role":"r"},"x":[}})", std::nullopt},
      {R"({"success":true,"data":{"token":"t","user":{"id":1,"username":"u","role":"r"}}} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto copied = copy_api_data<Login>(c.body);
    // Where no copy is expected, the typed read is not consulted, since it may well succeed: it
    // accepts the array form that the copy declines.
    if (!c.copied) {
      EXPECT_EQ(copied, std::nullopt);
      continue;
    }
    EXPECT_EQ(copied, std::optional<std::string>(*c.copied));
    // Comparing with the typed read as well as with the literal shows that both routes to the text
    // agree, not just that the copy matches what was written down here.
    EXPECT_EQ(copied, typed_data<Login>(c.body));
  }
}

// Fields of other kinds, in lists: unstored fields write null, values
// without a copy of their own (JSON values, enumerations, maps, numbers) are
// written as their typed read gives them.
TEST(RecordCopyTest, ListsOfEveryFieldKind) {
  struct Case {
    std::string_view body;
    std::string_view copied;
    // Each row reads a different record type, which is a template argument, so the row carries
    // pointers to the matching instantiations of both functions.
    std::optional<std::string> (*copy)(std::string_view);
    std::optional<std::string> (*typed)(std::string_view);
  };
  // Numbers are rewritten rather than copied byte for byte: `1.50` becomes `1.5`, `-0` becomes `0`
  // and `1e2` becomes `100.0`. The i64 value -9007199254740993 is one step beyond what a double
  // holds exactly, so a detour through floating point would change its last digit. Unstored fields
  // give null even when the body had a value, as with `"hash":"h"`.
  const Case cases[] = {
      {R"({"success":true,"data":[{"is_deleted":true,"hash":"h","path":"a\\b","id":1},{"path":"p","id":2,"is_deleted":false}]})",
       R"([{"id":null,"path":"a\\b","hash":null,"is_deleted":true},{"id":null,"path":"p","hash":null,"is_deleted":false}])",
       &copy_api_data<std::vector<Kept>>, &typed_data<std::vector<Kept>>},
      {R"({"success":true,"data":[{"extra":null,"details":{"z":1.50,"a":[true,-0,1e2]},"name":"n"},{"name":"m","details":null}]})",
       R"([{"name":"n","details":{"a":[true,0,100.0],"z":1.5},"extra":null},{"name":"m","details":null,"extra":null}])",
       &copy_api_data<std::vector<WithValue>>, &typed_data<std::vector<WithValue>>},
      {R"({"success":true,"data":[{"counts":{"b":2,"a":1,"b":3},"tags":["x"],"color":"blue"}]})",
       R"([{"color":"blue","tags":["x"],"counts":{"a":1,"b":3}}])", &copy_api_data<std::vector<Painted>>,
       &typed_data<std::vector<Painted>>},
      {R"({"success":true,"data":[{"flag":true,"i32":-1,"i64":-9007199254740993,"u32":4294967295,"u64":18446744073709551615,"f64":0.1}]})",
       R"([{"i32":-1,"i64":-9007199254740993,"u32":4294967295,"u64":18446744073709551615,"f64":0.1,"flag":true}])",
       &copy_api_data<std::vector<Numbers>>, &typed_data<std::vector<Numbers>>},
      {R"({"success":true,"data":[]})", "[]", &copy_api_data<std::vector<User>>, &typed_data<std::vector<User>>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto copied = c.copy(c.body);
    EXPECT_EQ(copied, std::optional<std::string>(c.copied));
    EXPECT_EQ(copied, c.typed(c.body));
  }
}

// Random bytes, and every prefix of valid texts, must give a clean error
// (or a value), never a crash or a sanitizer report; a copy that gives a
// text gives the typed read's.
TEST(RecordReaderTest, RandomAndTruncatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"success":true,"data":{"token":"t","user":{"id":1,"username":"\u00e9","email":null,"role":"r"}}})",
      R"([true,["t",[1,"u",null,"r"],false]])",
      R"({"name":"n","details":{"a":[1.5e-3,-0,true,null,{"b":"\ud83d\ude00"}]},"extra":[[[]]]})",
  };
  for (const std::string& s : seeds) {
    // The bound is inclusive, so both the empty text and the complete seed are among the prefixes.
    for (std::size_t n = 0; n <= s.size(); ++n) {
      const std::string_view prefix(s.data(), n);
      expect_copy_agrees<Login>(prefix);
      expect_copy_agrees<std::vector<WithValue>>(prefix);
      (void)read_json<WithValue>(prefix);
      (void)read_json_value_body(prefix);
    }
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Mixes the punctuation of JSON, digits, the letters of its literals, white space, the bytes of
  // a two-byte character, a byte that is never valid in UTF-8 and a control character, so random
  // texts get past the first byte often enough to reach deeper branches.
  const std::string alphabet = "{}[]:,\"\\0123456789-+.eEtruefalsnl \n\xc3\xa9\xff\x01u";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = next() % 64;
    // The 3 is the number of entries in `seeds`; a seed added there is mutated only if this number
    // grows with it.
    const std::string& seed = seeds[next() % 3];
    if (next() % 2) {
      // Mutate a valid text.
      text = seed;
      // Overwrites up to three bytes and leaves the length as it was, so much of the structure
      // survives and the damage can fall deep inside the text. The modulo needs a text that is not
      // empty, which the seeds are.
      for (int k = 0; k < 3; ++k) text[next() % text.size()] = alphabet[next() % alphabet.size()];
    } else {
      // A length of zero is possible and leaves the text empty.
      for (std::size_t k = 0; k < len; ++k) text.push_back(alphabet[next() % alphabet.size()]);
    }
    expect_copy_agrees<Login>(text);
    (void)read_json<WithValue>(text);
    (void)read_json_value_body(text);
    (void)read_json<std::vector<User>>(text);
  }
}

#ifdef __SANITIZE_ADDRESS__
}  // namespace
}  // namespace quarvell::records
// The sanitizer's own (its header does not come with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace quarvell::records {
namespace {
// Allocations made while `counting` is set, seen through the sanitizer's
// hook (the tests run in its build; a plain build skips what needs them).
std::atomic<bool> counting{false};
// Counts calls, not bytes. It is atomic because the hook runs in whichever thread allocates.
std::atomic<std::size_t> allocations{0};
// Runs inside the allocation itself, so it must not allocate: that would call the hook again.
// Touching two atomics does not.
void count_allocation(const volatile void*, std::size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
// Hooks are installed as a pair, and only allocations are of interest here.
void ignore_free(const volatile void*) {}
#endif

// The arguments of a call that cannot be read cost no value built, however
// deep: a page call cut at every length of a deeply nested argument (the
// fuzz replay) then costs a scan of its bytes each, not a tree of up to
// the nesting limit's levels made and torn down each. Readable ones give
// their value, and the errors are the reader's.
TEST(CallArgumentsTest, TextThatCannotBeReadIsRefusedWithoutBuildingAValue) {
  // Both texts open 2000 levels and are never closed. The limit must stop the scan long before the
  // missing end is noticed, so the expected error is the recursion limit and not an early end of
  // text.
  std::string deep_objects = "{\"options\":";
  std::string deep_arrays = "{\"payload\":";
  for (int k = 0; k < 2000; ++k) {
    deep_objects += "{\"a\":";
    deep_arrays += "[";
  }
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The outer brace is level 1, so the 127th nested opening is the one refused: column 11 + 126 *
  // 5 + 1 = 642 for the objects, which take 5 bytes each, and 11 + 127 = 138 for the arrays. The
  // first 600 bytes of the object text open only 119 levels, so there the end of the text is what
  // fails.
  const std::vector<Case> cases = {
      {"objects past the limit", deep_objects + "1", "recursion limit exceeded at line 1 column 642"},
      {"arrays past the limit", deep_arrays + "1", "recursion limit exceeded at line 1 column 138"},
      {"cut short within the limit", deep_objects.substr(0, 600), "EOF while parsing an object at line 1 column 600"},
      {"cut short in a string", R"({"a":[1,{"b":"x)", "EOF while parsing a string at line 1 column 15"},
      {"a bad value at the end", R"({"a":[1,{"b":[true,nul]}]})", "expected ident at line 1 column 23"},
  };
#ifdef __SANITIZE_ADDRESS__
  // Being static, the hooks are installed once per process, even if the test is repeated; a result
  // of zero would mean they were not accepted and the counts below would prove nothing.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
  ASSERT_TRUE(hooked);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
    // The counter is cleared before the flag goes up, and the flag covers just the one call, so
    // allocations by the test framework and by the trace message stay out of the count.
    allocations = 0;
    counting = true;
#endif
    auto read = read_call_arguments("cmd", c.text);
#ifdef __SANITIZE_ADDRESS__
    counting = false;
    // The error's text only.
    EXPECT_LE(allocations.load(), 8u);
#endif
    ASSERT_FALSE(read.has_value());
    // The error is a plain string here: the reader's own message, position included, behind a
    // prefix naming the command.
    EXPECT_EQ(read.error(), "invalid args for command `cmd`: " + c.error);
  }
  // The counterpart to the refusals: a readable text does give its value, with nested content
  // intact.
  const auto read = read_call_arguments("cmd", R"({"a":[1,{"b":[true,null]}],"c":"d"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(json_value_text(*read), R"({"a":[1,{"b":[true,null]}],"c":"d"})");
  // An empty text is taken as a call without arguments and gives an empty object, although the
  // JSON readers above report it as an error.
  EXPECT_EQ(json_value_text(*read_call_arguments("cmd", "")), "{}");
  // `[1]` is valid JSON, so this refusal concerns the kind of value and not its syntax, and it
  // carries no position.
  EXPECT_EQ(read_call_arguments("cmd", "[1]").error(), "invalid args for command `cmd`: the arguments must be a JSON object");
}

}  // namespace
}  // namespace quarvell::records
