#include "platform/reply.h"

#include <atomic>
#include <utility>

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
