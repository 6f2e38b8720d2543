#include "unreal/build_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "unreal/process.h"
#include "unreal/project.h"

namespace quarvell::unreal {
namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& log() { return target_logger("quarvell::unreal"); }

constexpr std::string_view kCancelling = "--- Cancelling build... ---";
constexpr std::string_view kForcing = "--- Build did not stop, forcing... ---";
constexpr std::size_t kReadBuffer = 8192;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The records of a run on their way to the page: kept until the next event
// goes, within the batching's bounds (the oldest dropped and counted), and
// sent as one event. Both the reader and the run's own thread add to it.
class OutputBatch {
 public:
  OutputBatch(platform::EventSink* events, const OutputBatching& limits) : events_(events), limits_(limits) {}

  void add(std::string_view stream, std::string_view data) {
    std::string record;
    record.reserve(data.size() + stream.size() + 24);
    record += "{\"stream\":";
    append_json_string(record, stream);
    record += ",\"data\":";
    append_json_string(record, data);
    record += '}';
    std::lock_guard lock(mutex_);
    bytes_ += record.size();
    records_.push_back(std::move(record));
    while (records_.size() > 1 && (records_.size() > limits_.max_records || bytes_ > limits_.max_bytes)) {
      bytes_ -= records_.front().size();
      records_.pop_front();
      ++dropped_;
    }
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return records_.empty();
  }

  // Sends what is kept as one event, unless `only_if_taken` and the page
  // has not taken the last one of this name yet; whether it went (or there
  // was nothing to send).
  bool send(bool only_if_taken) {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return true;
    if (events_ == nullptr) {
      records_.clear();
      bytes_ = 0;
      dropped_ = 0;
      return true;
    }
    if (only_if_taken && events_->pending(kBuildOutputEvent) > 0) return false;
    std::string payload;
    payload.reserve(bytes_ + records_.size() + 40);
    payload += "{\"lines\":[";
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (i > 0) payload += ',';
      payload += records_[i];
    }
    payload += "],\"dropped\":";
    payload += std::to_string(dropped_);
    payload += '}';
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
    // Under the lock, so that the events of one run leave in order.
    try {
      events_->emit(kBuildOutputEvent, std::move(payload));
    } catch (...) {
      // An event that cannot be delivered never changes the course of a build.
    }
    return true;
  }

  // One record sent at once, after what waits (the runner's status lines
  // and the final record).
  void send_now(std::string_view stream, std::string_view data) {
    add(stream, data);
    send(false);
  }

 private:
  platform::EventSink* events_;
  const OutputBatching limits_;
  std::mutex mutex_;
  std::deque<std::string> records_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// Reads both pipes of a run to their ends (or until told to stop) and hands
// each completed line, in the order lines complete, to the batch, which it
// sends at most once an interval.
class OutputReader {
 public:
  // Takes over both read ends.
  OutputReader(int out, int err, OutputBatch& batch, std::chrono::milliseconds interval)
      : batch_(batch), interval_(interval), streams_{Stream{Fd(out), "stdout", {}}, Stream{Fd(err), "stderr", {}}} {}
  ~OutputReader() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() { thread_ = std::thread([this] { loop(); }); }

  // Until `deadline`: whether both pipes reached their end.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_; });
  }

  void stop() {
    const std::uint64_t one = 1;
    if (wake_.get() >= 0) (void)::write(wake_.get(), &one, sizeof one);
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Stream {
    Fd fd;
    std::string_view name;
    LineSplitter lines;
  };

  void send(std::string_view stream, std::string_view line) {
    if (is_valid_utf8(line)) {
      batch_.add(stream, line);
    } else {
      batch_.add(stream, utf8_lossy(line));
    }
  }

  // How long poll may wait: for ever with nothing kept, else until the next
  // event is due.
  int poll_timeout(Clock::time_point due) {
    if (batch_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, interval_.count()));
  }

  void loop() {
    std::array<char, kReadBuffer> buffer{};
    std::size_t open = 2;
    // The first line goes at once; then at most one event an interval.
    Clock::time_point due = Clock::now();
    while (open > 0) {
      std::array<pollfd, 3> fds{};
      for (std::size_t i = 0; i < 2; ++i) fds[i] = {streams_[i].fd.get(), POLLIN, 0};  // -1 is skipped
      fds[2] = {wake_.get(), POLLIN, 0};
      const int polled = ::poll(fds.data(), fds.size(), poll_timeout(due));
      if (polled < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (Clock::now() >= due && !batch_.empty()) {
        // When the page has not taken the last event, what came meanwhile
        // waits for the next turn with what comes until then.
        batch_.send(true);
        due = Clock::now() + interval_;
      }
      if (polled == 0) continue;
      if (fds[2].revents != 0) break;  // given up: an escaped process holds a pipe
      for (std::size_t i = 0; i < 2; ++i) {
        Stream& s = streams_[i];
        if (fds[i].revents == 0 || s.fd.get() < 0) continue;
        const ssize_t n = ::read(s.fd.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
          s.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                       [&](std::string_view line) { send(s.name, line); });
          continue;
        }
        s.lines.finish([&](std::string_view line) { send(s.name, line); });
        s.fd.reset();
        --open;
      }
    }
    for (Stream& s : streams_) s.fd.reset();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  OutputBatch& batch_;
  const std::chrono::milliseconds interval_;
  std::array<Stream, 2> streams_;
  Fd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Counts the run while it lives.
class RunCount {
 public:
  explicit RunCount(const BuildContext* context) : counter_(context ? context->running_builds : nullptr) {
    if (counter_) counter_->fetch_add(1);
  }
  ~RunCount() { release(); }
  RunCount(const RunCount&) = delete;
  RunCount& operator=(const RunCount&) = delete;
  void release() {
    if (counter_) counter_->fetch_sub(1);
    counter_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

bool group_alive(pid_t group) { return ::killpg(group, 0) == 0; }

}  // namespace

Result<int> run_build_process(const BuildRun& run, platform::EventSink* events, const BuildContext* context,
                              const StopTimes& times, const OutputBatching& batching) {
  struct stat st {};
  if (::stat(run.script.c_str(), &st) != 0) {
    return std::unexpected(file_error_text("Script not found: " + path_text(run.script)));
  }

  // Waits on the stop channel when there is one, so that a stop request and
  // the end of the process wake the same wait.
  std::mutex own_mutex;
  std::condition_variable own_changed;
  std::mutex& mutex = context && context->stop ? context->stop->mutex : own_mutex;
  std::condition_variable& changed = context && context->stop ? context->stop->changed : own_changed;
  std::uint64_t seen = 0;
  if (context && context->stop) {
    std::lock_guard lock(mutex);
    seen = context->stop->generation;
  }
  RunCount count(context);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(internal_error("Failed to start process: " + system_error_text(error)));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

  const auto pid = spawn_process({.program = run.script,
                                  .arguments = run.arguments,
                                  .working_folder = run.working_folder,
                                  .stdout_fd = out_write.get(),
                                  .stderr_fd = err_write.get(),
                                  .own_process_group = true});
  out_write.reset();
  err_write.reset();
  if (!pid) return std::unexpected(internal_error("Failed to start process: " + system_error_text(pid.error())));
  const pid_t group = *pid;

  OutputBatch batch(events, batching);
  OutputReader reader(out_read.release(), err_read.release(), batch, batching.interval);
  reader.start();

  bool ended = false;
  std::optional<int> status;
  int wait_error = 0;
  std::thread waiter([&] {
    auto result = wait_for_child(group);
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (result) status = *result;
      else wait_error = result.error();
    }
    changed.notify_all();
  });

  bool cancelled = false;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended || (context && context->stop && context->stop->generation != seen); });
    if (!ended) {
      cancelled = true;
      lock.unlock();
      batch.send_now("stderr", kCancelling);
      if (::killpg(group, SIGTERM) != 0 && errno != ESRCH) {
        const std::string text = system_error_text(errno);
        log().warn("SIGTERM to build group {} failed: {}", group, text);
        batch.send_now("stderr", "--- Could not signal build process: " + text + " ---");
      }
      const auto deadline = Clock::now() + times.term_grace;
      lock.lock();
      changed.wait_until(lock, deadline, [&] { return ended; });
      lock.unlock();
      // The script's own end is not enough: what it started in its group
      // may still be running.
      while (Clock::now() < deadline && group_alive(group)) {
        std::this_thread::sleep_for(std::min<Clock::duration>(times.probe, deadline - Clock::now()));
      }
      if (group_alive(group)) {
        batch.send_now("stderr", kForcing);
        if (::killpg(group, SIGKILL) != 0 && errno != ESRCH) {
          log().warn("SIGKILL to build group {} failed: {}", group, system_error_text(errno));
        }
      }
      lock.lock();
      changed.wait(lock, [&] { return ended; });
    }
  }
  waiter.join();

  if (!status) {
    reader.stop();
    reader.join();
    batch.send(false);
    count.release();
    return std::unexpected(internal_error("Process error: " + system_error_text(wait_error)));
  }

  if (!reader.wait_until(Clock::now() + times.drain_grace)) {
    log().warn(
        "build output readers still open after the process exited; a descendant escaped the process group and "
        "kept the pipe");
    reader.stop();
  }
  reader.join();
  count.release();
  const int code = exit_code_of(*status);
  batch.send_now(cancelled ? "cancelled" : "exit", std::to_string(code));
  return code;
}

}  // namespace quarvell::unreal
