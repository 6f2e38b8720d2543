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

bool locked_by_user(const records::FileEntry& state, const std::optional<std::string>& username) {
  return state.locked_by && username && same_user_name(*state.locked_by, *username);
}

Result<std::vector<std::string>> checked_out_elsewhere(const api::ApiClient& client, std::string_view repository_id,
                                                      const std::vector<std::string>& paths,
                                                      const FolderCheckouts& checked_out_here,
                                                      const std::optional<std::string>& username) {
  std::vector<std::string> unlisted;
  for (const std::string& path : paths)
    if (!checked_out_here.names(path)) unlisted.push_back(path);
  std::unordered_set<std::string> mine;
  for (std::size_t from = 0; from < unlisted.size(); from += kFileStatesPerRequest) {
    const auto first = unlisted.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kFileStatesPerRequest, unlisted.size() - from)));
    auto states = api::get_server_file_status(client, repository_id, batch);
    if (!states) return std::unexpected(std::move(states.error()));
    for (const records::FileEntry& state : *states)
      if (checked_out_here.held_elsewhere(state.path, locked_by_user(state, username))) mine.insert(state.path);
  }
  std::vector<std::string> elsewhere;
  for (const std::string& path : unlisted)
    if (mine.contains(path)) elsewhere.push_back(path);
  return elsewhere;
}

AppError checked_out_elsewhere_error(std::string_view path) {
  return lock_error(clipped_for_message(path) +
                    " is checked out by you in another workspace; check it in or revert it there first");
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
  for (const auto& state : *states)
    if (locked_by_user(state, username)) mine.insert(state.path);
  std::vector<std::string> held;
  for (const std::string& path : requested) {
    if (mine.contains(path)) held.push_back(path);
  }
  return held;
}

}  // namespace quarvell::files
