// The workspace's own binding file, `.quarvell/config.toml`: which server
// repository the folder belongs to (`repository`: id, name, server_url) and
// the workspace itself (`workspace`: id, name, owner, last_synced_revision).
// The engine integration keeps a table `unreal` in the same file; keys we do
// not know survive every rewrite.
//
//   auto tree = read_config_tree(config_path(root));     // FileError, ConfigError
//   WorkspaceConfig values = read_workspace_config(*tree);
//   if (auto ok = check_repository_keys(values); !ok) ... // the three refusals
//   set_workspace_owner(config_path(root), "alice");      // one-key rewrite
//
// Every rewrite of one file runs under this process's lock of that file
// and the state folder's (read, change, replace), so two commands never
// lose each other's change; a rewrite whose locks stay taken fails with
// workspace_busy() and writes nothing.
// Every rewrite produces the whole file anew from the parsed tree: tables and
// keys in ascending byte order, comments and layout of the old text dropped.
// Files are replaced through a temporary and a rename, so a crash leaves the
// old binding or the new one, never a truncated file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state_folder.h"
#include "state/settings_format.h"

namespace quarvell::workspace {

inline constexpr std::string_view kWorkspaceFolder = kStateFolderName;
inline constexpr std::string_view kConfigFileName = "config.toml";
// The binding file holds a few short tables: one larger than this was not
// written by a client and is refused unread ("File too large").
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Which folder a binding file was written for: the root's device and inode,
// kept as `workspace.root_device` and `workspace.root_inode` (decimal
// texts: TOML integers are signed), and the path it was last opened at with
// its links resolved, `workspace.root_path`. The numbers are hints only:
// one folder shows others through an overlay, a bind mount or a network
// share, and a removed folder's inode comes back for the next one made.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
struct WorkspaceFolder {
  FolderIdentity identity;
  std::filesystem::path path;  // not recorded when it is not UTF-8 text
};
// The identity of the folder `path` names, links followed; none when
// nothing can be looked at there.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);
// The folder `root` as it is recorded: its identity and its path with its
// links resolved, so that a link later pointed at another folder does not
// take the record along. None when nothing can be looked at there.
std::optional<WorkspaceFolder> folder_to_record(const std::filesystem::path& root);

// root/.quarvell
std::filesystem::path workspace_folder(const std::filesystem::path& root);
// root/.quarvell/config.toml
std::filesystem::path config_path(const std::filesystem::path& root);

// The values of the file as every reader takes them: the repository id as
// text whatever its TOML type (absent: empty), the other keys only when they
// are strings, the revision only when it is an integer that fits 32 bits.
struct WorkspaceConfig {
  bool has_repository = false;  // the key `repository` exists, whatever its value
  std::string repository_id{};
  std::optional<std::string> repository_name{};
  std::optional<std::string> server_url{};
  bool has_workspace = false;  // the key `workspace` exists, whatever its value
  std::optional<std::string> owner{};
  std::optional<std::string> workspace_id{};
  std::optional<std::string> workspace_name{};
  std::int32_t last_synced_revision = 0;
  // Both keys of the identity, each a decimal text that fits 64 bits; and
  // the recorded path when it is a string naming a path from the root.
  std::optional<FolderIdentity> folder{};
  std::optional<std::filesystem::path> folder_path{};
  bool operator==(const WorkspaceConfig&) const = default;
};

// The whole file as a tree. FileError with the system's text when it cannot
// be read (or is not UTF-8), ConfigError with the TOML reader's report
// (line and column) when it does not parse.
[[nodiscard]] Result<state::TomlValue::Table> read_config_tree(const std::filesystem::path& path);
// The same for text already read.
[[nodiscard]] Result<state::TomlValue::Table> parse_config_text(std::string_view text);

WorkspaceConfig read_workspace_config(const state::TomlValue::Table& tree);

// The refusals of a file that cannot bind a workspace, checked in this
// order: no `repository` key, no string `repository.name`, no string
// `repository.server_url` (ConfigError each).
[[nodiscard]] Result<void> check_repository_keys(const WorkspaceConfig& config);

// One-key rewrites of `workspace` (created when missing). A `workspace` key
// that is not a table is refused with "Invalid workspace section"; nothing
// is written when reading, parsing or that check fails.
[[nodiscard]] Result<void> set_workspace_owner(const std::filesystem::path& config, std::string_view owner);
[[nodiscard]] Result<void> set_workspace_name(const std::filesystem::path& config, std::string_view workspace_id,
                                std::string_view name);
// Callers ignore a failure: a lost revision only costs a longer next sync.
[[nodiscard]] Result<void> set_last_synced_revision(const std::filesystem::path& config, std::int32_t revision);

// Records the folder in `workspace` (created when missing), replacing what
// was recorded; with a workspace id, sets `workspace.id` in the same
// rewrite. Refusals as the one-key rewrites'.
[[nodiscard]] Result<void> set_workspace_folder(const std::filesystem::path& config, const WorkspaceFolder& folder,
                                                std::optional<std::string_view> workspace_id = std::nullopt);

// Whether the folder `root`, whose binding file reads as `values` (with a
// workspace id), is the folder of that workspace or a copy of it. The
// places the workspace was last known at are the recorded path and
// `known_places` (the client's own records of the workspace). Each of them
// that is not `root` by its path is asked whether it is this very folder, by
// a mark made in `root`'s state folder and looked for there, whatever the
// numbers say; failing that (a state folder that takes no file), by the
// numbers, which can only tell it is this folder: another folder holding
// the workspace is then not told from this one, and the check is refused.
// A folder that matches its own record (opened at its recorded path, links
// resolved) stays the workspace beside a copy never opened (a folder whose
// binding records another folder than itself): whichever of the two is
// opened first is the workspace.
enum class FolderVerdict : std::uint8_t {
  Recorded,  // the folder the file records, at the path it records
  Record,    // the workspace's own folder, to be recorded: a file without the
             // keys, a folder renamed, moved or reached by another path, or
             // one restored or moved to another disk while no other folder
             // holds the workspace
  Copy,      // another folder holds the workspace where it was last known,
             // or such a place gave no answer within the wait
};
struct FolderCheck {
  FolderVerdict verdict = FolderVerdict::Record;
  WorkspaceFolder here;
  std::filesystem::path original{};  // Copy: the folder that holds the workspace
  bool original_answered = true;     // Copy: false when that place never answered
};

// How one place where the workspace was last known answers.
enum class PlaceAnswer : std::uint8_t {
  ThisFolder,    // the folder being opened, reached by another path
  HoldsIt,       // another folder whose binding file names the workspace
  CopyOfIt,      // the same, but the binding records another folder than that
                 // one: a copy of the workspace that was never opened
  HoldsNothing,  // nothing there, or a folder of another workspace or none
  Silent,        // no answer within the wait (a network share that is down)
};
struct PlaceQuestion {
  std::filesystem::path mark_name;  // in the state folder; empty: none could be made
  FolderIdentity here;              // the folder's numbers, when there is no mark
  std::string workspace_id;
};
// The look at the disk. It may block for as long as the place's file
// system does: the check runs it on a thread of its own.
PlaceAnswer look_at_place(const std::filesystem::path& place, const PlaceQuestion& question);

using PlaceLook = std::function<PlaceAnswer(const std::filesystem::path&, const PlaceQuestion&)>;
// How long an open waits for the places to answer, all looked at together.
inline constexpr std::chrono::milliseconds kPlaceAnswerWait{3000};
struct FolderCheckOptions {
  std::chrono::milliseconds wait = kPlaceAnswerWait;
  PlaceLook look = look_at_place;
};

// FileError with the system's text when `root` cannot be looked at, or
// when another folder holds the workspace and no mark could be made here.
[[nodiscard]] Result<FolderCheck> check_workspace_folder(const std::filesystem::path& root,
                                                         const WorkspaceConfig& values,
                                                         const std::vector<std::filesystem::path>& known_places,
                                                         const FolderCheckOptions& options = {});

// The engine chosen for the workspace: the table `unreal`, its two strings
// read forgivingly (a missing or unreadable file, a missing table or key, a
// value that is not a string all read as empty text).
struct UnrealBinding {
  std::string engine_path{};
  std::string engine_association{};
};
UnrealBinding read_unreal_binding(const std::filesystem::path& config);
// Sets both keys of `unreal` (created when missing), creating the file's
// folder when it is missing. A missing or empty file counts as an empty
// document. A file that is not UTF-8 (FileError), does not parse
// (ConfigError), or whose `unreal` is not a table (ConfigError "Invalid
// [unreal] section") is left as it is: it still holds the binding tables.
[[nodiscard]] Result<void> set_unreal_binding(const std::filesystem::path& config, std::string_view engine_path,
                                std::string_view engine_association);

// Sets `repository.id` to the text `id` and writes the document (the repair
// of an empty id), reading the file under the same lock as the other
// rewrites. A `repository` value that is not a table gets nothing written.
[[nodiscard]] Result<void> rewrite_repository_id(const std::filesystem::path& config, std::string_view id);

// The document of a new workspace: `repository` with id, name, server_url,
// `workspace` with id, name, owner, all strings, and the folder when given.
struct NewWorkspace {
  std::string repository_id;
  std::string repository_name;
  std::string server_url;
  std::string workspace_id;
  std::string workspace_name;
  std::string owner;
  std::optional<WorkspaceFolder> folder{};
};
std::string new_workspace_config_text(const NewWorkspace& values);

// Creates root/.quarvell (and missing parents) and writes `text` as its
// config.toml, replacing any file there. FileError with the system's text,
// or the refusal of a `.quarvell` that is a link or not a folder.
[[nodiscard]] Result<void> write_new_workspace_config(const std::filesystem::path& root, std::string_view text);

// Writes `text` over the file through a temporary beside it (mode 0666
// less the umask).
[[nodiscard]] Result<void> write_config_text(const std::filesystem::path& config, std::string_view text);

// A new workspace id: a random version-4 UUID, 36 lower-case characters.
std::string new_workspace_id();

}  // namespace quarvell::workspace
