// The one answer to one call of the page.
//
// A `Reply` is a shared handle: copies may travel to a worker thread and the
// first answer wins; later answers are dropped. When the last copy goes away
// without an answer, the call is rejected, so the page never waits forever on
// a command that lost its reply.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvell::platform {

class Reply {
 public:
  // `sink(ok, text)`: ok with the reply's JSON text, or not ok with the
  // rejection text (an error object's JSON text, or a plain message). It is
  // called exactly once, on the thread that answers.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit Reply(Sink sink);

  void resolve(std::string json_text) const { answer(true, std::move(json_text)); }
  void reject(std::string text) const { answer(false, std::move(text)); }
  bool answered() const;

 private:
  void answer(bool ok, std::string text) const;
  struct State;
  std::shared_ptr<State> state_;
};

// The text a shell hands the page for one answer: {"ok":true,"value":text}
// with the reply's JSON text as it is (or {"ok":true,"tables":true,
// "value":text} with its record lists compacted, see above), so the page parses a list of a
// hundred thousand files once and gets the value (a JSON string around it
// would cost a second parse of tens of megabytes); or
// {"error":text,"ok":false}, the rejection text as a JSON string (an error
// object's text or a plain message, which the page reads either way). Bytes
// that are not UTF-8 become U+FFFD. A reply text that is not JSON makes an
// envelope the page cannot parse, which the bridge rejects as an invalid
// reply; the commands answer through the record writers, so it is not one.
std::string reply_envelope(bool ok, std::string_view text);

// Lists of records as tables, for the way to the page: the browser takes in
// a reply at tens of milliseconds per megabyte, and a list of a hundred
// thousand rows repeats its member names a hundred thousand times. Every
// array of two objects or more that share one sequence of member names
// becomes, where that is shorter, ["\u0000rows",[names...],count,columns...],
// a column listing its value for each row, or holding one value when every
// row has that same text, number, true, false or null; values are compacted
// the same way. The
// bridge script turns each table back into the objects, members in the same
// order. Nothing else changes: numbers, strings and names are copied as they
// are written. The text is left as it is (nullopt) when it holds no such
// array, is not JSON, is nested deeper than the bridge's walk may go, or
// holds the escape "\u0000" (so no text of the reply can pass for a mark).
std::optional<std::string> compact_record_lists(std::string_view json_text);

// A reply from this size on is sent with its record lists as tables (the
// envelope then says "tables":true); a smaller one is sent as it is.
inline constexpr std::size_t kCompactRepliesFrom = 16 * 1024;

// One call as the bridge script sends it, {"name": text, "args": JSON
// text}: both shells read it here.
struct CallEnvelope {
  std::string name;
  std::string args_json;  // the argument object's text, read by the command
};
// The call, or the rejection of a text that is not one.
std::expected<CallEnvelope, std::string> read_call_envelope(std::string_view text);

// The record of one event for the page: {"event":name,"payload":payload}.
std::string event_record(std::string_view event, std::string_view payload_json);

// Compact JSON text of a string; bytes that are not UTF-8 become U+FFFD.
std::string json_string_text(std::string_view text);

// The same envelope in three pieces to send one after the other, so that a
// reply of tens of megabytes goes out without being copied into a second
// buffer: `value` is the reply text itself when it needs no change, and
// `head` the whole envelope otherwise (with `value` and `tail` empty).
struct EnvelopeParts {
  std::string head;
  std::string value;
  std::string_view tail;
};
EnvelopeParts reply_envelope_parts(bool ok, std::string text);

// The rejection of a call whose reply was dropped unanswered.
inline constexpr const char* kReplyDropped = "the call ended without a reply";

// The rejection of a call whose handling failed with an exception:
// "the call `{name}` failed: {what}".
std::string failed_call_text(std::string_view name, std::string_view what);

}  // namespace quarvell::platform
