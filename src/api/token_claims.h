// What an access token says about itself. The client never checks the
// signature: it reads the middle part only to learn the expiry and the
// signed-in user. Malformed tokens simply give no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/account_records.h"
#include "records/json_value.h"

namespace quarvell::api {

// The user a token describes, stored as a session's user like the one
// sign-in builds from the server's reply.
using TokenClaims = records::CurrentUser;

// Seconds since the Unix epoch, whole seconds.
std::int64_t unix_now();

// The payload (any JSON value), or none for a malformed token.
std::optional<records::JsonValue> decode_jwt_payload(std::string_view token);

// Seconds until "exp" (zero or negative: expired), or none when the token
// has no readable expiry.
std::optional<std::int64_t> token_seconds_left(std::string_view token, std::int64_t now);
inline std::optional<std::int64_t> token_seconds_left(std::string_view token) {
  return token_seconds_left(token, unix_now());
}

// The user of the token, or none; an expired token is refused (and logged).
std::optional<TokenClaims> read_token_claims(std::string_view token, std::int64_t now);
inline std::optional<TokenClaims> read_token_claims(std::string_view token) {
  return read_token_claims(token, unix_now());
}

// RFC 4648 decoders; none on any deviation from the canonical form.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);
std::optional<std::string> base64_decode_padded(std::string_view text);

}  // namespace quarvell::api
