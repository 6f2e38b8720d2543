// Runs an action the moment anyone has read from a file (inotify), on a
// thread of its own: a test uses it to act while the code under test reads
// that file, after its first bytes were read, with no sleep deciding the
// order.
//
//   testing::OnFirstRead save(root / "big.bin", [&] { write_at_start(root / "big.bin", "x"); });
//   ... the code under test reads big.bin ...
//   EXPECT_TRUE(save.fired());   // once the code under test returned
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace quarvell::testing {

class OnFirstRead {
 public:
  OnFirstRead(const std::filesystem::path& file, std::function<void()> action,
         std::chrono::milliseconds limit = std::chrono::seconds(30))
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_ACCESS) < 0) return;
    thread_ = std::thread([this, action = std::move(action), limit] {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          action();
          fired_.store(true);
          return;
        }
        if (stop_.load() || std::chrono::steady_clock::now() >= deadline) return;
      }
    });
  }
  ~OnFirstRead() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  OnFirstRead(const OnFirstRead&) = delete;
  OnFirstRead& operator=(const OnFirstRead&) = delete;

  // Ends the watch (a read already seen still runs the action) and tells
  // whether the action ran.
  [[nodiscard]] bool fired() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return fired_.load();
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace quarvell::testing
