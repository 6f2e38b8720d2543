// A wait on an event itself, with no clock in it: it ends when the event
// happened, or when the work that was to make it happen has ended without
// it (a child process that exited, a call that returned). A loaded machine
// makes such a wait longer, never wrong.
//
//   ASSERT_TRUE(wait_on([&] { return landed(); }, child_ended(pid))) << "the clone ended first";
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace quarvell::testing {

// Only a hang ends a wait otherwise (a child forked while another thread
// held a lock of the allocator never runs on): far beyond any load, and
// below the test's own time limit, so that the hang fails the test with a
// message of its own.
inline constexpr std::chrono::minutes kHangGuard{4};

// True once `happened()` holds; false when `ended()` held first and the
// event had still not happened after it, or after a hang (kHangGuard).
template <class Happened, class Ended>
bool wait_on(Happened&& happened, Ended&& ended) {
  const auto hung = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    if (happened()) return true;
    if (ended() || std::chrono::steady_clock::now() > hung) return happened();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// True once `happened()` holds; false only after a hang (kHangGuard). For
// an event that nothing the test can watch ends without (a thread or a
// process that the code under test started and keeps to itself).
template <class Happened>
bool eventually(Happened&& happened) {
  return wait_on(happened, [] { return false; });
}

// For a watch set up off the test's thread with no event for its start:
// `touch` is done again after each `pause` until `seen()` holds; false only
// after a hang. The pause only paces the touches (a watch that waits for a
// quiet moment sees none while they come faster); no outcome depends on it.
template <class Touch, class Seen>
bool touched_until_seen(Touch&& touch, Seen&& seen, std::chrono::milliseconds pause = std::chrono::seconds(2)) {
  return eventually([&] {
    touch();
    const auto next = std::chrono::steady_clock::now() + pause;
    return wait_on(seen, [&] { return std::chrono::steady_clock::now() > next; });
  });
}

// A hold of the test's at a moment of the code under test (a fault's
// `before` step of the test double): `hold()` waits until the test calls
// `open()`, which the gate's end also does, so that a failed assertion
// never leaves the double waiting.
//
//   Gate pressed;
//   server->add_fault({..., .kind = FaultKind::Delay, .times = 1, .before = pressed.hold()});
//   ... the request is at the server: act ...
//   pressed.open();
class Gate {
 public:
  Gate() = default;
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // The step that waits; it keeps what it needs, so it may outlive the gate.
  [[nodiscard]] std::function<void(const std::string&)> hold() const {
    return [opened = opened_](const std::string&) { (void)opened.wait_for(kHangGuard); };
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

// Whether the child `pid` has ended, without reaping it (a later waitpid
// still sees its status).
inline auto child_ended(pid_t pid) {
  return [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
}

// Whether the work behind `future` has returned.
template <class T>
auto returned(const std::future<T>& future) {
  return [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
}

}  // namespace quarvell::testing
