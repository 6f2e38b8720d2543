// A recursive stream of file-system change notices for one folder: every
// creation, change, removal or move of an entry at any depth below it
// reaches the sink as a message with the entry's absolute path.
//
//   auto stream = FsEvents::watch("/work/game", [](FsMessage m) { queue.push(std::move(m)); });
//   if (!stream) log(error_message(stream.error()));   // the folder cannot be watched
//   stream->reset();                                     // no message after this returns
//
// On Linux this is inotify, one watch per folder: `watch` places only the
// root's watch on the calling thread (so a missing or unreadable folder
// fails there), and a thread of the stream's own walks the tree, adds a
// watch to each folder, and follows folders as they appear. A queue overflow
// of the kernel arrives as a message naming the root. Messages are delivered
// from that thread only, from the moment of creation on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarvell::platform {

struct FsMessage {
  std::vector<std::string> paths;    // absolute, may be empty
  std::optional<std::string> error;  // a failure of the stream itself
};

class FsEvents {
 public:
  using Sink = std::function<void(FsMessage)>;
  virtual ~FsEvents() = default;  // stops the stream; the sink is not called after it returns

  // FileError with the system's text when `root` cannot be watched.
  static Result<std::unique_ptr<FsEvents>> watch(const std::filesystem::path& root, Sink sink);
};

}  // namespace quarvell::platform
