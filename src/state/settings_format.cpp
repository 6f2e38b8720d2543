// TOML reading is the only place toml++ is included: it parses the text into
// its tree, and the field tables below turn the tree into our records with
// exact checks (toml++'s own value<T>() converts 1.0 to 1, so integers are
// taken only from integer nodes and range-checked here). Writing never goes
// through toml++: the files have a fixed layout that its formatter does not
// produce (it sorts keys and puts arrays inline).
#include "state/settings_format.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <limits>
#include <tuple>
#include <type_traits>

#include <toml++/toml.h>

#include "records/date_time.h"
#include "records/repository_records.h"
#include "state/settings_files.h"

namespace quarvell::state {

namespace {

using records::DateTime;

// ---------------------------------------------------------------------------
// Field tables of the TOML records

template <class T, class M>
struct TomlField {
  // The key as the file spells it, which is also the name shown in an error's key path. `Reader`
  // keeps just a view of it, so it must point at text that outlives the read, such as the literals
  // in the tables below.
  std::string_view key;
  M T::*member;
  // Matters to reading alone: `write_field` never sees it, so a required field is written just
  // like an optional one.
  bool required;
};

// A key missing from the text leaves the member as it was before the read, which is how the
// defaults given to `parse_record` survive.
template <class T, class M>
constexpr TomlField<T, M> opt(std::string_view key, M T::*member) {
  return {key, member, false};
}
// A missing key fails the read of the whole document, not just of the record that lacks it.
template <class T, class M>
constexpr TomlField<T, M> req(std::string_view key, M T::*member) {
  return {key, member, true};
}

// Declared without a body on purpose: a type that has no specialization has no `name`, and
// `is_toml_record` turns that into false.
template <class T>
struct TomlDef;

template <>
struct TomlDef<AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  static auto fields() {
    using T = AppConfig;
    // The order here is part of the format: the plain lines and the sections are written in it,
    // and a record given as an array is matched to it by position. Moving an entry changes both.
    return std::tuple{opt("default_server_url", &T::default_server_url),
                      opt("default_username", &T::default_username),
                      opt("theme", &T::theme),
                      opt("show_hidden_files", &T::show_hidden_files),
                      opt("auto_sync_interval", &T::auto_sync_interval),
                      opt("recent_repositories", &T::recent_repositories),
                      opt("default_repos_path", &T::default_repos_path),
                      opt("parallel_uploads", &T::parallel_uploads),
                      opt("open_tab_ids", &T::open_tab_ids),
                      opt("active_tab_id", &T::active_tab_id),
                      opt("auth_token", &T::auth_token),
                      opt("auth_username", &T::auth_username),
                      opt("pinned_fingerprints", &T::pinned_fingerprints),
                      opt("accounts", &T::accounts),
                      opt("global_open_tabs", &T::global_open_tabs),
                      opt("global_active_tab", &T::global_active_tab),
                      opt("active_account", &T::active_account)};
  }
};

template <>
struct TomlDef<AccountEntry> {
  static constexpr std::string_view name = "AccountEntry";
  static auto fields() {
    using T = AccountEntry;
    // One account without a server or user makes the whole settings text unreadable, because a
    // failed element fails its array and that fails the record around it.
    return std::tuple{req("server_url", &T::server_url), req("username", &T::username),
                      opt("display_name", &T::display_name), opt("signed_in", &T::signed_in)};
  }
};

template <>
struct TomlDef<GlobalTabEntry> {
  static constexpr std::string_view name = "GlobalTabEntry";
  static auto fields() {
    using T = GlobalTabEntry;
    return std::tuple{req("workspace_id", &T::workspace_id), req("account_key", &T::account_key)};
  }
};

template <>
struct TomlDef<Repository> {
  static constexpr std::string_view name = "Repository";
  static auto fields() {
    using T = Repository;
    return std::tuple{opt("workspace_id", &T::workspace_id),
                      opt("account_key", &T::account_key),
                      opt("workspace_name", &T::workspace_name),
                      req("id", &T::id),
                      req("name", &T::name),
                      req("server_url", &T::server_url),
                      req("local_path", &T::local_path),
                      opt("last_synced", &T::last_synced),
                      opt("last_synced_revision", &T::last_synced_revision)};
  }
};

template <>
struct TomlDef<TrustedServersFile> {
  static constexpr std::string_view name = "TrustedServersFile";
  // With the one field optional, an empty text is a valid file and gives the default record.
  static auto fields() { return std::tuple{opt("pinned_fingerprints", &TrustedServersFile::pinned_fingerprints)}; }
};

template <class T, class = void>
inline constexpr bool is_toml_record = false;
// Chosen when `TomlDef<T>` is specialized and so has a `name`; for other types the substitution
// fails quietly and the false above stands.
template <class T>
inline constexpr bool is_toml_record<T, std::void_t<decltype(TomlDef<T>::name)>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class X>
inline constexpr bool is_vector<std::vector<X>> = true;

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader, since `line_of` cuts the reported
  // line out of it.
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return error_.has_value(); }
  // Call it once, and after a failed read only: it dereferences `error_` without a check and moves
  // the contents out.
  TomlReadError take_error() { return std::move(*error_); }

  // Records the first failure only; the node gives the place when it has one.
  bool fail(std::string message, const toml::node* at) {
    // The result is false on both paths, so that a caller can write `return fail(...)`.
    if (error_) return false;
    TomlReadError e;
    e.message = std::move(message);
    // The path has to be copied now, because the callers pop their keys as soon as the failed read
    // returns.
    e.key_path = path_text();
    if (at != nullptr && at->source().begin.line > 0) place(e, at->source());
    error_ = std::move(e);
    return false;
  }

  void place(TomlReadError& e, const toml::source_region& region) const {
    const auto line = static_cast<std::uint32_t>(region.begin.line);
    e.line = line;
    e.line_text = std::string(line_of(line));
    e.column = static_cast<std::uint32_t>(region.begin.column);
    // The end column is exclusive. A value that runs over several lines, or has no width, is
    // marked by one column: begin 5 and end 5 give 5 to 6.
    e.end_column = region.end.line == region.begin.line && region.end.column > region.begin.column
                       ? static_cast<std::uint32_t>(region.end.column)
                       : e.column + 1;
  }

  std::string_view line_of(std::uint32_t line) const {
    std::size_t start = 0;
    for (std::uint32_t k = 1; k < line; ++k) {
      const std::size_t nl = text_.find('\n', start);
      if (nl == std::string_view::npos) return {};
      start = nl + 1;
    }
    std::size_t end = text_.find('\n', start);
    if (end == std::string_view::npos) end = text_.size();
    // Files with CRLF line ends would otherwise carry the carriage return into the error report.
    if (end > start && text_[end - 1] == '\r') --end;
    return text_.substr(start, end - start);
  }

  // Pairs with one `pop` around the read of a value, on failure too; the viewed key must stay
  // alive until then.
  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }

  // Writes straight into the members of `out`, so after a failure the record may be half filled
  // and must be dropped, as `parse_record` does.
  template <class T>
  bool read_record(const toml::node& node, T& out);
  template <class T>
  bool read_value(const toml::node& node, T& out);

 private:
  // Joins the keys without quoting them, for display only: "accounts" and "username" give
  // "accounts.username". Array elements add no index.
  std::string path_text() const {
    std::string s;
    for (std::string_view k : path_) {
      if (!s.empty()) s += '.';
      s += k;
    }
    return s;
  }

  std::string_view text_;
  std::vector<std::string_view> path_;
  std::optional<TomlReadError> error_;
};

// How a value shows in a type error: `string "x"`, `integer `5``, ...
std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string s = "string \"";
      s += node.as_string()->get();
      return s + "\"";
    }
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
}

// Returns false, like `fail`, so that the readers can hand its result straight back.
bool invalid_type(Reader& r, const toml::node& node, std::string_view expected) {
  return r.fail("invalid type: " + found_text(node) + ", expected " + std::string(expected), &node);
}

template <class I>
bool read_integer(Reader& r, const toml::node& node, I& out, std::string_view type_name) {
  if (!node.is_integer()) return invalid_type(r, node, type_name);
  const std::int64_t v = node.as_integer()->get();
  // The lower bound is compared as signed and the upper one as unsigned, so one test serves both
  // integer types. Negative numbers are raised to 0 before the second cast, or -5 for an i32 would
  // wrap to a huge value and be refused. For u32, -1 fails the first test and 4294967296 the
  // second, against a maximum of 4294967295.
  if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
      static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
    return r.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name), &node);
  }
  out = static_cast<I>(v);
  return true;
}

bool read_string(Reader& r, const toml::node& node, std::string& out) {
  if (!node.is_string()) return invalid_type(r, node, "a string");
  out = node.as_string()->get();
  return true;
}

template <class T>
bool Reader::read_value(const toml::node& node, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(*this, node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!node.is_boolean()) return invalid_type(*this, node, "a boolean");
    out = node.as_boolean()->get();
    return true;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_integer(*this, node, out, "u32");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_integer(*this, node, out, "i32");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string text;
    if (!read_string(*this, node, text)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // Engages the optional before reading into it, so a key given as an empty string stays
    // distinct from a key that is absent.
    return read_string(*this, node, out.emplace());
  } else if constexpr (std::is_same_v<T, std::optional<DateTime>>) {
    // Only a quoted RFC 3339 text with an offset; TOML's own unquoted
    // date-times are refused so that one spelling stays in the files.
    if (!node.is_string()) return invalid_type(*this, node, "an RFC 3339 formatted date and time string");
    auto parsed = records::parse_rfc3339(node.as_string()->get());
    if (!parsed) return fail(parsed.error(), &node);
    out = *parsed;
    return true;
  } else if constexpr (std::is_same_v<T, PinTable>) {
    if (!node.is_table()) return invalid_type(*this, node, "a map");
    // Collected aside and then put in place as a whole: a table in the text replaces the default
    // pins and is not merged with them.
    PinTable pins;
    for (auto&& [key, value] : *node.as_table()) {
      // The host joins the key path, so an error names the pin that has the wrong type and not
      // just the table.
      push(key.str());
      std::string fingerprint;
      const bool ok = read_string(*this, value, fingerprint);
      pop();
      if (!ok) return false;
      pins.insert_or_assign(std::string(key.str()), std::move(fingerprint));
    }
    out = std::move(pins);
    return true;
  } else if constexpr (is_vector<T>) {
    if (!node.is_array()) return invalid_type(*this, node, "a sequence");
    T items;
    for (const toml::node& element : *node.as_array()) {
      // The element starts as a default-constructed value, so optional keys left out of it take
      // the record type's own defaults, not those of the list that is being replaced.
      if (!read_value(element, items.emplace_back())) return false;
    }
    // As with pins, the list read replaces the default list; an empty array in the text therefore
    // clears it.
    out = std::move(items);
    return true;
  } else {
    // A field type that none of the branches handles stops the build here instead of being skipped
    // at run time.
    static_assert(is_toml_record<T>);
    return read_record(node, out);
  }
}

// A record from a table (known keys by name, others skipped) or from an
// array of its values in field order (trailing values may be left out
// unless required; extra values are ignored).
template <class T>
bool Reader::read_record(const toml::node& node, T& out) {
  const auto fields = TomlDef<T>::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  if (const toml::table* table = node.as_table()) {
    bool ok = true;
    // Folds over the fields in table order. Once `ok` is false the `&&` keeps the remaining
    // lambdas from running, so nothing is read after the first failure.
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && [&] {
              const toml::node* value = table->get(f.key);
              if (value == nullptr) {
                // The missing key has not been pushed, so the path and the place reported are
                // those of the record that lacks it.
                if (f.required) return fail("missing field `" + std::string(f.key) + "`", &node);
                return true;
              }
              push(f.key);
              const bool good = read_value(*value, out.*(f.member));
              pop();
              return good;
            }()),
           ...);
        },
        fields);
    return ok;
  }
  if (const toml::array* array = node.as_array()) {
    std::size_t index = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && [&] {
              // The position advances once per field, in step with the table. For an
              // `AccountEntry`, an array of two values fills the server and user and leaves the
              // two optional fields alone; an array of one value fails at index 1 with "invalid
              // length 1, expected struct AccountEntry with 4 elements".
              const std::size_t k = index++;
              if (k >= array->size()) {
                if (!f.required) return true;
                return fail("invalid length " + std::to_string(array->size()) + ", expected struct " +
                                std::string(TomlDef<T>::name) + " with " + std::to_string(count) + " elements",
                            &node);
              }
              push(f.key);
              const bool good = read_value(*array->get(k), out.*(f.member));
              pop();
              return good;
            }()),
           ...);
        },
        fields);
    return ok;
  }
  return invalid_type(*this, node, "struct " + std::string(TomlDef<T>::name));
}

// toml++ quotes the offending text raw, line breaks included; the report
// keeps the message on its one line.
std::string one_line(std::string_view message) {
  std::string out;
  for (char c : message) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// The whole text as toml++'s tree, or the syntax error with its place.
std::expected<toml::table, TomlReadError> parse_text(std::string_view text) {
  try {
    // toml++ reports a syntax error by throwing; catching it here turns it into a returned error
    // for the callers.
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // This reader parses nothing; it serves to fill in the line, its text and the columns the same
    // way as for type errors.
    Reader r(text);
    TomlReadError error;
    error.message = one_line(e.description());
    if (e.source().begin.line > 0) r.place(error, e.source());
    return std::unexpected(std::move(error));
  }
}

// Works in two stages, syntax first and then the typed read over `defaults`. On failure the caller
// gets just the error, never the partly overlaid record.
template <class T>
Result<T> parse_record(std::string_view text, T defaults) {
  auto root = parse_text(text);
  if (!root) return std::unexpected(toml_config_error(root.error()));
  Reader r(text);
  T record = std::move(defaults);
  if (!r.read_record(*root, record)) return std::unexpected(toml_config_error(r.take_error()));
  return record;
}

// ---------------------------------------------------------------------------
// Writing

struct Output {
  // Held apart from the sections because a TOML `key = value` line belongs to the last header
  // above it. This lets the field tables mix plain fields and tables freely.
  std::string plain;                  // `key = value` lines of the record being written
  std::vector<std::string> sections;  // its tables and array-of-table elements, header first
  std::optional<std::string> error;

  // The plain lines, then each section after an empty line (none before a
  // header that opens the text).
  std::string text() const {
    std::string out = plain;
    for (const std::string& section : sections) {
      if (!out.empty()) out += '\n';
      out += section;
    }
    return out;
  }
};

// One overload per scalar field type. A 64-bit integer field would make the call ambiguous and
// fail to compile, rather than be narrowed silently.
std::string scalar_text(const std::string& v) { return toml_string(v); }
std::string scalar_text(bool v) { return v ? "true" : "false"; }
std::string scalar_text(std::uint32_t v) { return std::to_string(v); }
std::string scalar_text(std::int32_t v) { return std::to_string(v); }

// Declared ahead because `write_field` and this function call each other for records inside
// arrays.
template <class T>
void write_record_body(Output& out, const T& record);

template <class M>
void write_field(Output& out, std::string_view key, const M& value) {
  auto line = [&](const std::string& text) {
    out.plain += toml_key(key);
    out.plain += " = ";
    out.plain += text;
    out.plain += '\n';
  };
  if constexpr (std::is_same_v<M, std::filesystem::path>) {
    // A TOML document must be UTF-8, and `toml_string` copies high bytes unchanged, so a path in
    // another encoding would make the file unreadable. The first such error is kept and makes
    // `write_record` refuse the whole text.
    if (!records::is_valid_utf8(value.native())) {
      if (!out.error) out.error = std::string(records::kInvalidUtf8PathMessage);
      return;
    }
    line(toml_string(value.native()));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    // TOML has no null, so an empty optional writes no line; reading the text back then leaves
    // whatever default the reader was given.
    if (value) line(toml_string(*value));
  } else if constexpr (std::is_same_v<M, std::optional<DateTime>>) {
    if (value) line(toml_string(records::format_rfc3339(*value)));
  } else if constexpr (std::is_same_v<M, PinTable>) {
    // The header is written even when there are no pins: reading it back gives an empty table,
    // whereas a missing key would keep the default pins.
    std::string section = "[" + toml_key(key) + "]\n";
    for (const auto& [host, fingerprint] : value) section += toml_key(host) + " = " + toml_string(fingerprint) + "\n";
    out.sections.push_back(std::move(section));
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // Zero or one item stays on the key's line; from two on, each item has a line of its own. The
    // comma after the last one is allowed in a TOML array.
    if (value.size() < 2) {
      line(value.empty() ? "[]" : "[" + toml_string(value.front()) + "]");
      return;
    }
    std::string text = "[\n";
    for (const std::string& item : value) text += "    " + toml_string(item) + ",\n";
    text += "]";
    line(text);
  } else if constexpr (is_vector<M>) {
    // `[[key]]` headers cannot express an empty list, so it is written as a plain `key = []`,
    // which reads back as a list without elements.
    if (value.empty()) return line("[]");
    for (const auto& element : value) {
      // Records inside an array of tables hold only plain values.
      Output inner;
      write_record_body(inner, element);
      if (inner.error && !out.error) out.error = inner.error;
      // Takes the element's plain lines alone and names the key without a parent, so this layout
      // works for a list directly in the top record whose elements hold no tables.
      out.sections.push_back("[[" + toml_key(key) + "]]\n" + inner.plain);
    }
  } else {
    line(scalar_text(value));
  }
}

// Writes the fields in table order and goes on after an error; the check in `write_record` comes
// once at the end.
template <class T>
void write_record_body(Output& out, const T& record) {
  std::apply([&](const auto&... f) { (write_field(out, f.key, record.*(f.member)), ...); }, TomlDef<T>::fields());
}

template <class T>
Result<std::string> write_record(const T& record) {
  Output out;
  write_record_body(out, record);
  if (out.error) return std::unexpected(config_error(*out.error));
  return out.text();
}

// Characters of `text` up to a byte offset, for columns counted in characters.
std::uint32_t char_count(std::string_view text) {
  std::uint32_t n = 0;
  // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 continue a character: the
  // two bytes C3 A9 count as one.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// The generic tree

std::string node_text(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& v) { out << v; });
  return out.str();
}

// Copies the parsed nodes recursively into our own tree, so that the result does not depend on
// toml++'s tree staying alive.
TomlValue to_tree(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return TomlValue(std::string(node.as_string()->get()));
    case toml::node_type::integer: return TomlValue(node.as_integer()->get());
    case toml::node_type::floating_point: return TomlValue(node.as_floating_point()->get());
    case toml::node_type::boolean: return TomlValue(node.as_boolean()->get());
    // The three date and time kinds are kept as their text, in a type of their own, so that they
    // are written back unquoted and not as strings.
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return TomlValue(TomlDateTimeText{node_text(node)});
    case toml::node_type::array: {
      TomlValue::Array items;
      for (const toml::node& element : *node.as_array()) items.push_back(to_tree(element));
      return TomlValue(std::move(items));
    }
    default: {
      TomlValue::Table table;
      for (auto&& [key, value] : *node.as_table()) table.emplace(std::string(key.str()), to_tree(value));
      return TomlValue(std::move(table));
    }
  }
}

// Shortest text that reads back as the same number, with a fraction or an
// exponent so that TOML reads it as a float again.
std::string float_text(double v) {
  // These two must return before the digits are formatted: "inf" and "nan" contain neither a dot
  // nor an "e" and would get ".0" added below.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string text(buffer, done.ptr);
  // 1.0 comes out as "1", which TOML would read as an integer, and becomes "1.0"; "0.5" and
  // "1e+30" already read as floats and stay.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Declared ahead because arrays and values nest in each other.
std::string inline_text(const TomlValue& value);

std::string inline_array(const TomlValue::Array& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    out += inline_text(items[k]);
  }
  return out + "]";
}

std::string inline_text(const TomlValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return toml_string(v);
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return float_text(v);
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, TomlDateTimeText>) return v.text;
        else if constexpr (std::is_same_v<V, TomlValue::Array>) return inline_array(v);
        else {
          // Tables end up here when they sit inside an array that is written inline, or when the
          // caller asks for the text of one value. Everything stays on one line, with no comma
          // after the last item, as TOML 1.0 demands of inline tables.
          if (v.empty()) return "{}";
          std::string out = "{ ";
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ", ";
            first = false;
            out += toml_key(key) + " = " + inline_text(item);
          }
          return out + " }";
        }
      },
      value.data);
}

// An empty array and a mixed one do not count: `[{ a = 1 }, 2]` has no form with `[[...]]` headers
// and is written inline.
bool is_table_array(const TomlValue& value) {
  const auto* items = std::get_if<TomlValue::Array>(&value.data);
  return items != nullptr && !items->empty() &&
         std::all_of(items->begin(), items->end(), [](const TomlValue& v) { return v.table() != nullptr; });
}

// Plain values, arrays of tables and tables exclude one another and cover every value, so the
// three loops of `write_tree_table` write each key exactly once.
bool is_plain(const TomlValue& value) { return value.table() == nullptr && !is_table_array(value); }

// Each part is quoted on its own, so that a dot inside a key is not taken for a level: "a" and
// "b.c" give a."b.c".
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& key : path) {
    if (!out.empty()) out += '.';
    out += toml_key(key);
  }
  return out;
}

void start_section(std::string& out, const std::string& header) {
  if (!out.empty()) out += '\n';
  out += header;
  out += '\n';
}

// `path` names the table being written and is back to its old length on return. Plain values must
// come first, since after the first sub-table header they would belong to that table.
void write_tree_table(std::string& out, const TomlValue::Table& table, std::vector<std::string>& path) {
  for (const auto& [key, value] : table) {
    if (!is_plain(value)) continue;
    out += toml_key(key) + " = ";
    const auto* items = std::get_if<TomlValue::Array>(&value.data);
    if (items != nullptr && items->size() >= 2) {
      out += "[\n";
      for (const TomlValue& item : *items) out += "    " + inline_text(item) + ",\n";
      out += "]\n";
    } else {
      out += inline_text(value) + "\n";
    }
  }
  for (const auto& [key, value] : table) {
    if (!is_table_array(value)) continue;
    path.push_back(key);
    for (const TomlValue& element : std::get<TomlValue::Array>(value.data)) {
      // Written for an element without keys as well, because the number of headers is the number
      // of elements.
      start_section(out, "[[" + dotted(path) + "]]");
      // The element's own sub-tables must follow directly: a header such as `[a.b]` belongs to the
      // latest `[[a]]` above it.
      write_tree_table(out, *element.table(), path);
    }
    path.pop_back();
  }
  for (const auto& [key, value] : table) {
    const TomlValue::Table* inner = value.table();
    if (inner == nullptr) continue;
    path.push_back(key);
    // A table of tables needs no header: its tables name it in theirs.
    const bool only_tables =
        !inner->empty() && std::none_of(inner->begin(), inner->end(), [](const auto& kv) { return is_plain(kv.second); });
    // An empty table keeps its header, or its key would vanish from the text. For `a` holding just
    // `b`, and `b` holding `c = 1`, the output is `[a.b]` with no `[a]` before it.
    if (!only_tables) start_section(out, "[" + dotted(path) + "]");
    write_tree_table(out, *inner, path);
    path.pop_back();
  }
}

}  // namespace

std::expected<TomlValue::Table, TomlReadError> parse_toml_tree(std::string_view toml_text) {
  auto root = parse_text(toml_text);
  if (!root) return std::unexpected(std::move(root.error()));
  // The root of a parsed document is a table, which `to_tree` turns into a `Table`, so the pointer
  // is not null.
  return std::move(*to_tree(*root).table());
}

Result<std::string> toml_table_to_string(const TomlValue& tree) {
  const TomlValue::Table* top = tree.table();
  // Other values have no key to stand under and so no document form. An empty table is accepted
  // and gives an empty text.
  if (top == nullptr) return std::unexpected(config_error("the top of a TOML document must be a table"));
  std::string out;
  std::vector<std::string> path;
  write_tree_table(out, *top, path);
  return out;
}

// A string comes back bare, without quotes or escapes; other values come back as inline TOML. The
// result is for showing or comparing, as the text "5" and the number 5 look alike in it.
std::optional<std::string> toml_value_text(const TomlValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value->data)) return *text;
  return inline_text(*value);
}

std::string toml_error_report(const TomlReadError& error) {
  // Without a place in the text the key path is the one hint to the spot; it is left out of the
  // form with a line.
  if (!error.line) {
    std::string out = error.message + "\n";
    if (!error.key_path.empty()) out += "in `" + error.key_path + "`\n";
    return out;
  }
  const std::string number = std::to_string(*error.line);
  const std::string gutter(number.size() + 1, ' ');
  // Columns count from 1; raising 0 to 1 keeps the unsigned `column - 1` below from wrapping.
  const std::uint32_t column = std::max<std::uint32_t>(error.column, 1);
  const std::uint32_t line_chars = char_count(error.line_text);
  // At least one caret, and none past the end of the line.
  std::uint32_t carets = error.end_column > column ? error.end_column - column : 1;
  // With 10 characters in the line, column 8 and end column 15, the 7 carets are cut to 10 - 8 + 1
  // = 3. An error just past the end, at column 11, still gets one.
  if (column - 1 + carets > line_chars) carets = line_chars >= column ? line_chars - column + 1 : 1;
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + error.line_text + "\n";
  // The line's text starts one space after the bar, so `column` spaces put the first caret under
  // the right character.
  out += gutter + "|" + std::string(column, ' ') + std::string(std::max<std::uint32_t>(carets, 1), '^') + "\n";
  out += error.message + "\n";
  return out;
}

AppError toml_config_error(const TomlReadError& error) { return config_error(toml_error_report(error)); }

// Keys absent from the text keep their value from `defaults`, so passing settings already read
// overlays this text on them. Lists and pin tables are replaced whole.
Result<AppConfig> parse_app_config(std::string_view toml_text, const AppConfig& defaults) {
  return parse_record<AppConfig>(toml_text, defaults);
}

// Fails when a path in the settings is not valid UTF-8; no partial text is returned.
Result<std::string> write_app_config(const AppConfig& config) { return write_record(config); }

Result<TrustedServersFile> parse_trusted_servers(std::string_view toml_text) {
  return parse_record<TrustedServersFile>(toml_text, TrustedServersFile{});
}

std::string write_pinned_fingerprints(const std::map<std::string, std::string>& pins) {
  // A pin table holds no path, the one thing a write can fail on.
  Output out;
  write_record_body(out, TrustedServersFile{pins});
  return out.text();
}

std::string toml_key(std::string_view key) {
  // An empty key has to be quoted, and so does one with a dot: bare, `a.b` would mean key `b` in
  // table `a`.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return bare ? std::string(key) : toml_string(key);
}

std::string toml_string(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test,
    // breaking UTF-8 characters into escapes.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          append_hex_byte(out, c, true);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quarvell::state
