// Sign-in, token refresh, password change and the unauthenticated server
// information.
#include "fake_server/api_common.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

// The email key is left out when the user has none, so a client sees a missing key and not a null.
Json user_info(const User& user) {
  Json info;
  info["id"] = user.id;
  info["username"] = user.spec.username;
  info["role"] = user.spec.role;
  if (user.spec.email) info["email"] = *user.spec.email;
  return info;
}

// The sign-in reply is a top-level object, without the usual envelope.
Response login_response(World& world, const User& user) {
  Json body;
  // The expiry counts from the moment of this reply, so a refresh starts a full lifetime and takes
  // nothing over from the old token.
  body["token"] = world.mint_token_locked(user.id, world.now_locked() + world.token_lifetime);
  body["user"] = user_info(user);
  body["must_change_password"] = user.spec.must_change_password;
  return Response::json(200, body.dump());
}

Response login(Call& call) {
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "username").is_string() || !field(*body, "password").is_string())
    return bad_request("Expected username and password");
  const User* user = call.world.user_by_name_locked(field(*body, "username").get<std::string>());
  // An unknown name and a wrong password share one reply. The disabled check comes after this, so
  // only a caller with the right password learns that the account is disabled.
  if (user == nullptr || user->spec.password != field(*body, "password").get<std::string>())
    return Response::error(401, "INVALID_CREDENTIALS", "Invalid username or password");
  if (!user->spec.is_active) return forbidden("Account is disabled");
  return login_response(call.world, *user);
}

// The old token stays valid: a client may renew from two places at once.
Response refresh(Call& call) { return login_response(call.world, *call.user); }

Response change_password(Call& call) {
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "current_password").is_string() || !field(*body, "new_password").is_string())
    return bad_request("Expected current_password and new_password");
  User& user = call.world.users.at(call.user->id);
  if (field(*body, "current_password").get<std::string>() != user.spec.password)
    return Response::error(401, "INVALID_CREDENTIALS", "Current password is incorrect");
  const std::string new_password = field(*body, "new_password").get<std::string>();
  // A refused password returns before anything is changed: 7 bytes fail, 8 pass.
  if (new_password.size() < 8) return bad_request("Password must be at least 8 characters");
  user.spec.password = new_password;
  user.spec.must_change_password = false;
  const std::int64_t id = user.id;
  // Every token of this user goes, including the one that carried this call, so the client has to
  // sign in again. Tokens of other users stay.
  std::erase_if(call.world.tokens, [id](const auto& entry) { return entry.second.user_id == id; });
  return Response::envelope(R"({"message":"Password changed"})");
}

// Each call moves a running update one step. With two statuses queued, the first two calls report
// them in order, and the third finds the queue empty, switches to the new version and sends no
// update_status.
Response server_info(Call& call) {
  World& world = call.world;
  Json status = nullptr;
  if (world.running_update) {
    auto& update = *world.running_update;
    if (update.statuses.empty()) {
      // The version is copied before the reset, because update refers into the object that the
      // reset destroys.
      world.server_version = update.version;
      world.running_update.reset();
    } else {
      status = update.statuses.front();
      update.statuses.pop_front();
    }
  }
  std::string body = "{\"version\":" + Json(world.server_version).dump() +
                     ",\"tls_mode\":" + Json(world.tls_mode).dump();
  if (!status.is_null()) body += ",\"update_status\":" + status.dump();
  const std::string fingerprint = world.reported_fingerprint_json_locked();
  if (!fingerprint.empty()) body += ",\"tls_fingerprint\":" + fingerprint;
  body += "}";
  return Response::json(200, body);
}

}  // namespace

void add_auth_routes(Router& router) {
  router.add({"POST", "/api/auth/login", Auth::None, login});
  // refresh and change_password dereference call.user without a null check, so they need
  // Auth::Bearer; login and server_info never touch it.
  router.add({"POST", "/api/auth/refresh", Auth::Bearer, refresh});
  router.add({"POST", "/api/auth/change-password", Auth::Bearer, change_password});
  router.add({"GET", "/api/server-info", Auth::None, server_info});
}

}  // namespace quarvell::fake_server::detail
