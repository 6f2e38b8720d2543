// Where downloaded workspace files wait until they are complete: a folder
// of one run inside the workspace's `.quarvell/incoming`, which the scan and
// the watcher skip like the rest of `.quarvell`. A file is received there in
// full (zstd content decoded on the way), checked, and only then renamed
// over its place in the workspace, so a failed, cut or cancelled download
// never truncates or replaces a good file, and memory stays bounded however
// large the file.
//
//   auto area = IncomingArea::open(root);            // clears stale runs first
//   auto sink = std::make_shared<IncomingFile>(area->temporary_for(7));
//   ... engine streams the reply into `sink` ...
//   area->commit(*sink, target);                     // rename into place
//
// A run's folder is named "{run}.XXXXXX" after the run id of the process,
// which records `incoming` as one of its places first (core/leftovers.h);
// the folder of a recorded run that has ended is a leftover of a crash and
// is removed by the next run (nothing else in `incoming` is touched), and
// so are the part files that a copy across file systems left beside a
// target (see `commit`). The run removes its own folder when it ends,
// whatever happened. A `.quarvell`
// or `incoming` that is a link or not a folder is refused before anything
// is made or removed; the run's folder is then made in `incoming` opened
// from the root without following a link, and held open: its files are
// made, renamed and removed through it, so either folder swapped for a
// link meanwhile receives nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_engine.h"
#include "api/zstd_decode.h"
#include "core/content_hash.h"
#include "core/error.h"
#include "core/guarded_change.h"
#include "core/leftovers.h"
#include "core/state_folder.h"
#include "streaming/content_fetch.h"

namespace quarvell::streaming {

inline constexpr std::string_view kIncomingFolder = "incoming";  // inside `.quarvell`
// The unit in which received bytes are queued, decoded output is gathered
// before a write, and memory is reused from one file to the next.
inline constexpr std::size_t kBlockBytes = 256U * 1024U;
// Received bytes waiting for the thread that writes them, per file.
inline constexpr std::size_t kQueueBytes = 2U * 1024U * 1024U;
// Free blocks a pool keeps for the next file.
inline constexpr std::size_t kPoolBlocks = 12;

// Blocks of kBlockBytes, kept for reuse: the files one thread receives one
// after the other draw on one pool, so a sync of thousands of files does
// not allocate and fault in fresh memory for each of them.
class BlockPool {
 public:
  using Block = std::unique_ptr<char[]>;
  Block take();
  void give(Block block);

 private:
  std::mutex mutex_;
  std::vector<Block> free_;
};

// A reply body received into a temporary file of the run. The HTTP engine's
// thread only copies what arrives into blocks and queues them (waiting
// while the queue is full); the thread that asked for the file decodes and
// writes it in `consume`, so sixteen files are decoded and written side by
// side while one thread drives the network. The temporary is removed when
// the sink is dropped unless it was committed.
class IncomingFile final : public ContentSink {
 public:
  // `pool` (may be null: blocks of its own) must outlive the sink. A reply
  // beyond `bound` fails with `oversize_failure`, and nothing beyond the
  // content bound is written. With `hash`, the content's hash is taken
  // as it is written (content_hash()).
  explicit IncomingFile(HeldName temporary, BlockPool* pool = nullptr, ContentBound bound = {}, bool hash = false);
  ~IncomingFile() override;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // The HTTP engine's side.
  std::optional<std::string> begin(const api::ResponseHead& head) override;
  std::optional<std::string> write(std::string_view bytes) override;
  std::optional<std::string> finish() override;

  // The requester's side.
  void consume(const std::function<bool()>& transfer_ended) override;

  // Set when the content itself was bad (a broken zstd frame, too large);
  // the text is the decoder's ("Decompression failed: ...").
  [[nodiscard]] const std::optional<std::string>& decode_failure() const override { return decode_failure_; }
  // Set when the disk refused: the operating system's text.
  [[nodiscard]] const std::optional<std::string>& disk_failure() const override { return disk_failure_; }
  // Set when the reply or its content went beyond the bound, or the content
  // fell short of a listed size.
  [[nodiscard]] const std::optional<std::string>& oversize_failure() const override { return oversize_failure_; }
  // The whole body arrived, was decoded and is in the temporary file.
  [[nodiscard]] bool complete() const { return complete_; }
  // Both counters may be read from any thread while the file arrives.
  [[nodiscard]] std::uint64_t network_bytes() const { return received_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t written_bytes() const { return written_.load(std::memory_order_relaxed); }
  // The temporary, in the folder it was named in: the sink holds that
  // folder open, so the name reaches nothing else however long it lives.
  [[nodiscard]] const HeldName& temporary() const { return temporary_; }
  // The content's hash (core/content_hash.h) once it is complete, when
  // asked for.
  [[nodiscard]] const std::string& content_hash() const { return content_hash_; }
  // Hands the file over: it is no longer removed by the destructor.
  void release() { released_ = true; }

 private:
  struct Filled {
    BlockPool::Block block;
    std::size_t size = 0;
  };

  std::optional<std::string> process(std::string_view bytes);
  std::optional<std::string> append(std::string_view bytes);
  std::optional<std::string> flush();
  std::optional<std::string> close_file();
  std::optional<std::string> disk(std::string what, int error);
  std::optional<std::string> oversize();
  void fail(std::optional<std::string> text);
  void push_current_locked();

  HeldName temporary_;
  BlockPool own_pool_;
  BlockPool& pool_;
  ContentBound bound_;

  // Between the two threads, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable has_work_;   // the requester waits for a block or the end
  std::condition_variable has_room_;   // the engine waits for room in the queue
  std::deque<Filled> queue_;
  std::size_t queued_ = 0;
  Filled current_;                         // being filled by the engine
  bool ended_ = false;                     // `finish` was called
  std::optional<std::string> stop_text_;   // the requester failed: the transfer must stop
  std::atomic<std::uint64_t> received_ = 0;  // also read by the run's progress

  // The requester's own (and `begin`'s, before anything is queued).
  int fd_ = -1;
  std::unique_ptr<api::ZstdStreamDecoder> decoder_;
  Filled out_;  // decoded bytes gathered for one write
  std::optional<std::string> decode_failure_;
  std::optional<std::string> disk_failure_;
  std::optional<std::string> oversize_failure_;
  std::uint64_t consumed_ = 0;  // reply bytes taken from the queue
  std::atomic<std::uint64_t> written_ = 0;  // also read by the run's progress
  std::optional<ContentHash> hash_;  // of the content written, when asked for
  std::string content_hash_;
  bool complete_ = false;
  bool released_ = false;
};

// How a received file takes its place in the workspace.
struct Placement {
  // The file is checked out in this workspace: it keeps its owner's write
  // bit, so the user can go on saving it.
  bool owner_writable = false;
  // Create: the folders on the way are made (none through a link).
  FolderCreation folders = FolderCreation::Existing;
  // Notes the file about to land (PlaceRequest::landing); false: it is not
  // put in place (`refused`).
  std::function<bool(const struct stat& complete)> landing{};
};

struct PlaceFailure {
  // The target changed since the check: it was left as it is.
  bool changed = false;
  // The target's folder could not be opened or made (core/guarded_change.h).
  bool folder = false;
  // The placement's `landing` refused the file.
  bool refused = false;
  std::string text{};  // the operating system's, unless `changed`
};

class IncomingArea {
 public:
  // Creates `.quarvell/incoming/{run}.XXXXXX` under `root` (and the folders
  // above it), after removing the folders of recorded runs that have ended.
  // `root` must be an existing folder, and `.quarvell` and `incoming` real
  // folders when they exist (FileError otherwise). `kept` names the
  // workspace paths (relative, "/" separators) that the clearing of part
  // files never removes: a path the server lists or one with a baseline.
  static Result<std::unique_ptr<IncomingArea>> open(const std::filesystem::path& root,
                                                    std::function<bool(std::string_view path)> kept = {});
  ~IncomingArea();  // removes the run's folder and whatever is left in it
  IncomingArea(const IncomingArea&) = delete;
  IncomingArea& operator=(const IncomingArea&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // A name of this run for the item with that index, in the run's folder
  // as it was made and held open (a file that outlives the area still
  // names it there, and nothing else).
  [[nodiscard]] HeldName temporary_for(std::size_t index) const;

  // Moves a complete file over the entry `target` decided about (see
  // core/guarded_change.h) with a rename, read-only: it takes the
  // permission bits of the file it replaces, or those a new file gets under
  // the umask, without any write bit (but the owner's, see Placement). The
  // target is looked at again just before the rename, and a file that
  // changed since the decision is refused (`changed`); where nothing stood,
  // the rename never replaces a file made meanwhile. Across a file-system boundary the
  // file is first copied beside the target, in a part file
  // (core/leftovers.h); the first commit of a run into a folder removes the
  // part files that ended runs recorded there and left, except those at
  // `kept` paths. On success, the metadata of the file as it was put in
  // place (its baseline); on failure `target` is untouched. Safe to call
  // from several threads.
  // The target's folder is opened from the workspace root without
  // following a link, made first with `Create`; a link at the target is
  // replaced itself.
  std::expected<struct stat, PlaceFailure> commit(IncomingFile& file, const Decision& target,
                                                  const Placement& placement = {});

 private:
  IncomingArea(std::filesystem::path root, std::filesystem::path folder, EntryFolder held, EntryFolder run,
               KeepLeftover keep)
      : root_(std::move(root)),
        folder_(std::move(folder)),
        held_(std::move(held)),
        run_(std::move(run)),
        part_files_(part_file_owner, std::move(keep)) {}
  std::filesystem::path root_;
  std::filesystem::path folder_;
  EntryFolder held_;  // `incoming`, holding the run's folder
  EntryFolder run_;   // the run's folder itself
  LeftoverSweep part_files_;
};

}  // namespace quarvell::streaming
