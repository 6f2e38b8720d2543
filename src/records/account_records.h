// The identity of the signed-in user: what the server answers to a sign-in
// or a token refresh (`LoginResponse` with its `UserInfo`), and the client's
// own user record `CurrentUser` that the front end receives.
//
//   auto reply = read_login_response(body);        // no envelope around it
//   CurrentUser user = current_user_from_login(*reply);
//   std::string json = reply_optional_current_user(user);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace quarvell::records {

struct UserInfo {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> email;
  std::string role;
  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  std::string token;
  UserInfo user;
  bool must_change_password = false;  // the only defaulted field: absent reads as false
  bool operator==(const LoginResponse&) const = default;
};

// The signed-in user as the client keeps it; `id` is text because a token's
// claims may carry it either as text or as a number. Written only.
struct CurrentUser {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string role;
  bool must_change_password = false;
  bool operator==(const CurrentUser&) const = default;
};

template <>
struct RecordDef<UserInfo> {
  static constexpr std::string_view name = "UserInfo";
  static auto fields() {
    return std::tuple{field("id", &UserInfo::id), field("username", &UserInfo::username),
                      field("email", &UserInfo::email), field("role", &UserInfo::role)};
  }
};

template <>
struct RecordDef<LoginResponse> {
  static constexpr std::string_view name = "LoginResponse";
  static auto fields() {
    return std::tuple{field("token", &LoginResponse::token), field("user", &LoginResponse::user),
                      field("must_change_password", &LoginResponse::must_change_password, false)};
  }
};

template <>
struct RecordDef<CurrentUser> {
  static constexpr std::string_view name = "CurrentUser";
  static auto fields() {
    return std::tuple{field("id", &CurrentUser::id), field("username", &CurrentUser::username),
                      field("email", &CurrentUser::email), field("role", &CurrentUser::role),
                      field("must_change_password", &CurrentUser::must_change_password)};
  }
};

// The whole body of a sign-in or refresh reply (it has no envelope).
ReadResult<LoginResponse> read_login_response(std::string_view body);

// The user of a sign-in: the id as decimal text, the rest copied.
CurrentUser current_user_from_login(const LoginResponse& reply);

// Appends the user object, keys id, username, email, role,
// must_change_password, email null when absent.
void write_current_user(JsonWriter& writer, const CurrentUser& user);

// The reply of `get_current_user` and `try_restore_auth`: null or the user.
std::string reply_optional_current_user(const std::optional<CurrentUser>& user);

}  // namespace quarvell::records
