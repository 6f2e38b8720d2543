// The logger of each part of the program, named after its target
// ("quarvell::api", "quarvell::commands", ...), so that a log directive can
// set the level of one part. Only a forward declaration of the logger here:
// the files that log include spdlog themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace quarvell {

// Target and level name ("quarvell::api", "debug"), in the order given.
using LogDirectives = std::vector<std::pair<std::string, std::string>>;

// The level of the directive that covers `target`: a directive covers its
// own target and every target below it ("quarvell" covers "quarvell::api",
// not "quarvellx"); the longest one wins, and of two for the same target
// the later one. None when no directive covers it.
std::optional<std::string> directive_level(const LogDirectives& directives, std::string_view target);

// Replaces the directives; the loggers handed out already take them too.
void set_log_directives(LogDirectives directives);

// The logger of `target`, kept for the life of the process. Its lines go to
// the sinks of whatever the default logger is when they are written (a
// test's capture included), at the level of its directive, or else at the
// default logger's level as it is at this call: ask for it at each line
// rather than holding on to it.
spdlog::logger& target_logger(std::string_view target);

// The logger of each part, named after its folder under src/.
namespace logs {
inline constexpr std::string_view kApi = "quarvell::api";
inline constexpr std::string_view kCommands = "quarvell::commands";
inline constexpr std::string_view kMain = "quarvell::main";
inline constexpr std::string_view kPlatform = "quarvell::platform";

spdlog::logger& api();
spdlog::logger& commands();
spdlog::logger& main();
spdlog::logger& platform();
}  // namespace logs

}  // namespace quarvell
