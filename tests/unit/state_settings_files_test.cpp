#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/leftovers.h"
#include "state/settings_files.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace quarvell::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = UserDirs::with_home(home_);
  }

  fs::path dir() const { return home_ / ".config" / "com.quarvell.Quarvell"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  quarvell::testing::TempDir temp_{"quarvell-settings"};
  fs::path home_ = temp_.path();
  UserDirs dirs_;
};

TEST_F(SettingsFiles, ConfigFolderFollowsXdgThenHome) {
  EXPECT_EQ(config_dir(UserDirs{"/h", std::nullopt}), fs::path("/h/.config/com.quarvell.Quarvell"));
  EXPECT_EQ(config_dir(UserDirs{"/h", fs::path("/x")}), fs::path("/x/com.quarvell.Quarvell"));
  EXPECT_EQ(config_dir(UserDirs{"/h", fs::path("rel")}), fs::path("/h/.config/com.quarvell.Quarvell"));
  EXPECT_EQ(config_dir(UserDirs{}), std::nullopt);
  EXPECT_EQ(default_repos_folder(UserDirs{}), fs::path("./repos"));
  auto none = load_config(UserDirs{});
  ASSERT_FALSE(none);
  EXPECT_EQ(error_message(none.error()), "Configuration error: Could not determine config directory");
  EXPECT_FALSE(save_config(UserDirs{}, AppConfig{}));
}

TEST_F(SettingsFiles, SaveWritesGlobalAndAccountFilesPrivately) {
  AppConfig c = default_config(dirs_);
  c.default_server_url = "https://10.0.0.5:8443/";
  c.default_username = "ann";
  c.theme = "light";
  c.auth_token = "secret";
  ASSERT_TRUE(save_config(dirs_, c));

  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "config_10.0.0.5_8443_ann.toml"}));
  EXPECT_EQ(mode(dir() / "config.toml"), 0600u);
  EXPECT_EQ(mode(dir() / "config_10.0.0.5_8443_ann.toml"), 0600u);
  EXPECT_THAT(read(dir() / "config.toml"), HasSubstr("theme = \"dark\"\n"));
  EXPECT_THAT(read(dir() / "config.toml"), HasSubstr("auth_token = \"secret\"\n"));
  EXPECT_THAT(read(dir() / "config_10.0.0.5_8443_ann.toml"), HasSubstr("theme = \"light\"\n"));

  auto loaded = load_config(dirs_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c);  // the chosen theme comes back through the account file

  AppConfig no_server = default_config(dirs_);
  no_server.default_username = "bob";
  ASSERT_TRUE(save_config(dirs_, no_server));
  EXPECT_TRUE(fs::exists(dir() / "config_bob.toml"));
}

TEST_F(SettingsFiles, SettingsSavedBeforeAnySignInComeBack) {
  AppConfig c = default_config(dirs_);
  c.theme = "light";
  c.show_hidden_files = true;
  c.parallel_uploads = 7;
  ASSERT_TRUE(save_config(dirs_, c));
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml"}));
  auto loaded = load_config(dirs_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c);
  // The first account to sign in starts from them.
  auto scoped = load_scoped_config(dirs_, "https://s.example", "ann");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->theme, "light");
  EXPECT_EQ(scoped->parallel_uploads, 7);
}

TEST_F(SettingsFiles, FoldersWeCreateAreOwnerOnlyAndExistingOnesAreLeftAlone) {
  ASSERT_TRUE(save_config(dirs_, default_config(dirs_)));
  EXPECT_EQ(mode(home_ / ".config"), 0700u);
  EXPECT_EQ(mode(dir()), 0700u);

  // A ~/.config that exists keeps its mode.
  fs::remove_all(home_ / ".config");
  fs::create_directories(home_ / ".config");
  fs::permissions(home_ / ".config", fs::perms(0755));
  ASSERT_TRUE(save_config(dirs_, default_config(dirs_)));
  EXPECT_EQ(mode(home_ / ".config"), 0755u);
  EXPECT_EQ(mode(dir()), 0700u);
  // A file where the folder should be is an error, not a crash.
  fs::remove_all(home_ / ".config");
  std::ofstream(home_ / ".config") << "not a folder";
  EXPECT_FALSE(save_config(dirs_, default_config(dirs_)));
}

// The settings folder holds tokens: one that exists is used only when it
// is the user's own, and one that others may look into is made private.
TEST_F(SettingsFiles, AnExistingFolderIsMadePrivateAndAnotherUsersIsRefused) {
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms(0755));
  ASSERT_TRUE(load_config(dirs_));
  EXPECT_EQ(mode(dir()), 0700u) << "made private by a load";
  fs::permissions(dir(), fs::perms(0777));
  ASSERT_TRUE(save_config(dirs_, default_config(dirs_)));
  EXPECT_EQ(mode(dir()), 0700u) << "made private by a save";

  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  AppConfig config = default_config(dirs_);
  config.default_username = "ann";
  config.auth_token = "secret";
  ASSERT_TRUE(save_config(dirs_, config));
  ASSERT_EQ(::chown(dir().c_str(), 4242, 4242), 0);
  const std::string kept = read(dir() / "config.toml");
  const auto outcome_of = [](const Result<AppConfig>& loaded) -> Result<void> {
    if (loaded) return {};
    return std::unexpected(loaded.error());
  };
  for (const auto& [name, outcome] : std::vector<std::pair<std::string, Result<void>>>{
           {"save", save_config(dirs_, default_config(dirs_))},
           {"load", outcome_of(load_config(dirs_))},
           {"scoped load", outcome_of(load_scoped_config(dirs_, "https://srv", "ann"))},
           {"create", create_private_folders(dir())}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(error_message(outcome.error()), "File error: " + dir().string() + " belongs to another user");
  }
  EXPECT_EQ(read(dir() / "config.toml"), kept) << "nothing written there";

  // A link of another user standing for the folder is refused the same way.
  ASSERT_EQ(::chown(dir().c_str(), ::getuid(), ::getgid()), 0);
  const fs::path real = home_ / "real-settings";
  fs::rename(dir(), real);
  fs::create_directory_symlink(real, dir());
  ASSERT_EQ(::lchown(dir().c_str(), 4242, 4242), 0);
  EXPECT_FALSE(load_config(dirs_).has_value());
}

// A write cut short by a kill leaves its temporary, which may hold a token:
// those of ended runs that recorded the folder go; a live run's, and names
// of that shape that no record proves ours, stay.
TEST_F(SettingsFiles, TemporariesOfRunsThatEndedAreRemovedOthersStay) {
  const testing::ScopedRunRecords records;
  fs::create_directories(dir());
  const std::string ended = testing::ended_run(testing::RunSteps()
                                                   .note(dir())
                                                   .write(dir() / "config.toml.tmp-{run}-0", "auth_token = \"old\"\n")
                                                   .write(dir() / "config_s_ann.toml.tmp-{run}-12", "x"));
  const std::string dead = testing::ended_process_id();
  const std::string alive = run_id();
  put("config.toml", "theme = \"dark\"\n");
  put("config.toml.tmp-" + alive + "-3", "being written");
  put("config.toml.tmp-" + dead + "-1", "a name alone");
  put("notes.txt", "hand made");
  remove_stale_temporaries(dir());
  std::vector<std::string> kept{"config.toml", "config.toml.tmp-" + alive + "-3", "config.toml.tmp-" + dead + "-1",
                                "notes.txt"};
  std::sort(kept.begin(), kept.end());  // a run id may sort either side of a process id
  EXPECT_EQ(names(), kept);
}

TEST_F(SettingsFiles, PrivateFileIsNeverWiderThanOwnerOnly) {
  const mode_t old = ::umask(0);  // even with no umask at all
  fs::create_directories(dir());
  const fs::path target = dir() / "x.toml";
  std::ofstream(target) << "old contents";
  ::chmod(target.c_str(), 0644);
  auto ok = write_private_file(target, "new");
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"x.toml"});  // no temporary left

  auto missing = write_private_file(home_ / "no" / "such" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::FileError);
}

TEST_F(SettingsFiles, ALinkedConfigStaysALinkAndItsFileGetsTheNewText) {
  // config.toml -> ../dots/config.toml -> inner/quarvell.toml, as dotfile
  // managers lay it out.
  fs::create_directories(dir());
  fs::create_directories(home_ / "dots" / "inner");
  const fs::path file = home_ / "dots" / "inner" / "quarvell.toml";
  std::ofstream(file) << "theme = \"light\"\n";
  fs::create_symlink("inner/quarvell.toml", home_ / "dots" / "config.toml");
  fs::create_symlink(home_ / "dots" / "config.toml", dir() / "config.toml");

  AppConfig c = default_config(dirs_);
  c.theme = "dark";
  c.auth_token = "kept";
  ASSERT_TRUE(save_config(dirs_, c));
  EXPECT_TRUE(fs::is_symlink(dir() / "config.toml"));
  EXPECT_TRUE(fs::is_symlink(home_ / "dots" / "config.toml"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_THAT(read(file), HasSubstr("auth_token = \"kept\"\n"));
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});  // no temporary here
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(file.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"quarvell.toml"});  // nor there

  // Text that does not parse is kept aside beside the file, and the link
  // still names the settings.
  std::ofstream(file) << "theme = \n[[broken";
  ASSERT_TRUE(save_config(dirs_, c));
  EXPECT_TRUE(fs::is_symlink(dir() / "config.toml"));
  EXPECT_THAT(read(file), HasSubstr("auth_token = \"kept\"\n"));
  beside.clear();
  for (const auto& e : fs::directory_iterator(file.parent_path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_THAT(beside[1], ::testing::StartsWith("quarvell.toml.unreadable-"));
  EXPECT_EQ(read(file.parent_path() / beside[1]), "theme = \n[[broken");
}

TEST_F(SettingsFiles, ADanglingLinkGetsItsFileCreatedAndALinkThatLeadsNowhereIsRefused) {
  // A dangling link still says where the user keeps the file: creating it
  // there keeps the link working; only a missing folder or a loop is refused,
  // and then the link is left exactly as it was.
  fs::create_directories(dir());
  fs::create_directories(home_ / "dots");
  struct Case {
    const char* name;
    fs::path points_to;
    bool written;
  };
  for (const Case& c : {Case{"missing file", home_ / "dots" / "quarvell.toml", true},
                        Case{"missing folder", home_ / "gone" / "quarvell.toml", false},
                        Case{"loop", dir() / "x.toml", false}}) {
    const fs::path link = dir() / "x.toml";
    fs::remove(link);
    fs::remove(c.points_to);
    fs::create_symlink(c.points_to, link);
    const Result<void> result = write_private_file(link, "new");
    EXPECT_EQ(result.has_value(), c.written) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind, ErrorKind::FileError) << c.name;
    }
    ASSERT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), c.points_to) << c.name;
    if (c.written) {
      EXPECT_EQ(read(c.points_to), "new") << c.name;
    }
    EXPECT_EQ(names(), std::vector<std::string>{"x.toml"}) << c.name;
  }
}

TEST_F(SettingsFiles, ALinkOfAnotherUserIsNotFollowed) {
  // Our link leads into a shared folder where someone else has put a link
  // to another of our files: the save must not land there.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  fs::create_directories(dir());
  fs::create_directories(home_ / "shared");
  const fs::path victim = home_ / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "keep me";
  const fs::path planted = home_ / "shared" / "quarvell.toml";
  fs::create_symlink(victim, planted);
  ASSERT_EQ(::lchown(planted.c_str(), 4242, 4242), 0);
  fs::create_symlink(planted, dir() / "config.toml");

  const Result<void> result = write_private_file(dir() / "config.toml", "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::FileError);
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir() / "config.toml"));
}

TEST_F(SettingsFiles, AWriteCutShortLeavesTheOldFileWhole) {
  const std::string old_text = "theme = \"light\"\n";
  put("config.toml", old_text);
  // A file size limit stops the write part-way, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 8;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_private_file(dir() / "config.toml", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(error_message(result.error()), "File error: File too large (os error 27)");
  EXPECT_EQ(read(dir() / "config.toml"), old_text);
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});  // the temporary is gone
}

TEST_F(SettingsFiles, UnparsableConfigLoadsAsDefaultsAndIsKeptAsideOnSave) {
  put("config.toml", "theme = \n[[broken");
  auto loaded = load_config(dirs_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, default_config(dirs_));

  ASSERT_TRUE(save_config(dirs_, *loaded));
  const auto files = names();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "config.toml");
  EXPECT_THAT(files[1], ::testing::StartsWith("config.toml.unreadable-"));
  EXPECT_EQ(read(dir() / files[1]), "theme = \n[[broken");
  EXPECT_EQ(mode(dir() / "config.toml"), 0600u);

  // A readable file is simply replaced.
  ASSERT_TRUE(save_config(dirs_, *loaded));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(SettingsFiles, OverlayTakesAccountKeysAndMergesPins) {
  put("config.toml",
      "default_server_url = \"https://srv\"\ndefault_username = \"ann\"\ntheme = \"dark\"\n"
      "[pinned_fingerprints]\nboth = \"fp-1\"\n");
  put("config_srv_ann.toml",
      "default_username = \"someone-else\"\ntheme = \"light\"\nparallel_uploads = 4\n"
      "[pinned_fingerprints]\nboth = \"fp-2\"\nonly = \"fp-3\"\n");
  auto c = load_config(dirs_).value();
  EXPECT_EQ(c.default_username, "ann");  // global keys only from config.toml
  EXPECT_EQ(c.theme, "light");
  EXPECT_EQ(c.parallel_uploads, 4u);
  EXPECT_EQ(c.pinned_fingerprints, (PinTable{{"both", "fp-1"}, {"only", "fp-3"}}));

  put("config_srv_ann.toml", "not toml [");
  EXPECT_EQ(load_config(dirs_).value().theme, "dark");  // a bad account file is ignored
}

TEST_F(SettingsFiles, ScopedLoadFiltersLegacyFileToTheServer) {
  put("config_ann.toml",
      "open_tab_ids = [\"a\", \"b\"]\nactive_tab_id = \"b\"\n"
      "[[recent_repositories]]\nworkspace_id = \"a\"\nid = \"1\"\nname = \"n\"\nserver_url = \"https://ONE/\"\n"
      "local_path = \"/a\"\n"
      "[[recent_repositories]]\nworkspace_id = \"b\"\nid = \"2\"\nname = \"n\"\nserver_url = \"https://two\"\n"
      "local_path = \"/b\"\n");
  auto c = load_scoped_config(dirs_, "http://one", "ann").value();
  EXPECT_EQ(c.default_username, "ann");
  EXPECT_EQ(c.default_server_url, "http://one");
  ASSERT_EQ(c.recent_repositories.size(), 1u);
  EXPECT_EQ(c.recent_repositories[0].workspace_id, "a");
  EXPECT_EQ(c.open_tab_ids, std::vector<std::string>{"a"});
  EXPECT_FALSE(c.active_tab_id);

  // A server-scoped file is taken as it is.
  put("config_one_ann.toml", read(dir() / "config_ann.toml"));
  EXPECT_EQ(load_scoped_config(dirs_, "http://one", "ann").value().recent_repositories.size(), 2u);
}

// Two accounts of one server, or of two servers, whose names the file names
// once joined into one ("a/b" and "a_b"; user "x" on "host:8443" and user
// "8443_x" on "host"), each keep their own settings: what one saves, the
// other never reads.
TEST_F(SettingsFiles, EveryAccountHasASettingsFileOfItsOwn) {
  struct Pair {
    const char* name;
    std::pair<std::string, std::string> one;
    std::pair<std::string, std::string> two;
  };
  const Pair pairs[] = {
      {"a slash and an underscore", {"https://srv", "a/b"}, {"https://srv", "a_b"}},
      {"a port or a user's underscore", {"https://host:8443", "x"}, {"https://host", "8443_x"}},
      {"a percent sign and what it would stand for", {"https://srv", "a%2Fb"}, {"https://srv", "a/b"}},
      {"a NUL and a slash", {"https://srv", std::string("a\0b", 3)}, {"https://srv", "a/b"}},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    fs::remove_all(dir());
    for (const auto& [account, theme] : {std::pair{pair.one, "light"}, std::pair{pair.two, "solarized"}}) {
      AppConfig config = default_config(dirs_);
      config.default_server_url = account.first;
      config.default_username = account.second;
      config.theme = theme;
      ASSERT_TRUE(save_config(dirs_, config));
    }
    EXPECT_EQ(load_scoped_config(dirs_, pair.one.first, pair.one.second).value().theme, "light");
    EXPECT_EQ(load_scoped_config(dirs_, pair.two.first, pair.two.second).value().theme, "solarized");
    EXPECT_NE(scoped_config_path(dirs_, pair.one.first, pair.one.second),
              scoped_config_path(dirs_, pair.two.first, pair.two.second));
    for (const auto& name : names()) EXPECT_EQ(name.find('/'), std::string::npos) << name;
  }
  // Without a server address, each user's older form of the file is its own too.
  EXPECT_NE(legacy_scoped_config_path(dirs_, "a/b"), legacy_scoped_config_path(dirs_, "a_b"));
  EXPECT_NE(legacy_scoped_config_path(dirs_, "h_8443_x"), scoped_config_path(dirs_, "https://h:8443", "x"));
  // The names most accounts have stay the names their files have.
  EXPECT_EQ(scoped_config_path(dirs_, "https://10.0.0.5:8443/", "ann"), dir() / "config_10.0.0.5_8443_ann.toml");
  EXPECT_EQ(legacy_scoped_config_path(dirs_, "ann"), dir() / "config_ann.toml");
}

// An account's file that an earlier version wrote under the name it then
// had is found after the upgrade, carried to the account's own name once (a
// link to a file elsewhere stays a link). Where two accounts shared that
// name, the file holds the settings of the one that saved last (each save
// names its account in it): that one keeps them, and the other starts from
// the defaults rather than see the first's workspaces and tabs; its save
// never overwrites them.
TEST_F(SettingsFiles, AFileWrittenUnderTheNameTwoAccountsSharedGoesToTheAccountThatWroteIt) {
  const auto account_text = [](const std::string& server, const std::string& user, const std::string& theme) {
    return "default_server_url = \"" + server + "\"\ndefault_username = \"" + user + "\"\ntheme = \"" + theme + "\"\n";
  };
  struct Row {
    const char* name;
    std::string shared;                            // the file's name before the upgrade
    std::pair<std::string, std::string> writer;    // the account that saved it last
    std::pair<std::string, std::string> other;     // the account that shared the name
    bool link;                                     // the file is a link to one in another folder
  };
  const Row rows[] = {
      {"a user's underscore", "config_srv_john_doe.toml", {"https://srv", "john_doe"}, {"https://srv", "john/doe"}, false},
      {"a slash, the other account's name unchanged", "config_srv_a_b.toml", {"https://srv", "a/b"},
       {"https://srv_a", "b"}, false},
      {"a slash, through a link", "config_srv_a_b.toml", {"https://srv", "a/b"}, {"https://srv", "a_b"}, true},
      {"the other's own name now", "config_host_8443_x.toml", {"https://host", "8443_x"}, {"https://host:8443", "x"},
       false},
  };
  for (const bool writer_first : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (writer_first ? ", its writer first" : ", the other account first"));
      fs::remove_all(dir());
      fs::remove_all(home_ / "dotfiles");
      const std::string text = account_text(row.writer.first, row.writer.second, "light");
      if (row.link) {
        fs::create_directories(home_ / "dotfiles");
        std::ofstream(home_ / "dotfiles" / "settings.toml") << text;
        fs::create_directories(dir());
        fs::create_symlink(home_ / "dotfiles" / "settings.toml", dir() / row.shared);
      } else {
        put(row.shared, text);
      }
      const auto writer_theme = [&] { return load_scoped_config(dirs_, row.writer.first, row.writer.second).value().theme; };
      const auto other_theme = [&] { return load_scoped_config(dirs_, row.other.first, row.other.second).value().theme; };
      if (writer_first) {
        EXPECT_EQ(writer_theme(), "light");
        EXPECT_EQ(other_theme(), "dark");
      } else {
        EXPECT_EQ(other_theme(), "dark");
        EXPECT_EQ(writer_theme(), "light");
      }
      const fs::path own = *scoped_config_path(dirs_, row.writer.first, row.writer.second);
      EXPECT_EQ(fs::is_symlink(own), row.link);
      EXPECT_THAT(read(own), HasSubstr("theme = \"light\""));
      EXPECT_FALSE(fs::exists(dir() / row.shared)) << "carried once: no copy stays under the shared name";

      // The other account's save is its own, and leaves the writer's alone.
      AppConfig other = default_config(dirs_);
      other.default_server_url = row.other.first;
      other.default_username = row.other.second;
      other.theme = "solarized";
      ASSERT_TRUE(save_config(dirs_, other));
      EXPECT_EQ(other_theme(), "solarized");
      EXPECT_EQ(writer_theme(), "light");
      for (const auto& name : names()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(SettingsFiles, UnreadableConfigIsAnError) {
  put("config.toml", "theme = \"\xff\"\n");
  auto c = load_config(dirs_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::FileError);
}

}  // namespace
}  // namespace quarvell::state
