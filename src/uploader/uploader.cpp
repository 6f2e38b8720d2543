#include "uploader/uploader.h"

#include <fcntl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "api/requests.h"
#include "core/content_hash.h"
#include "core/safe_path.h"
#include "core/log.h"
#include "core/read_file.h"
#include "records/file_records.h"
#include "storage/chunk_file.h"
#include "storage/compression.h"
#include "uploader/upload_progress.h"

namespace quarvell::uploader {

namespace fs = std::filesystem;
using upload_state::FileUploadState;
using upload_state::UploadSession;

namespace {

spdlog::logger& log() { return target_logger("quarvell::uploader"); }

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Results handed from worker threads to the driver, in completion order.
template <class T>
class ResultQueue {
 public:
  void push(T value) {
    {
      std::scoped_lock lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

// Threads that are always joined, also on an early return.
class Workers {
 public:
  ~Workers() { join(); }
  template <class F>
  void start(F body) {
    threads_.emplace_back(std::move(body));
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

unsigned hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// A queue between two stages of the run. `pop` waits for an item, for the
// queue's close (once it is drained) or for the run's halt.
template <class T>
class Channel {
 public:
  void push(T value) {
    {
      std::scoped_lock lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  // All at once: a consumer that wakes finds every one of them.
  void push_all(std::vector<T> values) {
    {
      std::scoped_lock lock(mutex_);
      for (T& value : values) items_.push_back(std::move(value));
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  void halt() {
    {
      std::scoped_lock lock(mutex_);
      halted_ = true;
    }
    ready_.notify_all();
  }
  // Up to `most` items, as many as are waiting; none when the queue is
  // closed and drained, or halted.
  std::vector<T> pop_some(std::size_t most) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return halted_ || closed_ || !items_.empty(); });
    std::vector<T> out;
    if (halted_) return out;
    while (!items_.empty() && out.size() < most) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }
  std::optional<T> pop() {
    auto some = pop_some(1);
    if (some.empty()) return std::nullopt;
    return std::move(some.front());
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  bool halted_ = false;
};

// The bytes the run holds between its analysis and its uploads: hashed
// chunks that wait for their existence check or their compression, and
// the windows of the files whose boundary search is split over threads.
// The analysis waits while chunks fill the budget, so memory stays bounded
// however far it runs ahead of the uploads; a split search takes its
// window only from the room left, without waiting (the file is read on one
// thread otherwise), so however many files are left, their windows never
// come on top of a full budget. A chunk that does not fit still passes
// when no other chunk is held: a window is given back only when its file
// ends, and a chunk never waits for that.
//
// Each give wakes one waiter, and a waiter that got its share wakes the
// next while room is left: waking every analysis thread for each chunk
// compressed let one of them go on and cost the others a wake-up and a
// sleep. Every chunk byte taken comes back without any waiter's help (a
// waiting thread holds none of it), so a waiter that does not fit yet is
// woken by a later give, at the latest when no chunk is held.
class ByteBudget final : public storage::HeldBytes {
 public:
  ByteBudget(std::size_t cap, std::function<void(std::size_t)> probe) : cap_(cap), probe_(std::move(probe)) {}
  // For a chunk's bytes; false once the run halts.
  bool take_chunk(std::size_t n) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    room_.wait(lock, [&] { return halted_ || chunks_ == 0 || used_ + n <= cap_; });
    --waiting_;
    if (halted_) return false;
    used_ += n;
    chunks_ += n;
    report();
    if (waiting_ > 0 && used_ < cap_) room_.notify_one();
    return true;
  }
  void give_chunk(std::size_t n) {
    if (n == 0) return;
    {
      std::scoped_lock lock(mutex_);
      used_ -= n;
      chunks_ -= n;
      report();
    }
    room_.notify_one();
  }
  // For a split search's window.
  bool try_take(std::size_t n) override {
    std::scoped_lock lock(mutex_);
    if (halted_ || used_ + n > cap_) return false;
    used_ += n;
    report();
    return true;
  }
  void give(std::size_t n) override {
    if (n == 0) return;
    {
      std::scoped_lock lock(mutex_);
      used_ -= n;
      report();
    }
    room_.notify_one();
  }
  void halt() {
    {
      std::scoped_lock lock(mutex_);
      halted_ = true;
    }
    room_.notify_all();
  }

 private:
  void report() {
    if (probe_) probe_(used_);
  }

  std::mutex mutex_;
  std::condition_variable room_;
  const std::size_t cap_;
  const std::function<void(std::size_t)> probe_;
  std::size_t used_ = 0;    // chunks and windows
  std::size_t chunks_ = 0;  // chunks alone
  std::size_t waiting_ = 0;
  bool halted_ = false;
};

// One chunk on its way through the run: cut by this run's analysis, with
// the bytes that were hashed, or listed by a resumed session, read from the
// file (and hashed again) when it is sent.
struct ChunkJob {
  std::string path;
  std::string chunk_hash;
  std::size_t file_index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> bytes;
  std::size_t held = 0;          // budget taken by `bytes`
  bool known_uploaded = false;   // the session already lists it as uploaded: checked, never sent
};

// What the stages report to the driver, in the order they happen.
struct Outcome {
  enum class Kind : std::uint8_t { Analysed, Held, Stored, ChecksDone, Failed };
  Kind kind = Kind::Failed;
  std::size_t file_index = 0;
  std::string chunk_hash;
  std::uint64_t length = 0;
  bool counted = false;                // Held: its bytes are already in the counter
  std::vector<storage::ChunkInfo> chunks;  // Analysed
  FileStamp stamp;                     // Analysed: the file's, before and after its bytes were read
  std::string content_hash;            // Analysed: of the bytes the chunks were cut from
  std::size_t jobs = 0;                // ChecksDone: chunks queued for upload in all
  UploadFailure failure;               // Failed
  bool stale = false;                  // Failed: the file no longer holds the analysed bytes

  static Outcome failed(std::size_t index, UploadFailure why, bool stale = false) {
    Outcome o;
    o.file_index = index;
    o.failure = std::move(why);
    o.stale = stale;
    return o;
  }
  static Outcome failed(std::size_t index, std::string text) {
    return failed(index, UploadFailure::failed(std::move(text)));
  }
};

// What the stages share with the driver.
struct Pipeline {
  const UploadRun& run;
  const SafeJoiner join;
  adaptive::AdaptiveConcurrency gate;
  std::atomic<std::uint64_t> bytes{0};
  std::mutex slots_mutex;
  std::vector<UploadSlot> slots;
  ByteBudget budget;
  // Chunk buffers back from the compression, for the next chunks read:
  // as many as the budget and the files being read hold at once.
  storage::ChunkBuffers buffers;
  Channel<ChunkJob> to_check;
  Channel<ChunkJob> to_send;
  ResultQueue<Outcome> outcomes;
  std::atomic<bool> stop{false};

  Pipeline(const UploadRun& r, std::uint32_t concurrency, std::uint64_t already, unsigned analysis_threads)
      : run(r),
        join(r.root),
        gate(concurrency, r.clock),
        bytes(already),
        budget(kHeldBytes, r.held_probe),
        buffers(kHeldBytes / storage::kMaxChunk + 2 * std::size_t{analysis_threads}) {}

  // Ends every stage at its next wait; their later outcomes are not read.
  void halt() {
    stop = true;
    budget.halt();
    to_check.halt();
    to_send.halt();
  }
  void drop_slot(const std::string& hash) {
    std::scoped_lock lock(slots_mutex);
    std::erase_if(slots, [&](const UploadSlot& s) { return s.chunk_hash == hash; });
  }
  std::vector<UploadSlot> slot_copy() {
    std::scoped_lock lock(slots_mutex);
    return slots;
  }
};

// ---------------------------------------------------------------------------
// Analysis: each chunk goes on to the existence check as soon as it is cut,
// with its bytes.

// Failures come back; the file's lists go to the driver by themselves.
std::optional<Outcome> analyse(Pipeline& p, std::size_t index, const std::string& path, unsigned search_threads) {
  const UploadRun& run = p.run;
  if (run.cancel->load()) return Outcome::failed(index, UploadFailure::cancelled());
  auto full = p.join(path);
  if (!full)
    return Outcome::failed(index,
                           UploadFailure::failed("rejected by safe_join " + path + ": " + error_message(full.error())));
  // Taken before the bytes are read and again after: the chunks and the
  // content hash describe the file only if it held still in between.
  const FileStamp before = followed_stamp_of(*full);
  // Each chunk is handed on when the next one is cut, the last one only
  // after the file's outcome: the driver learns a file's lists before it
  // learns that all of its chunks are on the server. The one held back is
  // handed on before the wait for the budget: held while waiting, it would
  // count against the budget that only the uploads give back, and with as
  // many threads as the budget has chunks every thread would wait for room
  // that its own chunk takes.
  std::optional<ChunkJob> last;
  // The chunks come in file order: together they hash as the whole content,
  // which the baseline of the commit records.
  ContentHash content;
  auto chunks = storage::chunk_file(
      *full,
      [&](storage::ChunkInfo info, std::string bytes) {
        if (run.cancel->load()) return false;
        content.update(std::string_view(bytes).substr(0, info.length));
        if (last) {
          p.to_check.push(std::move(*last));
          last.reset();
        }
        const std::size_t held = bytes.capacity();
        if (!p.budget.take_chunk(held)) return false;
        last = ChunkJob{path, std::move(info.hash), index, info.offset, info.length, std::move(bytes), held, false};
        return true;
      },
      &p.stop, &p.buffers, search_threads, &p.budget);
  if (!chunks) {
    if (last) p.budget.give_chunk(last->held);
    if (chunks.error() == std::errc::operation_canceled && run.cancel->load())
      return Outcome::failed(index, UploadFailure::cancelled());
    return Outcome::failed(index, "Failed to chunk " + path + ": " + storage::io_error_text(chunks.error()));
  }
  if (!ReadStamp::held_still(before, followed_stamp_of(*full))) {
    if (last) p.budget.give_chunk(last->held);
    return Outcome::failed(index,
                           UploadFailure::changed(path + " changed while it was being checked in; check it in again"),
                           true);
  }
  Outcome o;
  o.kind = Outcome::Kind::Analysed;
  o.file_index = index;
  o.chunks = std::move(*chunks);
  o.stamp = before;
  o.content_hash = content.hex();
  p.outcomes.push(std::move(o));
  if (last) p.to_check.push(std::move(*last));
  return std::nullopt;
}

void apply_analysis(FileUploadState& file, Outcome& result) {
  file.total_chunks = result.chunks.size();
  file.chunk_hashes.clear();
  file.chunk_offsets.clear();
  file.chunk_sizes.clear();
  for (storage::ChunkInfo& chunk : result.chunks) {
    file.chunk_hashes.push_back(std::move(chunk.hash));
    file.chunk_offsets.push_back(chunk.offset);
    file.chunk_sizes.push_back(chunk.length);
  }
  file.analysed_size = static_cast<std::uint64_t>(result.stamp.size);
  file.analysed_mtime_ns = result.stamp.mtime_ns;
  file.analysed_stamp = stamp_token(result.stamp);
  file.content_hash = std::move(result.content_hash);
}

// ---------------------------------------------------------------------------
// Existence check: the digests waiting, at most 1000 a request, one request
// at a time; what the server lacks goes on to the uploads.

std::expected<std::set<std::string>, UploadFailure> existing_of(const UploadRun& run,
                                                              const std::vector<ChunkJob>& batch) {
  std::vector<std::string> digests;
  digests.reserve(batch.size());
  for (const ChunkJob& job : batch) digests.push_back(job.chunk_hash);
  const std::string body = "{\"hashes\":" + records::to_json(digests) + "}";
  auto reply = api::request<records::CheckChunksResponse>(
      run.client, api::EndpointCall(api::Endpoint::FilesChunksExists, {run.repo_id}), api::RequestBody::json(body));
  if (!reply) return std::unexpected(UploadFailure::failed("Failed to check chunks: " + error_message(reply.error())));
  std::set<std::string> existing;
  if (*reply)
    for (std::string& hash : (*reply)->existing) existing.insert(std::move(hash));
  return existing;
}

void check_existence(Pipeline& p, const UploadProgress& checking) {
  bool announced = false;
  std::size_t queued = 0;
  // A digest this run already sends is on the server when the run succeeds
  // (any failure ends it): a later occurrence is not sent again.
  std::set<std::string> sending;
  for (;;) {
    std::vector<ChunkJob> batch = p.to_check.pop_some(kExistenceBatch);
    if (p.stop.load()) return;
    if (!announced) {
      emit_upload_progress(p.run.events, checking);
      announced = true;
    }
    if (batch.empty()) break;
    auto existing = existing_of(p.run, batch);
    if (!existing) {
      p.outcomes.push(Outcome::failed(batch.front().file_index, std::move(existing.error())));
      return;
    }
    for (ChunkJob& job : batch) {
      if (job.known_uploaded && !existing->contains(job.chunk_hash)) continue;
      if (existing->contains(job.chunk_hash) || !sending.insert(job.chunk_hash).second) {
        // Its buffer serves a later chunk, as a compressed one's does.
        if (job.bytes) p.buffers.give(std::move(*job.bytes));
        p.budget.give_chunk(job.held);
        Outcome o;
        o.kind = Outcome::Kind::Held;
        o.file_index = job.file_index;
        o.chunk_hash = std::move(job.chunk_hash);
        o.length = job.length;
        o.counted = job.known_uploaded;
        p.outcomes.push(std::move(o));
      } else {
        ++queued;
        p.to_send.push(std::move(job));
      }
    }
  }
  p.to_send.close();
  Outcome done;
  done.kind = Outcome::Kind::ChecksDone;
  done.jobs = queued;
  p.outcomes.push(std::move(done));
}

// ---------------------------------------------------------------------------
// Chunk uploads

class SlotHold {
 public:
  explicit SlotHold(adaptive::AdaptiveConcurrency& gate) : gate_(gate) { gate_.acquire(); }
  ~SlotHold() { gate_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  adaptive::AdaptiveConcurrency& gate_;
};

std::expected<std::string, std::string> read_exact(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  struct stat info {};
  const auto opened = open_regular_file(path, info);  // a pipe put in its place must not hold the upload
  if (!opened) return std::unexpected(storage::io_error_text(opened.error()));
  const int fd = *opened;
  std::string bytes;
  std::optional<std::string> failure;
  bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) failure = "failed to fill whole buffer";
      else if (n < 0) failure = storage::io_error_text({errno, std::system_category()});
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  return bytes;
}

// The plain bytes of a job: those hashed by this run's analysis, or the
// file's, which must still hash to the recorded digest.
std::expected<std::string, Outcome> plain_bytes(Pipeline& p, ChunkJob& job) {
  if (job.bytes) return std::move(*job.bytes);
  auto full = p.join(job.path);
  if (!full)
    return std::unexpected(Outcome::failed(job.file_index, UploadFailure::failed("rejected by safe_join " + job.path +
                                                                                 ": " + error_message(full.error()))));
  auto bytes = read_exact(*full, job.offset, job.length);
  if (!bytes)
    return std::unexpected(Outcome::failed(job.file_index, "Failed to read chunk: " + bytes.error()));
  // The digest is the chunk's address on the server: bytes that no longer
  // hash to it (the file was edited since it was analysed) must never be
  // stored under it.
  if (storage::sha256_hex(bytes->data(), bytes->size()) != job.chunk_hash)
    return std::unexpected(Outcome::failed(
        job.file_index,
        UploadFailure::failed("Failed to read chunk: " + job.path +
                              " changed since it was analysed (the chunk at offset " + std::to_string(job.offset) +
                              " no longer matches its digest)"),
        true));
  return std::move(*bytes);
}

Outcome upload_chunk(Pipeline& p, ChunkJob& job) {
  const UploadRun& run = p.run;
  if (run.cancel->load()) return Outcome::failed(job.file_index, UploadFailure::cancelled());
  // The chunk is compressed before the gate: a slot stands for a transfer
  // to the server, and the CPU work of the next chunks overlaps the
  // transfers in flight. The workers are at most `max_slots`, which bounds
  // the frames held in memory.
  auto plain = plain_bytes(p, job);
  if (!plain) return std::move(plain.error());
  auto frame = storage::compress_bytes(*plain, run.config.compression_level);
  p.buffers.give(std::move(*plain));
  p.budget.give_chunk(std::exchange(job.held, 0));
  if (!frame)
    return Outcome::failed(job.file_index, "Compression failed: " + storage::error_text(frame.error()));

  SlotHold slot(p.gate);
  {
    std::scoped_lock lock(p.slots_mutex);
    p.slots.push_back({job.path, job.chunk_hash, job.length, true});
  }
  api::SendOptions options;
  options.headers = {{"X-Compressed", "true"}, {"X-Chunk-Size", std::to_string(job.length)}};
  auto reply = run.client.send(api::EndpointCall(api::Endpoint::FilesChunkPut, {run.repo_id, job.chunk_hash}),
                               api::RequestBody::raw(std::move(*frame)), std::move(options));
  p.drop_slot(job.chunk_hash);
  if (reply) {
    auto stored = api::read_envelope<records::ChunkUploadResponse>(*reply);
    if (!stored) reply = std::unexpected(stored.error());
  }
  if (!reply) return Outcome::failed(job.file_index, "Upload failed: " + error_message(reply.error()));
  p.bytes.fetch_add(job.length);
  Outcome o;
  o.kind = Outcome::Kind::Stored;
  o.file_index = job.file_index;
  o.chunk_hash = std::move(job.chunk_hash);
  o.length = job.length;
  return o;
}

bool all_chunks_stored(const FileUploadState& file) {
  return file.total_chunks >= 1 && file.uploaded_chunks.size() >= file.total_chunks;
}

// The file counts of the progress. A file being analysed is not complete
// and holds the place of the current file; once analysed, a file only ever
// becomes complete, so both counts move forward and the event sent for each
// chunk does not walk every file of the session. Files held back count as
// they are.
class FileTally {
 public:
  FileTally(const UploadSession& session, const std::vector<FileUploadState>& held_back,
            const std::vector<std::size_t>& analysing)
      : files_(session.files), analysing_(files_.size(), false), complete_(files_.size(), false) {
    for (std::size_t index : analysing) analysing_[index] = true;
    for (std::size_t k = 0; k < files_.size(); ++k) refresh(k);
    for (const FileUploadState& file : held_back) count_ += all_chunks_stored(file) ? 1 : 0;
  }
  // Records a chunk of session file `index` as on the server.
  void store(FileUploadState& file, std::size_t index, const std::string& hash) {
    file.uploaded_chunks.insert(hash);
    refresh(index);
  }
  void analysed(std::size_t index) {
    analysing_[index] = false;
    refresh(index);
  }
  std::uint64_t complete() const { return count_; }
  // The first file with chunks still to send; empty when there is none.
  std::string current() const { return first_pending_ < files_.size() ? files_[first_pending_].path : std::string(); }

 private:
  void refresh(std::size_t index) {
    if (!complete_[index] && !analysing_[index] && all_chunks_stored(files_[index])) {
      complete_[index] = true;
      ++count_;
    }
    while (first_pending_ < files_.size() && !analysing_[first_pending_] &&
           (files_[first_pending_].total_chunks == 0 || complete_[first_pending_]))
      ++first_pending_;
  }

  const std::vector<FileUploadState>& files_;
  std::vector<bool> analysing_;
  std::vector<bool> complete_;
  std::uint64_t count_ = 0;
  std::size_t first_pending_ = 0;
};

UploadProgress uploading_progress(const UploadRun& run, const FileTally& tally, Pipeline& shared,
                                  std::uint64_t total_files, std::uint64_t total_bytes,
                                  std::chrono::steady_clock::time_point started) {
  UploadProgress p;
  p.workspace_id = run.workspace_id;
  p.current_file = tally.current();
  p.current_file_index = tally.complete();
  p.total_files = total_files;
  p.bytes_uploaded = shared.bytes.load();
  p.total_bytes = total_bytes;
  const double t = seconds_between(started, run.clock());
  const double b = static_cast<double>(p.bytes_uploaded);
  p.speed_bytes_per_sec = t > 0 ? b / t : 0;
  p.eta_seconds = p.speed_bytes_per_sec > 0
                      ? std::max(static_cast<double>(total_bytes) - b, 0.0) / p.speed_bytes_per_sec
                      : 0;
  p.phase = "uploading";
  p.active_uploads = shared.gate.active();
  p.current_concurrency = shared.gate.slots();
  p.slots = shared.slot_copy();
  return p;
}

}  // namespace

std::optional<ReadStamp> status_as_analysed(const FileUploadState& file, const fs::path& path) {
  const auto analysed = parse_stamp_token(file.analysed_stamp);
  if (!analysed) return std::nullopt;
  return ReadStamp::held_still(*analysed, followed_stamp_of(path));
}

bool analysis_is_current(const FileUploadState& file, const fs::path& path) {
  return upload_state::has_usable_chunks(file) && status_as_analysed(file, path).has_value();
}

namespace {

std::expected<void, UploadFailure> run_pipeline(const UploadRun& run, UploadSession& session,
                                                const std::vector<FileUploadState>& held_back) {
  const auto started = run.clock();
  // Every file of the session counts in every phase, so that the totals
  // stay the same from the check to the commit.
  const std::uint64_t total_files = session.files.size() + held_back.size();
  std::vector<std::size_t> pending;
  std::vector<std::string> pending_paths;
  for (std::size_t k = 0; k < session.files.size(); ++k) {
    // Lists that disagree with each other are not trusted: analysed again.
    if (!upload_state::has_usable_chunks(session.files[k])) {
      upload_state::forget_analysis(session.files[k]);
      pending.push_back(k);
      pending_paths.push_back(session.files[k].path);
    }
  }

  // The bytes of the check-in: the lists of the files analysed before, and
  // the size of each file to analyse now (replaced by its chunks' sum once
  // it is analysed, should it have changed meanwhile).
  std::vector<std::uint64_t> planned(session.files.size(), 0);
  std::uint64_t total_bytes = 0;
  const SafeJoiner join(run.root);
  for (std::size_t index : pending)
    if (auto full = join(session.files[index].path); full)
      if (const FileStamp stamp = followed_stamp_of(*full); stamp.error == 0)
        planned[index] = static_cast<std::uint64_t>(stamp.size);
  for (std::uint64_t size : planned) total_bytes += size;
  for (const std::vector<FileUploadState>* files : {&std::as_const(session.files), &held_back})
    for (const FileUploadState& file : *files)
      for (std::uint64_t size : file.chunk_sizes) total_bytes += size;
  const std::uint64_t already =
      upload_state::uploaded_bytes_total(session.files) + upload_state::uploaded_bytes_total(held_back);

  const unsigned threads = run.analysis_threads != 0 ? run.analysis_threads : hardware_threads();
  if (!pending.empty()) {
    UploadProgress start;
    start.workspace_id = run.workspace_id;
    start.current_file = "Analyzing " + std::to_string(pending.size()) + " files (" + std::to_string(threads) +
                         " threads)...";
    start.total_files = total_files;
    start.phase = "chunking";
    emit_upload_progress(run.events, start);
  }

  Pipeline p(run, run.config.max_concurrency, already, threads);
  // Every digest goes through the existence check, those of a resumed
  // session first, in file and chunk order.
  {
    std::vector<ChunkJob> listed;
    for (std::size_t f = 0; f < session.files.size(); ++f) {
      const FileUploadState& file = session.files[f];
      if (file.total_chunks == 0) continue;
      for (std::size_t k = 0; k < file.chunk_hashes.size(); ++k)
        listed.push_back({file.path, file.chunk_hashes[k], f, file.chunk_offsets[k], file.chunk_sizes[k], std::nullopt,
                          0, file.uploaded_chunks.contains(file.chunk_hashes[k])});
    }
    p.to_check.push_all(std::move(listed));
  }
  if (pending.empty()) p.to_check.close();

  UploadProgress checking;
  checking.workspace_id = run.workspace_id;
  checking.total_files = total_files;
  checking.bytes_uploaded = already;
  checking.total_bytes = total_bytes;
  checking.phase = "checking";

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> analysing = std::min<std::size_t>(threads, pending.size());
  // Threads that are always halted and joined, also on an early return;
  // destroyed before everything they use.
  Workers workers;
  struct Halt {
    Pipeline& p;
    Workers& w;
    ~Halt() {
      p.halt();
      w.join();
    }
  } halt_at_end{p, workers};

  for (std::size_t w = 0, n = analysing.load(); w < n; ++w) {
    workers.start([&] {
      for (;;) {
        if (p.stop.load()) break;
        const std::size_t slot = next.fetch_add(1);
        if (slot >= pending.size()) break;
        // When fewer files are left than analysis threads, the threads
        // that find no file would idle: the files left share them for
        // their boundary search.
        const std::size_t left = pending.size() - slot;
        const unsigned search_threads = left < threads ? static_cast<unsigned>(threads / left) : 1U;
        std::optional<Outcome> failure;
        try {
          failure = analyse(p, pending[slot], pending_paths[slot], search_threads);
        } catch (const std::exception& e) {
          failure = Outcome::failed(pending[slot], std::string("Chunking task failed: ") + e.what());
        }
        if (failure) p.outcomes.push(std::move(*failure));
      }
      // The last analysis to end tells the check that no digest follows.
      if (analysing.fetch_sub(1) == 1) p.to_check.close();
    });
  }
  workers.start([&] {
    try {
      check_existence(p, checking);
    } catch (const std::exception& e) {
      p.outcomes.push(Outcome::failed(0, UploadFailure::failed(std::string("Task panicked: ") + e.what())));
    }
  });
  // As many upload workers as the controller may ever allow; the gate keeps
  // the number uploading at once within its slots.
  for (std::size_t w = 0; w < p.gate.max_slots(); ++w) {
    workers.start([&] {
      while (auto job = p.to_send.pop()) {
        Outcome result;
        try {
          result = upload_chunk(p, *job);
        } catch (const std::exception& e) {
          result = Outcome::failed(job->file_index, UploadFailure::failed(std::string("Task panicked: ") + e.what()));
        }
        p.outcomes.push(std::move(result));
      }
    });
  }

  FileTally tally(session, held_back, pending);
  std::size_t analysed = 0;
  bool checked = false;
  std::size_t queued = 0;
  std::size_t stored = 0;
  while (analysed < pending.size() || !checked || stored < queued) {
    Outcome result = p.outcomes.pop();
    FileUploadState* file = result.file_index < session.files.size() ? &session.files[result.file_index] : nullptr;
    switch (result.kind) {
      case Outcome::Kind::Failed:
        p.halt();
        workers.join();
        if (result.stale && file != nullptr) upload_state::forget_analysis(*file);
        return std::unexpected(std::move(result.failure));
      case Outcome::Kind::Analysed: {
        std::uint64_t size = 0;
        for (const storage::ChunkInfo& chunk : result.chunks) size += chunk.length;
        total_bytes = total_bytes - planned[result.file_index] + size;
        apply_analysis(*file, result);
        tally.analysed(result.file_index);
        ++analysed;
        UploadProgress progress;
        progress.workspace_id = run.workspace_id;
        progress.current_file = file->path;
        progress.current_file_index = analysed;
        progress.total_files = pending.size();
        progress.phase = "chunking";
        progress.active_uploads = threads;
        emit_upload_progress(run.events, progress);
        if (analysed == pending.size())
          log().info("Chunking complete: {} files analyzed in {:.1f}s ({} threads)", pending.size(),
                     seconds_between(started, run.clock()), threads);
        break;
      }
      case Outcome::Kind::Held:
        tally.store(*file, result.file_index, result.chunk_hash);
        if (!result.counted) p.bytes.fetch_add(result.length);
        break;
      case Outcome::Kind::Stored: {
        ++stored;
        tally.store(*file, result.file_index, result.chunk_hash);
        if (p.gate.record_success(result.length)) p.gate.take_sample();
        emit_upload_progress(run.events, uploading_progress(run, tally, p, total_files, total_bytes, started));
        break;
      }
      case Outcome::Kind::ChecksDone:
        checked = true;
        queued = result.jobs;
        break;
    }
  }
  return {};
}

}  // namespace

std::expected<void, UploadFailure> upload_files_adaptive(const UploadRun& run, UploadSession& session,
                                                       const std::vector<FileUploadState>& held_back) {
  auto done = run_pipeline(run, session, held_back);
  // The run's buffers are freed by now, but the allocator keeps most of
  // them mapped, in the free lists of threads that have ended: given back,
  // so that the next check-in starts from the bytes that matter rather than
  // on top of this one's.
  ::malloc_trim(0);
  return done;
}

}  // namespace quarvell::uploader
