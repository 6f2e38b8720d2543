// Which of the paths a check-out asked for the user now really holds.
//
//   auto held = filter_owned_checkouts(client, repo_id, requested, counts.failed, username);
//
// With no failed lock, all of them, without asking the server. Otherwise
// the server's file states decide: the paths whose lock holder is the user
// (letters A to Z compared without case, everything else exactly); when
// those states cannot be fetched, all of them again (logged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"

namespace quarvell::files {

std::vector<std::string> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                const std::vector<std::string>& requested,
                                                std::uint64_t failed_locks,
                                                const std::optional<std::string>& username);

// Equal when only the case of the letters A to Z differs.
bool same_user_name(std::string_view a, std::string_view b);

}  // namespace quarvell::files
