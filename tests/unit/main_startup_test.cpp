// Start-up before the shell: log directives, the settings migration that
// saves once, and the merge of the pin file with the settings' pins.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/pin_store.h"
#include "commands/trust.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "main/startup.h"
#include "state/settings_files.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace {

using namespace quarvell;
using namespace quarvell::app;
namespace fs = std::filesystem;

// Exercises the work done before the application state is in use: log directives, ids, the
// settings load and the pin merge. The log tests pass parsed directives to set_log_directives and
// read what a CapturedLog collects. The StartupFiles tests work in a temporary home, put files in
// place, call load_settings_at_start or merge_trusted_servers, and check both the result and what
// is left on disk; a full start calls the two in that order, since the merge takes the pins of the
// loaded settings. The default logger, the directives and the run records belong to the whole
// process, so guard objects reset them when a test ends.
TEST(LogFilter, KeepsGoodDirectivesAndReportsTheOthers) {
  // Spaces around an entry are dropped. "bogus" is no level, "loud" is no level either, and
  // "=info" names no target; each is reported in input order while the good entries still count.
  const LogFilter f = parse_log_filter("debug, quarvell::api=trace ,bogus,x=loud,=info");
  EXPECT_EQ(f.default_level, "debug");
  ASSERT_EQ(f.modules.size(), 1u);
  EXPECT_EQ(f.modules[0], std::make_pair(std::string("quarvell::api"), std::string("trace")));
  EXPECT_EQ(f.problems, (std::vector<std::string>{"ignoring invalid log directive `bogus`",
                                                  "ignoring invalid log directive `x=loud`",
                                                  "ignoring invalid log directive `=info`"}));
  EXPECT_EQ(parse_log_filter(std::nullopt).default_level, "info");
  // Bytes that only look like UTF-8 (an overlong "/", an encoded
  // surrogate) are not text either.
  for (const std::string_view bad : {std::string_view("\xff\xfe", 2), std::string_view("debug\xc0\xaf"),
                                     std::string_view("\xed\xa0\x80" "debug")}) {
    const LogFilter bad_text = parse_log_filter(bad);
    // The value is refused as a whole: "debug" stands readable in two of these, yet the level
    // stays at the default and a single problem is reported.
    EXPECT_EQ(bad_text.default_level, "info");
    EXPECT_EQ(bad_text.problems.size(), 1u);
  }
}

TEST(LogTargets, ADirectiveCoversItsTargetAndThoseBelowAndTheLongestWins) {
  const LogDirectives nested = {{"quarvell", "warn"}, {"quarvell::api", "trace"}, {"quarvell::api::tokens", "off"}};
  // The same directives in the opposite order, to show that length decides between different
  // targets and position does not.
  const LogDirectives reversed(nested.rbegin(), nested.rend());
  struct Case {
    LogDirectives directives;
    std::string_view target;
    // nullopt: no directive covers the target, which is not the same as "off".
    std::optional<std::string> level;
  };
  // A directive covers a longer target only where "::" follows it, so "quarvell::api" reaches
  // "quarvell::api::tokens" but neither "quarvell::apis" nor "quarvell::api:x". All three nested
  // directives cover "quarvell::api::tokens::keyring", and the longest gives "off". When one
  // target is named twice, as in the last case, the later entry wins.
  const std::vector<Case> cases = {
      {{}, "quarvell::api", std::nullopt},
      {{{"quarvell::api", "debug"}}, "quarvell::api", "debug"},
      {{{"quarvell::api", "debug"}}, "quarvell::api::tokens", "debug"},
      {{{"quarvell::api", "debug"}}, "quarvell::apis", std::nullopt},
      {{{"quarvell::api", "debug"}}, "quarvell::api:x", std::nullopt},
      {{{"quarvell::api", "debug"}}, "quarvell", std::nullopt},
      {{{"quarvell::api", "debug"}}, "quarvell::commands", std::nullopt},
      {{{"quarvell:", "debug"}}, "quarvell::api", std::nullopt},
      {{{"api", "debug"}}, "quarvell::api", std::nullopt},
      {nested, "quarvell::commands", "warn"},
      {nested, "quarvell::api", "trace"},
      {nested, "quarvell::api::refresh", "trace"},
      {nested, "quarvell::api::tokens", "off"},
      {nested, "quarvell::api::tokens::keyring", "off"},
      {reversed, "quarvell::commands", "warn"},
      {reversed, "quarvell::api::refresh", "trace"},
      {reversed, "quarvell::api::tokens", "off"},
      {{{"quarvell::api", "debug"}, {"quarvell::api", "error"}}, "quarvell::api", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directive_level(c.directives, c.target), c.level) << c.target << " with " << c.directives.size();
  }
}

// The default logger replaced by one writing "<target> <level> <text>"
// lines to a string while it lives; the directives are cleared after.
class CapturedLog {
 public:
  // The old default logger is taken in the initializer list, before the body replaces it.
  explicit CapturedLog(spdlog::level::level_enum level) : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern("%n %l %v");
    // This level is the one that targets without a directive follow.
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  // The old logger goes back while out_ still exists, since the capturing sink only refers to that
  // stream. Directives are cleared whichever capture ends, so the end of a nested one also removes
  // those set under the outer one.
  ~CapturedLog() {
    spdlog::set_default_logger(previous_);
    set_log_directives({});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(LogTargets, ModuleDirectivesSetTheirTargetsLevelsAndLinesGoToTheDefaultLoggersSinks) {
  const LogFilter filter = parse_log_filter("warn,quarvell::api=debug,quarvell::platform=off");
  ASSERT_TRUE(filter.problems.empty());
  // A logger made before the directives arrive takes them too.
  logs::api().trace("made before");
  {
    CapturedLog log(spdlog::level::from_str(filter.default_level));
    set_log_directives(filter.modules);
    logs::api().debug("api detail {}", 1);
    // This target has no directive of its own and takes debug from "quarvell::api", one level up.
    target_logger("quarvell::api::tokens").debug("below api");
    logs::commands().info("commands at info");
    logs::commands().warn("commands at warn");
    logs::platform().error("platform error");
    logs::main().warn("main at warn");
    // The info line is missing because commands follows the default of warn, and the platform
    // error because "off" drops even errors.
    EXPECT_EQ(log.text(),
              "quarvell::api debug api detail 1\n"
              "quarvell::api::tokens debug below api\n"
              "quarvell::commands warning commands at warn\n"
              "quarvell::main warning main at warn\n");
    {
      // A logger installed later (as a test's capture is) gets the lines,
      // and targets without a directive follow its level.
      CapturedLog inner(spdlog::level::info);
      // Dropped under the outer capture at warn, this now passes at info, so the level is not
      // fixed when the logger is made. The api line below passes at debug although the new logger
      // stands at info, because its directive still holds.
      logs::commands().info("commands to the new sinks");
      logs::api().debug("api to the new sinks");
      EXPECT_EQ(inner.text(),
                "quarvell::commands info commands to the new sinks\n"
                "quarvell::api debug api to the new sinks\n");
    }
    // Lines go to the current default logger alone, not to the earlier one as well.
    EXPECT_EQ(log.text().find("new sinks"), std::string::npos);
  }
  CapturedLog after(spdlog::level::info);
  logs::api().debug("api after the directives are gone");
  // Platform was "off" before; with the directives cleared it follows the default level again, and
  // api loses its debug lines.
  logs::platform().info("platform at info");
  EXPECT_EQ(after.text(), "quarvell::platform info platform at info\n");
}

TEST(LogColour, OnlyANonEmptyNoColorTurnsColourOff) {
  EXPECT_TRUE(log_colour_wanted(nullptr));
  EXPECT_TRUE(log_colour_wanted(""));
  EXPECT_FALSE(log_colour_wanted("1"));
  // The value is not read as a number or a yes or no: "0" turns colour off just as "1" does.
  EXPECT_FALSE(log_colour_wanted("0"));
}

TEST(Uuid, IsVersionFourLowerCaseHyphenated) {
  // The fixed 4 is the version digit. The digit after the next hyphen is 8, 9, a or b because its
  // top two bits are always 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_uuid_v4());
  // A source of random bytes that always fails, or gives one byte at a
  // time, still gives an id, and two ids still differ.
  int calls = 0;
  // Fails the way a system call does, with -1 and errno set. The count checked below shows that
  // this source was really tried before the fallback.
  const RandomBytes failing = [&](unsigned char*, std::size_t) -> long {
    ++calls;
    errno = ENOSYS;
    return -1;
  };
  const std::string fallback = new_uuid_v4(failing);
  EXPECT_TRUE(std::regex_match(fallback, form)) << fallback;
  EXPECT_NE(fallback, new_uuid_v4(failing));
  EXPECT_GT(calls, 0);
  // One byte for each call, whatever was asked for, so the caller has to go on until all 16 are
  // filled.
  const RandomBytes trickle = [](unsigned char* buffer, std::size_t) -> long {
    buffer[0] = 0x5a;
    return 1;
  };
  // Two bytes differ from 5a. The seventh keeps its low half and gets 4 as its high half, giving
  // 4a. The ninth, 0101 1010, keeps its low six bits and gets 10 on top: 1001 1010, or 9a.
  EXPECT_EQ(new_uuid_v4(trickle), "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a");
}

class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = state::UserDirs::with_home(home_);
  }
  // Dereferenced without a check, which relies on SetUp having given dirs_ a home.
  fs::path config_dir() const { return *state::config_dir(dirs_); }
  void write(const fs::path& path, const std::string& text) {
    // The settings folder does not exist in a fresh home, and an ofstream would not create it.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  quarvell::testing::TempDir temp_{"quarvell-startup"};
  fs::path home_ = temp_.path();
  state::UserDirs dirs_;
};

TEST_F(StartupFiles, FirstStartWritesNoSettingsAndAnEmptyPinFile) {
  const state::AppConfig config = load_settings_at_start(dirs_);
  EXPECT_EQ(config, state::default_config(dirs_));
  EXPECT_FALSE(fs::exists(config_dir() / "config.toml"));
  EXPECT_TRUE(merge_trusted_servers(dirs_, config.pinned_fingerprints).empty());
  // Unlike the settings, the pin file is written at the first start, with its table header and no
  // entries.
  EXPECT_EQ(read(config_dir() / "trusted_servers.toml"), "[pinned_fingerprints]\n");
}

// Runs are recorded in the settings folder, which only its user may enter;
// the temporary that a write cut short by a kill left there goes at the
// next start, and a file that merely has its shape stays.
TEST_F(StartupFiles, TheStartClearsTemporariesThatAKilledWriteLeftBehind) {
  start_run_records(dirs_);
  // A failed ASSERT returns from the test early; the destructor still stops the recording, and
  // does so before the fixture's folder goes.
  struct Stop {
    ~Stop() { record_runs_in(std::nullopt); }
  } stop;
  EXPECT_EQ(fs::status(config_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(config_dir() / "runs").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string ended = quarvell::testing::ended_run(quarvell::testing::RunSteps()
                                                             .note(config_dir())
                                                             .write(config_dir() / "config.toml.tmp-{run}-4",
                                                                    "auth_token = \"signed-out\"\n"));
  // {run} in the name written above stands for the id that ended_run returns, so this is the same
  // file.
  const fs::path stale = config_dir() / ("config.toml.tmp-" + ended + "-4");
  ASSERT_TRUE(fs::exists(stale));
  // The same name shape, but with an id from ended_process_id() instead of a recorded run: removal
  // has to rest on the record and not on the name.
  const fs::path users = config_dir() / ("config.toml.tmp-" + quarvell::testing::ended_process_id() + "-4");
  write(users, "a name alone");
  (void)load_settings_at_start(dirs_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(users));
}

TEST_F(StartupFiles, MigrationGivesIdsAndNamesAndSavesOnlyWhenSomethingChanged) {
  // Workspaces live in the account's own settings file.
  state::AppConfig config = state::default_config(dirs_);
  // Server and user name together select the account's file, so they must match the pair given to
  // scoped_config_path below.
  config.default_server_url = "https://s.example";
  config.default_username = "ann";
  const fs::path account_file = *state::scoped_config_path(dirs_, "https://s.example", "ann");
  // Gets neither workspace_id nor workspace_name; its name is the field that the migration takes
  // the workspace name from.
  state::Repository unnamed;
  unnamed.name = "Game";
  unnamed.server_url = "https://s.example";
  unnamed.local_path = "/w/game";
  state::Repository kept = unnamed;
  kept.workspace_id = "11111111-1111-4111-8111-111111111111";
  kept.name = "Other";
  config.recent_repositories = {kept};
  ASSERT_TRUE(state::save_config(dirs_, config).has_value());
  // Set back an hour so that any save would show as a clearly newer time, even where file times
  // are coarse. The value is then read back, in case the file system rounds it.
  fs::last_write_time(account_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(account_file);

  // An entry with an id and no name is left alone, and nothing is saved.
  const state::AppConfig unchanged = load_settings_at_start(dirs_);
  ASSERT_EQ(unchanged.recent_repositories.size(), 1u);
  // Stays empty although the entry has the name "Other": a missing workspace name alone does not
  // set off the migration.
  EXPECT_EQ(unchanged.recent_repositories[0].workspace_name, "");
  EXPECT_EQ(fs::last_write_time(account_file), before);

  config.recent_repositories = {unnamed, kept};
  ASSERT_TRUE(state::save_config(dirs_, config).has_value());
  const state::AppConfig migrated = load_settings_at_start(dirs_);
  ASSERT_EQ(migrated.recent_repositories.size(), 2u);
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(migrated.recent_repositories[0].workspace_id.size(), 36u);
  EXPECT_EQ(migrated.recent_repositories[0].workspace_name, "Game");
  EXPECT_EQ(migrated.recent_repositories[1].workspace_id, kept.workspace_id);
  // Saved: the next start finds the same id.
  EXPECT_EQ(load_settings_at_start(dirs_).recent_repositories[0].workspace_id,
            migrated.recent_repositories[0].workspace_id);
}

TEST_F(StartupFiles, PinFileWinsSettingsOnlyPinsAreAddedAndWrittenBack) {
  write(config_dir() / "trusted_servers.toml", "[pinned_fingerprints]\n\"a.example\" = \"aa\"\n");
  // a.example is in both places with different values, b.example only in the settings.
  const state::PinTable merged =
      merge_trusted_servers(dirs_, {{"a.example", "settings-aa"}, {"b.example", "bb"}});
  EXPECT_EQ(merged, (state::PinTable{{"a.example", "aa"}, {"b.example", "bb"}}));
  const std::string text = read(config_dir() / "trusted_servers.toml");
  EXPECT_NE(text.find("\"aa\""), std::string::npos);
  EXPECT_NE(text.find("b.example"), std::string::npos);
  // The settings' value for a.example lost, and must not reach the file either.
  EXPECT_EQ(text.find("settings-aa"), std::string::npos);
}

TEST_F(StartupFiles, UnparsablePinFileIsKeptUnderAnotherNameBeforeTheRewrite) {
  // The header lacks its closing bracket, so the file does not parse as TOML.
  const std::string broken = "[pinned_fingerprints\nhand = edited\n";
  write(config_dir() / "trusted_servers.toml", broken);
  const state::PinTable merged = merge_trusted_servers(dirs_, {{"b.example", "bb"}});
  EXPECT_EQ(merged, (state::PinTable{{"b.example", "bb"}}));
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(config_dir())) {
    // The end of the name is not fixed, so the copy is looked up by its prefix. The count makes
    // sure there is just one, and its text must match the broken file byte for byte.
    if (entry.path().filename().string().starts_with("trusted_servers.toml.unreadable-")) {
      ++kept;
      EXPECT_EQ(read(entry.path()), broken);
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_NE(read(config_dir() / "trusted_servers.toml").find("b.example"), std::string::npos);
}

TEST_F(StartupFiles, AnUnparsableLinkedPinFileGoesAsideAndTheLinkStays) {
  const std::string broken = "[pinned_fingerprints\nhand = edited\n";
  // Outside the settings folder, so that the place of the copy shows whether it was put beside the
  // link or beside the file the link leads to.
  const fs::path dots = config_dir().parent_path() / "dots";
  fs::create_directories(dots);
  write(dots / "pins.toml", broken);
  fs::create_directories(config_dir());
  fs::create_symlink(dots / "pins.toml", config_dir() / "trusted_servers.toml");
  merge_trusted_servers(dirs_, {{"b.example", "bb"}});
  ASSERT_TRUE(fs::is_symlink(config_dir() / "trusted_servers.toml"));
  // The rewrite went through the link to its target, and the copy also takes its name from that
  // target, pins.toml.
  EXPECT_NE(read(dots / "pins.toml").find("b.example"), std::string::npos);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dots)) {
    if (entry.path().filename().string().starts_with("pins.toml.unreadable-")) {
      ++kept;
      EXPECT_EQ(read(entry.path()), broken);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(StartupFiles, APinFileThatCannotBeReadIsNeitherReadNorReplaced) {
  const fs::path pins = config_dir() / "trusted_servers.toml";
  const std::string held = "[pinned_fingerprints]\n\"a.example\" = \"aa\"\n";
  struct Case {
    const char* what;
    bool folder;  // else a file without read permission
  };
  for (const Case& c : {Case{"a folder", true}, Case{"no permission", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(pins);
    if (c.folder) {
      // With something inside, the folder can't be swapped for a file without the loss showing up
      // below.
      fs::create_directories(pins / "inside");
    } else {
      if (::geteuid() == 0) continue;  // root reads it anyway
      write(pins, held);
      fs::permissions(pins, fs::perms::none);
    }
    const state::PinTable merged = merge_trusted_servers(dirs_, {{"b.example", "bb"}});
    // Start-up carries on with the settings' pins alone; a.example from the held file is missing
    // from the result.
    EXPECT_EQ(merged, (state::PinTable{{"b.example", "bb"}}));
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(pins / "inside"));
    } else {
      fs::permissions(pins, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read(pins), held);
    }
    // The final dot leaves out the pin file itself and catches whatever is named after it, such as
    // an ".unreadable-" copy or a leftover temporary.
    for (const auto& entry : fs::directory_iterator(config_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("trusted_servers.toml.")) << entry.path();
    }
  }
}

TEST_F(StartupFiles, AnUntrustedHostStaysUntrustedAfterARestart) {
  // Pins of older versions live in the settings, global and per account.
  state::AppConfig config = state::default_config(dirs_);
  config.default_server_url = "https://a.example";
  config.default_username = "ann";
  config.pinned_fingerprints = {{"a.example", "aa"}, {"b.example", "bb"}};
  ASSERT_TRUE(state::save_config(dirs_, config).has_value());
  // One whole start on the same home, so a second call sees only what the first left on disk. The
  // pins are merged before loaded is moved into the state, as the merge still reads them from
  // there.
  auto start = [&] {
    state::AppConfig loaded = load_settings_at_start(dirs_);
    const state::PinTable pins = merge_trusted_servers(dirs_, loaded.pinned_fingerprints);
    state::AppState initial;
    initial.config = std::move(loaded);
    initial.dirs = dirs_;
    initial.pins = std::make_shared<api::PinStore>(pins);
    return std::make_shared<state::SharedAppState>(std::move(initial));
  };

  auto first = start();
  ASSERT_EQ(first->read()->pins->snapshot(), (state::PinTable{{"a.example", "aa"}, {"b.example", "bb"}}));
  // The URL is brought down to the host the pins are stored under: upper case, port and path make
  // no difference to finding a.example.
  EXPECT_EQ(commands::untrust_server(*first, "https://A.example:8443/").value(), "true");

  auto second = start();
  // The merge adds pins that only the settings hold, so a pin removed from the pin file alone
  // would come back here. It has to leave the settings too, which the next check confirms.
  EXPECT_EQ(second->read()->pins->snapshot(), (state::PinTable{{"b.example", "bb"}}));
  EXPECT_EQ(second->read()->config.pinned_fingerprints, (state::PinTable{{"b.example", "bb"}}));
}

}  // namespace
