// Tells the page that files of the open workspace changed, so that it
// reloads its file list: one "fs-changed" event per burst of changes, once
// the folder has been quiet for 500 ms. Its payload is null, or
// {"project_changed":true} when the burst touched a project file or a
// "Source" folder, after which the page detects the project again (a C++
// module added on disk makes the project one that compiles).
//
// One folder at a time is watched: `FileWatcherState` is the process's one
// slot, guarded by a mutex of its own (never the application state's lock).
//
//   FileWatcherState watcher;
//   watcher.start_watching("/work/game", sink);     // replaces any earlier watch
//   watcher.release_watcher_for_delete("/work");     // stops it: /work holds it
//
// The stream's messages go through a channel to a thread of each watch
// (`watch_loop`), which filters and debounces them. Changes under the
// workspace's own `.quarvell` folder (or one deeper down, which the scan
// skips too) and to `.quarvellignore` never count, and only those: the
// test looks at the names of the path below the watched folder, so
// "Docs/my.quarvell.notes", ".quarvell-tools/x.txt" and a workspace that
// itself lies under a folder named like ".quarvell-work" still report
// their changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event_sink.h"
#include "platform/fs_events.h"

namespace quarvell::watcher {

inline constexpr std::string_view kChangedEvent = "fs-changed";
inline constexpr std::chrono::milliseconds kQuietPeriod{500};
inline constexpr std::string_view kProjectChangedPayload = R"({"project_changed":true})";
// How far below the workspace folder a project file is looked for (its
// entries are level 1), and the end of its name.
inline constexpr int kProjectDepth = 3;
inline constexpr std::string_view kProjectSuffix = ".uproject";

// The most bytes of changed paths the channel holds: a burst beyond what
// the loop has taken (a tree copied in, a loop busy or stalled) is not kept
// path by path.
inline constexpr std::size_t kChannelBytes = std::size_t{16} << 20;

// The channel between the stream's thread and the loop, closed by the
// watch when it is dropped. It holds messages of at most `max_bytes` (a
// message weighs its paths' bytes and one more); what comes past that is
// dropped, and once the loop has taken what was held it gets one message
// naming `root`, as after an overflow of the system's own queue: a change
// somewhere, which the page reloads for.
class Channel {
 public:
  explicit Channel(std::string root = {}, std::size_t max_bytes = kChannelBytes)
      : root_(std::move(root)), max_bytes_(max_bytes) {}
  void push(platform::FsMessage message);
  void close();

  enum class Wait { Message, Timeout, Closed };
  // Waits for a message until `deadline`; a closed channel is reported once
  // it is empty.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, platform::FsMessage& out);
  // A message already waiting, without blocking.
  bool try_pop(platform::FsMessage& out);

 private:
  // The next message under the lock: a held one, else the mark of what was
  // dropped.
  bool take_locked(platform::FsMessage& out);

  const std::string root_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::FsMessage> queue_;
  std::size_t held_bytes_ = 0;
  bool dropped_ = false;
  bool closed_ = false;
};

// What the loop did, for tests that must know it has seen the messages and
// then a quiet period before they can say that no event came.
struct LoopProbe {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> quiet_periods{0};  // deadlines passed
  std::atomic<std::uint64_t> emitted{0};
};

// Whether a changed path counts: not when, below `root`, it is the ignore
// file ".quarvellignore" or one of its names is ".quarvell" (the state
// folder).
bool counts_as_change(std::string_view root, std::string_view path);

// Whether a changed path may change what the project is: a "*.uproject" file
// or anything in a folder "Source", within kProjectDepth levels below `root`
// (where a project file and the "Source" folder beside it can lie).
bool touches_project(std::string_view root, std::string_view path);

// The body of a watch's thread. Ends when the channel is closed and empty,
// without reporting a change seen less than a quiet period before.
void watch_loop(std::shared_ptr<Channel> channel, std::string root, platform::EventSink* sink,
                std::chrono::milliseconds quiet = kQuietPeriod, std::shared_ptr<LoopProbe> probe = nullptr);

class FileWatcherState {
 public:
  explicit FileWatcherState(std::chrono::milliseconds quiet = kQuietPeriod, std::shared_ptr<LoopProbe> probe = nullptr);
  ~FileWatcherState();
  FileWatcherState(const FileWatcherState&) = delete;
  FileWatcherState& operator=(const FileWatcherState&) = delete;

  // Drops any watch, then watches `path` (which must exist) and everything
  // below it. A folder that cannot be watched is logged and leaves nothing
  // watched.
  void start_watching(const std::string& path, platform::EventSink* sink);
  void stop_watching();
  // Stops the watch when the watched folder and `workspace` lie one inside
  // the other (component by component, equal included).
  void release_watcher_for_delete(const std::filesystem::path& workspace);

  std::optional<std::string> watched_path() const;

 private:
  struct Watch;
  void drop_locked();

  std::chrono::milliseconds quiet_;
  std::shared_ptr<LoopProbe> probe_;
  mutable std::mutex mutex_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace quarvell::watcher
