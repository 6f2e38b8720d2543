// The commands that are one REST call each, as rows of descriptor tables
// run by one function, `run_server_command`, in six steps and nothing else:
//
//   1. arguments, read in the row's order from the call's text; the first
//      missing or mistyped one ends the call with the shell's plain-text
//      argument error (before any guard, so a signed-out user with a bad
//      argument still gets the argument error);
//   2. the guard (`authed_client` or `require_admin`), which copies what it
//      needs under the state lock and lets go before any request;
//   3. the path, whose "{}" segments take the row's leading arguments in
//      order (ids in decimal, a text segment refused when it could name
//      another endpoint), the query pieces in the row's order (every text
//      value encoded), and the body:
//      complete (every key, null when not given) or partial (given keys
//      only), keys in ascending byte order;
//   4. one request, never repeated, to the address normalised the way a
//      browser parses it (`ApiClient::send_to_address`);
//   5. the reply's `data` against what the row expects (a record, a list
//      that is empty when missing, nothing, or anything);
//   6. the reply written by the record writers, or the error object.
//
// A command is a row:
//
//   {.name = "delete_task", .endpoint = E::TaskDelete,
//    .args = {id("repoId"), id("taskId")}, .reply = nothing},
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/endpoints.h"
#include "core/error.h"
#include "records/call_arguments.h"
#include "records/json_value.h"
#include "state/app_state.h"

namespace quarvell::platform {
class EventSink;
}

namespace quarvell::commands::server {

// ---------------------------------------------------------------------------
// Arguments

enum class Type : std::uint8_t {
  Id,     // JSON integer within signed 64 bits
  I32,    // JSON integer within signed 32 bits
  Text,   // JSON string
  Bool,   // true or false
  Texts,  // array of strings
  Ids,    // array of signed 64-bit integers
  Json,   // any JSON value
  Bytes,  // array of integers 0..255, read straight into bytes
};

// Required, Optional (absent or null: not given, or the fallback), or
// Present (null is a value).
using records::Need;

struct Arg {
  std::string_view key;  // camelCase, as the page sends it
  Type type = Type::Id;
  Need need = Need::Required;
  std::string_view fallback{};  // JSON text used when not given
};

constexpr Arg id(std::string_view key) { return {key, Type::Id}; }
constexpr Arg text(std::string_view key) { return {key, Type::Text}; }
constexpr Arg optional(Arg arg, std::string_view fallback = {}) {
  arg.need = Need::Optional;
  arg.fallback = fallback;
  return arg;
}

// One argument after reading: `given` is false for an optional one that
// was absent or null and has no fallback.
struct Value {
  Type type = Type::Id;
  bool given = false;
  std::int64_t number = 0;         // Id, I32
  bool flag = false;               // Bool
  std::string text;                // Text; Bytes (the raw bytes)
  std::vector<std::string> texts;  // Texts
  std::vector<std::int64_t> ids;   // Ids
  records::JsonValue json;         // Json
};

struct Arguments {
  std::vector<Value> values;  // in the row's order
  std::span<const Arg> specs;
  [[nodiscard]] const Value& operator[](std::string_view key) const;
};

// Reads the row's arguments from the call's text. The error is the
// shell's plain text "invalid args `{key}` for command `{name}`: {reason}".
std::expected<Arguments, std::string> read_arguments(std::string_view command, std::span<const Arg> specs,
                                                     std::string_view args_text);

// ---------------------------------------------------------------------------
// Requests

enum class Guard : std::uint8_t { Authed, Admin };

// How a text value is written into the query; numbers and booleans go in
// their plain form. A text never goes as it is: "&", "#", "+" or "%" in it
// would end it, add a piece or be decoded by the server.
enum class Encoding : std::uint8_t {
  Percent,  // RFC 3986 unreserved bytes kept, every other byte %XX
  Form,     // form encoding: "*-._" kept, space "+", others %XX
};

enum class When : std::uint8_t {
  Given,   // written when the argument was given (or has a fallback)
  IfTrue,  // a boolean, written as "key=true" only when true
};

struct QueryPiece {
  std::string_view key;
  std::string_view arg;
  Encoding encoding = Encoding::Percent;
  When when = When::Given;
};

enum class BodyStyle : std::uint8_t { None, Complete, Partial };

struct BodyKey {
  std::string_view key;  // snake_case, as the server reads it
  std::string_view arg;
  bool only_if_true = false;  // a flag sent only when true
};

// Turns a 2xx reply body into the command's reply text. `no_data` is the
// text of the ServerError when a value is expected and there is none.
using ReplyReader = Result<std::string> (*)(std::string_view body, std::string_view no_data);

struct CommandSpec;

// What a command needs besides its arguments.
struct Call {
  state::SharedAppState* state = nullptr;
  std::string_view args_text;
  platform::EventSink* events = nullptr;
  // The tab current when the call was received: its server is the one
  // asked.
  state::WorkspaceTarget workspace{};
};

// A rejected call: the shell's argument text, or a command error.
struct Rejection {
  std::optional<std::string> argument;
  AppError error;
};
using Outcome = std::expected<std::string, Rejection>;

// A command whose request is not the frame's (raw bytes, batches, two
// servers); it still reads its arguments through its row.
using Handler = Outcome (*)(const CommandSpec& spec, const Call& call);

struct CommandSpec {
  std::string_view name;
  api::Endpoint endpoint;  // method, path template, limits, missing-data text
  Guard guard = Guard::Authed;
  std::vector<Arg> args{};  // the first ones fill the path's "{}", in order
  std::vector<QueryPiece> query{};
  BodyStyle body = BodyStyle::None;
  std::vector<BodyKey> keys{};
  ReplyReader reply = nullptr;
  std::optional<api::NoData> no_data{};  // when it differs from the endpoint's
  Handler handler = nullptr;
};

// The rows of every command group.
std::span<const CommandSpec> task_commands();
std::span<const CommandSpec> collaboration_commands();
std::span<const CommandSpec> admin_commands();
std::span<const CommandSpec> build_commands();

// The row of a command, or null.
const CommandSpec* find_server_command(std::string_view name);
// Every row of every group.
std::vector<const CommandSpec*> all_server_commands();

Outcome run_server_command(const CommandSpec& spec, const Call& call);
// By name; an unknown name is an InternalError.
Outcome run_server_command(std::string_view name, const Call& call);

// Steps 1 to 3 but the body, for the hand-written commands: the arguments,
// the row's guard, and the request's target (path and query).
struct Prepared {
  Arguments args;
  api::ApiClient client;
  std::string target;
};
std::expected<Prepared, Rejection> prepare(const CommandSpec& spec, const Call& call);

// Pieces of the frame, shared with the hand-written commands.
Result<std::string> request_target(const CommandSpec& spec, const Arguments& args);
std::optional<std::string> request_body(const CommandSpec& spec, const Arguments& args);
Rejection failed(AppError error);

// A text placed as one path segment must stay one segment of the same
// endpoint: refused when it is empty, is ".", begins or ends with a blank,
// holds a control byte, "/", "\", "?" or "#", or holds ".." (each also
// percent-encoded, "%2e" for ".").
Result<void> check_path_text(std::string_view what, std::string_view value);

// ---------------------------------------------------------------------------
// Reply readers

// (`record<T>` and `list<T>` are in server_rows.h.)
Result<std::string> nothing(std::string_view body, std::string_view no_data);
Result<std::string> ignored(std::string_view body, std::string_view no_data);

}  // namespace quarvell::commands::server
