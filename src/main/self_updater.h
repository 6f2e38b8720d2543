// The client's own updater: the release feed on the vendor's download host,
// the new program downloaded with progress, its minisign signature checked
// against the key of the application context before anything is written,
// and the running executable replaced in place.
//
//   SelfUpdater updater(updater_config(context, state.release_host, state.release_host_extra_roots, exe));
//   auto offer = updater.check(std::chrono::seconds(30));   // none: current
//   updater.download_and_install(**offer, [](const UpdateProgress& p) { ... });
//   // then the page restarts the program
//
// The feed ("/downloads/client/latest.json") is one JSON object: `version`
// (semantic version), `notes` and `pub_date` (optional texts) and
// `platforms`, a map from a platform key ("linux-x86_64", "linux-aarch64")
// to {`url`, `signature`}, the signature being the Base64 text of the
// minisign signature file of the file at `url`. A feed that answers
// "204 No Content" has no release yet. The file at `url` is the new program
// itself.
//
// Installing on Linux: the new program is received into a part file in the
// running executable's own folder (".<name>.update.<run>.qrtmp", named
// after the process's run and its folder recorded first (core/leftovers.h),
// created afresh and never through a link; memory stays flat whatever the
// size), its
// signature checked there, then made 0755, flushed and renamed over the
// executable; the old program stays beside it as "<name>.old" (a second name
// of the same file, so the path never lacks a program) until the new one has
// started, which removes it and the part files of updates a kill cut short
// (those of recorded runs that have ended).
// A download is HTTPS only, its redirects included.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "records/record.h"

namespace quarvell::app {

struct AppContext;

struct UpdaterConfig {
  std::string feed_url;
  std::string pubkey;          // Base64 of a minisign public-key file
  std::string extra_root_pem;  // trusted beside the public roots (tests)
  std::string current_version;
  std::string platform;              // the feed's key of this host
  std::filesystem::path executable;  // the file an install replaces
  // A download fails when no byte arrives for this long.
  std::chrono::milliseconds download_stall{30'000};
};

// A newer release found by a check.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct UpdateProgress {
  enum class Kind : std::uint8_t { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: when the reply gave it
  std::uint64_t chunk_length = 0;               // Progress: bytes since the last one
};

struct FeedPlatform {
  std::string url;
  std::string signature;
};

struct UpdateFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPlatform> platforms;
};

class SelfUpdater {
 public:
  explicit SelfUpdater(UpdaterConfig config) : config_(std::move(config)) {}

  // Reads the feed; none when it offers nothing newer for this platform.
  // `timeout` bounds the whole exchange.
  Result<std::optional<UpdateOffer>> check(std::chrono::milliseconds timeout) const;

  // Downloads the offer's file (reporting Started, Progress..., Finished),
  // checks its signature and replaces the executable. On any failure the
  // executable and its folder are as they were. One install at a time.
  Result<void> download_and_install(const UpdateOffer& offer,
                                    const std::function<void(const UpdateProgress&)>& progress);

  // The page's handles of offers: kept until closed.
  std::int64_t keep(UpdateOffer offer);
  std::optional<UpdateOffer> find(std::int64_t handle) const;
  void close(std::int64_t handle);

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, UpdateOffer> offers_;
  std::int64_t next_handle_ = 1;
  bool installing_ = false;
};

// The updater of this release: the context's feed and key, the feed's host
// replaced by `release_host` (the vendor host, which tests point at a
// double), this host's platform key.
UpdaterConfig updater_config(const AppContext& context, std::string_view release_host, std::string extra_root_pem,
                             std::filesystem::path executable);

// "linux-x86_64", "linux-aarch64", ...
std::string host_update_platform();

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` (semantic
// versions, a leading "v" allowed); none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Where the new program is received: a part file beside `executable`.
std::filesystem::path update_part_path(const std::filesystem::path& executable);
// Puts the verified program at `verified` (open at `fd`) in place of
// `executable`, keeping the old one as `update_backup_path(executable)`. On
// failure the executable and its backup are as they were.
Result<void> install_executable(const std::filesystem::path& executable, const std::filesystem::path& verified,
                                int fd);
std::filesystem::path update_backup_path(const std::filesystem::path& executable);
// Called once the program has started: the previous program is not needed
// any more, nor the part files of updates that a kill cut short.
void clear_update_backup(const std::filesystem::path& executable);

}  // namespace quarvell::app

namespace quarvell::records {

template <>
struct RecordDef<app::FeedPlatform> {
  static constexpr std::string_view name = "FeedPlatform";
  static auto fields() {
    using T = app::FeedPlatform;
    return std::tuple{field("url", &T::url), field("signature", &T::signature)};
  }
};

template <>
struct RecordDef<app::UpdateFeed> {
  static constexpr std::string_view name = "UpdateFeed";
  static auto fields() {
    using T = app::UpdateFeed;
    return std::tuple{field("version", &T::version), field("notes", &T::notes, std::nullopt),
                      field("pub_date", &T::pub_date, std::nullopt),
                      field("platforms", &T::platforms, std::map<std::string, app::FeedPlatform>{})};
  }
};

}  // namespace quarvell::records
