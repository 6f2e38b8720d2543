/*
 * Checks how settings are read and saved: save_settings applies a SettingsUpdate to the config in
 * memory and writes it to a TOML file, and get_settings renders that config as JSON text. Updates
 * are built field by field or parsed from JSON by read_settings_argument, and results are checked
 * in the shared state, on disk, or both. The sign-in state decides the main rule: signed in, the
 * server and user are held fixed; signed out, a save may move to another account's file.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/settings.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "support/temp_dir.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SettingsCommands : public ::testing::Test {
 protected:
  // Builds a signed-out state with default settings and writes nothing to disk. One test calls it
  // again for each row to start over, so it must stay repeatable.
  void SetUp() override {
    state::AppState s;
    s.dirs = state::UserDirs::with_home(home_);
    s.config = state::default_config(s.dirs);
    shared_ = std::make_unique<state::SharedAppState>(std::move(s));
  }

  fs::path dir() const { return home_ / ".config/com.quarvell.Quarvell"; }
  // What the account of `url` and `user` has in its own settings file.
  state::AppConfig saved_account(const std::string& url, const std::string& user) {
    auto loaded = state::load_scoped_config(shared_->read()->dirs, url, user);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : state::AppConfig{};
  }
  // ann on srv:8443 is signed in, with one workspace of her own.
  void sign_in_ann() {
    auto s = shared_->write();
    s->config.default_server_url = "https://srv:8443";
    s->config.default_username = "ann";
    s->config.recent_repositories = {workspace("ann-ws")};
    s->active_account_key = state::account_key("https://srv:8443", "ann");
    s->token = "ann-token";
  }
  static records::Repository workspace(const std::string& id) {
    records::Repository r;
    r.workspace_id = id;
    r.name = id;
    r.server_url = "https://srv:8443";
    r.local_path = "/w/" + id;
    return r;
  }

  quarvell::testing::TempDir temp_{"quarvell-cmd"};
  // Must stay below temp_: members are initialised in declaration order, and this one reads
  // temp_.path().
  fs::path home_ = temp_.path();
  std::unique_ptr<state::SharedAppState> shared_;
};

TEST_F(SettingsCommands, GetRepliesSevenKeysInOrder) {
  EXPECT_EQ(get_settings(*shared_).value(),
            R"({"default_server_url":"","default_username":"","theme":"dark","show_hidden_files":false,)"
            R"("auto_sync_interval":0,"default_repos_path":")" + (home_ / "Quarvell").string() +
                R"(","parallel_uploads":16})");
  // The byte 0xFF never occurs in UTF-8, so the reply carries U+FFFD (EF BF BD) in its place.
  shared_->write()->config.default_repos_path = fs::path("/a\xff");
  EXPECT_THAT(get_settings(*shared_).value(), ::testing::HasSubstr("\"/a\xEF\xBF\xBD\""));
}

TEST_F(SettingsCommands, SaveChangesOnlyGivenKeysAndClampsUploads) {
  // The kept range is 1 to 32: 0 rises to 1, 33 drops to 32, and the largest 32-bit value also
  // gives 32 instead of wrapping.
  const std::pair<std::uint32_t, std::uint32_t> clamps[] = {{0, 1}, {1, 1}, {32, 32}, {33, 32}, {4294967295u, 32}};
  for (const auto& [given, stored] : clamps) {
    SCOPED_TRACE(given);
    SettingsUpdate u;
    u.parallel_uploads = given;
    ASSERT_EQ(save_settings(*shared_, u).value(), "null");
    EXPECT_EQ(shared_->read()->config.parallel_uploads, stored);
  }
  // The null and the unknown key x are both accepted: the user name keeps its empty value and the
  // theme changes.
  auto update = read_settings_argument(records::JsonValue::parse(R"({"theme":"light","default_username":null,"x":1})"));
  ASSERT_TRUE(update);
  ASSERT_TRUE(save_settings(*shared_, *update));
  EXPECT_EQ(shared_->read()->config.theme, "light");
  EXPECT_EQ(shared_->read()->config.default_username, "");
  // A negative count is refused while parsing, not clamped to 1 as a given 0 is.
  EXPECT_FALSE(read_settings_argument(records::JsonValue::parse(R"({"parallel_uploads":-1})")));
  EXPECT_THAT(read_settings_argument(records::JsonValue::parse(R"([null])")).error().message,
              ::testing::HasSubstr("struct SettingsUpdate with 7 elements"));
}

TEST_F(SettingsCommands, SavingTheWholeReplyOrNothingRewritesTheSameValues) {
  const std::string before = get_settings(*shared_).value();
  const fs::path config = home_ / ".config/com.quarvell.Quarvell/config.toml";
  for (const char* settings : {"whole reply", "{}"}) {
    SCOPED_TRACE(settings);
    // Removed on each pass, so the file found at the end was written by this pass's save, even for
    // an update that names no key.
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
  // The name comes from the server and user: the scheme and closing slash are dropped, and the
  // colon before the port turns into an underscore.
  EXPECT_TRUE(fs::exists(home_ / ".config/com.quarvell.Quarvell/config_10.0.0.5_8443_ann.toml"));

  shared_->write()->dirs = state::UserDirs{};  // no configuration folder
  SettingsUpdate theme;
  theme.theme = "blue";
  auto failed = save_settings(*shared_, theme);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_message(failed.error()), "Configuration error: Could not determine config directory");
  // The change stays in memory although the write failed. A refused save differs: it leaves the
  // memory untouched as well.
  EXPECT_EQ(shared_->read()->config.theme, "blue");
}

// The default server and user name pick the server that calls without a
// workspace go to and the file the account's settings are saved in: a save
// while signed in never moves them to another account.
TEST_F(SettingsCommands, WhileSignedInAnotherServerOrUserIsRefusedAndNothingIsSaved) {
  // For server and user, std::nullopt means the key was not given and passes, while an empty
  // string is a given value and counts as another server.
  struct Row {
    std::string name;
    std::optional<std::string> server;
    std::optional<std::string> user;
    bool refused;
  };
  const Row rows[] = {
      {"another port", "https://srv:9443", std::nullopt, true},
      {"another host", "https://other:8443", "ann", true},
      {"another user", "https://srv:8443", "bob", true},
      {"no server", "", std::nullopt, true},
      {"the same, as the screen sends it back", "https://srv:8443", "ann", false},
      {"the same server spelt otherwise", "HTTPS://Srv:8443/", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An accepted row leaves a file and a light theme behind, so the folder and the state are both
    // reset.
    fs::remove_all(dir());
    SetUp();
    sign_in_ann();
    SettingsUpdate u;
    u.default_server_url = row.server;
    u.default_username = row.user;
    u.theme = "light";
    const auto saved = save_settings(*shared_, u);
    const state::AppConfig c = shared_->read()->config;
    // The stored spelling stays either way: it names the account's file.
    EXPECT_EQ(c.default_server_url, "https://srv:8443");
    EXPECT_EQ(c.default_username, "ann");
    if (row.refused) {
      ASSERT_FALSE(saved);
      EXPECT_THAT(error_message(saved.error()),
                  HasSubstr("those of the signed-in account (ann on https://srv:8443); to use another server or "
                            "user, add or switch accounts from Accounts. Nothing was saved."));
      // The theme in the same update was acceptable, yet it is dropped too: a refusal covers the
      // whole update.
      EXPECT_EQ(c.theme, "dark");
      EXPECT_FALSE(fs::exists(dir())) << "a refused save writes no file";
    } else {
      ASSERT_TRUE(saved) << error_message(saved.error());
      EXPECT_EQ(saved_account("https://srv:8443", "ann").theme, "light");
    }
  }
}

TEST_F(SettingsCommands, AServerAddressNoSignInTakesIsRefused) {
  const char* const refused[] = {"https://srv:99999", "https://srv:0", "https://srv:84a3", "https://:8443",
                                 "srv:8443", "https://srv :8443"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    SettingsUpdate u;
    u.default_server_url = url;
    u.theme = "light";
    const auto saved = save_settings(*shared_, u);
    ASSERT_FALSE(saved);
    EXPECT_THAT(error_message(saved.error()), HasSubstr("cannot be used"));
    EXPECT_THAT(error_message(saved.error()), HasSubstr("Nothing was saved."));
    EXPECT_EQ(shared_->read()->config.default_server_url, "");
    EXPECT_EQ(shared_->read()->config.theme, "dark");
  }
  // The highest port passes, and the address is stored as typed, closing slash included. An empty
  // address is allowed here because no one is signed in.
  for (const char* url : {"https://srv:65535", "https://10.0.0.5:8443/", ""}) {
    SCOPED_TRACE(url);
    SettingsUpdate u;
    u.default_server_url = url;
    ASSERT_TRUE(save_settings(*shared_, u));
    EXPECT_EQ(shared_->read()->config.default_server_url, url);
  }
}

// Signed out, a save may name another default account (the sign-in screen
// offers it): that account keeps its own workspaces and tabs, and the one
// named before keeps its file.
TEST_F(SettingsCommands, SignedOutAnotherAccountKeepsItsOwnWorkspaces) {
  sign_in_ann();
  // An empty update still saves, which puts ann's file on disk before the account changes.
  ASSERT_TRUE(save_settings(*shared_, SettingsUpdate{}));
  {
    state::AppConfig bob = state::default_config(shared_->read()->dirs);
    bob.default_server_url = "https://srv:9443";
    bob.default_username = "bob";
    bob.recent_repositories = {workspace("bob-ws")};
    bob.open_tab_ids = {"bob-ws"};
    bob.theme = "light";
    ASSERT_TRUE(state::save_config(shared_->read()->dirs, bob));
  }
  {
    // Only the key and token are cleared; ann's server, workspaces and dark theme remain in the
    // shared config, so a save that did not load bob's file first would write her data into it.
    auto s = shared_->write();
    s->active_account_key.reset();
    s->token.reset();
  }
  SettingsUpdate u;
  u.default_server_url = "https://srv:9443";
  u.default_username = "bob";
  u.parallel_uploads = 4;
  ASSERT_TRUE(save_settings(*shared_, u));

  const state::AppConfig bob = saved_account("https://srv:9443", "bob");
  ASSERT_EQ(bob.recent_repositories.size(), 1u);
  EXPECT_EQ(bob.recent_repositories[0].workspace_id, "bob-ws");
  EXPECT_EQ(bob.open_tab_ids, std::vector<std::string>{"bob-ws"});
  // The update gave no theme, so this comes from bob's file; ann's in memory was dark.
  EXPECT_EQ(bob.theme, "light");
  EXPECT_EQ(bob.parallel_uploads, 4u);
  EXPECT_EQ(shared_->read()->config.recent_repositories.size(), 1u);
  const state::AppConfig ann = saved_account("https://srv:8443", "ann");
  ASSERT_EQ(ann.recent_repositories.size(), 1u);
  EXPECT_EQ(ann.recent_repositories[0].workspace_id, "ann-ws");
  // Still the default: the 4 went to bob's file, not hers.
  EXPECT_EQ(ann.parallel_uploads, 16u);
}

}  // namespace
}  // namespace quarvell::commands
