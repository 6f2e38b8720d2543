#include "commands/plugin_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/spdlog.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "api/http_engine.h"
#include "api/endpoints.h"
#include "api/http_error.h"
#include "core/guarded_change.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/state_folder.h"
#include "core/log.h"
#include "core/text.h"
#include "records/json_reader.h"
#include "state/app_state.h"
#include "storage/chunk_file.h"
#include "unreal/engine_layout.h"
#include "unreal/project.h"

namespace quarvell::commands {

namespace fs = std::filesystem;
using unreal::path_text;

namespace {

constexpr std::string_view kManifestPath = "/downloads/plugin-ue/latest.json";
constexpr std::string_view kMarkerName = ".quarvell-plugin.json";

std::string os_text(const std::error_code& ec) { return file_error(ec).detail; }

// ---------------------------------------------------------------------------
// Engine version

std::optional<std::string> engine_version(const PluginRequest& request) {
  const std::string_view association = trim_ascii(request.engine_association);
  if (!association.empty() && !association.starts_with('{')) {
    const std::size_t dot = association.find('.');
    if (dot == std::string_view::npos) return std::string(association);
    const std::size_t second = association.find('.', dot + 1);
    return std::string(association.substr(0, second));
  }
  const std::string_view engine = trim_ascii(request.engine_path);
  if (engine.empty()) return std::nullopt;
  return unreal::read_engine_version(fs::path(engine));
}

// ---------------------------------------------------------------------------
// Vendor requests

// A GET through a public client: the whole 2xx body, or the error whose
// text starts with the matching lead.
Result<std::string> fetch(api::HttpEngine& client, const std::string& url, std::string_view fetch_what,
                          std::string_view status_what, std::string_view body_what,
                          std::optional<std::uint64_t> max_body) {
  api::HttpRequest get;
  get.url = url;
  get.max_body_bytes = max_body;
  api::HttpResult got = client.perform(std::move(get));
  if (!got) {
    const std::string_view lead = got.error().kind == api::FailureKind::Body ? body_what : fetch_what;
    return std::unexpected(network_error(std::string(lead) + ": " + got.error().describe()));
  }
  if (got->status < 200 || got->status > 299)
    return std::unexpected(server_error(std::string(status_what) + " HTTP " + api::status_text(got->status)));
  return std::move(got->body);
}

std::string join_url(std::string_view host, std::string_view path) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host) + std::string(path);
}

// ---------------------------------------------------------------------------
// Marker

std::optional<InstalledMarker> read_marker(const fs::path& project) {
  auto text = read_whole_file(plugin_marker_path(project), std::size_t{1} << 20);
  if (!text) return std::nullopt;
  auto marker = records::read_json<InstalledMarker>(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::string seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

Result<void> write_marker(const fs::path& project, const InstalledMarker& marker) {
  std::string text;
  try {
    text = records::to_json_pretty(marker);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(std::string("serialize plugin marker: ") + e.what()));
  }
  const fs::path target = plugin_marker_path(project);
  if (auto written = replace_file(target, text); !written)
    return std::unexpected(file_error_text("write plugin marker: " + written.error().detail));
  return {};
}

// The project's `Plugins`, checked (and with `Create` made) like the
// client's own folders: one that is a link to another folder would take the
// plug-in, and the clearing of a cut-short swap, into that folder.
Result<fs::path> open_plugins_folder(const fs::path& project, FolderCreation creation) {
  fs::path plugins = project / "Plugins";
  if (auto own = open_own_folder(plugins, creation); !own)
    return std::unexpected(file_error_text("create Plugins dir: " + own.error().detail));
  return plugins;
}

// ---------------------------------------------------------------------------
// Decision

enum class InstallState : std::uint8_t { NotInstalled, OlderPlugin, OtherEngine, Current };

InstallState install_state(const fs::path& project, const PluginManifest& manifest, const PluginBuild& build) {
  const auto marker = read_marker(project);
  if (!marker || !names_state_owner(marker->project, project)) return InstallState::NotInstalled;
  if (marker->ue_version != build.ue_version) return InstallState::OtherEngine;
  if (marker->plugin_version != manifest.plugin_version) return InstallState::OlderPlugin;
  if (!iequals_ascii(marker->sha256, build.sha256)) return InstallState::OlderPlugin;
  std::error_code ec;
  if (!fs::exists(project / "Plugins" / "Quarvell" / "Quarvell.uplugin", ec)) return InstallState::NotInstalled;
  return InstallState::Current;
}

// Downloads, verifies and installs the build; the reply after the install.
Result<PluginCheckResult> install(const PluginSource& source, const fs::path& project, const PluginManifest& manifest,
                                  const PluginBuild& build, const std::string& version, InstallState state) {
  // Before the archive is fetched: a `Plugins` that is not the project's own
  // folder is refused, not taken for an editor holding the files.
  if (auto plugins = open_plugins_folder(project, FolderCreation::Existing); !plugins) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(project / "Plugins", ec))) return std::unexpected(std::move(plugins.error()));
  }
  auto client = api::public_http_client({.whole_request = std::chrono::seconds(600),
                                         .extra_root_pem = source.extra_root_pem,
                                         .name = "public download client"});
  if (!client) return std::unexpected(network_error("download plugin zip: " + error_message(client.error())));
  // Held in memory: never more than the manifest lists for it, nor more than
  // an archive within the unpacked bound can be.
  const std::uint64_t listed = build.size > 0 ? static_cast<std::uint64_t>(build.size) : kMaxPluginUnpackedBytes;
  auto archive = fetch(**client, build.url, "download plugin zip", "plugin zip", "read plugin zip body",
                       std::min(listed, kMaxPluginUnpackedBytes));
  if (!archive) return std::unexpected(std::move(archive.error()));

  // The whole archive is checked before anything is written.
  const std::string digest = storage::sha256_hex(archive->data(), archive->size());
  if (!iequals_ascii(digest, trim_ascii(build.sha256)))
    return std::unexpected(
        invalid_response("plugin zip SHA-256 mismatch (expected " + build.sha256 + ", got " + digest + ")"));

  Result<void> installed;
  try {
    installed = install_plugin_zip(project, *archive);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(std::string("plugin install task join: ") + e.what()));
  }
  if (!installed) {
    return PluginCheckResult{PluginAction::NeedsUeClosed, version, manifest.plugin_version,
                             "Could not install the plugin (close Unreal Editor and retry). " +
                                 error_message(installed.error())};
  }
  const InstalledMarker marker{manifest.plugin_version, version, build.sha256, seconds_now(), state_owner_text(project)};
  if (auto marked = write_marker(project, marker); !marked) return std::unexpected(std::move(marked.error()));

  const auto [action, lead] = [&]() -> std::pair<PluginAction, std::string_view> {
    switch (state) {
      case InstallState::OlderPlugin: return {PluginAction::Updated, "Updated"};
      case InstallState::OtherEngine: return {PluginAction::UpgradedUe, "Reinstalled (new UE version)"};
      default: return {PluginAction::Installed, "Installed"};
    }
  }();
  return PluginCheckResult{action, version, manifest.plugin_version,
                           std::string(lead) + " Quarvell plugin " + manifest.plugin_version + " for UE " + version +
                               "."};
}

// ---------------------------------------------------------------------------
// Unpacking and the folder swap

struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FdClose {
  void operator()(const int* fd) const {
    if (fd != nullptr && *fd >= 0) ::close(*fd);
  }
};

// The entry's place below the staging folder, or none when it is skipped:
// "\" is a separator, empty and "." pieces are dropped, and a ".." piece
// anywhere skips the entry (an absolute name loses its leading "/").
std::optional<fs::path> entry_path(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  fs::path relative;
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    relative /= fs::path(std::string(piece));
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

// `path` lies under `base`, compared component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();
}

std::string unpacked_bound_text(std::uint64_t max_unpacked) {
  return "plugin zip unpacks to more than " + std::to_string(max_unpacked) + " bytes";
}

// Writes the entry, counting its bytes against what the archive may still
// unpack to (`budget`), whatever its header declared.
Result<void> write_entry(zip_file_t* file, const fs::path& staging, const fs::path& destination,
                         std::uint64_t& budget, std::uint64_t max_unpacked) {
  // Its folders made and it made in its folder opened from the staging
  // folder down (core/guarded_change.h); never through a link: the staging
  // folder holds none of its own, and a name the archive repeats is
  // replaced.
  auto folder = EntryFolder::open(staging, destination, FolderCreation::Create);
  if (!folder)
    return std::unexpected(file_error_text("mkdir " + path_text(destination.parent_path()) + ": " +
                                           os_text({folder.error(), std::system_category()})));
  const int fd = open_new_file_at(folder->fd(), folder->name(), 0666);
  if (fd < 0)
    return std::unexpected(file_error_text("create " + path_text(destination) + ": " + os_text({errno, std::system_category()})));
  std::unique_ptr<const int, FdClose> closer(&fd);
  const auto write_failed = [&](const std::string& why) {
    return std::unexpected(file_error_text("write " + path_text(destination) + ": " + why));
  };
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) return write_failed(zip_file_strerror(file));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > budget) return std::unexpected(invalid_response(unpacked_bound_text(max_unpacked)));
    budget -= static_cast<std::uint64_t>(n);
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return write_failed(os_text({errno, std::system_category()}));
      }
      done += w;
    }
  }
  closer.release();
  if (::close(fd) != 0 && errno != EINTR) return write_failed(os_text({errno, std::system_category()}));
  return {};
}

Result<void> unpack(std::string_view bytes, const fs::path& staging, std::uint64_t max_unpacked) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* opened = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(invalid_response("open plugin zip: " + why));
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, ZipClose> archive(opened);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // What the entries declare is known before a byte is written: an archive
  // that says it unpacks to more than the bound is refused whole.
  std::uint64_t declared = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0)
      continue;  // reported by the entry's own read below
    declared += std::min<std::uint64_t>(stat.size, max_unpacked + 1);
    if (declared > max_unpacked) return std::unexpected(invalid_response(unpacked_bound_text(max_unpacked)));
  }
  std::uint64_t budget = max_unpacked;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto entry_failed = [&](std::string_view why) {
      return std::unexpected(invalid_response("read zip entry " + std::to_string(index) + ": " + std::string(why)));
    };
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
      return entry_failed(zip_strerror(archive.get()));
    // Only plain stored or deflated entries, checked before the name: an
    // entry the name rules would skip still fails the install.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)
      return entry_failed("Password required to decrypt file");
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
        stat.comp_method != ZIP_CM_DEFLATE)
      return entry_failed("Compression method not supported");
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return entry_failed(zip_strerror(archive.get()));

    const std::string name = stat.name != nullptr ? stat.name : "";
    std::string slashed = name;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    const bool directory = !slashed.empty() && slashed.ends_with('/');
    const auto relative = entry_path(slashed);
    if (!relative) continue;
    const fs::path destination = staging / *relative;
    if (!lies_under(destination, staging)) continue;

    if (directory) {
      if (const int failure = make_folder(staging, destination); failure != 0)
        return std::unexpected(
            file_error_text("mkdir " + path_text(destination) + ": " + os_text({failure, std::system_category()})));
      continue;
    }
    if (auto written = write_entry(file.get(), staging, destination, budget, max_unpacked); !written) return written;
  }
  return {};
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link is removed itself, never followed
}

// Leftovers of a run that was killed: the plug-in left in the backup with
// none in place goes back first (between the two renames of a swap), then
// the staging folder goes, and the backup once a plug-in is in place.
// Callers hold the install mutex.
void mend_interrupted_install(const fs::path& plugins) {
  const fs::path target = plugins / "Quarvell";
  const fs::path backup = plugins / ".Quarvell.old";
  if (!present(target) && present(backup)) {
    std::error_code ec;
    fs::rename(backup, target, ec);
    if (ec) logs::commands().warn("plugin: could not restore {}: {}", path_text(backup), os_text(ec));
  }
  remove_quietly(plugins / ".Quarvell.new");
  if (present(target)) remove_quietly(backup);
}

// Two installs into one project would share the staging and backup names.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path plugin_marker_path(const fs::path& project) {
  return project / "Plugins" / "Quarvell" / std::string(kMarkerName);
}

Result<void> install_plugin_zip(const fs::path& project, std::string_view archive, std::uint64_t max_unpacked) {
  std::lock_guard lock(install_mutex());
  auto opened = open_plugins_folder(project, FolderCreation::Create);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const fs::path& plugins = *opened;
  std::error_code ec;
  const fs::path target = plugins / "Quarvell";
  const fs::path staging = plugins / ".Quarvell.new";
  const fs::path backup = plugins / ".Quarvell.old";

  mend_interrupted_install(plugins);
  // Leftovers that would not go would mix with the new archive (staging) or
  // block the move aside (backup).
  for (const fs::path& left : {staging, backup}) {
    if (present(left))
      return std::unexpected(file_error_text("create staging dir: could not remove the leftover " + path_text(left)));
  }
  if (auto made = open_own_folder(staging, FolderCreation::Create); !made)
    return std::unexpected(file_error_text("create staging dir: " + made.error().detail));

  if (auto unpacked = unpack(archive, staging, max_unpacked); !unpacked) {
    remove_quietly(staging);
    return unpacked;
  }
  const fs::path unpacked_plugin = staging / "Quarvell";
  if (!fs::is_directory(unpacked_plugin, ec)) {
    remove_quietly(staging);
    return std::unexpected(invalid_response("plugin zip did not contain a top-level Quarvell/ folder"));
  }
  // The marker says an install finished: only this client writes it, after
  // the swap.
  remove_quietly(unpacked_plugin / std::string(kMarkerName));

  if (fs::exists(target, ec)) {
    fs::rename(target, backup, ec);
    if (ec) {
      remove_quietly(staging);
      return std::unexpected(file_error_text("could not replace the current plugin (is Unreal open?): " + os_text(ec)));
    }
  }
  fs::rename(unpacked_plugin, target, ec);
  if (ec) {
    const std::string why = os_text(ec);
    if (present(backup)) {
      std::error_code restore;
      fs::rename(backup, target, restore);
    }
    remove_quietly(staging);
    return std::unexpected(file_error_text("could not install the new plugin: " + why));
  }
  remove_quietly(staging);
  remove_quietly(backup);
  return {};
}

Result<PluginCheckResult> ensure_ue_plugin(const PluginSource& source, const PluginRequest& request) {
  const fs::path uproject(request.uproject_path);
  if (!uproject.has_parent_path())
    return std::unexpected(invalid_path("uproject has no parent dir: " + clipped_for_message(request.uproject_path)));
  const fs::path project = uproject.parent_path();
  // The plug-in goes beside a project file, never into whatever folder a
  // call names.
  struct stat st {};
  if (uproject.extension() != ".uproject" || ::stat(uproject.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(invalid_path("uproject is not a project file: " + clipped_for_message(request.uproject_path)));

  const auto version = engine_version(request);
  if (!version) {
    const bool source_built = trim_ascii(request.engine_association).starts_with('{');
    return PluginCheckResult{
        PluginAction::NeedsEnginePath, {}, std::nullopt,
        source_built ? "The project uses a source-built engine (GUID EngineAssociation): locate your Unreal Engine "
                       "installation so the matching plugin version can be installed."
                     : "The project's Unreal Engine version is unknown (no EngineAssociation): locate your Unreal "
                       "Engine installation so the matching plugin version can be installed."};
  }

  auto client = api::public_http_client({.extra_root_pem = source.extra_root_pem});
  if (!client) return std::unexpected(network_error("fetch plugin manifest: " + error_message(client.error())));
  auto body = fetch(**client, join_url(source.host, kManifestPath), "fetch plugin manifest", "plugin manifest",
                    "read plugin manifest body", api::kRecordReplyBytes);
  if (!body) return std::unexpected(std::move(body.error()));
  auto manifest = records::read_json<PluginManifest>(*body);
  if (!manifest) return std::unexpected(invalid_response("parse plugin manifest: " + manifest.error().message));

  const PluginBuild* build = nullptr;
  for (const PluginBuild& candidate : manifest->builds) {
    if (candidate.ue_version == *version && candidate.platform == source.platform) {
      build = &candidate;
      break;
    }
  }
  if (build == nullptr) {
    return PluginCheckResult{PluginAction::Unavailable, *version, manifest->plugin_version,
                             "No Quarvell plugin build published for UE " + *version + " (" + source.platform +
                                 ") yet."};
  }

  // A swap cut short by a kill is mended before the marker is read.
  {
    std::lock_guard lock(install_mutex());
    if (auto plugins = open_plugins_folder(project, FolderCreation::Existing)) mend_interrupted_install(*plugins);
  }
  const InstallState state = install_state(project, *manifest, *build);
  if (state == InstallState::Current) {
    return PluginCheckResult{PluginAction::UpToDate, *version, manifest->plugin_version,
                             "Quarvell plugin " + manifest->plugin_version + " is up to date for UE " + *version + "."};
  }
  if (!request.apply && state != InstallState::NotInstalled) {
    const bool older = state == InstallState::OlderPlugin;
    const std::string lead = older ? "A newer Quarvell plugin" : "A Quarvell plugin build for the new UE version";
    return PluginCheckResult{older ? PluginAction::UpdateAvailable : PluginAction::UpgradeUeAvailable, *version,
                             manifest->plugin_version,
                             lead + " (" + manifest->plugin_version + ") is available for UE " + *version +
                                 ". Click to install (close Unreal first)."};
  }
  return install(source, project, *manifest, *build, *version, state);
}

Result<PluginCheckResult> ensure_ue_plugin(state::SharedAppState& state, const PluginRequest& request) {
  PluginSource source;
  {
    auto s = state.read();
    source.host = s->release_host;
    source.extra_root_pem = s->release_host_extra_roots;
  }
  source.platform = std::string(unreal::host_engine_layout().platform);
  return ensure_ue_plugin(source, request);
}

}  // namespace quarvell::commands
