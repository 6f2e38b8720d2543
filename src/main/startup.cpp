/*
 * Prepares logging, run records, settings and pinned servers for the start of the program. The log
 * variable is parsed into a default level and module levels, which install_logger applies to one
 * process-wide logger. Settings are loaded after stale temporaries are removed, and saved again
 * only if the workspace migration changed an entry. A bad log directive becomes a message,
 * settings that fail to load become defaults, and without a config folder the run records are
 * skipped.
 */
#include "main/startup.h"

#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "api/pin_store.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/text.h"
#include "state/settings_files.h"

namespace quarvell::app {

namespace {

// Matched exactly, so `INFO` is refused. spdlog's from_str turns an unknown name into off, so an
// unchecked word could silence the log.
constexpr std::array<std::string_view, 7> kLevels = {"trace", "debug", "info", "warn", "error", "critical", "off"};

bool is_level(std::string_view text) {
  for (std::string_view level : kLevels) {
    if (text == level) return true;
  }
  return false;
}

bool module_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

}  // namespace

// For `warn, api=debug,=info` the default level becomes warn, api gets debug, and `=info` is
// reported because its module name is empty. The last bare level wins; empty pieces, as after a
// trailing comma, are skipped silently.
LogFilter parse_log_filter(std::optional<std::string_view> value) {
  LogFilter filter;
  if (!value) return filter;
  if (!is_valid_utf8(*value)) {
    filter.problems.push_back(std::string(kLogFilterVariable) + " is not valid text; ignored");
    return filter;
  }
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string directive = trim(rest.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      if (eq == std::string::npos) {
        if (is_level(directive)) {
          filter.default_level = directive;
        } else {
          filter.problems.push_back("ignoring invalid log directive `" + directive + "`");
        }
      } else {
        // Splits at the first `=`, so `a=b=info` yields the level `b=info` and is refused.
        const std::string module = trim(std::string_view(directive).substr(0, eq));
        const std::string level = trim(std::string_view(directive).substr(eq + 1));
        if (module_name(module) && is_level(level)) {
          filter.modules.emplace_back(module, level);
        } else {
          filter.problems.push_back("ignoring invalid log directive `" + directive + "`");
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

// An empty NO_COLOR counts as unset; any other value, even `0`, turns colour off.
bool log_colour_wanted(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

Result<void> install_logger() {
  static bool installed = false;
  if (installed) return std::unexpected(internal_error("a logger is already installed"));
  installed = true;
  // getenv needs a terminated C string, which a string_view does not promise, hence the temporary
  // string.
  const char* raw = std::getenv(std::string(kLogFilterVariable).c_str());
  const LogFilter filter = parse_log_filter(raw != nullptr ? std::optional<std::string_view>(raw) : std::nullopt);
  // Goes straight to stderr because the logger does not exist yet.
  for (const std::string& problem : filter.problems) std::fprintf(stderr, "%s\n", problem.c_str());
  const auto mode =
      log_colour_wanted(std::getenv("NO_COLOR")) ? spdlog::color_mode::automatic : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("quarvell", sink);
  logger->set_level(spdlog::level::from_str(filter.default_level));
  spdlog::set_default_logger(logger);
  set_log_directives(filter.modules);
  return {};
}

// Entries that have an id are left alone, so a second pass changes nothing and returns false. An
// existing workspace name is kept.
bool migrate_recent_workspaces(state::AppConfig& config) {
  bool changed = false;
  for (state::Repository& entry : config.recent_repositories) {
    if (!entry.workspace_id.empty()) continue;
    entry.workspace_id = new_uuid_v4();
    if (entry.workspace_name.empty()) entry.workspace_name = entry.name;
    changed = true;
  }
  return changed;
}

void start_run_records(const state::UserDirs& dirs) {
  const auto dir = state::config_dir(dirs);
  // The folder must exist before runs are recorded inside it; on failure the start goes on without
  // records.
  if (!dir || !state::create_private_folders(*dir)) return;
  record_runs_in(*dir / "runs");
  release_ended_runs();
}

state::AppConfig load_settings_at_start(const state::UserDirs& dirs) {
  // What a write cut short by a kill left behind; one may hold a token.
  if (const auto dir = state::config_dir(dirs)) state::remove_stale_temporaries(*dir);
  Result<state::AppConfig> loaded = state::load_config(dirs);
  // The defaults are returned without saving, so a settings file that failed to load is not
  // overwritten here.
  if (!loaded) return state::default_config(dirs);
  state::AppConfig config = std::move(*loaded);
  if (migrate_recent_workspaces(config)) {
    // A failed save leaves the migrated values in memory; the next change saves them.
    [[maybe_unused]] const Result<void> saved = state::save_config(dirs, config);
  }
  return config;
}

state::PinTable merge_trusted_servers(const state::UserDirs& dirs, const state::PinTable& settings_pins) {
  return api::load_trusted_servers(state::trusted_servers_path(dirs), settings_pins);
}

}  // namespace quarvell::app
