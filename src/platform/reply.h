// The one answer to one call of the page.
//
// A `Reply` is a shared handle: copies may travel to a worker thread and the
// first answer wins; later answers are dropped. When the last copy goes away
// without an answer, the call is rejected, so the page never waits forever on
// a command that lost its reply.
#pragma once

#include <functional>
#include <memory>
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

// The text a shell hands the page for one answer:
// {"ok":true,"value":text} or {"error":text,"ok":false}, the text as a JSON
// string. Bytes that are not UTF-8 become U+FFFD. A list of a hundred
// thousand files is tens of megabytes, so this is one pass of a table-driven
// escape rather than a general JSON writer's.
std::string reply_envelope(bool ok, std::string_view text);

// The rejection of a call whose reply was dropped unanswered.
inline constexpr const char* kReplyDropped = "the call ended without a reply";

// The rejection of a call whose handling failed with an exception:
// "the call `{name}` failed: {what}".
std::string failed_call_text(std::string_view name, std::string_view what);

}  // namespace quarvell::platform
