// The events a shell holds for the page until the page takes them, bounded:
// a page that does not keep up (a build printing thousands of lines a second,
// a window that is busy drawing) costs the oldest waiting events, counted,
// never the memory of the client or of the web view. A shell hands the page
// what waits in one go and takes nothing more until the page has run it, so
// at most one handing is on its way at a time.
//
//   queue.push(event, frame);                 // under the shell's lock
//   auto frames = queue.take(kHandingBytes);  // then to the page
//   ...
//   queue.delivered();                        // the page has run them
//
// Not thread-safe: the shell holds its own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quarvell::platform {

struct EventQueueLimits {
  std::size_t max_events = 4096;
  std::size_t max_bytes = std::size_t{16} << 20;  // of frames waiting
};

class EventQueue {
 public:
  explicit EventQueue(EventQueueLimits limits = {}) : limits_(limits) {}

  // Queues the frame of one event. Beyond the limits the oldest waiting
  // frames are dropped (never the one just queued) and counted.
  void push(std::string_view event, std::string frame);

  // The waiting frames, oldest first, as one handing: at least one when any
  // waits, then more while they stay within `max_bytes`. They are in flight
  // until `delivered`.
  std::vector<std::string> take(std::size_t max_bytes);
  void delivered();

  bool has_waiting() const { return !waiting_.empty(); }
  bool in_flight() const { return !in_flight_.empty(); }
  // The events of this name waiting or in flight.
  std::size_t pending(std::string_view event) const;
  // The frames dropped since the last call.
  std::uint64_t take_dropped();

 private:
  struct Entry {
    std::string event;
    std::string frame;
  };
  EventQueueLimits limits_;
  std::deque<Entry> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::vector<std::string> in_flight_;  // the events' names
  std::uint64_t dropped_ = 0;
};

}  // namespace quarvell::platform
