// The service's own engine plug-in, kept current in the project's
// `Plugins/Quarvell` folder: the engine version of the project, the vendor's
// release manifest, the marker of what is installed, and the verified
// archive unpacked and swapped in.
//
//   auto reply = ensure_ue_plugin(state, {.uproject_path = "/p/Game.uproject",
//                                         .engine_association = "5.4", .apply = false});
//   // reply->action: up_to_date, update_available, installed, ...
//
// The vendor's download host is the only host asked (no account, no token).
// The archive's SHA-256 is checked before anything touches the disk, and the
// plug-in folder is replaced through `Plugins/.Quarvell.new` and
// `Plugins/.Quarvell.old` so that a failure, or a kill between the two
// renames, leaves a working folder; the marker is written last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/record.h"

namespace quarvell::state {
class SharedAppState;
}

namespace quarvell::commands {

enum class PluginAction : std::uint8_t {
  Installed,
  Updated,
  UpgradedUe,
  UpToDate,
  UpdateAvailable,
  UpgradeUeAvailable,
  Unavailable,
  NeedsEnginePath,
  NeedsUeClosed,
};

// The reply of `ensure_ue_plugin`.
struct PluginCheckResult {
  PluginAction action = PluginAction::Unavailable;
  std::string ue_version;
  std::optional<std::string> plugin_version;  // none: no manifest was read
  std::string message;
  bool operator==(const PluginCheckResult&) const = default;
};

// One published archive of a plug-in release.
struct PluginBuild {
  std::string ue_version;  // "5.4"
  std::string platform;
  std::string zip;
  std::string url;
  std::string sha256;  // hex, either case, white space around tolerated
  std::uint64_t size = 0;  // bytes of the archive
  bool operator==(const PluginBuild&) const = default;
};

// The vendor's release manifest of the plug-in.
struct PluginManifest {
  std::string plugin_version;
  std::optional<std::string> notes;
  std::vector<PluginBuild> builds;
  bool operator==(const PluginManifest&) const = default;
};

// What was installed: `Plugins/Quarvell/.quarvell-plugin.json`.
struct InstalledMarker {
  std::string plugin_version;
  std::string ue_version;
  std::string sha256;       // as the manifest gave it
  std::string installed_at;  // seconds since 1970 in decimal; empty before then
  // The project folder it was installed in (core/state_folder.h:
  // state_owner_text): a plug-in folder that a copied or unpacked project
  // brought along is not taken for an install of this client.
  std::string project;
  bool operator==(const InstalledMarker&) const = default;
};

struct PluginRequest {
  std::string uproject_path;
  std::string engine_path;         // blank: none
  std::string engine_association;  // blank: none
  bool apply = false;              // also install an offered update
};

// Where the plug-in comes from: the vendor's download host, the certificates
// trusted for it beside the public roots (tests), and the build platform
// chosen from the manifest (the host's engine platform).
struct PluginSource {
  std::string host;
  std::string extra_root_pem;
  std::string platform;
};

// The most an archive may unpack to, all its entries together: a plug-in
// is tens of megabytes. An archive that declares more is refused before
// anything is written, and the unpacking stops once it has written more. The
// archive itself is held to the size the manifest lists for it, and to this
// bound when it lists none.
inline constexpr std::uint64_t kMaxPluginUnpackedBytes = std::uint64_t{1} << 30;

// The marker's path in the project folder.
std::filesystem::path plugin_marker_path(const std::filesystem::path& project);

// The whole command: reads the vendor host from the state, the build
// platform from the host's engine layout. `uproject_path` must name a
// project file: the plug-in goes into the folder that holds it.
Result<PluginCheckResult> ensure_ue_plugin(state::SharedAppState& state, const PluginRequest& request);
Result<PluginCheckResult> ensure_ue_plugin(const PluginSource& source, const PluginRequest& request);

// Replaces `Plugins/Quarvell` in `project` with the archive's top-level
// `Quarvell/` folder. Blocking. Entries whose names would leave the staging
// folder are skipped; no link, mode or time is taken from the archive; more
// than `max_unpacked` bytes in all fails it. A `Plugins` that is a link or
// not a folder is refused (FileError) before anything is written. On
// failure the previous plug-in folder is in place.
Result<void> install_plugin_zip(const std::filesystem::path& project, std::string_view archive,
                                std::uint64_t max_unpacked = kMaxPluginUnpackedBytes);

}  // namespace quarvell::commands

namespace quarvell::records {

template <>
struct EnumDef<commands::PluginAction> {
  static constexpr std::string_view name = "PluginAction";
  static constexpr std::array variants{
      std::pair{"installed", commands::PluginAction::Installed},
      std::pair{"updated", commands::PluginAction::Updated},
      std::pair{"upgraded_ue", commands::PluginAction::UpgradedUe},
      std::pair{"up_to_date", commands::PluginAction::UpToDate},
      std::pair{"update_available", commands::PluginAction::UpdateAvailable},
      std::pair{"upgrade_ue_available", commands::PluginAction::UpgradeUeAvailable},
      std::pair{"unavailable", commands::PluginAction::Unavailable},
      std::pair{"needs_engine_path", commands::PluginAction::NeedsEnginePath},
      std::pair{"needs_ue_closed", commands::PluginAction::NeedsUeClosed},
  };
};

template <>
struct RecordDef<commands::PluginCheckResult> {
  static constexpr std::string_view name = "PluginCheckResult";
  static auto fields() {
    using T = commands::PluginCheckResult;
    return std::tuple{field("action", &T::action), field("ue_version", &T::ue_version),
                      field("plugin_version", &T::plugin_version), field("message", &T::message)};
  }
};

template <>
struct RecordDef<commands::PluginBuild> {
  static constexpr std::string_view name = "PluginBuild";
  static auto fields() {
    using T = commands::PluginBuild;
    return std::tuple{field("ue_version", &T::ue_version), field("platform", &T::platform),
                      field("zip", &T::zip),           field("url", &T::url),
                      field("sha256", &T::sha256),     field("size", &T::size, std::uint64_t{0})};
  }
};

template <>
struct RecordDef<commands::PluginManifest> {
  static constexpr std::string_view name = "PluginManifest";
  static auto fields() {
    using T = commands::PluginManifest;
    return std::tuple{field("plugin_version", &T::plugin_version), field("notes", &T::notes, std::nullopt),
                      field("builds", &T::builds, std::vector<commands::PluginBuild>{})};
  }
};

template <>
struct RecordDef<commands::InstalledMarker> {
  static constexpr std::string_view name = "InstalledMarker";
  static auto fields() {
    using T = commands::InstalledMarker;
    return std::tuple{field("plugin_version", &T::plugin_version), field("ue_version", &T::ue_version),
                      field("sha256", &T::sha256), field("installed_at", &T::installed_at, std::string()),
                      field("project", &T::project, std::string())};
  }
};

}  // namespace quarvell::records
