// The workspace's Unreal project and the engine it is built with: finding
// and reading the `.uproject`, recognising an engine folder and reading its
// version, and the engine that an `EngineAssociation` names on this host.
// Nothing is cached: every call reads the files again.
//
//   auto uproject = find_uproject(root);               // first within 3 levels
//   auto info = read_uproject_info(*uproject, engine);  // FileError, InvalidResponse
//   auto engine = engine_candidate(layout, env, "5.3");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "records/json_value.h"
#include "unreal/engine_layout.h"

namespace quarvell::unreal {

struct UnrealProjectInfo {
  std::string project_name;  // the file's stem, or "Unknown"
  std::string uproject_path;
  bool is_cpp = false;  // `Modules` is a non-empty array
  std::string engine_association;
  std::string engine_path;
  bool operator==(const UnrealProjectInfo&) const = default;
};

// {"project_name","uproject_path","is_cpp","engine_association","engine_path"}
std::string to_json(const UnrealProjectInfo& info);

// How a folder's entries are taken: in the order the folder lists them, or
// in byte order of their names (the same project whatever the file system).
enum class EntryOrder : std::uint8_t { AsListed, ByName };

// The first file named "*.uproject" (exact case; not a folder, a link to a
// folder counting as one) in a depth-first walk down to depth 3 (the entries
// of `root` are depth 1, so "a/b/X.uproject" is found and "a/b/c/X.uproject"
// is not), each folder's entries in `order`; links to folders are not
// entered, and an entry that cannot be listed ends its folder's list.
std::optional<std::filesystem::path> find_uproject(const std::filesystem::path& root,
                                                   EntryOrder order = EntryOrder::AsListed);

// The project's name as the build takes it: the file's stem, or "Unknown"
// when it has none or it is not UTF-8.
std::string project_name_of(const std::filesystem::path& uproject);

// Why a project file gave no document: FileError when it cannot be read, is
// larger than kMaxDescriptorBytes (`too_large`: refused unread) or is not
// UTF-8; InvalidResponse when it is not JSON.
struct UprojectFailure {
  AppError error;
  bool too_large = false;
};

// The one reader of a project file: its JSON after a leading byte-order
// mark.
std::expected<records::JsonValue, UprojectFailure> read_uproject_json(const std::filesystem::path& uproject);

// The errors of `read_uproject_json`.
Result<UnrealProjectInfo> read_uproject_info(const std::filesystem::path& uproject, std::string_view engine_path);

// "{Major}.{Minor}" from Engine/Build/Build.version; none unless both are
// JSON integers.
std::optional<std::string> read_engine_version(const std::filesystem::path& engine_root);

// Both Engine/Build/BatchFiles and Engine/Binaries are folders below the
// canonical form of `path`.
bool is_engine_root(const std::filesystem::path& path);

// A GUID association ("{…}"): a source-built engine registered with the
// launcher, rather than an installed version.
bool is_guid_association(std::string_view association);

// The engine that `association` names on this host: a GUID in braces is
// looked up in the launcher's Install.ini, a version in the host's default
// install folder; either counts only when it is an engine root.
std::optional<std::filesystem::path> engine_candidate(const EngineLayout& layout, const HostEnvironment& env,
                                                      std::string_view association);

// The engine registered under `key` in the [Installations] section of an
// Install.ini text; none when the key is missing or its value empty.
std::optional<std::string> installation_of(std::string_view ini_text, std::string_view key);

// A path as UTF-8 text (bytes that are not UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace quarvell::unreal
