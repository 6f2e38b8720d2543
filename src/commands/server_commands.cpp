/*
 * Turns a table entry (CommandSpec) and a call's JSON arguments into one request to the server,
 * and the reply into JSON text. Unless the entry has a handler of its own, the arguments become
 * typed Values, a client is obtained for the call's workspace, the address and body are built from
 * the entry, and its reply function reads what comes back. Values stand in the order of the
 * entry's argument list, and the path's {} segments take the leading ones by position, so that
 * order matters. A failure ends the run as a Rejection: a plain text for bad arguments, an
 * AppError for the rest.
 */
#include "commands/server_commands.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "api/api_client.h"
#include "api/http_error.h"
#include "api/url.h"
#include "commands/helpers.h"
#include "core/text.h"
#include "records/call_arguments.h"
#include "records/envelope.h"
#include "records/json_reader.h"
#include "records/record.h"

namespace quarvell::commands::server {

namespace {

using records::JsonReader;
using records::ReadMode;

// An array of byte values straight into bytes: a value object per byte
// would cost some twenty times the file's size.
bool read_bytes(JsonReader& r, std::string& out) {
  if (r.peek() != '[') return r.fail_invalid_type("a sequence");
  // Sized once from the element count, so that a large file does not make the string grow again
  // and again.
  out.reserve(r.count_array_elements());
  if (!r.begin_array()) return false;
  bool first = true;
  for (;;) {
    const int more = r.next_element(first);
    // Zero is the regular end of the array; a negative result is a failure the reader has already
    // met.
    if (more <= 0) return more == 0;
    const char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("u8");
    // Kept from before the number is read, so that a refusal points at its start and not behind
    // it.
    const char* at = r.pos();
    records::JsonNumber n;
    if (!r.read_number(n)) return false;
    // 255 is stored as one byte; 256 and -1 fall through to the "invalid value" message, a
    // fraction to "invalid type".
    if (n.kind == records::JsonNumber::Kind::Unsigned && n.u <= 255) {
      out.push_back(static_cast<char>(n.u));
      continue;
    }
    std::string found;
    if (n.kind == records::JsonNumber::Kind::Float) {
      found = "floating point `";
      records::append_f64(found, n.f);
      return r.fail("invalid type: " + found + "`, expected u8", at);
    }
    found = n.kind == records::JsonNumber::Kind::Negative ? std::to_string(n.i) : std::to_string(n.u);
    return r.fail("invalid value: integer `" + found + "`, expected u8", at);
  }
}

// The caller sets v.type first: it picks both the codec and the member that is filled. Id and I32
// share `number`, Text and Bytes share `text`.
bool read_value(JsonReader& r, Value& v) {
  switch (v.type) {
    case Type::Id: return records::Codec<std::int64_t>::read(r, v.number);
    case Type::I32: {
      std::int32_t n = 0;
      if (!records::Codec<std::int32_t>::read(r, n)) return false;
      v.number = n;
      return true;
    }
    case Type::Text: return records::Codec<std::string>::read(r, v.text);
    case Type::Bool: return records::Codec<bool>::read(r, v.flag);
    case Type::Texts: return records::Codec<std::vector<std::string>>::read(r, v.texts);
    case Type::Ids: return records::Codec<std::vector<std::int64_t>>::read(r, v.ids);
    case Type::Json: return records::read_json_value(r, v.json);
    case Type::Bytes: return read_bytes(r, v.text);
  }
  return false;
}

// Parses one argument's text; the reason of the failure otherwise.
std::optional<std::string> parse_value(std::string_view text, Value& v) {
  JsonReader r(text, ReadMode::Argument);
  // finish() refuses text left over behind the value, as in "5 6". `given` is set only after both
  // steps, so a failed value never counts as given.
  if (!read_value(r, v) || !r.finish()) return r.error_message();
  v.given = true;
  return std::nullopt;
}

// Bytes arrive as an array of numbers but leave as a string: [72,105] is written as "Hi".
void write_value(records::JsonWriter& w, const Value& v) {
  switch (v.type) {
    case Type::Id:
    case Type::I32: w.i64(v.number); break;
    case Type::Text:
    case Type::Bytes: w.string(v.text); break;
    case Type::Bool: w.boolean(v.flag); break;
    case Type::Texts: records::write_json(w, v.texts); break;
    case Type::Ids: records::write_json(w, v.ids); break;
    case Type::Json: records::write_json_value(w, v.json); break;
  }
}

// Numbers and booleans need no escaping, being only digits, a minus sign or letters; text is
// escaped as the query piece asks.
std::string query_value(const Value& v, Encoding encoding) {
  switch (v.type) {
    case Type::Id:
    case Type::I32: return std::to_string(v.number);
    case Type::Bool: return v.flag ? "true" : "false";
    default: break;
  }
  return encoding == Encoding::Form ? api::form_encode(v.text) : api::percent_encode(v.text);
}

}  // namespace

// An unknown key yields one shared static Value, so the reference stays valid and callers need no
// null check.
const Value& Arguments::operator[](std::string_view key) const {
  for (std::size_t k = 0; k < specs.size(); ++k)
    if (specs[k].key == key) return values[k];
  static const Value none;
  return none;
}

// Adds one Value per spec even when the key is absent, which keeps values[k] matched to specs[k].
// The first bad argument ends the reading.
std::expected<Arguments, std::string> read_arguments(std::string_view command, std::span<const Arg> specs,
                                                     std::string_view args_text) {
  auto members = records::read_call_members(command, args_text);
  if (!members) return std::unexpected(std::move(members.error()));
  Arguments args;
  args.specs = specs;
  args.values.reserve(specs.size());
  for (const Arg& spec : specs) {
    Value& v = args.values.emplace_back();
    v.type = spec.type;
    std::optional<std::string_view> found = members->find(spec.key);
    // Compares the raw JSON text: a string argument "null" still has its quotes here and so counts
    // as a value.
    const auto member = !found ? records::Member::Absent
                        : *found == "null" ? records::Member::Null
                                           : records::Member::Value;
    auto given = records::key_given(command, spec.key, member, spec.need);
    if (!given) return std::unexpected(std::move(given.error()));
    if (!*given) {
      // The fallback is JSON text too and takes the same parser, so a fallback of 50 for an I32
      // key gives number 50 with `given` set. Without one the Value stays not given.
      if (spec.fallback.empty()) continue;
      found = spec.fallback;
    } else if (member == records::Member::Null) {
      v.given = true;  // a key that must be present holds null: json stays null
      continue;
    }
    if (auto reason = parse_value(*found, v)) return std::unexpected(records::argument_error(command, spec.key, *reason));
  }
  return args;
}

Rejection failed(AppError error) { return Rejection{std::nullopt, std::move(error)}; }

// Decodes only to judge: the caller sends the value as it was written. "a%2Fb" is refused because
// it decodes to "a/b"; "v1.2" passes, "v1..2" does not.
Result<void> check_path_text(std::string_view what, std::string_view value) {
  const std::string decoded = percent_decode(value);
  const bool control = std::any_of(decoded.begin(), decoded.end(), [](char ch) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
  // "." and ".." (also as %2e) would be dropped or climb when the address
  // is normalised, so the request would reach another endpoint; blanks at
  // the end of the address are stripped ("key " would name "key", " " the
  // collection), so a segment may not begin or end with one.
  const bool blank_end = !decoded.empty() && (decoded.front() == ' ' || decoded.back() == ' ');
  if (decoded.empty() || blank_end || decoded == "." || control ||
      decoded.find_first_of("/\\?#") != std::string::npos || decoded.find("..") != std::string::npos) {
    return std::unexpected(invalid_path(std::string(what) + " cannot be one segment of a request path: \"" +
                                        utf8_lossy(clipped_for_message(value)) + "\""));
  }
  return {};
}

// Segments are filled by position: "/a/{}/b/{}" with 7 and "x" gives "/a/7/b/x". Any argument that
// is not Text is written from `number`, so a path argument has to be Id, I32 or Text.
Result<std::string> request_target(const CommandSpec& spec, const Arguments& args) {
  const api::EndpointInfo& info = api::endpoint_info(spec.endpoint);
  std::string out;
  std::string_view rest = info.path;
  std::size_t next = 0;
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out.append(rest.substr(0, at));
    rest.remove_prefix(at + 2);
    if (next >= args.values.size()) return std::unexpected(internal_error("no argument for a segment of " + std::string(info.path)));
    const Value& v = args.values[next];
    if (v.type == Type::Text) {
      if (auto ok = check_path_text(args.specs[next].key, v.text); !ok) return std::unexpected(ok.error());
      out += v.text;
    } else {
      out += std::to_string(v.number);
    }
    ++next;
  }
  out.append(rest);
  char separator = '?';
  for (const QueryPiece& piece : spec.query) {
    const Value& v = args[piece.arg];
    if (!v.given || (piece.when == When::IfTrue && !v.flag)) continue;
    out.push_back(separator);
    // Changes only once a piece is written, so the first piece sent gets the "?" even when earlier
    // ones were skipped.
    separator = '&';
    out += piece.key;
    out.push_back('=');
    out += query_value(v, piece.encoding);
  }
  return out;
}

// No body at all (nullopt) differs from an object without keys, which is sent as {}.
std::optional<std::string> request_body(const CommandSpec& spec, const Arguments& args) {
  if (spec.body == BodyStyle::None) return std::nullopt;
  std::vector<const BodyKey*> keys;
  for (const BodyKey& key : spec.keys) keys.push_back(&key);
  // Keys go out in name order, whatever their order in the table; sorting pointers leaves the
  // table itself untouched.
  std::sort(keys.begin(), keys.end(), [](const BodyKey* a, const BodyKey* b) { return a->key < b->key; });
  std::string out;
  records::JsonWriter w(out);
  w.begin_object();
  for (const BodyKey* key : keys) {
    const Value& v = args[key->arg];
    const bool given = v.given && (!key->only_if_true || v.flag);
    // A key not given is left out of a Partial body and written as null otherwise. An only_if_true
    // key that is false or absent is left out in both styles.
    if (!given && (spec.body == BodyStyle::Partial || key->only_if_true)) continue;
    w.key(key->key);
    if (given) write_value(w, v);
    else w.null();
  }
  w.end_object();
  return out;
}

// Arguments come first, so a malformed call is reported as such even when there is no state or no
// signed-in account. The address is built last, from arguments already parsed.
std::expected<Prepared, Rejection> prepare(const CommandSpec& spec, const Call& call) {
  auto args = read_arguments(spec.name, spec.args, call.args_text);
  if (!args) return std::unexpected(Rejection{std::move(args.error()), {}});
  if (call.state == nullptr) return std::unexpected(failed(internal_error("no application state")));
  auto client = spec.guard == Guard::Admin ? require_admin(*call.state, call.workspace)
                                            : authed_client(*call.state, call.workspace);
  if (!client) return std::unexpected(failed(std::move(client.error())));
  auto target = request_target(spec, *args);
  if (!target) return std::unexpected(failed(std::move(target.error())));
  return Prepared{std::move(*args), std::move(*client), std::move(*target)};
}

Outcome run_server_command(const CommandSpec& spec, const Call& call) {
  // A handler takes over the whole call: nothing has been parsed or prepared for it, so it must do
  // that itself.
  if (spec.handler != nullptr) return spec.handler(spec, call);
  auto ready = prepare(spec, call);
  if (!ready) return std::unexpected(std::move(ready.error()));
  std::optional<std::string> body = request_body(spec, ready->args);

  const api::EndpointInfo& info = api::endpoint_info(spec.endpoint);
  auto reply = ready->client.send_to_address(info.method, ready->target,
                                             body ? api::RequestBody::json(std::move(*body)) : api::RequestBody::none(),
                                             {.limits = info.limits, .max_reply_bytes = info.max_reply_bytes});
  if (!reply) return std::unexpected(failed(std::move(reply.error())));
  // The entry's own no-data text, when set, wins over the endpoint's.
  auto text = spec.reply(reply->body, api::no_data_text(spec.no_data.value_or(info.no_data)));
  if (!text) return std::unexpected(failed(std::move(text.error())));
  return std::move(*text);
}

Outcome run_server_command(std::string_view name, const Call& call) {
  const CommandSpec* spec = find_server_command(name);
  if (spec == nullptr) return std::unexpected(failed(internal_error("no server command named " + std::string(name))));
  return run_server_command(*spec, call);
}

// The pointers lead into the groups' own tables, which therefore have to outlive every user of the
// list.
std::vector<const CommandSpec*> all_server_commands() {
  std::vector<const CommandSpec*> all;
  for (auto group : {task_commands(), collaboration_commands(), admin_commands(), build_commands()})
    for (const CommandSpec& spec : group) all.push_back(&spec);
  return all;
}

const CommandSpec* find_server_command(std::string_view name) {
  // Built once, on the first lookup. emplace keeps the entry already there, so of two commands
  // with one name the earlier group's wins.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const CommandSpec* spec : all_server_commands()) map.emplace(spec->name, spec);
    return map;
  }();
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

// For replies expected to carry no data: the body is still read, and one that does not decode is
// an error, not null.
Result<std::string> nothing(std::string_view body, std::string_view) {
  if (auto read = records::read_api_data_empty(body); !read) return std::unexpected(api::decode_error(read.error()));
  return std::string("null");
}

// Unlike `nothing`, takes any JSON value as the data and drops it; a body that cannot be decoded
// still fails.
Result<std::string> ignored(std::string_view body, std::string_view) {
  auto read = records::read_api_data<records::JsonValue>(body);
  if (!read) return std::unexpected(api::decode_error(read.error()));
  return std::string("null");
}

}  // namespace quarvell::commands::server
