// Small helpers of the sign-in, token and account tests: a recorded log, a
// throwaway home folder, a state whose settings live there, JWT-shaped
// tokens, and an in-memory keychain.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/token_store.h"
#include "platform/keychain/memory_keychain.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "support/temp_dir.h"
#include "unit/log_capture.h"

namespace quarvell::testing {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

// A token whose payload names the user; `exp` absent when none. `tag`
// makes two tokens of one user differ.
inline std::string make_token(const std::string& username, std::optional<std::int64_t> exp,
                              const std::string& role = "user", const std::string& tag = "") {
  std::string payload = R"({"sub":"7","username":")" + username + R"(","role":")" + role + "\"";
  if (exp) payload += ",\"exp\":" + std::to_string(*exp);
  if (!tag.empty()) payload += R"(,"jti":")" + tag + "\"";
  payload += "}";
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + ".c2ln";
}

inline records::CurrentUser user_named(const std::string& name, const std::string& role = "user") {
  return records::CurrentUser{"7", name, std::nullopt, role, false};
}

// A state whose settings files live in a throwaway home folder and whose
// tokens go to `keychain` (none: no secret store).
inline state::AppStateHandle make_state(const std::filesystem::path& home,
                                        std::shared_ptr<platform::Keychain> keychain = nullptr) {
  state::AppState s;
  s.dirs = state::UserDirs::with_home(home);
  s.config = state::default_config(s.dirs);
  s.keychain = std::move(keychain);
  return std::make_shared<state::SharedAppState>(std::move(s));
}

inline state::AppConfig disk_config(const std::filesystem::path& home) {
  auto config = state::load_config(state::UserDirs::with_home(home));
  EXPECT_TRUE(config.has_value());
  return config.value_or(state::AppConfig{});
}

}  // namespace quarvell::testing
