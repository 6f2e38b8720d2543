#include "commands/builds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "api/api_client.h"
#include "api/http_error.h"
#include "api/operations.h"
#include "commands/helpers.h"
#include "commands/unreal.h"
#include "core/file_stamp.h"
#include "core/guarded_change.h"
#include "core/leftovers.h"
#include "core/replace_file.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "records/envelope.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "storage/chunk_file.h"
#include "storage/file_hash.h"
#include "uploader/content_upload.h"

namespace quarvell::commands {

namespace fs = std::filesystem;
using records::BuildProgress;
using records::ManifestFile;

namespace {

std::string os_text(int error) { return storage::io_error_text(std::error_code(error, std::system_category())); }

void emit(platform::EventSink* events, std::string_view name, const BuildProgress& progress) {
  if (events != nullptr) events->emit(name, records::to_json(progress));
}

// A decimal signed 64-bit id with an optional sign.
std::optional<std::int64_t> parse_repo_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string backslashes_to_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

struct ScannedFile {
  fs::path absolute;
  std::string relative;
  std::uint64_t size = 0;
};

// Regular files below `folder`, in the order the file system lists them,
// without following links; entries that cannot be read are skipped.
Result<std::vector<ScannedFile>> scan_build_folder(const fs::path& folder) {
  std::vector<ScannedFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    const fs::path relative = it->path().lexically_relative(folder);
    if (relative.empty() || relative.native().starts_with(".."))
      return std::unexpected(file_error_text("Path outside build root: " + it->path().string()));
    std::error_code size_error;
    std::uint64_t size = it->file_size(size_error);
    if (size_error) size = 0;
    std::string text = backslashes_to_slashes(utf8_lossy(relative.native()));
    if (size > kMaxBuildFileBytes)
      return std::unexpected(file_error_text("File too large (" + std::to_string(size) + " bytes): " + text));
    files.push_back({it->path(), std::move(text), size});
  }
  return files;
}

// Restores a flag to false when the holder leaves.
struct FlagRelease {
  state::Flag flag;
  ~FlagRelease() { flag->store(false, std::memory_order_release); }
};

// The body of one build file on its way from the HTTP engine's thread to the
// thread of the download, which hashes and writes it: the engine only copies
// into a bounded queue, so hashing and writing run beside the network.
//
// Piece buffers are handed back once written and reused. While the download
// keeps up with the network it takes each piece as soon as a little has
// arrived, so a fresh buffer per piece meant a new 1 MiB allocation for every
// few kilobytes received: the allocator returned the pages each time and the
// next piece faulted them in again, which cost more than the transfer itself.
class BuildFileQueue final : public api::BodySink {
 public:
  static constexpr std::size_t kPieceBytes = 1U << 20;
  // Pieces waiting at most; with the one being written and the spares this
  // bounds the memory to about 2 * kMaxPieces * kPieceBytes.
  static constexpr std::size_t kMaxPieces = 16;

  std::optional<std::string> begin(const api::ResponseHead&) override { return std::nullopt; }

  std::optional<std::string> write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      if (stop_) return stop_;
      if (queue_.empty() || queue_.back().size() >= kPieceBytes || taken_back_) {
        room_.wait(lock, [&] { return queue_.size() < kMaxPieces || stop_.has_value(); });
        if (stop_) return stop_;
        if (spare_.empty()) {
          queue_.emplace_back();
          queue_.back().reserve(kPieceBytes);
        } else {
          queue_.push_back(std::move(spare_.back()));
          spare_.pop_back();
        }
        taken_back_ = false;
      }
      std::string& piece = queue_.back();
      const std::size_t n = std::min(bytes.size(), kPieceBytes - piece.size());
      piece.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    work_.notify_one();
    return std::nullopt;
  }

  std::optional<std::string> finish() override {
    std::scoped_lock lock(mutex_);
    ended_ = true;
    work_.notify_one();
    return stop_;
  }

  // The next piece; none once the body has ended (or `transfer_ended`
  // says the transfer stopped without telling the sink). Give it back with
  // `recycle` once it is written.
  std::optional<std::string> next(const std::function<bool()>& transfer_ended) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) taken_back_ = true;
        room_.notify_all();
        return piece;
      }
      if (ended_) return std::nullopt;
      work_.wait_for(lock, std::chrono::milliseconds(20));
      if (queue_.empty() && !ended_) {
        lock.unlock();
        const bool over = transfer_ended();
        lock.lock();
        if (over && queue_.empty()) return std::nullopt;
      }
    }
  }

  // A piece taken with `next`, done with: its buffer fills again.
  void recycle(std::string piece) {
    std::scoped_lock lock(mutex_);
    if (spare_.size() >= kMaxPieces) return;
    piece.clear();
    spare_.push_back(std::move(piece));
  }

  // Stops the transfer at its next piece.
  void stop(std::string text) {
    std::scoped_lock lock(mutex_);
    stop_ = std::move(text);
    room_.notify_all();
  }

  [[nodiscard]] bool ended() {
    std::scoped_lock lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied buffers that keep their capacity
  bool ended_ = false;
  bool taken_back_ = false;  // the back piece was moved out: start a new one
  std::optional<std::string> stop_;
};

// An open part file in its target's folder, made and removed there, never
// by a path that a link planted since could lead elsewhere; removed unless
// it was moved into place. `path` is what messages name.
struct PartFile {
  const EntryFolder& folder;
  std::string name{};
  fs::path path{};
  int fd = -1;
  bool made = false;
  bool placed = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (made && !placed) ::unlinkat(folder.fd(), name.c_str(), 0);
  }
};

Result<void> write_all(const PartFile& part, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(part.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_text("write " + part.path.string() + ": " + os_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_executable_path(const ManifestFile& file, const std::optional<std::string>& executable) {
  if (executable && *executable == file.path) return true;
  const std::string path = backslashes_to_slashes(file.path);
  return path.find("/Binaries/") != std::string::npos || path.find(".app/Contents/MacOS/") != std::string::npos ||
         path.ends_with(".sh");
}

struct DownloadContext {
  const api::ApiClient& client;
  const DownloadBuildRequest& request;
  const BuildTransferTools& tools;
  platform::EventSink* events;
  state::Flag cancel;
};

constexpr std::string_view kDownloadCancelled = "Download cancelled by user";

// Where one file of the build goes (the entry below the build folder and
// what stood there when the download decided to fetch it), its folder as
// opened from the build folder, and whether it is made executable.
struct BuildTarget {
  const Decision& decision;
  const EntryFolder& folder;
  bool executable = false;
};

// Fetches one file into its part file, checks it and renames it over the
// target (core/guarded_change.h). `progress` carries the processed bytes in
// and out.
Result<void> fetch_build_file(const DownloadContext& c, const ManifestFile& file, const BuildTarget& place,
                              BuildProgress& progress) {
  const fs::path& target = place.decision.entry();
  const std::uint64_t expected = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
  const std::uint64_t start = progress.bytes_processed;
  std::uint64_t last_event = start;

  api::EndpointCall call(api::Endpoint::BuildsFile, {c.request.repo_id, c.request.build_id});
  call.query("path", file.path);
  auto target_path = call.path();
  if (!target_path) return std::unexpected(std::move(target_path.error()));
  if (!c.client.token()) return std::unexpected(AppError::not_authenticated());

  std::string name = target.filename().native();
  if (!is_valid_utf8(name)) name = "build";
  PartFile part{.folder = place.folder};
  part.path = part_file_path(target.parent_path(), name);
  part.name = part.path.filename().native();

  auto queue = std::make_shared<BuildFileQueue>();
  api::HttpRequest request;
  request.method = api::Method::Get;
  request.url = c.client.base_url() + *target_path;
  request.headers.emplace_back("Authorization", "Bearer " + *c.client.token());
  request.limits = api::TransferLimits{c.tools.download_limit, c.tools.stall_limit};
  request.sink = queue;
  request.cancel = c.cancel;
  std::future<api::HttpResult> pending = c.client.http()->submit(std::move(request));
  const auto transfer_ended = [&pending] {
    return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  // The reply's fate decides the error unless the bytes went wrong first.
  std::optional<AppError> local;
  storage::Sha256 digest;
  std::uint64_t received = 0;
  bool opened = false;
  const auto open_part = [&]() -> Result<void> {
    opened = true;
    note_run_place(target.parent_path());
    part.fd = open_new_file_at(part.folder.fd(), part.name, 0666);
    if (part.fd < 0) return std::unexpected(file_error_text("create " + part.path.string() + ": " + os_text(errno)));
    part.made = true;
    return {};
  };
  while (!local) {
    auto piece = queue->next(transfer_ended);
    if (!piece) break;
    if (c.cancel->load()) {
      local = server_error(std::string(kDownloadCancelled));
      break;
    }
    if (!opened) {
      if (auto made = open_part(); !made) {
        local = std::move(made.error());
        break;
      }
    }
    received += piece->size();
    if (received > expected) {
      local = server_error("Build file " + file.path + " exceeds its manifest size (" + std::to_string(received) +
                           " > " + std::to_string(expected) + " bytes)");
      break;
    }
    digest.update(*piece);
    if (auto written = write_all(part, *piece); !written) {
      local = std::move(written.error());
      break;
    }
    queue->recycle(std::move(*piece));
    progress.bytes_processed = start + received;
    if (progress.bytes_processed >= last_event + kDownloadProgressStep) {
      last_event = progress.bytes_processed;
      emit(c.events, kDownloadBuildProgressEvent, progress);
    }
  }
  if (local) queue->stop("download stopped");
  api::HttpResult result = pending.get();
  if (local) return std::unexpected(std::move(*local));
  if (!result) {
    if (result.error().cancelled) return std::unexpected(server_error(std::string(kDownloadCancelled)));
    return std::unexpected(api::download_failure(result.error(), file.path, c.tools.stall_limit));
  }
  if (result->status < 200 || result->status > 299)
    return std::unexpected(server_error("HTTP " + std::to_string(result->status) + " " +
                                        std::string(api::reason_phrase(result->status))));
  if (!opened) {
    if (auto made = open_part(); !made) return std::unexpected(std::move(made.error()));
  }
  const int closed = ::close(part.fd);
  part.fd = -1;
  if (closed != 0) return std::unexpected(file_error_text("flush " + part.path.string() + ": " + os_text(errno)));
  const std::string got = digest.hex();
  if (got != file.hash)
    return std::unexpected(
        server_error("Integrity check failed for " + file.path + ": expected " + file.hash + ", got " + got));
  PlaceRequest placing;
  if (place.executable) placing.mode = [](const struct stat*, const struct stat&) { return mode_t{0755}; };
  // The part file is named in the folder it was made in, held open: a
  // folder on the way swapped for a link since then leads nowhere else.
  if (auto placed = place_file(place.decision, {part.folder.held(), part.name}, placing); !placed)
    return std::unexpected(file_error_text(
        "finalize " + target.string() + ": " +
        (placed.error().changed ? std::string("changed on disk since it was checked") : os_text(placed.error().error))));
  part.placed = true;
  progress.bytes_processed = start + received;
  return {};
}

// The file at the entry of the open folder (a file, not a link) already has
// the manifest's size and content.
bool already_complete(const EntryFolder& folder, const ManifestFile& file) {
  struct stat st {};
  if (::fstatat(folder.fd(), folder.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (static_cast<std::int64_t>(st.st_size) != file.size) return false;
  auto hashed = storage::hash_file_at(folder.fd(), folder.name(), folder.held().path() / folder.name());
  return hashed && hashed->first == file.hash;
}

Result<std::string> run_download(state::SharedAppState& state, platform::EventSink* events,
                                 const DownloadBuildRequest& request, const BuildTransferTools& tools,
                                 const state::Flag& cancel, const state::WorkspaceTarget& bound) {
  std::error_code ec;
  const fs::path dest(request.dest_dir);
  if (!fs::is_directory(dest, ec))
    return std::unexpected(file_error_text("Destination folder does not exist: " + clipped_for_message(request.dest_dir)));
  auto root = safe_join(dest, request.subfolder);
  if (!root) return std::unexpected(std::move(root.error()));
  // The build's folder is made in the destination the user picked as every
  // folder below it is made: in its parent, opened from there
  // (core/guarded_change.h).
  if (const int error = make_folder(dest, *root); error != 0)
    return std::unexpected(file_error_text("create " + root->string() + ": " + os_text(error)));

  auto client = authed_client(state, bound);
  if (!client) return std::unexpected(std::move(client.error()));
  auto manifest = api::get_build_manifest_data(*client, request.repo_id, request.build_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const records::JsonValue* listed = manifest->is_object() && manifest->contains("files") ? &(*manifest)["files"] : nullptr;
  auto files = records::read_json<std::vector<ManifestFile>>(listed != nullptr ? listed->dump() : "null");
  if (!files) return std::unexpected(server_error("Invalid build manifest: " + files.error().message));
  if (files->empty()) return std::unexpected(server_error("Build manifest has no files"));
  std::optional<std::string> executable;
  if (manifest->is_object()) {
    const auto found = manifest->find("executable_path");
    if (found != manifest->end() && found->is_string()) executable = found->get<std::string>();
  }

  // Every path is checked before anything is fetched, so a manifest that
  // names a place outside the folder writes nothing at all. A path that
  // names the folder itself (".") is no file of it: its part file would go
  // beside the folder, outside it.
  const SafeJoiner joiner(*root);
  const fs::path folder = joiner(".").value_or(fs::path());
  const auto file_target = [&](const ManifestFile& file) -> Result<fs::path> {
    auto target = joiner(file.path);
    if (target && *target == folder) return std::unexpected(invalid_path("not a file of the build: " + file.path));
    return target;
  };
  for (const ManifestFile& file : *files)
    if (auto target = file_target(file); !target) return std::unexpected(std::move(target.error()));

  BuildProgress progress{"starting", "", 0, files->size(), 0, 0};
  for (const ManifestFile& file : *files) progress.total_bytes += file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
  emit(events, kDownloadBuildProgressEvent, progress);

  const DownloadContext context{*client, request, tools, events, cancel};
  const Judge judge(*root);
  LeftoverSweep part_files(part_file_owner);
  for (std::size_t i = 0; i < files->size(); ++i) {
    const ManifestFile& file = (*files)[i];
    if (cancel->load()) return std::unexpected(server_error(std::string(kDownloadCancelled)));
    // Joined again: a link made in the folder since the check is caught.
    auto target = file_target(file);
    if (!target) return std::unexpected(std::move(target.error()));
    // Its folders made and it opened from the build's folder down, never
    // through a link: the part file is made there and only there.
    auto target_folder = EntryFolder::open(*root, *target, FolderCreation::Create);
    if (!target_folder)
      return std::unexpected(
          file_error_text("create dir " + target->parent_path().string() + ": " + os_text(target_folder.error())));
    // Part files a killed download left in this folder go, once per folder.
    part_files.clear_once(target->parent_path());
    // Decided before it is read: a file changed after this is not written
    // over, and a link there is replaced itself.
    auto decided = judge.decide(file.path);
    if (!decided) return std::unexpected(std::move(decided.error()));
    if (already_complete(*target_folder, file)) {
      progress.bytes_processed += static_cast<std::uint64_t>(file.size);
      continue;
    }
    progress.phase = "downloading";
    progress.current_file = file.path;
    progress.current_file_index = i;
    emit(events, kDownloadBuildProgressEvent, progress);
    if (auto fetched =
            fetch_build_file(context, file, {*decided, *target_folder, is_executable_path(file, executable)},
                             progress);
        !fetched)
      return std::unexpected(std::move(fetched.error()));
  }
  progress.phase = "done";
  progress.current_file.clear();
  progress.current_file_index = files->size();
  emit(events, kDownloadBuildProgressEvent, progress);
  return utf8_lossy(root->native());
}

}  // namespace

std::optional<std::string> find_packaged_executable(const std::vector<ManifestFile>& files,
                                                    const unreal::EngineLayout& layout) {
  const std::string* best = nullptr;
  for (const ManifestFile& file : files) {
    // With a leading "/", an engine or plug-in folder at the root is one too.
    const std::string path = "/" + backslashes_to_slashes(file.path);
    if (path.find(layout.packaged_executable) == std::string::npos) continue;
    if (path.find("/Engine/") != std::string::npos || path.find("/Plugins/") != std::string::npos) continue;
    if (best == nullptr || file.path.size() < best->size()) best = &file.path;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

namespace {

void write_manifest_files(records::JsonWriter& w, const std::vector<ManifestFile>& files) {
  w.begin_array();
  for (const ManifestFile& file : files) {
    w.begin_object();
    w.key("hash");
    w.string(file.hash);
    w.key("path");
    w.string(file.path);
    w.key("size");
    w.i64(file.size);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string manifest_files_json(const std::vector<ManifestFile>& files) {
  std::string out;
  records::JsonWriter w(out);
  write_manifest_files(w, files);
  return out;
}

Result<records::PublishBuildResult> publish_build(state::SharedAppState& state, platform::EventSink* events,
                                                  const PublishBuildRequest& request,
                                                  const BuildTransferTools& tools,
                                                  const state::WorkspaceTarget& bound) {
  if (std::find(kPackageConfigs.begin(), kPackageConfigs.end(), request.config) == kPackageConfigs.end())
    return std::unexpected(config_error("Invalid build config: '" + clipped_for_message(request.config) + "'"));
  const std::string version(trim_ascii(request.version));
  if (version.empty()) return std::unexpected(config_error("Version is required"));

  fs::path workspace;
  std::string repo_text;
  // This publish's own cancel flag, under its workspace: a Cancel there stops
  // it, and a publish started elsewhere neither clears nor raises it.
  std::optional<state::WorkspaceCancels::Scope> run;
  {
    auto s = state.read();
    const auto found = target_repository(*s, bound);
    if (!found) return std::unexpected(found.error());
    workspace = (*found)->local_path;
    repo_text = (*found)->id;
    run.emplace(state::WorkspaceCancels::begin(s->workspace_upload_cancels, (*found)->workspace_id,
                                               state::Transfer::Publish));
  }
  const state::Flag cancel = run->flag();
  const auto repo = parse_repo_id(repo_text);
  if (!repo) return std::unexpected(config_error("Invalid repo id: " + repo_text));

  const fs::path folder = workspace / "Packages" / request.config;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(
        file_error_text("Build directory not found: " + folder.string() + ". Run 'Package Game' first."));
  emit(events, kPublishBuildProgressEvent, {"scanning", utf8_lossy(folder.native()), 0, 0, 0, 0});

  auto scanned = scan_build_folder(folder);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (scanned->empty()) return std::unexpected(file_error_text("No files found under " + folder.string()));
  const std::uint64_t count = scanned->size();
  std::uint64_t total = 0;
  for (const ScannedFile& file : *scanned) total += file.size;

  auto client = authed_client(state, bound);
  if (!client) return std::unexpected(std::move(client.error()));

  const AppError cancelled = server_error("Publish cancelled by user");
  std::vector<ManifestFile> manifest;
  manifest.reserve(scanned->size());
  BuildProgress progress{"hashing", "", 0, count, 0, total};
  for (std::size_t i = 0; i < scanned->size(); ++i) {
    const ScannedFile& file = (*scanned)[i];
    if (cancel->load()) return std::unexpected(cancelled);
    progress.phase = "hashing";
    progress.current_file = file.relative;
    progress.current_file_index = i;
    emit(events, kPublishBuildProgressEvent, progress);
    auto hashed = storage::hash_file(file.absolute);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    progress.phase = "uploading";
    emit(events, kPublishBuildProgressEvent, progress);
    const std::uint64_t base = progress.bytes_processed;
    uploader::ContentUploadOptions options{
        .cancel = cancel.get(),
        .cancel_error = cancelled,
        .on_piece =
            [&](std::uint64_t processed) {
              progress.bytes_processed = processed;
              emit(events, kPublishBuildProgressEvent, progress);
            },
        .sleep = tools.sleep};
    auto sent = uploader::upload_content(*client, uploader::ContentStore::Builds, *repo,
                                         {file.absolute, hashed->first, hashed->second, base}, options);
    if (!sent) return std::unexpected(std::move(sent.error()));
    manifest.push_back({file.relative, hashed->first, static_cast<std::int64_t>(hashed->second)});
    progress.bytes_processed = base + hashed->second;
  }
  progress.phase = "publishing";
  progress.current_file.clear();
  progress.current_file_index = count;
  emit(events, kPublishBuildProgressEvent, progress);

  const std::optional<std::string> executable = find_packaged_executable(manifest, tools.layout);
  std::string body;
  {
    records::JsonWriter w(body);
    w.begin_object();
    w.key("config");
    w.string(request.config);
    w.key("executable_path");
    if (executable) w.string(*executable);
    else w.null();
    w.key("files");
    write_manifest_files(w, manifest);
    w.key("platform");
    w.string(tools.layout.platform);
    w.key("release_notes");
    if (request.release_notes) w.string(*request.release_notes);
    else w.null();
    w.key("version");
    w.string(version);
    w.end_object();
  }
  auto reply = client->send(api::EndpointCall(api::Endpoint::BuildsPublish, {*repo}), api::RequestBody::json(body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto data = records::read_api_data<records::PublishBuildResult>(reply->body);
  if (!data) return std::unexpected(api::decode_error(data.error()));
  if (!*data) return std::unexpected(server_error("No data returned"));
  return std::move(**data);
}

Result<std::string> download_build(state::SharedAppState& state, platform::EventSink* events,
                                   const DownloadBuildRequest& request, const BuildTransferTools& tools,
                                   const state::WorkspaceTarget& bound) {
  state::Flag busy;
  state::Flag cancel;
  {
    auto s = state.read();
    busy = s->build_download_busy;
    cancel = s->build_download_cancel;
  }
  bool idle = false;
  if (!busy->compare_exchange_strong(idle, true))
    return std::unexpected(server_error("A build download is already in progress"));
  const FlagRelease release{busy};
  cancel->store(false);
  return run_download(state, events, request, tools, cancel, bound);
}

void cancel_publish_build(state::SharedAppState& state, const state::WorkspaceTarget& bound) {
  auto s = state.read();
  if (const auto workspace_id = state::target_workspace_id(*s, bound))
    s->workspace_upload_cancels->cancel(workspace_id, state::Transfer::Publish);
}

void cancel_download_build(state::SharedAppState& state) {
  auto s = state.read();
  s->build_download_cancel->store(true);
}

}  // namespace quarvell::commands
