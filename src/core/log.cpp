/*
 * Gives each target name its own spdlog logger, kept in one process-wide registry, and passes what
 * they write on to the sinks of the default logger. The functions in `logs` go through
 * target_logger, which finds or makes the entry under the registry's mutex and sets its level
 * before handing out a reference. set_log_directives takes the same mutex and works out the stored
 * levels again, so directives may come before or after a target's first use.
 */
#include "core/log.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

namespace quarvell {

namespace {

// Hands every line to the default logger's sinks of the moment, so a target
// logger never holds on to sinks that were replaced since it was made.
class DefaultLoggerSinks final : public spdlog::sinks::sink {
 public:
  // Calling a sink directly skips the level check that a logger makes for its sinks, so it is made
  // here; without it a sink set to errors only would receive debug lines too.
  void log(const spdlog::details::log_msg& msg) override {
    for (const spdlog::sink_ptr& out : spdlog::default_logger_raw()->sinks()) {
      if (out->should_log(msg.level)) out->log(msg);
    }
  }
  void flush() override {
    for (const spdlog::sink_ptr& out : spdlog::default_logger_raw()->sinks()) out->flush();
  }
  // The default logger's sinks keep their own format.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The directive's level is stored beside the logger, as the logger's own level is overwritten at
// each target_logger call and could not tell "no directive" from a level taken over from the
// default logger.
struct TargetLogger {
  std::shared_ptr<spdlog::logger> logger;
  std::optional<spdlog::level::level_enum> level;  // none: the default logger's
};

struct Targets {
  std::mutex mutex;
  LogDirectives directives;
  std::map<std::string, TargetLogger, std::less<>> loggers;
  spdlog::sink_ptr sink = std::make_shared<DefaultLoggerSinks>();
};

Targets& targets() {
  static Targets* all = new Targets();  // never destroyed: lines may be written during exit
  return *all;
}

// A name spdlog does not know becomes level::off, which silences the target.
std::optional<spdlog::level::level_enum> level_of(const LogDirectives& directives, std::string_view target) {
  const std::optional<std::string> name = directive_level(directives, target);
  if (!name) return std::nullopt;
  return spdlog::level::from_str(*name);
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<std::string> directive_level(const LogDirectives& directives, std::string_view target) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& directive : directives) {
    if (!covers(directive.first, target)) continue;
    // Two covering directives of equal length are prefixes of the same target and so the same
    // text; `>=` lets the later one win.
    if (best == nullptr || directive.first.size() >= best->first.size()) best = &directive;
  }
  if (best == nullptr) return std::nullopt;
  return best->second;
}

void set_log_directives(LogDirectives directives) {
  Targets& all = targets();
  std::lock_guard lock(all.mutex);
  all.directives = std::move(directives);
  for (auto& [target, entry] : all.loggers) entry.level = level_of(all.directives, target);
}

spdlog::logger& target_logger(std::string_view target) {
  Targets& all = targets();
  std::lock_guard lock(all.mutex);
  auto it = all.loggers.find(target);
  if (it == all.loggers.end()) {
    TargetLogger entry{std::make_shared<spdlog::logger>(std::string(target), all.sink),
                       level_of(all.directives, target)};
    it = all.loggers.emplace(std::string(target), std::move(entry)).first;
  }
  spdlog::logger& logger = *it->second.logger;
  logger.set_level(it->second.level.value_or(spdlog::default_logger_raw()->level()));
  return logger;
}

namespace logs {
spdlog::logger& api() { return target_logger(kApi); }
spdlog::logger& commands() { return target_logger(kCommands); }
spdlog::logger& main() { return target_logger(kMain); }
spdlog::logger& platform() { return target_logger(kPlatform); }
}  // namespace logs

}  // namespace quarvell
