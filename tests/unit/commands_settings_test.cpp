#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/settings.h"
#include "state/settings_files.h"
#include "support/temp_dir.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state::AppState s;
    s.dirs = state::UserDirs::with_home(home_);
    s.config = state::default_config(s.dirs);
    shared_ = std::make_unique<state::SharedAppState>(std::move(s));
  }

  quarvell::testing::TempDir temp_{"quarvell-cmd"};
  fs::path home_ = temp_.path();
  std::unique_ptr<state::SharedAppState> shared_;
};

TEST_F(SettingsCommands, GetRepliesSevenKeysInOrder) {
  EXPECT_EQ(get_settings(*shared_).value(),
            R"({"default_server_url":"","default_username":"","theme":"dark","show_hidden_files":false,)"
            R"("auto_sync_interval":0,"default_repos_path":")" + (home_ / "Quarvell").string() +
                R"(","parallel_uploads":16})");
  shared_->write()->config.default_repos_path = fs::path("/a\xff");
  EXPECT_THAT(get_settings(*shared_).value(), ::testing::HasSubstr("\"/a\xEF\xBF\xBD\""));
}

TEST_F(SettingsCommands, SaveChangesOnlyGivenKeysAndClampsUploads) {
  const std::pair<std::uint32_t, std::uint32_t> clamps[] = {{0, 1}, {1, 1}, {32, 32}, {33, 32}, {4294967295u, 32}};
  for (const auto& [given, stored] : clamps) {
    SCOPED_TRACE(given);
    SettingsUpdate u;
    u.parallel_uploads = given;
    ASSERT_EQ(save_settings(*shared_, u).value(), "null");
    EXPECT_EQ(shared_->read()->config.parallel_uploads, stored);
  }
  auto update = read_settings_argument(records::JsonValue::parse(R"({"theme":"light","default_username":null,"x":1})"));
  ASSERT_TRUE(update);
  ASSERT_TRUE(save_settings(*shared_, *update));
  EXPECT_EQ(shared_->read()->config.theme, "light");
  EXPECT_EQ(shared_->read()->config.default_username, "");
  EXPECT_FALSE(read_settings_argument(records::JsonValue::parse(R"({"parallel_uploads":-1})")));
  EXPECT_THAT(read_settings_argument(records::JsonValue::parse(R"([null])")).error().message,
              ::testing::HasSubstr("struct SettingsUpdate with 7 elements"));
}

TEST_F(SettingsCommands, SavingTheWholeReplyOrNothingRewritesTheSameValues) {
  const std::string before = get_settings(*shared_).value();
  const fs::path config = home_ / ".config/com.quarvell.Quarvell/config.toml";
  for (const char* settings : {"whole reply", "{}"}) {
    SCOPED_TRACE(settings);
    fs::remove(config);
    auto update = read_settings_argument(
        records::JsonValue::parse(std::string(settings) == "{}" ? std::string("{}") : before));
    ASSERT_TRUE(update);
    ASSERT_EQ(save_settings(*shared_, *update).value(), "null");
    EXPECT_EQ(get_settings(*shared_).value(), before);
    EXPECT_TRUE(fs::exists(config));
  }
}

TEST_F(SettingsCommands, SaveWritesTheAccountFileAndKeepsChangesWhenSavingFails) {
  SettingsUpdate u;
  u.default_server_url = "https://10.0.0.5:8443/";
  u.default_username = "ann";
  ASSERT_TRUE(save_settings(*shared_, u));
  EXPECT_TRUE(fs::exists(home_ / ".config/com.quarvell.Quarvell/config_10.0.0.5_8443_ann.toml"));

  shared_->write()->dirs = state::UserDirs{};  // no configuration folder
  SettingsUpdate theme;
  theme.theme = "blue";
  auto failed = save_settings(*shared_, theme);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_message(failed.error()), "Configuration error: Could not determine config directory");
  EXPECT_EQ(shared_->read()->config.theme, "blue");
}

}  // namespace
}  // namespace quarvell::commands
