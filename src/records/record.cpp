#include "records/record.h"

#include <array>
#include <bit>

#include "core/text.h"

namespace quarvell::records {

namespace {

// The index of the field named `key`, or the number of fields. Keys
// usually arrive in declaration order: `hint` is the one after the last.
std::size_t field_index(const RecordTable& t, std::string_view key, std::size_t hint) {
  const std::size_t n = t.fields.size();
  if (hint < n && t.fields[hint].key == key) return hint;
  for (std::size_t k = 0; k < n; ++k)
    if (t.fields[k].key == key) return k;
  return n;
}

// Reads the members of the object at the cursor: `field(idx)` reads the
// value of each field of `t` met, unknown members are skipped, and a field
// met twice ends the read through `twice(key)`. `seen` gets a bit per field met.
template <class Field, class Twice>
bool read_fields(JsonReader& r, const RecordTable& t, std::uint64_t& seen, Field&& field, Twice&& twice) {
  const std::size_t n = t.fields.size();
  std::size_t hint = 0;
  return r.read_members([&](std::string_view key) {
    const std::size_t idx = field_index(t, key, hint);
    if (idx == n) return r.skip_value();
    const std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) return twice(key);
    seen |= bit;
    hint = idx + 1;
    return field(idx);
  });
}

bool read_object_form(JsonReader& r, void* record, const RecordTable& t) {
  const std::size_t n = t.fields.size();
  std::uint64_t seen = 0;
  const bool read = read_fields(
      r, t, seen, [&](std::size_t idx) { return t.fields[idx].read(r, record, t.fields[idx].field); },
      [&](std::string_view key) { return r.fail("duplicate field `" + std::string(key) + "`", r.key_pos()); });
  if (!read) return false;
  const char* closer = r.pos() - 1;
  for (std::size_t k = 0; k < n; ++k) {
    if (seen & (std::uint64_t{1} << k)) continue;
    const FieldOps& f = t.fields[k];
    if (f.presence == Presence::Required)
      return r.fail("missing field `" + std::string(f.key) + "`", closer);
    f.settle(record, f.field);
  }
  return true;
}

bool read_array_form(JsonReader& r, void* record, const RecordTable& t) {
  if (!r.begin_array()) return false;
  const std::size_t n = t.fields.size();
  bool first = true;
  std::size_t k = 0;
  for (; k < n; ++k) {
    const int more = r.next_element(first);
    if (more < 0) return false;
    if (more == 0) break;
    if (!t.fields[k].read(r, record, t.fields[k].field)) return false;
  }
  if (k < n) {
    // The array ended early: only defaulted fields may be left out. The
    // read fails at the first required field left, and its position is the
    // length reported (a defaulted field before it counts as read).
    const char* closer = r.pos() - 1;
    for (std::size_t j = k; j < n; ++j) {
      const FieldOps& f = t.fields[j];
      if (f.presence != Presence::Defaulted)
        return r.fail("invalid length " + std::to_string(j) + ", expected " + std::string(t.expected_length),
                      closer);
      f.settle(record, f.field);
    }
    return true;
  }
  const int more = r.next_element(first);
  if (more <= 0) return more == 0;
  if (r.mode() == ReadMode::Text) return r.fail_here("trailing characters");
  // An argument value: say how long the array really was.
  std::size_t total = n;
  for (;;) {
    if (!r.skip_value()) return false;
    ++total;
    const int again = r.next_element(first);
    if (again < 0) return false;
    if (again == 0) break;
  }
  return r.fail("invalid length " + std::to_string(total) + ", expected fewer elements in array", r.pos());
}

}  // namespace

bool read_record_erased(JsonReader& r, void* record, const RecordTable& t) {
  switch (r.peek()) {
    case '{':
      return read_object_form(r, record, t);
    case '[':
      return read_array_form(r, record, t);
    default:
      return r.fail_invalid_type(t.expected);
  }
}

void write_record_erased(JsonWriter& w, const void* record, const RecordTable& t) {
  w.begin_object();
  for (const FieldOps& f : t.fields) {
    if (f.omitted != nullptr && f.omitted(record, f.field)) continue;
    w.key(f.key);
    f.write(w, record, f.field);
  }
  w.end_object();
}

// The members may come in any order and are written in the declaration
// order: each known member's value is copied as it comes, behind the text
// written so far; then the record is written from those values in order and
// moved back over them.
bool copy_record_erased(JsonReader& r, JsonWriter& w, const RecordTable& t) {
  // Anything but an object is left to the typed read, which names the fault;
  // so is a record whose writer leaves fields out by their value.
  if (r.peek() != '{') return false;
  for (const FieldOps& f : t.fields)
    if (f.omitted != nullptr) return false;
  std::string& out = w.out();
  const std::size_t base = out.size();
  JsonWriter values(out);
  const std::size_t n = t.fields.size();
  std::array<std::pair<std::size_t, std::size_t>, 64> spans;  // of each value in `out`
  std::uint64_t seen = 0;
  const bool read = read_fields(
      r, t, seen,
      [&](std::size_t idx) {
        const std::size_t at = out.size();
        if (!t.fields[idx].copy(r, values)) return false;
        spans[idx] = {at, out.size() - at};
        return true;
      },
      [](std::string_view) { return false; });
  if (!read) return false;
  const std::size_t written = out.size();
  w.begin_object();
  for (std::size_t k = 0; k < n; ++k) {
    const FieldOps& f = t.fields[k];
    w.key(f.key);
    if (seen & (std::uint64_t{1} << k)) {
      w.raw(std::string_view(out).substr(spans[k].first, spans[k].second));
    } else if (f.presence == Presence::Required) {
      return false;
    } else {
      f.write_absent(w, f.field);
    }
  }
  w.end_object();
  out.erase(base, written - base);
  return true;
}

namespace detail {

bool read_integer(JsonReader& r, std::int64_t min, std::uint64_t max, std::string_view name, std::uint64_t& u,
                  std::int64_t& i, bool& negative) {
  const char c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(name);
  const char* at = r.pos();
  JsonNumber n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Float: {
      std::string m = "invalid type: floating point `";
      append_f64(m, n.f);
      m += "`, expected ";
      m += name;
      return r.fail(std::move(m), at);
    }
    case JsonNumber::Kind::Unsigned:
      if (n.u > max)
        return r.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(name), at);
      u = n.u;
      negative = false;
      return true;
    case JsonNumber::Kind::Negative:
      if (n.i < min)
        return r.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name), at);
      i = n.i;
      negative = true;
      return true;
  }
  return false;
}

std::string unknown_variant_message(std::string_view value, const std::string_view* names, std::size_t count) {
  std::string m = "unknown variant `";
  m.append(clipped_for_message(value));
  if (count == 0) return m.append("`, there are no variants");
  m.append("`, expected ");
  if (count > 2) m.append("one of ");
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) m.append(count == 2 ? " or " : ", ");
    m.push_back('`');
    m.append(names[k]);
    m.push_back('`');
  }
  return m;
}

}  // namespace detail
}  // namespace quarvell::records
