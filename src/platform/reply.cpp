#include "platform/reply.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

#include "core/text.h"

namespace quarvell::platform {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(false, kReplyDropped);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  Sink sink;
  std::atomic<bool> done{false};
};

std::string reply_envelope(bool ok, std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  if (ok) {
    out.reserve(text.size() + 32);
    out.append(R"({"ok":true,"value":)");
    out.append(text);
    out.push_back('}');
    return out;
  }
  // Room for the keys and the usual escapes (a JSON text escapes about one
  // byte in six: its quotes).
  out.reserve(text.size() + text.size() / 4 + 32);
  out.append(R"({"error":)");
  append_json_string(out, text);
  out.append(R"(,"ok":false})");
  return out;
}

std::expected<CallEnvelope, std::string> read_call_envelope(std::string_view text) {
  const nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  if (call.is_object()) {
    const auto name = call.find("name");
    const auto args = call.find("args");
    if (name != call.end() && name->is_string() && args != call.end() && args->is_string())
      return CallEnvelope{name->get<std::string>(), args->get<std::string>()};
  }
  return std::unexpected("the call must be {\"name\": text, \"args\": JSON text}");
}

std::string json_string_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_record(std::string_view event, std::string_view payload_json) {
  return "{\"event\":" + json_string_text(event) + ",\"payload\":" + std::string(payload_json) + "}";
}

EnvelopeParts reply_envelope_parts(bool ok, std::string text) {
  if (ok && is_valid_utf8(text)) return {R"({"ok":true,"value":)", std::move(text), "}"};
  return {reply_envelope(ok, text), {}, {}};
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::answered() const { return state_->done.load(); }

void Reply::answer(bool ok, std::string text) const {
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(text));
}

std::string failed_call_text(std::string_view name, std::string_view what) {
  return "the call `" + std::string(name) + "` failed: " + std::string(what);
}

}  // namespace quarvell::platform
