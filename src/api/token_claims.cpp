/*
 * Reads the payload of an access token and derives the time left and the user from it. The token
 * is split at its dots, the middle part is base64-decoded and parsed as JSON, and single claims
 * are then looked up by name and checked for type. Each stage answers none on bad input, so a
 * failure passes up to the caller without exceptions of its own. The current time is a parameter
 * of the expiry logic, which keeps the results repeatable.
 */
#include "api/token_claims.h"

#include <array>
#include <chrono>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace quarvell::api {
namespace {

// Maps each byte value to its 6-bit value, with -1 for bytes outside the alphabet. The two
// alphabets differ only in the symbols for 62 and 63.
constexpr std::array<std::int8_t, 256> make_table(char c62, char c63) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int k = 0; k < 26; ++k) {
    t[static_cast<std::size_t>('A' + k)] = static_cast<std::int8_t>(k);
    t[static_cast<std::size_t>('a' + k)] = static_cast<std::int8_t>(26 + k);
  }
  for (int k = 0; k < 10; ++k) t[static_cast<std::size_t>('0' + k)] = static_cast<std::int8_t>(52 + k);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr auto kUrlSafe = make_table('-', '_');
constexpr auto kStandard = make_table('+', '/');

// Decodes symbols without padding; a final group of 2 or 3 symbols must
// leave no bits set beyond the last whole byte.
std::optional<std::string> decode_symbols(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A single leftover symbol carries 6 bits, too few for a byte, so no encoder produces that
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are shifted out at the top of the unsigned value, which is harmless: fewer than 8
    // pending bits are needed at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "TWE" is 18 bits: two bytes, "Ma", and two zero bits left over. "TWF" gives the same bytes but
  // leaves 01 and is refused, so one value has one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> integer_claim(const records::JsonValue& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // A value above INT64_MAX would turn negative in the cast and make a far expiry look long past.
  // Fractions and numeric strings give none.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// The pointer refers into `payload` and must not outlive it. A payload that is not an object has
// no claims.
const records::JsonValue* claim(const records::JsonValue& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  return decode_symbols(text, kUrlSafe);
}

std::optional<std::string> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view symbols = text.substr(0, text.size() - pad);
  // The padding must be exactly what the last group needs.
  if (symbols.size() % 4 != (pad == 0 ? 0u : 4 - pad)) return std::nullopt;
  return decode_symbols(symbols, kStandard);
}

std::optional<records::JsonValue> decode_jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  // Exactly two dots are required, so three parts.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view middle = token.substr(first + 1, second - first - 1);
  auto bytes = base64url_decode_unpadded(middle);
  // The first decoder refuses "=", "+" and "/", so padded or standard-alphabet payloads get a
  // second try. Padding mixed with "-" or "_" fails both.
  if (!bytes) bytes = base64_decode_padded(middle);
  if (!bytes) return std::nullopt;
  auto value = records::read_json_value_body(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::int64_t> token_seconds_left(std::string_view token, std::int64_t now) {
  const auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  const records::JsonValue* exp = claim(*payload, "exp");
  if (exp == nullptr) return std::nullopt;
  const auto at = integer_claim(*exp);
  if (!at) return std::nullopt;
  // Saturate instead of overflowing on absurd claims.
  if (now > 0 && *at < INT64_MIN + now) return INT64_MIN;
  if (now < 0 && *at > INT64_MAX + now) return INT64_MAX;
  // With exp 1000 and now 900 this gives 100; with now 1000 it gives 0, which counts as expired.
  return *at - now;
}

std::optional<TokenClaims> read_token_claims(std::string_view token, std::int64_t now) {
  const auto left = token_seconds_left(token, now);
  // A token with no readable expiry passes this test; only a known time left of zero or less
  // refuses it.
  if (left && *left <= 0) {
    logs::api().info("Token expired - rejecting");
    return std::nullopt;
  }
  const auto payload = decode_jwt_payload(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  const records::JsonValue* sub = claim(*payload, "sub");
  const records::JsonValue* user_id = claim(*payload, "user_id");
  TokenClaims out;
  // Strings win over numbers whichever claim holds them: sub 7 with user_id "u7" gives "u7", and
  // sub 7 alone gives "7".
  if (sub != nullptr && sub->is_string()) {
    out.id = sub->get<std::string>();
  } else if (user_id != nullptr && user_id->is_string()) {
    out.id = user_id->get<std::string>();
  } else if (auto n = sub != nullptr ? integer_claim(*sub) : std::nullopt) {
    out.id = std::to_string(*n);
  } else if (auto m = user_id != nullptr ? integer_claim(*user_id) : std::nullopt) {
    out.id = std::to_string(*m);
  } else {
    return std::nullopt;
  }
  const records::JsonValue* username = claim(*payload, "username");
  // The user name is required because accounts are keyed by it; email, role and mcp may be missing
  // or of the wrong type without refusing the token.
  if (username == nullptr || !username->is_string()) return std::nullopt;
  out.username = username->get<std::string>();
  if (const auto* email = claim(*payload, "email"); email != nullptr && email->is_string())
    out.email = email->get<std::string>();
  const records::JsonValue* role = claim(*payload, "role");
  out.role = role != nullptr && role->is_string() ? role->get<std::string>() : "user";
  const records::JsonValue* mcp = claim(*payload, "mcp");
  out.must_change_password = mcp != nullptr && mcp->is_boolean() && mcp->get<bool>();
  return out;
}

}  // namespace quarvell::api
