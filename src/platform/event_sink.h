// Where backend events go: the desktop shell delivers them to the page,
// tests record them. `emit` may be called from any thread and never waits
// for the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvell::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the event's data as JSON text; the page receives
  // {"event": event, "payload": <payload>}.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The events of this name emitted that the page has not taken yet (0 when
  // the sink cannot tell). A producer that can merge what it sends holds its
  // next event back while its last one waits, so a page that does not keep
  // up gets fewer, larger events instead of a growing queue.
  virtual std::size_t pending(std::string_view event) const {
    (void)event;
    return 0;
  }
};

}  // namespace quarvell::platform
