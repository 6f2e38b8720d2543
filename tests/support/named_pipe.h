// A named pipe where a file is expected, and a guard for code that must not
// wait on one: `finishes_alone` runs the code on a thread, and should it
// still run after a generous while, opens the pipe for writing and closes it
// again (which releases an open or a read waiting there) until the code
// ends, so that a test of such a wait fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

namespace quarvell::testing {

class NamedPipe {
 public:
  explicit NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  }

  // True when `body` ended without anyone writing to the pipe.
  bool finishes_alone(const std::function<void()>& body,
                      std::chrono::seconds patience = std::chrono::seconds(30)) const {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    bool alone = done.wait_for(patience) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    runner.join();
    done.get();
    return alone;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarvell::testing
