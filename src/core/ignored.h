// A step whose failure the caller goes on without (a settings save that the
// next save repeats, a scrub that the next start repeats) is still never
// dropped in silence: its failure is logged with the reason it may be let go.
//
//   log_ignored(logs::commands(), state::save_config(dirs, config),
//               "saving the settings", "the change holds for this session");
#pragma once

#include <string_view>

#include "core/error.h"

namespace spdlog {
class logger;
}

namespace quarvell {

// Nothing when `outcome` holds a value; otherwise one warning on `log`:
// "{step} failed: {error}; {why}", the error escaped for the log.
void log_ignored(spdlog::logger& log, const Result<void>& outcome, std::string_view step, std::string_view why);

}  // namespace quarvell
