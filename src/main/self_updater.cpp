#include "main/self_updater.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "api/http_engine.h"
#include "api/token_claims.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "main/app_context.h"
#include "main/minisign.h"
#include "records/json_reader.h"

namespace quarvell::app {

namespace fs = std::filesystem;

namespace {

// Larger than any release of the program will be; a feed that points at
// something bigger is not followed to the end of the disk or memory.
constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{1} << 30;

// ---------------------------------------------------------------------------
// Versions

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // pre-release identifiers; empty: a release
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim_ascii(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::string_view pre;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    const std::size_t dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = number(a);
  const auto nb = number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na != nb && (na || nb)) return na ? -1 : 1;  // numbers sort before words
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The download

// Receives the program into its part file beside the executable, bounded
// by the largest program there may be, and reports the progress on the
// engine thread (the reporting only queues events for the page). The part
// file is removed unless it was installed.
class ProgramSink final : public api::BodySink {
 public:
  ProgramSink(fs::path part, const std::function<void(const UpdateProgress&)>& progress)
      : part_(std::move(part)), progress_(progress) {}
  ~ProgramSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(part_.c_str());
  }
  ProgramSink(const ProgramSink&) = delete;
  ProgramSink& operator=(const ProgramSink&) = delete;

  std::optional<std::string> begin(const api::ResponseHead& head) override {
    UpdateProgress started;
    if (const auto length = api::declared_length(head.headers)) {
      if (*length > kMaxProgramBytes) return too_large();
      started.content_length = *length;
    }
    // Not executable until it is verified and installed.
    fd_ = open_new_file(part_, 0600, O_RDWR);
    if (fd_ < 0) {
      failure_ = file_error_text("create " + part_.string() + ": " + std::error_code(errno, std::system_category()).message());
      return failure_->detail;
    }
    progress_(started);
    return std::nullopt;
  }

  std::optional<std::string> write(std::string_view piece) override {
    if (piece.size() > kMaxProgramBytes - received_) return too_large();
    received_ += piece.size();
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = file_error_text("write " + part_.string() + ": " + std::error_code(errno, std::system_category()).message());
        return failure_->detail;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Each piece as it comes (at most 16 KiB): a download that stalls still
    // shows everything received so far.
    UpdateProgress chunk;
    chunk.kind = UpdateProgress::Kind::Progress;
    chunk.chunk_length = piece.size();
    progress_(chunk);
    return std::nullopt;
  }

  std::optional<std::string> finish() override { return std::nullopt; }

  // A failure of the part file itself (FileError), not of the transfer.
  [[nodiscard]] const std::optional<AppError>& failure() const { return failure_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const fs::path& part() const { return part_; }
  void installed() { installed_ = true; }

 private:
  static std::string too_large() { return "the update is larger than " + std::to_string(kMaxProgramBytes) + " bytes"; }

  fs::path part_;
  const std::function<void(const UpdateProgress&)>& progress_;
  int fd_ = -1;
  std::uint64_t received_ = 0;
  std::optional<AppError> failure_;
  bool installed_ = false;
};

constexpr std::string_view kUpdateMark = ".update.";

// The run that received the update part file `name`
// (".{program}.update.{run}.qrtmp"); none for any other name.
std::optional<std::string_view> update_part_owner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".qrtmp")) return std::nullopt;
  name.remove_suffix(6);
  const auto mark = name.rfind(kUpdateMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view id = name.substr(mark + kUpdateMark.size());
  if (!is_run_id(id)) return std::nullopt;
  return id;
}

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

// ---------------------------------------------------------------------------

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::string host_update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

UpdaterConfig updater_config(const AppContext& context, std::string_view release_host, std::string extra_root_pem,
                             fs::path executable) {
  UpdaterConfig config;
  const std::string endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
  // The feed's path on the vendor host the state names: the same address in
  // the product, the test double's under the test flag.
  const std::size_t scheme = endpoint.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : endpoint.find('/', scheme + 3);
  while (release_host.ends_with('/')) release_host.remove_suffix(1);
  config.feed_url = path == std::string::npos || release_host.empty() ? endpoint
                                                                       : std::string(release_host) + endpoint.substr(path);
  config.pubkey = context.updater.pubkey;
  config.extra_root_pem = std::move(extra_root_pem);
  config.current_version = context.version_text;
  config.platform = host_update_platform();
  config.executable = std::move(executable);
  return config;
}

Result<std::optional<UpdateOffer>> SelfUpdater::check(std::chrono::milliseconds timeout) const {
  auto client = api::public_http_client(
      {.whole_request = timeout, .extra_root_pem = config_.extra_root_pem, .name = "update feed client"});
  if (!client) return std::unexpected(network_error("update feed: " + error_message(client.error())));
  api::HttpRequest get;
  get.url = config_.feed_url;
  get.limits = api::TransferLimits{.total = timeout, .stall = {}};
  get.max_body_bytes = api::kMaxErrorBodyBytes;
  const auto began = std::chrono::steady_clock::now();
  api::HttpResult got = (*client)->perform(std::move(get));
  if (!got) {
    // The transfer's own failure text depends on the library's wording; a
    // failure at the time limit is the feed that did not answer.
    if (std::chrono::steady_clock::now() - began >= timeout) {
      return std::unexpected(network_error("the update feed did not answer within " +
                                           std::to_string(timeout.count()) + " ms"));
    }
    return std::unexpected(network_error("update feed: " + got.error().describe()));
  }
  if (got->status == 204) return std::nullopt;
  if (got->status < 200 || got->status > 299)
    return std::unexpected(server_error("update feed HTTP " + api::status_text(got->status)));
  auto feed = records::read_json<UpdateFeed>(got->body);
  if (!feed) return std::unexpected(invalid_response("update feed: " + feed.error().message));
  const auto newer = compare_versions(feed->version, config_.current_version);
  if (!newer) return std::unexpected(invalid_response("update feed: `" + feed->version + "` is not a version"));
  if (*newer <= 0) return std::nullopt;
  const auto build = feed->platforms.find(config_.platform);
  if (build == feed->platforms.end()) {
    logs::main().info("update {} has no build for {}", feed->version, config_.platform);
    return std::nullopt;
  }
  return UpdateOffer{config_.current_version, feed->version,   feed->pub_date,
                     feed->notes,             build->second.url, build->second.signature};
}

Result<void> SelfUpdater::download_and_install(const UpdateOffer& offer,
                                               const std::function<void(const UpdateProgress&)>& progress) {
  {
    std::lock_guard lock(mutex_);
    if (installing_) return std::unexpected(internal_error("an update is already being installed"));
    installing_ = true;
  }
  struct Done {
    SelfUpdater& self;
    ~Done() {
      std::lock_guard lock(self.mutex_);
      self.installing_ = false;
    }
  } done{*this};

  // Before a byte is fetched: without the key nothing could be checked.
  auto key = read_minisign_public_key(config_.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto signature_file = api::base64_decode_padded(trim_ascii(offer.signature));
  if (!signature_file) return std::unexpected(invalid_response("update signature: not Base64"));
  // The signature is what makes the program trusted, but it is not fetched
  // in the clear either: the feed and the download are HTTPS only.
  if (!offer.url.starts_with("https://"))
    return std::unexpected(invalid_response("update download: `" + offer.url + "` is not an HTTPS address"));
  if (config_.executable.empty())
    return std::unexpected(file_error_text("the running program's file is unknown, so it cannot be replaced"));

  auto client = api::public_http_client({.whole_request = std::chrono::milliseconds(0),
                                         .extra_root_pem = config_.extra_root_pem,
                                         .name = "update download client"});
  if (!client) return std::unexpected(network_error("update download: " + error_message(client.error())));
  // What an update cut short by a kill was receiving here is nobody's now.
  remove_leftovers(config_.executable.parent_path(), update_part_owner);
  note_run_place(config_.executable.parent_path());
  auto sink = std::make_shared<ProgramSink>(update_part_path(config_.executable), progress);
  api::HttpRequest get;
  get.url = offer.url;
  get.limits = api::TransferLimits{.total = std::chrono::milliseconds(0), .stall = config_.download_stall};
  get.sink = sink;
  api::HttpResult got = (*client)->perform(std::move(get));
  if (sink->failure()) return std::unexpected(*sink->failure());
  if (!got) return std::unexpected(network_error("update download: " + got.error().describe()));
  // The client follows redirects from HTTPS to HTTPS only: one left is to
  // plain HTTP.
  if (got->status >= 300 && got->status <= 399)
    return std::unexpected(invalid_response("update download: redirected to `" + got->header("Location").value_or("") +
                                            "`, which is not an HTTPS address"));
  if (got->status < 200 || got->status > 299)
    return std::unexpected(server_error("update download HTTP " + api::status_text(got->status)));
  progress(UpdateProgress{UpdateProgress::Kind::Finished, std::nullopt, 0});

  // Checked whole before it may take the program's place.
  if (auto verified = verify_minisign_file(*key, *signature_file, sink->fd()); !verified) return verified;
  if (auto installed = install_executable(config_.executable, sink->part(), sink->fd()); !installed) return installed;
  sink->installed();
  logs::main().info("update {} installed over {}", offer.version, config_.executable.string());
  return {};
}

std::int64_t SelfUpdater::keep(UpdateOffer offer) {
  std::lock_guard lock(mutex_);
  const std::int64_t handle = next_handle_++;
  offers_.insert_or_assign(handle, std::move(offer));
  return handle;
}

std::optional<UpdateOffer> SelfUpdater::find(std::int64_t handle) const {
  std::lock_guard lock(mutex_);
  const auto found = offers_.find(handle);
  if (found == offers_.end()) return std::nullopt;
  return found->second;
}

void SelfUpdater::close(std::int64_t handle) {
  std::lock_guard lock(mutex_);
  offers_.erase(handle);
}

fs::path update_backup_path(const fs::path& executable) {
  fs::path backup = executable;
  backup += ".old";
  return backup;
}

fs::path update_part_path(const fs::path& executable) {
  return executable.parent_path() /
         ("." + executable.filename().string() + std::string(kUpdateMark) + run_id() + ".qrtmp");
}

Result<void> install_executable(const fs::path& executable, const fs::path& verified, int fd) {
  // On disk and executable before it takes the program's place, so a crash
  // never leaves a cut program under its name.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    return std::unexpected(file_error_text("install the update over " + executable.string() + ": " + os_text(error)));
  }
  const fs::path backup = update_backup_path(executable);
  std::error_code ec;
  fs::remove(backup, ec);  // a backup of an earlier update that never started
  if (ec) return std::unexpected(file_error_text("remove " + backup.string() + ": " + ec.message()));
  // A second name of the running program: the executable's path always
  // holds a whole program, the old one until the rename, the new one after.
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    return std::unexpected(
        file_error_text("keep the running program as " + backup.string() + ": " + os_text(error)));
  }
  if (::rename(verified.c_str(), executable.c_str()) != 0) {
    const int error = errno;
    fs::remove(backup, ec);
    return std::unexpected(file_error_text("install the update over " + executable.string() + ": " + os_text(error)));
  }
  // The rename is visible already; a failed folder flush loses nothing more.
  const int folder = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

void clear_update_backup(const fs::path& executable) {
  if (executable.empty()) return;
  remove_leftovers(executable.parent_path(), update_part_owner);
  std::error_code ec;
  if (fs::remove(update_backup_path(executable), ec)) {
    logs::main().info("the program before the update is removed");
  } else if (ec) {
    logs::main().warn("could not remove the program before the update: {}", ec.message());
  }
}

}  // namespace quarvell::app
