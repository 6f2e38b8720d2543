// Runs a piece of work that may hang (a shut-down) on a thread of its own
// and waits for it within a limit. A hang then fails the test instead of
// holding its process: the thread is left behind, keeping what the work
// captured alive.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace quarvell::testing {

// False when `work` has not returned within `limit`.
inline bool returns_within(std::function<void()> work, std::chrono::milliseconds limit) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread([work = std::move(work), returned] {
    work();
    returned->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace quarvell::testing
