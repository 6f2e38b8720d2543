/*
 * Turns inotify notices into messages of absolute paths, using a map from watch descriptor to
 * folder path. The factory opens the descriptors and places the root's watch; the object then owns
 * both descriptors and a thread that walks the tree, waits in poll and calls the sink. The
 * destructor ends that thread through an eventfd.
 */
#include "platform/fs_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace quarvell::platform {
namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a folder by then.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyEvents final : public FsEvents {
 public:
  InotifyEvents(int inotify, int stop, fs::path root, int root_watch, Sink sink)
      : inotify_(inotify), stop_(stop), root_(std::move(root)), sink_(std::move(sink)) {
    folders_.emplace(root_watch, root_.native());
    // Started last, so the thread finds the root already in the map and the other members built.
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyEvents() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    // The join comes before the closes, since the thread may still be polling or reading these
    // descriptors.
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

 private:
  // Watches every folder below `folder` (not following links). Folders that
  // cannot be read or watched (no permission, the watch limit reached) are
  // left out; the rest of the tree is still followed.
  void add_tree(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, so links have to be ruled out first.
      if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
      add_folder(it->path());
      // Checked after each folder so that the destructor's join need not wait for a large tree to
      // be walked.
      if (stopping()) return;
    }
  }

  void add_folder(const fs::path& folder) {
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kMask | IN_DONT_FOLLOW);
    // inotify returns the same descriptor for a folder it already watches, so a folder moved
    // within the tree gets its new path here.
    if (wd >= 0) folders_.insert_or_assign(wd, folder.native());
  }

  bool stopping() const {
    // A zero timeout only looks: the eventfd is not read, so the stop signal stays set for the
    // poll in run.
    pollfd p{stop_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void run() {
    add_tree(root_);
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink_(FsMessage{{}, std::string(std::strerror(errno))});
        return;
      }
      // Stop is tested before reading, so notices still queued at that point are not delivered.
      if ((fds[1].revents & POLLIN) != 0) return;
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        sink_(FsMessage{{}, std::string(n < 0 ? std::strerror(errno) : "end of the event stream")});
        return;
      }
      FsMessage message;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in size: len counts the name with its padding, so a 16-byte header with len
        // 16 moves on by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        take(*event, message);
      }
      if (!message.paths.empty()) sink_(std::move(message));
    }
  }

  void take(const inotify_event& event, FsMessage& message) {
    // Tested before the lookup because an overflow notice carries descriptor -1, which is never in
    // the map.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Some notices were lost: say that the whole tree may have changed.
      message.paths.push_back(root_.native());
      return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;
    std::string path = folder->second;
    // A notice about the watched folder itself has no name and keeps the folder's path; "a.txt" in
    // "/work/game" gives "/work/game/a.txt".
    if (event.len > 0 && event.name[0] != '\0') path += "/" + std::string(event.name);
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(folder);
      return;
    }
    // A folder that appears (made or moved in) is watched with everything
    // already inside it; its own notice stands for what was there before.
    if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // The watch goes on before the walk: a subfolder made in between is then either found by the
      // walk or reported by a notice.
      add_folder(path);
      add_tree(path);
    }
    message.paths.push_back(std::move(path));
  }

  int inotify_;
  int stop_;
  fs::path root_;
  Sink sink_;
  std::unordered_map<int, std::string> folders_;  // only the stream's thread touches it after start
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsEvents>> FsEvents::watch(const fs::path& root, Sink sink) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return std::unexpected(file_error(errno));
  const int wd = ::inotify_add_watch(inotify, root.c_str(), kMask);
  if (wd < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(inotify);
    return std::unexpected(file_error(err));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int err = errno;
    ::close(inotify);
    return std::unexpected(file_error(err));
  }
  return std::unique_ptr<FsEvents>(std::make_unique<InotifyEvents>(inotify, stop, root, wd, std::move(sink)));
}

}  // namespace quarvell::platform
