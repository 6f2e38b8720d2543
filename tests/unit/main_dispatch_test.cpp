// The command table, argument errors, how commands are run, and the
// permission table of the shell's own calls.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "main/acl.h"
#include "main/app_context.h"
#include "main/dispatch.h"
#include "main/page_router.h"
#include "main/task_pool.h"

namespace {

using namespace quarvell;
using namespace quarvell::app;

struct Answer {
  bool ok = false;
  std::string text;
};

// Calls `name` through the dispatch and waits for its one answer.
std::optional<Answer> call(std::string_view name, const std::string& args, TaskPool& pool,
                           const CommandContext& base = {}) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  if (!invoke_handler(base, name, args, reply, pool)) return std::nullopt;
  return future.get();
}

TEST(CommandTable, HoldsTheCommandsOnceEachWithTheWatchersOnTheCallingThread) {
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    const bool watcher = entry.name == "start_watching" || entry.name == "stop_watching";
    EXPECT_EQ(entry.mode == RunMode::CallingThread, watcher) << entry.name;
  }
  EXPECT_EQ(names.size(), 172u);
  for (std::string_view name : {"get_settings", "trust_server", "clone_repository", "sync_files", "package_game",
                                "get_timeline", "admin_gc_run", "trigger_server_update"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
}

TEST(Dispatch, NamesMatchExactlyOrAreLeftToTheShell) {
  TaskPool pool;
  for (std::string_view name : {"Get_settings", "get_settings ", " get_settings", "get-settings", "", "plugin:x|y"}) {
    EXPECT_FALSE(call(name, "{}", pool).has_value()) << name;
  }
}

TEST(Dispatch, MissingOrMistypedArgumentIsTheShellsArgumentErrorAndTheBodyDoesNotRun) {
  TaskPool pool;
  // save_settings would need the state: it never gets that far.
  const std::optional<Answer> missing = call("save_settings", "{}", pool);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->text,
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  const std::optional<Answer> null_value = call("save_settings", R"({"settings":null})", pool);
  EXPECT_EQ(null_value->text, missing->text);
  const std::optional<Answer> wrong = call("save_settings", R"({"settings":5})", pool);
  EXPECT_FALSE(wrong->ok);
  EXPECT_TRUE(wrong->text.starts_with("invalid args `settings` for command `save_settings`: ")) << wrong->text;
  const std::optional<Answer> not_object = call("save_settings", "[1]", pool);
  EXPECT_FALSE(not_object->ok);
  EXPECT_TRUE(not_object->text.starts_with("invalid args for command `save_settings`")) << not_object->text;
}

TEST(Args, ReadsCamelCaseKeysTypedAndStopsAtTheFirstFailure) {
  const records::JsonValue json = records::JsonValue::parse(R"({"repoId":"r1","count":3,"flag":null,"bad":1.5})");
  Args args("cmd", json);
  EXPECT_EQ(args.required<std::string>("repoId"), "r1");
  EXPECT_EQ(args.required<std::int64_t>("count"), 3);
  EXPECT_EQ(args.optional<bool>("flag"), std::nullopt);
  EXPECT_EQ(args.optional<bool>("absent"), std::nullopt);
  EXPECT_TRUE(args.ok());
  EXPECT_EQ(args.required<std::int64_t>("bad"), std::nullopt);
  EXPECT_FALSE(args.ok());
  EXPECT_TRUE(args.failure().text.starts_with("invalid args `bad` for command `cmd`: ")) << args.failure().text;
  EXPECT_EQ(args.required<std::string>("repoId"), std::nullopt);  // nothing more is read
}

TEST(Dispatch, CommandsNotBuiltYetAnswerWithAClearError) {
  TaskPool pool;
  const std::optional<Answer> answer = call("list_files", "{}", pool);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->text,
            R"({"code":"INTERNAL_ERROR","error":"Internal error: command `list_files` is not built yet in this version of Quarvell"})");
}

TEST(Dispatch, WatcherCommandsAnswerBeforeTheHandlerReturns) {
  TaskPool pool;
  for (std::string_view name : {"start_watching", "stop_watching"}) {
    bool answered = false;
    platform::Reply reply([&](bool, std::string) { answered = true; });
    ASSERT_TRUE(invoke_handler({}, name, "{}", reply, pool));
    EXPECT_TRUE(answered) << name;
  }
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(TaskPool, GrowsSoThatBlockedTasksNeverHoldUpLaterOnes) {
  TaskPool pool;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 4; });  // all four run at once
    release = true;
  }
  cv.notify_all();
}

TEST(Acl, GrantsTheListedShellCallsToTheMainWindowOfOurOriginOnly) {
  EXPECT_EQ(acl_keys().size(), 100u);
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  };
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

TEST(ShellOpen, AcceptsWebMailAndPhoneTargetsOnly) {
  for (const char* ok : {"https://example.org/x", "http://a.b", "mailto:someone@x", "tel:123456"}) {
    EXPECT_TRUE(shell_open_allowed(ok)) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "/tmp", "ftp://x"}) {
    EXPECT_FALSE(shell_open_allowed(refused)) << refused;
  }
}

TEST(AppContext, PolicyCarriesTheScriptHashesInScriptSrc) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string policy = policy_with_script_hashes(kContentSecurityPolicy, hashes);
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos) << policy;
  EXPECT_EQ(policy.size(), kContentSecurityPolicy.size() + 28);
  EXPECT_EQ(kContentSecurityPolicy.size(), 208u);
  Result<AppContext> context = build_app_context(hashes);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->version_text, "1.6.86");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->updater.pubkey.size(), 152u);
}

}  // namespace
