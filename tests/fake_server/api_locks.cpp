// Lock release and the repository's lock list.
#include <string_view>
#include <unordered_set>

#include "fake_server/api_common.h"

namespace quarvell::fake_server::detail {
namespace {

// Works from the body's path list and the caller's own id, so another user's lock on a named path
// stays in place.
Response release(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto paths = paths_body(call.request);
  if (!paths) return bad_request("Expected {\"paths\": [...]}");
  const std::int64_t me = call.user->id;
  // The set holds views into the strings of `paths`, which must therefore outlive it; a path sent
  // twice becomes one entry.
  const std::unordered_set<std::string_view> named(paths->begin(), paths->end());
  // Paths without a lock of the caller are not an error: releasing is idempotent.
  const std::size_t released =
      std::erase_if(repo->locks, [&](const Lock& lock) { return lock.user_id == me && named.contains(lock.path); });
  // The count is of locks erased, not of paths sent: three paths of which the caller holds one
  // give 1.
  Json data;
  data["released"] = released;
  return Response::envelope(data.dump());
}

Response status(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  // Pruning comes before the loop, so the answer lists only the locks it leaves.
  call.world.prune_locks_locked(*repo);
  Json list = Json::array();
  for (const Lock& lock : repo->locks) {
    const auto holder = call.world.users.find(lock.user_id);
    Json entry;
    entry["id"] = lock.id;
    entry["file_id"] = lock.file_id;
    entry["file_path"] = lock.path;
    entry["user_id"] = lock.user_id;
    // A lock whose user id is not among the users is still listed, under the name "unknown".
    entry["username"] = holder == call.world.users.end() ? "unknown" : holder->second.spec.username;
    entry["acquired_at"] = lock.acquired_at;
    entry["expires_at"] = lock.expires_at;
    list.push_back(std::move(entry));
  }
  return Response::envelope(list.dump());
}

}  // namespace

void add_lock_routes(Router& router) {
  router.add({"POST", "/api/locks/{repo}/release", Auth::Bearer, release});
  router.add({"GET", "/api/locks/{repo}/status", Auth::Bearer, status});
}

}  // namespace quarvell::fake_server::detail
