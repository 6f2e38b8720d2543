#include "uploader/uploader.h"

#include <fcntl.h>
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

// ---------------------------------------------------------------------------
// Analysis

struct Analysis {
  std::size_t index = 0;
  std::vector<storage::ChunkInfo> chunks;
  FileStamp stamp;
  std::optional<std::string> error;
  bool cancelled = false;
};

Analysis analyse(const UploadRun& run, const SafeJoiner& join, std::size_t index, const std::string& path,
                 storage::ChunkThreads threads, const std::atomic<bool>& stop) {
  Analysis out;
  out.index = index;
  if (run.cancel->load()) {
    out.cancelled = true;
    return out;
  }
  auto full = join(path);
  if (!full) {
    out.error = "rejected by safe_join " + path + ": " + error_message(full.error());
    return out;
  }
  // Taken before the bytes are read: an edit made while chunking leaves a
  // newer time on the file than the one recorded, so it is noticed later.
  const auto stamp = stamp_of(*full);
  auto chunks = storage::chunk_file(*full, threads, &stop);
  if (!chunks) {
    out.error = "Failed to chunk " + path + ": " + storage::io_error_text(chunks.error());
    return out;
  }
  out.stamp = stamp.value_or(FileStamp{});
  out.chunks = std::move(*chunks);
  return out;
}

void apply_analysis(FileUploadState& file, Analysis& result) {
  file.total_chunks = result.chunks.size();
  file.chunk_hashes.clear();
  file.chunk_offsets.clear();
  file.chunk_sizes.clear();
  for (storage::ChunkInfo& chunk : result.chunks) {
    file.chunk_hashes.push_back(std::move(chunk.hash));
    file.chunk_offsets.push_back(chunk.offset);
    file.chunk_sizes.push_back(chunk.length);
  }
  file.analysed_size = result.stamp.size;
  file.analysed_mtime_ns = result.stamp.mtime_ns;
}

std::expected<void, UploadFailure> run_analysis(const UploadRun& run, UploadSession& session, std::uint64_t total_files,
                                              std::chrono::steady_clock::time_point started) {
  std::vector<std::size_t> pending;
  for (std::size_t k = 0; k < session.files.size(); ++k) {
    // Lists that disagree with each other are not trusted: analysed again.
    if (!upload_state::has_usable_chunks(session.files[k])) {
      upload_state::forget_analysis(session.files[k]);
      pending.push_back(k);
    }
  }
  if (pending.empty()) return {};

  const unsigned threads = run.analysis_threads != 0 ? run.analysis_threads : hardware_threads();
  UploadProgress start;
  start.workspace_id = run.workspace_id;
  start.current_file = "Analyzing " + std::to_string(pending.size()) + " files (" + std::to_string(threads) +
                       " threads)...";
  start.total_files = total_files;
  start.phase = "chunking";
  emit_upload_progress(run.events, start);

  // With fewer files than threads, a large file may use a second thread
  // for its digests.
  const auto mode = pending.size() * 2 <= threads ? storage::ChunkThreads::Two : storage::ChunkThreads::One;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  const SafeJoiner join(run.root);
  ResultQueue<Analysis> results;
  Workers workers;
  const std::size_t count = std::min<std::size_t>(threads, pending.size());
  for (std::size_t w = 0; w < count; ++w) {
    workers.start([&] {
      for (;;) {
        if (stop.load()) return;
        const std::size_t slot = next.fetch_add(1);
        if (slot >= pending.size()) return;
        const std::size_t index = pending[slot];
        Analysis result;
        try {
          result = analyse(run, join, index, session.files[index].path, mode, stop);
        } catch (const std::exception& e) {
          result.index = index;
          result.error = std::string("Chunking task failed: ") + e.what();
        }
        results.push(std::move(result));
      }
    });
  }

  std::size_t analysed = 0;
  for (std::size_t received = 0; received < pending.size(); ++received) {
    Analysis result = results.pop();
    if (result.error || result.cancelled) {
      stop = true;
      workers.join();  // a chunking job in progress stops at its next read
      if (result.cancelled) return std::unexpected(UploadFailure::cancelled());
      return std::unexpected(UploadFailure::failed(std::move(*result.error)));
    }
    FileUploadState& file = session.files[result.index];
    apply_analysis(file, result);
    ++analysed;
    UploadProgress progress;
    progress.workspace_id = run.workspace_id;
    progress.current_file = file.path;
    progress.current_file_index = analysed;
    progress.total_files = pending.size();
    progress.phase = "chunking";
    progress.active_uploads = threads;
    emit_upload_progress(run.events, progress);
  }
  workers.join();
  log().info("Chunking complete: {} files analyzed in {:.1f}s ({} threads)", pending.size(),
             seconds_between(started, run.clock()), threads);
  return {};
}

// ---------------------------------------------------------------------------
// Existence check

std::expected<void, UploadFailure> check_existing(const UploadRun& run, UploadSession& session) {
  std::vector<const std::string*> digests;
  for (const FileUploadState& file : session.files)
    for (const std::string& hash : file.chunk_hashes) digests.push_back(&hash);
  std::set<std::string> existing;
  for (std::size_t from = 0; from < digests.size(); from += kExistenceBatch) {
    const std::size_t to = std::min(digests.size(), from + kExistenceBatch);
    std::vector<std::string> batch;
    batch.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) batch.push_back(*digests[k]);
    const std::string body = "{\"hashes\":" + records::to_json(batch) + "}";
    auto reply = api::request<records::CheckChunksResponse>(
        run.client, api::EndpointCall(api::Endpoint::FilesChunksExists, {run.repo_id}), api::RequestBody::json(body));
    if (!reply) return std::unexpected(UploadFailure::failed("Failed to check chunks: " + error_message(reply.error())));
    if (*reply)
      for (std::string& hash : (*reply)->existing) existing.insert(std::move(hash));
  }
  for (FileUploadState& file : session.files)
    for (const std::string& hash : file.chunk_hashes)
      if (existing.contains(hash)) file.uploaded_chunks.insert(hash);
  return {};
}

// ---------------------------------------------------------------------------
// Chunk uploads

struct ChunkJob {
  std::string path;
  std::string chunk_hash;
  std::size_t file_index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ChunkResult {
  std::size_t file_index = 0;
  std::string chunk_hash;
  std::uint64_t length = 0;
  std::optional<std::string> error;
  bool cancelled = false;
  bool stale = false;  // the file no longer holds the analysed bytes
};

// What the upload workers share with the driver.
struct Shared {
  const UploadRun& run;
  const SafeJoiner join;
  adaptive::AdaptiveConcurrency gate;
  std::atomic<std::uint64_t> bytes{0};
  std::mutex slots_mutex;
  std::vector<UploadSlot> slots;

  Shared(const UploadRun& r, std::uint32_t concurrency, std::uint64_t already)
      : run(r), join(r.root), gate(concurrency, r.clock), bytes(already) {}

  void drop_slot(const std::string& hash) {
    std::scoped_lock lock(slots_mutex);
    std::erase_if(slots, [&](const UploadSlot& s) { return s.chunk_hash == hash; });
  }
  std::vector<UploadSlot> slot_copy() {
    std::scoped_lock lock(slots_mutex);
    return slots;
  }
};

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
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
      return std::unexpected(storage::io_error_text({error, std::system_category()}));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

ChunkResult upload_chunk(Shared& shared, const ChunkJob& job) {
  ChunkResult result{job.file_index, job.chunk_hash, job.length, std::nullopt, false, false};
  const UploadRun& run = shared.run;
  if (run.cancel->load()) {
    result.cancelled = true;
    result.error = "Cancelled";
    return result;
  }
  // The chunk is read, checked and compressed before the gate: a slot
  // stands for a transfer to the server, and the CPU work of the next
  // chunks overlaps the transfers in flight. The workers are at most
  // `max_slots`, which bounds the chunks held in memory.
  auto full = shared.join(job.path);
  if (!full) {
    result.error = "rejected by safe_join " + job.path + ": " + error_message(full.error());
    return result;
  }
  auto bytes = read_exact(*full, job.offset, job.length);
  if (!bytes) {
    result.error = "Failed to read chunk: " + bytes.error();
    return result;
  }
  // The digest is the chunk's address on the server: bytes that no longer
  // hash to it (the file was edited since it was analysed) must never be
  // stored under it.
  if (storage::sha256_hex(bytes->data(), bytes->size()) != job.chunk_hash) {
    result.stale = true;
    result.error = "Failed to read chunk: " + job.path + " changed since it was analysed (the chunk at offset " +
                   std::to_string(job.offset) + " no longer matches its digest)";
    return result;
  }
  auto frame = storage::compress_bytes(*bytes, run.config.compression_level);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!frame) {
    result.error = "Compression failed: " + storage::error_text(frame.error());
    return result;
  }

  SlotHold slot(shared.gate);
  {
    std::scoped_lock lock(shared.slots_mutex);
    shared.slots.push_back({job.path, job.chunk_hash, job.length, true});
  }
  api::SendOptions options;
  options.headers = {{"X-Compressed", "true"}, {"X-Chunk-Size", std::to_string(job.length)}};
  auto reply = run.client.send(api::EndpointCall(api::Endpoint::FilesChunkPut, {run.repo_id, job.chunk_hash}),
                               api::RequestBody::raw(std::move(*frame)), std::move(options));
  shared.drop_slot(job.chunk_hash);
  if (reply) {
    auto stored = api::read_envelope<records::ChunkUploadResponse>(*reply);
    if (!stored) reply = std::unexpected(stored.error());
  }
  if (!reply) {
    result.error = "Upload failed: " + error_message(reply.error());
    return result;
  }
  shared.bytes.fetch_add(job.length);
  return result;
}

bool all_chunks_stored(const FileUploadState& file) {
  return file.total_chunks >= 1 && file.uploaded_chunks.size() >= file.total_chunks;
}

// The file counts of the progress. While chunks are stored a file only ever
// becomes complete, so both counts move forward and the event sent for each
// chunk does not walk every file of the session. Files held back count as
// they are.
class FileTally {
 public:
  FileTally(const UploadSession& session, const std::vector<FileUploadState>& held_back) : files_(session.files) {
    for (const FileUploadState& file : files_) complete_ += all_chunks_stored(file) ? 1 : 0;
    for (const FileUploadState& file : held_back) complete_ += all_chunks_stored(file) ? 1 : 0;
    advance();
  }
  // Records a stored chunk of `file`, one of the session's files.
  void store(FileUploadState& file, const std::string& hash) {
    const bool was_complete = all_chunks_stored(file);
    file.uploaded_chunks.insert(hash);
    if (!was_complete && all_chunks_stored(file)) ++complete_;
    advance();
  }
  std::uint64_t complete() const { return complete_; }
  // The first file with chunks still to send; empty when there is none.
  std::string current() const { return first_pending_ < files_.size() ? files_[first_pending_].path : std::string(); }

 private:
  void advance() {
    while (first_pending_ < files_.size() &&
           (files_[first_pending_].total_chunks == 0 || all_chunks_stored(files_[first_pending_])))
      ++first_pending_;
  }

  const std::vector<FileUploadState>& files_;
  std::uint64_t complete_ = 0;
  std::size_t first_pending_ = 0;
};

UploadProgress uploading_progress(const UploadRun& run, const FileTally& tally, Shared& shared,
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

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool stamp_matches(const FileUploadState& file, const fs::path& path) {
  const auto now = stamp_of(path);
  return now && now->size == file.analysed_size && now->mtime_ns == file.analysed_mtime_ns;
}

bool analysis_is_current(const FileUploadState& file, const fs::path& path) {
  return upload_state::has_usable_chunks(file) && stamp_matches(file, path);
}

std::expected<void, UploadFailure> upload_files_adaptive(const UploadRun& run, UploadSession& session,
                                                       const std::vector<FileUploadState>& held_back) {
  const auto started = run.clock();
  // Every file of the session counts in every phase, so that the totals
  // stay the same from the check to the commit.
  const std::uint64_t total_files = session.files.size() + held_back.size();
  if (auto analysed = run_analysis(run, session, total_files, started); !analysed) return analysed;

  std::uint64_t total_bytes = 0;
  for (const std::vector<FileUploadState>* files : {&std::as_const(session.files), &held_back})
    for (const FileUploadState& file : *files)
      for (std::uint64_t size : file.chunk_sizes) total_bytes += size;
  const std::uint64_t held_bytes = upload_state::uploaded_bytes_total(held_back);
  if (run.cancel->load()) return std::unexpected(UploadFailure::cancelled());

  UploadProgress checking;
  checking.workspace_id = run.workspace_id;
  checking.total_files = total_files;
  checking.bytes_uploaded = upload_state::uploaded_bytes_total(session.files) + held_bytes;
  checking.total_bytes = total_bytes;
  checking.phase = "checking";
  emit_upload_progress(run.events, checking);

  if (auto checked = check_existing(run, session); !checked) return checked;

  Shared shared(run, run.config.max_concurrency, upload_state::uploaded_bytes_total(session.files) + held_bytes);
  std::vector<ChunkJob> jobs;
  for (std::size_t f = 0; f < session.files.size(); ++f) {
    const FileUploadState& file = session.files[f];
    for (std::size_t k = 0; k < file.chunk_hashes.size(); ++k) {
      if (file.uploaded_chunks.contains(file.chunk_hashes[k])) continue;
      jobs.push_back({file.path, file.chunk_hashes[k], f, file.chunk_offsets[k], file.chunk_sizes[k]});
    }
  }
  if (jobs.empty()) return {};

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  ResultQueue<ChunkResult> results;
  Workers workers;
  // As many workers as the controller may ever allow; the gate keeps the
  // number uploading at once within its slots.
  const std::size_t count = std::min<std::size_t>(shared.gate.max_slots(), jobs.size());
  for (std::size_t w = 0; w < count; ++w) {
    workers.start([&] {
      for (;;) {
        if (stop.load()) return;
        const std::size_t k = next.fetch_add(1);
        if (k >= jobs.size()) return;
        ChunkResult result;
        try {
          result = upload_chunk(shared, jobs[k]);
        } catch (const std::exception& e) {
          result = {jobs[k].file_index, jobs[k].chunk_hash, jobs[k].length, std::string("Task panicked: ") + e.what(),
                    false, false};
        }
        results.push(std::move(result));
      }
    });
  }

  FileTally tally(session, held_back);
  for (std::size_t received = 0; received < jobs.size(); ++received) {
    ChunkResult result = results.pop();
    if (result.error) {
      stop = true;
      workers.join();
      if (result.stale) upload_state::forget_analysis(session.files[result.file_index]);
      if (result.cancelled) return std::unexpected(UploadFailure::cancelled());
      return std::unexpected(UploadFailure::failed(std::move(*result.error)));
    }
    tally.store(session.files[result.file_index], result.chunk_hash);
    if (shared.gate.record_success(result.length)) shared.gate.take_sample();
    emit_upload_progress(run.events, uploading_progress(run, tally, shared, total_files, total_bytes, started));
  }
  workers.join();
  return {};
}

}  // namespace quarvell::uploader
