#include "files/owned_checkouts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "api/operations.h"
#include "core/ignored.h"
#include "core/try.h"
#include "files/state_file.h"
#include "core/text.h"

namespace quarvell::files {

bool same_user_name(std::string_view a, std::string_view b) {
  return iequals_ascii(a, b);
}

bool locked_by_user(const records::FileEntry& state, const std::optional<std::string>& username) {
  return state.locked_by && username && same_user_name(*state.locked_by, *username);
}

Result<std::vector<records::FileEntry>> server_file_states(const api::ApiClient& client,
                                                          std::string_view repository_id,
                                                          const std::vector<std::string>& paths) {
  std::vector<records::FileEntry> all;
  for (std::size_t from = 0; from < paths.size(); from += kFileStatesPerRequest) {
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kFileStatesPerRequest, paths.size() - from)));
    auto states = api::get_server_file_status(client, repository_id, batch);
    if (!states) return std::unexpected(std::move(states.error()));
    std::move(states->begin(), states->end(), std::back_inserter(all));
  }
  return all;
}

Result<std::vector<std::string>> checked_out_elsewhere(const api::ApiClient& client, std::string_view repository_id,
                                                      const std::vector<std::string>& paths,
                                                      const FolderCheckouts& checked_out_here,
                                                      const std::optional<std::string>& username) {
  std::vector<std::string> unlisted;
  for (const std::string& path : paths)
    if (!checked_out_here.names(path)) unlisted.push_back(path);
  auto states = server_file_states(client, repository_id, unlisted);
  if (!states) return std::unexpected(std::move(states.error()));
  std::unordered_set<std::string> mine;
  for (const records::FileEntry& state : *states)
    if (checked_out_here.held_elsewhere(state.path, locked_by_user(state, username))) mine.insert(state.path);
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

Result<TakenCheckouts> take_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                      const std::filesystem::path& root, std::string_view workspace_id,
                                      const std::vector<std::string>& paths,
                                      const std::optional<std::string>& username, const OwnedFilter& owned) {
  if (!root.empty()) QUARVELL_TRY_VOID(update_asked_checkouts(root, workspace_id, paths, {}));
  auto counts = api::acquire_locks(client, repository_id, paths);
  // Failed: whether the server took the locks is not known, and they stay
  // asked for the next command to settle.
  if (!counts) return std::unexpected(std::move(counts.error()));
  TakenCheckouts taken{counts->acquired, counts->failed, {}};
  taken.held = owned ? owned(client, repository_id, paths, counts->failed, username)
                     : filter_owned_checkouts(client, repository_id, paths, counts->failed, username);
  if (root.empty()) return taken;
  QUARVELL_TRY_VOID(save_checkouts(root, workspace_id, taken.held, {}));
  log_ignored(files_log(), update_asked_checkouts(root, workspace_id, {}, paths), "forgetting the asked check-outs",
              "the next command asks the server about them again");
  return taken;
}

Result<FolderCheckouts> settled_checkouts(const api::ApiClient& client, std::string_view repository_id,
                                          const std::filesystem::path& root, std::string_view workspace_id,
                                          const std::optional<std::string>& username) {
  if (root.empty()) return {};
  const PathSet asked = load_asked_checkouts(root, workspace_id);
  if (!asked.empty()) {
    const std::vector<std::string> paths(asked.begin(), asked.end());
    auto states = server_file_states(client, repository_id, paths);
    if (!states) return std::unexpected(std::move(states.error()));
    std::vector<std::string> held;
    for (const records::FileEntry& state : *states)
      if (locked_by_user(state, username)) held.push_back(state.path);
    const std::unordered_set<std::string> mine(held.begin(), held.end());
    std::vector<std::string> gone;
    for (const std::string& path : paths)
      if (!mine.contains(path)) gone.push_back(path);
    files_log().info("{} of {} path(s) whose lock an earlier command asked about are held: the list follows",
                     held.size(), paths.size());
    if (auto saved = save_checkouts(root, workspace_id, held, gone); saved)
      log_ignored(files_log(), update_asked_checkouts(root, workspace_id, {}, paths),
                  "forgetting the asked check-outs", "the next command asks the server about them again");
  }
  return FolderCheckouts::load(root, workspace_id);
}

}  // namespace quarvell::files
