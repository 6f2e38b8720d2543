// Opening workspace folders, the tabs across accounts and restoring saved
// tabs, against the server test double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/repos.h"
#include "core/leftovers.h"
#include "ignore/default_ignore.h"
#include "integration/workspace_fixture.h"
#include "support/run_records.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::WorkspaceFixture;
using records::Repository;

// Flattens a result so one string comparison covers both outcomes. A call that should have been
// refused but succeeded shows up as "ok: " plus its reply in the failure message, instead of
// reading an error that is not there.
std::string error_text(const Result<std::string>& r) { return r ? std::string("ok: ") + *r : error_message(r.error()); }

class OpenRepository : public WorkspaceFixture {};

// A refusal has to come before the first write: no ignore file, no changed config and no tab may
// remain from a folder that was turned down.
TEST_F(OpenRepository, RefusalsWriteNothing) {
  const fs::path missing = home.path() / "work" / "nothing";
  // The folder itself exists and only its config is absent, so the refusal is about the missing
  // binding and not about a bad path.
  fs::create_directories(missing);
  EXPECT_EQ(error_text(open_repository(*handle, missing.string())), "Repository not found: Not a Quarvell repository");
  EXPECT_FALSE(fs::exists(missing / ".quarvellignore"));

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each text breaks one requirement. The first is a complete binding whose owner is not the
  // signed-in alice; the others lack the repository table, a name that is text, or the server
  // address.
  const std::vector<Case> cases{
      {"another user's", binding("1", "game", a->base_url(), "[workspace]\nid = \"w\"\nowner = \"bob\"\n"),
       "Permission denied: This workspace belongs to 'bob'. Clone your own copy instead."},
      {"no repository", "[workspace]\nid = \"w\"\n", "Configuration error: Invalid repository config: missing [repository]"},
      {"name not text", "[repository]\nname = 1\nserver_url = \"u\"\n", "Configuration error: Missing repository name"},
      {"no server", "[repository]\nname = \"g\"\n", "Configuration error: Missing server_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = make_folder("refused", c.text);
    EXPECT_EQ(error_text(open_repository(*handle, root.string())), c.error);
    // Compared as text and not as parsed values, so rewriting the file with the same meaning would
    // fail as well.
    EXPECT_EQ(read_file(workspace::config_path(root)), c.text);
    EXPECT_FALSE(fs::exists(root / ".quarvellignore"));
  }
  EXPECT_TRUE(handle->read()->open_workspaces.empty());

  // A workspace value that is not a table: the id cannot be written.
  const fs::path odd = make_folder("odd", "workspace = 3\n" + binding("1", "game", a->base_url()));
  // The stray key is put in front of the binding because in this format a key after a table header
  // belongs to that table. Here it takes the name the workspace table would need.
  EXPECT_EQ(error_text(open_repository(*handle, odd.string())), "Configuration error: Invalid workspace section");

  { handle->write()->token.reset(); }
  // The folder is still the odd one, yet the answer changes: the sign-in check is reported ahead
  // of the fault in the workspace section.
  EXPECT_EQ(error_text(open_repository(*handle, odd.string())), "Not authenticated");
}

// The working directory is moved next to a properly bound folder, so "rel" does lead to it. The
// refusal can then only come from the form of the path.
TEST_F(OpenRepository, AFolderNotNamedFromTheRootIsRefused) {
  const fs::path root = make_folder("rel", binding("1", "game", a->base_url()));
  const std::string before = read_file(workspace::config_path(root));
  const fs::path cwd = fs::current_path();
  fs::current_path(root.parent_path());
  const auto opened = open_repository(*handle, "rel");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(cwd);
  EXPECT_EQ(error_text(opened), "Invalid path: the workspace folder must be an absolute path: rel");
  // An unchanged file shows that no workspace id was claimed for the folder before the path was
  // refused.
  EXPECT_EQ(read_file(workspace::config_path(root)), before);
  EXPECT_TRUE(handle->read()->open_workspaces.empty());
}

TEST_F(OpenRepository, RepairsAnEmptyIdClaimsTheFolderAndWritesTheDefaultIgnoreFile) {
  // The repair looks the repository up by name. "other" comes first so that taking the head of the
  // list would give a wrong id, and the second "game" makes the name ambiguous: the earlier one is
  // expected to win.
  a->state().add_repository("other", std::nullopt);
  const auto first = a->state().add_repository("game", std::nullopt);
  a->state().add_repository("game", std::nullopt);
  // The comment line and the name standing before the id are there to be lost: opening rewrites
  // the file in its own layout, as the full text expected below shows.
  const fs::path root = make_folder("game", "# made by hand\n[repository]\nname = \"game\"\nid = \"\"\nserver_url = \"" +
                                                a->base_url() + "\"\n");
  // Kept without its trailing separator: "L/" would name what a link L
  // points to.
  auto reply = open_repository(*handle, root.string() + "/");
  ASSERT_TRUE(reply) << error_message(reply.error());

  const auto values = workspace::read_workspace_config(*workspace::read_config_tree(workspace::config_path(root)));
  EXPECT_EQ(values.repository_id, std::to_string(first));
  ASSERT_TRUE(values.workspace_id);
  EXPECT_EQ(values.workspace_name, "game");
  EXPECT_EQ(values.owner, "alice");
  // The folder is recorded beside the id: a copy of it is told from it.
  const auto identity = workspace::folder_identity(root);
  ASSERT_TRUE(identity);
  // The exact layout matters: keys in alphabetical order within each table, device and inode
  // numbers kept as quoted text, and a root path without the slash that was passed in.
  EXPECT_EQ(read_file(workspace::config_path(root)),
            "[repository]\nid = \"" + std::to_string(first) + "\"\nname = \"game\"\nserver_url = \"" + a->base_url() +
                "\"\n\n[workspace]\nid = \"" + *values.workspace_id + "\"\nname = \"game\"\nowner = \"alice\"\n" +
                "root_device = \"" + std::to_string(identity->device) + "\"\nroot_inode = \"" +
                std::to_string(identity->inode) + "\"\nroot_path = \"" + root.string() + "\"\n");
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "Migrated empty repo id to '" + std::to_string(first) + "' for repo 'game'"));
  EXPECT_EQ(read_file(root / ".quarvellignore"), std::string(ignore::kDefaultIgnoreText));

  // The reply is compared whole, so key order counts too. A workspace that was never synced
  // reports null for the time and 0 for the revision, and the repository id is text although the
  // server hands out numbers.
  EXPECT_EQ(*reply, R"({"workspace_id":")" + *values.workspace_id + R"(","account_key":")" + alice_key +
                        R"(","workspace_name":"game","id":")" + std::to_string(first) + R"(","name":"game","server_url":")" +
                        a->base_url() + R"(","local_path":")" + root.string() +
                        R"(","last_synced":null,"last_synced_revision":0})");

  // Opening it again reuses the workspace: still one tab.
  ASSERT_TRUE(open_repository(*handle, root.string()));
  EXPECT_EQ(handle->read()->open_workspaces.size(), 1u);
  EXPECT_EQ(handle->read()->current_repo->workspace_id, *values.workspace_id);
}

// The id is repaired after a server lookup; an engine binding written to the
// file while that lookup runs must survive the repair.
TEST_F(OpenRepository, AnEngineBindingWrittenDuringTheIdRepairSurvivesIt) {
  const auto id = a->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("bound", binding("", "game", a->base_url()));
  const fs::path config = workspace::config_path(root);
  // Written while the lookup is at the server.
  Result<void> bound = std::unexpected(internal_error("not run"));
  // The hook runs inside the one delayed lookup, which puts the engine write between the moment
  // the empty id was noticed and the moment the repaired id is stored. It captures by reference,
  // so both variables have to be declared before the fault and outlive the open.
  a->add_fault({.method = "GET", .path_pattern = "/api/repositories", .kind = fake_server::FaultKind::Delay,
                .times = 1, .before = [&](const std::string&) {
                  bound = workspace::set_unreal_binding(config, "/opt/UE_5.4", "5.4");
                }});
  const Result<std::string> reply = open_repository(*handle, root.string());
  // Checked first because the initial error stays in place if the hook never ran; without this the
  // later checks would not show what was missing.
  ASSERT_TRUE(bound) << error_message(bound.error());
  ASSERT_TRUE(reply) << error_message(reply.error());
  // Both writers must be seen in the one file. A repair that stored a config tree read before the
  // lookup would bring the id but drop the engine path and association.
  EXPECT_EQ(workspace::read_workspace_config(*workspace::read_config_tree(config)).repository_id, std::to_string(id));
  EXPECT_EQ(workspace::read_unreal_binding(config).engine_path, "/opt/UE_5.4");
  EXPECT_EQ(workspace::read_unreal_binding(config).engine_association, "5.4");
}

// The workspace root is the user's folder: of the names there that look like
// a killed run's temporary, only the ignore file's own, left by an ended run
// that recorded the folder, are ours to clear.
TEST_F(OpenRepository, WritingTheIgnoreFileClearsOnlyItsOwnTemporaries) {
  const testing::ScopedRunRecords records;
  const auto id = a->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("users", binding(std::to_string(id), "game", a->base_url()));
  // The ended run notes the folder and leaves two files there; {run} in a name becomes the
  // identifier returned here. Only the first carries the ignore file's name. The report has the
  // same shape of suffix, but belongs to the user.
  const std::string ended = testing::ended_run(testing::RunSteps()
                                                   .note(root)
                                                   .write(root / ".quarvellignore.tmp-{run}-3", "half an ignore file")
                                                   .write(root / "report.tmp-{run}-05", "the user's report"));
  // A process that has ended without noting this folder, so files with its number have a matching
  // name and no record behind them.
  const std::string pid = testing::ended_process_id();
  write_file(root / ("report.tmp-" + pid + "-05"), "the user's report");
  write_file(root / ("Content/budget.tmp-" + pid + "-1"), "the user's budget");
  // The closest miss: right file name and an ended process, but no record. A name alone must not
  // be enough to delete something in the user's folder.
  write_file(root / (".quarvellignore.tmp-" + pid + "-3"), "a name alone");
  ASSERT_TRUE(open_repository(*handle, root.string()));
  EXPECT_EQ(read_file(root / ".quarvellignore"), std::string(ignore::kDefaultIgnoreText));
  EXPECT_EQ(read_file(root / ("report.tmp-" + pid + "-05")), "the user's report");
  EXPECT_EQ(read_file(root / ("report.tmp-" + ended + "-05")), "the user's report");
  EXPECT_EQ(read_file(root / ("Content/budget.tmp-" + pid + "-1")), "the user's budget");
  EXPECT_EQ(read_file(root / (".quarvellignore.tmp-" + pid + "-3")), "a name alone");
  // Of the five leftovers just this one meets both conditions, the ignore file's own name and a
  // run that recorded the folder, so it alone is removed.
  EXPECT_FALSE(fs::exists(root / (".quarvellignore.tmp-" + ended + "-3")));
}

TEST_F(OpenRepository, KeepsAPresentIgnoreFileAnEmptyNameAndAnUnreachableLookup) {
  // The empty id calls for a lookup, but nothing answers at this address. The failed lookup must
  // not stop the open; the id simply stays empty.
  const fs::path root = make_folder("kept", binding("", "game", "http://127.0.0.1:1",
                                                    "[workspace]\nid = \"w-1\"\nname = \"\"\nlast_synced_revision = 9\n"));
  // An empty ignore file is still the user's choice. What counts is that it exists, not that it
  // has content, so the default text may not replace it.
  write_file(root / ".quarvellignore", "");
  auto reply = open_repository(*handle, root.string());
  ASSERT_TRUE(reply) << error_message(reply.error());
  {
    auto s = handle->read();
    EXPECT_EQ(s->current_repo->id, "");
    // Empty and absent names differ: an absent one is filled in when a folder is opened, while an
    // empty one written in the file is kept.
    EXPECT_EQ(s->current_repo->workspace_name, "");
    EXPECT_EQ(s->current_repo->last_synced_revision, 9);
    EXPECT_EQ(read_file(root / ".quarvellignore"), "");
  }

  // An integer id is the id's text; nothing is asked of the server.
  const fs::path numbered = make_folder("numbered", "[repository]\nid = 42\nname = \"game\"\nserver_url = \"" +
                                                        a->base_url() + "\"\n");
  // Forgets earlier traffic so that the empty list below speaks for this open alone.
  a->clear_requests();
  ASSERT_TRUE(open_repository(*handle, numbered.string()));
  EXPECT_EQ(handle->read()->current_repo->id, "42");
  EXPECT_TRUE(a->requests().empty());
}

// The user is signed in on the first server while the folder names the second. The token belongs
// to the first, so sending it along would hand a credential to a server it was not issued for.
TEST_F(OpenRepository, TheLookupOnAnotherServerCarriesNoToken) {
  b->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("foreign", binding("", "game", b->base_url()));
  ASSERT_TRUE(open_repository(*handle, root.string()));
  const auto requests = b->requests();
  // Must hold before the first request is indexed; it also shows that the lookup is not tried a
  // second time.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/repositories");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(handle->read()->current_repo->id, "");  // the server refused the anonymous list
}

class Tabs : public WorkspaceFixture {};

TEST_F(Tabs, SelectSwitchCloseAndTheirRefusals) {
  // With nothing open, the three commands answer with empty values and not with errors, even
  // closing a tab that does not exist.
  EXPECT_EQ(*get_open_tabs(*handle), R"({"tabs":[],"active_tab_id":null,"active_account":")" + alice_key + "\"}");
  EXPECT_EQ(*get_repository(*handle), "null");
  EXPECT_EQ(*close_repository(*handle, std::nullopt), "null");

  // Without a given name the workspace takes the repository's, here "game"; the next call passes
  // "mine" and keeps that.
  ASSERT_TRUE(select_repository(*handle, "5", "game", std::nullopt));
  ASSERT_TRUE(select_repository(*handle, "6", "other", std::string("mine")));
  // A copy, not a view: the ids are needed further down, after the state has been changed by other
  // commands.
  std::vector<Repository> tabs = handle->read()->open_workspaces;
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_NE(tabs[0].workspace_id, tabs[1].workspace_id);
  EXPECT_EQ(tabs[0].workspace_name, "game");
  EXPECT_EQ(tabs[1].workspace_name, "mine");
  EXPECT_EQ(tabs[1].account_key, alice_key);
  EXPECT_EQ(tabs[1].server_url, a->base_url());

  // Known but not open, and a tab of an account that is signed out.
  {
    // Both records are placed in the state directly, to get one workspace that is known without a
    // tab and one tab whose account has no sign-in.
    auto s = handle->write();
    s->known_workspaces.push_back(record("known-only", alice_key, "1"));
    s->open_workspaces.push_back(record("gone-acct", "127.0.0.1_9|carol", "1"));
  }
  EXPECT_EQ(error_text(switch_repository(*handle, "known-only")),
            "Repository not found: Workspace known-only is not open as a tab");
  const auto refused = switch_repository(*handle, "gone-acct");
  ASSERT_FALSE(refused);
  EXPECT_EQ(serialize_error(refused.error()),
            R"({"code":"ACCOUNT_REAUTH_REQUIRED","error":"Account 'carol' on )" + a->base_url() +
                R"( must sign in again","server_url":")" + a->base_url() + R"(","username":"carol"})");
  // Neither refused switch may move the current tab, which is still the one selected last.
  EXPECT_EQ(handle->read()->current_repo->workspace_id, tabs[1].workspace_id);

  ASSERT_TRUE(switch_repository(*handle, tabs[0].workspace_id));
  EXPECT_EQ(handle->read()->config.global_active_tab, tabs[0].workspace_id);
  // Closing the current tab: the most recent remaining tab of its account.
  ASSERT_TRUE(select_repository(*handle, "7", "third", std::nullopt));
  // Selecting "third" made it current, so the first tab has to be made current again before the
  // close without an id can act on it.
  ASSERT_TRUE(switch_repository(*handle, tabs[0].workspace_id));
  ASSERT_TRUE(close_repository(*handle, std::nullopt));
  auto s = handle->read();
  // The tabs left are "mine", carol's and "third". Carol's is passed over for its account, and of
  // alice's two the later one becomes current.
  EXPECT_EQ(s->current_repo->name, "third");
  // Carol's tab is among the three: a tab whose account is signed out is still saved.
  EXPECT_EQ(s->config.global_open_tabs.size(), 3u);
  const state::AppConfig saved = testing::disk_config(home.path());
  // The close also has to reach the disk, or the next start would come up with the closed tab
  // active.
  EXPECT_EQ(saved.global_active_tab, s->current_repo->workspace_id);
}

// A repository whose folder is already bound keeps that folder's
// workspace: a new id at each call would give the folder another tab and
// another set of per-workspace files under .quarvell every time.
TEST_F(Tabs, SelectingTheRepositoryOfABoundFolderKeepsItsWorkspace) {
  const fs::path root = make_folder(
      "bound", binding("5", "game", a->base_url(), "[workspace]\nid = \"w-b\"\nname = \"Mine\"\nlast_synced_revision = 9\n"));
  ASSERT_TRUE(open_repository(*handle, root.string()));
  // The order matters. The first pass gives no name and must find "Mine" from the file; the second
  // renames the workspace to "Other". Run the other way round, "Mine" would already be gone when
  // it is expected.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("Other")}) {
    auto reply = select_repository(*handle, "5", "game", name);
    ASSERT_TRUE(reply) << error_message(reply.error());
    auto s = handle->read();
    ASSERT_EQ(s->open_workspaces.size(), 1u);
    EXPECT_EQ(s->current_repo->workspace_id, "w-b");
    EXPECT_EQ(s->current_repo->workspace_name, name.value_or("Mine"));
    // The folder and the revision have to come through as well; losing the revision would make a
    // synced workspace look as if it had never been synced.
    EXPECT_EQ(s->current_repo->local_path, root);
    EXPECT_EQ(s->current_repo->last_synced_revision, 9);
    EXPECT_EQ(std::count_if(s->known_workspaces.begin(), s->known_workspaces.end(),
                            [](const Repository& r) { return r.id == "5"; }),
              1);
  }
  // The same repository id on another server is another repository, and
  // is never given the first one's folder: its files would land in it.
  { handle->write()->config.default_server_url = b->base_url(); }
  // Same id and name as before, so the server address is the only thing that can tell the two
  // repositories apart.
  ASSERT_TRUE(select_repository(*handle, "5", "game", std::nullopt));
  EXPECT_NE(handle->read()->current_repo->workspace_id, "w-b");
  EXPECT_EQ(handle->read()->current_repo->local_path, fs::path());
  EXPECT_EQ(handle->read()->current_repo->server_url, b->base_url());
}

// A repository without a folder keeps the workspace its first selection
// made: a new one each time would fill the tabs and the recent list with
// copies and push out the user's other workspaces.
TEST_F(Tabs, SelectingARepositoryWithoutAFolderAgainKeepsItsWorkspace) {
  // Stands for the user's other workspace, the one that repeated selections must not push out.
  const fs::path root = make_folder("cloned", binding("3", "cloned", a->base_url(), "[workspace]\nid = \"w-c\"\n"));
  ASSERT_TRUE(open_repository(*handle, root.string()));
  ASSERT_TRUE(select_repository(*handle, "5", "game", std::nullopt));
  const std::string made = handle->read()->current_repo->workspace_id;
  for (int k = 0; k < 25; ++k) {
    // Just the last of the 25 repeats carries a name, so a rename is also shown to act on the
    // existing workspace instead of making another.
    const std::optional<std::string> name = k == 24 ? std::optional<std::string>("Named") : std::nullopt;
    auto reply = select_repository(*handle, "5", "game", name);
    ASSERT_TRUE(reply) << error_message(reply.error());
  }
  auto s = handle->read();
  EXPECT_EQ(s->current_repo->workspace_id, made);
  EXPECT_EQ(s->current_repo->workspace_name, "Named");
  ASSERT_EQ(s->open_workspaces.size(), 2u);
  // The two lists run in opposite directions: tabs keep the order in which they were opened, while
  // the known workspaces have the newly selected one in front, which leaves "w-c" at index 1
  // there.
  EXPECT_EQ(s->open_workspaces[0].workspace_id, "w-c");
  EXPECT_EQ(s->open_workspaces[1].workspace_id, made);
  ASSERT_EQ(s->known_workspaces.size(), 2u);
  EXPECT_EQ(s->known_workspaces[1].workspace_id, "w-c");
  const state::AppConfig saved = testing::disk_config(home.path());
  EXPECT_EQ(saved.recent_repositories.size(), 2u);
  EXPECT_EQ(saved.global_open_tabs.size(), 2u);
}

TEST_F(Tabs, SwitchToAnotherSignedInAccountsTabLoadsItsSettings) {
  {
    // Bob's settings exist only in a local variable and on disk, never in the shared state.
    // Whatever the switch shows of them later must have been loaded from the saved copy.
    auto s = handle->write();
    const std::string bob_key = sign_in(*s, *b, "bob", bob_id);
    state::AppConfig bobs = state::default_config(s->dirs);
    bobs.default_server_url = b->base_url();
    bobs.default_username = "bob";
    bobs.recent_repositories = {record("bob-ws", bob_key, "3")};
    ASSERT_TRUE(state::save_config(s->dirs, bobs));
    ASSERT_TRUE(state::save_config(s->dirs, s->config));
    s->open_workspaces.push_back(record("bob-ws", bob_key, "3"));
    // One cached status from before the switch. Entries belong to the workspace that was current,
    // so they must not be shown for the next one.
    s->file_status_cache["x"] = {};
  }
  auto reply = switch_repository(*handle, "bob-ws");
  ASSERT_TRUE(reply) << error_message(reply.error());
  auto s = handle->read();
  EXPECT_EQ(s->active_account_key, state::account_key(b->base_url(), "bob"));
  EXPECT_EQ(s->config.default_username, "bob");
  // The known list is replaced by bob's saved recent workspaces, not merged with what alice had.
  ASSERT_EQ(s->known_workspaces.size(), 1u);
  EXPECT_EQ(s->known_workspaces[0].workspace_id, "bob-ws");
  EXPECT_TRUE(s->file_status_cache.empty());
  // The current token must change along with the account; otherwise requests for bob's tab would
  // go out with alice's token.
  EXPECT_EQ(s->token, s->accounts.at(*s->active_account_key).token);
}

TEST_F(Tabs, RenameChangesStateSettingsAndTheFolderAndToleratesAGoneFolder) {
  const fs::path root = make_folder("r", binding("1", "game", a->base_url(), "[workspace]\nid = \"w-r\"\nname = \"old\"\n"));
  ASSERT_TRUE(open_repository(*handle, root.string()));
  // An empty name is a real value here. It has to be stored in the current tab, both lists, the
  // folder's file and the settings on disk, and not be taken as "no change".
  ASSERT_TRUE(rename_workspace(*handle, "w-r", ""));
  {
    auto s = handle->read();
    EXPECT_EQ(s->current_repo->workspace_name, "");
    EXPECT_EQ(s->open_workspaces[0].workspace_name, "");
    EXPECT_EQ(s->known_workspaces[0].workspace_name, "");
  }
  EXPECT_EQ(workspace::read_workspace_config(*workspace::read_config_tree(workspace::config_path(root))).workspace_name,
            "");
  EXPECT_EQ(testing::disk_config(home.path()).recent_repositories.at(0).workspace_name, "");

  // The rename must still succeed for the state, but it may not bring the deleted folder back just
  // to have a place for the config file.
  fs::remove_all(root);
  EXPECT_EQ(*rename_workspace(*handle, "w-r", "new"), "null");
  EXPECT_EQ(handle->read()->open_workspaces[0].workspace_name, "new");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(error_text(rename_workspace(*handle, "nope", "x")), "Repository not found: Workspace nope not found");
}

TEST_F(Tabs, ListRepositoriesAsksTheSettingsServer) {
  a->state().add_repository("game", std::string("main"));
  auto reply = list_repositories(*handle);
  ASSERT_TRUE(reply) << error_message(reply.error());
  // The pattern has to match the whole reply, so an additional field would fail. Just the creation
  // time is left open, and the id is expected as text.
  EXPECT_THAT(*reply, ::testing::MatchesRegex(R"(\[\{"id":"1","name":"game","description":"main","created_at":"[^"]+"\}\])"));
  EXPECT_EQ(a->requests().back().header("Authorization"), "Bearer " + token_of(alice_key));
  { handle->write()->token.reset(); }
  EXPECT_EQ(error_text(list_repositories(*handle)), "Not authenticated");
}

// The helper fills the state in memory and saves nothing, so settings a test later reads from disk
// were written by the command it ran.
class RestoreTabs : public WorkspaceFixture {
 protected:
  // Settings of an earlier run: the tabs and workspaces of alice.
  void saved(std::vector<state::GlobalTabEntry> tabs, std::vector<Repository> known,
             std::optional<std::string> active = std::nullopt) {
    auto s = handle->write();
    s->config.global_open_tabs = std::move(tabs);
    s->config.global_active_tab = std::move(active);
    // Copied here and moved in the next statement. Swapping the two would leave the known
    // workspaces with an emptied list.
    s->known_workspaces = known;
    s->config.recent_repositories = std::move(known);
  }
};

TEST_F(RestoreTabs, NotSignedInGivesNothing) {
  // The saved tab is complete and could be reopened, so the empty reply comes from the missing
  // token alone.
  saved({{"w1", alice_key}}, {record("w1", alice_key, "1", "/x")});
  { handle->write()->token.reset(); }
  EXPECT_EQ(*restore_open_tabs(*handle), R"({"tabs":[],"active_tab_id":null,"active_account":null})");
}

TEST_F(RestoreTabs, ReopensKeepsAndDropsTabsByTheirAccounts) {
  const std::string carol = "127.0.0.1_9|carol";
  // Five tabs for five outcomes: w1 is reopened; w2 names no account and goes to alice; w3 belongs
  // to carol, who is not signed in, and is set aside; w4 has a record without a folder and w5 has
  // no record, so both are dropped.
  saved({{"w1", alice_key}, {"w2", ""}, {"w3", carol}, {"w4", alice_key}, {"w5", alice_key}},
        {record("w1", alice_key, "1", "/a/w1"), record("w2", alice_key, "2", "/a/w2"),
         record("w4", alice_key, "4", "")});
  ASSERT_TRUE(restore_open_tabs(*handle));
  {
    auto s = handle->read();
    ASSERT_EQ(s->open_workspaces.size(), 2u);
    EXPECT_EQ(s->open_workspaces[0].workspace_id, "w1");
    EXPECT_EQ(s->open_workspaces[1].workspace_id, "w2");
    EXPECT_EQ(s->open_workspaces[1].account_key, alice_key);
    // Tabs set aside are kept apart from the open ones but saved with them, after them in order.
    // Dropping them would lose carol's tabs before she signs in again.
    EXPECT_EQ(s->other_tabs, (std::vector<state::GlobalTabEntry>{{"w3", carol}}));
    EXPECT_EQ(s->current_repo->workspace_id, "w1");  // no saved active tab: the first of the account
    const state::AppConfig disk = testing::disk_config(home.path());
    EXPECT_EQ(disk.global_open_tabs,
              (std::vector<state::GlobalTabEntry>{{"w1", alice_key}, {"w2", alice_key}, {"w3", carol}}));
  }

  // A second run adds nothing twice.
  ASSERT_TRUE(restore_open_tabs(*handle));
  EXPECT_EQ(handle->read()->open_workspaces.size(), 2u);
}

TEST_F(RestoreTabs, TheOlderTabListBecomesTabsOfTheActiveAccount) {
  {
    auto s = handle->write();
    // Only the older fields are set, and the records name no account. Both tabs must end up with
    // alice, and w2 must be active; without reading the older active id, the first tab, w1, would
    // be chosen.
    s->config.open_tab_ids = {"w1", "w2"};
    s->config.active_tab_id = "w2";
    s->known_workspaces = {record("w1", "", "1", "/a/w1"), record("w2", "", "2", "/a/w2")};
  }
  auto reply = restore_open_tabs(*handle);
  ASSERT_TRUE(reply);
  auto s = handle->read();
  ASSERT_EQ(s->open_workspaces.size(), 2u);
  EXPECT_EQ(s->open_workspaces[0].account_key, alice_key);
  EXPECT_EQ(s->current_repo->workspace_id, "w2");
}

TEST_F(RestoreTabs, FillsEmptyIdsByNameFromTheFileOrTheServer) {
  const fs::path with_file = make_folder("f", binding("42", "C", a->base_url()));
  // The prepared answer replaces the server's own list and holds B alone. C can therefore get its
  // id only from its folder's file, and A finds one nowhere.
  a->add_fault({.method = "GET", .path_pattern = "/api/repositories", .kind = fake_server::FaultKind::Status,
                .status = 200,
                .body = R"({"success":true,"data":[{"id":7,"name":"B","description":null,"created_at":"2025-01-01T00:00:00Z"}]})"});
  Repository ra = record("wa", alice_key, "", "/a/wa");
  ra.name = "A";
  Repository rb = record("wb", alice_key, "", "/a/wb");
  rb.name = "B";
  Repository rc = record("wc", alice_key, "", with_file);
  rc.name = "C";
  saved({{"wa", alice_key}, {"wb", alice_key}, {"wc", alice_key}}, {ra, rb, rc}, "wb");
  ASSERT_TRUE(restore_open_tabs(*handle));
  auto s = handle->read();
  // An id that cannot be found stays empty and the tab is still opened; it does not fail the
  // restore.
  EXPECT_EQ(s->open_workspaces[0].id, "");
  EXPECT_EQ(s->open_workspaces[1].id, "7");
  EXPECT_EQ(s->open_workspaces[2].id, "42");
  EXPECT_EQ(s->current_repo->workspace_id, "wb");
  // The found id goes into the known and recent lists as well as the tab, so that it need not be
  // looked up by name again.
  EXPECT_EQ(s->known_workspaces[1].id, "7");
  EXPECT_EQ(s->config.recent_repositories[1].id, "7");
  EXPECT_TRUE(log.has(spdlog::level::info, "Migrated repo 'B' id to '7'"));
  EXPECT_FALSE(log.mentions("Migrated repo 'A'"));
  // The binding file is not rewritten.
  EXPECT_EQ(read_file(workspace::config_path(with_file)), binding("42", "C", a->base_url()));
}

TEST_F(RestoreTabs, ASavedActiveTabOfAnotherSignedInAccountMakesItActive) {
  std::string bob_key;
  {
    auto s = handle->write();
    bob_key = sign_in(*s, *b, "bob", bob_id);
    state::AppConfig bobs = state::default_config(s->dirs);
    bobs.default_server_url = b->base_url();
    bobs.default_username = "bob";
    bobs.recent_repositories = {record("wb", bob_key, "3", "/b/wb")};
    // Saved to disk because making bob active loads his settings from there; his record for "wb"
    // is in those settings and not in the list given to saved() below.
    ASSERT_TRUE(state::save_config(s->dirs, bobs));
  }
  saved({{"wa", alice_key}, {"wb", bob_key}}, {record("wa", alice_key, "1", "/a/wa")}, "wb");
  auto reply = restore_open_tabs(*handle);
  ASSERT_TRUE(reply);
  // The closing brace is part of the expected text, which ties the match to the end of the reply
  // and not to a tab inside it.
  EXPECT_THAT(*reply, HasSubstr(R"("active_tab_id":"wb","active_account":")" + bob_key + "\"}"));
  auto s = handle->read();
  EXPECT_EQ(s->active_account_key, bob_key);
  EXPECT_EQ(s->config.default_username, "bob");
  // Changing the active account does not close the other one's tab: alice's "wa" is open beside
  // bob's.
  EXPECT_EQ(s->open_workspaces.size(), 2u);
}

}  // namespace
}  // namespace quarvell::commands
