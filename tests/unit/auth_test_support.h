// Small helpers of the sign-in, token and account tests: a recorded log, a
// throwaway home folder, a state whose settings live there, JWT-shaped
// tokens, and an in-memory keychain installed for the test's duration.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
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

namespace quarvell::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Replaces the default logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<RecordingSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() { return sink_->lines(); }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.level == level && l.text == text; });
  }
  // A line of that level whose text begins with `prefix` (for lines that
  // end in an error's wording).
  bool starts(spdlog::level::level_enum level, const std::string& prefix) {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogLine& l) { return l.level == level && l.text.starts_with(prefix); });
  }
  bool mentions(const std::string& fragment) {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogLine& l) { return l.text.find(fragment) != std::string::npos; });
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() / ("quarvell-auth-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// Installs a fresh in-memory keychain for the token store while it lives.
class KeychainScope {
 public:
  KeychainScope() : keychain(std::make_shared<platform::MemoryKeychain>()) { api::install_token_keychain(keychain); }
  ~KeychainScope() { api::install_token_keychain(nullptr); }
  KeychainScope(const KeychainScope&) = delete;
  KeychainScope& operator=(const KeychainScope&) = delete;
  std::shared_ptr<platform::MemoryKeychain> keychain;
};

// A state whose settings files live in a throwaway home folder.
inline state::AppStateHandle make_state(const std::filesystem::path& home) {
  state::AppState s;
  s.dirs = state::UserDirs::with_home(home);
  s.config = state::default_config(s.dirs);
  return std::make_shared<state::SharedAppState>(std::move(s));
}

inline state::AppConfig disk_config(const std::filesystem::path& home) {
  auto config = state::load_config(state::UserDirs::with_home(home));
  EXPECT_TRUE(config.has_value());
  return config.value_or(state::AppConfig{});
}

}  // namespace quarvell::testing
