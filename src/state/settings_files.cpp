#include "state/settings_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/leftovers.h"
#include "core/read_file.h"
#include "core/replace_file.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/try.h"
#include "records/repository_records.h"
#include "state/account_key.h"

namespace quarvell::state {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoConfigDir = "Could not determine config directory";

enum class FileState { Missing, Unreadable, Text };

struct FileRead {
  FileState state = FileState::Missing;
  std::string text;
  AppError error;
};

// Missing when its metadata cannot be read; unreadable when it exists but
// its bytes cannot be read or are not UTF-8.
FileRead read_settings_file(const fs::path& path) {
  FileRead out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return out;
  auto text = read_whole_file(path);
  if (!text) {
    out.state = FileState::Unreadable;
    out.error = file_error(text.error());
    return out;
  }
  if (!records::is_valid_utf8(*text)) {
    out.state = FileState::Unreadable;
    out.error = file_error_text("stream did not contain valid UTF-8");
    return out;
  }
  out.state = FileState::Text;
  out.text = std::move(*text);
  return out;
}

// The global part of a load: missing or unparsable give the defaults.
Result<AppConfig> load_global(const UserDirs& dirs, const fs::path& dir) {
  if (auto checked = check_private_folder(dir); !checked) return std::unexpected(std::move(checked.error()));
  FileRead file = read_settings_file(dir / "config.toml");
  if (file.state == FileState::Unreadable) return std::unexpected(std::move(file.error));
  AppConfig defaults = default_config(dirs);
  if (file.state == FileState::Missing) return defaults;
  auto parsed = parse_app_config(file.text, defaults);
  if (!parsed) return defaults;
  return std::move(*parsed);
}

// An account file whose reading or parsing fails is ignored.
std::optional<AppConfig> load_account_file(const UserDirs& dirs, const fs::path& path) {
  FileRead file = read_settings_file(path);
  if (file.state != FileState::Text) return std::nullopt;
  auto parsed = parse_app_config(file.text, default_config(dirs));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void overlay(AppConfig& global, AppConfig&& account) {
  global.theme = std::move(account.theme);
  global.show_hidden_files = account.show_hidden_files;
  global.auto_sync_interval = account.auto_sync_interval;
  global.recent_repositories = std::move(account.recent_repositories);
  global.default_repos_path = std::move(account.default_repos_path);
  global.parallel_uploads = account.parallel_uploads;
  global.open_tab_ids = std::move(account.open_tab_ids);
  global.active_tab_id = std::move(account.active_tab_id);
  // A host pinned in both files keeps the pin of the global file.
  for (auto& [host, fingerprint] : account.pinned_fingerprints) global.pinned_fingerprints.try_emplace(host, fingerprint);
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A settings file that exists but does not read as settings (a hand edit
// gone wrong, a newer format, a damaged disk) is moved aside before it is
// replaced, so a save never destroys what a load could not understand.
Result<void> keep_unreadable(const UserDirs& dirs, const fs::path& config) {
  FileRead file = read_settings_file(config);
  if (file.state == FileState::Missing) return {};
  if (file.state == FileState::Text && parse_app_config(file.text, default_config(dirs))) return {};
  return move_aside_unreadable(config);
}

Result<void> store_settings(const UserDirs& dirs, const fs::path& path, const AppConfig& record) {
  auto text = write_app_config(record);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto kept = keep_unreadable(dirs, path); !kept) return kept;
  return write_private_file(path, *text);
}

}  // namespace

Result<void> move_aside_unreadable(const fs::path& link_or_file) {
  // The file a link names goes aside, not the link: the link then still
  // names the file that is written next.
  QUARVELL_TRY(const fs::path path, final_target(link_or_file));
  return move_aside_entry(path);
}

Result<fs::path> final_target(fs::path path) {
  // As many hops as the kernel allows before it reports a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link{};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    // We follow the chain ourselves, so the kernel's guard against links
    // planted in shared folders does not apply: a link of another user
    // could steer the write onto any file of ours.
    if (link.st_uid != ::getuid()) return std::unexpected(file_error(EACCES));
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(file_error(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(file_error(ELOOP));
}

Result<void> write_private_file(const fs::path& link_or_file, std::string_view contents) {
  // Renaming over a link would turn it into a plain copy and leave the file
  // it names (often in a dotfiles folder) silently stale: the new text goes
  // to that file, the temporary beside it so that the rename stays atomic.
  QUARVELL_TRY(const fs::path path, final_target(link_or_file));
  // Mode 0600 from creation and whatever the umask, so the text is never
  // readable by others.
  return replace_file(path, contents, ReplaceOptions{.mode = S_IRUSR | S_IWUSR, .exact = true});
}

Result<void> create_private_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty() && !path_exists(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(file_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(ENOTDIR));
  return check_private_folder(dir);
}

Result<void> check_private_folder(const fs::path& dir) {
  struct stat link{};
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(file_error(errno));
  }
  struct stat st = link;
  if (S_ISLNK(link.st_mode) && ::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && link.st_uid == ::getuid()) return {};  // our link, to nothing yet
    return std::unexpected(file_error(errno));
  }
  if (link.st_uid != ::getuid() || st.st_uid != ::getuid())
    return std::unexpected(file_error_text(dir.string() + " belongs to another user"));
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(file_error(errno));
  return {};
}

void remove_stale_temporaries(const fs::path& dir) { remove_leftovers(dir, temporary_owner); }

Result<fs::path> config_dir_or_error(const UserDirs& dirs) {
  auto dir = config_dir(dirs);
  if (!dir) return std::unexpected(config_error(std::string(kNoConfigDir)));
  return *dir;
}

std::optional<fs::path> config_path(const UserDirs& dirs) {
  auto dir = config_dir(dirs);
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

namespace {

// A user name as it stands in the name of an account's files, one to one:
// "%", "/", NUL and "_" escaped, so that users "a/b" and "a_b" name two
// files, and the last "_" of "{slug}_{user}" is where the slug (which has
// "_" of its own: "10.0.0.5_8443") ends. A name without those bytes, most
// of them, stays as it was.
std::string user_name_part(std::string_view username) { return percent_escaped(username, "_"); }

// The names the files had while two accounts could share one (the user's
// "/" made "_", nothing escaped): a file an earlier version wrote there is
// found and carried to its account's own name.
fs::path shared_scoped_name(const fs::path& dir, std::string_view server_url, std::string_view username) {
  return dir / ("config_" + file_name_part(server_slug(server_url) + "_" + std::string(username)) + ".toml");
}
fs::path shared_legacy_name(const fs::path& dir, std::string_view username) {
  return dir / ("config_" + file_name_part(username) + ".toml");
}

}  // namespace

std::optional<fs::path> scoped_config_path(const UserDirs& dirs, std::string_view server_url,
                                           std::string_view username) {
  auto dir = config_dir(dirs);
  if (!dir) return std::nullopt;
  // The server and the user make one part, bounded as one.
  return *dir / ("config_" + file_name_part(server_slug(server_url) + "_" + user_name_part(username)) + ".toml");
}

std::optional<fs::path> legacy_scoped_config_path(const UserDirs& dirs, std::string_view username) {
  auto dir = config_dir(dirs);
  if (!dir) return std::nullopt;
  // Its part has no "_", which every server-scoped part has.
  return *dir / ("config_" + file_name_part(user_name_part(username)) + ".toml");
}

std::optional<fs::path> trusted_servers_path(const UserDirs& dirs) {
  auto dir = config_dir(dirs);
  if (!dir) return std::nullopt;
  return *dir / "trusted_servers.toml";
}


namespace {

// An entry stands at `path` (a link counts, whatever it names).
bool entry_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The account a settings file was written for: its own `default_server_url`
// and `default_username`, which a save writes into the account's file;
// none when it does not read as settings or names no user.
struct Writer {
  std::string server_url;
  std::string username;
  [[nodiscard]] std::string key() const { return account_key(server_url, username); }
};
std::optional<Writer> written_for(const UserDirs& dirs, const fs::path& path) {
  FileRead file = read_settings_file(path);
  if (file.state != FileState::Text) return std::nullopt;
  auto parsed = parse_app_config(file.text, default_config(dirs));
  if (!parsed || parsed->default_username.empty()) return std::nullopt;
  return Writer{parsed->default_server_url, parsed->default_username};
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives the file at `from` the name `to` too, in one step that never
// replaces what stands at `to` (a hard link; a symbolic link stays one),
// then takes the name `from` away, unless a file was written there since
// (another process's save), which stays. Fails (errno) when `to` cannot be
// given: taken already (EEXIST), or links refused; `from` then stays.
bool carry_file(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // The name is taken away in one step, and what was taken looked at.
  note_run_place(from.parent_path());
  const fs::path taken = temporary_beside(from);
  if (::rename(from.c_str(), taken.c_str()) != 0) return true;
  struct stat was{};
  struct stat now{};
  if (::lstat(taken.c_str(), &was) == 0 && ::lstat(to.c_str(), &now) == 0 && same_entry(was, now)) {
    ::unlink(taken.c_str());
    return true;
  }
  // Written since the link: it goes back, unless a newer one stands there.
  if (::link(taken.c_str(), from.c_str()) == 0 || errno == EEXIST) ::unlink(taken.c_str());
  return true;
}

// An account's settings file, settled under its own name before it is read
// or written. Until names were one to one, accounts such as "a/b" and "a_b"
// shared one file, which holds the settings of the account that saved last
// (a save writes the account's server and user into it): that account's
// file is carried to its own name, once, and the other starts from the
// defaults, since its own settings were overwritten before and a copy would
// show it the other's workspaces and tabs. The file to read: the account's
// own; its own under the shared name when it could not be carried; none.
std::optional<fs::path> settled_account_file(const UserDirs& dirs, std::string_view server_url,
                                             std::string_view username) {
  const auto dir = config_dir(dirs);
  if (!dir || server_url.empty() || username.empty()) return std::nullopt;
  const fs::path own = *scoped_config_path(dirs, server_url, username);
  const fs::path shared = shared_scoped_name(*dir, server_url, username);
  const std::string key = account_key(server_url, username);
  if (entry_exists(own)) {
    const auto writer = written_for(dirs, own);
    // Another account's, standing here because its shared name is this one.
    if (!writer || writer->key() == key || shared_scoped_name(*dir, writer->server_url, writer->username) != own)
      return own;
    const fs::path theirs = *scoped_config_path(dirs, writer->server_url, writer->username);
    if (!carry_file(own, theirs)) {
      // That account has its own file already: this one is an older copy
      // of it, kept aside. Links refused: it stays, unread by this account,
      // until this account's save replaces it (as every save did before).
      if (errno != EEXIST || !move_aside_entry(own, "superseded")) return std::nullopt;
    }
  }
  if (shared == own || !entry_exists(shared)) return std::nullopt;
  const auto writer = written_for(dirs, shared);
  if (!writer || writer->key() != key) return std::nullopt;
  if (carry_file(shared, own) || errno == EEXIST) return own;
  return shared;
}

// The older per-user file of `username`: its own, or the one its name
// shared with others when that one was written for this user.
std::optional<fs::path> legacy_account_file(const UserDirs& dirs, std::string_view username) {
  const auto dir = config_dir(dirs);
  if (!dir) return std::nullopt;
  const fs::path own = *legacy_scoped_config_path(dirs, username);
  if (entry_exists(own)) return own;
  const fs::path shared = shared_legacy_name(*dir, username);
  if (shared == own || !entry_exists(shared)) return std::nullopt;
  const auto writer = written_for(dirs, shared);
  if (!writer || writer->username != username) return std::nullopt;
  return shared;
}

}  // namespace

std::string default_theme() { return "dark"; }

AppConfig default_config(const UserDirs& dirs) {
  AppConfig config;
  config.theme = default_theme();
  config.default_repos_path = default_repos_folder(dirs);
  return config;
}


Result<AppConfig> load_config(const UserDirs& dirs) {
  auto dir = config_dir_or_error(dirs);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto global = load_global(dirs, *dir);
  if (!global) return global;
  if (global->default_username.empty()) return global;

  std::optional<fs::path> chosen = settled_account_file(dirs, global->default_server_url, global->default_username);
  if (chosen && !path_exists(*chosen)) chosen.reset();
  if (!chosen) chosen = legacy_account_file(dirs, global->default_username);
  if (chosen) {
    if (auto account = load_account_file(dirs, *chosen)) overlay(*global, std::move(*account));
  }
  return global;
}

Result<AppConfig> load_scoped_config(const UserDirs& dirs, std::string_view server_url, std::string_view username) {
  auto dir = config_dir_or_error(dirs);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto config = load_global(dirs, *dir);
  if (!config) return config;
  config->default_username = std::string(username);
  if (!server_url.empty()) config->default_server_url = std::string(server_url);

  std::optional<fs::path> chosen = settled_account_file(dirs, server_url, username);
  if (chosen && !path_exists(*chosen)) chosen.reset();
  const bool server_scoped = chosen.has_value();
  if (!chosen) chosen = legacy_account_file(dirs, username);
  if (chosen) {
    if (auto account = load_account_file(dirs, *chosen)) overlay(*config, std::move(*account));
  }

  // Settings from the per-user or the global file may list workspaces of
  // other servers; keep only this server's.
  if (!server_url.empty() && !server_scoped) {
    const std::string slug = server_slug(server_url);
    std::erase_if(config->recent_repositories,
                  [&](const Repository& repo) { return server_slug(repo.server_url) != slug; });
    auto kept = [&](const std::string& id) {
      return std::any_of(config->recent_repositories.begin(), config->recent_repositories.end(),
                         [&](const Repository& repo) { return repo.workspace_id == id; });
    };
    std::erase_if(config->open_tab_ids, [&](const std::string& id) { return !kept(id); });
    if (config->active_tab_id && !kept(*config->active_tab_id)) config->active_tab_id.reset();
  }
  return config;
}

Result<AppConfig> config_for_account(const UserDirs& dirs, const AppConfig& config, std::string_view server_url,
                                     std::string_view username) {
  auto scoped = load_scoped_config(dirs, server_url, username);
  if (!scoped) return scoped;
  AppConfig out = config;
  out.default_server_url = std::string(server_url);
  out.default_username = std::string(username);
  overlay(out, std::move(*scoped));
  return out;
}

Result<void> save_config(const UserDirs& dirs, const AppConfig& config) {
  auto dir = config_dir_or_error(dirs);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = create_private_folders(*dir); !made) return made;

  // Without an account there is no account file: every key goes to
  // config.toml, so settings saved before the first sign-in are kept (and
  // carried into the account's settings when it signs in).
  if (config.default_username.empty()) return store_settings(dirs, *dir / "config.toml", config);

  AppConfig global = default_config(dirs);
  global.default_server_url = config.default_server_url;
  global.default_username = config.default_username;
  global.auth_token = config.auth_token;
  global.auth_username = config.auth_username;
  global.pinned_fingerprints = config.pinned_fingerprints;
  global.accounts = config.accounts;
  global.global_open_tabs = config.global_open_tabs;
  global.global_active_tab = config.global_active_tab;
  global.active_account = config.active_account;
  if (auto stored = store_settings(dirs, *dir / "config.toml", global); !stored) return stored;

  fs::path account_path;
  if (!config.default_server_url.empty()) {
    // A file another account saved under the name it shared with this one
    // goes to that account's own name before this one is written.
    (void)settled_account_file(dirs, config.default_server_url, config.default_username);
    account_path = *scoped_config_path(dirs, config.default_server_url, config.default_username);
  } else {
    account_path = *legacy_scoped_config_path(dirs, config.default_username);
  }
  return store_settings(dirs, account_path, config);
}

}  // namespace quarvell::state
