// An event sink that keeps every event a command emits, in order, for the
// test to read back; `emit` may come from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_sink.h"

namespace quarvell::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text, as emitted
  bool operator==(const RecordedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RecordedEvent& e) { return out << e.name << ' ' << e.payload; }

class RecordingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::scoped_lock lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  void clear() {
    std::scoped_lock lock(mutex_);
    events_.clear();
  }
  std::vector<RecordedEvent> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::scoped_lock lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace quarvell::testing
