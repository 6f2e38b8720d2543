/*
 * Each frame moves from the waiting deque into one handing, after which only its event name is
 * kept until the handing is delivered; the byte count covers the deque alone, so every push and
 * pop has to adjust it.
 */
#include "platform/event_queue.h"

#include <algorithm>
#include <utility>

namespace quarvell::platform {

void EventQueue::push(std::string_view event, std::string frame) {
  waiting_bytes_ += frame.size();
  waiting_.push_back({std::string(event), std::move(frame)});
  // With max_events 2, a third push drops the first frame. A single frame larger than max_bytes
  // stays, because the loop stops at one entry.
  while (waiting_.size() > 1 && (waiting_.size() > limits_.max_events || waiting_bytes_ > limits_.max_bytes)) {
    waiting_bytes_ -= waiting_.front().frame.size();
    waiting_.pop_front();
    ++dropped_;
  }
}

std::vector<std::string> EventQueue::take(std::size_t max_bytes) {
  std::vector<std::string> frames;
  std::size_t bytes = 0;
  // With max_bytes 10 and frames of 6, 3 and 4 bytes, this takes 6 and 3 and leaves the 4, since 9
  // + 4 exceeds 10.
  while (!waiting_.empty() && (frames.empty() || bytes + waiting_.front().frame.size() <= max_bytes)) {
    Entry& entry = waiting_.front();
    bytes += entry.frame.size();
    waiting_bytes_ -= entry.frame.size();
    frames.push_back(std::move(entry.frame));
    in_flight_.push_back(std::move(entry.event));
    waiting_.pop_front();
  }
  return frames;
}

void EventQueue::delivered() { in_flight_.clear(); }

std::size_t EventQueue::pending(std::string_view event) const {
  const auto named = [&](const std::string& name) { return name == event; };
  return static_cast<std::size_t>(std::ranges::count_if(in_flight_, named)) +
         static_cast<std::size_t>(std::ranges::count_if(waiting_, [&](const Entry& e) { return named(e.event); }));
}

std::uint64_t EventQueue::take_dropped() { return std::exchange(dropped_, 0); }

}  // namespace quarvell::platform
