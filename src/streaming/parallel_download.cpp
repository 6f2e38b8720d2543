#include "streaming/parallel_download.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/debug_quote.h"
#include "core/log.h"
#include "platform/event_sink.h"
#include "streaming/content_fetch.h"
#include "streaming/incoming.h"
#include "core/text.h"

namespace quarvell::streaming {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return target_logger("quarvell::streaming"); }

// A failed fetch is "skipped"; a file that arrived but could not be placed
// is named by its own text.
enum class FailedStep : std::uint8_t { Fetch, Local };

// The bytes a run has moved, received whole or still arriving, and the
// earliest file still arriving (none when no file is).
struct Moved {
  std::uint64_t network = 0;
  std::uint64_t written = 0;
  const DownloadItem* arriving = nullptr;
};

// What the workers of one run share; lives exactly as long as the run.
struct Run {
  const std::vector<DownloadItem>& items;
  const api::ApiClient& client;
  const std::string& repo_id;
  const fs::path& root;
  platform::EventSink* events;
  const std::string& workspace_id;
  const std::shared_ptr<std::atomic<bool>>& cancel;
  std::uint64_t total_bytes;
  const MonotonicMs& clock;
  bool content_hashes;
  const std::function<Result<void>(const DownloadItem&, const WrittenFile&)>& on_landing;
  const std::function<void(const DownloadItem&, const WrittenFile&)>& on_placed;
  IncomingArea& area;

  std::int64_t start_ms = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> network{0};
  std::atomic<std::uint64_t> written{0};

  std::mutex lists_mutex{};
  std::mutex placed_mutex{};
  std::vector<std::string> errors{};
  std::unordered_map<std::string, WrittenFile> written_paths{};

  // The files being received, by item index: progress counts their bytes
  // before they land. A file leaves it when its transfer ends; one received
  // whole moves its bytes to `network` and `written` in the same step.
  mutable std::mutex arriving_mutex{};
  std::map<std::size_t, std::shared_ptr<const IncomingFile>> arriving{};

  std::atomic<std::int64_t> last_event_ms{0};
  std::mutex speed_mutex{};
  std::int64_t last_sample_ms = 0;
  std::uint64_t last_sample_network = 0;
  double speed = 0;

  [[nodiscard]] bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t shown_bytes(const Moved& moved) const {
    return total_bytes > 0 ? moved.written : moved.network;
  }

  [[nodiscard]] Moved moved() const {
    std::scoped_lock lock(arriving_mutex);
    Moved now{network.load(), written.load(), nullptr};
    for (const auto& entry : arriving) {
      now.network += entry.second->network_bytes();
      now.written += entry.second->written_bytes();
    }
    if (!arriving.empty()) now.arriving = &items[arriving.begin()->first];
    return now;
  }

  void fail(std::string text, FailedStep step) {
    if (step == FailedStep::Fetch) log().warn("parallel_download: Skipping {}", log_escape(text));
    else log().warn("parallel_download: {}", log_escape(text));
    std::scoped_lock lock(lists_mutex);
    errors.push_back(std::move(text));
  }
};

enum class FetchEnd : std::uint8_t { Received, Cancelled, Failed };

// A file among those arriving for as long as its transfer runs.
class Arrival {
 public:
  Arrival(Run& run, std::size_t index, std::shared_ptr<const IncomingFile> file) : run_(run), index_(index) {
    std::scoped_lock lock(run_.arriving_mutex);
    run_.arriving.insert_or_assign(index_, std::move(file));
  }
  ~Arrival() {
    if (ended_) return;
    std::scoped_lock lock(run_.arriving_mutex);
    run_.arriving.erase(index_);
  }
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // The file came whole: its bytes are the run's.
  void received(const IncomingFile& file) {
    std::scoped_lock lock(run_.arriving_mutex);
    run_.network += file.network_bytes();
    run_.written += file.written_bytes();
    run_.arriving.erase(index_);
    ended_ = true;
  }

 private:
  Run& run_;
  std::size_t index_;
  bool ended_ = false;
};

// Streams the item's content into `file`. On failure the error list gets
// the item's text; a transfer stopped by the cancel flag lists nothing.
FetchEnd fetch(Run& run, const DownloadItem& item, const std::shared_ptr<IncomingFile>& file) {
  auto fetched = fetch_content(run.client, run.repo_id, item.path(), item.revision, file, run.cancel);
  if (fetched) return FetchEnd::Received;
  switch (fetched.error().kind) {
    case FetchFailure::Kind::Cancelled: return FetchEnd::Cancelled;
    case FetchFailure::Kind::Disk:
      run.fail(item.path() + ": write failed: " + fetched.error().disk_text, FailedStep::Local);
      break;
    case FetchFailure::Kind::Fetch:
      run.fail(item.path() + ": " + error_message(fetched.error().error), FailedStep::Fetch);
      break;
  }
  return FetchEnd::Failed;
}

// Whether an event goes out at `now` (since the start) with `done` files
// written: one per interval, and that of the file that completes the run.
bool progress_due(Run& run, std::uint64_t done, std::int64_t now) {
  // Not a compare-and-swap: two files ending together may both report.
  if (now - run.last_event_ms.load() < kProgressIntervalMs && done != run.items.size()) return false;
  run.last_event_ms.store(now);
  return true;
}

// `done` files are written; `index` is the page's "File {index}/{count}".
void report_progress(Run& run, const std::string& path, std::uint64_t index, std::uint64_t done,
                     const Moved& moved, std::int64_t now) {
  const std::uint64_t count = run.items.size();

  double speed = 0;
  {
    std::scoped_lock lock(run.speed_mutex);
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - run.last_sample_ms);
    if (elapsed >= kSpeedSampleMs) {
      const std::uint64_t network = moved.network;
      const std::uint64_t sampled = network > run.last_sample_network ? network - run.last_sample_network : 0;
      const double sample = static_cast<double>(sampled) / (static_cast<double>(elapsed) / 1000.0);
      run.speed = run.speed > 0 ? kSpeedSmoothing * sample + (1 - kSpeedSmoothing) * run.speed : sample;
      run.last_sample_ms = now;
      run.last_sample_network = network;
    }
    speed = run.speed;
  }

  double eta = 0;
  const std::uint64_t written = moved.written;
  if (speed > 0 && run.total_bytes > 0) {
    const double ratio = written == 0 ? 1.0 : static_cast<double>(moved.network) / static_cast<double>(written);
    const std::uint64_t left = run.total_bytes > written ? run.total_bytes - written : 0;
    eta = ratio * static_cast<double>(left) / speed;
  } else if (done > 0) {
    eta = (static_cast<double>(now) / 1000.0 / static_cast<double>(done)) * static_cast<double>(count - done);
  }
  emit_download_progress(run.events, DownloadProgress{run.workspace_id, path, index, count, run.shown_bytes(moved),
                                                      run.total_bytes, speed, eta, "downloading"});
}

// Progress while files arrive, landed or not: a large file moves the dialog
// long before it is complete. With a byte total the page's bar follows the
// bytes and the index names the file in progress ("File 1/4: big.bin");
// without one the bar follows the index, which then counts files written.
void report_arriving(Run& run) {
  const Moved moved = run.moved();
  if (moved.arriving == nullptr) return;
  const std::uint64_t done = run.files.load();
  const std::int64_t now = run.clock() - run.start_ms;
  if (!progress_due(run, done, now)) return;
  const std::uint64_t index = run.total_bytes > 0 ? std::min<std::uint64_t>(done + 1, run.items.size()) : done;
  report_progress(run, moved.arriving->path(), index, done, moved, now);
}

// Reports every interval until `stop`: the run's end, however it ended.
void tick(Run& run, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, std::chrono::milliseconds(kProgressIntervalMs),
                        [&stop] { return stop.stop_requested(); }))
    report_arriving(run);
}

void download_one_file(Run& run, std::size_t index, BlockPool& pool) {
  const DownloadItem& item = run.items[index];
  // A folder there is the user's: no file replaces it, so none is fetched.
  if (const FileStamp& there = item.target.stamp(); !there.absent() && S_ISDIR(there.mode)) {
    run.fail(item.path() + ": a folder stands at this path; not replaced", FailedStep::Local);
    return;
  }
  auto file = std::make_shared<IncomingFile>(run.area.temporary_for(index), &pool,
                                             item.size_listed ? ContentBound::listed(item.size) : ContentBound{},
                                             run.content_hashes);
  Arrival arrival(run, index, file);
  if (fetch(run, item, file) != FetchEnd::Received) return;
  arrival.received(*file);

  Placement placement{.owner_writable = item.owner_writable, .folders = FolderCreation::Create};
  // Noted as what the rename puts in place (a copy, across file systems).
  std::optional<AppError> not_noted;
  if (run.on_landing) {
    placement.landing = [&](const struct stat& complete) {
      std::scoped_lock lock(run.placed_mutex);
      auto noted = run.on_landing(item, WrittenFile{complete, file->content_hash()});
      if (!noted) not_noted = std::move(noted.error());
      return noted.has_value();
    };
  }
  // Its folders are made on the way from the root, none through a link.
  auto placed = run.area.commit(*file, item.target, placement);
  if (!placed) {
    const PlaceFailure& failure = placed.error();
    run.fail(failure.changed  ? changed_on_disk_text(item.path())
             : failure.refused ? item.path() + ": not put in place: " + error_message(*not_noted)
             : failure.folder  ? item.path() + ": mkdir failed: " + failure.text
                               : item.path() + ": write failed: " + failure.text,
             FailedStep::Local);
    return;
  }
  const std::uint64_t done = ++run.files;
  WrittenFile written{*placed, file->content_hash()};
  if (run.on_placed) {
    // One file at a time, as it lands: a run killed after this leaves the
    // file's baseline with it.
    std::scoped_lock lock(run.placed_mutex);
    run.on_placed(item, written);
  }
  {
    std::scoped_lock lock(run.lists_mutex);
    run.written_paths.insert_or_assign(item.path(), std::move(written));
  }
  if (const std::int64_t now = run.clock() - run.start_ms; progress_due(run, done, now))
    report_progress(run, item.path(), done, done, run.moved(), now);
}

void worker(Run& run) {
  BlockPool pool;  // reused by this worker's files, one after the other
  for (;;) {
    if (run.cancelled()) return;
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.items.size()) return;
    download_one_file(run, index, pool);
  }
}

std::string first_five(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, errors[i]);
  }
  return out + "]";
}

// A file that a recorded ended run's part file name fits, but that the
// server lists or the workspace tracks, is the user's: it stays. Asked only
// of such names, so the items are searched then rather than indexed.
std::function<bool(std::string_view)> kept_paths(const std::vector<DownloadItem>& items,
                                                 std::function<bool(std::string_view)> tracked) {
  return [&items, tracked = std::move(tracked)](std::string_view path) {
    return std::any_of(items.begin(), items.end(), [&](const DownloadItem& item) { return item.path() == path; }) ||
           (tracked && tracked(path));
  };
}

}  // namespace

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string changed_on_disk_text(std::string_view path) {
  return std::string(path) + ": changed on disk since it was checked; not overwritten";
}

std::string refused_path_text(std::string_view path, const AppError& error) {
  return std::string(path) + ": rejected by safe_join: " + error_message(error);
}

void emit_download_progress(platform::EventSink* events, const DownloadProgress& progress) {
  if (events == nullptr) return;
  try {
    events->emit(kDownloadProgressEvent, records::to_json(progress));
  } catch (...) {
    // Progress is fire-and-forget: a page that cannot take it changes nothing.
  }
}

Result<DownloadSummary> parallel_download(const std::vector<DownloadItem>& items, const api::ApiClient& client,
                                          const std::string& repo_id, const fs::path& root,
                                          platform::EventSink* events, const std::string& workspace_id,
                                          std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t total_bytes,
                                          DownloadOptions options) {
  if (items.empty()) return DownloadSummary{};
  log().info("parallel_download: {} files, concurrency={}", items.size(), kMaxParallelDownloads);

  // Without its temporary folder no file can arrive; a state folder that
  // is refused (a link planted there) fails the whole run before anything
  // is fetched.
  auto area = IncomingArea::open(root, kept_paths(items, std::move(options.tracked)));
  if (!area) {
    log().warn("parallel_download: no temporary folder: {}", error_message(area.error()));
    return std::unexpected(std::move(area.error()));
  }
  Run run{items,        client,       repo_id, root, events, workspace_id, cancel, total_bytes, options.clock,
          options.content_hashes, options.on_landing, options.on_placed, **area};
  run.start_ms = run.clock();
  emit_download_progress(events, DownloadProgress{workspace_id, "", 0, items.size(), 0, total_bytes, 0, 0, "downloading"});

  {
    // Made before the workers, so it is stopped and joined after they end.
    const std::jthread ticker([&run](const std::stop_token& stop) { tick(run, stop); });
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(kMaxParallelDownloads, items.size());
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back([&run] { worker(run); });
  }

  if (run.cancelled()) {
    log().info("parallel_download: Cancelled by user");
    return std::unexpected(operation_cancelled("Download cancelled"));
  }
  // The workers have ended: the lists are handed over, not copied (a
  // hundred thousand paths in a full sync).
  DownloadSummary summary;
  summary.errors = std::move(run.errors);
  summary.written_paths = std::move(run.written_paths);
  summary.files_downloaded = run.files.load();
  summary.network_bytes = run.network.load();
  summary.written_bytes = run.written.load();
  if (!summary.errors.empty()) {
    log().warn("parallel_download: {} error(s) - first 5: {}",
               summary.errors.size(), log_escape(first_five(summary.errors)));
  }
  emit_download_progress(events, DownloadProgress{workspace_id, "", items.size(), items.size(),
                                                  run.shown_bytes(run.moved()), total_bytes, 0, 0, "done"});
  log().info("parallel_download: {}/{} files downloaded ({} network bytes, {} written, {} errors)",
             summary.files_downloaded, items.size(), summary.network_bytes, summary.written_bytes,
             summary.errors.size());
  return summary;
}

}  // namespace quarvell::streaming
