// Repository list and administration.
#include "fake_server/api_common.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

// One record serves both readers: the plain list reads id, name,
// description and created_at and skips the rest.
Json repository_json(const Repository& repo) {
  Json info;
  info["id"] = repo.id;
  info["name"] = repo.name;
  // A repository without a description gets an explicit null, so the key is present in each
  // record.
  info["description"] = repo.description ? Json(*repo.description) : Json(nullptr);
  info["storage_path"] = "/srv/storage/" + std::to_string(repo.id);
  info["is_active"] = repo.is_active;
  info["created_at"] = repo.created_at;
  info["updated_at"] = repo.updated_at;
  return info;
}

// Gate for create and update, which a project_admin passes as well. Removing and restoring go
// through is_admin instead.
bool may_manage(const User& user) {
  return user.spec.role == "admin" || user.spec.role == "project_admin";
}

Response list(Call& call) {
  const auto inactive = call.request.query.find("include_inactive");
  // Only the exact text "true" brings in the inactive repositories; "1", "True" or a missing value
  // leave them out.
  const bool include_inactive = inactive != call.request.query.end() && inactive->second == "true";
  Json list = Json::array();
  for (const auto& [id, repo] : call.world.repositories)
    if (repo.is_active || include_inactive) list.push_back(repository_json(repo));
  return Response::envelope(list.dump());
}

Response create(Call& call) {
  if (!may_manage(*call.user)) return forbidden("Creating repositories needs an admin role");
  const auto body = json_object_body(call.request);
  // The type test has to precede get<std::string>(), which throws on a value that is not a string.
  // The tests run left to right and stop at the first failure, so an absent body is not
  // dereferenced.
  if (!body || !field(*body, "name").is_string() || field(*body, "name").get<std::string>().empty())
    return bad_request("Expected a repository name");
  const Json& description = field(*body, "description");
  if (!description.is_null() && !description.is_string())
    return bad_request("description must be text or null");
  Repository repo;
  // The id is taken after the body has passed its checks, so a refused request uses up no number.
  repo.id = call.world.next_repository_id++;
  repo.name = field(*body, "name").get<std::string>();
  if (description.is_string()) repo.description = description.get<std::string>();
  repo.created_at = repo.updated_at = call.world.now_text_locked();
  // The id is copied before the move, so that the stored record can be looked up without reading
  // the moved-from `repo`.
  const std::int64_t id = repo.id;
  call.world.repositories[id] = std::move(repo);
  return Response::envelope(repository_json(call.world.repositories[id]).dump());
}

// Gives null both for a path value that is no integer and for an id without a repository, and the
// callers answer both alike. It makes no is_active test of its own, because restore has to reach a
// repository that remove has switched off.
Repository* any_repository(Call& call) {
  const auto id = parse_int(call.params.at("repo"));
  return id ? call.world.repository_locked(*id) : nullptr;
}

Response update(Call& call) {
  if (!may_manage(*call.user)) return forbidden("Updating repositories needs an admin role");
  Repository* repo = any_repository(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  // A member of the wrong type is skipped rather than refused: {"name": 5} keeps the old name and
  // still succeeds. A null description likewise keeps the old text. updated_at moves in either
  // case.
  if (body->contains("name") && field(*body, "name").is_string())
    repo->name = field(*body, "name").get<std::string>();
  if (body->contains("description") && field(*body, "description").is_string())
    repo->description = field(*body, "description").get<std::string>();
  repo->updated_at = call.world.now_text_locked();
  return Response::envelope(repository_json(*repo).dump());
}

Response remove(Call& call) {
  if (!is_admin(*call.user)) return forbidden("Deleting repositories needs the admin role");
  Repository* repo = any_repository(call);
  if (repo == nullptr) return no_repository(call);
  // The record stays in the map with its id and contents; only the flag changes. The plain list
  // then hides it, include_inactive=true still shows it, and restore sets the flag back.
  repo->is_active = false;
  return Response::json(200, R"({"success":true,"data":null})");
}

Response restore(Call& call) {
  if (!is_admin(*call.user)) return forbidden("Restoring repositories needs the admin role");
  Repository* repo = any_repository(call);
  if (repo == nullptr) return no_repository(call);
  repo->is_active = true;
  return Response::envelope(repository_json(*repo).dump());
}

}  // namespace

void add_repository_routes(Router& router) {
  router.add({"GET", "/api/repositories", Auth::Bearer, list});
  router.add({"POST", "/api/repositories", Auth::Bearer, create});
  router.add({"PUT", "/api/repositories/{repo}", Auth::Bearer, update});
  router.add({"DELETE", "/api/repositories/{repo}", Auth::Bearer, remove});
  router.add({"POST", "/api/repositories/{repo}/restore", Auth::Bearer, restore});
}

}  // namespace quarvell::fake_server::detail
