// The settings files in the per-user configuration folder.
//
// `config.toml` holds what belongs to the machine and to every account
// (last server and user, known accounts, pins, the tab layout across
// accounts, the plain-text token fallback); `config_{slug}_{user}.toml`
// holds the whole settings of one account, and `config_{user}.toml` is the
// older per-user form, still read while no server-scoped file exists
// (`{slug}_{user}` and `{user}` made file name parts by file_name_part of
// core/safe_path.h: one too long for a file name is bounded there).
// Loading overlays the account file on `config.toml`; saving splits again.
//
// Every file here is written whole through `write_private_file`: a 0600
// temporary file in the same folder, flushed to disk, then renamed over the
// target. A reader therefore sees the old file or the new one, never a
// truncated one, and a file that may carry a token is never readable by
// others, not even for a moment.
//
// A `config.toml` that exists but does not parse loads as the defaults; the
// next save first moves it aside to "config.toml.unreadable-<UTC stamp>"
// (e.g. config.toml.unreadable-20240131T120000Z) so that hand edits or a
// half-written file from an older version are not destroyed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "state/dirs.h"
#include "state/settings_format.h"

namespace quarvell::state {

// Writes `contents` to `path` atomically with mode 0600 (see above). The
// temporary is "<name>.tmp-<run>-<n>" next to the target and is removed on
// every failure path. Failures are FileError with the system's text.
// When `path` is a symbolic link (or a chain of them), the file it finally
// names is written and every link stays as it is; a dangling last link gets
// its file created where it points (an error when that folder is missing).
[[nodiscard]] Result<void> write_private_file(const std::filesystem::path& path, std::string_view contents);

// The file `path` finally names: every link of a chain followed (dotfile
// managers often link through a second link), a dangling last link giving
// the path it points to. Relative targets count from the link's own folder;
// a chain longer than the kernel allows is a FileError (ELOOP), and so is
// a link owned by another user (EACCES): one planted in a shared folder must
// not steer a write onto another of our files.
[[nodiscard]] Result<std::filesystem::path> final_target(std::filesystem::path path);

// Moves a file that exists but cannot be read as what it should hold to
// "<name>.unreadable-<UTC stamp>" beside it (a number added when that name
// is taken), so that a rewrite never destroys it; through a link, the file
// the link names moves and the link stays.
[[nodiscard]] Result<void> move_aside_unreadable(const std::filesystem::path& link_or_file);

// Creates `dir` and every missing folder above it with mode 0700 (what
// exists above it is left as it is): the settings hold tokens and account
// names. `dir` itself then passes `check_private_folder`.
[[nodiscard]] Result<void> create_private_folders(const std::filesystem::path& dir);

// A settings folder that exists is used only when it is the user's own,
// and no other account may look into it: FileError "<dir> belongs to
// another user" (it, or a link standing for it: another account could read
// the tokens written there and plant settings, servers and pins), and one
// that others may enter or read is made owner-only (0700). A missing
// folder passes.
[[nodiscard]] Result<void> check_private_folder(const std::filesystem::path& dir);

// Removes the temporaries "<name>.tmp-<run>-<n>" that `write_private_file`
// left in `dir` when a process was killed mid-write: those of recorded runs
// that have ended (one may hold a token that was since signed out).
// Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& dir);

// The configuration folder, ConfigError "Could not determine config
// directory" when there is none.
[[nodiscard]] Result<std::filesystem::path> config_dir_or_error(const UserDirs& dirs);

std::optional<std::filesystem::path> config_path(const UserDirs& dirs);
std::optional<std::filesystem::path> scoped_config_path(const UserDirs& dirs, std::string_view server_url,
                                                        std::string_view username);
std::optional<std::filesystem::path> legacy_scoped_config_path(const UserDirs& dirs, std::string_view username);
std::optional<std::filesystem::path> trusted_servers_path(const UserDirs& dirs);

std::string default_theme();
AppConfig default_config(const UserDirs& dirs);

// `config.toml` overlaid with the settings file of its default account.
[[nodiscard]] Result<AppConfig> load_config(const UserDirs& dirs);
// The settings as one account sees them, whatever account `config.toml`
// names; workspaces of other servers are filtered out when they come from a
// file that is not scoped to this server.
[[nodiscard]] Result<AppConfig> load_scoped_config(const UserDirs& dirs, std::string_view server_url, std::string_view username);
// `config` made the settings of another default account: its own global keys
// kept, the server and user named, and the per-account keys (theme,
// workspaces, tabs, ...) that account's files give, as `load_scoped_config`
// reads them. What a save then writes into that account's file is its own.
[[nodiscard]] Result<AppConfig> config_for_account(const UserDirs& dirs, const AppConfig& config,
                                                   std::string_view server_url, std::string_view username);
// Writes `config.toml` (global keys, per-account keys at their defaults),
// then the account file (every key); without a user name, every key goes to
// `config.toml`.
[[nodiscard]] Result<void> save_config(const UserDirs& dirs, const AppConfig& config);

}  // namespace quarvell::state
