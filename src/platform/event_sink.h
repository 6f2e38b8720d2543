// Where backend events go: the desktop shell delivers them to the page,
// tests record them. `emit` may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarvell::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the event's data as JSON text; the page receives
  // {"event": event, "payload": <payload>}.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace quarvell::platform
