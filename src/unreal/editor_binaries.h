// The project side of precompiled editor binaries: the project file and its
// facts the binaries depend on, the paths a published set may name, whether
// an editor of the project runs, and the collection of the editor modules a
// local build left in the project and its plug-ins.
//
//   auto set = collect_editor_binaries(root, host_engine_layout());
//   // set->files: UnrealEditor.modules, the modules it lists, the .target files
//   TRY(validate_manifest_path("Plugins/Door/Binaries/Linux/libDoor.so"));
//
// Every value that depends on the host (the binaries folder, the modules
// file) comes from the engine layout's row.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "unreal/engine_layout.h"

namespace quarvell::unreal {

// Its "EngineAssociation" when that is a JSON string, else empty text (also
// when the file cannot be read or parsed).
std::string uproject_engine_association(const std::filesystem::path& uproject);

// "Modules" is a non-empty JSON array: the project has code of its own. A
// file that cannot be read or parsed has none; one too large to be a
// project file is refused (the FileError of `read_uproject_json`).
Result<bool> uproject_has_modules(const std::filesystem::path& uproject);

// The "BuildId" text of a modules file, after a leading byte-order mark.
std::optional<std::string> read_modules_build_id(std::string_view text);

// The path (leading "/" ignored) lies in the service's own engine plug-in
// `Plugins/Quarvell`, at any depth; exact case.
bool is_reserved_plugin_path(std::string_view path);

// A path of a published set: relative, "/"-separated, no empty, "." or ".."
// part, below `Binaries/` or a plug-in's `Binaries/`, and not in the
// service's own plug-in. InvalidPath naming the first rule broken.
Result<void> validate_manifest_path(std::string_view path);

// Whether a line of `ps -axo args=` output shows an editor of this project:
// it names "UnrealEditor" and the project's path, or "{name}.uproject" at
// the start or after a space, a quote or a separator.
bool process_list_shows_editor(std::string_view ps_output, std::string_view name, std::string_view uproject_path);
// The same against the running system's process list; false when `ps`
// cannot be run.
bool editor_running_for_project(std::string_view name, std::string_view uproject_path);

struct LocalBinaryFile {
  std::filesystem::path path;  // where it lies
  std::string rel_path;        // below the project folder, "/" separators
  std::uint64_t size = 0;
  std::optional<timespec> modified;
};

struct LocalEditorBinaries {
  std::string engine_association;
  std::vector<LocalBinaryFile> files;
};

// The editor build of the workspace's project: for the project's binaries
// folder and then every plug-in's (service's own excepted), the modules file,
// the modules it lists (".pdb" skipped) and, for the project only, its
// `.target` files. All modules files that name a BuildId must name the same.
// A listed file must exist and, once links are resolved, lie in the
// workspace and in the project; files the ignore rules keep under version
// control are left out (they reach the team through syncs). Blocking;
// FileError on any fault, nothing partial.
Result<LocalEditorBinaries> collect_editor_binaries(const std::filesystem::path& root, const EngineLayout& layout);

}  // namespace quarvell::unreal
