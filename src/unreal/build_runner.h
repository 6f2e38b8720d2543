// The runner of the engine's command-line scripts (build, project files,
// packaging): one child process in a process group of its own, the lines it
// prints forwarded in batches as the event "ue-build-output" while it runs,
// and a stop that ends the whole group.
//
//   BuildContext context{s->running_builds, s->build_stop};   // copied under the lock
//   auto code = run_build_process({script, args, root}, events, &context);
//
// Records, in the order sent: {"stream":"stdout"|"stderr","data":line} for
// each line (a line longer than kMaxLineBytes in pieces), the runner's
// status lines on "stderr" during a stop, and one final
// {"stream":"exit"|"cancelled","data":"<exit code>"} (-1 when a signal
// ended the script). A line that is not UTF-8 is forwarded with its invalid
// bytes replaced, and both pipes are read to their end, so the script never
// meets a closed pipe.
//
// A script may print tens of thousands of lines a second, far more than a
// page can draw one event at a time. The records go out as one event per
// interval, {"lines":[record, ...],"dropped":N}: a new event waits while the
// page has not taken the last one (EventSink::pending), and meanwhile the
// records gather, at most OutputBatching's lines and bytes of them; beyond
// that the oldest go, and N counts the records dropped just before the
// first of `lines`. The final record is never dropped, and nothing ever
// waits for the page: the pipes are read on whatever the page does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "platform/event_sink.h"
#include "state/app_state.h"

namespace quarvell::unreal {

inline constexpr std::string_view kBuildOutputEvent = "ue-build-output";

// What makes a run counted and stoppable; without it neither.
struct BuildContext {
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds;
  std::shared_ptr<state::StopChannel> stop;
};

// How long a stop and the end of a run may take (shorter in tests).
struct StopTimes {
  std::chrono::milliseconds term_grace{5000};   // SIGTERM to SIGKILL
  std::chrono::milliseconds drain_grace{5000};  // readers after the exit
  std::chrono::milliseconds probe{100};         // group checks during a stop
};

// How the records reach the page (smaller in tests).
struct OutputBatching {
  std::chrono::milliseconds interval{100};
  // The most records one event holds, and the bytes of their JSON text: as
  // many lines as the build console keeps, so the records dropped here are
  // ones the console would have dropped anyway.
  std::size_t max_records = 10'000;
  std::size_t max_bytes = std::size_t{2} << 20;
};

struct BuildRun {
  std::filesystem::path script;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};

// The exit code once the script has ended and its output has been read (or
// given up). FileError "Script not found: {}", InternalError "Failed to
// start process: {}" or "Process error: {}".
Result<int> run_build_process(const BuildRun& run, platform::EventSink* events, const BuildContext* context,
                              const StopTimes& times = {}, const OutputBatching& batching = {});

// The longest line forwarded as one event. A script may print any amount
// without a line end; a longer line goes out in pieces of at most this many
// bytes, so memory stays flat whatever it prints.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Splits a byte stream into lines: "\n" ends a line, a "\r" right before
// it is dropped, any other "\r" stays. Lines go to `line` as they complete;
// a line longer than `max_line` goes in pieces of at most `max_line` bytes,
// each cut before the first byte of a UTF-8 sequence, never inside one.
class LineSplitter {
 public:
  LineSplitter() = default;
  explicit LineSplitter(std::size_t max_line) : max_(std::max<std::size_t>(max_line, 4)) {}

  template <class Sink>
  void feed(std::string_view bytes, Sink&& line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      std::string_view piece = bytes.substr(0, end);
      bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
      if (end != std::string_view::npos && pending_.empty() && piece.size() <= max_) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        line(piece);
        continue;
      }
      pending_.append(piece);
      send_front(line);
      if (end == std::string_view::npos) return;
      if (pending_.ends_with('\r')) pending_.pop_back();
      line(std::string_view(pending_));
      pending_.clear();
    }
  }
  // The last line, when the stream ended without a line end.
  template <class Sink>
  void finish(Sink&& line) {
    if (!pending_.empty()) line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  // Sends the front of the pending line while more than `max_` bytes of it
  // wait; a last "\r" does not count, as a line end may still follow it.
  template <class Sink>
  void send_front(Sink& line) {
    while (pending_.size() - (pending_.ends_with('\r') ? 1 : 0) > max_) {
      const std::size_t cut = utf8_cut(pending_, max_);
      line(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
    }
  }

  std::size_t max_ = kMaxLineBytes;
  std::string pending_;
};

}  // namespace quarvell::unreal
