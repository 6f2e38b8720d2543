#include "streaming/incoming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <vector>

#include "core/error.h"
#include "core/guarded_change.h"
#include "core/leftovers.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"

namespace quarvell::streaming {

namespace fs = std::filesystem;

namespace {

std::string os_text(int error) { return file_error(error).detail; }

// The run that made a run folder "{run}.XXXXXX" (the suffix that make_run_folder
// fills in), when the name has exactly that shape.
std::optional<std::string_view> owner_of(std::string_view name) {
  constexpr std::size_t kSuffix = 6;
  if (name.size() != kRunIdLength + 1 + kSuffix || name[kRunIdLength] != '.') return std::nullopt;
  for (std::size_t i = kRunIdLength + 1; i < name.size(); ++i)
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return std::nullopt;
  const std::string_view id = name.substr(0, kRunIdLength);
  if (!is_run_id(id)) return std::nullopt;
  return id;
}

// Makes a run's folder "{run}.XXXXXX" in the open folder `incoming`, as
// mkdtemp would (owner only, a name nothing stands at): its name, or the
// errno.
std::expected<std::string, int> make_run_folder(int incoming) {
  static std::atomic<std::uint64_t> sequence{0};
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t n = sequence.fetch_add(1);
    std::string name = run_id() + ".";
    for (int i = 0; i < 6; ++i, n /= kDigits.size()) name += kDigits[n % kDigits.size()];
    if (::mkdirat(incoming, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Removes the files left in the open folder `folder`, a link among them
// itself: a run's folder holds nothing else.
void remove_files_in(int folder) {
  for (const std::string& name : names_in_folder(folder)) ::unlinkat(folder, name.c_str(), 0);
}

// The files at `kept` paths of the workspace at `root`.
KeepLeftover kept_below(const fs::path& root, std::function<bool(std::string_view path)> kept) {
  if (!kept) return {};
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) base = root;
  return [base = std::move(base), kept = std::move(kept)](const fs::path& entry) {
    return kept(entry.lexically_relative(base).generic_string());
  };
}

}  // namespace

BlockPool::Block BlockPool::take() {
  {
    std::scoped_lock lock(mutex_);
    if (!free_.empty()) {
      Block block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  return std::make_unique_for_overwrite<char[]>(kBlockBytes);
}

void BlockPool::give(Block block) {
  if (!block) return;
  std::scoped_lock lock(mutex_);
  if (free_.size() < kPoolBlocks) free_.push_back(std::move(block));
}

IncomingFile::IncomingFile(HeldName temporary, BlockPool* pool, ContentBound bound, bool hash)
    : temporary_(std::move(temporary)), pool_(pool != nullptr ? *pool : own_pool_), bound_(bound) {
  if (hash) hash_.emplace();
}

IncomingFile::~IncomingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!released_) ::unlinkat(temporary_.folder.fd(), temporary_.name.c_str(), 0);
  pool_.give(std::move(current_.block));
  pool_.give(std::move(out_.block));
  for (Filled& filled : queue_) pool_.give(std::move(filled.block));
}

std::optional<std::string> IncomingFile::disk(std::string what, int error) {
  disk_failure_ = os_text(error);
  return what + " " + temporary_.shown().string() + ": " + *disk_failure_;
}

std::optional<std::string> IncomingFile::oversize() {
  switch (bound_.from) {
    case ContentBound::From::Listed:
      oversize_failure_ = "content larger than the " + std::to_string(bound_.content) + " bytes the server listed";
      break;
    case ContentBound::From::Declared:
      oversize_failure_ = "reply larger than the " + std::to_string(bound_.transfer) + " bytes it declared";
      break;
    case ContentBound::From::Unlisted:
      oversize_failure_ = "content larger than " + std::to_string(bound_.content) + " bytes";
      break;
  }
  return oversize_failure_;
}

std::optional<std::string> IncomingFile::begin(const api::ResponseHead& head) {
  // A listed file is held to its size in `append`; the decoder's cap guards
  // zstd content of no listed size.
  if (api::is_zstd_reply(head.headers)) decoder_ = std::make_unique<api::ZstdStreamDecoder>();
  if (bound_.from == ContentBound::From::Unlisted) {
    // No list gave a size: the reply holds itself to the length it declares,
    // and content as it is sent never exceeds what the decoder would allow.
    if (!decoder_) bound_.content = api::kMaxDecompressedBytes;
    if (const auto length = api::declared_length(head.headers)) {
      bound_.from = ContentBound::From::Declared;
      bound_.transfer = *length;
      if (!decoder_) bound_.content = std::min(bound_.content, *length);
    }
  }
  fd_ = open_new_file_at(temporary_.folder.fd(), temporary_.name, 0666);
  if (fd_ < 0) return disk("create", errno);
  return std::nullopt;
}

void IncomingFile::push_current_locked() {
  if (current_.size == 0) return;
  queued_ += current_.size;
  queue_.push_back(std::move(current_));
  current_ = Filled{};
  has_work_.notify_one();
}

std::optional<std::string> IncomingFile::write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  received_.fetch_add(bytes.size(), std::memory_order_relaxed);
  while (!bytes.empty()) {
    // A full queue holds the engine back only until this file's own writer
    // catches up; it never waits on the network.
    has_room_.wait(lock, [&] { return queued_ < kQueueBytes || stop_text_.has_value(); });
    if (stop_text_) return stop_text_;
    if (!current_.block) current_.block = pool_.take();
    const std::size_t n = std::min(bytes.size(), kBlockBytes - current_.size);
    std::memcpy(current_.block.get() + current_.size, bytes.data(), n);
    current_.size += n;
    bytes.remove_prefix(n);
    if (current_.size == kBlockBytes) push_current_locked();
  }
  return std::nullopt;
}

std::optional<std::string> IncomingFile::finish() {
  std::scoped_lock lock(mutex_);
  push_current_locked();
  ended_ = true;
  has_work_.notify_one();
  // Whether the content was whole is known once `consume` has drained it.
  return stop_text_;
}

void IncomingFile::fail(std::optional<std::string> text) {
  std::scoped_lock lock(mutex_);
  stop_text_ = std::move(text);
  has_room_.notify_all();
}

std::optional<std::string> IncomingFile::process(std::string_view bytes) {
  // Checked here rather than as the bytes arrive: the engine runs at most
  // one queue (kQueueBytes) ahead of this check, and none of it is written.
  consumed_ += bytes.size();
  if (consumed_ > bound_.transfer) return oversize();
  if (!decoder_) return append(bytes);
  auto failure = decoder_->feed(bytes, [&](std::string_view piece) { return append(piece); });
  if (failure && !disk_failure_ && !oversize_failure_) decode_failure_ = failure;
  return failure;
}

void IncomingFile::consume(const std::function<bool()>& transfer_ended) {
  // The engine says nothing to the sink when a transfer fails: the writer
  // also looks at the transfer itself every little while.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  bool failed = false;
  std::deque<Filled> batch;
  for (;;) {
    bool end = false;
    {
      std::unique_lock lock(mutex_);
      has_work_.wait_for(lock, kPoll, [&] { return !queue_.empty() || ended_; });
      if (queue_.empty() && !ended_) {
        if (transfer_ended()) return;
        continue;
      }
      batch.swap(queue_);
      queued_ = 0;
      end = ended_;
      has_room_.notify_all();
    }
    for (Filled& filled : batch) {
      if (!failed) {
        if (auto failure = process(std::string_view(filled.block.get(), filled.size))) {
          failed = true;
          fail(std::move(failure));
        }
      }
      pool_.give(std::move(filled.block));
    }
    batch.clear();
    if (!end) continue;
    if (failed) return;
    if (auto failure = close_file()) fail(std::move(failure));
    else complete_ = true;
    return;
  }
}

std::optional<std::string> IncomingFile::flush() {
  if (out_.size == 0) return std::nullopt;
  if (const int error = write_fully(fd_, std::string_view(out_.block.get(), out_.size)); error != 0)
    return disk("write", error);
  out_.size = 0;
  return std::nullopt;
}

std::optional<std::string> IncomingFile::append(std::string_view bytes) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  if (bytes.size() > bound_.content - written) return oversize();
  written_.store(written + bytes.size(), std::memory_order_relaxed);
  if (hash_) hash_->update(bytes);
  // Large pieces (the decoder hands out 128 KiB at a time) go to the file
  // as they are; only small ones are gathered first.
  if (out_.size + bytes.size() > kBlockBytes || bytes.size() >= kBlockBytes / 2) {
    if (auto failure = flush()) return failure;
    if (bytes.size() >= kBlockBytes / 2) {
      if (const int error = write_fully(fd_, bytes); error != 0) return disk("write", error);
      return std::nullopt;
    }
  }
  if (!out_.block) out_.block = pool_.take();
  std::memcpy(out_.block.get() + out_.size, bytes.data(), bytes.size());
  out_.size += bytes.size();
  return std::nullopt;
}

std::optional<std::string> IncomingFile::close_file() {
  if (decoder_) {
    if (auto failure = decoder_->finish()) {
      decode_failure_ = failure;
      return failure;
    }
  }
  // A reply that ended early looks whole to the transport: a file the list
  // gave a size for is short of it.
  if (bound_.from == ContentBound::From::Listed && written_bytes() < bound_.content) {
    oversize_failure_ = "content shorter than the " + std::to_string(bound_.content) + " bytes the server listed";
    return oversize_failure_;
  }
  if (fd_ < 0) return disk("write", EBADF);
  if (auto failure = flush()) return failure;
  // Working files are not flushed to disk one by one (a sync may write
  // thousands); the rename still never exposes a partial file to readers.
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return disk("write", errno);
  if (hash_) content_hash_ = hash_->hex();
  return std::nullopt;
}

Result<std::unique_ptr<IncomingArea>> IncomingArea::open(const fs::path& root,
                                                         std::function<bool(std::string_view path)> kept) {
  std::error_code ec;
  // Never a folder relative to wherever the process runs: a workspace
  // without a folder gets no temporary area, and its files fail.
  if (root.empty() || !fs::is_directory(root, ec)) return std::unexpected(file_error(ENOENT));
  auto state = open_state_folder(root, FolderCreation::Create);
  if (!state) return std::unexpected(std::move(state.error()));
  const fs::path incoming = *state / std::string(kIncomingFolder);
  // Another run that ends just now removes the shared folder when it finds
  // it empty: make it again and retry.
  for (int attempt = 0;; ++attempt) {
    if (auto made = open_own_folder(incoming, FolderCreation::Create); !made)
      return std::unexpected(std::move(made.error()));
    if (attempt == 0) {
      // Runs of ended processes left their folders behind (a crash, a
      // kill); folders of live runs, ours included, are left alone, and so
      // is anything that is not a recorded run's folder.
      remove_leftover_folders(incoming, owner_of);
    }
    note_run_place(incoming);
    // From here on the folders are held open, reached from the root
    // without following a link: one swapped for a link while the run
    // receives never takes a byte, nor the run's clearing, elsewhere.
    auto shared = EntryFolder::open(root, incoming / "run");
    int error = shared ? 0 : shared.error();
    if (shared) {
      const auto name = make_run_folder(shared->fd());
      if (name) {
        const fs::path made = incoming / *name;
        auto held = EntryFolder::open(root, made);
        std::expected<EntryFolder, int> run = std::unexpected(held ? 0 : held.error());
        if (held) run = held->enter("");
        if (run)
          return std::unique_ptr<IncomingArea>(new IncomingArea(root, made, std::move(*held), std::move(*run),
                                                                kept_below(root, std::move(kept))));
        error = run.error();
        ::unlinkat(shared->fd(), made.filename().c_str(), AT_REMOVEDIR);
        return std::unexpected(file_error(error));
      }
      error = name.error();
    }
    if (error != ENOENT || attempt == 2) return std::unexpected(file_error(error));
  }
}

IncomingArea::~IncomingArea() {
  // What is left of the run's files goes from the folder held open, then
  // the folder from the one that held it.
  remove_files_in(run_.fd());
  ::unlinkat(held_.fd(), held_.name().c_str(), AT_REMOVEDIR);
  // The shared parent goes too once no run uses it (fails while one does).
  if (auto state = EntryFolder::open(root_, folder_.parent_path()))
    ::unlinkat(state->fd(), state->name().c_str(), AT_REMOVEDIR);
}

HeldName IncomingArea::temporary_for(std::size_t index) const {
  return {run_.held(), std::to_string(index) + ".part"};
}

std::expected<struct stat, PlaceFailure> IncomingArea::commit(IncomingFile& file, const Decision& target,
                                                              const Placement& placement) {
  // What a killed run was copying into this folder is nobody's now.
  part_files_.clear_once(target.entry().parent_path());
  // Read-only: the bits of the file it replaces, or those a new file gets
  // under the umask, without any write bit but the owner's of a file
  // checked out here.
  auto mode = [&placement](const struct stat* existing, const struct stat& written) {
    mode_t bits = (existing != nullptr ? existing->st_mode : written.st_mode) & 07777;
    bits &= ~mode_t{0222};
    if (placement.owner_writable) bits |= S_IWUSR;
    return bits;
  };
  auto placed =
      place_file(target, file.temporary(), {.mode = mode, .folders = placement.folders, .landing = placement.landing});
  if (!placed) {
    if (placed.error().changed) return std::unexpected(PlaceFailure{.changed = true});
    if (placed.error().refused) return std::unexpected(PlaceFailure{.refused = true});
    return std::unexpected(PlaceFailure{.folder = placed.error().folder, .text = os_text(placed.error().error)});
  }
  // Moved, or copied and renamed: the temporary is gone or the destructor's.
  struct stat left {};
  if (::fstatat(file.temporary().folder.fd(), file.temporary().name.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    file.release();
  return *placed;
}

}  // namespace quarvell::streaming
