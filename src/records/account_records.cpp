/*
 * Turns a sign-in reply into the client's own user record and writes that record as JSON, leaving
 * the JSON work to the shared record functions.
 */
#include "records/account_records.h"

#include <string>

namespace quarvell::records {

ReadResult<LoginResponse> read_login_response(std::string_view body) { return read_json<LoginResponse>(body); }

CurrentUser current_user_from_login(const LoginResponse& reply) {
  // Values go to CurrentUser's members by position; the reply's token is left behind.
  return CurrentUser{std::to_string(reply.user.id), reply.user.username, reply.user.email, reply.user.role,
                     reply.must_change_password};
}

void write_current_user(JsonWriter& writer, const CurrentUser& user) { write_json(writer, user); }

std::string reply_optional_current_user(const std::optional<CurrentUser>& user) { return to_json(user); }

}  // namespace quarvell::records
