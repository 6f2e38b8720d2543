// The settings screen's commands: `get_settings` replies seven of the
// settings, `save_settings` changes any of them and saves the files at once.
//
//   auto reply = get_settings(*handle);   // {"default_server_url":...,"parallel_uploads":16}
//   auto update = read_settings_argument(args["settings"]);
//   if (update) auto saved = save_settings(*handle, *update);   // "null" or an AppError
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "records/json_value.h"
#include "records/record.h"
#include "state/app_state.h"

namespace quarvell::commands {

inline constexpr std::uint32_t kMinParallelUploads = 1;
inline constexpr std::uint32_t kMaxParallelUploads = 32;

// The `settings` argument: every key may be absent or null, and both leave
// the setting as it is.
struct SettingsUpdate {
  std::optional<std::string> default_server_url;
  std::optional<std::string> default_username;
  std::optional<std::string> theme;
  std::optional<bool> show_hidden_files;
  std::optional<std::uint32_t> auto_sync_interval;
  std::optional<std::string> default_repos_path;
  std::optional<std::uint32_t> parallel_uploads;
  bool operator==(const SettingsUpdate&) const = default;
};

records::ReadResult<SettingsUpdate> read_settings_argument(const records::JsonValue& settings);

// The reply text, keys in this order: default_server_url, default_username,
// theme, show_hidden_files, auto_sync_interval, default_repos_path (bytes
// that are not UTF-8 shown as U+FFFD), parallel_uploads. Takes the read lock.
Result<std::string> get_settings(state::SharedAppState& state);

// Applies the update under the write lock and saves while still holding it;
// `parallel_uploads` is clamped to 1..32. The change stays in memory when
// the save fails. Replies "null".
// Refused whole, nothing changed (ConfigError): a default server address no
// sign-in takes (port 0, above 65535 or not digits, no host), and, while a
// session runs, another default server or user (they are the signed-in
// account's; another account is added or chosen in Accounts). Signed out,
// another default account brings its own per-account settings
// (`config_for_account`) under the values this update sets.
Result<std::string> save_settings(state::SharedAppState& state, const SettingsUpdate& settings);

using quarvell::utf8_lossy;

}  // namespace quarvell::commands

namespace quarvell::records {
template <>
struct RecordDef<commands::SettingsUpdate> {
  static constexpr std::string_view name = "SettingsUpdate";
  static auto fields() {
    using T = commands::SettingsUpdate;
    return std::tuple{field("default_server_url", &T::default_server_url),
                      field("default_username", &T::default_username),
                      field("theme", &T::theme),
                      field("show_hidden_files", &T::show_hidden_files),
                      field("auto_sync_interval", &T::auto_sync_interval),
                      field("default_repos_path", &T::default_repos_path),
                      field("parallel_uploads", &T::parallel_uploads)};
  }
};
}  // namespace quarvell::records
