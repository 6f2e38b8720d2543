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
#include <future>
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
