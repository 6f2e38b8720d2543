/*
 * Publishes locally built Unreal editor binaries to the server and installs a published set into a
 * workspace's project. Publishing uploads each file by its hash, checks that neither a build nor a
 * file change came in between, and only then posts the manifest that names the commit. Installing
 * compares the set with the disk, stages what differs, swaps it in under a journal and writes a
 * marker last. Both read the workspace's counter of running builds. install_editor_binaries takes
 * no lock of its own; try_install_editor_binaries holds the busy flag around it.
 */
#include "commands/editor_binaries.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_error.h"
#include "api/operations.h"
#include "api/requests.h"
#include "commands/helpers.h"
#include "commands/sync.h"
#include "core/guarded_change.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "core/try.h"
#include "files/checkouts.h"
#include "records/date_time.h"
#include "storage/file_hash.h"
#include "unreal/editor_binaries.h"
#include "unreal/editor_processes.h"
#include "unreal/project.h"
#include "workspace/workspace_config.h"

namespace quarvell::commands {
namespace fs = std::filesystem;
using records::BinariesInstallResult;
using records::ManifestFile;
using unreal::path_text;

namespace {

spdlog::logger& log() { return logs::commands(); }

std::string os_text(int error) { return file_error(error).detail; }

// While files are handled, current is the zero-based index of the file about to be worked on, so
// three files report 0, 1 and 2 of 3; the closing phase then reports 3 of 3. A null sink drops the
// events and changes nothing else.
void emit_progress(platform::EventSink* events, std::string_view event, std::string phase, std::uint64_t current,
                   std::uint64_t total) {
  if (events == nullptr) return;
  events->emit(event, records::to_json(records::BinariesProgress{std::move(phase), current, total}));
}

// A sleep set in the services replaces the real wait, so whoever supplies it decides how long
// upload retries take.
void pause(const BinariesServices& services, std::chrono::milliseconds wait) {
  if (services.sleep) services.sleep(wait);
  else std::this_thread::sleep_for(wait);
}

// The open workspace the binaries commands work on.
struct OpenWorkspace {
  fs::path root;
  std::int64_t repo_id = 0;
  std::string workspace_id;
  // Shared, so the counter can still be read after the state lock is released; a value other than
  // zero means a build is running.
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds;
};

// Copies what the commands need under the read lock and lets the lock go before the id is parsed,
// so the disk and network work that follows does not hold up writers of the state. The id is
// stored as text: "7" becomes 7, and text that is no number is a configuration error.
Result<OpenWorkspace> open_workspace(state::SharedAppState& state, const state::WorkspaceTarget& bound) {
  OpenWorkspace open;
  std::string repo_text;
  {
    auto s = state.read();
    const auto found = target_repository(*s, bound);
    if (!found) return std::unexpected(found.error());
    open.root = (*found)->local_path;
    repo_text = (*found)->id;
    open.workspace_id = (*found)->workspace_id;
    open.running_builds = s->running_builds;
  }
  if (!parses_as_i64(repo_text, open.repo_id)) return std::unexpected(config_error("Invalid repo id: " + repo_text));
  return open;
}

std::string short_hash(const std::string& hash) { return hash.substr(0, std::min<std::size_t>(8, hash.size())); }

// ---------------------------------------------------------------------------
// Publishing

// The content of one file by its hash, resumed where the server stopped.
Result<void> upload_content(const api::ApiClient& client, std::int64_t repo, const fs::path& path,
                            const std::string& hash, std::uint64_t size, const BinariesServices& services) {
  uploader::ContentUploadOptions options;
  // The callback borrows services by reference, so these options must not be kept beyond the life
  // of the caller's services.
  options.sleep = [&services](std::chrono::milliseconds wait) { pause(services, wait); };
  options.piece_bytes = services.piece_bytes;
  return uploader::upload_content(client, uploader::ContentStore::Binaries, repo, {path, hash, size, 0}, options);
}

// Builds the JSON by hand with the keys in alphabetical order at both levels. Texts go through
// append_json_string, which keeps a quote in a path from breaking the body; sizes are written as
// bare numbers. The comma comes before each file but the first, so an empty list would still give
// a valid array.
std::string publish_body(const std::string& commit_hash, const std::string& engine_version,
                         const std::vector<ManifestFile>& files, std::string_view platform) {
  std::string body = "{\"commit_hash\":";
  append_json_string(body, commit_hash);
  body += ",\"engine_version\":";
  append_json_string(body, engine_version);
  body += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"hash\":";
    append_json_string(body, files[i].hash);
    body += ",\"path\":";
    append_json_string(body, files[i].path);
    body += ",\"size\":" + std::to_string(files[i].size) + "}";
  }
  body += "],\"platform\":";
  append_json_string(body, platform);
  body += "}";
  return body;
}

// A time that was not recorded counts as zero seconds and zero nanoseconds. It equals b only if b
// is the epoch itself, so the publish treats such a file as changed.
bool same_time(const std::optional<timespec>& a, const timespec& b) {
  const timespec left = a.value_or(timespec{});
  return left.tv_sec == b.tv_sec && left.tv_nsec == b.tv_nsec;
}

}  // namespace

// Posting the manifest is the one step that names the commit, and it comes after the last upload.
// A publish that stops earlier may leave contents on the server, but it has announced no set made
// from them.
Result<std::string> publish_editor_binaries(platform::EventSink* events, const api::ApiClient& client,
                                            std::int64_t repo_id, const fs::path& root, const std::string& commit_hash,
                                            const std::shared_ptr<std::atomic<std::uint64_t>>& running_builds,
                                            const BinariesServices& services) {
  // Binaries read while a build writes them could be half old and half new. The uploads can take
  // long, so the counter is looked at again after them.
  if (running_builds->load(std::memory_order_acquire) != 0)
    return std::unexpected(file_error_text("A build is running: editor binaries publish skipped"));
  emit_progress(events, kBinariesUploadProgress, "scanning", 0, 0);
  auto collected = unreal::collect_editor_binaries(root, services.layout);
  if (!collected) return std::unexpected(std::move(collected.error()));
  if (collected->files.empty())
    return std::unexpected(file_error_text("No locally built editor binaries found (no UnrealEditor.modules)"));

  const std::uint64_t n = collected->files.size();
  std::vector<ManifestFile> manifest;
  for (std::uint64_t i = 0; i < n; ++i) {
    const unreal::LocalBinaryFile& file = collected->files[i];
    emit_progress(events, kBinariesUploadProgress, "uploading", i, n);
    auto hashed = storage::hash_file(file.path);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    const auto& [hash, bytes] = *hashed;
    // Judged by the bytes just hashed and not by the size the scan noted, so a file that grew
    // since then is measured as it is now. A file of exactly kBinariesFileCap bytes still passes.
    if (bytes > kBinariesFileCap)
      return std::unexpected(file_error_text("File too large (" + std::to_string(bytes) + " bytes): " + file.rel_path));
    if (auto uploaded = upload_content(client, repo_id, file.path, hash, bytes, services); !uploaded)
      return std::unexpected(std::move(uploaded.error()));
    manifest.push_back({file.rel_path, hash, static_cast<std::int64_t>(bytes)});
  }

  if (services.after_uploads) services.after_uploads();
  if (running_builds->load(std::memory_order_acquire) != 0)
    return std::unexpected(file_error_text("A build started during upload: editor binaries publish aborted"));
  // Goes over the whole set once the last upload is done, so a change to the first file during the
  // upload of the ninth is noticed too. Size and modification time are compared with what the scan
  // noted: a rebuild that yields the same size still gives the file a new time.
  for (const unreal::LocalBinaryFile& file : collected->files) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size ||
        !same_time(file.modified, st.st_mtim))
      return std::unexpected(
          file_error_text("Editor binaries changed during upload (" + file.rel_path + "): publish aborted"));
  }
  emit_progress(events, kBinariesUploadProgress, "publishing", n, n);
  auto published = api::request<records::PublishBinariesResult>(
      client, api::EndpointCall(api::Endpoint::BinariesPublish, {repo_id}),
      api::RequestBody::json(publish_body(commit_hash, collected->engine_association, manifest, services.layout.platform)));
  if (!published) return std::unexpected(std::move(published.error()));
  // The server's reply may hold no record. The publish has succeeded either way, and only the set
  // id is missing from the log line.
  if (*published) {
    log().info("Published {} editor binaries for commit {} (set id {})", n, log_escape(commit_hash), (*published)->id);
  } else {
    log().info("Published {} editor binaries for commit {}", n, log_escape(commit_hash));
  }
  return "Published " + std::to_string(n) + " editor binaries for commit " + short_hash(commit_hash);
}

// There is no caller left to take an error here, so a failure ends in the log and, if there is a
// sink, in an event. The log gets the escaped text; the event gets the plain text, escaped for
// JSON instead.
void publish_binaries_after_commit(BinariesPublishRequest request, const BinariesServices& services) {
  auto published = publish_editor_binaries(request.events, request.client, request.repo_id, request.root,
                                           request.commit_hash, request.running_builds, services);
  if (published) return;
  const std::string text = error_message(published.error());
  log().warn("Editor binaries publish failed for commit {}: {}", log_escape(request.commit_hash), log_escape(text));
  if (request.events != nullptr) {
    std::string payload = "{\"message\":";
    append_json_string(payload, text);
    payload += '}';
    request.events->emit(kBinariesUploadFailed, std::move(payload));
  }
}

void start_binaries_publish_after_commit(BinariesPublishRequest request) {
  // Detached: the check-in has replied already, and the publish reports its
  // own end (the event sink lives as long as the program).
  std::thread([request = std::move(request)]() mutable { publish_binaries_after_commit(std::move(request)); }).detach();
}

// The set is published under the code commit the server names as its head, so the gates make sure
// the local sources stand for that commit: no build under way, nothing left to sync, and no code
// file checked out. A binary built from anything else would carry the wrong commit.
Result<std::string> publish_editor_binaries_manual(state::SharedAppState& state, platform::EventSink* events,
                                                   const BinariesServices& services,
                                                   const state::WorkspaceTarget& bound) {
  QUARVELL_TRY(const OpenWorkspace opened, open_workspace(state, bound));
  const auto& [root, repo_id, workspace_id, running_builds] = opened;
  const auto uproject = unreal::find_uproject(root, unreal::EntryOrder::ByName);
  if (!uproject) return std::unexpected(file_error_text("No Unreal project in this workspace"));
  QUARVELL_TRY(const bool has_modules, unreal::uproject_has_modules(*uproject));
  if (!has_modules) return std::unexpected(file_error_text("Not a C++ project: no editor binaries to publish"));
  if (running_builds->load(std::memory_order_acquire) != 0)
    return std::unexpected(file_error_text("A build is running: wait for it to finish first"));
  auto pending = count_pending_sync(state, bound);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending > 0) return std::unexpected(file_error_text("Sync to the latest revision first"));
  const files::PathSet checked_out = files::load_checkouts(root, workspace_id);
  // Only code files block the publish; other checked-out files are let through.
  if (std::any_of(checked_out.begin(), checked_out.end(), [](const std::string& p) { return is_code_file(p); }))
    return std::unexpected(file_error_text("You have code files checked out: submit or revert them first"));
  auto client = authed_client(state, bound);
  if (!client) return std::unexpected(std::move(client.error()));
  auto head = api::request<records::HeadCodeCommit>(
      *client, api::EndpointCall(api::Endpoint::BinariesHeadCodeCommit, {repo_id}));
  if (!head) return std::unexpected(std::move(head.error()));
  // An empty reply and a record without a hash both mean that there is no commit to publish under.
  // The test has to stay ahead of the double dereference in the call below.
  if (!*head || !(*head)->commit_hash) return std::unexpected(file_error_text("No code commit on the server yet"));

  auto published =
      publish_editor_binaries(events, *client, repo_id, root, *(*head)->commit_hash, running_builds, services);
  // Only a failure of the publish itself is sent as an event. The gates above return before this
  // point, so their errors reach the caller through the returned Result alone.
  if (!published && events != nullptr) {
    std::string payload = "{\"message\":";
    append_json_string(payload, error_message(published.error()));
    payload += '}';
    events->emit(kBinariesUploadFailed, std::move(payload));
  }
  return published;
}

// ---------------------------------------------------------------------------
// Installing

fs::path binaries_marker_path(const fs::path& root) { return root / kStateFolderName / "binaries-installed.json"; }
// Removed only after an install succeeds. What a failed or interrupted install had already
// received stays here, and the next one uses it again if its size and hash still match.
fs::path binaries_staging_path(const fs::path& root) { return root / kStateFolderName / "binaries-staging"; }
fs::path binaries_swap_journal_path(const fs::path& root) { return root / kStateFolderName / "binaries-swap.json"; }

namespace {

// Expected outcomes, such as a stale set or an open editor, are replies with a status and not
// errors. An AppError from the install is turned into the status "error" by
// try_install_editor_binaries.
BinariesInstallResult decision(std::string status, std::optional<std::string> hash,
                               std::optional<std::string> message) {
  return {std::move(status), std::move(hash), std::move(message)};
}

// A negative size counts as 0. Cast directly, -1 would become 18446744073709551615 and lift the
// limit that BinarySink puts on a download.
std::uint64_t manifest_size(const ManifestFile& file) { return file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size); }

// Follows links, so a link to a regular file gives that file's size. A missing path, a folder or a
// failed stat gives no value, which callers treat as a file that does not match.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file on disk is the manifest's: its size, then its SHA-256.
bool matches(const fs::path& path, const ManifestFile& file) {
  const auto size = regular_size(path);
  if (!size || *size != manifest_size(file)) return false;
  // A file that cannot be hashed counts as different, so it is fetched again instead of failing
  // the install. The hex digits are compared without regard to case.
  auto hashed = storage::hash_file(path);
  return hashed && iequals_ascii(hashed->first, file.hash);
}

// The marker of this workspace: one that a copied or unpacked folder brought
// along names another (or none) and counts as no marker.
std::optional<records::BinariesMarker> read_marker(const fs::path& root) {
  auto text = read_whole_file(binaries_marker_path(root), std::size_t{1} << 20);
  // Doing without a marker is no error: the install loses its shortcut and compares the files by
  // hash.
  if (!text) return std::nullopt;
  auto marker = records::read_json<records::BinariesMarker>(*text);
  if (!marker || !names_state_owner(marker->workspace, root)) return std::nullopt;
  return std::move(*marker);
}

std::string utc_now_text() {
  // The time is split into whole seconds and the rest: 1.5 seconds after the epoch gives 1 and
  // 500000000 nanoseconds.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  std::string text = records::format_rfc3339({seconds.count(), static_cast<std::uint32_t>(nanos.count())});
  // Writes the zone as an offset, so a text ending in "05Z" ends in "05+00:00" instead.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// The response body of one download: into a temporary file, stopped as soon
// as it passes the manifest's size, hashed on the way.
class BinarySink final : public api::BodySink {
 public:
  // `shown`: the temporary's path as messages name it.
  BinarySink(HeldName temporary, fs::path shown, std::string label, std::uint64_t cap)
      : temporary_(std::move(temporary)), shown_(std::move(shown)), label_(std::move(label)), cap_(cap) {}
  // Closes the file of a transfer that ended before finish(). After finish() the descriptor is -1,
  // so a number the system has since given to another file is not closed by mistake.
  ~BinarySink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::string> begin(const api::ResponseHead&) override {
    // Created relative to the held folder and not by its path, so a folder exchanged under that
    // path does not redirect the file. The mode carries no execute bits; install_editor_binaries
    // sets those after the swap.
    fd_ = open_new_file_at(temporary_.folder.fd(), temporary_.name, 0666);
    if (fd_ < 0) return fail(file_error_text("create " + path_text(shown_) + ": " + os_text(errno)));
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) override {
    // Counted before anything is written, so the piece that passes the limit does not reach the
    // disk. With a limit of 10 and 8 bytes received, a piece of 4 makes 12 and is refused, leaving
    // 8 in the file. Exactly 10 would pass.
    total_ += bytes.size();
    if (total_ > cap_)
      return fail(server_error("Editor binary " + label_ + " exceeds its manifest size (" + std::to_string(total_) +
                               " > " + std::to_string(cap_) + " bytes)"));
    digest_.update(bytes);
    // One write may take only part of the piece: if 60 of 100 bytes go out, the loop continues
    // with the remaining 40. A call interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(file_error_text("write " + path_text(shown_) + ": " + os_text(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  std::optional<std::string> finish() override {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return fail(file_error_text("flush " + path_text(shown_) + ": " + os_text(errno)));
    }
    fd_ = -1;
    return std::nullopt;
  }
  const std::optional<AppError>& failure() const { return failure_; }
  std::string hex() { return digest_.hex(); }

 private:
  // The sink interface can only pass a text back, so the full error is kept here for
  // download_editor_binary to read through failure(). Returning a text means stop; returning no
  // value means carry on.
  std::optional<std::string> fail(AppError error) {
    failure_ = error;
    return error.detail;
  }
  HeldName temporary_;
  fs::path shown_;
  std::string label_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  int fd_ = -1;
  storage::Sha256 digest_;
  std::optional<AppError> failure_;
};

// Goes into the names of the part files, so two downloads of this process into one folder get
// different numbers even when the file name is the same.
std::atomic<std::uint64_t> download_sequence{0};

// One file of the set into `destination` below `staging`, verified before
// it is renamed there; nothing is left behind on failure. Its folders are
// made, and its part file made and renamed, in its folder opened from
// `staging` down, never through a link planted since. `part_files` clears
// what a killed install was receiving in the folder, once per install.
Result<void> download_editor_binary(const api::ApiClient& client, std::int64_t repo, const ManifestFile& file,
                                    const fs::path& staging, const fs::path& destination,
                                    std::chrono::milliseconds stall, LeftoverSweep& part_files) {
  // Asked first, so that a signed-out user leaves no folders or part files behind.
  if (!client.token()) return std::unexpected(AppError::not_authenticated());
  const fs::path folder = destination.parent_path();
  auto opened = EntryFolder::open(staging, destination, FolderCreation::Create);
  if (!opened) return std::unexpected(file_error_text("create dir " + path_text(folder) + ": " + os_text(opened.error())));
  // Runs before this download's own part file exists, so the sweep has only older files to find.
  part_files.clear_once(folder);
  note_run_place(folder);
  std::string name = destination.filename().native();
  // The replacement affects only the part file's name. The rename below uses the name held by the
  // opened folder, so the staged file keeps its real one.
  if (name.empty() || !is_valid_utf8(name)) name = "binary";
  const std::string part = part_file_path(folder, name, download_sequence.fetch_add(1)).filename().native();
  // Made, and removed unless it is renamed into place, in the folder held
  // open.
  HeldName temporary{opened->held(), part};
  // Covers each return from here on, including those before the file was created, when the failing
  // unlink is ignored. It is declared after the temporary it refers to and is therefore destroyed
  // before it, while the folder is still open.
  struct Cleanup {
    const HeldName& part;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlinkat(part.folder.fd(), part.name.c_str(), 0);
    }
  } cleanup{temporary};

  auto sink = std::make_shared<BinarySink>(temporary, folder / part, file.path, manifest_size(file));
  api::SendOptions options;
  options.sink = sink;
  options.limits = api::TransferLimits{std::chrono::seconds(86'400), stall};
  auto reply = client.exchange(api::EndpointCall(api::Endpoint::BinariesFile, {repo}).query("hash", file.hash), {},
                               std::move(options));
  // Looked at before the reply, so a full disk or an oversized body is reported in the sink's own
  // words and not as a failed transfer.
  if (sink->failure()) return std::unexpected(*sink->failure());
  if (!reply) {
    api::ApiClient::Failure& failure = reply.error();
    // The status may be in the failure itself or in its transport part; 0 means neither holds one.
    // A 404 from either becomes "HTTP 404", while a 200 whose body broke off goes on to the
    // transport error below.
    const std::uint16_t status = failure.status != 0 ? failure.status : (failure.transport ? failure.transport->status : 0);
    if (status != 0 && (status < 200 || status > 299))
      return std::unexpected(server_error("HTTP " + api::status_text(status)));
    if (failure.transport) return std::unexpected(api::download_failure(*failure.transport, file.path, stall));
    return std::unexpected(std::move(failure.error));
  }
  // The limit in the sink catches only a body that is too long. One that is too short, or has the
  // right length and wrong bytes, is caught here, before it gets its final name.
  const std::string digest = sink->hex();
  if (!iequals_ascii(digest, file.hash))
    return std::unexpected(
        server_error("Integrity check failed for " + file.path + ": expected " + file.hash + ", got " + digest));
  // Both names are relative to the same open folder, so the rename stays within one directory and
  // replaces an older staged file in a single step. Only after it may the cleanup be told to keep
  // its hands off.
  if (::renameat(opened->fd(), part.c_str(), opened->fd(), opened->name().c_str()) != 0)
    return std::unexpected(file_error_text("finalize " + path_text(destination) + ": " + os_text(errno)));
  cleanup.keep = true;
  return {};
}

// The pointer refers into the file list of the server's reply, so that reply has to outlive the
// entries.
struct InstallEntry {
  const ManifestFile* file;
  fs::path target;
};

}  // namespace

// Refusals that need only local knowledge come first, then those that need the server's set, then
// the downloads into staging. Apart from the repair of an interrupted swap, files in the project
// stay untouched until swap_in_editor_binaries.
Result<BinariesInstallResult> install_editor_binaries(state::SharedAppState& state, platform::EventSink* events,
                                                      const BinariesServices& services,
                                                      const state::WorkspaceTarget& bound) {
  QUARVELL_TRY(const OpenWorkspace opened, open_workspace(state, bound));
  const auto& [root, repo_id, workspace_id, running_builds] = opened;
  const auto editors = unreal::editor_table(state);

  const auto uproject = unreal::find_uproject(root, unreal::EntryOrder::ByName);
  if (!uproject) return decision("not_available", std::nullopt, "No Unreal project in this workspace");
  QUARVELL_TRY(const bool has_modules, unreal::uproject_has_modules(*uproject));
  if (!has_modules) return decision("not_available", std::nullopt, "Not a C++ project: no precompiled binaries needed");
  const fs::path project = uproject->parent_path();
  if (project.empty()) return std::unexpected(file_error_text("uproject has no parent directory"));

  // A swap a kill cut short goes back to the set before it first.
  const fs::path staging = binaries_staging_path(root);
  const unreal::SwapPlace place{root, project, staging, binaries_swap_journal_path(root)};
  // Stands ahead of the check-out gate, so an interrupted swap is dealt with even if this install
  // then declines to go on.
  unreal::repair_binaries_swap(place, services.swap_ops);
  const std::string association = unreal::uproject_engine_association(*uproject);

  const files::PathSet checked_out = files::load_checkouts(root, workspace_id);
  const auto code_files =
      std::count_if(checked_out.begin(), checked_out.end(), [](const std::string& p) { return is_code_file(p); });
  if (code_files > 0)
    return decision("local_code_changes", std::nullopt,
                    std::to_string(code_files) + " code file(s) checked out in this workspace: precompiled binaries skipped");

  auto client = authed_client(state, bound);
  if (!client) return std::unexpected(std::move(client.error()));
  auto latest = api::request<records::EditorBinariesInfo>(
      *client, api::EndpointCall(api::Endpoint::BinariesLatest, {repo_id}).query("platform", services.layout.platform));
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return decision("not_available", std::nullopt, "No precompiled editor binaries published for this platform");
  const records::EditorBinariesInfo& set = **latest;
  const std::string& hash = set.commit_hash;
  if (!set.fresh) return decision("stale", hash, "Code commits landed after the published binaries were built");
  // The publisher sends the engine association of its own project as the engine version, so this
  // compares like with like. The texts must be equal: "5.3" and "5.4" do not match.
  if (set.engine_version != association)
    return decision("engine_mismatch", hash,
                    "Published binaries target engine '" + set.engine_version + "', this workspace uses '" + association + "'");
  if (set.files.empty()) return std::unexpected(server_error("Published editor binaries set has no files"));

  std::vector<InstallEntry> entries;
  for (const ManifestFile& file : set.files) {
    // The whole list is checked before the first download. One path that is not allowed, or that
    // cannot be joined below the project, fails the set while nothing has been fetched.
    if (auto valid = unreal::validate_manifest_path(file.path); !valid) return std::unexpected(std::move(valid.error()));
    auto target = safe_join(project, file.path);
    if (!target) return std::unexpected(std::move(target.error()));
    entries.push_back({&file, std::move(*target)});
  }
  // A set named twice would swap one target twice and back up the first
  // new file as if it were the old one.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[i].target == entries[j].target)
        return std::unexpected(invalid_path("manifest names one file twice: " + entries[j].file->path));
    }
  }

  // The shortcut for a set that is already installed: if commit, platform and engine agree, only
  // sizes are compared and no file is hashed. One file that is missing or has another size sends
  // the install on to the full comparison.
  if (const auto marker = read_marker(root); marker && marker->commit_hash == set.commit_hash &&
                                             marker->platform == set.platform &&
                                             marker->engine_version == set.engine_version) {
    const bool all_there = std::all_of(entries.begin(), entries.end(), [](const InstallEntry& e) {
      const auto size = regular_size(e.target);
      return size && *size == manifest_size(*e.file);
    });
    if (all_there) return decision("up_to_date", hash, std::nullopt);
  }

  // Both folders checked as they are made: a link in their place would send
  // the downloads, and the swap's moves, into another folder.
  Result<void> made;
  if (auto state_folder = open_state_folder(root, FolderCreation::Create); !state_folder)
    made = std::unexpected(std::move(state_folder.error()));
  else made = open_own_folder(staging, FolderCreation::Create);
  if (!made) return std::unexpected(file_error_text("create " + path_text(staging) + ": " + made.error().detail));

  LeftoverSweep part_files(part_file_owner);
  const std::string modules_path =
      std::string(services.layout.project_binaries) + "/" + std::string(services.layout.modules_file);
  const std::string engine = workspace::read_unreal_binding(workspace::config_path(root)).engine_path;
  const auto modules_entry =
      std::find_if(set.files.begin(), set.files.end(), [&](const ManifestFile& f) { return f.path == modules_path; });
  // The modules file is fetched ahead of the others because it holds the BuildId: a set built for
  // another engine is then refused after one download and not after all of them. The check is left
  // out if the set has no such file or the workspace has no engine path. The staged copy stays, so
  // the loop below need not fetch it again.
  if (modules_entry != set.files.end() && !engine.empty()) {
    auto staged = safe_join(staging, modules_entry->path);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (!matches(*staged, *modules_entry)) {
      if (auto got =
              download_editor_binary(*client, repo_id, *modules_entry, staging, *staged, services.download_stall,
                                     part_files);
          !got)
        return std::unexpected(std::move(got.error()));
    }
    const auto read_id = [](const fs::path& path) -> std::optional<std::string> {
      auto text = read_whole_file(path);
      if (!text) return std::nullopt;
      return unreal::read_modules_build_id(*text);
    };
    const auto published_id = read_id(*staged);
    const auto engine_id = read_id(fs::path(engine) / "Engine" / services.layout.project_binaries /
                                   services.layout.modules_file);
    // Needs both ids. If either file is missing or yields no id, the install goes on without this
    // check.
    if (published_id && engine_id && *published_id != *engine_id)
      return decision("engine_mismatch", hash,
                      "Published binaries carry BuildId '" + *published_id + "' but this workspace's engine has BuildId '" +
                          *engine_id + "': the editor would refuse to load them");
  }

  const std::uint64_t n = entries.size();
  std::vector<unreal::BinariesSwapPair> swaps;
  // Collects only what differs. If 5 files are named and 3 already match on disk, 2 are staged and
  // swapped, and the log says 5 files, 2 swapped.
  for (std::uint64_t i = 0; i < n; ++i) {
    const InstallEntry& entry = entries[i];
    emit_progress(events, kBinariesInstallProgress, "checking", i, n);
    if (matches(entry.target, *entry.file)) continue;
    auto staged = safe_join(staging, entry.file->path);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // A staged file that matches was left by an earlier install or fetched for the BuildId check,
    // and is used as it is.
    if (!matches(*staged, *entry.file)) {
      emit_progress(events, kBinariesInstallProgress, "downloading", i, n);
      if (auto got =
              download_editor_binary(*client, repo_id, *entry.file, staging, *staged, services.download_stall,
                                     part_files);
          !got)
        return std::unexpected(std::move(got.error()));
    }
    swaps.push_back({entry.file->path, entry.target, std::move(*staged)});
  }

  // Asked after the downloads, since a build may have started while they ran and would write to
  // the same files. The staged files remain for the retry.
  if (running_builds->load(std::memory_order_acquire) != 0)
    return decision("error", hash, "A build is running: close it and retry");
  // An open editor matters only when there is something to replace; with no swaps the install may
  // finish beside it. The table of editors kept in the state is asked first, and the search by
  // project name and path runs only if that finds none.
  if (!swaps.empty()) {
    const std::string name = unreal::project_name_of(*uproject);
    const bool running = unreal::is_editor_process_running(*editors, workspace_id) ||
                         (services.editor_running ? services.editor_running(name, path_text(*uproject))
                                                  : unreal::editor_running_for_project(name, path_text(*uproject)));
    if (running) return decision("needs_ue_closed", hash, "Unreal Editor is running: close it and retry");
  }
  emit_progress(events, kBinariesInstallProgress, "installing", n, n);

  auto swapped = unreal::swap_in_editor_binaries(swaps, place, services.swap_ops);
  if (!swapped) {
    // An editor can still start between the check above and the swap. The system then refuses to
    // replace a program file in use, and the user gets the same status as for an editor found
    // open.
    if (swapped.error().text_file_busy)
      return decision("needs_ue_closed", hash,
                      "Could not replace editor binaries (is Unreal Editor open?): " + swapped.error().message);
    return decision("error", hash, swapped.error().message);
  }
  // Reached only when the swap succeeded; a failed one has returned above and is not finished
  // here.
  unreal::finish_binaries_swap(*swapped, place, services.swap_ops);

  for (const InstallEntry& entry : entries) {
    std::string lower = entry.file->path;
    for (char& c : lower) c = ascii_lower(c);
    // These two kinds are not programs and get no execute bit. The ending is compared in lower
    // case, so "Game.TARGET" is skipped as well. The loop covers the whole set, not only the files
    // swapped this time.
    if (lower.ends_with(".target") || lower.ends_with(".modules")) continue;
    (void)::chmod(entry.target.c_str(), 0755);
  }

  std::string project_dir = project.filename().native();
  // The name goes into a JSON file, which must be valid UTF-8; a folder name that is not is
  // recorded as empty.
  if (!is_valid_utf8(project_dir)) project_dir.clear();
  const records::BinariesMarker marker{set.commit_hash,  set.platform,  set.engine_version,
                                       utc_now_text(),   project_dir,   state_owner_text(root)};
  // Written after the swap and the modes, so it does not claim a set that is not yet in place. If
  // the program dies before this, the next install finds no marker for this set and compares the
  // files by hash. The owner text is what read_marker checks, which is why a copied folder's
  // marker does not count.
  if (auto written = replace_state_file(binaries_marker_path(root), records::to_json_pretty(marker)); !written)
    return std::unexpected(file_error_text("write binaries marker: " + written.error().detail));

  std::error_code ec;
  // Removed only if it opens as the workspace's own folder. A failed removal is ignored, because
  // the install is complete and leftover files are compared again before they are used.
  if (open_own_folder(staging, FolderCreation::Existing)) fs::remove_all(staging, ec);
  log().info("Installed editor binaries for commit {} ({} files, {} swapped)", log_escape(hash), n, swaps.size());
  return decision("installed", hash, std::nullopt);
}

// The entry that replies JSON whatever happens in the install: a result, an AppError and a
// standard exception all become a BinariesInstallResult.
std::string try_install_editor_binaries(state::SharedAppState& state, platform::EventSink* events,
                                        const BinariesServices& services, const state::WorkspaceTarget& bound) {
  state::Flag busy;
  {
    auto s = state.read();
    busy = s->binaries_install_busy;
  }
  bool expected = false;
  // Exchanging false for true in one atomic step lets one caller through even if two arrive
  // together. The other is answered at once and does not wait. The flag is shared, so it is used
  // here without the state lock.
  if (!busy->compare_exchange_strong(expected, true))
    return records::to_json(decision("error", std::nullopt, "Another binaries install is already running"));
  BinariesInstallResult reply;
  try {
    auto result = install_editor_binaries(state, events, services, bound);
    reply = result ? std::move(*result) : decision("error", std::nullopt, error_message(result.error()));
  } catch (const std::exception& e) {
    reply = decision("error", std::nullopt, std::string("binaries install failed: ") + e.what());
  }
  // Reached after a result, an error and a caught exception alike. Without the catch above, an
  // exception would leave the flag set and later installs would be refused until a restart.
  busy->store(false);
  return records::to_json(reply);
}

}  // namespace quarvell::commands
