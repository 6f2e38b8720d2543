// The command table, argument errors, how commands are run, the sign-in
// commands' rows, and the permission table of the shell's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "auth_test_support.h"
#include "main/acl.h"
#include "main/app_context.h"
#include "main/dispatch.h"
#include "main/page_router.h"
#include "main/server_client.h"
#include "main/task_pool.h"
#include "support/wait_on.h"
#include "watcher/file_watcher.h"

namespace {

using namespace quarvell;
using namespace quarvell::app;

// Drives the command dispatch, the page router, the task pool and the permission checks in
// process, with no real window. Two helpers turn a reply callback into an Answer: call() goes
// through invoke_handler and blocks until a reply comes, while route() goes through a PageRouter
// over a fake shell that replies before it returns. The DispatchSignInRows fixture adds a state
// over a temporary home and an in-memory keychain, and its run() wraps call() with that state.
// Rows in its tables share one state and run in order, so a row may depend on what an earlier one
// stored or removed.
struct Answer {
  bool ok = false;
  std::string text;
};

// Calls `name` through the dispatch and waits for its one answer.
std::optional<Answer> call(std::string_view name, const std::string& args, TaskPool& pool,
                           const CommandContext& base = {}) {
  // A std::promise cannot be copied, so the callback holds it through a shared_ptr and may itself
  // be copied and run on a worker thread. A second answer would make set_value throw
  // std::future_error, so one call must reply once.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  // False means that the dispatch did not take the name. Returning here matters because `reply`
  // still keeps the promise alive, so get() would wait for an answer that nobody sends.
  if (!invoke_handler(base, name, args, reply, pool)) return std::nullopt;
  // Blocks without a time limit: a command that takes the call but never replies hangs the test
  // instead of failing it.
  return future.get();
}

TEST(CommandTable, HoldsTheCommandsOnceEachWithTheWatchersOnTheCallingThread) {
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_table()) {
    // insert() reports false in `second` for a name already in the set, so a duplicate row fails
    // here with its name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Compared as an equality, the check works both ways: the two watcher commands must run on the
    // calling thread, and no other command may.
    const bool watcher = entry.name == "start_watching" || entry.name == "stop_watching";
    EXPECT_EQ(entry.mode == RunMode::CallingThread, watcher) << entry.name;
  }
  // Counts distinct names, so adding or removing a command means changing this number too.
  EXPECT_EQ(names.size(), 175u);
  for (std::string_view name : {"get_settings", "trust_server", "clone_repository", "sync_files", "package_game",
                                "get_timeline", "admin_gc_run", "trigger_server_update"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
}

TEST(Dispatch, NamesMatchExactlyOrAreLeftToTheShell) {
  TaskPool pool;
  // Wrong case, a space at either end, a hyphen for the underscore, an empty name and a plugin
  // call: a nullopt for each shows that names are neither trimmed nor case-folded before the
  // lookup.
  for (std::string_view name : {"Get_settings", "get_settings ", " get_settings", "get-settings", "", "plugin:x|y"}) {
    EXPECT_FALSE(call(name, "{}", pool).has_value()) << name;
  }
}

TEST(Dispatch, MissingOrMistypedArgumentIsTheShellsArgumentErrorAndTheBodyDoesNotRun) {
  // The calls below use the default context, which carries no state.
  TaskPool pool;
  // save_settings would need the state: it never gets that far.
  const std::optional<Answer> missing = call("save_settings", "{}", pool);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->text,
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  // For a required key an explicit null counts as missing, so the text is the same as for an
  // absent key.
  const std::optional<Answer> null_value = call("save_settings", R"({"settings":null})", pool);
  EXPECT_EQ(null_value->text, missing->text);
  // A value that is present but of the wrong type still names the key. Just the start is compared,
  // which leaves the wording of the type error free.
  const std::optional<Answer> wrong = call("save_settings", R"({"settings":5})", pool);
  EXPECT_FALSE(wrong->ok);
  EXPECT_TRUE(wrong->text.starts_with("invalid args `settings` for command `save_settings`: ")) << wrong->text;
  // An array has no keys to look up, so this error names the command but no argument.
  const std::optional<Answer> not_object = call("save_settings", "[1]", pool);
  EXPECT_FALSE(not_object->ok);
  EXPECT_TRUE(not_object->text.starts_with("invalid args for command `save_settings`")) << not_object->text;
}

TEST(Args, ReadsCamelCaseKeysTypedAndStopsAtTheFirstFailure) {
  const records::JsonValue json = records::JsonValue::parse(R"({"repoId":"r1","count":3,"flag":null,"bad":1.5})");
  Args args("cmd", json);
  EXPECT_EQ(args.required<std::string>("repoId"), "r1");
  EXPECT_EQ(args.required<std::int64_t>("count"), 3);
  // For an optional key both null and absence give nullopt, and neither counts as a failure: ok()
  // is still true below.
  EXPECT_EQ(args.optional<bool>("flag"), std::nullopt);
  EXPECT_EQ(args.optional<bool>("absent"), std::nullopt);
  EXPECT_TRUE(args.ok());
  // 1.5 is a number but not an integer. It is refused rather than rounded, and from here on the
  // reader stays failed.
  EXPECT_EQ(args.required<std::int64_t>("bad"), std::nullopt);
  EXPECT_FALSE(args.ok());
  EXPECT_TRUE(args.failure().text.starts_with("invalid args `bad` for command `cmd`: ")) << args.failure().text;
  // This same key gave "r1" above. Since required() returns nullopt after a failure, a caller must
  // check ok() before it uses the values it has read.
  EXPECT_EQ(args.required<std::string>("repoId"), std::nullopt);  // nothing more is read
}

// A hostile page may put a huge text where a number or a name is expected:
// the answer quotes only the start of it.
TEST(Dispatch, AHugeMistypedArgumentGivesAShortAnswer) {
  TaskPool pool;
  // 100,000 characters against the limit of 1,000 below: an answer that quoted the whole value
  // would be about a hundred times too long.
  const std::string huge(100'000, 'x');
  const std::pair<std::string_view, std::string> calls[] = {
      {"get_board", R"({"repoId":")" + huge + "\"}"},
      {"get_timeline", R"({"repoId":1,"page":")" + huge + R"(","perPage":1})"},
      {"rename_changelist", R"({"changelistId":")" + huge + R"(","name":"n","description":""})"},
  };
  for (const auto& [name, args] : calls) {
    const std::optional<Answer> answer = call(name, args, pool);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_FALSE(answer->ok) << name;
    // The failure message is cut to 300 characters as well, so that a regression does not flood
    // the test output.
    EXPECT_LT(answer->text.size(), 1000u) << name << ": " << answer->text.substr(0, 300);
  }
}

TEST(Dispatch, WatcherCommandsAnswerBeforeTheHandlerReturns) {
  TaskPool pool;
  for (std::string_view name : {"start_watching", "stop_watching"}) {
    // A plain bool captured by reference is enough, because the reply must run on this thread
    // before invoke_handler returns. The context is empty, so what matters here is that an answer
    // came, not whether it was a success.
    bool answered = false;
    platform::Reply reply([&](bool, std::string) { answered = true; });
    ASSERT_TRUE(invoke_handler({}, name, "{}", reply, pool));
    EXPECT_TRUE(answered) << name;
  }
  // The pool starts with no threads, and neither call made it start one.
  EXPECT_EQ(pool.workers(), 0u);
}

// Each context watches through the slot it carries: one context's watch is
// not another's, and a context without a slot watches nothing.
TEST(Dispatch, WatcherCommandsUseTheContextsOwnSlot) {
  TaskPool pool;
  quarvell::testing::TempDir dir;
  const std::string args = R"({"path":")" + dir.path().string() + "\"}";

  // The default context has a null watcher, and the command must answer with an error instead of
  // dereferencing it.
  const std::optional<Answer> refused = call("start_watching", args, pool);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->text.find("no file watcher in this context"), std::string::npos) << refused->text;

  CommandContext first;
  first.watcher = std::make_shared<watcher::FileWatcherState>(std::chrono::hours(1));
  CommandContext second;
  second.watcher = std::make_shared<watcher::FileWatcherState>(std::chrono::hours(1));
  // The folder lands in the slot of `first`, although both contexts go through the same dispatch
  // and pool.
  ASSERT_TRUE(call("start_watching", args, pool, first).value().ok);
  EXPECT_EQ(first.watcher->watched_path(), dir.path().string());
  EXPECT_EQ(second.watcher->watched_path(), std::nullopt);
  // Stopping where nothing is watched succeeds, and it must not end the watch held by the other
  // context.
  ASSERT_TRUE(call("stop_watching", "{}", pool, second).value().ok);
  EXPECT_EQ(first.watcher->watched_path(), dir.path().string());
  ASSERT_TRUE(call("stop_watching", "{}", pool, first).value().ok);
  EXPECT_EQ(first.watcher->watched_path(), std::nullopt);
}

TEST(TaskPool, GrowsSoThatBlockedTasksNeverHoldUpLaterOnes) {
  TaskPool pool;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  // Each task blocks until `release` is set, so four can have started only if the pool gave each
  // its own thread. With a fixed size of two, `started` would stay at 2.
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the next task get in and count itself.
      cv.wait(lock, [&] { return release; });
    });
  }
  bool all_at_once = false;
  int count = 0;
  {
    std::unique_lock lock(m);
    // wait_for returns the predicate's last value, so false means that the time ran out before all
    // four had started.
    all_at_once = cv.wait_for(lock, quarvell::testing::kHangGuard, [&] { return started == 4; });
    count = started;
    release = true;  // also when they did not all start, so that the pool can end
  }
  cv.notify_all();
  // Asserted only after the release: a failed ASSERT returns at once, and tasks still blocked at
  // that point would never finish.
  ASSERT_TRUE(all_at_once) << "only " << count << " of 4 blocked tasks ran at once";
}

// The sign-in, account and trust commands behind the dispatch, on a state
// whose files live in a throwaway home and whose tokens go to a keychain in
// memory.
class DispatchSignInRows : public ::testing::Test {
 protected:
  // Runs before each test. The write access `s` ends with this scope, before a test runs commands
  // that use the same state.
  void SetUp() override {
    handle_ = quarvell::testing::make_state(home_.path(), keychain_);
    auto s = handle_->write();
    ASSERT_TRUE(attach_server_client(*s, {}).has_value());
  }

  // Builds a new context for each call, with the state but neither shell nor watcher. What carries
  // over from one call to the next is therefore the state, together with the keychain and home
  // behind it.
  Answer run(std::string_view name, const std::string& args) {
    CommandContext base;
    base.state = handle_;
    std::optional<Answer> answer = call(name, args, pool_, base);
    EXPECT_TRUE(answer.has_value()) << name << " is not in the table";
    // An unknown name gives a failed Answer with empty text, so the rest of a table still runs
    // after the expectation above has reported it.
    return answer.value_or(Answer{});
  }

  // Signs alice in on `kServer` as a sign-in would leave her: a live active
  // session and a listed account.
  void sign_in_alice() {
    // Three records have to agree: the session stored under its key, the active account pointing
    // at that key, and the account list in the config. The key comes from the insertion, so that
    // step is first.
    auto s = handle_->write();
    const std::string token = quarvell::testing::make_token("alice", 4102444800);  // year 2100
    const std::string key =
        state::insert_account_session(*s, kServer, quarvell::testing::user_named("alice"), token);
    state::set_active_account(*s, key);
    // The account list in the config is separate from the session. list_accounts reports the
    // account as signed in only if both were set up here.
    state::mark_account_signed_in(s->config, kServer, "alice");
  }

  static constexpr const char* kServer = "https://127.0.0.1:8443";
  // A JSON member without its braces, which the rows add around it. The key is the host and port
  // of kServer joined by an underscore, then a bar and the user name, so it must change together
  // with kServer.
  static constexpr const char* kAliceKey = R"("key":"127.0.0.1_8443|alice")";
  quarvell::testing::TempDir home_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  state::AppStateHandle handle_;
  // Declared last and therefore destroyed first, before the state, the keychain and the home
  // directory that its tasks work on.
  TaskPool pool_;
};

// A loopback port that refuses connections for as long as the socket lives
// (bound, never listening).
class RefusingPort {
 public:
  // The zeroed address leaves the port at 0, which asks the kernel for any free port; getsockname
  // then reads back the one chosen. Without a listen() call, a connection to it is refused at
  // once, and while the socket stays bound the port is not handed out for another use.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname uses this both as the buffer's size on entry and as the address's length on
    // return, so it has to be a variable.
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by which point the number could belong
  // to another file.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  // Stays 0 if the socket, bind or getsockname call fails. A constructor cannot report that
  // through a gtest assertion, so the test has to check port() first.
  int port_ = 0;
};

TEST_F(DispatchSignInRows, EachCommandReachesItsFunctionOnAFreshState) {
  // Lives until the end of the test, so the port still refuses when the login row near the end
  // connects to it.
  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  // A SHA-256 pin as a person may paste it; it is stored in lower case.
  std::string pin = "AB";
  std::string lower_pin = "ab";
  // Adds 31 pairs to the first one, which makes 32 bytes, the length of a SHA-256 digest: 64 hex
  // digits and 31 colons, 95 characters in all.
  for (int i = 1; i < 32; ++i) {
    pin += ":C9";
    lower_pin += ":c9";
  }
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string answer;  // exact, or the start of it when `prefix`
    bool prefix = false;
  };
  const std::string not_authenticated = R"({"code":"NOT_AUTHENTICATED")";
  // The order of the rows matters. The pin stored by trust_server is what the second
  // list_trusted_servers shows and what the first untrust_server removes, so the second
  // untrust_server answers false. The trust row's address ends in a slash and the untrust rows' do
  // not, yet they meet the same entry. The closing check_auth shows that the failed login left
  // nobody signed in.
  const std::vector<Case> cases = {
      {"check_auth", "{}", true, "false"},
      {"get_current_user", "{}", true, "null"},
      {"list_accounts", "{}", true, "[]"},
      {"logout", "{}", true, "null"},
      {"try_restore_auth", "{}", true, "null"},
      {"refresh_token", "{}", false, not_authenticated, true},
      {"change_password", R"({"currentPassword":"old","newPassword":"new"})", false, not_authenticated, true},
      {"activate_account", std::string("{") + kAliceKey + "}", false, R"({"code":"ACCOUNT_REAUTH_REQUIRED")", true},
      {"sign_out_account", std::string("{") + kAliceKey + "}", true, "null"},
      {"forget_account", std::string("{") + kAliceKey + "}", true, "null"},
      {"fetch_server_fingerprint", R"({"url":"no address"})", false,
       R"({"code":"INVALID_PATH","error":"Invalid path: invalid URL: no address"})"},
      {"list_trusted_servers", "{}", true, "[]"},
      {"trust_server", R"({"url":"https://127.0.0.1:8443/","fingerprint":")" + pin + R"("})", true, "null"},
      {"list_trusted_servers", "{}", true, R"([{"host":"127.0.0.1","fingerprint":")" + lower_pin + R"("}])"},
      {"untrust_server", R"({"url":"https://127.0.0.1:8443"})", true, "true"},
      {"untrust_server", R"({"url":"https://127.0.0.1:8443"})", true, "false"},
      {"login",
       R"({"serverUrl":"https://127.0.0.1:)" + std::to_string(closed.port()) +
           R"(","username":"alice","password":"pw"})",
       false, R"({"code":"NETWORK_ERROR")", true},
      {"check_auth", "{}", true, "false"},
  };
  for (const Case& c : cases) {
    const Answer answer = run(c.name, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args << " -> " << answer.text;
    // Rows marked as a prefix check the error code and leave the message after it open; the others
    // must match in full.
    if (c.prefix) {
      EXPECT_TRUE(answer.text.starts_with(c.answer)) << c.name << " -> " << answer.text;
    } else {
      EXPECT_EQ(answer.text, c.answer) << c.name << " " << c.args;
    }
  }
}

// Follows one account through its states in order: signed in and active, listed but signed out,
// then gone.
TEST_F(DispatchSignInRows, ASignedInAccountIsSeenThenSignedOutThenForgotten) {
  sign_in_alice();
  EXPECT_EQ(run("check_auth", "{}").text, "true");
  EXPECT_NE(run("get_current_user", "{}").text.find(R"("username":"alice")"), std::string::npos);
  const std::string listed = run("list_accounts", "{}").text;
  // Searches for two neighbouring members at once, so it also relies on their order in the JSON.
  EXPECT_NE(listed.find(R"("signed_in":true,"active":true)"), std::string::npos) << listed;

  // Signing out keeps the account listed; forgetting it removes it.
  EXPECT_EQ(run("sign_out_account", std::string("{") + kAliceKey + "}").text, "null");
  // alice was the active account, so signing her out leaves no active session.
  EXPECT_EQ(run("check_auth", "{}").text, "false");
  const std::string signed_out = run("list_accounts", "{}").text;
  EXPECT_NE(signed_out.find(R"("signed_in":false,"active":false)"), std::string::npos) << signed_out;
  EXPECT_EQ(run("forget_account", std::string("{") + kAliceKey + "}").text, "null");
  EXPECT_EQ(run("list_accounts", "{}").text, "[]");
}

// A call that names its workspace (a dialog's tab) acts on that one, not on
// the tab current when it is received; without a name, the current tab; a
// tab closed since is an error, never another tab's folder.
TEST_F(DispatchSignInRows, ACallThatNamesItsWorkspaceActsOnThatOneWhicheverTabIsCurrent) {
  quarvell::testing::TempDir alpha;
  quarvell::testing::TempDir beta;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is listed.
  std::ofstream(alpha.path() / "alpha.txt") << "Alpha v2";
  std::ofstream(beta.path() / "beta.txt") << "Beta v2";
  // beta is opened last and so becomes the current tab, which is why a call without a name lists
  // beta.txt.
  for (const auto& [id, folder] : {std::pair{"alpha", alpha.path()}, std::pair{"beta", beta.path()}}) {
    records::Repository tab;
    tab.workspace_id = id;
    tab.local_path = folder;
    state::open_workspace(*handle_->write(), std::move(tab));
  }
  struct Case {
    std::string args;
    bool ok;
    std::string holds;  // a text the answer holds
  };
  // An absent and a null workspaceId both mean the current tab. An unknown id and a mistyped one
  // are errors, and neither falls back to the current tab.
  const std::vector<Case> cases = {
      {"{}", true, "beta.txt"},
      {R"({"workspaceId":null})", true, "beta.txt"},
      {R"({"workspaceId":"alpha"})", true, "alpha.txt"},
      {R"({"workspaceId":"gone"})", false, "Workspace gone is no longer open"},
      {R"({"workspaceId":7})", false, "invalid args `workspaceId` for command `list_local_files`: "},
  };
  for (const Case& c : cases) {
    const Answer answer = run("list_local_files", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args << " -> " << answer.text;
    EXPECT_NE(answer.text.find(c.holds), std::string::npos) << c.args << " -> " << answer.text;
    // The row for alpha must not show beta's file, and the rows for beta must not show alpha's, so
    // an answer that mixed two folders would fail.
    const std::string other = c.holds == "alpha.txt" ? "beta.txt" : "alpha.txt";
    EXPECT_EQ(answer.text.find(other), std::string::npos) << c.args << " -> " << answer.text;
  }
}

// A well-typed text that a command refuses (a name, a folder, an address)
// is quoted by its start only: a hostile page's 10 MB text gives a short
// answer that still says which value was refused.
TEST_F(DispatchSignInRows, ARefusedHugeTextIsQuotedByItsStartOnly) {
  // The session and the repository below take the commands past checks that come earlier. A
  // refusal for want of either would not quote the text, and the last expectation would fail.
  sign_in_alice();
  {
    auto s = handle_->write();
    s->current_repo = records::Repository{};
    s->current_repo->local_path = home_.path() / "ws";
  }
  // The single capital Q marks the beginning: "Qqqq" occurs just once in these ten million
  // characters, so finding it in an answer proves that the quote starts where the value starts.
  const std::string huge = "Qq" + std::string(10 << 20, 'q');
  // Puts the marker after "/nowhere/", nine characters in, so even a shortened quote of the path
  // must reach past that.
  const std::string folder = "/nowhere/" + huge;
  struct Case {
    std::string name;
    std::string args;
  };
  // ensure_ue_plugin appears twice because a path without the .uproject ending and one with it
  // that does not exist can be refused at different points.
  const Case cases[] = {
      {"fetch_server_fingerprint", R"({"url":")" + huge + "\"}"},
      {"trust_server", R"({"url":")" + huge + R"(","fingerprint":"ab"})"},
      {"activate_account", R"({"key":"https://127.0.0.1:1|)" + huge + "\"}"},
      {"switch_repository", R"({"workspaceId":")" + huge + "\"}"},
      {"rename_workspace", R"({"workspaceId":")" + huge + R"(","newName":"n"})"},
      {"delete_workspace", R"({"workspaceId":")" + huge + "\"}"},
      {"create_repository_from_folder", R"({"localPath":")" + folder + R"(","name":"n"})"},
      {"set_unreal_engine_path", R"({"enginePath":")" + folder + "\"}"},
      {"package_game", R"({"config":")" + huge + R"(","pak":true,"compressed":true,"clean":false})"},
      {"publish_build", R"({"config":")" + huge + R"(","version":"1"})"},
      {"download_build", R"({"repoId":1,"buildId":1,"destDir":")" + folder + R"(","subfolder":""})"},
      {"ensure_ue_plugin", R"({"uprojectPath":")" + huge + R"(","apply":false})"},
      {"ensure_ue_plugin", R"({"uprojectPath":")" + folder + R"(.uproject","apply":false})"},
  };
  for (const Case& c : cases) {
    const Answer answer = run(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_LT(answer.text.size(), 1000u) << c.name << ": " << answer.text.substr(0, 300);
    EXPECT_NE(answer.text.find("Qqqq"), std::string::npos) << c.name << ": " << answer.text.substr(0, 300);
  }
}

TEST_F(DispatchSignInRows, ArgumentErrorsNameTheCommandAndTheKeyAndNothingRuns) {
  sign_in_alice();
  struct Case {
    const char* name;
    const char* args;
    const char* key;
  };
  // Each row lacks one required key: it is left out, set to null or spelled differently. The
  // snake_case rows show that current_password is not taken for currentPassword, and the login
  // rows supply the other two keys so that the error can name just one.
  for (const Case& c : {
           Case{"login", R"({"username":"bob","password":"pw"})", "serverUrl"},
           Case{"login", R"({"serverUrl":"https://127.0.0.1:1","password":"pw"})", "username"},
           Case{"login", R"({"serverUrl":"https://127.0.0.1:1","username":"bob","password":null})", "password"},
           Case{"change_password", R"({"current_password":"a","newPassword":"b"})", "currentPassword"},
           Case{"change_password", R"({"currentPassword":"a","new_password":"b"})", "newPassword"},
           Case{"activate_account", R"({"accountKey":"x|y"})", "key"},
           Case{"sign_out_account", "{}", "key"},
           Case{"forget_account", R"({"key":null})", "key"},
           Case{"fetch_server_fingerprint", R"({"serverUrl":"https://127.0.0.1:1"})", "url"},
           Case{"trust_server", R"({"url":"https://127.0.0.1:8443"})", "fingerprint"},
           Case{"untrust_server", R"({"host":"127.0.0.1:8443"})", "url"},
       }) {
    const Answer answer = run(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    // The expected text is built with argument_error itself, so this checks which command, key and
    // reason are reported; the literal wording is pinned by the save_settings test above.
    EXPECT_EQ(answer.text, argument_error(c.name, c.key,
                                          std::string("command ") + c.name + " missing required key " + c.key))
        << c.name << " " << c.args;
  }
  const Answer mistyped = run("sign_out_account", R"({"key":7})");
  EXPECT_FALSE(mistyped.ok);
  EXPECT_TRUE(mistyped.text.starts_with("invalid args `key` for command `sign_out_account`: ")) << mistyped.text;
  // None of the refused calls signed alice out or forgot her.
  EXPECT_EQ(run("check_auth", "{}").text, "true");
  // The sign-out and forget rows above had bad keys, so alice must still be listed as signed in.
  EXPECT_NE(run("list_accounts", "{}").text.find(R"("signed_in":true)"), std::string::npos);
}

TEST(Acl, GrantsTheListedShellCallsToTheMainWindowOfOurOriginOnly) {
  EXPECT_EQ(acl_keys().size(), 100u);
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  };
  // The first three rows change one thing at a time: the call is allowed, then refused for another
  // window, then refused for a page that is not local. The last row differs from the first by a
  // capital letter, so names are matched case-sensitively.
  for (const Case& c : {Case{"plugin:dialog|open", "main", true, true},
                        Case{"plugin:dialog|open", "other", true, false},
                        Case{"plugin:dialog|open", "main", false, false},
                        Case{"plugin:event|listen", "main", true, true},
                        Case{"plugin:process|restart", "main", true, true},
                        Case{"plugin:updater|download_and_install", "main", true, true},
                        Case{"plugin:fs|read_file", "main", true, false},
                        Case{"plugin:shell|execute", "main", true, false},
                        Case{"plugin:shell|spawn", "main", true, false},
                        Case{"plugin:dialog|Open", "main", true, false}}) {
    EXPECT_EQ(plugin_call_allowed(c.name, c.window, c.local), c.allowed) << c.name << " " << c.window;
  }
  EXPECT_EQ(acl_refusal("plugin:fs|read_file"), "Command plugin:fs|read_file not allowed by ACL");
}

// A shell whose folder picker answers with a path given by the test, or
// throws, and that records the themes it is told to follow; every other
// operation is never reached by these calls.
class PickerShell final : public platform::Shell {
 public:
  // What the picker answers with; nullopt stands for no folder chosen.
  std::optional<std::string> picked;
  bool throw_in_picker = false;
  int picker_opened = 0;
  int emitted = 0;
  std::string last_payload;
  std::vector<std::string> themes;

  void follow_theme(const std::string& theme) override { themes.push_back(theme); }

  void pick_folder(platform::FolderPickerOptions,
                   std::function<void(Result<std::optional<std::string>>)> done) override {
    // Counted before the throw, so an attempt that fails counts as an opening too.
    ++picker_opened;
    if (throw_in_picker) throw std::runtime_error("picker broke");
    // Answers before pick_folder returns, which route() depends on.
    done(picked);
  }
  void set_call_handler(platform::CallHandler) override {}
  int run(std::function<void()>) override { return 0; }
  // Runs the task at once on the calling thread in place of queuing it, since this shell has no
  // event loop to run it later.
  void post(std::function<void()> task) override { task(); }
  void emit(std::string_view, std::string payload) override {
    ++emitted;
    last_payload = std::move(payload);
  }
  void show_main_window() override {}
  void unminimize_main_window() override {}
  void focus_main_window() override {}
  void hide_main_window() override {}
  void ask(platform::DialogOptions, std::function<void(Result<bool>)> done) override { done(false); }
  void message(platform::DialogOptions, std::function<void(Result<void>)> done) override { done({}); }
  Result<void> open_external(const std::string&) override { return {}; }
  // The declaration promises not to return, so a test that reached this by mistake would end the
  // whole process.
  [[noreturn]] void exit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path("/nowhere"); }
};

// Routes one call through a router over `shell` and returns its answer.
Answer route(PickerShell& shell, const std::string& name, const std::string& args) {
  // Fresh for each call, as is the router; whatever carries over between two calls is in the shell
  // passed in.
  TaskPool pool;
  const AppContext context;
  PageRouter router(context, shell, CommandContext{}, pool);
  std::optional<Answer> answer;
  // "main" and true are the window and origin that the permission table asks for, so the call gets
  // past it. The callback writes to a local by reference, so the answer has to arrive before
  // route() returns; the fake shell answers synchronously for that reason.
  router.route({name, args, "main", true,
                platform::Reply([&](bool ok, std::string text) { answer = Answer{ok, std::move(text)}; })});
  EXPECT_TRUE(answer.has_value()) << name << " " << args;
  return answer.value_or(Answer{});
}

TEST(PageRouter, FolderPickerOptionsMustBeBooleansAndABadOneIsThatCallsArgumentError) {
  const std::string only_one = "only the selection of one folder is available";
  struct Case {
    const char* args;
    bool ok;
    std::string text;  // the answer, or the start of the rejection
  };
  const std::string bad_directory = "invalid args `directory` for command `plugin:dialog|open`: ";
  const std::string bad_multiple = "invalid args `multiple` for command `plugin:dialog|open`: ";
  // The options may sit under "options" or at the top level. A missing or false `directory`, or a
  // true `multiple`, is a well-formed request that is refused; a value that is not a boolean is an
  // argument error. Null belongs to the second group here, unlike for an optional command
  // argument.
  for (const Case& c : {Case{R"({"options":{"directory":true}})", true, R"("/w/game")"},
                        Case{R"({"directory":true,"multiple":false})", true, R"("/w/game")"},
                        Case{R"({"options":{}})", false, only_one},
                        Case{R"({"options":{"directory":false}})", false, only_one},
                        Case{R"({"options":{"directory":true,"multiple":true}})", false, only_one},
                        Case{R"({"options":{"directory":1}})", false, bad_directory},
                        Case{R"({"options":{"directory":null}})", false, bad_directory},
                        Case{R"({"options":{"directory":"true"}})", false, bad_directory},
                        Case{R"({"options":{"directory":true,"multiple":0}})", false, bad_multiple},
                        Case{R"({"options":{"directory":true,"multiple":[]}})", false, bad_multiple}}) {
    // A new shell for each row starts the count at 0, so the last check shows that the picker
    // opened for accepted options and stayed shut for refused ones.
    PickerShell shell;
    shell.picked = "/w/game";
    const Answer answer = route(shell, "plugin:dialog|open", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args << " -> " << answer.text;
    EXPECT_TRUE(answer.text.starts_with(c.text)) << c.args << " -> " << answer.text;
    EXPECT_EQ(shell.picker_opened, c.ok ? 1 : 0) << c.args;
  }
}

TEST(PageRouter, AFolderNameThatIsNotUtf8AndAThrowingShellStillGetAnAnswer) {
  PickerShell shell;
  // 0xE9 would begin a three-byte sequence in UTF-8, but the text ends there, so it cannot go into
  // a JSON answer as it is.
  shell.picked = std::string("/w/caf\xe9");  // Latin-1 bytes on disk
  const Answer lossy = route(shell, "plugin:dialog|open", R"({"directory":true})");
  EXPECT_TRUE(lossy.ok);
  // The bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD, and the rest of the path is kept.
  EXPECT_EQ(lossy.text, "\"/w/caf\xef\xbf\xbd\"");

  shell.throw_in_picker = true;
  // The exception must not escape from the router: the page would be left without an answer. Its
  // message becomes the error text instead.
  const Answer thrown = route(shell, "plugin:dialog|open", R"({"directory":true})");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.text, "the call `plugin:dialog|open` failed: picker broke");
}

TEST(Dispatch, ASavedThemeReachesTheShellAndOtherSettingsLeaveItAlone) {
  quarvell::testing::TempDir home;
  PickerShell shell;
  TaskPool pool;
  CommandContext base;
  base.state = quarvell::testing::make_state(home.path());
  // A plain pointer, so the shell must outlive the calls made with this context.
  base.shell = &shell;
  struct Case {
    const char* args;
    std::vector<std::string> themes;  // what the shell was told, all saves so far
  };
  // The list grows across the rows. The second save has a null theme and adds nothing, so it still
  // expects just "light"; the third adds "system".
  for (const Case& c : {Case{R"({"settings":{"theme":"light"}})", {"light"}},
                        Case{R"({"settings":{"parallel_uploads":4,"theme":null}})", {"light"}},
                        Case{R"({"settings":{"theme":"system","show_hidden_files":true}})", {"light", "system"}}}) {
    const std::optional<Answer> answer = call("save_settings", c.args, pool, base);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << c.args << " -> " << answer->text;
    // Read as soon as the answer arrives, so the command has to tell the shell about the theme
    // before it replies.
    EXPECT_EQ(shell.themes, c.themes) << c.args;
  }
  EXPECT_EQ(base.state->read()->config.theme, "system");
}

TEST(TaskPool, StaysWithinItsBoundQueuingTheRestAndKeepsFewIdleThreadsAfterABurst) {
  // At most three threads at once, and at most one kept once there is no more work.
  TaskPool pool(TaskPoolLimits{.max_workers = 3, .max_idle = 1});
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool release = false;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      // Updated under the mutex, so `most` is the true peak of tasks inside this body at the same
      // time.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    // With three threads and twelve blocked tasks, three run and nine wait in the queue. This has
    // no time limit, so a pool that never reached three would hang here.
    cv.wait(lock, [&] { return running == 3; });
    EXPECT_LE(pool.workers(), 3u);
    // The flag stays set, so the nine queued tasks find it true and pass straight through their
    // wait.
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return finished == kTasks; });  // the queued ones ran too
  }
  // Both bounds in one: fewer would mean that the pool did not use its threads, more that it broke
  // its limit.
  EXPECT_EQ(most, 3);
  // A task counts itself as finished before its thread is done with it, so the threads are counted
  // only after the pool has settled.
  pool.wait_idle();
  EXPECT_LE(pool.workers(), 1u);
  // The pool grows again for the next burst.
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(PageRouter, ShellCallArgumentsNestedPastTheReaderLimitAreTheCallsArgumentError) {
  // nested(2) gives "[[]]": valid JSON whose only notable feature is its depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(3000);
  struct Case {
    std::string name;
    std::string args;
  };
  for (const Case& c : {Case{"plugin:event|emit", R"({"event":"x","payload":)" + deep + "}"},
                        Case{"plugin:event|emit_to", R"({"target":"main","event":"x","payload":)" + deep + "}"},
                        Case{"plugin:dialog|open", R"({"options":{"directory":)" + deep + "}}"},
                        Case{"plugin:process|exit", R"({"code":)" + deep + "}"}}) {
    PickerShell shell;
    const Answer answer = route(shell, c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    // The arguments fail to parse as a whole, so the error names the command but no key, even
    // where the deep value sits under a known one.
    EXPECT_TRUE(answer.text.starts_with("invalid args for command `" + c.name + "`: ")) << answer.text;
    EXPECT_NE(answer.text.find("recursion limit exceeded"), std::string::npos) << answer.text;
    // A refused call must not have reached the shell, not even in part.
    EXPECT_EQ(shell.emitted, 0) << c.name;
    EXPECT_EQ(shell.picker_opened, 0) << c.name;
  }
  // Up to the limit the value is passed on whole.
  PickerShell shell;
  // 126 arrays inside the enclosing object make 127 levels, which the reader still accepts.
  const Answer within = route(shell, "plugin:event|emit", R"({"event":"x","payload":)" + nested(126) + "}");
  EXPECT_TRUE(within.ok) << within.text;
  EXPECT_EQ(shell.emitted, 1);
  EXPECT_EQ(shell.last_payload, nested(126));
}

TEST(ShellOpen, AcceptsWebMailAndPhoneTargetsOnly) {
  for (const char* ok : {"https://example.org/x", "http://a.b", "mailto:someone@x", "tel:123456"}) {
    EXPECT_TRUE(shell_open_allowed(ok)) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "/tmp", "ftp://x",
                              "https://a", "https://a\n/x", "tel:\n1", " https://a.b", "HTTPS://a.b"}) {
    EXPECT_FALSE(shell_open_allowed(refused)) << refused;
  }
}

TEST(ShellOpen, AVeryLongAddressIsJudgedWithoutExhaustingTheStack) {
  // About a million characters: a matcher that recursed once for each character could run out of
  // stack here.
  std::string long_address = "https://example.org/?q=" + std::string(1 << 20, 'a');
  EXPECT_TRUE(shell_open_allowed(long_address));
  // Replaces the five letters "https" and keeps the length, giving "file:://example.org/...", so
  // the refusal has to come from the scheme and not from the size.
  long_address.replace(0, 5, "file:");
  EXPECT_FALSE(shell_open_allowed(long_address));
}

TEST(AppContext, PolicyCarriesTheScriptHashesInScriptSrc) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string policy = policy_with_script_hashes(kContentSecurityPolicy, hashes);
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos) << policy;
  // Each hash is 13 characters with its quotes and brings one space: 2 x 14 = 28. Nothing else in
  // the policy may grow or shrink.
  EXPECT_EQ(policy.size(), kContentSecurityPolicy.size() + 28);
  // Pins the length of the base policy, so an edit to it has to be repeated here on purpose.
  EXPECT_EQ(kContentSecurityPolicy.size(), 208u);
  Result<AppContext> context = build_app_context(hashes);
  // Stops the test here on a failure, since the lines below dereference the result.
  ASSERT_TRUE(context.has_value());
  // Has to be raised together with the program's version.
  EXPECT_EQ(context->version_text, "1.6.86");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->updater.pubkey.size(), 152u);
}

}  // namespace
