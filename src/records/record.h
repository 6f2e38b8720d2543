// Records as field tables, read and written by one engine.
//
// A record is a plain struct plus one specialisation of RecordDef that lists
// its fields in declaration order (the order of the array form and of every
// written object):
//
//   template <> struct RecordDef<UserInfo> {
//     static constexpr std::string_view name = "UserInfo";
//     static auto fields() {
//       return std::tuple{field("id", &UserInfo::id), field("username", &UserInfo::username),
//                         field("email", &UserInfo::email), field("role", &UserInfo::role)};
//     }
//   };
//
// How a field reads and writes follows from its member's C++ type (see the
// Codec specialisations below and in json_value.h / date_time.h):
// std::string, the four integer widths (range-checked, never from floats or
// strings), double, bool, std::optional<X> (null or absent is none, written
// as null), std::vector<X>, std::map<std::string, X>, nested records, enums
// with an EnumDef, nlohmann::json (any value, sorted keys), DateTime.
// A third argument to field() makes the field defaulted: it may be absent,
// or cut off the end of the array form, and then takes that value.
// omitted_at_default() is such a field that a written object leaves out
// while it holds that value (a stored record that gains a key keeps the
// text of the entries that have none).
// unstored<V, T>("key") checks a field like a member of type V would be
// checked but keeps nothing (records the client only reads).
//
// copy_value<T> reads a value of T and writes it at once, as writing what
// reading gave would: large replies pass to the page without their records
// being built. It declines (false) whatever it does not take on itself: the
// array form of a record, and every malformed text; the caller then reads
// the typed way, which gives the exact answer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace quarvell::records {

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

template <class T>
struct RecordDef;  // specialised per record

template <class E>
struct EnumDef;  // specialised per enumeration: name, variants

template <class T, class = void>
struct Codec;

template <class T, class = void>
inline constexpr bool is_record = false;
template <class T>
inline constexpr bool is_record<T, std::void_t<decltype(RecordDef<T>::name)>> = true;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// ---------------------------------------------------------------------------
// Field tables

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  M fallback;
};

// A defaulted field that a written object leaves out at its default.
template <class T, class M>
struct OmittedAtDefault : Field<T, M> {};

template <class T, class M>
Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, is_optional<M> ? Presence::Optional : Presence::Required, M{}};
}

template <class T, class M, class D>
Field<T, M> field(std::string_view key, M T::*member, D&& fallback) {
  return {key, member, Presence::Defaulted, M(std::forward<D>(fallback))};
}

template <class T, class M, class D>
OmittedAtDefault<T, M> omitted_at_default(std::string_view key, M T::*member, D&& fallback) {
  return {{key, member, Presence::Defaulted, M(std::forward<D>(fallback))}};
}

// A field that is read and checked (presence, type, range) but not kept:
// for large server lists whose records carry fields the client never uses.
// Such records are only read; were one written, those fields would be null.
template <class T, class V>
struct UnstoredField {
  std::string_view key;
  Presence presence;
};

template <class V, class T>
UnstoredField<T, V> unstored(std::string_view key) {
  return {key, is_optional<V> ? Presence::Optional : Presence::Required};
}

struct FieldOps {
  std::string_view key;
  Presence presence;
  const void* field;
  bool (*read)(JsonReader&, void* record, const void* field);
  void (*write)(JsonWriter&, const void* record, const void* field);
  void (*settle)(void* record, const void* field);
  bool (*copy)(JsonReader&, JsonWriter&);
  // Writes what an absent field settles to.
  void (*write_absent)(JsonWriter&, const void* field);
  // Whether a written object leaves the field out (omitted_at_default).
  bool (*omitted)(const void* record, const void* field) = nullptr;
};

struct RecordTable {
  std::string_view name;
  std::string_view expected;         // "struct Name"
  std::string_view expected_length;  // "struct Name with N elements"
  std::vector<FieldOps> fields;
};

bool read_record_erased(JsonReader& reader, void* record, const RecordTable& table);
void write_record_erased(JsonWriter& writer, const void* record, const RecordTable& table);
bool copy_record_erased(JsonReader& reader, JsonWriter& writer, const RecordTable& table);

template <class T>
bool copy_value(JsonReader& r, JsonWriter& w);

namespace detail {

template <class T, class M>
bool read_field(JsonReader& r, void* record, const void* f) {
  const auto& fd = *static_cast<const Field<T, M>*>(f);
  return Codec<M>::read(r, static_cast<T*>(record)->*fd.member);
}

template <class T, class M>
void write_field(JsonWriter& w, const void* record, const void* f) {
  const auto& fd = *static_cast<const Field<T, M>*>(f);
  Codec<M>::write(w, static_cast<const T*>(record)->*fd.member);
}

template <class T, class M>
void settle_field(void* record, const void* f) {
  const auto& fd = *static_cast<const Field<T, M>*>(f);
  static_cast<T*>(record)->*fd.member = fd.presence == Presence::Defaulted ? fd.fallback : M{};
}

template <class T, class M>
void write_absent_field(JsonWriter& w, const void* f) {
  const auto& fd = *static_cast<const Field<T, M>*>(f);
  Codec<M>::write(w, fd.presence == Presence::Defaulted ? fd.fallback : M{});
}

template <class T, class M>
FieldOps ops_of(const Field<T, M>& f) {
  return {f.key,           f.presence,           &f, &read_field<T, M>, &write_field<T, M>, &settle_field<T, M>,
          &copy_value<M>, &write_absent_field<T, M>};
}

template <class T, class M>
bool omitted_field(const void* record, const void* f) {
  const auto& fd = *static_cast<const Field<T, M>*>(f);
  return static_cast<const T*>(record)->*fd.member == fd.fallback;
}

template <class T, class M>
FieldOps ops_of(const OmittedAtDefault<T, M>& f) {
  FieldOps ops = ops_of(static_cast<const Field<T, M>&>(f));
  ops.omitted = &omitted_field<T, M>;
  return ops;
}

// Checks a value of type V without keeping it; texts are checked in place.
template <class V>
bool check_value(JsonReader& r) {
  if constexpr (std::is_same_v<V, std::string>) {
    if (r.peek() != '"') return r.fail_invalid_type("a string");
    return r.skip_value();
  } else if constexpr (is_optional<V>) {
    if (r.peek() == 'n') return r.read_literal("null");
    return check_value<typename V::value_type>(r);
  } else {
    V v{};
    return Codec<V>::read(r, v);
  }
}

template <class T, class V>
bool read_unstored(JsonReader& r, void*, const void*) {
  return check_value<V>(r);
}
inline void write_unstored(JsonWriter& w, const void*, const void*) { w.null(); }
inline void settle_unstored(void*, const void*) {}
template <class V>
bool copy_unstored(JsonReader& r, JsonWriter& w) {
  if (!check_value<V>(r)) return false;
  w.null();
  return true;
}
inline void write_absent_unstored(JsonWriter& w, const void*) { w.null(); }

template <class T, class V>
FieldOps ops_of(const UnstoredField<T, V>& f) {
  return {f.key,           f.presence, &f, &read_unstored<T, V>, &write_unstored, &settle_unstored, &copy_unstored<V>,
          &write_absent_unstored};
}

template <class T>
struct TableHolder {
  // Element wording of the array-form message: "1 element" unless the
  // record asks for the plural.
  static constexpr std::string_view word(std::size_t n) {
    if constexpr (requires { RecordDef<T>::plural_elements; }) {
      if (RecordDef<T>::plural_elements) return "elements";
    }
    return n == 1 ? "element" : "elements";
  }

  decltype(RecordDef<T>::fields()) fields = RecordDef<T>::fields();
  std::string expected = "struct " + std::string(RecordDef<T>::name);
  std::string expected_length;
  RecordTable table;

  TableHolder() {
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    static_assert(n <= 64, "the duplicate check keeps one bit per field");
    expected_length = expected + " with " + std::to_string(n) + " " + std::string(word(n));
    table.name = RecordDef<T>::name;
    table.expected = expected;
    table.expected_length = expected_length;
    table.fields.reserve(n);
    std::apply([&](const auto&... f) { (table.fields.push_back(ops_of(f)), ...); }, fields);
  }
};

}  // namespace detail

template <class T>
const RecordTable& record_table() {
  static const detail::TableHolder<T> holder;
  return holder.table;
}

// ---------------------------------------------------------------------------
// Codecs of the value kinds

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>>> {
  static bool read(JsonReader& r, T& v) { return read_record_erased(r, &v, record_table<T>()); }
  static void write(JsonWriter& w, const T& v) { write_record_erased(w, &v, record_table<T>()); }
  static bool copy(JsonReader& r, JsonWriter& w) { return copy_record_erased(r, w, record_table<T>()); }
};

template <>
struct Codec<std::string> {
  static bool read(JsonReader& r, std::string& v) {
    if (r.peek() != '"') return r.fail_invalid_type("a string");
    return r.read_string(v);
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool copy(JsonReader& r, JsonWriter& w) {
    if (r.peek() != '"') return false;
    std::string scratch;  // only a text with escapes is decoded into it
    std::string_view text;
    if (!r.read_string_view(text, scratch)) return false;
    w.string(text);
    return true;
  }
};

template <>
struct Codec<bool> {
  static bool read(JsonReader& r, bool& v) {
    const char c = r.peek();
    if (c == 't' && r.read_literal("true")) return v = true, true;
    if (c == 'f' && r.read_literal("false")) return v = false, true;
    if (r.failed()) return false;
    return r.fail_invalid_type("a boolean");
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) return sizeof(I) == 4 ? "i32" : sizeof(I) == 8 ? "i64" : "integer";
  else return sizeof(I) == 4 ? "u32" : sizeof(I) == 8 ? "u64" : "integer";
}
bool read_integer(JsonReader& r, std::int64_t min, std::uint64_t max, std::string_view name,
                  std::uint64_t& u, std::int64_t& i, bool& negative);
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static bool read(JsonReader& r, I& v) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    bool negative = false;
    if (!detail::read_integer(r, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                              static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                              detail::integer_name<I>(), u, i, negative))
      return false;
    v = negative ? static_cast<I>(i) : static_cast<I>(u);
    return true;
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct Codec<double> {
  static bool read(JsonReader& r, double& v) {
    const char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("f64");
    JsonNumber n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: v = static_cast<double>(n.u); break;
      case JsonNumber::Kind::Negative: v = static_cast<double>(n.i); break;
      case JsonNumber::Kind::Float: v = n.f; break;
    }
    return true;
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(JsonReader& r, std::optional<X>& v) {
    if (r.peek() == 'n') {
      if (!r.read_literal("null")) return false;
      v.reset();
      return true;
    }
    return Codec<X>::read(r, v.emplace());
  }
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v) Codec<X>::write(w, *v);
    else w.null();
  }
  static bool copy(JsonReader& r, JsonWriter& w) {
    if (r.peek() != 'n') return copy_value<X>(r, w);
    if (!r.read_literal("null")) return false;
    w.null();
    return true;
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(JsonReader& r, std::vector<X>& v) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    v.clear();
    if constexpr (is_record<X>) {
      // Sized once for large lists. The count comes from a quick scan that
      // does not check the elements, so the reservation is capped at the
      // bytes of text left: a malformed reply of many tiny elements ("{},")
      // must not make the reader allocate many times its own size before
      // the first element fails.
      v.reserve(std::min(r.count_array_elements(), r.remaining() / sizeof(X)));
    }
    return r.read_elements([&] { return Codec<X>::read(r, v.emplace_back()); });
  }
  static void write(JsonWriter& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
  static bool copy(JsonReader& r, JsonWriter& w) {
    if (r.peek() != '[' || !r.begin_array()) return false;
    w.begin_array();
    bool first = true;
    for (;;) {
      const int more = r.next_element(first);
      if (more <= 0) break;
      if (!copy_value<X>(r, w)) return false;
    }
    w.end_array();
    return !r.failed();
  }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  static bool read(JsonReader& r, std::map<std::string, X>& v) {
    if (r.peek() != '{') return r.fail_invalid_type("a map");
    v.clear();
    return r.read_members([&](std::string_view key) {
      X value{};
      if (!Codec<X>::read(r, value)) return false;
      v.insert_or_assign(std::string(key), std::move(value));
      return true;
    });
  }
  static void write(JsonWriter& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Codec<X>::write(w, x);
    }
    w.end_object();
  }
};

// "unit": the data of replies that carry none; only null is accepted.
struct Unit {
  bool operator==(const Unit&) const = default;
};
template <>
struct Codec<Unit> {
  static bool read(JsonReader& r, Unit&) {
    if (r.peek() == 'n') return r.read_literal("null");
    return r.fail_invalid_type("unit");
  }
  static void write(JsonWriter& w, const Unit&) { w.null(); }
};

// Enumerations of unit variants, written as their names:
//   template <> struct EnumDef<Kind> {
//     static constexpr std::string_view name = "Kind";
//     static constexpr std::array variants{std::pair{"a", Kind::A}, ...};
//   };
namespace detail {
std::string unknown_variant_message(std::string_view value, const std::string_view* names, std::size_t count);
}  // namespace detail

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(JsonReader& r, E& v) {
    if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
    const char* at = r.pos();
    std::string text;
    if (!r.read_string(text)) return false;
    for (const auto& [name, value] : EnumDef<E>::variants) {
      if (text == name) return v = value, true;
    }
    std::array<std::string_view, std::size(EnumDef<E>::variants)> names{};
    for (std::size_t k = 0; k < names.size(); ++k) names[k] = EnumDef<E>::variants[k].first;
    return r.fail(detail::unknown_variant_message(text, names.data(), names.size()), at);
  }
  static void write(JsonWriter& w, E v) {
    for (const auto& [name, value] : EnumDef<E>::variants) {
      if (value == v) return w.string(name);
    }
    w.null();
  }
};

// Kinds without a copy of their own are read and written back: the value
// is small (a number, a date-time, a JSON value).
template <class T>
bool copy_value(JsonReader& r, JsonWriter& w) {
  if constexpr (requires { Codec<T>::copy(r, w); }) {
    return Codec<T>::copy(r, w);
  } else {
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    Codec<T>::write(w, v);
    return true;
  }
}

// ---------------------------------------------------------------------------
// Entry points

// Reads one value of T from a whole text: server replies and local files.
template <class T>
ReadResult<T> read_json(std::string_view text) {
  JsonReader r(text, ReadMode::Text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(ReadError{r.error_message()});
  return value;
}

// Reads T from the compact text of an argument value the shell has parsed.
template <class T>
ReadResult<T> read_json_argument(std::string_view text) {
  JsonReader r(text, ReadMode::Argument);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(ReadError{r.error_message()});
  return value;
}

template <class T>
void write_json(JsonWriter& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  JsonWriter w(out);
  Codec<T>::write(w, value);
  return out;
}

template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  JsonWriter w(out, JsonStyle::Pretty);
  Codec<T>::write(w, value);
  return out;
}

// A field table names each member once: its key is the member's own name.
// The two macros stay defined for every records header, so a table reads the
// same wherever it is declared.
#define QUARVELL_FIELD(T, m) field(#m, &T::m)
#define QUARVELL_RECORD(T, ...)                              \
  template <>                                                \
  struct RecordDef<T> {                                      \
    static constexpr std::string_view name = #T;             \
    static auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

}  // namespace quarvell::records
