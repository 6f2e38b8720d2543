// The repository, tab, changelist, lock and watcher commands answer through
// the command dispatch, with their arguments read by their camelCase keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <optional>

#include <nlohmann/json.hpp>

#include "files/checkouts.h"
#include "integration/workspace_fixture.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "support/stub_shell.h"
#include "support/state_lock_holder.h"
#include "support/wait_on.h"
#include "watcher/file_watcher.h"

namespace quarvell::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RecordingSink final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class RepositoryRows : public testing::WorkspaceFixture {
 protected:
  struct Answer {
    bool ok = false;
    std::string text;
  };
  std::future<Answer> start(std::string_view name, const std::string& args) {
    CommandContext base;
    base.state = handle;
    base.events = &sink;
    base.watcher = watcher;
    base.shell = shell;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(invoke_handler(base, name, args, reply, pool)) << name;
    return future;
  }
  Answer run(std::string_view name, const std::string& args) { return start(name, args).get(); }
  // The answer, or none when the command still waits after a hang (its own
  // wait for a lock ends long before): then `holder` lets go, so that the
  // command ends and the test fails instead of hanging.
  std::optional<Answer> run_while_held(std::string_view name, const std::string& args,
                                       testing::StateLockHolder& holder) {
    auto answer = start(name, args);
    if (answer.wait_for(testing::kHangGuard) == std::future_status::ready) return answer.get();
    holder.release();
    answer.wait();
    return std::nullopt;
  }
  RecordingSink sink;
  platform::Shell* shell = nullptr;
  std::shared_ptr<watcher::FileWatcherState> watcher =
      std::make_shared<watcher::FileWatcherState>(std::chrono::milliseconds(100));
  TaskPool pool;
};

// A shell that records the themes it is told to follow; nothing else is used.
class ThemeShell final : public testing::StubShell {
 public:
  void follow_theme(const std::string& theme) override {
    std::lock_guard lock(mutex_);
    themes_.push_back(theme);
  }
  std::vector<std::string> themes() {
    std::lock_guard lock(mutex_);
    return themes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> themes_;
};

TEST_F(RepositoryRows, EveryRowIsBuiltAndReadsItsArguments) {
  const fs::path root = make_folder("game", binding("1", "game", a->base_url()));
  const auto repo = a->state().add_repository("game", std::nullopt);
  (void)repo;
  auto opened = run("open_repository", R"({"localPath":")" + root.string() + "\"}");
  ASSERT_TRUE(opened.ok) << opened.text;
  const std::string id = handle->read()->current_repo->workspace_id;

  const std::vector<std::pair<std::string, std::string>> calls{
      {"list_repositories", "{}"},
      {"get_repository", "{}"},
      {"select_repository", R"({"repoId":"1","repoName":"game","workspaceName":null})"},
      {"switch_repository", R"({"workspaceId":")" + id + "\"}"},
      {"get_open_tabs", "{}"},
      {"restore_open_tabs", "{}"},
      {"rename_workspace", R"({"workspaceId":")" + id + R"(","newName":"renamed"})"},
      {"get_locks", "{}"},
      {"release_lock", R"({"path":"Content/A.uasset"})"},
      {"get_changelists", "{}"},
      {"create_changelist", R"({"name":"One","description":""})"},
      {"rename_changelist", R"({"changelistId":1,"name":"Uno","description":"d"})"},
      {"move_files_to_changelist", R"({"paths":["a"],"changelistId":1})"},
      {"delete_changelist", R"({"changelistId":1})"},
      {"start_watching", R"({"path":")" + root.string() + "\"}"},
      {"stop_watching", "{}"},
      {"close_repository", "{}"},
      {"delete_workspace_at_risk", R"({"workspaceId":")" + id + "\"}"},
      {"delete_workspace", R"({"workspaceId":")" + id + "\"}"},
  };
  for (const auto& [name, args] : calls) {
    const Answer answer = run(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(run("create_changelist", R"({"changelistId":1})").text,
            "invalid args `name` for command `create_changelist`: command create_changelist missing required key name");
}

// The page's deletion carries its question's paths and stamps as the
// answer to a question of consent (`overwrite`, `overwriteStamps`); one that
// carries none showed the user nothing, and is refused with a code of its
// own wherever work not checked in is at stake.
TEST_F(RepositoryRows, ADeletionCarriesWhatItsQuestionShowedOrIsRefusedWithItsOwnCode) {
  const fs::path root = make_folder("shown", binding("1", "game", a->base_url()));
  write_file(root / "Content/New.uasset", "new");
  ASSERT_TRUE(run("open_repository", R"({"localPath":")" + root.string() + "\"}").ok);
  const std::string id = handle->read()->current_repo->workspace_id;
  const std::string workspace = R"({"workspaceId":")" + id + "\"";

  const Answer unshown = run("delete_workspace", workspace + "}");
  EXPECT_FALSE(unshown.ok);
  EXPECT_EQ(nlohmann::json::parse(unshown.text),
            nlohmann::json::parse(R"x({"code":"UNSHOWN_WORK","error":"Not deleted: 1 file holds work that is not )x"
                                  R"x(checked in and was not shown when you were asked: Content/New.uasset (new)"})x"));
  EXPECT_TRUE(fs::exists(root / "Content/New.uasset"));

  const Answer asked = run("delete_workspace_at_risk", workspace + "}");
  ASSERT_TRUE(asked.ok) << asked.text;
  const auto question = nlohmann::json::parse(asked.text);
  EXPECT_EQ(question.at("paths"), nlohmann::json::parse(R"(["Content/New.uasset"])"));
  EXPECT_EQ(question.at("work"), nlohmann::json::parse(R"([{"path":"Content/New.uasset","what":"new"}])"));
  const Answer deleted = run("delete_workspace", workspace + R"(,"overwrite":)" + question.at("paths").dump() +
                                                     R"(,"overwriteStamps":)" + question.at("stamps").dump() + "}");
  EXPECT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(RepositoryRows, ACheckOutLandsInTheDefaultChangelist) {
  a->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("co", binding("1", "game", a->base_url()));
  ASSERT_TRUE(run("open_repository", R"({"localPath":")" + root.string() + "\"}").ok);
  ASSERT_TRUE(run("create_changelist", R"({"name":"One","description":""})").ok);
  ASSERT_TRUE(run("move_files_to_changelist", R"({"paths":["Content/B.uasset"],"changelistId":1})").ok);
  const Answer out = run("checkout_files", R"({"paths":["Content/A.uasset","Content/B.uasset"]})");
  ASSERT_TRUE(out.ok) << out.text;
  const Answer lists = run("get_changelists", "{}");
  EXPECT_THAT(lists.text, HasSubstr(R"("name":"Default","description":"","files":["Content/A.uasset"])"));
  EXPECT_THAT(lists.text, HasSubstr(R"("name":"One","description":"","files":["Content/B.uasset"])"));
}

TEST_F(RepositoryRows, ChangelistEditsThatCannotBeSavedFail) {
  a->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("gone", binding("1", "game", a->base_url()));
  ASSERT_TRUE(run("open_repository", R"({"localPath":")" + root.string() + "\"}").ok);
  ASSERT_TRUE(run("create_changelist", R"({"name":"One","description":""})").ok);
  // The workspace folder is removed behind the client's back.
  fs::remove_all(root);
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_changelist", R"({"name":"Two","description":""})"},
           {"rename_changelist", R"({"changelistId":0,"name":"x","description":"d"})"},
           {"move_files_to_changelist", R"({"paths":["a"],"changelistId":0})"},
           {"delete_changelist", R"({"changelistId":1})"}}) {
    const Answer answer = run(name, args);
    EXPECT_FALSE(answer.ok) << name << ": " << answer.text;
  }
  const Answer lists = run("get_changelists", "{}");
  EXPECT_TRUE(lists.ok) << lists.text;
  EXPECT_FALSE(fs::exists(root)) << "nothing is made in its place";
}

// Another program working in the workspace holds its lock: the changelist
// commands answer at the end of their wait instead of waiting for ever,
// and an account that may only read the state folder cannot hold them up.
TEST_F(RepositoryRows, ChangelistCommandsAnswerWhileAnotherProgramHoldsTheWorkspace) {
  a->state().add_repository("game", std::nullopt);
  const fs::path root = make_folder("busy", binding("1", "game", a->base_url()));
  ASSERT_TRUE(run("open_repository", R"({"localPath":")" + root.string() + "\"}").ok);
  const testing::ShortStateLockWait short_wait;
  const std::vector<std::pair<std::string, std::string>> calls{
      {"get_changelists", "{}"}, {"create_changelist", R"({"name":"One","description":""})"}};
  {
    testing::StateLockHolder other_program(root / ".quarvell", testing::StateLockHolder::Kind::LockFile);
    for (const auto& [name, args] : calls) {
      const auto answer = run_while_held(name, args, other_program);
      ASSERT_TRUE(answer.has_value()) << name << " waited on";
      EXPECT_FALSE(answer->ok) << name;
      EXPECT_THAT(answer->text, HasSubstr("File error: the workspace is in use by another program; try again"))
          << name;
    }
  }
  {
    testing::StateLockHolder other_account(root / ".quarvell", testing::StateLockHolder::Kind::Folder);
    for (const auto& [name, args] : calls) {
      const auto answer = run_while_held(name, args, other_account);
      ASSERT_TRUE(answer.has_value()) << name << " waited on";
      EXPECT_TRUE(answer->ok) << name << ": " << answer->text;
    }
    EXPECT_THAT(run("get_changelists", "{}").text, HasSubstr(R"("name":"One")"));
  }
}

TEST_F(RepositoryRows, StartWatchingSendsFsChangedToThePage) {
  const fs::path root = make_folder("watched", binding("1", "game", a->base_url()));
  EXPECT_EQ(run("start_watching", R"({"path":")" + root.string() + "\"}").text, "null");
  // The watch is set up off this thread: touched until it is seen.
  ASSERT_TRUE(testing::touched_until_seen([&] { write_file(root / "Content/A.uasset", "x"); },
                                          [&] { return !sink.events().empty(); }));
  EXPECT_EQ(sink.events()[0], "fs-changed null");
  EXPECT_EQ(run("start_watching", "{}").text,
            "invalid args `path` for command `start_watching`: command start_watching missing required key path");
  EXPECT_EQ(run("stop_watching", "{}").text, "null");
  EXPECT_EQ(watcher->watched_path(), std::nullopt);
}

// HOME set to a folder of the test while it lives, as it was afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* value = std::getenv("HOME")) before_ = value;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (before_) ::setenv("HOME", before_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> before_;
};

TEST_F(RepositoryRows, TheRootTheHomeFolderAndFoldersAboveItAreNoWorkspaceFolders) {
  // A home two levels down the test's folder, so that its parent is ours too.
  const fs::path user_home = home.path() / "users" / "alice";
  fs::create_directories(user_home / "work");
  const ScopedHome scoped(user_home);
  const fs::path to_home = home.path() / "to-alice";
  fs::create_directory_symlink(user_home, to_home);
  {
    auto s = handle->write();
    s->dirs.home = state::UserDirs::from_environment().home;
    // Creating a repository needs an administrator.
    const auto boss = a->state().add_user({.username = "boss", .password = "pw", .role = "admin"});
    s->token = a->state().mint_token(boss, a->state().now() + 86400);
  }
  ASSERT_EQ(handle->read()->dirs.home, user_home);
  const fs::path bound = user_home / "work/bound";
  write_file(workspace::config_path(bound), binding("1", "game", a->base_url()));
  fs::create_directories(user_home / "work/made");

  const auto args = [](const std::string& command, const std::string& folder) {
    if (command == "clone_repository")
      return R"({"repoId":"1","repoName":"game","localPath":")" + folder + R"(","skipDownload":true})";
    if (command == "create_repository_from_folder") return R"({"localPath":")" + folder + R"(","name":"tools"})";
    if (command == "start_watching") return R"({"path":")" + folder + "\"}";
    return R"({"localPath":")" + folder + "\"}";
  };
  // A normal folder below the home is taken, in its lexical form.
  struct Accepted {
    std::string command;
    std::string written;
    fs::path kept;
  };
  for (const Accepted& row : std::vector<Accepted>{
           {"open_repository", bound.string() + "/", bound},
           {"clone_repository", (user_home / "work/cloned").string() + "/.", user_home / "work/cloned"},
           {"create_repository_from_folder", (user_home / "work/made").string() + "//", user_home / "work/made"},
       }) {
    SCOPED_TRACE(row.command);
    const Answer answer = run(row.command, args(row.command, row.written));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_THAT(answer.text, HasSubstr(R"("local_path":")" + row.kept.string() + "\""));
    EXPECT_TRUE(fs::exists(workspace::config_path(row.kept)));
  }
  EXPECT_EQ(run("start_watching", args("start_watching", bound.string() + "/.")).text, "null");
  EXPECT_EQ(watcher->watched_path(), bound.string());

  const std::size_t tabs = handle->read()->open_workspaces.size();
  const std::size_t created = requests_to(*a, "/api/repositories");
  for (const std::string& folder : {std::string("/"), user_home.string(), user_home.string() + "/",
                                    user_home.parent_path().string(), to_home.string()}) {
    for (const std::string command :
         {"open_repository", "clone_repository", "create_repository_from_folder", "start_watching"}) {
      SCOPED_TRACE(command + " " + folder);
      const Answer answer = run(command, args(command, folder));
      if (command == "start_watching") {
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(watcher->watched_path(), std::nullopt);
        continue;
      }
      EXPECT_FALSE(answer.ok);
      EXPECT_THAT(answer.text, HasSubstr(R"("code":"INVALID_PATH")"));
    }
  }
  EXPECT_EQ(handle->read()->open_workspaces.size(), tabs);
  EXPECT_EQ(requests_to(*a, "/api/repositories"), created);
  for (const fs::path& folder : {user_home, user_home.parent_path()}) {
    EXPECT_FALSE(fs::exists(folder / ".quarvell")) << folder;
    EXPECT_FALSE(fs::exists(folder / ".quarvellignore")) << folder;
  }
}

TEST_F(RepositoryRows, TheWindowTakesTheThemeOfEachAccountMadeActiveAndOtherCommandsLeaveIt) {
  ThemeShell window;
  shell = &window;
  const std::string bob_key = state::account_key(b->base_url(), "bob");
  const auto theme = [&] { return handle->read()->config.theme; };
  struct Step {
    std::string name;
    std::string args;
    bool ok;
    bool follows;  // the window is told the active account's theme
  };
  const std::vector<Step> steps{
      {"save_settings", R"({"settings":{"theme":"dark"}})", true, true},
      {"login", R"({"serverUrl":")" + b->base_url() + R"(","username":"bob","password":"pw"})", true, true},
      {"save_settings", R"({"settings":{"theme":"light"}})", true, true},
      {"activate_account", R"({"key":")" + alice_key + "\"}", true, true},
      {"get_settings", "{}", true, false},
      {"list_accounts", "{}", true, false},
      {"save_settings", R"({"settings":{"show_hidden_files":true}})", true, false},
      {"activate_account", R"({"key":")" + alice_key + "\"}", true, false},
      {"activate_account", R"({"key":"nobody|x"})", false, false},
      {"sign_out_account", R"({"key":")" + bob_key + "\"}", true, false},
      {"login", R"({"serverUrl":")" + b->base_url() + R"(","username":"bob","password":"pw"})", true, true},
      {"logout", "{}", true, true},
  };
  std::vector<std::string> told;
  for (const Step& step : steps) {
    const Answer answer = run(step.name, step.args);
    EXPECT_EQ(answer.ok, step.ok) << step.name << " " << step.args << " -> " << answer.text;
    if (step.follows) told.push_back(theme());
    EXPECT_EQ(window.themes(), told) << step.name << " " << step.args;
  }
  // Each account kept its own: alice's dark, bob's light, and bob is left.
  EXPECT_EQ(handle->read()->active_account_key, alice_key);
  EXPECT_EQ(told, (std::vector<std::string>{"dark", told[1], "light", "dark", "light", "dark"}));
}

// Workspaces whose folders were copied, moved or restored behind the
// client's back: a repository with two synced files, the first checked out
// and edited in the workspace "w-{name}" of the folder.
class CopiedWorkspaces : public RepositoryRows {
 protected:
  enum class Known : std::uint8_t { ByItsFile, ByTheClientOnly };

  std::string open(const fs::path& root) {
    const Answer opened = run("open_repository", R"({"localPath":")" + root.string() + "\"}");
    EXPECT_TRUE(opened.ok) << opened.text;
    auto s = handle->read();
    return s->current_repo ? s->current_repo->workspace_id : std::string();
  }

  // The workspace of the folder `name`, current. Known to the client only:
  // a tab restored from the settings, whose binding file an older client
  // wrote.
  // With `open_at`, the folder is opened through that path (a link to it).
  fs::path checked_out_workspace(const std::string& name, Known known = Known::ByItsFile,
                                 const fs::path& open_at = {}) {
    repo = a->state().add_repository(name, std::nullopt);
    a->state().put_file(repo, "Content/A.uasset", "a");
    a->state().put_file(repo, "Content/B.uasset", "b");
    const fs::path root = make_folder(name, binding(std::to_string(repo), name, a->base_url(),
                                                    "[workspace]\nid = \"w-" + name + "\"\nowner = \"alice\"\n"));
    if (!open_at.empty()) fs::create_directory_symlink(root, open_at);
    if (known == Known::ByItsFile) {
      EXPECT_EQ(open(open_at.empty() ? root : open_at), "w-" + name);
    } else {
      auto s = handle->write();
      state::open_workspace(*s, record("w-" + name, alice_key, std::to_string(repo), root));
    }
    EXPECT_TRUE(run("sync_files", "{}").ok);
    EXPECT_TRUE(run("checkout_files", R"({"paths":["Content/A.uasset"]})").ok);
    write_file(root / "Content/A.uasset", "edited");
    return root;
  }

  // The current workspace's file list, by path.
  std::map<std::string, nlohmann::json> file_rows() {
    const Answer listed = run("list_files", "{}");
    EXPECT_TRUE(listed.ok) << listed.text;
    std::map<std::string, nlohmann::json> rows;
    if (!listed.ok) return rows;
    for (const nlohmann::json& row : nlohmann::json::parse(listed.text)) rows[row["path"].get<std::string>()] = row;
    return rows;
  }

  workspace::WorkspaceConfig binding_of(const fs::path& root) {
    auto tree = workspace::read_config_tree(workspace::config_path(root));
    EXPECT_TRUE(tree.has_value());
    return tree ? workspace::read_workspace_config(*tree) : workspace::WorkspaceConfig{};
  }

  const records::Repository* tab(const std::string& workspace_id) {
    const auto& tabs = handle->read()->open_workspaces;
    const auto found = std::find_if(tabs.begin(), tabs.end(),
                                    [&](const records::Repository& r) { return r.workspace_id == workspace_id; });
    return found == tabs.end() ? nullptr : &*found;
  }

  // What the folder's state folder holds beside its own files: the lists a
  // copy set aside, or a mark left behind.
  static std::vector<std::string> stray_state_files(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(workspace::workspace_folder(root))) {
      const std::string name = entry.path().filename().string();
      if (name.find(".copied-") != std::string::npos || name.find("mark") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  // The current workspace, a copy of the workspace "w-{name}" whose own
  // folder is `original`: it holds none of the check-outs.
  void expect_a_copy_of(const std::string& name, const fs::path& original) {
    const std::string id = "w-" + name;
    EXPECT_EQ(binding_of(original).workspace_id, id);
    EXPECT_EQ(files::load_checkouts(original, id), files::PathSet{"Content/A.uasset"});
    auto rows = file_rows();
    EXPECT_EQ(rows["Content/A.uasset"]["status"], "tracked");  // locked by you elsewhere
    EXPECT_EQ(rows["Content/A.uasset"]["is_locked"], true);
    const Answer checkin =
        run("checkin_files", R"({"paths":["Content/A.uasset"],"message":"from the copy","deletePaths":[]})");
    EXPECT_FALSE(checkin.ok);
    EXPECT_THAT(checkin.text, HasSubstr("checked out by you in another workspace"));
    EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"Content/A.uasset"});
  }

  std::int64_t repo = 0;
};

// A second path to a folder for as long as the test runs: a mount that
// needs the right to mount (none: the case is not run).
class SecondPath {
 public:
  SecondPath() = default;
  SecondPath(const SecondPath&) = delete;
  SecondPath& operator=(const SecondPath&) = delete;
  ~SecondPath() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  // `folder` itself at `at`.
  bool bind(const fs::path& folder, const fs::path& at) {
    fs::create_directories(at);
    return mounted(::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), at);
  }
  // `upper` (holding the folder) merged over an empty layer at `at`: the
  // same folders and inodes under another device number.
  bool overlay(const fs::path& upper, const fs::path& scratch, const fs::path& at) {
    fs::create_directories(scratch / "lower");
    fs::create_directories(scratch / "work");
    fs::create_directories(at);
    const std::string options = "lowerdir=" + (scratch / "lower").string() + ",upperdir=" + upper.string() +
                                ",workdir=" + (scratch / "work").string();
    return mounted(::mount("overlay", at.c_str(), "overlay", 0, options.c_str()), at);
  }

 private:
  bool mounted(int result, const fs::path& at) {
    if (result != 0) return false;
    mounted_ = at;
    return true;
  }
  fs::path mounted_;
};

// A copied workspace folder (`cp -a`, an unpacked archive) is a new
// workspace without check-outs: the file its original checked out and
// edited is locked by the user elsewhere, and its check-in from the copy
// is refused rather than ending the original's check-out. Each tab names
// its own folder. The copy's baselines still tell its unchanged files from
// its edited one, whose new inodes and change times are no edit.
TEST_F(CopiedWorkspaces, ACopiedWorkspaceIsANewWorkspaceWithoutTheOriginalsCheckOuts) {
  for (const Known known : {Known::ByItsFile, Known::ByTheClientOnly}) {
    const std::string name = known == Known::ByItsFile ? "recorded" : "restored";
    SCOPED_TRACE(name);
    const fs::path original = checked_out_workspace(name, known);
    const std::string id = "w-" + name;
    // An older binding file gets the folder recorded at its first open.
    EXPECT_EQ(binding_of(original).folder,
              known == Known::ByItsFile ? workspace::folder_identity(original) : std::nullopt);
    const fs::path copy = home.path() / "work" / (name + "-copy");
    copy_folder(original, copy);

    const std::string copy_id = open(copy);
    EXPECT_NE(copy_id, id);
    EXPECT_EQ(binding_of(copy).workspace_id, copy_id);
    EXPECT_EQ(binding_of(original).workspace_id, id);
    ASSERT_NE(tab(id), nullptr);
    EXPECT_EQ(tab(id)->local_path, original);
    ASSERT_NE(tab(copy_id), nullptr);
    EXPECT_EQ(tab(copy_id)->local_path, copy);

    auto rows = file_rows();
    EXPECT_EQ(rows["Content/A.uasset"]["status"], "tracked");  // locked by you elsewhere
    EXPECT_EQ(rows["Content/A.uasset"]["is_locked"], true);
    EXPECT_EQ(rows["Content/A.uasset"]["modified"], true);
    EXPECT_EQ(rows["Content/B.uasset"]["modified"], false);
    const Answer checkin =
        run("checkin_files", R"({"paths":["Content/A.uasset"],"message":"from the copy","deletePaths":[]})");
    EXPECT_FALSE(checkin.ok);
    EXPECT_THAT(checkin.text, HasSubstr("checked out by you in another workspace"));
    EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"Content/A.uasset"});
    EXPECT_EQ(a->state().content(repo, "Content/A.uasset"), "a");

    // A plain sync in the copy replaces its unchanged file and keeps the edit.
    a->state().put_file(repo, "Content/B.uasset", "b2");
    EXPECT_TRUE(run("sync_files", "{}").ok);
    EXPECT_EQ(read_file(copy / "Content/B.uasset"), "b2");
    EXPECT_EQ(read_file(copy / "Content/A.uasset"), "edited");

    // Opened again, the copy stays the workspace it became.
    EXPECT_EQ(open(copy), copy_id);
    ASSERT_TRUE(run("switch_repository", R"({"workspaceId":")" + id + "\"}").ok);
    EXPECT_EQ(file_rows()["Content/A.uasset"]["status"], "locked");
  }
}

// A folder renamed or moved on its disk keeps its inode: it is the same
// workspace with its check-outs, and its tab follows it to its new name.
TEST_F(CopiedWorkspaces, ARenamedWorkspaceFolderStaysTheWorkspaceAndItsTabFollowsIt) {
  const fs::path original = checked_out_workspace("before");
  const fs::path moved = home.path() / "work" / "after";
  fs::rename(original, moved);

  EXPECT_EQ(open(moved), "w-before");
  EXPECT_EQ(binding_of(moved).folder_path, moved);
  ASSERT_EQ(handle->read()->open_workspaces.size(), 1U);
  EXPECT_EQ(tab("w-before")->local_path, moved);
  ASSERT_TRUE(run("switch_repository", R"({"workspaceId":"w-before"})").ok);
  EXPECT_EQ(handle->read()->current_repo->local_path, moved);
  EXPECT_EQ(file_rows()["Content/A.uasset"]["status"], "locked");
}

// One folder reached by another path (a link, a bind mount, an overlay
// that shows it under another device number) is the same workspace by
// either path, with its check-outs: nothing is set aside, no new id is
// made, and the test leaves no mark behind.
TEST_F(CopiedWorkspaces, OneFolderReachedByAnotherPathStaysTheWorkspace) {
  struct Case {
    std::string name;
    // The second path to `folder`; empty when it cannot be made here.
    std::function<fs::path(SecondPath&, const fs::path& folder)> reach;
  };
  const fs::path scratch = home.path() / "mounts";
  const std::vector<Case> cases{
      {"link", [&](SecondPath&, const fs::path& folder) {
         fs::create_directories(scratch);
         fs::create_directory_symlink(folder, scratch / "link");
         return scratch / "link";
       }},
      {"bind", [&](SecondPath& mount, const fs::path& folder) {
         return mount.bind(folder, scratch / "bind") ? scratch / "bind" : fs::path();
       }},
      {"overlay", [&](SecondPath& mount, const fs::path& folder) {
         const fs::path merged = scratch / "merged";
         return mount.overlay(folder.parent_path(), scratch / "overlay", merged) ? merged / folder.filename()
                                                                                 : fs::path();
       }},
  };
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = checked_out_workspace(c.name);
    const std::string id = "w-" + c.name;
    SecondPath mount;
    const fs::path second = c.reach(mount, original);
    if (second.empty()) {
      not_run.push_back(c.name);
      continue;
    }
    for (const fs::path& path : {second, original, second}) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(open(path), id);
      ASSERT_NE(tab(id), nullptr);
      EXPECT_EQ(tab(id)->local_path, path);
      EXPECT_EQ(file_rows()["Content/A.uasset"]["status"], "locked");
      EXPECT_THAT(stray_state_files(original), ::testing::IsEmpty());
    }
    EXPECT_EQ(handle->read()->open_workspaces.size(), 1U);
    ASSERT_TRUE(run("close_repository", "{}").ok);
  }
  if (!not_run.empty()) GTEST_SKIP() << "no right to mount: not run for " << ::testing::PrintToString(not_run);
}

// Two folders that hold one workspace, the second of them opened after the
// first: the first stays the workspace, the second is a new workspace
// without its check-outs, whatever its numbers. A folder moved aside and
// copied back, a copy made before the original was moved, a link the
// workspace was used through pointed at a copy, and a backup unpacked
// where the workspace was before it moved, into a folder with the old
// numbers (as a file system gives a removed folder's inode to the next).
TEST_F(CopiedWorkspaces, ASecondFolderHoldingTheWorkspaceIsANewWorkspace) {
  struct Case {
    std::string name;
    // Makes the two folders from the workspace's own, used through `link`
    // when there is one, and opens the first where the steps open it.
    // {first, second}.
    std::function<std::pair<fs::path, fs::path>(const fs::path& original, const fs::path& link)> arrange;
    bool through_link = false;
  };
  const fs::path work = home.path() / "work";
  const auto opened = [&](const fs::path& folder, const std::string& name) {
    EXPECT_EQ(open(folder), "w-" + name);
  };
  const std::vector<Case> cases{
      {"aside", [&](const fs::path& original, const fs::path&) {
         fs::rename(original, work / "aside.bak");
         copy_folder(work / "aside.bak", original);
         opened(original, "aside");
         return std::pair{original, work / "aside.bak"};
       }},
      {"copied", [&](const fs::path& original, const fs::path&) {
         copy_folder(original, work / "copied-copy");
         fs::rename(original, work / "copied-old");
         opened(work / "copied-copy", "copied");
         return std::pair{work / "copied-copy", work / "copied-old"};
       }},
      {"linked", [&](const fs::path& original, const fs::path& link) {
         copy_folder(original, work / "linked-copy");
         fs::remove(link);
         fs::create_directory_symlink(work / "linked-copy", link);
         return std::pair{original, link};
       }, true},
      {"restored", [&](const fs::path& original, const fs::path&) {
         const fs::path backup = home.path() / "backup";
         copy_folder(original, backup);
         const fs::path moved = work / "restored-moved";
         copy_folder(original, moved);
         fs::remove_all(original);
         opened(moved, "restored");
         copy_folder(backup, original);
         const auto identity = workspace::folder_identity(original);
         EXPECT_TRUE(identity.has_value());
         if (identity) {
           EXPECT_TRUE(workspace::set_workspace_folder(workspace::config_path(original), {*identity, original}));
         }
         return std::pair{moved, original};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = c.through_link ? work / (c.name + "-link") : fs::path();
    const fs::path original = checked_out_workspace(c.name, Known::ByItsFile, link);
    const std::string id = "w-" + c.name;
    const auto [first, second] = c.arrange(original, link);

    const std::string second_id = open(second);
    EXPECT_NE(second_id, id);
    EXPECT_EQ(binding_of(second).workspace_id, second_id);
    expect_a_copy_of(c.name, first);
    // Opened again, each stays what it is.
    EXPECT_EQ(open(second), second_id);
    if (!c.through_link) {
      EXPECT_EQ(open(first), id);
    }
    ASSERT_TRUE(run("close_repository", R"({"workspaceId":")" + second_id + "\"}").ok);
    ASSERT_TRUE(run("close_repository", R"({"workspaceId":")" + id + "\"}").ok);
  }
}

// The workspace was used through a link; its folder was copied, the link
// pointed at the copy, and the copy was never opened. Opened by its own
// path, the folder matches its own record: it stays the workspace with its
// check-out and checks in its new edit. The copy, opened after it, is the
// new workspace.
TEST_F(CopiedWorkspaces, AFolderOpenedByItsOwnPathStaysTheWorkspaceWhenItsLinkNamesACopy) {
  const fs::path link = home.path() / "work" / "own-link";
  const fs::path original = checked_out_workspace("own", Known::ByItsFile, link);
  const fs::path copy = home.path() / "work" / "own-copy";
  copy_folder(original, copy);
  fs::remove(link);
  fs::create_directory_symlink(copy, link);
  write_file(original / "Content/A.uasset", "edited again");

  EXPECT_EQ(open(original), "w-own");
  EXPECT_THAT(stray_state_files(original), ::testing::IsEmpty());
  EXPECT_EQ(files::load_checkouts(original, "w-own"), files::PathSet{"Content/A.uasset"});
  const Answer checkin =
      run("checkin_files", R"({"paths":["Content/A.uasset"],"message":"from the workspace","deletePaths":[]})");
  EXPECT_TRUE(checkin.ok) << checkin.text;
  EXPECT_EQ(a->state().content(repo, "Content/A.uasset"), "edited again");

  const std::string copy_id = open(link);
  EXPECT_NE(copy_id, "w-own");
  EXPECT_EQ(binding_of(copy).workspace_id, copy_id);
}

// A copy whose original is no longer where the workspace was last known (a
// folder restored from a backup, or moved to another disk, which copies
// it) is the workspace: it keeps its id and its check-outs.
TEST_F(CopiedWorkspaces, ACopyWhoseOriginalIsGoneIsTheWorkspace) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> original_becomes;
  };
  const std::vector<Case> cases{
      {"removed", [](const fs::path& original) { fs::remove_all(original); }},
      {"replaced", [&](const fs::path& original) {
         fs::remove_all(original);
         make_folder(original.filename().string(), binding("1", "other", a->base_url(), "[workspace]\nid = \"w-other\"\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = checked_out_workspace(c.name);
    const fs::path restored = home.path() / "work" / (c.name + "-restored");
    copy_folder(original, restored);
    c.original_becomes(original);

    EXPECT_EQ(open(restored), "w-" + c.name);
    EXPECT_EQ(binding_of(restored).folder_path, restored);
    EXPECT_EQ(tab("w-" + c.name)->local_path, restored);
    EXPECT_EQ(file_rows()["Content/A.uasset"]["status"], "locked");
    ASSERT_TRUE(run("close_repository", "{}").ok);
  }
}

}  // namespace
}  // namespace quarvell::app
