// Administration: users, groups, path permissions, project administrators,
// build access, server-wide locks, audit, statistics, repository files and
// storage, obliteration, notifications, rules, templates, webhooks, garbage
// collection, reports, the server update, and the vendor's release
// manifest of the server software.
#include <algorithm>
#include <utility>

#include "fake_server/api_common.h"
#include "fake_server/collab.h"
#include "fake_server/collab_world.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

using Handler = Response (*)(Call&, AdminData&);

// Two roles pass, so a project_admin reaches the server-wide handlers too (users, audit,
// statistics). server_update needs a narrower rule and therefore makes its own test for "admin".
bool may_administer(const User& user) { return user.spec.role == "admin" || user.spec.role == "project_admin"; }

// Every administration route: the role test, then the handler.
Response guarded(Call& call, Handler handler) {
  // Dereferences call.user without a null test, so a route that leads here has to be registered
  // with Auth::Bearer, as the add helper in add_admin_routes does.
  if (!may_administer(*call.user)) return forbidden("Admin role required");
  // The handler gets the world's own AdminData by reference, so what it writes is there for the
  // next request.
  return handler(call, collab_of(call.world).admin);
}

// The name has to be a placeholder in the route's pattern, because at() has no fallback for a
// missing key. Text that is not an integer gives nullopt, which most callers turn into a 404.
std::optional<std::int64_t> param(const Call& call, const std::string& name) { return parse_int(call.params.at(name)); }

// Tells an absent key (nullopt, no filter) from a key with an empty value. In list_users, "?role="
// therefore asks for users whose role is the empty string.
std::optional<std::string> query(const Call& call, const std::string& key) {
  const auto found = call.request.query.find(key);
  if (found == call.request.query.end()) return std::nullopt;
  return found->second;
}

Json null_or(const Json& value) { return value.is_null() ? Json(nullptr) : value; }

// Appends one entry for the signed-in user. The handlers call it by hand after their checks have
// passed, so a refused request leaves no entry.
void audit(Call& call, AdminData& data, const std::string& action, const std::string& entity_type,
           std::optional<std::int64_t> entity_id) {
  Json entry;
  // Ids count up from 1 and follow from the length of the log, so entries may be appended but not
  // removed: with 3 entries the next id is 4, and removing one would hand out an id twice.
  // add_audit_entries numbers the same way.
  entry["id"] = data.audit.size() + 1;
  entry["user_id"] = call.user->id;
  entry["username"] = call.user->spec.username;
  entry["action"] = action;
  entry["entity_type"] = entity_type;
  // Null stands for an entity without a numeric id, as in force_release, where the lock id is
  // text.
  entry["entity_id"] = entity_id ? Json(*entity_id) : Json(nullptr);
  entry["details"] = nullptr;
  entry["created_at"] = call.world.now_text_locked();
  data.audit.push_back(std::move(entry));
}

// --- users ---------------------------------------------------------------

Json user_json(const World& world, const AdminData& data, const User& user) {
  Json j;
  j["id"] = user.id;
  j["username"] = user.spec.username;
  // A user without an email is reported with empty text, not null.
  j["email"] = user.spec.email.value_or("");
  j["role"] = user.spec.role;
  j["is_active"] = user.spec.is_active;
  const auto created = data.user_created_at.find(user.id);
  // create_user records a creation time. A user without such a record gets the current time, so
  // the value can differ from one reply to the next.
  j["created_at"] = created == data.user_created_at.end() ? world.now_text_locked() : created->second;
  j["last_login_at"] = nullptr;
  return j;
}

// The filters combine, so a user has to pass each one that is given. With none given, the whole
// user map is listed.
Response list_users(Call& call, AdminData& data) {
  const auto role = query(call, "role");
  const auto active = query(call, "is_active");
  const auto search = query(call, "search");
  Json list = Json::array();
  for (const auto& [id, user] : call.world.users) {
    if (role && user.spec.role != *role) continue;
    // Compares text with text: "true" and "false" are the two values that can match, and something
    // like "1" gives an empty list instead of an error.
    if (active && (user.spec.is_active ? "true" : "false") != *active) continue;
    // A case-sensitive search for a part of the username; the email is not searched.
    if (search && user.spec.username.find(*search) == std::string::npos) continue;
    list.push_back(user_json(call.world, data, user));
  }
  return Response::envelope(list.dump());
}

// Checks the body and the name first and writes afterwards, so a refused request neither uses up a
// user id nor leaves a half-made user.
Response create_user(Call& call, AdminData& data) {
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  for (const char* key : {"username", "email", "password", "role"})
    if (!(*body)[key].is_string()) return bad_request(std::string(key) + " is required");
  if (call.world.user_by_name_locked(field(*body, "username").get<std::string>()) != nullptr)
    return Response::error(409, "CONFLICT", "Username already taken");
  User user;
  user.id = call.world.next_user_id++;
  user.spec.username = field(*body, "username").get<std::string>();
  user.spec.password = field(*body, "password").get<std::string>();
  user.spec.email = field(*body, "email").get<std::string>();
  user.spec.role = field(*body, "role").get<std::string>();
  call.world.users[user.id] = user;
  boards_changed(call.world);
  // Has to be stored before user_json builds the reply, which would otherwise fall back to the
  // current time instead of the recorded one.
  data.user_created_at[user.id] = call.world.now_text_locked();
  audit(call, data, "user.create", "user", user.id);
  return Response::envelope(user_json(call.world, data, call.world.users[user.id]).dump());
}

// Gives null both for an id that is not a number and for an unknown one, so callers answer 404 in
// either case. The pointer leads into world.users: writes through it change the stored user, and
// it dangles once that user is erased.
User* user_param(Call& call) {
  const auto id = param(call, "user");
  if (!id) return nullptr;
  const auto found = call.world.users.find(*id);
  return found == call.world.users.end() ? nullptr : &found->second;
}

// A partial update. A member that is absent or of the wrong type is passed over without an error:
// {"email": "x", "is_active": "no"} changes the email and leaves is_active alone. The username
// cannot be changed here.
Response update_user(Call& call, AdminData& data) {
  User* user = user_param(call);
  if (user == nullptr) return not_found("User");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  if (field(*body, "email").is_string()) user->spec.email = field(*body, "email").get<std::string>();
  if (field(*body, "role").is_string()) user->spec.role = field(*body, "role").get<std::string>();
  if (field(*body, "is_active").is_boolean()) user->spec.is_active = field(*body, "is_active").get<bool>();
  return Response::envelope(user_json(call.world, data, *user).dump());
}

Response delete_user(Call& call, AdminData& data) {
  User* user = user_param(call);
  if (user == nullptr) return not_found("User");
  // Comes before the erase because user points into the map entry that is about to go.
  audit(call, data, "user.delete", "user", user->id);
  call.world.users.erase(user->id);
  boards_changed(call.world);
  return done();
}

// Sets the new password without asking for the old one. The reply carries no user data.
Response reset_password(Call& call, AdminData&) {
  User* user = user_param(call);
  if (user == nullptr) return not_found("User");
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "new_password").is_string()) return bad_request("new_password is required");
  user->spec.password = field(*body, "new_password").get<std::string>();
  return done();
}

// --- groups --------------------------------------------------------------

Json group_info(const AdminData& data, const Json& group) {
  // Works on a copy, so member_count appears in the reply but not in the stored group.
  // data.members stays the one source for the number and cannot drift from it.
  Json j = group;
  const auto members = data.members.find(field(group, "id").get<std::int64_t>());
  // A group gets its entry in data.members with the first add_member, so a missing entry means no
  // members.
  j["member_count"] = members == data.members.end() ? 0 : members->second.size();
  return j;
}

// Joins the stored pairs of user id and time with the current user data, in the order in which the
// members were added.
Json member_list(const World& world, const AdminData& data, std::int64_t group) {
  Json list = Json::array();
  const auto members = data.members.find(group);
  if (members == data.members.end()) return list;
  for (const auto& [user, added_at] : members->second) {
    const auto found = world.users.find(user);
    Json m;
    m["user_id"] = user;
    m["username"] = username_of(world, user);
    // Deleting a user does not touch the groups, so a member id may have no user behind it any
    // more. Such a member is still listed, with an empty email and the role "user".
    m["email"] = found == world.users.end() ? "" : found->second.spec.email.value_or("");
    m["role"] = found == world.users.end() ? "user" : found->second.spec.role;
    m["added_at"] = added_at;
    list.push_back(std::move(m));
  }
  return list;
}

Response list_groups(Call&, AdminData& data) {
  Json list = Json::array();
  for (const auto& [id, group] : data.groups) list.push_back(group_info(data, group));
  return Response::envelope(list.dump());
}

Response create_group(Call& call, AdminData& data) {
  const auto body = json_object_body(call.request);
  // The name is the one required member. It is not compared with the names of other groups, so two
  // groups may share one and are told apart by id.
  if (!body || !field(*body, "name").is_string()) return bad_request("name is required");
  // One counter numbers groups, permission rules, build grants and webhooks, so ids within one
  // kind have gaps: a group that gets 7 may be followed by a webhook with 8. Users have a counter
  // of their own.
  const std::int64_t id = collab_of(call.world).next_id++;
  Json group;
  group["id"] = id;
  group["name"] = field(*body, "name");
  group["description"] = null_or(field(*body, "description"));
  // One call to the clock fills both members, so a group that was not changed since has equal
  // times.
  group["created_at"] = group["updated_at"] = call.world.now_text_locked();
  data.groups[id] = group;
  audit(call, data, "group.create", "group", id);
  return Response::envelope(group_info(data, group).dump());
}

// Works like user_param: null for a malformed or unknown id, otherwise a pointer to the stored
// group that holds until the group is erased.
Json* group_param(Call& call, AdminData& data) {
  const auto id = param(call, "group");
  const auto found = id ? data.groups.find(*id) : data.groups.end();
  return found == data.groups.end() ? nullptr : &found->second;
}

Response get_group(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  if (group == nullptr) return not_found("Group");
  // A copy, so that the member list goes into the reply and not into the stored group.
  Json j = *group;
  j["members"] = member_list(call.world, data, field(*group, "id").get<std::int64_t>());
  return Response::envelope(j.dump());
}

Response update_group(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  if (group == nullptr) return not_found("Group");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  if (field(*body, "name").is_string()) (*group)["name"] = field(*body, "name");
  // Text replaces the description. Null is passed over like an absent member, so the stored
  // description stays.
  if (field(*body, "description").is_string()) (*group)["description"] = field(*body, "description");
  (*group)["updated_at"] = call.world.now_text_locked();
  return Response::envelope(group_info(data, *group).dump());
}

Response delete_group(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  if (group == nullptr) return not_found("Group");
  // The id is copied out first: group points into the entry that the next line erases, and the id
  // is still needed to drop the member list.
  const std::int64_t id = field(*group, "id").get<std::int64_t>();
  data.groups.erase(id);
  data.members.erase(id);
  return done();
}

Response list_members(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  if (group == nullptr) return not_found("Group");
  return Response::envelope(member_list(call.world, data, field(*group, "id").get<std::int64_t>()).dump());
}

Response add_member(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  if (group == nullptr) return not_found("Group");
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "user_id").is_number_integer()) return bad_request("user_id is required");
  const auto user = field(*body, "user_id").get<std::int64_t>();
  if (!call.world.users.contains(user)) return not_found("User");
  // Creates the list for a group's first member. This comes after the user check, so an unknown
  // user leaves no empty list behind.
  auto& members = data.members[field(*group, "id").get<std::int64_t>()];
  // Adding a member twice changes nothing. The first added_at stays and the reply is the same as
  // for a new member.
  if (std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.first == user; }))
    members.emplace_back(user, call.world.now_text_locked());
  return done();
}

// Succeeds as well when the user is not a member, so repeating the call does no harm. The 404 is
// for an unknown group or a user id that is not a number.
Response remove_member(Call& call, AdminData& data) {
  Json* group = group_param(call, data);
  const auto user = param(call, "user");
  if (group == nullptr || !user) return not_found("Group member");
  auto& members = data.members[field(*group, "id").get<std::int64_t>()];
  std::erase_if(members, [&](const auto& m) { return m.first == *user; });
  return done();
}

// --- permissions, project administrators, build access -------------------

Response list_permissions(Call& call, AdminData& data) {
  // The loop below dereferences param(call, "repo") without a test of its own and counts on this
  // early return for a path that names no repository. Many of the handlers that follow are built
  // the same way.
  if (repository_of(call) == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [id, rule] : data.permissions)
    if (field(rule, "repository_id") == *param(call, "repo")) list.push_back(rule);
  return Response::envelope(list.dump());
}

// The members of a rule's subject, checked against the users and groups.
std::optional<std::string> apply_rule(Call& call, AdminData& data, const Json& body, Json& rule) {
  // Shared by create_permission, update_permission and grant_build_access. It copies what the body
  // names into the rule and returns a message for the client on a problem, nullopt on success.
  // Here an absent or null member keeps the value the rule already has.
  for (const char* key : {"path_pattern", "permission_level"})
    if (body.contains(key) && !body[key].is_null()) {
      if (!body[key].is_string()) return std::string(key) + " must be text";
      rule[key] = body[key];
    }
  // As above, null means keep. For the user and the group below, null means clear.
  if (body.contains("priority") && !field(body, "priority").is_null()) rule["priority"] = field(body, "priority");
  // Either key is enough to replace the user. A numeric user_id wins and the username is then
  // ignored. Without one, the name is looked up. If neither gives a user, the rule's user is
  // cleared: {"user_id": null} removes it, while {"user_id": null, "username": "builder"} sets the
  // user called builder.
  if (body.contains("user_id") || body.contains("username")) {
    std::optional<std::int64_t> user;
    // value() puts null in place of a missing key, so a body that has just the username passes
    // this test without an error.
    if (body.value("user_id", Json()).is_number_integer()) user = field(body, "user_id").get<std::int64_t>();
    if (!user && body.value("username", Json()).is_string()) {
      const User* named = call.world.user_by_name_locked(field(body, "username").get<std::string>());
      if (named == nullptr) return std::string("Unknown user");
      user = named->id;
    }
    // The id and the name are written together, so a name in the body that disagrees with the id
    // does not get into the rule.
    rule["user_id"] = user ? Json(*user) : Json(nullptr);
    rule["username"] = user ? Json(username_of(call.world, *user)) : Json(nullptr);
  }
  if (body.contains("group_id")) {
    const Json& group = field(body, "group_id");
    // Null skips the lookup, as it takes the group off the rule. A number has to belong to an
    // existing group.
    if (!group.is_null() && !data.groups.contains(group.get<std::int64_t>())) return std::string("Unknown group");
    rule["group_id"] = group;
    // The name is copied at this moment, so renaming the group later leaves the old name in the
    // rule until its group_id is sent again.
    rule["group_name"] = group.is_null() ? Json(nullptr) : data.groups[group.get<std::int64_t>()]["name"];
  }
  return std::nullopt;
}

// Requires the pattern, the level and the priority. The user and the group are optional.
Response create_permission(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "path_pattern").is_string() || !field(*body, "permission_level").is_string() ||
      !field(*body, "priority").is_number_integer())
    return bad_request("path_pattern, permission_level and priority are required");
  Json rule;
  rule["id"] = collab_of(call.world).next_id++;
  rule["repository_id"] = repo->id;
  // Gives the members a value before apply_rule runs, so the reply has the same set of keys
  // whatever the body left out.
  rule["user_id"] = rule["username"] = rule["group_id"] = rule["group_name"] = nullptr;
  rule["path_pattern"] = rule["permission_level"] = "";
  rule["priority"] = 0;
  // Returns before the rule is stored, so a refused request costs no more than the id taken above.
  if (auto problem = apply_rule(call, data, *body, rule)) return bad_request(*problem);
  rule["created_at"] = call.world.now_text_locked();
  data.permissions[field(rule, "id").get<std::int64_t>()] = rule;
  return Response::envelope(rule.dump());
}

// Used by the update and the delete. Writes through the returned pointer change the stored rule.
Json* permission_param(Call& call, AdminData& data) {
  const auto id = param(call, "perm");
  const auto found = id ? data.permissions.find(*id) : data.permissions.end();
  // A rule of another repository counts as unknown, so it cannot be changed or deleted through the
  // wrong repository's path.
  if (found == data.permissions.end() || field(found->second, "repository_id") != *param(call, "repo")) return nullptr;
  return &found->second;
}

Response update_permission(Call& call, AdminData& data) {
  Json* rule = permission_param(call, data);
  if (rule == nullptr) return not_found("Permission");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  // Works directly on the stored rule, so members the body does not name keep their values.
  if (auto problem = apply_rule(call, data, *body, *rule)) return bad_request(*problem);
  return Response::envelope(rule->dump());
}

Response delete_permission(Call& call, AdminData& data) {
  Json* rule = permission_param(call, data);
  if (rule == nullptr) return not_found("Permission");
  data.permissions.erase(field(*rule, "id").get<std::int64_t>());
  return done();
}

// "Content/**" covers everything below Content/; other patterns match exactly.
bool pattern_covers(const std::string& pattern, const std::string& path) {
  if (pattern.ends_with("/**")) return path.starts_with(pattern.substr(0, pattern.size() - 2)) || pattern == "/**";
  return pattern == path;
}

// Works out what one user may do with one path, from the rules of this repository that name the
// user directly. Rules for a group do not take part.
Response test_permission(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "user_id").is_number_integer() || !field(*body, "path").is_string())
    return bad_request("user_id and path are required");
  const auto user = field(*body, "user_id").get<std::int64_t>();
  const std::string path = field(*body, "path").get<std::string>();
  const Json* best = nullptr;
  for (const auto& [id, rule] : data.permissions) {
    if (field(rule, "repository_id") != repo->id || field(rule, "user_id") != user) continue;
    if (!pattern_covers(field(rule, "path_pattern").get<std::string>(), path)) continue;
    // The comparison is strict, so among equal priorities the rule met first stays: with 5, 10 and
    // 10 the second one wins.
    if (best == nullptr || field(rule, "priority").get<std::int64_t>() > field(*best, "priority").get<std::int64_t>()) best = &rule;
  }
  Json result;
  result["user_id"] = user;
  result["username"] = username_of(call.world, user);
  result["path"] = path;
  // Without a matching rule the user may write, so rules serve to change that default.
  result["effective_permission"] = best ? field(*best, "permission_level") : Json("write");
  // The matched_ keys are left out of the reply, not set to null, when the default applies.
  if (best) {
    result["matched_rule_id"] = field(*best, "id");
    result["matched_pattern"] = field(*best, "path_pattern");
  }
  result["source"] = best ? "user" : "default";
  return Response::envelope(result.dump());
}

// Turns an exact username into its id. The repository has to exist but has no influence on the
// answer.
Response resolve_user(Call& call, AdminData&) {
  if (repository_of(call) == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "username").is_string()) return bad_request("username is required");
  const User* user = call.world.user_by_name_locked(field(*body, "username").get<std::string>());
  if (user == nullptr) return not_found("User");
  return Response::envelope(Json{{"id", user->id}, {"username", user->spec.username}}.dump());
}

Response list_repo_admins(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  Json list = Json::array();
  // Looking up with [] adds an empty list for a repository without administrators, which reads the
  // same as no list.
  for (const Json& admin : data.repo_admins[*param(call, "repo")]) list.push_back(admin);
  return Response::envelope(list.dump());
}

Response grant_repo_admin(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "user_id").is_number_integer()) return bad_request("user_id is required");
  const auto user = field(*body, "user_id").get<std::int64_t>();
  if (!call.world.users.contains(user)) return not_found("User");
  Json admin;
  admin["user_id"] = user;
  admin["username"] = username_of(call.world, user);
  admin["repository_id"] = repo->id;
  admin["repository_name"] = repo->name;
  admin["granted_by_username"] = call.user->spec.username;
  admin["created_at"] = call.world.now_text_locked();
  auto& admins = data.repo_admins[repo->id];
  // Drops an earlier grant for the same user, so each user is listed once. Granting again replaces
  // the time and the name of the granter and moves the entry to the end.
  std::erase_if(admins, [&](const Json& a) { return field(a, "user_id") == user; });
  admins.push_back(admin);
  return Response::envelope(admin.dump());
}

Response revoke_repo_admin(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  auto& admins = data.repo_admins[*param(call, "repo")];
  const auto user = param(call, "user");
  // A user id that is not a number matches nothing, so it ends in the same 404 as a user who holds
  // no grant.
  if (std::erase_if(admins, [&](const Json& a) { return user && field(a, "user_id") == *user; }) == 0)
    return not_found("Project administrator");
  return done();
}

Response list_build_access(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [id, grant] : data.build_access)
    if (field(grant, "repository_id") == *param(call, "repo")) list.push_back(grant);
  return Response::envelope(list.dump());
}

// Takes its user and group through apply_rule, so the rules for ids, names and null are those of a
// permission.
Response grant_build_access(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  Json grant;
  grant["id"] = collab_of(call.world).next_id++;
  grant["repository_id"] = repo->id;
  grant["user_id"] = grant["username"] = grant["group_id"] = grant["group_name"] = nullptr;
  if (auto problem = apply_rule(call, data, *body, grant)) return bad_request(*problem);
  // apply_rule accepts a body that names nobody, so the test has to follow it. Naming both a user
  // and a group is allowed.
  if (field(grant, "user_id").is_null() && field(grant, "group_id").is_null()) return bad_request("Name a user or a group");
  grant["granted_by_username"] = call.user->spec.username;
  grant["created_at"] = call.world.now_text_locked();
  data.build_access[field(grant, "id").get<std::int64_t>()] = grant;
  return Response::envelope(grant.dump());
}

Response revoke_build_access(Call& call, AdminData& data) {
  const auto id = param(call, "access");
  const auto found = id ? data.build_access.find(*id) : data.build_access.end();
  // The grant has to belong to the repository in the path, as in permission_param.
  if (found == data.build_access.end() || field(found->second, "repository_id") != *param(call, "repo"))
    return not_found("Build access");
  data.build_access.erase(found);
  return done();
}

// --- locks, audit, statistics --------------------------------------------

Response list_locks(Call& call, AdminData&) {
  const auto repo_filter = query(call, "repo_id");
  const auto user_filter = query(call, "user_id");
  Json list = Json::array();
  for (auto& [id, repo] : call.world.repositories) {
    // Stands before the filter, so the call prunes the locks of every repository and not just
    // those of the one asked for.
    call.world.prune_locks_locked(repo);
    // Ids are compared as text: "7" matches repository 7, while "07" or a word matches none and
    // gives an empty list, not a 400. The user filter works the same way.
    if (repo_filter && std::to_string(id) != *repo_filter) continue;
    for (const Lock& lock : repo.locks) {
      if (user_filter && std::to_string(lock.user_id) != *user_filter) continue;
      Json j;
      j["id"] = lock.id;
      j["file_id"] = lock.file_id;
      j["file_path"] = lock.path;
      j["repository_id"] = id;
      j["repository_name"] = repo.name;
      j["user_id"] = lock.user_id;
      j["username"] = username_of(call.world, lock.user_id);
      j["acquired_at"] = lock.acquired_at;
      j["expires_at"] = lock.expires_at;
      list.push_back(std::move(j));
    }
  }
  return Response::envelope(list.dump());
}

// The path names no repository, so all of them are searched in turn, and the search ends with the
// first one that held the lock.
Response force_release(Call& call, AdminData& data) {
  const std::string& id = call.params.at("lock");
  for (auto& [repo_id, repo] : call.world.repositories) {
    if (std::erase_if(repo.locks, [&](const Lock& lock) { return lock.id == id; }) > 0) {
      // Passes no entity id, because lock ids are text and the audit entry takes a number.
      audit(call, data, "lock.force_release", "lock", std::nullopt);
      return done();
    }
  }
  return not_found("Lock");
}

Response audit_log(Call& call, AdminData& data) {
  // Defaults to page 1 with 50 entries. The default fills in for a missing value; one that is
  // present but does not parse gets the 400 below.
  const auto page = parse_int(query(call, "page").value_or("1"));
  const auto per_page = parse_int(query(call, "per_page").value_or("50"));
  if (!page || !per_page || *page < 1 || *per_page < 1) return bad_request("page and per_page must be positive");
  const auto action = query(call, "action");
  const auto entity_type = query(call, "entity_type");
  const auto user = query(call, "user_id");
  // Holds pointers into data.audit to avoid copying entries that are not on the page. They stay
  // valid because nothing is appended to the log in this handler.
  std::vector<const Json*> matching;
  for (const Json& entry : data.audit) {
    if (action && field(entry, "action") != *action) continue;
    if (entity_type && field(entry, "entity_type") != *entity_type) continue;
    if (user && std::to_string(field(entry, "user_id").get<std::int64_t>()) != *user) continue;
    matching.push_back(&entry);
  }
  Json items = Json::array();
  const PageSlice slice = page_slice(matching.size(), *page, *per_page);
  for (std::size_t k = slice.first; k < slice.last; ++k) items.push_back(*matching[k]);
  // total counts the matches before paging, so a client can work out the number of pages. The
  // items keep the order of the log, oldest first.
  Json result{{"items", items}, {"total", matching.size()}, {"page", *page}, {"per_page", *per_page}};
  return Response::envelope(result.dump());
}

Response stats(Call& call, AdminData&) {
  std::size_t files = 0, with_revisions = 0, locks = 0, active_repositories = 0;
  std::uint64_t bytes = 0;
  for (const auto& [id, repo] : call.world.repositories) {
    if (repo.is_active) ++active_repositories;
    files += repo.files.size();
    locks += repo.locks.size();
    for (const auto& [path, file] : repo.files) {
      if (!file.revisions.empty()) ++with_revisions;
      // Generated content is counted by its declared size and the rest by the length of its
      // buffer. Old revisions count too, so a file with 3 revisions of 10 bytes adds 30.
      for (const Revision& r : file.revisions) bytes += r.content.generated() ? r.content.size : r.content.bytes->size();
    }
  }
  std::size_t active_users = 0, admins = 0;
  for (const auto& [id, user] : call.world.users) {
    if (user.spec.is_active) ++active_users;
    // Counts the role "admin" alone; a project_admin is not included, though may_administer treats
    // both alike.
    if (user.spec.role == "admin") ++admins;
  }
  // A fixed disk: 100 GiB with a quarter free.
  constexpr std::uint64_t disk = std::uint64_t{100} << 30;
  Json result;
  result["users"] = {{"total", call.world.users.size()}, {"active", active_users}, {"admins", admins}};
  result["repositories"] = {{"total", call.world.repositories.size()}, {"active", active_repositories}};
  result["files"] = {{"total", files}, {"with_revisions", with_revisions}};
  result["locks"] = {{"active", locks}, {"expired_today", 0}};
  // deduplicated_bytes repeats the total, as no saving is modelled. The disk figures do not depend
  // on the stored files: 107374182400 bytes in total and a quarter of that, 26843545600, free.
  result["storage"] = {{"total_size_bytes", bytes},
                       {"total_chunks", call.world.chunk_sizes.size()},
                       {"deduplicated_bytes", bytes},
                       {"disk_total_bytes", disk},
                       {"disk_free_bytes", disk / 4}};
  return Response::envelope(result.dump());
}

// --- repository files, storage, obliteration -----------------------------

std::uint64_t size_of(const Revision& r) { return r.content.generated() ? r.content.size : r.content.bytes->size(); }

Response repository_files(Call& call, AdminData&) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto deleted = query(call, "include_deleted");
  // The parameter has no default. A request without it, or with a value other than "true" or
  // "false", is refused.
  if (!deleted || (*deleted != "true" && *deleted != "false")) return bad_request("include_deleted is required");
  // A plain text prefix, not a folder: "Content/Ma" also finds "Content/Maps/a". Empty text, the
  // default, lets each path through.
  const std::string prefix = query(call, "path").value_or("");
  Json list = Json::array();
  for (const auto& [path, file] : repo->files) {
    const Revision& latest = file.latest();
    // "true" adds the deleted files to the live ones; it does not list the deleted ones alone.
    if ((latest.deleted && *deleted == "false") || !path.starts_with(prefix)) continue;
    Json j;
    j["id"] = file.id;
    j["path"] = path;
    j["current_revision"] = latest.number;
    // A deleted file reports size 0, although its earlier revisions still count in storage and
    // stats.
    j["file_size"] = latest.deleted ? 0 : size_of(latest);
    j["is_deleted"] = latest.deleted;
    j["created_at"] = file.created_at;
    j["updated_at"] = latest.created_at;
    list.push_back(std::move(j));
  }
  return Response::envelope(list.dump());
}

Response storage(Call& call, AdminData&) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  std::uint64_t total = 0, revisions = 0;
  Json largest = Json::array();
  for (const auto& [path, file] : repo->files) {
    std::uint64_t size = 0;
    // Adds up every revision, not just the latest one.
    for (const Revision& r : file.revisions) size += size_of(r);
    total += size;
    revisions += file.revisions.size();
    largest.push_back({{"path", path}, {"size_bytes", size}, {"revision_count", file.revisions.size()}});
  }
  Json metrics;
  metrics["total_size_bytes"] = total;
  // Half the total, to agree with the fixed dedup_ratio of 2 in the next line. Neither figure is
  // measured.
  metrics["compressed_size_bytes"] = total / 2;
  metrics["dedup_ratio"] = 2;
  metrics["total_files"] = repo->files.size();
  metrics["total_revisions"] = revisions;
  // Counts one chunk for each revision. obliterate and gc_counts use the same measure.
  metrics["total_chunks"] = revisions;
  metrics["largest_files"] = largest;
  // A trend with a single point, for today. The first ten characters of the time are its date, so
  // "1970-01-01T00:00:00Z" gives "1970-01-01".
  metrics["growth_trend"] = Json::array({{{"date", call.world.now_text_locked().substr(0, 10)},
                                          {"cumulative_size", total},
                                          {"revision_count", revisions}}});
  return Response::envelope(metrics.dump());
}

// Removes files together with all their revisions, unlike a deletion that leaves a revision marked
// as deleted.
Response obliterate(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto paths = paths_body(call.request);
  if (!paths) return bad_request("Expected {\"paths\": [...]}");
  std::uint64_t files = 0, revisions = 0;
  for (const std::string& path : *paths) {
    const auto found = repo->files.find(path);
    // An unknown path is skipped, not refused. A path listed twice is therefore counted once, as
    // the second lookup finds nothing.
    if (found == repo->files.end()) continue;
    ++files;
    // Has to be read before the erase, which makes found invalid.
    revisions += found->second.revisions.size();
    repo->files.erase(found);
    // Emptied along with each removal, and left as it is when no path matched.
    repo->list_text = {};
  }
  // Written even if no file was found, so the log records the request and not the number of files
  // removed.
  audit(call, data, "repository.obliterate", "repository", repo->id);
  Json result{{"files_deleted", files}, {"revisions_deleted", revisions}, {"chunks_deleted", revisions}};
  return Response::envelope(result.dump());
}

// --- notifications, rules, templates, webhooks ---------------------------

Json notification_settings(std::int64_t repo, const AdminData& data) {
  // A repository that was never set up and one whose address was cleared look different in the
  // map, as no entry and an empty optional, but both are reported as null.
  const auto found = data.discord.find(repo);
  Json j;
  j["repository_id"] = repo;
  j["discord_webhook_url"] = found == data.discord.end() || !found->second ? Json(nullptr) : Json(*found->second);
  return j;
}

Response get_notifications(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  return Response::envelope(notification_settings(*param(call, "repo"), data).dump());
}

Response update_notifications(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  // The key has to be present, so that leaving it out by mistake does not clear the address.
  // Sending null is the way to clear it.
  if (!body || !body->contains("discord_webhook_url")) return bad_request("discord_webhook_url is required");
  const Json& url = field(*body, "discord_webhook_url");
  // Text sets the address; null, or a value of another type, clears it.
  data.discord[*param(call, "repo")] = url.is_string() ? std::optional(url.get<std::string>()) : std::nullopt;
  return Response::envelope(notification_settings(*param(call, "repo"), data).dump());
}

// Sends nothing. It checks that an address is stored and answers with a fixed message.
Response test_discord(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  const auto found = data.discord.find(*param(call, "repo"));
  if (found == data.discord.end() || !found->second) return bad_request("No Discord webhook configured");
  return Response::envelope(Json("Test notification sent").dump());
}

std::vector<Json> default_rules(const World& world, std::int64_t repo) {
  std::vector<Json> rules;
  const std::string now = world.now_text_locked();
  // The ids come from the repository and not from the shared counter: repository 3 gets 301, 302
  // and 303. A reset therefore gives the same ids again. With more than 99 rules they would run
  // into those of the next repository.
  std::int64_t id = repo * 100;
  // The three tuples need one common type for this loop to compile, which is why the rule without
  // settings has Json(nullptr) and not a bare nullptr.
  for (const auto& [key, config, description] :
       {std::tuple{"max_file_size", Json{{"max_bytes", 1073741824}}, "Refuse files above a size"},
        std::tuple{"naming_convention", Json{{"prefixes", {"BP_", "SM_", "T_"}}}, "Asset names start with a prefix"},
        std::tuple{"commit_message", Json(nullptr), "A commit needs a message"}}) {
    Json rule;
    rule["id"] = ++id;
    rule["repository_id"] = repo;
    rule["rule_key"] = key;
    rule["enabled"] = true;
    rule["severity"] = "warning";
    rule["config"] = config;
    rule["description"] = description;
    rule["created_at"] = rule["updated_at"] = now;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Returns the stored rules and creates the defaults on first use, so later edits last. The repo
// placeholder is dereferenced without a test, so callers check repository_of first.
std::vector<Json>& rules_of(Call& call, AdminData& data) {
  const std::int64_t repo = *param(call, "repo");
  auto [it, added] = data.rules.try_emplace(repo);
  // added is true just for the call that created the entry. Without this test each request would
  // overwrite the edits.
  if (added) it->second = default_rules(call.world, repo);
  return it->second;
}

Response list_rules(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  return Response::envelope(Json(rules_of(call, data)).dump());
}

Response update_rule(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  // config has to be present but may be null, as it is for the default commit_message rule. The
  // three members are replaced together; there is no partial update.
  if (!body || !field(*body, "enabled").is_boolean() || !field(*body, "severity").is_string() || !body->contains("config"))
    return bad_request("config, enabled and severity are required");
  for (Json& rule : rules_of(call, data)) {
    // Rules are addressed by rule_key, not by id. A key that matches no rule leaves the loop and
    // gives the 404.
    if (field(rule, "rule_key") != call.params.at("key")) continue;
    rule["enabled"] = field(*body, "enabled");
    rule["severity"] = field(*body, "severity");
    rule["config"] = field(*body, "config");
    rule["updated_at"] = call.world.now_text_locked();
    return Response::envelope(rule.dump());
  }
  return not_found("Rule");
}

Response reset_rules(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  // Replaces the whole list, so edits are lost and the times are new, while the ids stay the same.
  rules_of(call, data) = default_rules(call.world, *param(call, "repo"));
  return Response::envelope(Json(rules_of(call, data)).dump());
}

// Takes no AdminData because it is registered without admin_route: any signed-in user may read the
// templates, and they are the same for every repository.
Response templates(Call& call) {
  if (repository_of(call) == nullptr) return no_repository(call);
  // The second template leaves out "required", so clients have to cope with a missing key as well
  // as with true.
  Json list = Json::array({{{"name", "Feature"}, {"template", "feat: "}, {"required", true}},
                           {{"name", "Fix"}, {"template", "fix: "}}});
  return Response::envelope(list.dump());
}

Response list_webhooks(Call& call, AdminData& data) {
  if (repository_of(call) == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [id, hook] : data.webhooks)
    if (field(hook, "repository_id") == *param(call, "repo")) list.push_back(hook);
  return Response::envelope(list.dump());
}

// Shared by create_webhook and update_webhook. Like apply_rule, it copies what the body names and
// returns a message on a problem.
std::optional<std::string> apply_webhook(const Json& body, Json& hook) {
  for (const char* key : {"name", "url", "webhook_type"})
    if (body.contains(key) && !body[key].is_null()) {
      if (!body[key].is_string()) return std::string(key) + " must be text";
      hook[key] = body[key];
    }
  if (body.contains("events") && !field(body, "events").is_null()) hook["events"] = field(body, "events");
  if (body.contains("enabled") && !field(body, "enabled").is_null()) hook["enabled"] = field(body, "enabled");
  if (body.contains("headers") && !field(body, "headers").is_null()) hook["headers"] = field(body, "headers");
  // The one member for which null is a real value: it removes the template. For the others null
  // means keep.
  if (body.contains("template")) hook["template"] = field(body, "template");
  return std::nullopt;
}

Response create_webhook(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "name").is_string() || !field(*body, "url").is_string() || !field(*body, "events").is_array())
    return bad_request("name, url and events are required");
  Json hook;
  hook["id"] = collab_of(call.world).next_id++;
  hook["repository_id"] = repo->id;
  hook["name"] = hook["url"] = "";
  // The defaults stand until apply_webhook overwrites them. A body with just name, url and events
  // gives an enabled hook of type "generic" without headers or template.
  hook["webhook_type"] = "generic";
  hook["events"] = Json::array();
  hook["enabled"] = true;
  hook["headers"] = Json::object();
  hook["template"] = nullptr;
  // Comes before the hook is stored, so a refused request leaves no hook behind.
  if (auto problem = apply_webhook(*body, hook)) return bad_request(*problem);
  hook["created_by"] = call.user->id;
  hook["created_at"] = hook["updated_at"] = call.world.now_text_locked();
  data.webhooks[field(hook, "id").get<std::int64_t>()] = hook;
  return Response::envelope(hook.dump());
}

Json* webhook_param(Call& call, AdminData& data) {
  const auto id = param(call, "hook");
  const auto found = id ? data.webhooks.find(*id) : data.webhooks.end();
  // A hook of another repository counts as unknown, as in permission_param.
  if (found == data.webhooks.end() || field(found->second, "repository_id") != *param(call, "repo")) return nullptr;
  return &found->second;
}

Response update_webhook(Call& call, AdminData& data) {
  Json* hook = webhook_param(call, data);
  if (hook == nullptr) return not_found("Webhook");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  if (auto problem = apply_webhook(*body, *hook)) return bad_request(*problem);
  (*hook)["updated_at"] = call.world.now_text_locked();
  return Response::envelope(hook->dump());
}

Response delete_webhook(Call& call, AdminData& data) {
  Json* hook = webhook_param(call, data);
  if (hook == nullptr) return not_found("Webhook");
  data.webhooks.erase(field(*hook, "id").get<std::int64_t>());
  return done();
}

// Makes no request to the hook's address. An existing hook gets a fixed success, even when it is
// disabled.
Response test_webhook(Call& call, AdminData& data) {
  if (webhook_param(call, data) == nullptr) return not_found("Webhook");
  return Response::envelope(Json{{"delivered", true}, {"status", 200}}.dump());
}

// --- garbage collection, reports, server update --------------------------

Json gc_counts(const Repository& repo, std::int64_t keep) {
  // Counts the revisions beyond the newest keep of each file: with keep 2, a file with 5 revisions
  // adds 3 and a file with 2 adds none. The repository is const, so nothing is removed here.
  std::uint64_t revisions = 0;
  for (const auto& [path, file] : repo.files)
    if (static_cast<std::int64_t>(file.revisions.size()) > keep)
      revisions += file.revisions.size() - static_cast<std::uint64_t>(std::max<std::int64_t>(keep, 0));
  // Reports one chunk for each revision. Orphan chunks and phantom files are not modelled and stay
  // 0.
  return {{"revisions_deleted", revisions},
          {"revision_chunks_deleted", revisions},
          {"orphan_chunks_deleted", 0},
          {"files_scanned", repo.files.size()},
          {"phantom_files_deleted", 0}};
}

Response gc_preview(Call& call, AdminData&) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto keep = parse_int(query(call, "min_revisions_to_keep").value_or(""));
  // retention_days has to be a number but does not affect the counts.
  if (!keep || !parse_int(query(call, "retention_days").value_or(""))) return bad_request("Both values are required");
  return Response::envelope(gc_counts(*repo, *keep).dump());
}

// Answers with the counts gc_preview gives for the same value and logs the run. The files stay as
// they are, so a second run reports the same numbers.
Response gc_run(Call& call, AdminData& data) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "min_revisions_to_keep").is_number_integer() || !field(*body, "retention_days").is_number_integer())
    return bad_request("Both values are required");
  const Json counts = gc_counts(*repo, field(*body, "min_revisions_to_keep").get<std::int64_t>());
  audit(call, data, "repository.gc", "repository", repo->id);
  return Response::envelope(counts.dump());
}

Response activity_report(Call& call, AdminData&) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const std::string from = query(call, "from").value_or("");
  // Times are compared as text. Empty text sorts before any time and "~" after any digit, so a
  // missing bound leaves that side open. Both bounds are inclusive, but a bare date as "to" sorts
  // before the times of that day and so excludes them.
  const std::string to = query(call, "to").value_or("~");
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> users;
  std::int64_t commits = 0, files = 0;
  for (const Commit& commit : repo->commits) {
    if (commit.created_at < from || commit.created_at > to) continue;
    ++commits;
    files += static_cast<std::int64_t>(commit.files.size());
    // The first commit of an author creates the pair with zeros. A file changed in two commits
    // counts twice.
    auto& [c, f] = users[commit.author];
    ++c;
    f += static_cast<std::int64_t>(commit.files.size());
  }
  Json per_user = Json::array();
  for (const auto& [name, counts] : users)
    per_user.push_back({{"username", name}, {"commits", counts.first}, {"files_modified", counts.second}});
  Json report;
  report["period_from"] = from.empty() ? "1970-01-01T00:00:00Z" : from;
  // "~" is a marker for the comparison and must not reach the client, so the current time takes
  // its place.
  report["period_to"] = to == "~" ? call.world.now_text_locked() : to;
  report["total_commits"] = commits;
  report["total_files_changed"] = files;
  report["total_active_users"] = users.size();
  report["per_user"] = per_user;
  // Both figures are the locks held now; the period asked for has no effect on them.
  report["lock_stats"] = {{"total_locks_acquired", repo->locks.size()}, {"current_active_locks", repo->locks.size()}};
  return Response::envelope(report.dump());
}

Response lead_dashboard(Call& call, AdminData&) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  // The three slots are commits, changed files and locks, in that order. A new entry starts with
  // zeros.
  std::map<std::string, std::array<std::int64_t, 3>> users;
  for (const Commit& commit : repo->commits) {
    auto& counts = users[commit.author];
    ++counts[0];
    counts[1] += static_cast<std::int64_t>(commit.files.size());
  }
  // Someone who holds a lock but has no commit gets an entry here, so this has to run before
  // active_users and per_user are taken from the map. Commits and locks meet under the username.
  for (const Lock& lock : repo->locks) ++users[username_of(call.world, lock.user_id)][2];
  Json per_user = Json::array();
  for (const auto& [name, counts] : users)
    per_user.push_back(
        {{"username", name}, {"commits", counts[0]}, {"files_modified", counts[1]}, {"active_locks", counts[2]}});
  Json dashboard;
  dashboard["wip_count"] = repo->locks.size();
  dashboard["commits_this_week"] = repo->commits.size();
  dashboard["active_users"] = users.size();
  dashboard["member_count"] = call.world.users.size();
  dashboard["active_locks"] = repo->locks.size();
  dashboard["per_user"] = per_user;
  return Response::envelope(dashboard.dump());
}

Response server_update(Call& call) {
  // This route does not go through guarded, so the role is tested here, and a project_admin is
  // refused.
  if (call.user->spec.role != "admin") return forbidden("Only an administrator may update the server");
  // The exchange empties staged_update as it hands the update over, so a second request does not
  // start it again. With nothing staged the running update is untouched and the reply is the same.
  if (call.world.staged_update) call.world.running_update = std::exchange(call.world.staged_update, std::nullopt);
  return Response::envelope(Json("Update started").dump());
}

Response release_manifest(Call& call) {
  const auto& manifest = collab_of(call.world).admin.server_manifest;
  // Without a manifest the answer is a web page with status 404, not the JSON error of the API, so
  // a client has to handle a body that is not JSON.
  if (!manifest) {
    Response page;
    page.status = 404;
    page.headers.emplace_back("Content-Type", "text/html");
    page.body = "<html><body>Not Found</body></html>";
    return page;
  }
  Response response;
  response.headers.emplace_back("Content-Type", "application/json");
  // Sent exactly as it was set, without the API's envelope and without a check that it is valid
  // JSON.
  response.body = *manifest;
  return response;
}

Response vendor_file(Call& call) {
  const auto& files = collab_of(call.world).admin.vendor_files;
  // Looks up the whole request path, not the {name} placeholder, so one handler serves both the
  // plugin and the client folder.
  const auto found = files.find(call.request.path);
  // The client's update feed with no release published yet.
  if (found == files.end() && call.request.path == "/downloads/client/latest.json") return Response{204, {}, {}, {}, {}, {}};
  // Has to follow the 204 case above, which would otherwise be answered with this page.
  if (found == files.end()) {
    Response page;
    page.status = 404;
    page.headers.emplace_back("Content-Type", "text/html");
    page.body = "<html><body>Not Found</body></html>";
    return page;
  }
  Response response;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  response.body = found->second;
  return response;
}

// The router takes plain function pointers, which cannot carry a handler along. With the handler
// as a template argument, each one gets a function of its own that has the router's signature.
template <Response (*H)(Call&, AdminData&)>
Response admin_route(Call& call) {
  return guarded(call, H);
}

}  // namespace

// The placeholder names in the patterns have to match those the handlers pass to param or look up
// in call.params: renaming {perm} here, for instance, would break permission_param.
void add_admin_routes(Router& router) {
  const auto add = [&](const char* method, const std::string& pattern, Response (*handler)(Call&)) {
    router.add({method, pattern, Auth::Bearer, handler});
  };
  add("GET", "/api/admin/users", admin_route<list_users>);
  add("POST", "/api/admin/users", admin_route<create_user>);
  add("PUT", "/api/admin/users/{user}", admin_route<update_user>);
  add("DELETE", "/api/admin/users/{user}", admin_route<delete_user>);
  add("POST", "/api/admin/users/{user}/reset-password", admin_route<reset_password>);
  add("GET", "/api/admin/groups", admin_route<list_groups>);
  add("POST", "/api/admin/groups", admin_route<create_group>);
  add("GET", "/api/admin/groups/{group}", admin_route<get_group>);
  add("PUT", "/api/admin/groups/{group}", admin_route<update_group>);
  add("DELETE", "/api/admin/groups/{group}", admin_route<delete_group>);
  add("GET", "/api/admin/groups/{group}/members", admin_route<list_members>);
  add("POST", "/api/admin/groups/{group}/members", admin_route<add_member>);
  add("DELETE", "/api/admin/groups/{group}/members/{user}", admin_route<remove_member>);
  add("GET", "/api/admin/permissions/{repo}", admin_route<list_permissions>);
  add("POST", "/api/admin/permissions/{repo}", admin_route<create_permission>);
  // This path would also fit {repo}/{perm}, but the two do not compete, as that pattern is
  // registered for PUT and DELETE and not for POST. rules/reset and rules/{key} are kept apart in
  // the same way.
  add("POST", "/api/admin/permissions/{repo}/test", admin_route<test_permission>);
  add("POST", "/api/admin/permissions/{repo}/resolve-user", admin_route<resolve_user>);
  add("PUT", "/api/admin/permissions/{repo}/{perm}", admin_route<update_permission>);
  add("DELETE", "/api/admin/permissions/{repo}/{perm}", admin_route<delete_permission>);
  const std::string repo = "/api/admin/repositories/{repo}";
  add("GET", repo + "/admins", admin_route<list_repo_admins>);
  add("POST", repo + "/admins", admin_route<grant_repo_admin>);
  add("DELETE", repo + "/admins/{user}", admin_route<revoke_repo_admin>);
  add("GET", repo + "/build-access", admin_route<list_build_access>);
  add("POST", repo + "/build-access", admin_route<grant_build_access>);
  add("DELETE", repo + "/build-access/{access}", admin_route<revoke_build_access>);
  add("GET", "/api/admin/locks", admin_route<list_locks>);
  add("POST", "/api/admin/locks/{lock}/force-release", admin_route<force_release>);
  add("GET", "/api/admin/audit", admin_route<audit_log>);
  add("GET", "/api/admin/stats", admin_route<stats>);
  add("GET", repo + "/files", admin_route<repository_files>);
  add("GET", repo + "/storage", admin_route<storage>);
  add("POST", repo + "/obliterate", admin_route<obliterate>);
  add("GET", repo + "/notifications", admin_route<get_notifications>);
  add("PUT", repo + "/notifications", admin_route<update_notifications>);
  add("POST", repo + "/notifications/test", admin_route<test_discord>);
  add("GET", repo + "/rules", admin_route<list_rules>);
  add("POST", repo + "/rules/reset", admin_route<reset_rules>);
  add("PUT", repo + "/rules/{key}", admin_route<update_rule>);
  // Registered without admin_route, so it needs a signed-in user but no administration role.
  add("GET", "/api/files/{repo}/templates", templates);
  add("GET", repo + "/webhooks", admin_route<list_webhooks>);
  add("POST", repo + "/webhooks", admin_route<create_webhook>);
  add("PUT", repo + "/webhooks/{hook}", admin_route<update_webhook>);
  add("DELETE", repo + "/webhooks/{hook}", admin_route<delete_webhook>);
  add("POST", repo + "/webhooks/{hook}/test", admin_route<test_webhook>);
  add("GET", repo + "/gc/preview", admin_route<gc_preview>);
  add("POST", repo + "/gc", admin_route<gc_run>);
  add("GET", repo + "/reports/activity", admin_route<activity_report>);
  add("GET", repo + "/dashboard", admin_route<lead_dashboard>);
  add("POST", "/api/admin/server/update", server_update);
  // The downloads bypass the add helper because they need Auth::None. Their handlers must not use
  // call.user.
  router.add({"GET", "/downloads/server/manifest.json", Auth::None, release_manifest});
  router.add({"GET", "/downloads/plugin-ue/{name}", Auth::None, vendor_file});
  router.add({"GET", "/downloads/client/{name}", Auth::None, vendor_file});
}

}  // namespace quarvell::fake_server::detail

namespace quarvell::fake_server {

// Sets, replaces or, with nullopt, removes one download. The path has to be the full request path
// with its leading slash, as vendor_file looks it up. Unlike the route handlers, this function and
// the ones below take the world's mutex themselves.
void set_vendor_file(State& state, const std::string& path, std::optional<std::string> body) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  auto& files = detail::collab_of(world).admin.vendor_files;
  if (body)
    files[path] = std::move(*body);
  else
    files.erase(path);
}

// Fills the log directly, for instance to get enough entries for paging. A count of 0 or less adds
// nothing.
void add_audit_entries(State& state, std::int64_t user_id, const std::string& action, const std::string& entity_type,
                       std::int64_t count) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  auto& audit = detail::collab_of(world).admin.audit;
  // The user need not exist: the entries keep the given id and get null as the username.
  const auto user = world.users.find(user_id);
  for (std::int64_t n = 1; n <= count; ++n) {
    detail::Json entry;
    entry["id"] = audit.size() + 1;
    entry["user_id"] = user_id;
    entry["username"] = user == world.users.end() ? detail::Json(nullptr) : detail::Json(user->second.spec.username);
    entry["action"] = action;
    entry["entity_type"] = entity_type;
    // Runs from 1 to count in each call, while the entry id goes on from the log: 3 entries added
    // to a log of 5 get the ids 6 to 8 and the entity ids 1 to 3.
    entry["entity_id"] = n;
    entry["details"] = {{"seeded", n}};
    entry["created_at"] = world.now_text_locked();
    audit.push_back(std::move(entry));
  }
}

// nullopt takes the manifest away again, and release_manifest goes back to its 404.
void set_server_manifest(State& state, std::optional<std::string> body) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  detail::collab_of(world).admin.server_manifest = std::move(body);
}

// Prepares an update without starting it: it becomes the running one when an administrator posts
// to the update route. Staging again before that replaces the earlier one.
void stage_server_update(State& state, std::vector<std::string> statuses, const std::string& version) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  world.staged_update = detail::World::ServerUpdate{{statuses.begin(), statuses.end()}, version};
}

}  // namespace quarvell::fake_server
