// The runner of the engine's command-line scripts (build, project files,
// packaging): one child process in a process group of its own, every line it
// prints forwarded as the event "ue-build-output" while it runs, and a stop
// that ends the whole group.
//
//   BuildContext context{s->running_builds, s->build_stop};   // copied under the lock
//   auto code = run_build_process({script, args, root}, events, &context);
//
// Records, in the order sent: {"stream":"stdout"|"stderr","data":line} for
// each line, the runner's status lines on "stderr" during a stop, and one
// final {"stream":"exit"|"cancelled","data":"<exit code>"} (-1 when a signal
// ended the script). A line that is not UTF-8 is forwarded with its invalid
// bytes replaced, and both pipes are read to their end, so the script never
// meets a closed pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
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

struct BuildRun {
  std::filesystem::path script;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};

// The exit code once the script has ended and its output has been read (or
// given up). FileError "Script not found: {}", InternalError "Failed to
// start process: {}" or "Process error: {}".
Result<int> run_build_process(const BuildRun& run, platform::EventSink* events, const BuildContext* context,
                              const StopTimes& times = {});

// The payload {"stream":…,"data":…}; a null sink or a failed emission is
// ignored.
void emit_build_output(platform::EventSink* events, std::string_view stream, std::string_view data);

// Splits a byte stream into lines: "\n" ends a line, a "\r" right before
// it is dropped, any other "\r" stays. Lines go to `line` as they complete.
class LineSplitter {
 public:
  template <class Sink>
  void feed(std::string_view bytes, Sink&& line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      std::string_view piece = bytes.substr(0, end);
      bytes.remove_prefix(end + 1);
      if (pending_.empty()) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        line(piece);
      } else {
        pending_.append(piece);
        if (pending_.ends_with('\r')) pending_.pop_back();
        line(std::string_view(pending_));
        pending_.clear();
      }
    }
  }
  // The last line, when the stream ended without a line end.
  template <class Sink>
  void finish(Sink&& line) {
    if (!pending_.empty()) line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

}  // namespace quarvell::unreal
