// Small helpers shared by the endpoint groups.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "fake_server/router.h"
#include "fake_server/world.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {

using Json = nlohmann::ordered_json;

// The request body as a JSON object, or nullopt when it is not one.
inline std::optional<Json> json_object_body(const Request& request) {
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

inline std::optional<std::int64_t> parse_int(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The entries [first, last) of page `page` (counted from 1) of `size`
// entries each, out of `count`. A page before the first is the first; a size
// below 1 or a page past the end is empty; whatever numbers a client sends,
// nothing overflows.
struct PageSlice {
  std::size_t first = 0;
  std::size_t last = 0;
};
inline PageSlice page_slice(std::size_t count, std::int64_t page, std::int64_t size) {
  const std::uint64_t n = count;
  const std::uint64_t each = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  const std::uint64_t before = page > 1 ? static_cast<std::uint64_t>(page) - 1 : 0;
  const std::uint64_t first = each == 0 || before > n / each ? n : before * each;
  const std::uint64_t last = first + std::min(each, n - first);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// The repository's locks by path (the first lock of a path): requests that
// name many paths look each one up instead of walking every lock. Valid while
// the lock list is unchanged.
inline std::unordered_map<std::string_view, const Lock*> locks_by_path(const Repository& repo) {
  std::unordered_map<std::string_view, const Lock*> out;
  out.reserve(repo.locks.size());
  for (const Lock& lock : repo.locks) out.emplace(lock.path, &lock);
  return out;
}

inline const Lock* lock_at(const std::unordered_map<std::string_view, const Lock*>& locks, const std::string& path) {
  const auto found = locks.find(path);
  return found == locks.end() ? nullptr : found->second;
}

inline Response bad_request(const std::string& message) {
  return Response::error(400, "BAD_REQUEST", message);
}

inline Response forbidden(const std::string& message) {
  return Response::error(403, "FORBIDDEN", message);
}

// The 404 of a missing object, named in the message ("Task" -> "Task not found").
inline Response not_found(const std::string& what) {
  return Response::error(404, "NOT_FOUND", what + " not found");
}

// The active repository named by the {repo} placeholder, or nullptr.
inline Repository* repository_of(Call& call) {
  const auto id = parse_int(call.params.at("repo"));
  if (!id) return nullptr;
  Repository* repo = call.world.repository_locked(*id);
  return repo != nullptr && repo->is_active ? repo : nullptr;
}

inline Response no_repository(Call& call) {
  return not_found("Repository " + call.params.at("repo"));
}

inline bool is_admin(const User& user) { return user.spec.role == "admin"; }

// {"success":true}, the reply of a change that returns nothing.
inline Response done() { return Response::json(200, R"({"success":true})"); }

// The user's name, "unknown" for an id no user has.
inline std::string username_of(const World& world, std::int64_t id) {
  const auto user = world.users.find(id);
  return user == world.users.end() ? "unknown" : user->second.spec.username;
}

// The `paths` array of a {"paths": [...]} body, or nullopt.
inline std::optional<std::vector<std::string>> paths_body(const Request& request) {
  const auto body = json_object_body(request);
  if (!body || !body->contains("paths") || !field(*body, "paths").is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const Json& path : field(*body, "paths")) {
    if (!path.is_string()) return std::nullopt;
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

}  // namespace quarvell::fake_server::detail
