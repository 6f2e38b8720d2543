#include "files/owned_checkouts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

#include "api/operations.h"
#include "files/state_file.h"
#include "core/text.h"

namespace quarvell::files {

bool same_user_name(std::string_view a, std::string_view b) {
  return iequals_ascii(a, b);
}

std::vector<std::string> filter_owned_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                                const std::vector<std::string>& requested,
                                                std::uint64_t failed_locks,
                                                const std::optional<std::string>& username) {
  if (failed_locks == 0) return requested;
  auto states = api::get_server_file_status(client, repository_id, requested);
  if (!states) {
    files_log().warn("filter_owned_checkouts: failed to fetch lock owners ({}), tracking all {} requested path(s)",
                     log_escape(error_message(states.error())), requested.size());
    return requested;
  }
  std::unordered_set<std::string> mine;
  if (username) {
    for (const auto& state : *states) {
      if (state.locked_by && same_user_name(*state.locked_by, *username)) mine.insert(state.path);
    }
  }
  std::vector<std::string> held;
  for (const std::string& path : requested) {
    if (mine.contains(path)) held.push_back(path);
  }
  return held;
}

}  // namespace quarvell::files
