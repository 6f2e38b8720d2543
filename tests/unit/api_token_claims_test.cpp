#include <gtest/gtest.h>

#include "api/token_claims.h"

namespace quarvell::api {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string standard_padded(std::string_view bytes) {
  std::string s = b64url(bytes);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  return s;
}

std::string token(std::string_view payload) { return "h." + b64url(payload) + ".s"; }

TEST(TokenClaimsTest, PayloadDecodingAcceptsExactlyTheCanonicalForms) {
  // Bytes whose encodings use the characters that differ between alphabets.
  const std::string payload = R"({"k":"???>>>~~~"})";
  const std::string url = b64url(payload);
  ASSERT_NE(url.find_first_of("-_"), std::string::npos);
  const std::string standard = standard_padded(payload);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  ASSERT_NE(standard.find('='), std::string::npos);

  struct Case {
    std::string token;
    bool decodes;
  };
  const Case cases[] = {
      {"h." + url + ".s", true},
      {"." + b64url("{}") + ".", true},
      {"h." + url, false},                    // two parts
      {"h." + url + ".s.x", false},           // four parts
      {"h." + url + "==.s", false},           // url-safe but padded
      {"h." + standard + ".s", true},         // standard alphabet, padded
      {"h." + standard.substr(0, standard.find('=')) + ".s", false},  // standard without its padding
      {"h." + b64url("{}").substr(0, 2) + "B.s", false},              // leftover bits set
      {"h." + b64url("not json") + ".s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(decode_jwt_payload(c.token).has_value(), c.decodes);
  }
  EXPECT_EQ(decode_jwt_payload("." + b64url("{}") + ".")->dump(), "{}");
  EXPECT_EQ(decode_jwt_payload(token("[1,2]"))->dump(), "[1,2]");
}

TEST(TokenClaimsTest, SecondsLeftNeedAnIntegerExpiry) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> left;
  };
  const Case cases[] = {
      {R"({"exp":1700000100})", 100},
      {R"({"exp":1700000000})", 0},
      {R"({"exp":-5})", -1'700'000'005},
      {R"({"exp":1.7e9})", std::nullopt},
      {R"({"exp":1700000100.0})", std::nullopt},
      {R"({"exp":"1700000100"})", std::nullopt},
      {R"({"exp":9223372036854775808})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1700000100])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(token_seconds_left(token(c.payload), kNow), c.left);
  }
}

TEST(TokenClaimsTest, ClaimsFollowTheIdAndDefaultRules) {
  struct Case {
    std::string payload;
    std::optional<std::string> id;  // none: no claims
    std::string role = "user";
    bool mcp = false;
    std::optional<std::string> email = std::nullopt;
  };
  const Case cases[] = {
      {R"({"sub":42,"username":"ann"})", "42"},
      {R"({"sub":-3,"username":"ann"})", "-3"},
      {R"({"sub":"s-1","user_id":"u-1","username":"ann"})", "s-1"},
      {R"({"sub":42,"user_id":"u-1","username":"ann"})", "u-1"},  // a text claim wins
      {R"({"user_id":7,"username":"ann"})", "7"},
      {R"({"sub":4.5,"username":"ann"})", std::nullopt},
      {R"({"sub":"x"})", std::nullopt},  // no user name
      {R"({"sub":"x","username":"ann","role":null,"mcp":"true"})", "x"},
      {R"({"sub":"x","username":"ann","role":"admin","mcp":true,"email":"a@b"})", "x", "admin", true, "a@b"},
      {R"({"sub":"x","username":"ann","mcp":1,"email":5})", "x"},
      {R"({"sub":"x","username":"ann","exp":1700000000})", std::nullopt},  // expired this second
      {R"({"sub":"x","username":"ann","exp":1700000001})", "x"},
      {R"({"sub":"x","username":"ann","exp":"soon"})", "x"},  // no readable expiry: accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto claims = read_token_claims(token(c.payload), kNow);
    ASSERT_EQ(claims.has_value(), c.id.has_value());
    if (!claims) continue;
    EXPECT_EQ(claims->id, *c.id);
    EXPECT_EQ(claims->username, "ann");
    EXPECT_EQ(claims->role, c.role);
    EXPECT_EQ(claims->must_change_password, c.mcp);
    EXPECT_EQ(claims->email, c.email);
  }
}

}  // namespace
}  // namespace quarvell::api
