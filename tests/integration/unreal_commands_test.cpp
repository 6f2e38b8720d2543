// The Unreal commands against fake engines of shell scripts, run once with
// each host's engine layout: detection and the engine binding in the
// workspace file, the editor table, the compile check, the asset diff with
// revisions from the test double, and the argument vectors of the scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "commands/unreal.h"
#include "core/leftovers.h"
#include "core/read_file.h"
#include "integration/transfer_fixture.h"
#include "support/run_records.h"
#include "main/dispatch.h"
#include "unit/unreal_fake_engine.h"
#include "unreal/project.h"
#include "workspace/workspace_config.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using unreal::EngineLayout;

}  // namespace
}  // namespace quarvell::commands

namespace quarvell::unreal {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of EngineLayout and not in that of the tests. Without it a failing parameter would be printed as
// raw bytes instead of the host's name.
void PrintTo(const EngineLayout& layout, std::ostream* out) { *out << layout.host; }
}  // namespace quarvell::unreal

namespace quarvell::commands {
namespace {

// An association in braces takes the Install.ini route, while one like "5.3" is appended to the
// install prefix. The capital letters matter: one test registers the lower-case form and expects
// no match.
constexpr std::string_view kGuid = "{6A1F2C3D-0000-4000-8000-00000000ABCD}";

// The commands take their engine layout, environment and folder opener through `tools`, so
// replacing those members keeps a test inside its own folder. Each TEST_P body runs once per
// layout and must build its paths from `tools.layout` or the fake engine, never from a fixed host
// folder.
class UnrealCommands : public testing::WorkspaceTest, public ::testing::WithParamInterface<EngineLayout> {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    tools.layout = GetParam();
    // Version associations look in a folder of the test, on either host.
    prefix = (folder.path() / "Shared" / "UE_").string();
    // The prefix is text and not a folder: a version is appended to it directly, so "5.3" leads to
    // Shared/UE_5.3 in the test's folder. Tests place an engine where detection will look with
    // `make_engine(prefix + "5.3")`.
    tools.layout.default_install_prefix = prefix;
    // Install.ini is looked up from this environment, so a home inside the test's folder keeps the
    // lookup away from the real one. The folder does not exist until `register_guid` writes into
    // it.
    tools.environment = {(folder.path() / "userhome").string(), std::nullopt};
    tools.stop_times = {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
    // Records the request instead of opening a window. The lambda holds `this`, so `tools` must
    // not be used after the fixture is gone.
    tools.open_folder = [this](const std::string& target) -> Result<void> {
      opened.push_back(target);
      return {};
    };
    handle = signed_in_state();
  }

  // Both JSON parameters are pasted in unquoted, so a caller passes the quotes of a string itself,
  // as in "\"5.3\"". A second call with the same name overwrites the project file, which tests use
  // to change the association or the modules midway.
  fs::path make_project(const std::string& association_json = "\"5.3\"", const std::string& modules = "[]",
                        const std::string& name = "Game") {
    const fs::path path = root / "Game" / (name + ".uproject");
    testing::write_text(path, "{\"FileVersion\":3,\"EngineAssociation\":" + association_json +
                                  ",\"Modules\":" + modules + "}");
    return path;
  }
  // The engine's files outlive the returned object: the binding table below discards it and still
  // expects detection to find the engine on disk.
  testing::FakeEngine make_engine(const fs::path& where, const std::string& version = "5.3") {
    return testing::FakeEngine(where, tools.layout, version);
  }
  fs::path config() const { return workspace::config_path(root); }
  // Writes the binding straight to the workspace file, without the check of the engine folder that
  // `set_unreal_engine_path` makes. An ASSERT in a void helper leaves only the helper, so the
  // calling test carries on after a failure here.
  void bind(const std::string& engine_path, const std::string& association) {
    ASSERT_TRUE(workspace::set_unreal_binding(config(), engine_path, association));
  }
  // Replaces the whole ini file, so a key registered earlier is gone after the next call. The
  // section before [Installations] and the CRLF line ends make the lookup skip foreign entries and
  // drop the carriage return from the path.
  void register_guid(const std::string& key, const fs::path& engine_root) {
    const auto ini = unreal::install_ini_path(tools.layout, tools.environment);
    ASSERT_TRUE(ini.has_value());
    testing::write_text(*ini, "[Launcher]\r\nX=1\r\n[Installations]\r\n" + key + "=" + engine_root.string() + "\r\n");
  }
  // Gives back "<null>" both for a failed command and for a null reply, which keeps them apart
  // from "", the reply for a project whose engine was not found. EXPECT is used because ASSERT
  // cannot return from a function with a value.
  std::string detected_engine() {
    auto reply = detect_unreal_project(*handle, tools);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().detail);
    if (!reply || *reply == "null") return "<null>";
    return nlohmann::json::parse(*reply).at("engine_path").get<std::string>();
  }

  UnrealTools tools;
  std::string prefix;
  state::AppStateHandle handle;
  std::vector<std::string> opened;
  testing::LogCapture log_capture;
};

// The engines are shell scripts, so both layouts can run on one machine. The host's name becomes
// the suffix of each test's name, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EngineLayouts, UnrealCommands,
                         ::testing::Values(unreal::kMacEngineLayout, unreal::kLinuxEngineLayout),
                         [](const auto& p) { return std::string(p.param.host); });

TEST_P(UnrealCommands, DetectionRepliesTheProjectAndRecordsTheEngineItFinds) {
  const fs::path uproject = make_project();
  const auto ue = make_engine(prefix + "5.3");
  auto reply = detect_unreal_project(*handle, tools);
  ASSERT_TRUE(reply.has_value());
  // The reply is compared as text, so the order of the keys is checked along with their values.
  // The association stays a string and `is_cpp` is false because the project lists no modules.
  EXPECT_EQ(*reply, "{\"project_name\":\"Game\",\"uproject_path\":\"" + uproject.string() +
                        "\",\"is_cpp\":false,\"engine_association\":\"5.3\",\"engine_path\":\"" + ue.root.string() +
                        "\"}");
  const auto stored = workspace::read_unreal_binding(config());
  EXPECT_EQ(stored.engine_path, ue.root.string());
  EXPECT_EQ(stored.engine_association, "5.3");
}

// Each row sets a stored binding and says whether an engine can be found, then checks the reply
// and the file. A stored association equal to the project's keeps a non-empty engine, even one of
// version 5.2 for a 5.3 project. With a changed association the candidate wins, or an empty path
// if there is none. An engine stored without an association was chosen by hand: its version
// decides for a version association, the registered path for a GUID.
TEST_P(UnrealCommands, DetectionFollowsTheStoredBindingTable) {
  const fs::path other = folder.path() / "engines" / "Other";
  struct Case {
    std::string name;
    std::string stored_association;
    std::string stored_engine;  // "C" = the candidate, "O52"/"O53" = another engine of that version, "X" = no version
    bool guid = false;
    bool candidate = true;
    // An empty string is not the same as none: it means the file is rewritten with an empty engine
    // path and the project's association. Going from 5.2 to 5.3 with no engine found does that, so
    // the old engine does not linger under the new association.
    std::optional<std::string> written_engine;  // none: the file is untouched
    std::string reply;                          // as `stored_engine`
  };
  const std::vector<Case> cases{
      {"confirmed binding is kept", "5.3", "O52", false, true, std::nullopt, "O52"},
      {"association changed, engine found", "5.2", "O52", false, true, "C", "C"},
      {"association changed, no engine", "5.2", "O52", false, false, "", ""},
      {"same association, empty engine, found", "5.3", "", false, true, "C", "C"},
      {"same association, empty engine, none", "5.3", "", false, false, std::nullopt, ""},
      {"nothing stored, found", "", "", false, true, "C", "C"},
      {"nothing stored, none", "", "", false, false, std::nullopt, ""},
      {"engine chosen by hand is the project's version", "", "O53", false, false, "O53", "O53"},
      {"engine chosen by hand is another version", "", "O52", false, true, "C", "C"},
      {"engine chosen by hand without a version", "", "X", false, false, std::nullopt, "X"},
      {"guid engine chosen by hand is the registered one", "", "C", true, true, "C", "C"},
      {"guid engine chosen by hand, none registered", "", "O52", true, false, std::nullopt, "O52"},
      {"guid found in Install.ini", "", "", true, true, "C", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Engines, Install.ini and the workspace file all go before each row, since an engine left by
    // the row before would count as a candidate in a row that expects none.
    fs::remove_all(folder.path() / "Shared");
    fs::remove_all(folder.path() / "engines");
    fs::remove_all(folder.path() / "userhome");
    fs::remove(config());
    const std::string association = c.guid ? std::string(kGuid) : "5.3";
    make_project("\"" + association + "\"");
    const fs::path candidate = c.guid ? folder.path() / "engines" / "Source" : fs::path(prefix + "5.3");
    if (c.candidate) {
      make_engine(candidate);
      if (c.guid) register_guid(association, candidate);
    }
    // Asking for "O52", "O53" or "X" also creates that engine, and all three share one folder, so
    // the last one asked for decides the version on disk. A row that names one of them in its
    // reply or written engine must therefore store the same one. "C" only yields the path, and the
    // empty string falls through unchanged.
    auto engine_text = [&](const std::string& symbol) -> std::string {
      if (symbol == "C") return candidate.string();
      if (symbol == "O52") return make_engine(other, "5.2").root.string();
      if (symbol == "O53") return make_engine(other, "5.3").root.string();
      if (symbol == "X") return make_engine(other, "").root.string();
      return symbol;
    };
    // Rows with nothing stored skip the call, so they start without an [unreal] table instead of
    // one with two empty values. An engine without an association is still bound, as the form of a
    // choice made by hand.
    if (!c.stored_association.empty() || !c.stored_engine.empty()) bind(engine_text(c.stored_engine), c.stored_association);
    const std::string before = testing::read_text(config());

    EXPECT_EQ(detected_engine(), engine_text(c.reply));
    if (c.written_engine) {
      const auto stored = workspace::read_unreal_binding(config());
      EXPECT_EQ(stored.engine_path, engine_text(*c.written_engine));
      // The association written is the project's current one, so the next detection finds the
      // binding confirmed and keeps it.
      EXPECT_EQ(stored.engine_association, association);
    } else {
      // Comparing the whole text also catches a rewrite that would store the same values again.
      EXPECT_EQ(testing::read_text(config()), before);
    }
  }
}

TEST_P(UnrealCommands, InstallIniKeysMatchExactly) {
  const auto ue = make_engine(folder.path() / "engines" / "Source");
  std::string lower(kGuid);
  for (char& ch : lower) ch = ascii_lower(ch);
  register_guid(lower, ue.root);
  // The entry points at a complete engine, so the letter case of the key is the only thing that
  // can make the lookup miss. The second registration replaces the lower-case entry and the same
  // engine is then found.
  EXPECT_FALSE(unreal::engine_candidate(tools.layout, tools.environment, kGuid).has_value());
  register_guid(std::string(kGuid), ue.root);
  EXPECT_EQ(unreal::engine_candidate(tools.layout, tools.environment, kGuid), ue.root);
  EXPECT_FALSE(unreal::engine_candidate(tools.layout, {}, kGuid).has_value()) << "no HOME, no candidate";
}

// The engine exists the whole time, and only the empty prefix hides it: an empty prefix means no
// search, not a search for a folder named "5.3". The last line finds the engine with the fixture's
// prefix, so the miss cannot come from a bad engine. The Linux layout has an empty prefix of its
// own, which is why SetUp has to supply one.
TEST_P(UnrealCommands, AHostWithoutADefaultInstallFolderFindsNoVersionEngine) {
  make_engine(prefix + "5.3");
  EngineLayout layout = tools.layout;
  layout.default_install_prefix = "";
  EXPECT_FALSE(unreal::engine_candidate(layout, tools.environment, "5.3").has_value());
  EXPECT_EQ(unreal::kLinuxEngineLayout.default_install_prefix, "");
  EXPECT_EQ(unreal::engine_candidate(tools.layout, tools.environment, "5.3"), fs::path(prefix + "5.3"));
}

// The search goes down to depth 3: the root's entries are depth 1, so a
// project in a/b/c (depth 4) is out of reach and one in a/b is found.
TEST_P(UnrealCommands, WithoutAProjectDetectionRepliesNullAndWritesNothing) {
  // The extension is matched with its letter case, so this file does not count as a project
  // although it lies within reach.
  testing::write_text(root / "Game" / "Game.UPROJECT", "{}");
  testing::write_text(root / "a" / "b" / "c" / "TooDeep.uproject", "{}");
  const std::string before = testing::read_text(config());
  EXPECT_EQ(detect_unreal_project(*handle, tools), "null");
  EXPECT_EQ(testing::read_text(config()), before);
  // An association that is a number and not a string is read as empty instead of failing the
  // detection. One empty object in "Modules" is enough for `is_cpp`, so the entries' contents are
  // not looked at.
  testing::write_text(root / "a" / "b" / "Deep.uproject", "{\"EngineAssociation\":5.3,\"Modules\":[{}]}");
  auto reply = detect_unreal_project(*handle, tools);
  ASSERT_TRUE(reply.has_value());
  const auto json = nlohmann::json::parse(*reply);
  EXPECT_EQ(json.at("project_name"), "Deep");
  EXPECT_EQ(json.at("engine_association"), "");
  EXPECT_EQ(json.at("is_cpp"), true);
}

TEST_P(UnrealCommands, TheBindingFileKeepsItsOtherTablesAndRefusesWhatItCannotRead) {
  make_project();
  const auto ue = make_engine(prefix + "5.3");
  // The two-byte letter and the escaped quotes have to survive the rewrite unchanged. Tables and
  // keys are given in alphabetical order with a blank line between tables, so the expected text is
  // simply the input with [unreal] in its place between [repository] and [workspace].
  const std::string repository = "[repository]\nid = \"7\"\nname = \"g\xC3\xA9 \\\"x\\\"\"\nserver_url = \"https://h:1\"\n";
  const std::string workspace_table = "[workspace]\nid = \"ws-1\"\nlast_synced_revision = 41\nname = \"game\"\nowner = \"alice\"\n";
  testing::write_text(config(), repository + "\n" + workspace_table);
  ASSERT_TRUE(set_unreal_engine_path(*handle, ue.root.string()));
  EXPECT_EQ(testing::read_text(config()), repository + "\n[unreal]\nengine_association = \"5.3\"\nengine_path = \"" +
                                              ue.root.string() + "\"\n\n" + workspace_table);

  struct Case {
    std::string name;
    std::string text;
    AppError error;
  };
  // The first text is sound TOML apart from one byte inside a comment, so the refusal must come
  // from the check of the encoding. The second is valid TOML in which `unreal` is a plain value.
  // In both cases the file must stay as it was, since a rewrite would lose what could not be read.
  const std::vector<Case> cases{
      {"not UTF-8", repository + "# caf\xE9\n" + workspace_table, file_error_text("stream did not contain valid UTF-8")},
      {"unreal is not a table", "unreal = \"x\"\n" + repository, config_error("Invalid [unreal] section")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(config(), c.text);
    auto refused = set_unreal_engine_path(*handle, ue.root.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_debug(refused.error()), error_debug(c.error));
    EXPECT_EQ(testing::read_text(config()), c.text);
    // Detection still replies, with the engine it chose.
    EXPECT_EQ(detected_engine(), ue.root.string());
    EXPECT_EQ(testing::read_text(config()), c.text);
  }
  testing::write_text(config(), repository + "[workspace\n");
  auto damaged = set_unreal_engine_path(*handle, ue.root.string());
  ASSERT_FALSE(damaged.has_value());
  // Only the kind is compared for a syntax error, so the wording of the parser's message is left
  // open.
  EXPECT_EQ(damaged.error().kind, ErrorKind::ConfigError);
  EXPECT_EQ(testing::read_text(config()), repository + "[workspace\n");
}

// Both writers read the file, change their own table and write the whole file back, so the two
// rewrites have to exclude each other from the read to the write. The final values alone would not
// show a loss in the middle, which is why each round checks the one before.
TEST_P(UnrealCommands, EngineBindingAndRevisionWrittenAtOnceBothSurvive) {
  testing::write_text(config(), "[repository]\nid = \"7\"\nname = \"g\"\nserver_url = \"https://h:1\"\n");
  // Each writer finds its own last value still there before it writes the
  // next: a rewrite from a stale read of the other writer would undo it.
  auto revision = [&] {
    // An unreadable file gives -1, which never equals an expected revision, so a half-written file
    // counts as a lost update too.
    auto tree = workspace::read_config_tree(config());
    return tree ? workspace::read_workspace_config(*tree).last_synced_revision : -1;
  };
  std::atomic<int> lost{0};
  std::thread revisions([&] {
    for (int i = 1; i <= 100; ++i) {
      if (i > 1 && revision() != i - 1) ++lost;
      ASSERT_TRUE(workspace::set_last_synced_revision(config(), i));
    }
  });
  for (int i = 1; i <= 100; ++i) {
    // In round 2 the path must still be "/e/1". The first round is left out because this writer
    // has stored nothing yet.
    if (i > 1 && workspace::read_unreal_binding(config()).engine_path != "/e/" + std::to_string(i - 1)) ++lost;
    ASSERT_TRUE(workspace::set_unreal_binding(config(), "/e/" + std::to_string(i), "5.3"));
  }
  revisions.join();
  EXPECT_EQ(lost.load(), 0);
  auto tree = workspace::read_config_tree(config());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(workspace::read_workspace_config(*tree).last_synced_revision, 100);
  EXPECT_EQ(workspace::read_unreal_binding(config()).engine_path, "/e/100");
  // The lock file may stay in the folder; any other name than config.toml would be the remains of
  // a rewrite.
  for (const auto& entry : fs::directory_iterator(root / ".quarvell"))
    if (entry.path().filename() != kStateLockFileName) {
      EXPECT_EQ(entry.path().filename(), "config.toml") << "a temporary was left behind";
    }
}

TEST_P(UnrealCommands, ChoosingTheEngineByHand) {
  make_project("\"" + std::string(kGuid) + "\"");
  const std::string before = testing::read_text(config());
  // The folder does not exist, so the check fails before anything is stored. The next comparison
  // shows that a refused path leaves the earlier binding alone.
  const std::string missing = (folder.path() / "nowhere").string();
  EXPECT_EQ(set_unreal_engine_path(*handle, missing),
            std::unexpected(config_error("Invalid Unreal Engine path: '" + missing +
                                         "' is not a recognizable engine install (missing Engine/Build/BatchFiles or "
                                         "Engine/Binaries, or path canonicalization failed)")));
  EXPECT_EQ(testing::read_text(config()), before);

  const auto known = make_engine(folder.path() / "Volumes" / "Engines" / "UE_5.4");
  ASSERT_TRUE(set_unreal_engine_path(*handle, known.root.string() + "/"));
  // The capture keeps every message of the test, so this has to be asked before the engine with an
  // unusual folder name is set, which does log the warning.
  EXPECT_FALSE(log_capture.has("does not match a known Epic install root"));
  EXPECT_EQ(workspace::read_unreal_binding(config()).engine_path, known.root.string() + "/") << "kept as given";
  // The association comes from the project file and not from the engine: the GUID is stored
  // although the chosen folder is named for 5.4. That lets a later detection treat the choice as
  // confirmed.
  EXPECT_EQ(workspace::read_unreal_binding(config()).engine_association, kGuid);

  const auto own = make_engine(folder.path() / "Volumes" / "Engines" / "MyEngine");
  ASSERT_TRUE(set_unreal_engine_path(*handle, own.root.string()));
  // An unknown folder name alone does not refuse an engine; it is stored and only a warning is
  // logged.
  EXPECT_TRUE(log_capture.has(spdlog::level::warn, "Quarvell: engine_path '" + own.root.string() +
                                               "' does not match a known Epic install root - accepting but flagging "
                                               "for review"));
}

TEST_P(UnrealCommands, OneEditorPerWorkspaceUntilItQuits) {
  make_project();
  auto ue = make_engine(prefix + "5.3");
  const fs::path quit = folder.path() / "quit";
  // The fake editor adds a line for each start and then lives until the `quit` file appears. The
  // test can thus count launches and decide when the editor ends.
  ue.write_tool(ue.tools().editor, "echo started >> '" + (folder.path() / "launches").string() +
                                               "'\nwhile [ ! -e '" + quit.string() + "' ]; do sleep 0.02; done\n");
  // The engine already lies where detection would find it, yet the launch fails: it uses only the
  // stored binding and does not search.
  EXPECT_EQ(launch_unreal_editor(*handle, tools),
            std::unexpected(config_error("Unreal Engine path not configured. Please set it first.")));
  bind(ue.root.string(), "5.3");
  EXPECT_EQ(is_unreal_editor_running(*handle), false);

  ASSERT_TRUE(launch_unreal_editor(*handle, tools));
  // A second launch while the editor lives succeeds without starting another process, so the
  // launches file must still hold a single line below.
  ASSERT_TRUE(launch_unreal_editor(*handle, tools));
  EXPECT_EQ(is_unreal_editor_running(*handle), true);
  ASSERT_TRUE(testing::eventually([&] { return ue.ran(ue.tools().editor); }));
  EXPECT_EQ(ue.args_of(ue.tools().editor), (std::vector<std::string>{(root / "Game/Game.uproject").string()}));
  ASSERT_TRUE(testing::eventually([&] { return testing::read_text(folder.path() / "launches") == "started\n"; }));

  testing::write_text(quit, "");
  ASSERT_TRUE(testing::eventually([&] { return is_unreal_editor_running(*handle) == false; }));
  EXPECT_THAT(testing::zombie_children(), ::testing::IsEmpty()) << "the ended editor was reaped";
  // With the file still there the next editor would leave its loop at once and the second launch
  // could not be told from a crash.
  fs::remove(quit);
  ASSERT_TRUE(launch_unreal_editor(*handle, tools));
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_text(folder.path() / "launches") == "started\nstarted\n"; }));
  testing::write_text(quit, "");
  // The editor must have ended before its file is removed below, because a launch with one still
  // running succeeds without looking at the file.
  ASSERT_TRUE(testing::eventually([&] { return is_unreal_editor_running(*handle) == false; }));

  fs::remove(ue.tools().editor);
  EXPECT_EQ(launch_unreal_editor(*handle, tools),
            std::unexpected(file_error_text("Editor not found at: " + ue.tools().editor.string())));
  auto nothing_open = std::make_shared<state::SharedAppState>(state::AppState{});
  EXPECT_EQ(is_unreal_editor_running(*nothing_open), false);
  EXPECT_EQ(launch_unreal_editor(*nothing_open, tools), std::unexpected(repository_not_found("No repository open")));
}

// The steps build on each other: the answer goes from false to true once the project has a module,
// and back to false only when the modules file can be read and each library it names exists.
TEST_P(UnrealCommands, TheCompileCheckReadsTheHostsModulesFile) {
  make_project("\"5.3\"", "[]");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), false) << "no code modules, no Binaries folder";
  make_project("\"5.3\"", "[{\"Name\":\"Game\"}]");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), true) << "no modules file";
  const fs::path binaries = root / "Game" / tools.layout.project_binaries;
  const std::string library = std::string("libGame") + std::string(tools.layout.shared_library_extension);
  // The byte order mark at the front must be skipped before parsing, and the entry whose value is
  // a number is passed over instead of being taken for a missing library.
  testing::write_text(binaries / tools.layout.modules_file,
                      "\xEF\xBB\xBF{\"BuildId\":\"1\",\"Modules\":{\"Game\":\"" + library + "\",\"Odd\":7}}");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), true) << "a module file is missing";
  // An empty file is enough, since the check asks whether the library exists and not what is in
  // it.
  testing::write_text(binaries / library, "");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), false);
  // An empty object names no library, so nothing can be missing, although the project still
  // declares the module Game. The array after it has the wrong type and counts like an absent
  // modules file.
  testing::write_text(binaries / tools.layout.modules_file, "{\"Modules\":{}}");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), false);
  testing::write_text(binaries / tools.layout.modules_file, "{\"Modules\":[]}");
  EXPECT_EQ(unreal_needs_compile(*handle, tools), true);
}

// A project file far beyond a descriptor's size is refused before it is
// parsed: detection and the compile check fail with the reason.
TEST_P(UnrealCommands, AProjectFileTooLargeToBeOneIsRefusedWithTheReason) {
  const fs::path path = make_project("\"5.3\"", "[{\"Name\":\"Game\"}]");
  // Trailing spaces keep the JSON valid, so only the size can cause the refusal. The original text
  // plus the full limit in spaces is certain to be over it.
  testing::write_text(path, testing::read_text(path) + std::string(kMaxDescriptorBytes, ' '));
  const auto refused = std::unexpected(
      file_error_text(path.string() + " is larger than 4 MiB: not read as a project file"));
  EXPECT_EQ(detect_unreal_project(*handle, tools), refused);
  EXPECT_EQ(unreal_needs_compile(*handle, tools), refused);
}

TEST_P(UnrealCommands, AnAssetDiffFetchesBothRevisionsAndOpensTheEditorOnThem) {
  const fs::path uproject = make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  // Each upload makes a new revision of the same file, so revision 3 holds "map v3" and revision 7
  // "map v7". The contents on disk then prove which revision was fetched.
  for (int revision = 1; revision <= 7; ++revision)
    server->state().put_file(repo, "Content/Maps/Main.umap", "map v" + std::to_string(revision));

  // Revision 0 means there is no committed base, and the refusal comes before any download, as the
  // request count below confirms.
  EXPECT_EQ(diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 0, 7),
            std::unexpected(config_error("Need two committed revisions to diff (pick a base revision).")));
  EXPECT_EQ(requests_to("/api/files/"), 0U);

  ASSERT_TRUE(diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 7));
  const fs::path diff = root / "Game" / "Saved" / "Diff";
  EXPECT_EQ(testing::read_text(diff / "qr-Rev-3-Main.umap"), "map v3");
  EXPECT_EQ(testing::read_text(diff / "qr-Rev-7-Main.umap"), "map v7");
  ASSERT_TRUE(testing::eventually([&] { return ue.ran(ue.tools().editor); }));
  EXPECT_EQ(ue.args_of(ue.tools().editor),
            (std::vector<std::string>{uproject.string(), "-diff", (diff / "qr-Rev-3-Main.umap").string(),
                                      (diff / "qr-Rev-7-Main.umap").string()}));
  EXPECT_TRUE(testing::eventually([] { return testing::zombie_children().empty(); }));

  auto missing = diff_uasset_in_unreal(*handle, tools, "Content/Nope.uasset", 1, 2);
  ASSERT_FALSE(missing.has_value());
  // The binding is still stored and both revisions exist, so the error shows that the engine
  // folder is checked again at each diff and not only when it was chosen.
  fs::remove_all(ue.root / "Engine/Binaries");
  EXPECT_EQ(diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 7),
            std::unexpected(config_error("Configured Unreal Engine path failed validation: " + ue.root.string())));
}

// The revisions stream into temporaries beside their files: a diff that
// fails part-way leaves the files of the last diff as they were and none of
// its temporaries, and starts no editor.
TEST_P(UnrealCommands, AnAssetDiffThatFailsKeepsTheLastDiffFilesAndLeavesNoTemporary) {
  make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  for (int revision = 1; revision <= 7; ++revision)
    server->state().put_file(repo, "Content/Maps/Main.umap", "map v" + std::to_string(revision));
  const fs::path diff = root / "Game" / "Saved" / "Diff";
  testing::write_text(diff / "qr-Rev-3-Main.umap", "last diff 3");
  testing::write_text(diff / "qr-Rev-9-Main.umap", "last diff 9");
  // Names and contents together make one comparison catch a replaced file, a missing one and a
  // temporary left behind.
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(diff))
      files[entry.path().filename().string()] = testing::read_text(entry.path());
    return files;
  };
  const auto before = listing();
  struct Case {
    std::string name;
    std::optional<fake_server::Fault> fault;
    ErrorKind kind;
  };
  // The limit of 5 is one less than the six bytes of "map v3", and `times` lets the fault strike
  // once. In the other case revision 3 arrives whole but only seven revisions exist, so 9 fails.
  // The old file for revision 3 must survive even then, so neither file may be replaced until both
  // have arrived.
  const std::vector<Case> cases{
      {"the first revision's body is cut",
       fake_server::Fault{.path_pattern = "/api/files/{repo}/content", .kind = fake_server::FaultKind::Truncate,
                          .truncate_after = 5, .times = 1},
       ErrorKind::NetworkError},
      {"the second revision is missing after the first came whole", std::nullopt, ErrorKind::ServerError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) server->add_fault(*c.fault);
    auto failed = diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 9);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.kind) << error_message(failed.error());
    EXPECT_EQ(listing(), before);
  }
  EXPECT_FALSE(ue.ran(ue.tools().editor));
}

// A project may come with its `Saved` or `Saved/Diff` as a link to a folder
// elsewhere: the diff refuses it and writes nothing there.
TEST_P(UnrealCommands, AnAssetDiffNeverWritesThroughALinkedSavedOrDiffFolder) {
  make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  for (int revision = 1; revision <= 7; ++revision)
    server->state().put_file(repo, "Content/Maps/Main.umap", "map v" + std::to_string(revision));
  for (const std::string linked : {"Saved", "Saved/Diff"}) {
    SCOPED_TRACE(linked);
    testing::TempDir outside;
    fs::remove_all(root / "Game" / "Saved");
    // Only the parent is created as a real folder: Game for the first case, Game/Saved for the
    // second. The last part of the path then becomes the link.
    fs::create_directories((root / "Game" / linked).parent_path());
    fs::create_directory_symlink(outside.path(), root / "Game" / linked);
    // When `Saved` is the link, this is the folder that Saved/Diff would resolve to, so a diff
    // that followed the link would find it ready to write into. When `Saved/Diff` is the link,
    // files would land one level higher, which the second emptiness check covers.
    fs::create_directories(outside.path() / "Diff");
    auto refused = diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 7);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::FileError);
    EXPECT_THAT(error_message(refused.error()), ::testing::StartsWith("File error: Failed to create Saved/Diff: "));
    EXPECT_TRUE(fs::is_empty(outside.path() / "Diff"));
    fs::remove(outside.path() / "Diff");
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  EXPECT_FALSE(ue.ran(ue.tools().editor));
}

// `Saved/Diff` swapped for a link to a folder elsewhere while the first
// revision downloads: neither revision, nor a temporary of either, lands in
// the folder the link names, and the editor is not started on files the
// paths it would be given do not name.
TEST_P(UnrealCommands, AnAssetDiffWritesNothingThroughADiffFolderSwappedForALinkMeanwhile) {
  make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  for (int revision = 1; revision <= 7; ++revision)
    server->state().put_file(repo, "Content/Maps/Main.umap", "map v" + std::to_string(revision));
  const fs::path saved = root / "Game" / "Saved";
  fs::create_directories(saved / "Diff");
  testing::TempDir outside;
  // Swapped while the first revision asked for is at the server.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = fake_server::FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       fs::rename(saved / "Diff", saved / "Diff.before");
                       fs::create_directory_symlink(outside.path(), saved / "Diff");
                     }});
  auto diffed = diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 7);
  ASSERT_FALSE(diffed.has_value());
  EXPECT_EQ(diffed.error().kind, ErrorKind::FileError) << error_message(diffed.error());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The real folder lives on under its new name, so the cleanup has to reach the temporary there
  // and not through the path, which now leads elsewhere.
  EXPECT_TRUE(fs::is_empty(saved / "Diff.before")) << "no temporary is left behind";
  EXPECT_FALSE(ue.ran(ue.tools().editor));
}

// `Saved/Diff` is the project's folder: what a killed diff recorded and left
// there goes at the next diff; a file of the user's with the same shape
// and a process id stays.
TEST_P(UnrealCommands, AnAssetDiffClearsOnlyWhatAnEndedRunLeftInTheDiffFolder) {
  const testing::ScopedRunRecords records;
  make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  for (int revision = 1; revision <= 7; ++revision)
    server->state().put_file(repo, "Content/Maps/Main.umap", "map v" + std::to_string(revision));
  const fs::path diff = root / "Game" / "Saved" / "Diff";
  fs::create_directories(diff);
  // The ended run records the folder and leaves half a revision in it. Its own id replaces {run}
  // in the name and is returned, so the exact file can be checked afterwards.
  const std::string ended = testing::ended_run(
      testing::RunSteps().note(diff).write(diff / "qr-Rev-3-Main.umap.tmp-{run}-0", "half a revision"));
  // The name has the same shape but carries the id of a process that has ended. A cleanup that
  // went by the shape and a dead process alone would delete this file.
  const fs::path users = diff / ("Notes.umap.tmp-" + testing::ended_process_id() + "-1");
  testing::write_text(users, "the user's");
  ASSERT_TRUE(diff_uasset_in_unreal(*handle, tools, "Content/Maps/Main.umap", 3, 7));
  EXPECT_FALSE(fs::exists(diff / ("qr-Rev-3-Main.umap.tmp-" + ended + "-0")));
  EXPECT_EQ(testing::read_text(users), "the user's");
  EXPECT_EQ(testing::read_text(diff / "qr-Rev-3-Main.umap"), "map v3");
  ASSERT_TRUE(testing::eventually([&] { return ue.ran(ue.tools().editor); }));
  EXPECT_TRUE(testing::eventually([] { return testing::zombie_children().empty(); }));
}

TEST_P(UnrealCommands, TheScriptsGetTheirArgumentsInTheWorkspaceFolder) {
  // The space in the name shows that each argument reaches the script as one piece: the build
  // target arrives as "My GameEditor" and is not split.
  const fs::path uproject = make_project("\"5.3\"", "[]", "My Game");
  auto ue = make_engine(prefix + "5.3");
  EXPECT_EQ(compile_project(*handle, tools, &events), std::unexpected(config_error("Unreal Engine path not configured")));
  bind(ue.root.string(), "5.3");
  const auto t = ue.tools();

  ASSERT_EQ(compile_project(*handle, tools, &events), 0);
  EXPECT_EQ(ue.args_of(t.build_script),
            (std::vector<std::string>{"My GameEditor", std::string(tools.layout.platform), "Development",
                                      uproject.string(), "-WaitMutex"}));
  // The scripts run in the workspace root, although the project lies one folder below it.
  EXPECT_EQ(fs::path(ue.cwd_of(t.build_script)), root);
  EXPECT_EQ(testing::output_records(events).back(), (testing::OutputRecord{"exit", "0"}));

  ASSERT_EQ(generate_project_files(*handle, tools, &events), 0);
  EXPECT_EQ(ue.args_of(t.generate_script),
            (std::vector<std::string>{"-projectfiles", "-project=" + uproject.string(), "-game", "-rocket",
                                      "-progress"}));

  // The archive folder is named after the configuration, so packages of different configurations
  // do not overwrite each other.
  const std::string archive = "-archivedirectory=" + (root / "Packages" / "Shipping").string();
  const std::vector<std::string> head{"BuildCookRun", "-project=" + uproject.string(), "-noP4",
                                      "-clientconfig=Shipping", "-cook", "-stage", "-archive", "-package", "-build",
                                      archive};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Without a platform the layout's own is used, and the three switches add nothing when they are
  // false.
  ASSERT_EQ(package_game(*handle, tools, &events, {"Shipping", std::nullopt, false, false, false}), 0);
  EXPECT_EQ(ue.args_of(t.uat_script), with({"-platform=" + std::string(tools.layout.platform)}));
  // Spaces around the platform are trimmed, but its letter case is not changed, so "win64" is
  // refused below.
  ASSERT_EQ(package_game(*handle, tools, &events, {"Shipping", " Win64 ", true, true, true}), 0);
  EXPECT_EQ(ue.args_of(t.uat_script), with({"-platform=Win64", "-pak", "-compressed", "-clean"}));
  EXPECT_EQ(package_game(*handle, tools, &events, {"Shipping", "win64", false, false, false}),
            std::unexpected(config_error("Unsupported platform: 'win64'")));
  auto nothing_open = std::make_shared<state::SharedAppState>(state::AppState{});
  // Both the configuration and the missing repository are wrong here. The error names the
  // configuration, so that is checked first.
  EXPECT_EQ(package_game(*nothing_open, tools, &events, {"shipping", std::nullopt, false, false, false}),
            std::unexpected(config_error(
                "Invalid package configuration: 'shipping'. Must be DebugGame, Development, or Shipping.")));

  // A script that fails is still a completed run: its exit code comes back as the value, and an
  // error is kept for a script that could not be started.
  ue.write_tool(t.build_script, "exit 3\n");
  EXPECT_EQ(compile_project(*handle, tools, &events), 3);
  fs::remove(t.build_script);
  EXPECT_EQ(compile_project(*handle, tools, &events),
            std::unexpected(file_error_text("Script not found: " + t.build_script.string())));
  auto s = handle->read();
  // The count must be back at zero after successful runs, a failed script and one that was not
  // found; a path that forgot to lower it would show here.
  EXPECT_EQ(s->running_builds->load(), 0U);
}

TEST_P(UnrealCommands, CancelBuildStopsTheRunningScriptsAndCountsThem) {
  make_project();
  auto ue = make_engine(prefix + "5.3");
  bind(ue.root.string(), "5.3");
  EXPECT_EQ(cancel_build(*handle), 0U);
  // With `exec` the sleep takes the shell's place, so stopping the script leaves no child behind.
  // The line "ready" tells the test that the script is running.
  ue.write_tool(ue.tools().build_script, "echo ready\nexec sleep 60\n");
  Result<int> compiled = 0;
  // The command blocks until the script ends, so it needs a thread of its own while the test
  // cancels it.
  std::thread run([&] { compiled = compile_project(*handle, tools, &events); });
  ASSERT_TRUE(testing::eventually([&] { return !testing::records_of(events, "stdout").empty(); }));
  EXPECT_EQ(cancel_build(*handle), 1U);
  // The result is written by the other thread and may be read only after the join. It started at
  // 0, so the -1 can come only from the cancelled run.
  run.join();
  EXPECT_EQ(compiled, -1);
  EXPECT_EQ(testing::output_records(events).back(), (testing::OutputRecord{"cancelled", "-1"}));
}

TEST_P(UnrealCommands, OpeningTheProjectFolderGoesThroughTheOpener) {
  ASSERT_TRUE(open_project_folder(*handle, tools));
  // The opener gets the workspace root and not the folder of the project file; no project is even
  // needed.
  EXPECT_THAT(opened, ElementsAre(root.string()));
  tools.open_folder = [](const std::string&) -> Result<void> { return std::unexpected(internal_error("no opener")); };
  EXPECT_EQ(open_project_folder(*handle, tools), std::unexpected(internal_error("Failed to open folder: no opener")));
}

// A plain TEST, because the command table and the default tools do not depend on the layout
// parameter. A name that is registered without a function fails as well as one that is absent.
TEST(UnrealCommandTable, EveryEngineCommandIsBuiltAndTheClientNamesItsOwnHost) {
  for (const char* name : {"detect_unreal_project", "set_unreal_engine_path", "launch_unreal_editor",
                           "is_unreal_editor_running", "open_project_folder", "generate_project_files",
                           "compile_project", "unreal_needs_compile", "package_game", "cancel_build",
                           "diff_uasset_in_unreal"}) {
    const app::CommandEntry* entry = app::find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_NE(entry->fn, nullptr) << name;
  }
  EXPECT_EQ(UnrealTools{}.layout.platform, "Linux");
  EXPECT_EQ(UnrealTools{}.layout.editor, "Engine/Binaries/Linux/UnrealEditor");
}

}  // namespace
}  // namespace quarvell::commands
