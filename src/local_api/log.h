// The logger of the local API service (target "quarvell::local_api").
#pragma once

#include "core/log.h"

namespace quarvell::local_api {

inline constexpr std::string_view kLogTarget = "quarvell::local_api";

inline spdlog::logger& log() { return target_logger(kLogTarget); }

}  // namespace quarvell::local_api
