/*
 * Logs a failed step as one warning; only the error text is escaped, `step` and `why` go in as
 * given.
 */
#include "core/ignored.h"

#include <spdlog/spdlog.h>

#include "core/text.h"

namespace quarvell {

void log_ignored(spdlog::logger& log, const Result<void>& outcome, std::string_view step, std::string_view why) {
  if (outcome) return;
  log.warn("{} failed: {}; {}", step, log_escape(error_message(outcome.error())), why);
}

}  // namespace quarvell
