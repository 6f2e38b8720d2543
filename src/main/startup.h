// The start-up steps before the shell exists: the logger, the settings with
// their one-time migration, and the certificate pins merged from the pin file
// and the settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "state/dirs.h"
#include "state/settings_format.h"

namespace quarvell::app {

// The environment variable that sets the log levels: comma-separated
// directives, each a level ("debug") or a module and its level
// ("quarvell::api=trace"). Levels: trace, debug, info, warn, error, off.
inline constexpr std::string_view kLogFilterVariable = "QUARVELL_LOG";

struct LogFilter {
  std::string default_level = "info";
  LogDirectives modules;              // target, level
  std::vector<std::string> problems;  // reported, then ignored
};

// `value` none: the variable is unset.
LogFilter parse_log_filter(std::optional<std::string_view> value);

// Whether log lines are coloured, given NO_COLOR's value (null when unset):
// only a non-empty value turns colour off.
bool log_colour_wanted(const char* no_color);

// Installs the process's logger on standard error, at the default level,
// and hands the module directives to the targets' loggers. Colour unless
// NO_COLOR is set to a non-empty value. Reports the filter's problems there.
// Fails only when a logger is already installed.
Result<void> install_logger();

// Gives every recent workspace without an id a new lower-case version-4 UUID
// (and, when its workspace name is empty too, its name). True when anything
// changed.
bool migrate_recent_workspaces(state::AppConfig& config);


// Where this run, and the runs before it, are recorded (core/leftovers.h):
// the settings folder's "runs", made private; then every place of an ended
// run that holds nothing of it leaves that run's record. Before any file
// is written; without a settings folder nothing is recorded.
void start_run_records(const state::UserDirs& dirs);

// The loaded and migrated settings (the defaults when they cannot be
// loaded); saved once, and only when the migration changed something.
state::AppConfig load_settings_at_start(const state::UserDirs& dirs);

// The pins of `trusted_servers.toml` merged with the settings' pins (the
// file's fingerprint wins for a host both hold), written back to the file at
// every start. A file that does not parse is kept as
// "trusted_servers.toml.unreadable-<UTC stamp>" before the merged table
// replaces it; a file that exists but cannot be read (no permission, a
// folder at that path) is neither read nor rewritten, so its pins are not
// lost. Every failure here is silent: the pins in memory stay.
state::PinTable merge_trusted_servers(const state::UserDirs& dirs, const state::PinTable& settings_pins);

}  // namespace quarvell::app
