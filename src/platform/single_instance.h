// One running client per user: the first start holds an exclusive lock on a
// file and listens on a Unix socket beside it; a later start finds the lock
// taken, tells the first over the socket, and ends. It needs no session bus
// and no display, so it runs before the window system is touched.
//
// The folder is $XDG_RUNTIME_DIR when that is set and is a folder of ours
// closed to everybody else, else a private folder /tmp/quarvell-<uid>
// (created 0700, refused when another user owns it or others may enter).
// A crashed first instance leaves a socket file but no lock (the kernel drops
// it), so the next start takes over.
//
//   auto guard = SingleInstance::acquire(SingleInstance::default_dir(), "quarvell");
//   if (guard && guard->is_primary()) guard->listen([&] { shell.post(show); });
//   else if (guard && guard->notify_primary()) return 0;
//   else if (guard && guard->is_primary()) { /* the first ended: go on */ }
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace quarvell::platform {

class SingleInstance {
 public:
  static Result<std::filesystem::path> default_dir();

  // Takes the lock when it is free. Fails only when the folder or the lock
  // file cannot be used.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                         const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool is_primary() const { return primary_; }

  // Primary: serves the socket on a thread of its own and calls
  // `on_second_instance` there for every later start.
  Result<void> listen(std::function<void()> on_second_instance);

  // Secondary: tells the primary that the program was started again.
  // Retries, up to a minute, while the primary holds the lock but does not
  // listen yet. When the lock comes free meanwhile (the primary ended), this
  // guard takes it and becomes the primary (`is_primary()`), and the call
  // fails: nobody is left to tell.
  Result<void> notify_primary();

 private:
  SingleInstance() = default;
  void serve();

  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void()> on_second_instance_;
  std::thread server_;
};

}  // namespace quarvell::platform
