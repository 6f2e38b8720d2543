/*
 * Turns raw file system messages into at most one event per burst of changes. The stream's
 * callback pushes messages into a bounded channel; a thread per watch pops them, drops the paths
 * that do not count, and emits once a full quiet period has passed without a message. The
 * channel's mutex guards only the queue and its flags, while the state object's mutex guards the
 * single watch. Teardown has a fixed order: stream, then channel, then thread.
 */
#include "watcher/file_watcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/state_folder.h"
#include "core/text.h"

namespace quarvell::watcher {
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return target_logger("quarvell::watcher"); }

// `inner` equals `outer` or lies below it, compared name by name.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end()) return false;
    if (i->empty()) ++i;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace

namespace {

// The extra byte makes a message without paths count too, so a flood of those cannot grow the
// queue without bound.
std::size_t weight(const platform::FsMessage& message) {
  std::size_t bytes = 1;
  for (const std::string& path : message.paths) bytes += path.size();
  return bytes;
}

}  // namespace

void Channel::push(platform::FsMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A message that does not fit is lost whole, but a smaller one arriving later may still be
    // queued. With a limit of 10 and 8 held, a message of weight 3 sets the mark and one of weight
    // 2 goes in.
    if (held_bytes_ + weight(message) > max_bytes_) {
      dropped_ = true;
    } else {
      held_bytes_ += weight(message);
      queue_.push_back(std::move(message));
    }
  }
  // Notifies after a drop as well, because the mark alone is enough to wake the loop.
  ready_.notify_one();
}

void Channel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool Channel::take_locked(platform::FsMessage& out) {
  if (!queue_.empty()) {
    // Must come before the move below, which empties the paths that the weight is computed from.
    held_bytes_ -= weight(queue_.front());
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  if (!dropped_) return false;
  // Clearing the mark folds any number of drops into one message for the root.
  dropped_ = false;
  out = platform::FsMessage{{root_}, std::nullopt};
  return true;
}

Channel::Wait Channel::wait_until(std::chrono::steady_clock::time_point deadline, platform::FsMessage& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || dropped_ || closed_; });
  // Tried before looking at the closed flag, so messages held at closing are still handed out.
  if (take_locked(out)) return Wait::Message;
  return closed_ ? Wait::Closed : Wait::Timeout;
}

bool Channel::try_pop(platform::FsMessage& out) {
  std::lock_guard lock(mutex_);
  return take_locked(out);
}

namespace {

// `path` as written below `root` (empty for the root itself); a path that
// lies elsewhere is taken whole.
std::string_view below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) return {};
  // The character after the prefix must be a slash, so "/work/game2" is not below "/work/game".
  // The index is in range because an equal path has already returned. Root "/" needs its own case,
  // as its slash is part of the prefix.
  if (path.starts_with(root) && (root == "/" || path[root.size()] == '/')) return path.substr(root.size());
  return path;
}

}  // namespace

bool counts_as_change(std::string_view root, std::string_view path) {
  std::string_view relative = below(root, path);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // The ignore file's name is the ignore module's, which this layer cannot
  // include.
  if (relative == ".quarvellignore") return false;
  // A state folder, at any depth as the scan skips them; a name that only
  // holds the word (".quarvell-tools", "my.quarvell.notes") is the user's.
  for (std::size_t start = 0; start <= relative.size();) {
    // The last name has no slash after it, so its end is the length; start then passes the length
    // and the loop ends. An empty relative path, the root itself, counts as a change.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == kStateFolderName) return false;
    start = end + 1;
  }
  return true;
}

// For root "/w", "/w/Game/Game.uproject" matches at level 2, while "/w/a/b/c/Source" gives false
// because level 3 is "c". The root itself gives false, so the channel's overflow message leads to
// the plain "null" payload.
bool touches_project(std::string_view root, std::string_view path) {
  std::string_view rest = below(root, path);
  for (int depth = 1; depth <= kProjectDepth; ++depth) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name == "Source") return true;
    if (slash == std::string_view::npos) return name.size() > kProjectSuffix.size() && name.ends_with(kProjectSuffix);
    rest.remove_prefix(slash);
  }
  return false;
}

void watch_loop(std::shared_ptr<Channel> channel, std::string root, platform::EventSink* sink,
                std::chrono::milliseconds quiet, std::shared_ptr<LoopProbe> probe) {
  bool changed = false;
  bool project_changed = false;
  auto take = [&](const platform::FsMessage& message) {
    if (probe) probe->messages.fetch_add(1);
    // An error message adds no change, yet like any other message it restarts the quiet period.
    if (message.error) return;
    // Until a change that touches the project: after it, the rest says nothing new.
    for (const std::string& path : message.paths) {
      if (project_changed) break;
      if (!counts_as_change(root, path)) continue;
      changed = true;
      project_changed = touches_project(root, path);
    }
  };
  for (;;) {
    // The deadline is set anew after each message, ignored ones included. With 500 ms of quiet,
    // messages at 0, 300 and 700 ms give one event at about 1200 ms, and a steady stream keeps
    // postponing it.
    const auto deadline = std::chrono::steady_clock::now() + quiet;
    platform::FsMessage message;
    const Channel::Wait got = channel->wait_until(deadline, message);
    if (got == Channel::Wait::Closed) break;
    if (got == Channel::Wait::Message) {
      take(message);
      while (channel->try_pop(message)) take(message);
      continue;
    }
    if (changed) {
      const std::string_view payload = project_changed ? kProjectChangedPayload : "null";
      changed = false;
      project_changed = false;
      if (sink != nullptr) sink->emit(kChangedEvent, std::string(payload));
      if (probe) probe->emitted.fetch_add(1);
    }
    if (probe) probe->quiet_periods.fetch_add(1);
  }
  log().info("File watcher thread exiting");
}

struct FileWatcherState::Watch {
  std::string path;
  std::shared_ptr<Channel> channel;
  std::unique_ptr<platform::FsEvents> stream;
  std::thread loop;

  // The stream goes first so that nothing pushes any more, and the close then wakes the loop;
  // joining before the close would wait forever. The join runs with the state's mutex held, so
  // nothing the loop calls may wait for that mutex.
  ~Watch() {
    stream.reset();  // no message is sent after this
    channel->close();
    if (loop.joinable()) loop.join();
  }
};

FileWatcherState::FileWatcherState(std::chrono::milliseconds quiet, std::shared_ptr<LoopProbe> probe)
    : quiet_(quiet), probe_(std::move(probe)) {}

FileWatcherState::~FileWatcherState() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

void FileWatcherState::drop_locked() { watch_.reset(); }

void FileWatcherState::start_watching(const std::string& path, platform::EventSink* sink) {
  std::lock_guard lock(mutex_);
  drop_locked();
  auto channel = std::make_shared<Channel>(path);
  // The callback shares ownership of the channel. Messages that arrive before the loop thread
  // starts wait in it.
  auto stream = platform::FsEvents::watch(path, [channel](platform::FsMessage m) { channel->push(std::move(m)); });
  if (!stream) {
    log().warn("Failed to watch directory {}: {}", log_escape(path), log_escape(stream.error().detail));
    return;
  }
  log().info("File watcher started on {}", log_escape(path));
  auto watch = std::make_unique<Watch>();
  watch->path = path;
  watch->channel = channel;
  watch->stream = std::move(*stream);
  watch->loop = std::thread(watch_loop, channel, path, sink, quiet_, probe_);
  watch_ = std::move(watch);
}

void FileWatcherState::stop_watching() {
  std::lock_guard lock(mutex_);
  if (!watch_) return;
  log().info("File watcher stopped");
  drop_locked();
}

void FileWatcherState::release_watcher_for_delete(const fs::path& workspace) {
  std::lock_guard lock(mutex_);
  if (!watch_) return;
  const fs::path watched(watch_->path);
  // Both directions matter: deleting "/work" takes the watched "/work/game" with it, and deleting
  // "/work/game" removes part of a watched "/work".
  if (!lies_within(watched, workspace) && !lies_within(workspace, watched)) return;
  drop_locked();
  log().info("File watcher released for delete of {}", log_escape(workspace));
}

std::optional<std::string> FileWatcherState::watched_path() const {
  std::lock_guard lock(mutex_);
  if (!watch_) return std::nullopt;
  return watch_->path;
}

}  // namespace quarvell::watcher
