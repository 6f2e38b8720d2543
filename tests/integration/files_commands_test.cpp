// The file list, check-out, revert, file states and dismissed paths through
// the dispatch, against the server test double over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/workspace_test_support.h"
#include "api/http_engine.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "core/content_hash.h"
#include "core/file_stamp.h"
#include "fake_server/fake_server.h"
#include "files/checkouts.h"
#include "files/file_list.h"
#include "files/lock_ledger.h"
#include "files/snapshots.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "records/date_time.h"
#include "state/dirs.h"
#include "support/ledger.h"
#include "support/spawn.h"
#include "support/state_lock_holder.h"
#include "support/wait_on.h"
#include "workspace/workspace_config.h"

namespace quarvell {
namespace {

using fake_server::FakeServer;
using fake_server::FaultKind;
using nlohmann::json;
using testing::LogCapture;
using testing::TempWorkspace;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Answer {
  bool ok = false;
  std::string text;
};

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::start({.transport = fake_server::Transport::Http});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    auto& st = server->state();
    alice = st.add_user({.username = "alice", .password = "pw"});
    bob = st.add_user({.username = "bob", .password = "pw"});
    repo = st.add_repository("game", std::nullopt);
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();

    state::AppState s;
    s.http = engine;
    // A settings folder: the account's record of which workspace asked for
    // which lock is kept there.
    s.dirs = state::UserDirs::with_home(home.root());
    std::filesystem::create_directories(home / ".config/com.quarvell.Quarvell");
    s.config.default_server_url = server->base_url();
    s.token = st.mint_token(alice, st.now() + 86400);
    s.user = records::CurrentUser{std::to_string(alice), "alice", std::nullopt, "user", false};
    records::Repository r;
    r.workspace_id = "ws-1";
    r.id = std::to_string(repo);
    r.name = "game";
    r.server_url = server->base_url();
    r.local_path = ws.root();
    s.current_repo = r;
    handle = std::make_shared<state::SharedAppState>(std::move(s));
  }

  Answer call(std::string_view name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    app::CommandContext context;
    context.state = handle;
    EXPECT_TRUE(app::invoke_handler(context, name, args, reply, pool)) << name;
    return future.get();
  }

  // The rows of a file list, by path.
  std::map<std::string, json> rows(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    std::map<std::string, json> out;
    for (const json& row : json::parse(answer.text)) out[row["path"].get<std::string>()] = row;
    return out;
  }

  // A file both on the server and on disk, read-only and with the
  // baseline of the bytes written, as after a sync (or with the hash of
  // `hashed` instead, to tell whether the file's bytes were read).
  void synced(const std::string& path, const std::string& bytes, const std::optional<std::string>& hashed = {}) {
    const std::int32_t revision = server->state().put_file(repo, path, bytes);
    ws.write(path, bytes);
    ws.chmod(path, 0444);
    ContentHash hash;
    hash.update(hashed.value_or(bytes));
    files::WrittenBaseline written{path, revision, {}, hash.hex()};
    ASSERT_EQ(::stat((ws / path).c_str(), &written.status), 0);
    ASSERT_TRUE(files::record_written_files(ws.root(), {written}));
  }

  // The current workspace becomes the one of `root`, as `id`.
  void in_workspace(const std::filesystem::path& root, const std::string& id) {
    auto s = handle->write();
    s->current_repo->local_path = root;
    s->current_repo->workspace_id = id;
  }

  // The workspace of `root`, as `id`, among those the settings know.
  void known_workspace(const std::filesystem::path& root, const std::string& id) {
    auto s = handle->write();
    records::Repository r = *s->current_repo;
    r.local_path = root;
    r.workspace_id = id;
    s->known_workspaces.push_back(std::move(r));
  }

  // The workspace of `root`, as `id`, open in a tab beside the current one.
  void open_tab(const std::filesystem::path& root, const std::string& id) {
    auto s = handle->write();
    records::Repository r = *s->current_repo;
    r.local_path = root;
    r.workspace_id = id;
    s->open_workspaces.push_back(std::move(r));
  }

  // X.txt checked out and edited here ("ws-1"), then `second` made the
  // current workspace ("ws-2"), holding X.txt as synced and read-only.
  void checked_out_here_then_in(const TempWorkspace& second) {
    synced("X.txt", "original");
    ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
    save("X.txt", "edited in the first", 1700000000);
    second.write("X.txt", "original");
    second.chmod("X.txt", 0444);
    in_workspace(second.root(), "ws-2");
  }

  // The user's own save of a file, at a time of its own.
  void save(const std::string& path, const std::string& bytes, std::int64_t seconds) {
    ws.chmod(path, 0644);
    ws.write(path, bytes);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws / path).c_str(), times, 0), 0);
  }

  // A save of the user's: other bytes of the same size, replacing the file
  // as editors do (its mode does not stop that), its time put back.
  void saved(const std::string& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat((ws / path).c_str(), &before), 0);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(before.st_size));
    ws.write(path + ".saving", bytes);
    std::filesystem::rename(ws / (path + ".saving"), ws / path);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws / path).c_str(), times, 0), 0);
  }

  int requests_to(const std::string& method, const std::string& target_prefix) {
    int n = 0;
    for (const auto& r : server->requests()) n += r.method == method && r.target.starts_with(target_prefix);
    return n;
  }

  std::string files_api() const { return "/api/files/" + std::to_string(repo); }

  // The account's ledger of locks.
  // `path` synced, checked out, saved as `edit` and checked in by a commit
  // the server takes whose answers are all cut: its record left unfinished.
  void committed_with_answers_cut(const std::string& path, const std::string& edit) {
    synced(path, "original");
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    save(path, edit, 1700000000);
    server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Truncate,
                       .truncate_after = 5, .times = 3});
    EXPECT_NE(call("checkin_files", R"({"paths":[")" + path + R"("],"message":"first","deletePaths":[]})").text, "null");
    server->clear_faults();
  }

  // From the next request matching `pattern` on, the ledger cannot be
  // written (a folder stands in its place, as a full settings disk refuses
  // it); ledger_put_back() puts it back as it stood just before that request.
  void ledger_unwritable_from(const char* pattern) {
    server->add_fault({.method = "POST", .path_pattern = pattern, .kind = FaultKind::Delay, .times = 1,
                       .before = [this](const std::string&) {
                         const std::filesystem::path ledger = ledger_file().file;
                         std::filesystem::copy_file(ledger, home / "ledger-as-it-was",
                                                    std::filesystem::copy_options::overwrite_existing);
                         std::filesystem::remove(ledger);
                         std::filesystem::create_directories(ledger / "in the way");
                       }});
  }
  void ledger_put_back() {
    std::filesystem::remove_all(ledger_file().file);
    std::filesystem::copy_file(home / "ledger-as-it-was", ledger_file().file);
  }

  files::AccountLedger ledger_file() const {
    return files::account_ledger_file(home / ".config/com.quarvell.Quarvell", std::string("alice"),
                                      server->base_url());
  }

  // Starts another client process that runs one file list of this
  // workspace as alice, its answer written to `answer`; its id, or -1.
  pid_t start_file_list_process(const std::filesystem::path& answer) {
    std::vector<std::string> argv_text = {
        FILES_CLIENT, server->base_url(), *handle->read()->token, std::to_string(alice), "alice",
        std::to_string(repo), "ws-1", ws.root().string(), home.root().string(), answer.string()};
    return testing::spawn_program(std::move(argv_text));
  }

  // Until a request of `command`, running beside the test, is at the
  // server (a fault then holds it there), or `command` has answered.
  void until_at_server(const std::string& method, const std::string& target, const std::future<Answer>& command) {
    ASSERT_TRUE(testing::wait_on([&] { return requests_to(method, target) > 0; }, testing::returned(command)))
        << "the command answered before its request reached the server";
    ASSERT_EQ(requests_to(method, target), 1);
  }

  TempWorkspace home{false};
  TempWorkspace ws;
  std::unique_ptr<FakeServer> server;
  std::int64_t alice = 0;
  std::int64_t bob = 0;
  std::int64_t repo = 0;
  std::shared_ptr<api::HttpEngine> engine;
  state::AppStateHandle handle;
  app::TaskPool pool;
};

TEST_F(FileCommands, ListFilesMergesTheServerTheLocksAndTheDisk) {
  synced("Content/Synced.uasset", "1234");
  server->state().put_file(repo, "Content/ServerOnly.uasset", std::string(40, 'x'));
  synced("Content/Bobs.uasset", "b");
  server->state().add_lock({.repository_id = repo, .path = "Content/Bobs.uasset", .user_id = bob});
  synced("Content/Mine.uasset", "m");
  server->state().add_lock({.repository_id = repo, .path = "Content/Mine.uasset", .user_id = alice});
  ws.chmod("Content/Mine.uasset", 0644);
  files::save_checkouts(ws.root(), "ws-1", {"Content/Mine.uasset"}, {});
  // Locked by alice in another workspace, and made writable here to edit it.
  synced("Content/Elsewhere.uasset", "e");
  server->state().add_lock({.repository_id = repo, .path = "Content/Elsewhere.uasset", .user_id = alice});
  ws.chmod("Content/Elsewhere.uasset", 0644);
  server->state().put_file(repo, "Content/Gone.uasset", "g");
  server->state().delete_file(repo, "Content/Gone.uasset");
  server->state().put_file(repo, "Saved/Logs/server.log", "ignored");
  ws.write("Content/New.uasset", "new");

  auto list = rows(call("list_files"));
  EXPECT_THAT(list, ::testing::SizeIs(6));
  EXPECT_EQ(list["Content/Synced.uasset"]["status"], "tracked");
  EXPECT_EQ(list["Content/Synced.uasset"]["sync_status"], "synced");
  EXPECT_EQ(list["Content/Synced.uasset"]["file_size"], 4);
  EXPECT_TRUE(list["Content/Synced.uasset"]["last_modified"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(list["Content/ServerOnly.uasset"]["sync_status"], "server_only");
  EXPECT_EQ(list["Content/ServerOnly.uasset"]["file_size"], 40);
  EXPECT_EQ(list["Content/ServerOnly.uasset"]["last_modified"], nullptr);
  EXPECT_EQ(list["Content/Bobs.uasset"]["status"], "locked");
  EXPECT_EQ(list["Content/Bobs.uasset"]["locked_by"], "bob");
  EXPECT_EQ(list["Content/Mine.uasset"]["status"], "locked");
  EXPECT_EQ(list["Content/Mine.uasset"]["locked_by"], nullptr);
  EXPECT_EQ(list["Content/Mine.uasset"]["modified"], false);  // made writable, its bytes as written
  EXPECT_EQ(list["Content/Elsewhere.uasset"]["status"], "tracked");
  EXPECT_EQ(list["Content/Elsewhere.uasset"]["is_locked"], true);
  EXPECT_EQ(list["Content/Elsewhere.uasset"]["locked_by"], nullptr);
  EXPECT_EQ(list["Content/New.uasset"]["status"], "untracked");
  EXPECT_EQ(list["Content/New.uasset"]["sync_status"], "local_only");
  EXPECT_GT(list["Content/Synced.uasset"]["version"].get<int>(), 0);
  EXPECT_EQ(requests_to("GET", files_api() + "/list?limit=100000"), 1);

  // The quick list from disk alone.
  auto local = rows(call("list_local_files"));
  EXPECT_THAT(local, ::testing::SizeIs(5));
  EXPECT_EQ(local["Content/New.uasset"]["status"], "local");
  EXPECT_EQ(local["Content/New.uasset"]["sync_status"], "pending");
}

// A copy that holds the user's edit lists as modified whoever holds its
// lock, checked out or not (a sync keeps it rather than replace it): one
// of another size, one of other bytes at the same size, one on disk that
// never had a baseline. One only saved again with the same bytes is the
// server's still, and its new times are recorded, so the next list need
// not read it. A copy whose size and times are its baseline's is not read
// at all: its baseline's hash, here of other bytes, is never compared.
TEST_F(FileCommands, ACopyHoldingTheUsersEditListsAsModifiedWhoeverHoldsTheLock) {
  synced("Content/Same.uasset", "1234");
  synced("Content/Unread.uasset", "1234", "abcd");
  synced("Content/Grown.uasset", "1234");
  synced("Content/Rewritten.uasset", "1234");
  synced("Content/Touched.uasset", "1234");
  synced("Content/Bobs.uasset", "1234");
  server->state().add_lock({.repository_id = repo, .path = "Content/Bobs.uasset", .user_id = bob});
  server->state().put_file(repo, "Content/Copied.uasset", "1234");
  ws.write("Content/Copied.uasset", "1234");
  save("Content/Grown.uasset", "12345", 1700000000);
  save("Content/Rewritten.uasset", "abcd", 1700000000);
  save("Content/Touched.uasset", "1234", 1700000000);
  save("Content/Bobs.uasset", "abcd", 1700000000);

  auto list = rows(call("list_files"));
  struct Row {
    const char* path;
    bool modified;
    const char* status;
  };
  const Row expected[] = {
      {"Content/Same.uasset", false, "tracked"},     {"Content/Unread.uasset", false, "tracked"},
      {"Content/Grown.uasset", true, "tracked"},     {"Content/Rewritten.uasset", true, "tracked"},
      {"Content/Touched.uasset", false, "tracked"},  {"Content/Bobs.uasset", true, "locked"},
      {"Content/Copied.uasset", true, "tracked"}};
  for (const Row& row : expected) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(list[row.path]["modified"], row.modified);
    EXPECT_EQ(list[row.path]["sync_status"], std::string(row.modified ? "modified" : "synced"));
    EXPECT_EQ(list[row.path]["status"], row.status);
  }
  struct stat touched {};
  ASSERT_EQ(::stat((ws / "Content/Touched.uasset").c_str(), &touched), 0);
  const files::FileSnapshot now = files::load_snapshots(ws.root()).files.at("Content/Touched.uasset");
  EXPECT_EQ(now.mtime_ms, 1700000000000);
  EXPECT_EQ(now.ctime_ns, touched.st_ctim.tv_sec * 1'000'000'000 + touched.st_ctim.tv_nsec);
  EXPECT_EQ(rows(call("list_files")), list);
}

// Check-out lists planted larger than any real one are set aside unread,
// and a planted baseline store of 900 MB costs a window of its text: the
// file list answers from the others, as if they were not there, and the
// next list pays nothing for them.
TEST_F(FileCommands, PlantedStateFilesLargerThanRealOnesAreSetAsideAndTheListAnswers) {
  synced("Content/Mine.uasset", "m");
  server->state().add_lock({.repository_id = repo, .path = "Content/Mine.uasset", .user_id = alice});
  files::save_checkouts(ws.root(), "ws-1", {"Content/Mine.uasset"}, {});
  std::vector<std::string> planted;
  for (int k = 0; k < 8; ++k) planted.push_back("checkouts_planted" + std::to_string(k) + ".json");
  for (const std::string& name : planted) {
    ws.write(".quarvell/" + name, "[");
    // Sparse: their length costs no room on the disk.
    std::filesystem::resize_file(ws / (".quarvell/" + name), files::kMaxCheckoutListBytes + (1 << 20));
  }
  // A baseline store has no bound of its size: one that is no store costs
  // a window of its text, and stays for an update to set aside.
  ws.write(".quarvell/snapshots.json", "[");
  std::filesystem::resize_file(ws / ".quarvell/snapshots.json", 900ULL << 20);
  LogCapture log;
  auto list = rows(call("list_files"));
  EXPECT_EQ(list["Content/Mine.uasset"]["status"], "locked") << "the workspace's own check-out still counts";
  // The look of a sync reads the folder's lists: of the nine, the
  // workspace's own and the seven newest others are read; the one left is
  // not read at all.
  ASSERT_TRUE(call("sync_paths_at_risk", R"({"paths":[]})").ok);
  EXPECT_TRUE(log.has("/.quarvell holds 9 check-out lists"));
  std::size_t set_aside = 0;
  std::size_t left = 0;
  for (const std::string& name : planted) {
    SCOPED_TRACE(name);
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ws / ".quarvell"))
      aside += entry.path().filename().string().starts_with(name + ".unreadable-") ? 1 : 0;
    const bool there = std::filesystem::exists(ws / (".quarvell/" + name));
    EXPECT_NE(there, aside == 1);
    EXPECT_EQ(log.has((ws / (".quarvell/" + name)).string() + " is larger than "), aside == 1);
    set_aside += aside;
    left += there ? 1 : 0;
  }
  EXPECT_TRUE(std::filesystem::exists(ws / ".quarvell/snapshots.json"));
  EXPECT_EQ(set_aside, planted.size() - 1);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(rows(call("list_files")), list);
}

TEST_F(FileCommands, TheFileListAndThePendingCountAskingAtOnceShareOneServerListAndEachReadsItWhole) {
  server->state().put_file(repo, "Content/A.uasset", "a");
  server->state().put_file(repo, "Content/B.uasset", "b");
  server->state().put_file(repo, "Saved/Logs/server.log", "ignored");
  // The first fetch is held long enough for the second caller to join it.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/list", .kind = FaultKind::Delay,
                     .delay = std::chrono::milliseconds(1000), .times = 1});
  auto pending = std::async(std::launch::async, [&] { return call("check_pending_sync"); });
  auto listed = std::async(std::launch::async, [&] { return call("list_files"); });

  // The file list drops the ignored row from its own rows; the count reads
  // the shared rows as the server sent them, the rules applied by itself.
  auto list = rows(listed.get());
  EXPECT_THAT(list, ::testing::SizeIs(2));
  EXPECT_EQ(list["Content/A.uasset"]["sync_status"], "server_only");
  EXPECT_EQ(list["Content/B.uasset"]["sync_status"], "server_only");
  const Answer count = pending.get();
  ASSERT_TRUE(count.ok) << count.text;
  EXPECT_EQ(count.text, "2");
  EXPECT_EQ(requests_to("GET", files_api() + "/list?limit=100000"), 1);

  // Nothing of that fetch is kept: the next call asks the server again and
  // sees what changed since.
  server->state().put_file(repo, "Content/C.uasset", "c");
  EXPECT_THAT(rows(call("list_files")), ::testing::SizeIs(3));
  EXPECT_EQ(requests_to("GET", files_api() + "/list?limit=100000"), 2);
}

TEST_F(FileCommands, AFileListAskedAfterACheckoutDoesNotJoinAServerListFetchedBeforeIt) {
  synced("a.txt", "x");
  const std::string list_target = files_api() + "/list?limit=100000";
  // The first fetch is held until the file list after the check-out has answered.
  testing::Gate listed;
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/list", .kind = FaultKind::Delay,
                     .times = 1, .before = listed.hold()});
  auto pending = std::async(std::launch::async, [&] { return call("check_pending_sync"); });
  (void)testing::wait_on([&] { return requests_to("GET", list_target) > 0; }, testing::returned(pending));
  ASSERT_EQ(requests_to("GET", list_target), 1);

  // The held fetch began before the lock was taken: rows from it could say
  // the file is free, and the page would offer no check-in for it.
  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  auto list = rows(call("list_files"));
  listed.open();
  EXPECT_EQ(requests_to("GET", list_target), 2);
  EXPECT_EQ(list["a.txt"]["status"], "locked");
  ASSERT_TRUE(pending.get().ok);
}

TEST_F(FileCommands, AFailingServerListShowsLocalFilesAsTrackedAndFailingLocksAsUnlocked) {
  synced("Content/A.uasset", "a");
  server->state().add_lock({.repository_id = repo, .path = "Content/A.uasset", .user_id = bob});
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/list", .status = 500, .times = 1});
  LogCapture log;
  auto list = rows(call("list_files"));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list["Content/A.uasset"]["status"], "tracked");
  EXPECT_EQ(list["Content/A.uasset"]["sync_status"], "synced");
  EXPECT_EQ(list["Content/A.uasset"]["modified"], false);
  EXPECT_TRUE(log.has(
      "warning list_files: Server fetch failed, local-only files will be shown as tracked to avoid false pending"));

  server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status", .status = 500, .times = 1});
  list = rows(call("list_files"));
  EXPECT_EQ(list["Content/A.uasset"]["is_locked"], false);
  EXPECT_TRUE(log.has("warning list_files: Failed to get locks: "));
}

TEST_F(FileCommands, GuardsAnswerWithTheirCodes) {
  ws.write("a.txt", "x");
  std::filesystem::path gone = ws / "gone";
  handle->write()->current_repo->local_path = gone;
  EXPECT_EQ(call("list_files").text, R"({"code":"WORKSPACE_FOLDER_MISSING","error":"Workspace folder is missing: )" +
                                         gone.string() + R"("})");
  EXPECT_EQ(call("list_local_files").text, "[]");

  handle->write()->token.reset();
  for (const char* name : {"list_files", "checkout_files", "revert_files", "get_file_status"}) {
    EXPECT_THAT(call(name, R"({"paths":["a.txt"]})").text, HasSubstr(R"("code":"NOT_AUTHENTICATED")")) << name;
  }
  handle->write()->current_repo.reset();
  for (const char* name : {"list_local_files", "get_dismissed_paths", "set_dismissed_paths"}) {
    EXPECT_EQ(call(name, R"({"paths":[]})").text, R"({"code":"REPO_NOT_FOUND","error":"Repository not found: No repository open"})")
        << name;
  }
  EXPECT_EQ(call("checkout_files").text,
            "invalid args `paths` for command `checkout_files`: command checkout_files missing required key paths");
}

TEST_F(FileCommands, CheckoutMakesHeldFilesWritableAndRecordsThem) {
  synced("Content/A.uasset", "a");
  synced("Content/B.uasset", "b");
  std::vector<std::string> defaulted;
  commands::ChangelistHooks hooks;
  hooks.add_to_default = [&](const std::filesystem::path&, const std::string& id,
                             const std::vector<std::string>& p) -> Result<void> {
    EXPECT_EQ(id, "ws-1");
    defaulted = p;
    return {};
  };
  ASSERT_TRUE(commands::checkout_files(*handle, {"Content/A.uasset", "Content/B.uasset", "Content/Missing.uasset"},
                                       hooks));
  // One question before the locks (is any held for another workspace?);
  // every lock taken, none after.
  EXPECT_EQ(requests_to("POST", files_api() + "/status"), 1);
  EXPECT_EQ(ws.mode("Content/A.uasset"), 0644);
  EXPECT_EQ(ws.mode("Content/B.uasset"), 0644);
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"),
              ElementsAre("Content/A.uasset", "Content/B.uasset", "Content/Missing.uasset"));
  EXPECT_THAT(defaulted, ElementsAre("Content/A.uasset", "Content/B.uasset", "Content/Missing.uasset"));
  const auto baselines = files::load_snapshots(ws.root());
  EXPECT_TRUE(baselines.files.contains("Content/A.uasset"));
  EXPECT_FALSE(baselines.files.contains("Content/Missing.uasset"));
  EXPECT_EQ(server->state().lock_count(repo), 3U);

  auto list = rows(call("list_files"));
  EXPECT_EQ(list["Content/A.uasset"]["status"], "locked");
  EXPECT_EQ(list["Content/A.uasset"]["modified"], false);
}

TEST_F(FileCommands, CheckoutKeepsOnlyThePathsTheUserHolds) {
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) synced(p, "x");
  server->state().add_lock({.repository_id = repo, .path = "b.txt", .user_id = bob});
  handle->write()->user->username = "ALICE";  // holder names match without case of A-Z
  LogCapture log;
  // The reply names the file not taken.
  EXPECT_EQ(call("checkout_files", R"({"paths":["a.txt","b.txt","c.txt"]})").text,
            R"({"locked_by_others":["b.txt"],"held_elsewhere":[]})");
  EXPECT_EQ(requests_to("POST", files_api() + "/status"), 2);  // before the locks, and after some failed
  EXPECT_EQ(ws.mode("a.txt"), 0644);
  EXPECT_EQ(ws.mode("b.txt"), 0444);
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("a.txt", "c.txt"));
  EXPECT_TRUE(
      log.has("warning checkout_files: 1 of 3 path(s) are locked by another user and were not checked out"));
}

// A check-out some of whose locks the server refused, and whose look at
// which it took fails: a path it cannot tell about is not taken. The
// check-out fails; the next command settles both paths from the server's
// locks (the one taken is this workspace's, the other another user's).
TEST_F(FileCommands, APartialCheckoutWhoseOwnersCannotBeFetchedTakesNothingItCannotTell) {
  for (const char* p : {"a.txt", "b.txt"}) synced(p, "x");
  server->state().add_lock({.repository_id = repo, .path = "b.txt", .user_id = bob});
  // The question after the failed locks (the one before them answered).
  server->add_fault(
      {.method = "POST", .path_pattern = "/api/files/{repo}/status", .status = 500, .times = 1, .skip = 1});
  EXPECT_THAT(call("checkout_files", R"({"paths":["a.txt","b.txt"]})").text, HasSubstr(R"("code":"SERVER_ERROR")"));
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").empty());
  EXPECT_EQ(ws.mode("b.txt"), 0444);

  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["a.txt"]["status"], "locked");
  EXPECT_EQ(listed["b.txt"]["locked_by"], "bob");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("a.txt"));
  EXPECT_EQ(ws.mode("a.txt"), 0644);
  EXPECT_EQ(ws.mode("b.txt"), 0444);
}

TEST_F(FileCommands, AFailedServerCallChangesNothingLocally) {
  synced("a.txt", "x");
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .status = 500, .times = 1});
  EXPECT_THAT(call("checkout_files", R"({"paths":["a.txt"]})").text, HasSubstr(R"("code":"SERVER_ERROR")"));
  EXPECT_EQ(ws.mode("a.txt"), 0444);
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell/checkouts_ws-1.json"));
  EXPECT_FALSE(std::filesystem::exists(ws / ".quarvell/snapshots.json"));
  // Nor one that cannot tell whose the user's locks are: no lock is taken
  // (the server's states fail for the command's look).
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/status", .status = 500, .times = 1});
  EXPECT_THAT(call("checkout_files", R"({"paths":["a.txt"]})").text, HasSubstr(R"("code":"SERVER_ERROR")"));
  EXPECT_EQ(server->state().lock_count(repo), 0U);
  EXPECT_EQ(ws.mode("a.txt"), 0444);

  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  const std::string records = ws.read(".quarvell/checkouts_ws-1.json");
  server->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .status = 403, .times = 1});
  EXPECT_THAT(call("revert_files", R"({"paths":["a.txt"]})").text, HasSubstr(R"("code":"PERMISSION_DENIED")"));
  EXPECT_EQ(ws.mode("a.txt"), 0644);
  EXPECT_EQ(ws.read(".quarvell/checkouts_ws-1.json"), records);
  EXPECT_EQ(server->state().lock_count(repo), 1U);
}

// Check-outs and reverts move many baselines along (each a line of the
// journal): each folds the journal at its end once it has grown large, so
// a user whose syncs fetch nothing does not grow it without end.
TEST_F(FileCommands, CheckoutsAndRevertsKeepTheJournalSmall) {
  constexpr int kFiles = 300;
  std::vector<std::string> paths;
  for (int k = 0; k < kFiles; ++k) {
    paths.push_back("Content/Environment/Props/SM_Rock_" + std::to_string(k) + ".uasset");
    synced(paths.back(), "rock");
  }
  ASSERT_TRUE(files::fold_snapshot_journal(ws.root()));
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(commands::checkout_files(*handle, paths, {}));
    ASSERT_TRUE(commands::revert_files(*handle, paths, {}));
  }
  const std::string journal = ws.read(".quarvell/snapshots.journal");
  EXPECT_LT(std::count(journal.begin(), journal.end(), '\n'), 2 * kFiles) << "lines left unfolded";
  const auto baselines = files::load_snapshots(ws.root());
  for (const std::string& path : paths) {
    EXPECT_FALSE(files::is_locally_modified(ws.root(), path, baselines)) << path;
    EXPECT_EQ(ws.mode(path), 0444) << path;
  }
}

// A revert leaves the file's content as it is: an edit stays an edit
// (its baseline as it was, so a sync keeps it rather than replace it),
// an unedited file gets its baseline refreshed.
TEST_F(FileCommands, RevertKeepsTheEditAsAnEditButNotTheCheckout) {
  synced("a.txt", "original");
  synced("same.txt", "same");
  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt","same.txt"]})").text, "null");
  ws.write("a.txt", "edited!!!");
  ASSERT_TRUE(files::is_locally_modified(ws.root(), "a.txt", files::load_snapshots(ws.root())));
  std::vector<std::string> dropped;
  commands::ChangelistHooks hooks;
  hooks.remove_everywhere = [&](const std::filesystem::path&, const std::string&,
                                const std::vector<std::string>& p) -> Result<void> {
    dropped = p;
    return {};
  };
  const auto before = files::load_snapshots(ws.root());
  ASSERT_TRUE(commands::revert_files(*handle, {"a.txt", "same.txt", "never-checked-out.txt"}, hooks));
  EXPECT_EQ(server->state().lock_count(repo), 0U);
  EXPECT_EQ(ws.mode("a.txt"), 0444);
  EXPECT_EQ(ws.read("a.txt"), "edited!!!");
  const auto after = files::load_snapshots(ws.root());
  EXPECT_TRUE(files::is_locally_modified(ws.root(), "a.txt", after));
  EXPECT_EQ(after.files.at("a.txt"), before.files.at("a.txt"));
  EXPECT_FALSE(files::is_locally_modified(ws.root(), "same.txt", after));
  EXPECT_EQ(ws.mode("same.txt"), 0444);
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").empty());
  EXPECT_THAT(dropped, ElementsAre("a.txt", "same.txt", "never-checked-out.txt"));
}

// A check-out keeps each file's baseline: an edit made before it (in a
// copy made writable by hand, or saved over the read-only one) stays an
// edit, as one made after the check-out does. It lists as modified, a
// revert keeps it so, and a sync of a teammate's newer revision keeps it
// rather than replace it. A file left alone stays unmodified throughout.
TEST_F(FileCommands, AnEditMadeBeforeTheCheckoutStaysAnEdit) {
  ASSERT_TRUE(workspace::write_new_workspace_config(
      ws.root(), workspace::new_workspace_config_text({std::to_string(repo), "game", server->base_url(), "ws-1", "game",
                                                       "alice"})));
  synced("before.txt", "original");
  synced("after.txt", "original");
  synced("alone.txt", "original");
  saved("before.txt", "my edit!");
  ASSERT_EQ(call("checkout_files", R"({"paths":["before.txt","after.txt","alone.txt"]})").text, "null");
  saved("after.txt", "my edit!");
  auto list = rows(call("list_files"));
  EXPECT_EQ(list["before.txt"]["modified"], true);
  EXPECT_EQ(list["after.txt"]["modified"], true);
  EXPECT_EQ(list["alone.txt"]["modified"], false);

  ASSERT_EQ(call("revert_files", R"({"paths":["before.txt","after.txt","alone.txt"]})").text, "null");
  for (const char* path : {"before.txt", "after.txt", "alone.txt"}) server->state().put_file(repo, path, "teammate");
  const Answer synced_now = call("sync_files", "{}");
  ASSERT_TRUE(synced_now.ok) << synced_now.text;
  EXPECT_THAT(json::parse(synced_now.text)["kept"], UnorderedElementsAre("before.txt", "after.txt"));
  EXPECT_EQ(ws.read("before.txt"), "my edit!");
  EXPECT_EQ(ws.read("after.txt"), "my edit!");
  EXPECT_EQ(ws.read("alone.txt"), "teammate");
}

// A revert decides each file's baseline from its own change of the mode,
// never from a look at the disk afterwards: a save made while the revert
// waits for the workspace (another program holds its lock) stays an edit.
TEST_F(FileCommands, ASaveWhileTheRevertWaitsForTheWorkspaceStaysAnEdit) {
  synced("a.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  const std::filesystem::path lock = ws / ".quarvell" / kStateLockFileName;
  testing::StateLockHolder other(ws / ".quarvell", testing::StateLockHolder::Kind::LockFile);
  auto reverting = std::async(std::launch::async, [&] { return call("revert_files", R"({"paths":["a.txt"]})"); });
  // Until the revert holds the lock file open, or has given up waiting.
  (void)testing::wait_on([&] { return testing::descriptors_open_on(lock) >= 2; }, testing::returned(reverting));
  ASSERT_EQ(testing::descriptors_open_on(lock), 2U) << "the revert waits for the workspace";
  ASSERT_EQ(ws.mode("a.txt"), 0444);
  saved("a.txt", "my edit!");
  other.release();
  EXPECT_EQ(reverting.get().text, "null");
  EXPECT_TRUE(files::is_locally_modified(ws.root(), "a.txt", files::load_snapshots(ws.root())));
  EXPECT_EQ(files::paths_at_risk(ws.root(), "ws-1", {"a.txt"}), std::vector<std::string>{"a.txt"});
}

// A file the user holds locked for another workspace's check-out (no
// check-out list of this folder names it) shows here as locked elsewhere:
// a revert here releases that lock only where the user agreed to it by
// name, and otherwise changes nothing, on the server or here.
TEST_F(FileCommands, ARevertReleasesALockHeldForAnotherWorkspaceOnlyWithTheUsersAgreement) {
  synced("far.txt", "x");
  synced("here.txt", "y");
  ASSERT_EQ(call("checkout_files", R"({"paths":["here.txt"]})").text, "null");
  server->state().add_lock({.repository_id = repo, .path = "far.txt", .user_id = alice});
  struct Row {
    const char* name;
    std::string args;
    std::size_t locks_left;
  };
  const Row rows[] = {
      {"no agreement", R"({"paths":["here.txt","far.txt"]})", 2},
      {"agreement to another path", R"({"paths":["here.txt","far.txt"],"releaseElsewhere":["here.txt"]})", 2},
      {"agreement to it", R"({"paths":["here.txt","far.txt"],"releaseElsewhere":["far.txt"]})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = call("revert_files", row.args);
    EXPECT_EQ(server->state().lock_count(repo), row.locks_left);
    if (row.locks_left == 0) {
      EXPECT_EQ(answer.text, "null");
      EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").empty());
      continue;
    }
    EXPECT_THAT(answer.text, HasSubstr(R"("code":"LOCK_ERROR")"));
    EXPECT_THAT(answer.text, HasSubstr("far.txt is checked out by you in another workspace; releasing its lock there "
                                       "needs your agreement"));
    EXPECT_EQ(requests_to("POST", "/api/locks/" + std::to_string(repo) + "/release"), 0);
    EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("here.txt"));
    EXPECT_EQ(ws.mode("here.txt"), 0644);
  }
}

// Two workspaces of one repository in two folders: a file checked out and
// edited in the first is the first's. The second neither takes it over
// (check-out), gives its lock back (release, revert without the user's
// agreement) nor commits it (check-in), and lists it as locked elsewhere;
// so does a third workspace in the first's folder. Once the first reverts
// it, the second checks it out as any free file.
TEST_F(FileCommands, AFileCheckedOutInAnotherWorkspaceIsNotTakenOverThere) {
  TempWorkspace second;
  ASSERT_NO_FATAL_FAILURE(checked_out_here_then_in(second));
  const std::string elsewhere =
      "X.txt is checked out by you in another workspace; check it in or revert it there first";
  struct Refusal {
    const char* command;
    const char* args;
    std::string text;
  };
  const Refusal refusals[] = {
      {"checkout_files", R"({"paths":["X.txt"]})", elsewhere},
      {"release_lock", R"({"path":"X.txt"})", elsewhere},
      {"revert_files", R"({"paths":["X.txt"]})", "releasing its lock there needs your agreement"},
      {"checkin_files", R"({"paths":["X.txt"],"message":"from the second","deletePaths":[]})", elsewhere},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.command);
    const Answer answer = call(refusal.command, refusal.args);
    EXPECT_THAT(answer.text, HasSubstr(R"("code":"LOCK_ERROR")"));
    EXPECT_THAT(answer.text, HasSubstr(refusal.text));
    EXPECT_EQ(server->state().lock_count(repo), 1U);
    EXPECT_EQ(second.mode("X.txt"), 0444);
    EXPECT_FALSE(std::filesystem::exists(second / ".quarvell/checkouts_ws-2.json"));
    EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
  }
  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["X.txt"]["status"], "tracked");
  EXPECT_EQ(listed["X.txt"]["is_locked"], true);
  EXPECT_EQ(listed["X.txt"]["locked_by"], nullptr);

  // Another workspace in the first's folder is another workspace all the
  // same: the account's ledger says the first holds the lock, whatever
  // lists the folder keeps.
  in_workspace(ws.root(), "ws-3");
  EXPECT_THAT(call("checkout_files", R"({"paths":["X.txt"]})").text, HasSubstr(elsewhere));
  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "tracked");

  in_workspace(ws.root(), "ws-1");
  ASSERT_EQ(call("revert_files", R"({"paths":["X.txt"]})").text, "null");
  in_workspace(second.root(), "ws-2");
  EXPECT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  EXPECT_EQ(second.mode("X.txt"), 0644);
  EXPECT_THAT(files::load_checkouts(second.root(), "ws-2"), ElementsAre("X.txt"));
  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
}

// A lock the server took for this workspace whose answer never came back
// (the connection cut, or the client killed before it wrote its list) is
// this workspace's at its next command: never taken for a check-out in
// another workspace, which would refuse the file here for good. The check-in
// takes its locks the same way.
TEST_F(FileCommands, ALockTakenWhoseAnswerWasLostIsThisWorkspacesAtTheNextCommand) {
  struct Row {
    const char* command;
    const char* path;
    const char* args;
  };
  const Row rows_[] = {
      {"checkout_files", "a.txt", R"({"paths":["a.txt"]})"},
      {"checkin_files", "b.txt", R"({"paths":["b.txt"],"message":"edited","deletePaths":[]})"},
  };
  for (const Row& row : rows_) {
    SCOPED_TRACE(row.command);
    synced(row.path, "original");
    if (std::string_view(row.command) == "checkin_files") save(row.path, "edited by the user", 1700000000);
    // The server takes the lock; its answer is cut before the client reads it.
    const std::size_t locks_before = server->state().lock_count(repo);
    server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Truncate,
                       .truncate_after = 0, .times = 1});
    EXPECT_NE(call(row.command, row.args).text, "null");
    ASSERT_EQ(server->state().lock_count(repo), locks_before + 1) << "the server took the lock";

    const Answer again = call(row.command, row.args);
    EXPECT_THAT(again.text, ::testing::Not(HasSubstr("checked out by you in another workspace")));
    if (std::string_view(row.command) == "checkout_files") {
      EXPECT_EQ(again.text, "null");
      EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre(row.path));
      EXPECT_EQ(ws.mode(row.path), 0644);
      EXPECT_EQ(rows(call("list_files"))[row.path]["status"], "locked");
      EXPECT_EQ(call("revert_files", R"({"paths":["a.txt"]})").text, "null");
    } else {
      EXPECT_TRUE(again.ok) << again.text;
      EXPECT_EQ(server->state().content(repo, row.path), "edited by the user");
      EXPECT_EQ(server->state().lock_count(repo), locks_before) << "the commit ended the lock";
    }
  }
}

// A revert whose release the server carried out but whose answer never came
// back leaves no check-out behind once the next command (a sync, the list)
// has run: a list naming a file with no lock would keep every sync from
// fetching it.
TEST_F(FileCommands, AReleaseWhoseAnswerWasLostLeavesNoCheckoutAfterTheNextCommand) {
  synced("a.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  server->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = FaultKind::Truncate,
                     .truncate_after = 0, .times = 1});
  EXPECT_NE(call("revert_files", R"({"paths":["a.txt"]})").text, "null");
  ASSERT_EQ(server->state().lock_count(repo), 0U) << "the server released the lock";

  // A sync as the next command: the file is no longer held back as checked
  // out, and a teammate's newer revision reaches it.
  server->state().put_file(repo, "a.txt", "a teammate's revision");
  const Answer synced_next = call("sync_files", "{}");
  ASSERT_TRUE(synced_next.ok) << synced_next.text;
  EXPECT_EQ(ws.read("a.txt"), "a teammate's revision");
  EXPECT_EQ(rows(call("list_files"))["a.txt"]["status"], "tracked");
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").empty());
  ASSERT_EQ(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("a.txt"));
  EXPECT_EQ(server->state().lock_count(repo), 1U);
}

// A revert that gives back, with the user's agreement, the lock another
// workspace's check-out holds, and whose release fails, leaves that lock
// the other workspace's: the next command here does not make it this one's
// check-out (which would let this workspace commit over the other's edit).
TEST_F(FileCommands, AFailedReleaseOfAnotherWorkspacesLockDoesNotMakeItThisOnes) {
  TempWorkspace second;
  ASSERT_NO_FATAL_FAILURE(checked_out_here_then_in(second));
  server->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = FaultKind::Status,
                     .status = 500, .times = 1});
  known_workspace(ws.root(), "ws-1");
  EXPECT_NE(call("revert_files", R"({"paths":["X.txt"],"releaseElsewhere":["X.txt"]})").text, "null");
  ASSERT_EQ(server->state().lock_count(repo), 1U) << "the release failed";

  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "tracked");
  EXPECT_TRUE(files::load_checkouts(second.root(), "ws-2").empty());
  const Answer checkin = call("checkin_files", R"({"paths":["X.txt"],"message":"from the second","deletePaths":[]})");
  EXPECT_THAT(checkin.text, HasSubstr("checked out by you in another workspace"));
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");

  // The check-out stays the first's.
  in_workspace(ws.root(), "ws-1");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt"));
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"from the first","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited in the first");
}

// A lock given back, with the user's agreement (the Force Unlock question),
// for the check-out of another workspace of the account is no longer that
// workspace's: its list stops naming the file, also when the release's
// answer was cut. Once this workspace checks the file out, the other shows
// it as held elsewhere, and neither gives its lock back nor commits over it.
TEST_F(FileCommands, ALockReleasedForAnotherWorkspaceLeavesThatWorkspacesList) {
  struct Row {
    const char* name;
    std::vector<fake_server::Fault> faults;
  };
  const Row table[] = {
      {"the release answered", {}},
      {"the release's answer cut",
       {{.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = FaultKind::Truncate,
         .truncate_after = 0, .times = 1}}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    TempWorkspace second;
    in_workspace(ws.root(), "ws-1");
    ASSERT_NO_FATAL_FAILURE(checked_out_here_then_in(second));
    known_workspace(ws.root(), "ws-1");
    known_workspace(second.root(), "ws-2");
    for (const fake_server::Fault& fault : row.faults) server->add_fault(fault);
    call("revert_files", R"({"paths":["X.txt"],"releaseElsewhere":["X.txt"]})");
    server->clear_faults();
    ASSERT_EQ(server->state().lock_count(repo), 0U) << "the server released the lock";
    EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").empty());

    ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
    in_workspace(ws.root(), "ws-1");
    auto listed = rows(call("list_files"));
    EXPECT_EQ(listed["X.txt"]["status"], "tracked") << "held by the user elsewhere";
    EXPECT_EQ(listed["X.txt"]["is_locked"], true);
    EXPECT_THAT(call("revert_files", R"({"paths":["X.txt"]})").text, HasSubstr("needs your agreement"));
    EXPECT_THAT(call("checkin_files", R"({"paths":["X.txt"],"message":"over","deletePaths":[]})").text,
                HasSubstr("checked out by you in another workspace"));
    EXPECT_EQ(server->state().lock_count(repo), 1U) << "the second's lock stays";
    EXPECT_EQ(server->state().content(repo, "X.txt"), "original");

    in_workspace(second.root(), "ws-2");
    ASSERT_EQ(call("revert_files", R"({"paths":["X.txt"]})").text, "null");
    handle->write()->known_workspaces.clear();
  }
}

// ws-1 and ws-2, one account, one repository. A lock ws-1 asked to take or
// to give back whose answer it never had, and that ws-2 checked out since,
// is ws-2's: ws-1's next command does not make it its own, so ws-1 neither
// gives it back (revert, release) nor commits over it (check-in), and lists
// it as held elsewhere. The same for the finishing of a check-in of ws-1's
// whose commit answers were all lost: the commit ended ws-1's check-out.
TEST_F(FileCommands, ALockAskedWhoseAnswerWasLostIsNotTakenOverFromAnotherWorkspaceThatTookItSince) {
  using fake_server::Fault;
  const std::string checkout = "/api/files/{repo}/checkout";
  struct Row {
    const char* name;
    std::string path;
    bool checked_out_first;
    std::vector<Fault> faults;
    const char* command;
    std::string committed;  // what the server holds once ws-1 is done
  };
  const Row table[] = {
      {"a check-out whose request was dropped", "dropped.txt", false,
       {{.method = "POST", .path_pattern = checkout, .kind = FaultKind::Drop, .times = 1}}, "checkout_files",
       "original"},
      {"a check-out answered 503", "refused.txt", false,
       {{.method = "POST", .path_pattern = checkout, .status = 503, .times = 1}}, "checkout_files", "original"},
      {"a revert whose release answer was cut", "reverted.txt", true,
       {{.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = FaultKind::Truncate,
         .truncate_after = 0, .times = 1}},
       "revert_files", "original"},
      {"a check-in whose commit answers were cut", "committed.txt", true,
       {{.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Truncate,
         .truncate_after = 5, .times = 3}},
       "checkin_files", "edited in the first"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    TempWorkspace second;
    const std::string paths = R"({"paths":[")" + row.path + R"("]})";
    synced(row.path, "original");
    second.write(row.path, "original");
    second.chmod(row.path, 0444);
    in_workspace(ws.root(), "ws-1");
    if (row.checked_out_first) {
      ASSERT_EQ(call("checkout_files", paths).text, "null");
    }
    if (std::string_view(row.command) == "checkin_files") save(row.path, "edited in the first", 1700000000);
    for (const Fault& fault : row.faults) server->add_fault(fault);
    const std::string args = std::string_view(row.command) == "checkin_files"
                                 ? R"({"paths":[")" + row.path + R"("],"message":"from the first","deletePaths":[]})"
                                 : paths;
    EXPECT_NE(call(row.command, args).text, "null");
    server->clear_faults();
    ASSERT_EQ(server->state().content(repo, row.path), row.committed);

    // ws-2 checks the file out and edits it.
    in_workspace(second.root(), "ws-2");
    ASSERT_EQ(call("checkout_files", paths).text, "null");
    ASSERT_EQ(server->state().lock_count(repo), 1U);
    second.write(row.path, "edited in the second");

    in_workspace(ws.root(), "ws-1");
    auto listed = rows(call("list_files"));
    EXPECT_EQ(listed[row.path]["status"], "tracked") << "held by the user elsewhere";
    EXPECT_EQ(listed[row.path]["is_locked"], true);
    EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(row.path));
    EXPECT_THAT(call("revert_files", paths).text, HasSubstr("needs your agreement"));
    EXPECT_THAT(call("release_lock", R"({"path":")" + row.path + R"("})").text,
                HasSubstr("checked out by you in another workspace"));
    save(row.path, "edited again in the first", 1700000100);
    EXPECT_THAT(call("checkin_files", R"({"paths":[")" + row.path + R"("],"message":"over","deletePaths":[]})").text,
                HasSubstr("checked out by you in another workspace"));
    EXPECT_EQ(server->state().lock_count(repo), 1U) << "ws-2's lock stays";
    EXPECT_EQ(server->state().content(repo, row.path), row.committed);

    // ws-2 checks in as any holder of the lock would.
    in_workspace(second.root(), "ws-2");
    const Answer checkin =
        call("checkin_files", R"({"paths":[")" + row.path + R"("],"message":"from the second","deletePaths":[]})");
    EXPECT_EQ(checkin.text, "null");
    EXPECT_EQ(server->state().content(repo, row.path), "edited in the second");
    EXPECT_EQ(server->state().lock_count(repo), 0U);
  }
}

// A lock of the user's that ws-1 asked for with no answer is ws-1's only
// when the server took it while ws-1's request could still reach it, told
// on the server's own clock, whose difference from this machine's its
// replies show. One the user took on another machine (straight at the
// server, no record here) after that, or whose time cannot be read, is
// held by you elsewhere: listed so, read-only here, never released by a
// revert or committed over without the user's word. With the server's
// clock minutes ahead or behind, ws-1's own lock is still told as its own,
// and one taken minutes after its ask is not, though its stamp falls within
// the ask's time on this machine's clock.
TEST_F(FileCommands, ALockAskedWithNoAnswerIsThisWorkspacesOnlyWhenTakenWhileItsRequestCouldArrive) {
  struct Row {
    const char* name;
    FaultKind fault;              // Drop: the server never took it; Truncate: it did, its answer lost
    std::int64_t server_ahead;    // seconds the server's clock stands ahead of this machine's
    std::optional<std::int64_t> taken_after;  // Drop: the lock taken elsewhere, this long after the ask
    std::string taken_text;       // or, when not empty, with this stamp
    bool adopted;
  };
  const Row table[] = {
      {"dropped, then taken on another machine ten minutes later", FaultKind::Drop, 0, 600, "", false},
      {"dropped, then taken on another machine with a stamp that cannot be read", FaultKind::Drop, 0, std::nullopt,
       "yesterday", false},
      {"dropped, then taken on another machine eight minutes later, the server's clock seven minutes behind",
       FaultKind::Drop, -420, 480, "", false},
      {"dropped, then taken on another machine while the request could still arrive", FaultKind::Drop, 0, 0, "",
       true},
      {"taken by its own request, the server's clock seven minutes ahead", FaultKind::Truncate, 420, std::nullopt, "",
       true},
      {"taken by its own request, the server's clock seven minutes behind", FaultKind::Truncate, -420, std::nullopt,
       "", true},
  };
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "asked" + std::to_string(++serial) + ".txt";
    const std::string paths = R"({"paths":[")" + path + R"("]})";
    synced(path, "original");
    auto& st = server->state();
    st.set_clock_offset(row.server_ahead);
    server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = row.fault,
                       .truncate_after = 0, .times = 1});
    EXPECT_NE(call("checkout_files", paths).text, "null");
    server->clear_faults();
    if (row.fault == FaultKind::Drop) {
      ASSERT_THAT(st.locked_paths(repo), ::testing::Not(::testing::Contains(path)));
      st.add_lock({.repository_id = repo, .path = path, .user_id = alice,
                   .acquired_at = !row.taken_text.empty() ? row.taken_text
                                  : row.taken_after   ? records::format_rfc3339({st.now() + *row.taken_after, 0})
                                                      : std::string()});
    }
    ASSERT_THAT(st.locked_paths(repo), ::testing::Contains(path));

    auto listed = rows(call("list_files"));
    EXPECT_EQ(listed[path]["status"], row.adopted ? "locked" : "tracked");
    EXPECT_EQ(listed[path]["is_locked"], true);
    EXPECT_EQ(files::load_checkouts(ws.root(), "ws-1").contains(path), row.adopted);
    EXPECT_EQ(ws.mode(path), row.adopted ? 0644 : 0444);
    if (row.adopted) {
      EXPECT_EQ(call("revert_files", paths).text, "null");
      EXPECT_THAT(st.locked_paths(repo), ::testing::Not(::testing::Contains(path)));
    } else {
      EXPECT_THAT(call("revert_files", paths).text, HasSubstr("needs your agreement"));
      save(path, "edited here", 1700000000);
      EXPECT_THAT(call("checkin_files", R"({"paths":[")" + path + R"("],"message":"over","deletePaths":[]})").text,
                  HasSubstr("checked out by you in another workspace"));
      EXPECT_THAT(st.locked_paths(repo), ::testing::Contains(path)) << "the other machine's lock stays";
      EXPECT_EQ(st.content(repo, path), "original");
    }
    st.set_clock_offset(0);
  }
}

// A check-out the server carried out but whose answer never came back (or
// the client was killed before its mode change): the next command records
// it as this workspace's, and the file is writable as a check-out leaves
// it, its baseline still telling that it is unedited.
TEST_F(FileCommands, ACheckoutWhoseAnswerWasLostIsWritableAfterTheNextCommand) {
  synced("a.txt", "original");
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Truncate,
                     .truncate_after = 0, .times = 1});
  EXPECT_NE(call("checkout_files", R"({"paths":["a.txt"]})").text, "null");
  ASSERT_EQ(server->state().lock_count(repo), 1U);
  ASSERT_EQ(ws.mode("a.txt"), 0444);

  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["a.txt"]["status"], "locked");
  EXPECT_EQ(listed["a.txt"]["modified"], false);
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("a.txt"));
  EXPECT_EQ(ws.mode("a.txt"), 0644);

  // A check-out killed after its mode change and before its list: the file
  // is writable, unlisted, its request unanswered in the ledger. The next
  // command lists it.
  synced("b.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["b.txt"]})").text, "null");
  ASSERT_TRUE(files::save_checkouts(ws.root(), "ws-1", {}, {"b.txt"}));
  {
    auto ledger = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0));
    ASSERT_TRUE(ledger) << error_message(ledger.error());
    files::LedgerEntry& entry = ledger->entry(std::to_string(repo), "b.txt");
    entry.asked_by = "ws-1";
    entry.ask = files::LockAsk::Take;
    entry.ask_span = entry.taken.back();
    entry.let_go();
    entry.listed.clear();
    ASSERT_TRUE(ledger->save());
  }
  listed = rows(call("list_files"));
  EXPECT_EQ(listed["b.txt"]["status"], "locked");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("a.txt", "b.txt"));
  EXPECT_EQ(ws.mode("b.txt"), 0644);

  // What an older client left of a check-out killed after its list and
  // before its mode change: listed, asked, read-only, and no ledger yet
  // (nor the mark this version leaves in the folders it met).
  // Carried into the ledger, it is this workspace's and made writable.
  synced("c.txt", "original");
  server->state().add_lock({.repository_id = repo, .path = "c.txt", .user_id = alice});
  std::filesystem::remove(ledger_file().file);
  std::filesystem::remove(ws / ".quarvell/ledger_carried_in_ws-1");
  testing::write_text(ws / ".quarvell/checkouts_ws-1.json", R"(["a.txt","b.txt","c.txt"])");
  testing::write_text(ws / ".quarvell/asked_checkouts_ws-1.json", R"(["c.txt"])");
  listed = rows(call("list_files"));
  EXPECT_EQ(listed["c.txt"]["status"], "locked");
  EXPECT_EQ(ws.mode("c.txt"), 0644);
  EXPECT_EQ(call("revert_files", R"({"paths":["a.txt","b.txt","c.txt"]})").text, "null");
  EXPECT_EQ(server->state().lock_count(repo), 0U);
}

// A file list that settles the lists while a check-out or a revert of the
// same workspace waits for its server answer saves nothing from its older
// answer over theirs: after the check-out the file is checked out here,
// after the revert it is not. The command's exchange is held at the server
// until the file list has read the lists and the server has made its answer
// on their locks, or the file list has ended; that answer, when there is
// one, is sent only after the command has saved. The file list runs in this
// process, or in another client process on the same workspace: the hold of
// the lists is across processes.
class FileListBeside : public FileCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(FileListBeside, ACheckoutOrARevertLeavesTheirListsAsTheirAnswersSay) {
  const bool other_process = GetParam();
  synced("a.txt", "original");
  synced("b.txt", "original");
  // An earlier check-out of b.txt lost its answer: every command settles it.
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .status = 503, .times = 1});
  ASSERT_NE(call("checkout_files", R"({"paths":["b.txt"]})").text, "null");
  struct Row {
    const char* name;
    const char* command;
    const char* pattern;
    bool checked_out;
  };
  const Row table[] = {
      {"check-out", "checkout_files", "/api/files/{repo}/checkout", true},
      {"revert", "revert_files", "/api/locks/{repo}/release", false},
  };
  const std::filesystem::path other_answer = home / "other-list.json";
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> saved{false};
    std::atomic<bool> answer_made{false};
    std::atomic<bool> list_asked{false};
    std::future<Answer> list;  // in this process
    std::atomic<pid_t> other{0};  // in another
    fake_server::Fault command_answer{.method = "POST", .path_pattern = row.pattern, .kind = FaultKind::Delay,
                                      .times = 1};
    command_answer.before = [&](const std::string&) {
      server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/status", .kind = FaultKind::Delay,
                         .times = 1, .after = [&](const std::string&) {
                           answer_made = true;
                           (void)testing::eventually([&] { return saved.load(); });
                         }});
      const auto asked = [&] { return answer_made.load(); };
      if (other_process) {
        const pid_t pid = start_file_list_process(other_answer);
        other = pid;
        if (pid > 0) list_asked = testing::wait_on(asked, testing::child_ended(pid));
      } else {
        list = std::async(std::launch::async, [&] { return call("list_files"); });
        list_asked = testing::wait_on(asked, testing::returned(list));
      }
    };
    server->add_fault(command_answer);
    auto command = std::async(std::launch::async, [&] {
      Answer answer = call(row.command, R"({"paths":["a.txt"]})");
      saved = true;
      return answer;
    });
    EXPECT_EQ(command.get().text, "null");
    if (other_process) {
      const pid_t pid = other.load();
      ASSERT_GT(pid, 0) << "the other process did not start";
      int ended = 0;
      ASSERT_EQ(::waitpid(pid, &ended, 0), pid);
      EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "the other process's file list failed";
      EXPECT_TRUE(json::parse(testing::read_text(other_answer), nullptr, false).is_array()) << testing::read_text(other_answer);
    } else {
      ASSERT_TRUE(list.valid()) << "the command's answer was never held";
      EXPECT_TRUE(list.get().ok);
    }
    server->clear_faults();
    EXPECT_EQ(files::load_checkouts(ws.root(), "ws-1").contains("a.txt"), row.checked_out)
        << (list_asked ? "the file list settled the lists while the command held them" : "");
    EXPECT_EQ(server->state().lock_count(repo), row.checked_out ? 1U : 0U);
    EXPECT_EQ(rows(call("list_files"))["a.txt"]["status"], row.checked_out ? "locked" : "tracked");
  }
}

INSTANTIATE_TEST_SUITE_P(FileCommands, FileListBeside, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& process) {
                           return process.param ? "InAnotherProcess" : "InThisProcess";
                         });

// A check-out of a file asked while the commit of its check-in is at the
// server (before the server takes it, or once it has and before its answer
// is sent) waits for the check-in, which holds the account's ledger through
// its commit: the commit ends the lock, then the check-out takes it again.
// The file is checked out (listed, writable), and checked in or reverted
// here as any check-out.
TEST_F(FileCommands, ACheckoutAskedWhileACommitIsAtTheServerWaitsForItAndThenHoldsTheFile) {
  struct Row {
    const char* name;
    bool before_the_server_takes_it;
  };
  const Row table[] = {{"before the server takes the commit", true}, {"before its answer is sent", false}};
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "a" + std::to_string(++serial) + ".txt";
    const std::string paths = R"({"paths":[")" + path + R"("]})";
    synced(path, "original");
    ASSERT_EQ(call("checkout_files", paths).text, "null");
    save(path, "first edit", 1700000000);
    std::future<Answer> again;
    const auto check_out_again = [&](const std::string&) {
      again = std::async(std::launch::async, [&] { return call("checkout_files", paths); });
    };
    fake_server::Fault fault{.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Delay,
                             .times = 1};
    (row.before_the_server_takes_it ? fault.before : fault.after) = check_out_again;
    server->add_fault(fault);
    EXPECT_EQ(call("checkin_files", R"({"paths":[")" + path + R"("],"message":"first","deletePaths":[]})").text,
              "null");
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(again.get().text, "null");
    EXPECT_EQ(server->state().content(repo, path), "first edit");

    EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{path});
    EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    EXPECT_EQ(ws.mode(path), 0644);
    EXPECT_EQ(rows(call("list_files"))[path]["status"], "locked");
    save(path, "second edit", 1700000100);
    EXPECT_EQ(call("checkin_files", R"({"paths":[")" + path + R"("],"message":"second","deletePaths":[]})").text,
              "null");
    EXPECT_EQ(server->state().content(repo, path), "second edit");
    EXPECT_EQ(server->state().lock_count(repo), 0U);
  }
}

// A check-in of two batches whose larger batch the server took with its
// answers lost (the retries then refused): the record of that batch is
// written again for the next command. A file of it checked out here again
// between the first record and that rewrite stays checked out when the
// next command finishes the commit: the rewrite keeps when the commit was
// first recorded.
TEST_F(FileCommands, AFileCheckedOutAgainBeforeItsCommitRecordIsRewrittenStaysCheckedOut) {
  std::vector<std::string> paths;
  for (std::size_t k = 0; k <= commands::kCommitBatchSize; ++k) {
    paths.push_back((k < 10 ? "f0" : "f") + std::to_string(k) + ".txt");
    synced(paths.back(), "original");
  }
  const std::string b = paths.front();
  const std::string small = paths.back();
  json listed = json::array();
  for (const std::string& path : paths) listed.push_back(path);
  ASSERT_EQ(call("checkout_files", json{{"paths", listed}}.dump()).text, "null");
  for (const std::string& path : paths) save(path, "edited " + path, 1700000000);

  // The answer of one entry (some 200 bytes) passes whole, that of fifty
  // (some 2,000) is cut: the larger batch is committed with its answer lost. It waits (with an end) until
  // the smaller batch has come, so each takes this fault.
  std::promise<void> small_came;
  std::shared_future<void> small_in = small_came.get_future().share();
  std::atomic<bool> b_in_larger{false};
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Truncate,
                     .truncate_after = 600, .times = 2, .before = [&](const std::string& body) {
                       if (body.find('"' + small + '"') != std::string::npos) {
                         small_came.set_value();
                         return;
                       }
                       b_in_larger = body.find('"' + b + '"') != std::string::npos;
                       (void)small_in.wait_for(testing::kHangGuard);
                     }});
  // Its retries are refused; before the first, the file is checked out
  // again (that check-out waits for the check-in, which holds the ledger).
  std::future<Answer> again;
  std::atomic<bool> asked{false};
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .status = 503, .times = 2,
                     .before = [&](const std::string&) {
                       if (asked.exchange(true)) return;
                       again = std::async(std::launch::async,
                                          [&] { return call("checkout_files", R"({"paths":[")" + b + R"("]})"); });
                     }});
  json checkin{{"paths", listed}, {"message", "many"}, {"deletePaths", json::array()}};
  EXPECT_THAT(call("checkin_files", checkin.dump()).text,
              HasSubstr("1 of " + std::to_string(paths.size()) + " files were checked in; no answer came back for the other " +
                        std::to_string(paths.size() - 1)));
  ASSERT_TRUE(b_in_larger);
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(again.get().text, "null");
  server->clear_faults();
  ASSERT_EQ(server->state().content(repo, b), "edited " + b);

  EXPECT_EQ(rows(call("list_files"))[b]["status"], "locked");
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains(b));
  EXPECT_EQ(ws.mode(b), 0644);
  EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{b});
  EXPECT_EQ(ws.mode(paths[1]), 0444) << "the rest of the commit is finished";
}

// Two workspaces of one account checking out one file at the same moment:
// the account's ledger is held by one from its look to its saved answer, so
// the other waits for it and then finds the file checked out in the first.
// One holder, one list naming it.
TEST_F(FileCommands, TwoWorkspacesCheckingOutOneFileAtOnceEndWithOneHolder) {
  TempWorkspace second;
  synced("X.txt", "original");
  second.write("X.txt", "original");
  second.chmod("X.txt", 0444);
  // The first check-out is held at the server until the second waits for
  // the ledger (or has ended).
  testing::Gate second_waits;
  files::set_ledger_wait_seam([&] { second_waits.open(); });
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Delay,
                     .times = 1, .before = second_waits.hold()});
  server->clear_requests();
  auto first = std::async(std::launch::async, [&] { return call("checkout_files", R"({"paths":["X.txt"]})"); });
  const std::string checkout = files_api() + "/checkout";
  ASSERT_NO_FATAL_FAILURE(until_at_server("POST", checkout, first));
  in_workspace(second.root(), "ws-2");
  auto later = std::async(std::launch::async, [&] {
    Answer answer = call("checkout_files", R"({"paths":["X.txt"]})");
    second_waits.open();
    return answer;
  });
  EXPECT_EQ(first.get().text, "null");
  EXPECT_THAT(later.get().text, HasSubstr("X.txt is checked out by you in another workspace"));
  files::set_ledger_wait_seam({});

  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt"));
  EXPECT_EQ(ws.mode("X.txt"), 0644);
  EXPECT_TRUE(files::load_checkouts(second.root(), "ws-2").empty());
  EXPECT_EQ(second.mode("X.txt"), 0444);
  EXPECT_THAT(call("revert_files", R"({"paths":["X.txt"]})").text, HasSubstr("needs your agreement"));
  EXPECT_EQ(server->state().lock_count(repo), 1U);
}

// A check-in's lock step judges whose each lock is under the account's
// ledger, not by the check-in's first look at the server: a file another
// workspace of the account checked out between that look and the lock step
// is that workspace's, and the check-in neither renews nor commits over its
// lock.
TEST_F(FileCommands, ACheckInJudgesItsLocksUnderTheLedgerNotByItsFirstLook) {
  TempWorkspace second;
  synced("X.txt", "original");
  second.write("X.txt", "original");
  second.chmod("X.txt", 0444);
  save("X.txt", "edited in the first", 1700000000);
  // The check-in's first look at the server; ws-2 checks X out right after.
  std::string taken;
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/status", .kind = FaultKind::Delay,
                     .times = 1, .after = [&](const std::string&) {
                       taken = call("checkout_files", R"({"paths":["X.txt"],"workspaceId":"ws-2"})").text;
                     }});
  open_tab(second.root(), "ws-2");
  const Answer checkin = call("checkin_files", R"({"paths":["X.txt"],"message":"from the first","deletePaths":[]})");
  EXPECT_EQ(taken, "null");
  EXPECT_THAT(checkin.text, HasSubstr("X.txt is checked out by you in another workspace"));
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
  EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
  EXPECT_THAT(files::load_checkouts(second.root(), "ws-2"), ElementsAre("X.txt"));
  EXPECT_EQ(second.mode("X.txt"), 0644);
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
}

// A road that cannot hold the account's ledger refuses, with a clear error,
// before it sends anything: no check-out, release, revert or check-in goes
// on unrecorded beside another command of the account.
TEST_F(FileCommands, ARoadThatCannotHoldTheLedgerRefusesAndSendsNothing) {
  synced("X.txt", "original");
  synced("Y.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  save("X.txt", "edited", 1700000000);
  auto held = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << error_message(held.error());
  files::set_ledger_wait(std::chrono::milliseconds(0));
  const char* commands_[][2] = {
      {"checkout_files", R"({"paths":["Y.txt"]})"},
      {"revert_files", R"({"paths":["X.txt"]})"},
      {"release_lock", R"({"path":"X.txt"})"},
      {"checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})"},
  };
  server->clear_requests();
  for (const auto& [command, args] : commands_) {
    SCOPED_TRACE(command);
    EXPECT_THAT(call(command, args).text, HasSubstr("another command of this account is changing its locks"));
  }
  files::set_ledger_wait(files::kLedgerWait);
  for (const auto& sent : server->requests())
    EXPECT_THAT(sent.target, ::testing::Not(::testing::AnyOf(HasSubstr("/checkout"), HasSubstr("/release"),
                                                           HasSubstr("/commit"))));
  EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt"));
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
}

// A listing alone never lets a workspace take a lock another workspace
// holds now. ws-1's lock on X ends at the server behind its back (given back
// from another machine); ws-2 then checks X out. ws-1's list named X: it no
// longer does, and ws-1 neither gives ws-2's lock back, nor renews it, nor
// commits over it.
TEST_F(FileCommands, ALockThatEndedBehindAWorkspacesBackIsNotTakenFromTheOneHoldingItNow) {
  TempWorkspace second;
  ASSERT_NO_FATAL_FAILURE(checked_out_here_then_in(second));
  api::ApiClient elsewhere(engine, server->base_url());
  elsewhere.set_token(*handle->read()->token);
  ASSERT_TRUE(api::release_locks(elsewhere, std::to_string(repo), {"X.txt"}));
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  second.write("X.txt", "edited in the second");

  in_workspace(ws.root(), "ws-1");
  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["X.txt"]["status"], "tracked") << "held by the user elsewhere";
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
  EXPECT_THAT(call("revert_files", R"({"paths":["X.txt"]})").text, HasSubstr("needs your agreement"));
  EXPECT_THAT(call("release_lock", R"({"path":"X.txt"})").text, HasSubstr("checked out by you in another workspace"));
  EXPECT_THAT(call("checkin_files", R"({"paths":["X.txt"],"message":"over","deletePaths":[]})").text,
              HasSubstr("checked out by you in another workspace"));
  EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
  in_workspace(second.root(), "ws-2");
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"from the second","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited in the second");
}

// The finishing of an earlier check-in whose commit answers were lost
// finishes a file the user saved again since as committed: its lock is off
// the ledger and the list, its baseline the revision committed (so its next
// check-in is not refused as out of date by the user's own commit), and the
// newer save stays the user's edit, shown modified, its mode as the user
// left it.
TEST_F(FileCommands, FinishingAnEarlierCommitFinishesAFileSavedSinceAsCommitted) {
  ASSERT_NO_FATAL_FAILURE(committed_with_answers_cut("X.txt", "first edit"));
  ASSERT_EQ(server->state().content(repo, "X.txt"), "first edit");
  const std::int32_t committed = server->state().file(repo, "X.txt")->current_revision;
  save("X.txt", "a newer save", 1700000100);

  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["X.txt"]["status"], "tracked");
  EXPECT_EQ(listed["X.txt"]["modified"], true);
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(ws.root()), "X.txt"), committed);
  EXPECT_EQ(ws.mode("X.txt"), 0644);
  EXPECT_EQ(ws.read("X.txt"), "a newer save");
  EXPECT_EQ(server->state().lock_count(repo), 0U);

  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"newer","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "a newer save");
}

// Every command finishes an earlier commit's record first, holding the
// workspace's check-in claim; while another command of the account holds
// the ledger the record is left for a later command, never waited for: the
// file list answers at once, and the next command finishes the record.
TEST_F(FileCommands, AnEarlierCommitIsFinishedWithoutWaitingForTheLedger) {
  ASSERT_NO_FATAL_FAILURE(committed_with_answers_cut("X.txt", "first edit"));
  const std::int32_t committed = server->state().file(repo, "X.txt")->current_revision;

  std::optional<files::LedgerHold> held;
  held.emplace(*files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0)));
  bool waited = false;
  // Were the ledger waited for, the wait ends here instead of a minute later.
  files::set_ledger_wait_seam([&] {
    waited = true;
    held.reset();
  });
  EXPECT_EQ(rows(call("list_files")).count("X.txt"), 1U);
  files::set_ledger_wait_seam({});
  EXPECT_FALSE(waited) << "the file list waited for the ledger";
  held.reset();

  call("list_files");
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(ws.root()), "X.txt"), committed) << "finished later";
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
}

// A check-in's deletions are locked and judged under the lock as the files
// it sends are: a teammate's revision committed after the check-in first
// looked is never deleted by it; and once the check-in holds the lock, the
// teammate can neither check the file out nor commit it.
TEST_F(FileCommands, ACheckInsDeletionsAreLockedAndJudgedUnderTheLock) {
  synced("X.txt", "original");
  synced("D.txt", "to delete");
  save("X.txt", "edited", 1700000000);
  // Between the check-in's first look and its lock step, bob commits D.
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       server->state().put_file(repo, "D.txt", "bob's revision");
                     }});
  const std::string args = R"({"paths":["X.txt"],"message":"tidy","deletePaths":["D.txt"]})";
  EXPECT_THAT(call("checkin_files", args).text, HasSubstr("D.txt is out of date"));
  EXPECT_EQ(server->state().content(repo, "D.txt"), "bob's revision");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
  server->clear_faults();

  // Given back and synced again, the deletion goes; while the check-in
  // holds D's lock, bob's check-out of D is refused.
  ASSERT_EQ(call("revert_files", R"({"paths":["D.txt"]})").text, "null");
  ASSERT_TRUE(call("sync_files", "{}").ok);
  ASSERT_EQ(ws.read("D.txt"), "bob's revision");
  api::ApiClient bobs(engine, server->base_url());
  bobs.set_token(server->state().mint_token(bob, server->state().now() + 3600));
  std::optional<api::LockCounts> bob_tried;
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       auto counts = api::acquire_locks(bobs, std::to_string(repo), {"D.txt"});
                       if (counts) bob_tried = *counts;
                     }});
  EXPECT_EQ(call("checkin_files", args).text, "null");
  ASSERT_TRUE(bob_tried.has_value());
  EXPECT_EQ(bob_tried->acquired, 0U);
  EXPECT_EQ(server->state().file(repo, "D.txt")->is_deleted, true);
  EXPECT_FALSE(std::filesystem::exists(ws / "D.txt"));
}

// A lock the ledger gives this workspace ends at the server behind its back
// (an administrator, expiry), and the user takes it again on another machine
// ten minutes later, far outside any request of this workspace's that could
// have taken it. It is the user's lock elsewhere: neither a revert, nor a
// lock release, nor a check-in here gives it back or commits over it.
TEST_F(FileCommands, ALockHeldHereThatEndedAndWasTakenOnAnotherMachineIsNotGivenBackOrCommittedOverHere) {
  struct Row {
    const char* name;
    std::string (*args)(const std::string& path);
    const char* command;
    const char* refusal;
  };
  const Row table[] = {
      {"a revert", [](const std::string& p) { return R"({"paths":[")" + p + R"("]})"; }, "revert_files",
       "needs your agreement"},
      {"a lock release", [](const std::string& p) { return R"({"path":")" + p + R"("})"; }, "release_lock",
       "checked out by you in another workspace"},
      {"a check-in", [](const std::string& p) { return R"({"paths":[")" + p + R"("],"message":"over","deletePaths":[]})"; },
       "checkin_files", "checked out by you in another workspace"},
  };
  auto& st = server->state();
  api::ApiClient elsewhere(engine, server->base_url());
  elsewhere.set_token(*handle->read()->token);
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string(row.command) + ".txt";
    synced(path, "original");
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    save(path, "edited here", 1700000000);
    ASSERT_TRUE(api::release_locks(elsewhere, std::to_string(repo), {path}));
    st.add_lock({.repository_id = repo, .path = path, .user_id = alice,
                 .acquired_at = records::format_rfc3339({st.now() + 600, 0})});

    EXPECT_THAT(call(row.command, row.args(path)).text, HasSubstr(row.refusal));
    EXPECT_THAT(st.locked_paths(repo), ::testing::Contains(path)) << "the other machine's lock stays";
    EXPECT_EQ(st.content(repo, path), "original");
  }
}

// The server's word checks the ledger's, and never takes away a lock this
// workspace holds: not after more renewals than the ledger keeps spans for
// (the span that took the lock now held is the one kept), and not after
// the clocks' difference changes (the same lock, confirmed once, is known
// by its own time).
TEST_F(FileCommands, AWorkspacesOwnLockStaysItsThroughManyRenewalsAndAClockSetAnew) {
  auto& st = server->state();
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t now = files::lock_ask_clock();
  const auto span_at = [&](std::int64_t seconds_ago) {
    return files::ClockSpan{now - seconds_ago * kSecond, now - (seconds_ago - 120) * kSecond};
  };
  // X: checked out an hour ago, lapsed at the server, taken again ten
  // minutes ago by this workspace; then renewed five times.
  synced("X.txt", "original");
  st.add_lock({.repository_id = repo, .path = "X.txt", .user_id = alice,
               .acquired_at = records::format_rfc3339({st.now() - 540, 0})});
  {
    auto ledger = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0));
    ASSERT_TRUE(ledger) << error_message(ledger.error());
    files::LedgerEntry& entry = ledger->entry(std::to_string(repo), "X.txt");
    entry.held_by("ws-1", span_at(3600));
    entry.held_by("ws-1", span_at(600));
    ASSERT_TRUE(ledger->save());
  }
  for (int renewal = 0; renewal < 5; ++renewal)
    ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null") << renewal;
  // Y: checked out now and renewed; then the server's clock is set ten
  // minutes ahead.
  synced("Y.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["Y.txt"]})").text, "null");
  ASSERT_EQ(call("checkout_files", R"({"paths":["Y.txt"]})").text, "null");
  st.set_clock_offset(600);
  for (const char* path : {"X.txt", "Y.txt"}) save(path, std::string("edited ") + path, 1700000000);
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt","Y.txt"],"message":"mine","deletePaths":[]})").text, "null");
  st.set_clock_offset(0);
  EXPECT_EQ(st.content(repo, "X.txt"), "edited X.txt");
  EXPECT_EQ(st.content(repo, "Y.txt"), "edited Y.txt");
}

// A lock this workspace took again after its first lock ended at the
// server stays its own after a later request about it loses its answer:
// the lock's time is that of the request that took it now, which the
// ledger keeps beside the first.
TEST_F(FileCommands, ALockTakenAgainStaysThisWorkspacesAfterALaterAnswerIsLost) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  {
    // Taken an hour ago, as far as the ledger tells.
    auto ledger = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0));
    ASSERT_TRUE(ledger) << error_message(ledger.error());
    const std::int64_t hour_ago = files::lock_ask_clock() - std::int64_t{3600} * 1'000'000'000;
    ledger->entry(std::to_string(repo), "X.txt").taken = {{hour_ago, hour_ago + files::lock_ask_reach().count()}};
    ASSERT_TRUE(ledger->save());
  }
  // The lock ends at the server (given back from another machine); this
  // workspace takes it again.
  api::ApiClient elsewhere(engine, server->base_url());
  elsewhere.set_token(*handle->read()->token);
  ASSERT_TRUE(api::release_locks(elsewhere, std::to_string(repo), {"X.txt"}));
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  // A check-in's lock step loses its answer (the server renews the lock).
  save("X.txt", "edited", 1700000000);
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Truncate,
                     .truncate_after = 0, .times = 1});
  EXPECT_NE(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");
  server->clear_faults();

  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited");
}

// A check-out an older client made (its list names the file; the account's
// ledger does not exist yet) is carried into the ledger as the workspace's
// own: a lock step that then fails, even with a plain 502, does not make it
// held elsewhere, and the file is checked in once the server answers.
TEST_F(FileCommands, ACheckoutOfAnOlderClientSurvivesAFailedRequest) {
  synced("X.txt", "original");
  server->state().add_lock({.repository_id = repo, .path = "X.txt", .user_id = alice,
                            .acquired_at = records::format_rfc3339({server->state().now() - 86400, 0})});
  testing::write_text(ws / ".quarvell/checkouts_ws-1.json", R"(["X.txt"])");
  save("X.txt", "edited before the upgrade", 1700000000);
  ASSERT_FALSE(std::filesystem::exists(ledger_file().file));
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .status = 502, .times = 1});
  EXPECT_NE(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");

  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited before the upgrade");
}

// A Force Sync in one workspace gives back only the locks this workspace
// holds: a file checked out in another workspace of the account keeps its
// lock and stays on that workspace's list (its Sync and check-in go on as
// before), and the copy here is fetched without a question about a lock
// that is not this workspace's.
TEST_F(FileCommands, AForceSyncLeavesALockHeldForAnotherWorkspaceHeldThere) {
  TempWorkspace second;
  ASSERT_NO_FATAL_FAILURE(checked_out_here_then_in(second));
  // The copy there is as synced: its baseline says so.
  ContentHash hash;
  hash.update("original");
  files::WrittenBaseline written{"X.txt", 1, {}, hash.hex()};
  ASSERT_EQ(::stat((second / "X.txt").c_str(), &written.status), 0);
  ASSERT_TRUE(files::record_written_files(second.root(), {written}));
  server->state().put_file(repo, "mine.txt", "mine");
  second.write("mine.txt", "mine");
  ASSERT_EQ(call("checkout_files", R"({"paths":["mine.txt"]})").text, "null");

  const Answer unasked = call("sync_files", R"({"paths":["X.txt","mine.txt"],"force":true})");
  EXPECT_THAT(unasked.text, HasSubstr("mine.txt"));
  EXPECT_THAT(unasked.text, ::testing::Not(HasSubstr("X.txt"))) << unasked.text;
  const std::string stamp = stamp_token(stamp_of(second / "mine.txt"));
  const Answer synced_ = call("sync_files", R"({"paths":["X.txt","mine.txt"],"force":true,"overwrite":["mine.txt"],)"
                                            R"("overwriteStamps":[{"path":"mine.txt","stamp":")" + stamp + R"("}]})");
  ASSERT_TRUE(synced_.ok) << synced_.text;
  EXPECT_EQ(second.read("X.txt"), "original");
  EXPECT_EQ(server->state().locked_paths(repo), std::vector<std::string>{"X.txt"});
  EXPECT_TRUE(files::load_checkouts(second.root(), "ws-2").empty());

  in_workspace(ws.root(), "ws-1");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt"));
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"from the first","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited in the first");
}

// The file list, the quick list from disk and the server's file states
// tell a copy's state by one look: an edit reverted stays an edit in all
// three, a file left alone is unmodified in all three, and a new file is
// an edit with no revision.
TEST_F(FileCommands, EveryListTellsACopysStateAlike) {
  synced("edited.txt", "original");
  synced("alone.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["edited.txt","alone.txt"]})").text, "null");
  save("edited.txt", "edited here", 1700000000);
  ASSERT_EQ(call("revert_files", R"({"paths":["edited.txt","alone.txt"]})").text, "null");
  ws.write("new.txt", "new");
  auto full = rows(call("list_files"));
  auto quick = rows(call("list_local_files"));
  auto states = rows(call("get_file_status", R"({"paths":["edited.txt","alone.txt","new.txt"]})"));
  struct Expected {
    const char* path;
    bool modified;
    const char* quick_status;
    const char* quick_sync_status;
  };
  const Expected expected[] = {
      {"edited.txt", true, "tracked", "modified"},
      {"alone.txt", false, "tracked", "synced"},
      {"new.txt", true, "local", "pending"},
  };
  for (const Expected& file : expected) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(full[file.path]["modified"], file.modified);
    EXPECT_EQ(quick[file.path]["modified"], file.modified);
    EXPECT_EQ(states[file.path]["modified"], file.modified);
    EXPECT_EQ(quick[file.path]["status"], std::string(file.quick_status));
    EXPECT_EQ(quick[file.path]["sync_status"], std::string(file.quick_sync_status));
    EXPECT_EQ(quick[file.path]["version"], full[file.path]["version"]);
    EXPECT_EQ(states[file.path]["version"], full[file.path]["version"]);
  }
}

TEST_F(FileCommands, UnsafePathsAreLoggedAndTheOthersTreated) {
  synced("a.txt", "x");
  LogCapture log;
  EXPECT_EQ(call("checkout_files", R"({"paths":["../outside.txt","a.txt"]})").text, "null");
  EXPECT_EQ(ws.mode("a.txt"), 0644);
  EXPECT_TRUE(log.has("warning checkout chmod: rejecting unsafe path '../outside.txt': "));
  EXPECT_EQ(call("revert_files", R"({"paths":["/etc/passwd","a.txt"]})").text, "null");
  EXPECT_EQ(ws.mode("a.txt"), 0444);
  EXPECT_TRUE(log.has("warning revert chmod: rejecting unsafe path '/etc/passwd': "));
}

TEST_F(FileCommands, FoldersNamedAsPathsKeepTheirPermissions) {
  synced("Content/a.txt", "x");
  const mode_t root_mode = ws.mode(".");
  const mode_t state_mode = ws.mode(".quarvell");
  const mode_t content_mode = ws.mode("Content");
  for (const char* command : {"revert_files", "checkout_files"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, R"({"paths":[".","Content",".quarvell","./","Content/a.txt"]})").text, "null");
    EXPECT_EQ(ws.mode("."), root_mode);
    EXPECT_EQ(ws.mode(".quarvell"), state_mode);
    EXPECT_EQ(ws.mode("Content"), content_mode);
  }
  EXPECT_EQ(ws.mode("Content/a.txt"), 0644) << "the file itself is still treated";
  // The workspace's own files can still be written.
  ws.write("new.txt", "n");
  EXPECT_EQ(call("revert_files", R"({"paths":["new.txt"]})").text, "null");
  EXPECT_EQ(ws.mode("new.txt"), 0444);
}

TEST_F(FileCommands, FileStatusRepliesTheServersStateAndFillsTheCache) {
  synced("a.txt", "x");
  server->state().add_lock({.repository_id = repo, .path = "a.txt", .user_id = bob});
  const Answer answer = call("get_file_status", R"({"paths":["a.txt","new.txt"]})");
  ASSERT_TRUE(answer.ok) << answer.text;
  const json rows = json::parse(answer.text);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["path"], "a.txt");
  EXPECT_EQ(rows[0]["status"], "locked");
  EXPECT_EQ(rows[0]["sync_status"], "");
  EXPECT_EQ(rows[0]["is_locked"], true);
  EXPECT_EQ(rows[0]["locked_by"], "bob");
  EXPECT_EQ(rows[0]["file_size"], nullptr);
  EXPECT_EQ(rows[0]["last_modified"], nullptr);
  EXPECT_EQ(rows[1]["status"], "untracked");
  EXPECT_EQ(rows[1]["version"], 0);
  auto s = handle->read();
  ASSERT_EQ(s->file_status_cache.size(), 2U);
  EXPECT_EQ(s->file_status_cache.at("a.txt").locked_by, "bob");
}

// ---------------------------------------------------------------------------
// What the server's lock list says against what the ledger recorded.

// The user's lock on `path` ends at the server behind this workspace's back
// (given back from another machine, as an administrator's force release or
// its expiry would end it).
void end_lock_at_server(FakeServer& server, const std::shared_ptr<api::HttpEngine>& engine, const std::string& token,
                        std::int64_t repo, const std::string& path) {
  api::ApiClient elsewhere(engine, server.base_url());
  elsewhere.set_token(token);
  ASSERT_TRUE(api::release_locks(elsewhere, std::to_string(repo), {path}));
}

// A check-in's lock of a file it deletes ends at the server while its other
// files are sent, and a teammate commits the file meanwhile: the server
// needs no lock for a deletion, so the commit must not go on the ledger's
// word. It is refused, and the teammate's revision stays.
TEST_F(FileCommands, ADeletionWhoseLockEndedAtTheServerDuringTheUploadIsNotCommitted) {
  synced("X.txt", "original");
  synced("D.txt", "to delete");
  save("X.txt", "edited", 1700000000);
  const std::string token = *handle->read()->token;
  bool ended = false;
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/chunks/exists", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       end_lock_at_server(*server, engine, token, repo, "D.txt");
                       server->state().put_file(repo, "D.txt", "bob's revision", "bob");
                       ended = true;
                     }});
  const Answer checkin = call("checkin_files", R"({"paths":["X.txt"],"message":"tidy","deletePaths":["D.txt"]})");
  ASSERT_TRUE(ended) << "the upload never asked about its chunks";
  EXPECT_THAT(checkin.text, HasSubstr("D.txt is no longer checked out in this workspace"));
  EXPECT_EQ(server->state().file(repo, "D.txt")->is_deleted, false);
  EXPECT_EQ(server->state().content(repo, "D.txt"), "bob's revision");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "original");
  EXPECT_EQ(ws.read("D.txt"), "to delete");
}

// A check-in of a file the user holds checked out: its lock ends at the
// server after the check-in's first look (an administrator's force release)
// and bob commits the file before the lock step takes it anew. Every file
// the lock step locks is judged under that lock: bob's revision is out of
// date here, never replaced unseen.
TEST_F(FileCommands, AFileWhoseLockEndedBeforeTheLockStepIsJudgedUnderTheLockTakenAnew) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  save("X.txt", "alice's edit", 1700000000);
  const std::string token = *handle->read()->token;
  bool ended = false;
  // The check-in's first look at the locks checks its paths; its second is
  // the lock step's, which settles the ledger before it locks.
  server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status", .kind = FaultKind::Delay,
                     .times = 1, .skip = 1, .before = [&](const std::string&) {
                       end_lock_at_server(*server, engine, token, repo, "X.txt");
                       server->state().put_file(repo, "X.txt", "bob's revision", "bob");
                       ended = true;
                     }});
  const Answer checkin = call("checkin_files", R"({"paths":["X.txt"],"message":"mine","deletePaths":[]})");
  ASSERT_TRUE(ended) << "the lock step never looked at the locks";
  EXPECT_THAT(checkin.text, HasSubstr("X.txt is out of date"));
  EXPECT_EQ(server->state().content(repo, "X.txt"), "bob's revision");
  EXPECT_EQ(ws.read("X.txt"), "alice's edit");
}

// A lock this workspace's check-out was answered stays this workspace's
// whatever the clocks do afterwards: this machine's clock set back or on by
// a time service, or the server's set anew. The same after a check-in's
// lock step (a renewal) lost its answer. It is known by the server's id,
// and when the look that follows the answer failed (its id not read), the
// user's lock of the path the next look lists is the one answered.
TEST_F(FileCommands, AnAnsweredCheckoutStaysThisWorkspacesWhateverTheClocksDo) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Row {
    const char* name;
    std::int64_t server_step;  // seconds the server's clock moves
    std::int64_t local_step;   // seconds this machine's clock moves
    bool renewal_cut;
    bool id_not_read = false;  // the look at the server's locks after the answer fails
  };
  const Row table[] = {
      {"this machine's clock set back a minute", 0, -60, false},
      {"this machine's clock set on 200 s", 0, 200, false},
      {"the server's clock set on a minute", 60, 0, false},
      {"a renewal's answer cut, then this machine's clock set back a minute", 0, -60, true},
      {"its id not read, then this machine's clock set back a minute", 0, -60, false, true},
      {"its id not read, then the server's clock set on 200 s", 200, 0, false, true},
  };
  auto& st = server->state();
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "clock" + std::to_string(++serial) + ".txt";
    const std::string checkin = R"({"paths":[")" + path + R"("],"message":"mine","deletePaths":[]})";
    synced(path, "original");
    if (row.id_not_read)
      server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Delay,
                         .times = 1, .before = [this](const std::string&) {
                           server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status",
                                              .status = 500, .times = 1});
                         }});
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    server->clear_faults();
    save(path, "edited " + path, 1700000000);
    if (row.renewal_cut) {
      server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Truncate,
                         .truncate_after = 0, .times = 1});
      EXPECT_NE(call("checkin_files", checkin).text, "null");
      server->clear_faults();
    }
    st.set_clock_offset(row.server_step);
    files::set_lock_ask_clock_step(row.local_step * kSecond);
    EXPECT_EQ(rows(call("list_files"))[path]["status"], "locked");
    EXPECT_EQ(call("checkin_files", checkin).text, "null");
    files::set_lock_ask_clock_step(0);
    st.set_clock_offset(0);
    EXPECT_EQ(st.content(repo, path), "edited " + path);
    EXPECT_EQ(st.lock_count(repo), 0U);
  }
}

// A check-out whose client went (killed, its request cut) while the server
// was still to take the lock: a command that settles before the lock is
// taken keeps the ask, and once the request takes the lock, it is the
// asking workspace's.
TEST_F(FileCommands, ACheckoutRequestStillOnItsWayStaysAskedUntilItTakesTheLock) {
  synced("C.txt", "original");
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Drop,
                     .times = 1});
  EXPECT_NE(call("checkout_files", R"({"paths":["C.txt"]})").text, "null");
  server->clear_faults();
  ASSERT_EQ(server->state().lock_count(repo), 0U);
  EXPECT_EQ(rows(call("list_files"))["C.txt"]["status"], "tracked");
  // The request reaches the server now, and takes the lock.
  server->state().add_lock({.repository_id = repo, .path = "C.txt", .user_id = alice});

  EXPECT_EQ(rows(call("list_files"))["C.txt"]["status"], "locked");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("C.txt"));
  EXPECT_EQ(ws.mode("C.txt"), 0644);
  EXPECT_EQ(call("revert_files", R"({"paths":["C.txt"]})").text, "null");
  EXPECT_EQ(server->state().lock_count(repo), 0U);
}

// The same request still on its way, settled while the server's lock list
// tells no time (no readable Date) and this machine's clock has been set on
// past the request's reach: nothing tells that it can no longer arrive, so
// it stays asked, and the lock it takes then is the asking workspace's.
TEST_F(FileCommands, ACheckoutRequestStillOnItsWayStaysAskedWhileTheServersTimeCannotBeRead) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  synced("C.txt", "original");
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Drop,
                     .times = 1});
  EXPECT_NE(call("checkout_files", R"({"paths":["C.txt"]})").text, "null");
  server->clear_faults();
  server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status", .status = 200,
                     .body = json{{"success", true}, {"data", json::array()}}.dump(), .headers = {{"Date", "soon"}},
                     .body_as_given = true});
  files::set_lock_ask_clock_step(200 * kSecond);
  const Answer listed = call("list_files");
  files::set_lock_ask_clock_step(0);
  server->clear_faults();
  EXPECT_EQ(rows(listed)["C.txt"]["status"], "tracked");
  EXPECT_EQ(testing::ledger_asks(ledger_file(), std::to_string(repo)), files::PathSet{"C.txt"});
  // The request reaches the server now, and takes the lock.
  server->state().add_lock({.repository_id = repo, .path = "C.txt", .user_id = alice});

  EXPECT_EQ(rows(call("list_files"))["C.txt"]["status"], "locked");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("C.txt"));
}

// A renewal (a check-in's lock step) whose answer is cut while the server's
// lock list tells no time (no readable Date): the lock stays the
// workspace's, as an answered lock whose time cannot be told does.
TEST_F(FileCommands, ARenewalWhoseAnswerWasLostKeepsTheLockWhenTheServersTimeCannotBeRead) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  api::ApiClient own(engine, server->base_url());
  own.set_token(*handle->read()->token);
  auto listed = api::get_server_locks(own, std::to_string(repo));
  ASSERT_TRUE(listed) << error_message(listed.error());
  json data = json::array();
  for (const records::ServerLockInfo& lock : listed->locks)
    data.push_back({{"id", lock.id}, {"file_id", lock.file_id}, {"file_path", lock.file_path},
                    {"user_id", lock.user_id}, {"username", lock.username}, {"acquired_at", lock.acquired_at},
                    {"expires_at", lock.expires_at}});
  server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status", .status = 200,
                     .body = json{{"success", true}, {"data", data}}.dump(), .headers = {{"Date", "soon"}},
                     .body_as_given = true});
  save("X.txt", "edited", 1700000000);
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Truncate,
                     .truncate_after = 0, .times = 1});
  EXPECT_NE(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");

  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
  server->clear_faults();
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");
  EXPECT_EQ(server->state().content(repo, "X.txt"), "edited");
}

// The account's ledger replaced by a FIFO: a file that is there but cannot be read.
void fifo_in_place(const std::filesystem::path& ledger) {
  std::filesystem::remove(ledger);
  ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0);
}

// Once the ledger that knew a workspace's check-outs is lost (deleted,
// damaged, grown past its bound, something else in its place), the
// workspace's list vouches for nothing: a lock the user took again on
// another machine since is held elsewhere, neither committed over nor given
// back here.
TEST_F(FileCommands, AListMetAgainAfterItsLedgerWasLostVouchesForNothing) {
  struct Row {
    const char* name;
    void (*lose)(const std::filesystem::path& ledger);
  };
  const Row table[] = {
      {"deleted", [](const std::filesystem::path& ledger) { std::filesystem::remove(ledger); }},
      {"cut short", [](const std::filesystem::path& ledger) { testing::write_text(ledger, R"({"imported":["ws-)"); }},
      {"grown past its bound",
       [](const std::filesystem::path& ledger) {
         std::filesystem::resize_file(ledger, files::kMaxLedgerBytes + 1);
       }},
      {"a FIFO in its place", fifo_in_place},
  };
  auto& st = server->state();
  const std::string token = *handle->read()->token;
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "lost" + std::to_string(++serial) + ".txt";
    synced(path, "original");
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    save(path, "edited here", 1700000000);
    // The user's other machine gives the lock back and takes it again.
    ASSERT_NO_FATAL_FAILURE(end_lock_at_server(*server, engine, token, repo, path));
    st.add_lock({.repository_id = repo, .path = path, .user_id = alice});
    ASSERT_NO_FATAL_FAILURE(row.lose(ledger_file().file));

    EXPECT_THAT(call("checkin_files", R"({"paths":[")" + path + R"("],"message":"over","deletePaths":[]})").text,
                HasSubstr("checked out by you in another workspace"));
    EXPECT_THAT(call("revert_files", R"({"paths":[")" + path + R"("]})").text, HasSubstr("needs your agreement"));
    EXPECT_EQ(rows(call("list_files"))[path]["status"], "tracked");
    EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path)) << "the list vouched for nothing";
    EXPECT_THAT(st.locked_paths(repo), ::testing::Contains(path)) << "the other machine's lock stays";
    EXPECT_EQ(st.content(repo, path), "original");
  }
}

// With the ledger intact, a lock this workspace held that the user took
// again on another machine is shown held elsewhere at once by the file
// list, not as checked out here until a lock command settles it.
TEST_F(FileCommands, TheFileListShowsALockTakenAgainElsewhereAsHeldElsewhere) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  ASSERT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
  ASSERT_NO_FATAL_FAILURE(end_lock_at_server(*server, engine, *handle->read()->token, repo, "X.txt"));
  server->state().add_lock({.repository_id = repo, .path = "X.txt", .user_id = alice});

  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["X.txt"]["status"], "tracked");
  EXPECT_EQ(listed["X.txt"]["is_locked"], true);
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
}

// The id of the user's lock on `path` at the server (empty: none).
std::string lock_id_on(FakeServer& server, std::int64_t repo, const std::string& path) {
  return server.state().lock_on(repo, path).first;
}

// The user's other machine (her own token, no ledger here) checks `path`
// out `later` seconds from now on the server's clock; the id of its lock.
std::string taken_on_another_machine(FakeServer& server, const std::shared_ptr<api::HttpEngine>& engine,
                                     const std::string& token, std::int64_t repo, const std::string& path,
                                     std::int64_t later) {
  api::ApiClient elsewhere(engine, server.base_url());
  elsewhere.set_token(token);
  server.state().set_clock_offset(later);
  const auto taken = api::acquire_locks(elsewhere, std::to_string(repo), {path});
  server.state().set_clock_offset(0);
  EXPECT_TRUE(taken && taken->acquired == 1U) << path;
  return lock_id_on(server, repo, path);
}

// A check-out whose answer came, but whose look at the server's locks right
// after it failed each time it was tried (a renewal of a lock held here,
// likewise): which lock it took was never read. The lock then ends (an
// administrator's force release) and the user's other machine checks the
// file out ten minutes later. That lock is not this workspace's: its
// check-in does not commit over it, and neither its revert, nor a lock
// release, nor a Force Sync gives it back; as after a check-out whose look
// was read.
TEST_F(FileCommands, ALockWhoseIdWasNeverReadIsNotTheOneTheUsersOtherMachineTookSince) {
  struct Take {
    const char* name;
    bool renewal;     // the file was checked out here before
    bool look_fails;  // every look after the answer fails
  };
  const Take takes[] = {
      {"a check-out, every look after its answer failed", false, true},
      {"a renewal, every look after its answer failed", true, true},
      {"a check-out whose look after the answer was read", false, false},
  };
  struct Road {
    const char* name;
    std::function<Answer(const std::string& path)> run;
    const char* refusal;  // none: no refusal is asked for
  };
  const Road roads[] = {
      {"a check-in",
       [this](const std::string& p) {
         return call("checkin_files", R"({"paths":[")" + p + R"("],"message":"over","deletePaths":[]})");
       },
       "checked out by you in another workspace"},
      {"a revert", [this](const std::string& p) { return call("revert_files", R"({"paths":[")" + p + R"("]})"); },
       "needs your agreement"},
      {"a lock release", [this](const std::string& p) { return call("release_lock", R"({"path":")" + p + R"("})"); },
       "checked out by you in another workspace"},
      {"a Force Sync",
       [this](const std::string& p) {
         const Answer asked = call("sync_paths_at_risk", R"({"paths":[")" + p + R"("]})");
         EXPECT_TRUE(asked.ok) << asked.text;
         const json question = json::parse(asked.text);
         return call("sync_files", json{{"paths", {p}},
                                        {"force", true},
                                        {"overwrite", question["paths"]},
                                        {"overwriteStamps", question["stamps"]}}
                                       .dump());
       },
       nullptr},
  };
  auto& st = server->state();
  const std::string token = *handle->read()->token;
  int serial = 0;
  for (const Take& take : takes) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(take.name) + ", then " + road.name);
      const std::string path = "unread" + std::to_string(++serial) + ".txt";
      const std::string paths = R"({"paths":[")" + path + R"("]})";
      synced(path, "original");
      if (take.renewal) {
        ASSERT_EQ(call("checkout_files", paths).text, "null");
      }
      if (take.look_fails)
        server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Delay,
                           .times = 1, .after = [this](const std::string&) {
                             server->add_fault({.method = "GET", .path_pattern = "/api/locks/{repo}/status",
                                                .status = 503, .times = files::kLooksAfterAnswer});
                           }});
      call("checkout_files", paths);
      server->clear_faults();
      ASSERT_FALSE(lock_id_on(*server, repo, path).empty()) << "the server took the lock";
      ASSERT_TRUE(st.force_release(repo, path));
      const std::string theirs = taken_on_another_machine(*server, engine, token, repo, path, 600);
      save(path, "edited here", 1700000000);

      const Answer answer = road.run(path);
      if (road.refusal != nullptr) {
        EXPECT_THAT(answer.text, HasSubstr(road.refusal));
      }
      EXPECT_EQ(lock_id_on(*server, repo, path), theirs) << "the other machine's lock stays";
      EXPECT_EQ(st.content(repo, path), "original");
      EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    }
  }
}

// The server answers a check-out "acquired" whenever the user already holds
// the path, whoever's lock that is. A lock request held at the double while
// the user's other machine comes to hold the file (after an administrator's
// force release of this workspace's lock, or while the file was free) is
// answered so, and the look right after lists the other machine's lock. A
// renewal knows its own lock by the id it recorded; a new lock is the
// request's only when the server took it within the request's reach, and
// stays unconfirmed when its time cannot be read. Either way the command is
// refused, the other machine's lock is not recorded here, the file is not
// listed or made writable, and neither the next check-in nor a revert
// commits over that lock or gives it back.
TEST_F(FileCommands, ALockAnsweredAsTakenIsNotTheOneTheUsersOtherMachineTookMeanwhile) {
  struct Row {
    const char* name;
    bool renewal;  // checked out here first: the lock's id is recorded
    bool checkin;  // the request is a check-in's lock step (else a check-out)
    std::optional<std::int64_t> taken_after;  // the other machine's lock, seconds on; none: an unreadable time
    const char* refusal;
  };
  const Row table[] = {
      {"a check-in's renewal, the lock force-released and taken again elsewhere", true, true, 0,
       "checked out by you in another workspace"},
      {"a second check-out's renewal, the lock force-released and taken again elsewhere", true, false, 0,
       "checked out by you in another workspace"},
      {"a check-out of a free file, taken elsewhere past the request's reach", false, false, 600,
       "checked out by you in another workspace"},
      {"a check-in's take of a free file, taken elsewhere at a time the server does not tell", false, true,
       std::nullopt, "could not be told"},
  };
  auto& st = server->state();
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "meanwhile" + std::to_string(++serial) + ".txt";
    const std::string paths = R"({"paths":[")" + path + R"("]})";
    const std::string checkin = R"({"paths":[")" + path + R"("],"message":"over","deletePaths":[]})";
    synced(path, "original");
    if (row.renewal) {
      ASSERT_EQ(call("checkout_files", paths).text, "null");
    }
    if (row.checkin) save(path, "edited here", 1700000000);
    const int mode = ws.mode(path);
    std::string theirs;
    server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = FaultKind::Delay,
                       .times = 1, .before = [&](const std::string&) {
                         st.force_release(repo, path);
                         theirs = st.add_lock(
                             {.repository_id = repo, .path = path, .user_id = alice,
                              .acquired_at = row.taken_after
                                                 ? records::format_rfc3339({st.now() + *row.taken_after, 0})
                                                 : std::string("soon")});
                       }});
    const Answer answer = call(row.checkin ? "checkin_files" : "checkout_files", row.checkin ? checkin : paths);
    server->clear_faults();

    ASSERT_FALSE(theirs.empty()) << "the request was held";
    EXPECT_THAT(answer.text, HasSubstr(row.refusal));
    EXPECT_NE(testing::ledger_holder(ledger_file(), std::to_string(repo), path), "ws-1");
    EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    EXPECT_EQ(ws.mode(path), mode);
    auto listed = rows(call("list_files"));
    EXPECT_EQ(listed[path]["status"], "tracked");
    EXPECT_EQ(listed[path]["is_locked"], true);
    save(path, "edited here", 1700000000);
    EXPECT_THAT(call("checkin_files", checkin).text, HasSubstr("checked out by you in another workspace"));
    EXPECT_THAT(call("revert_files", paths).text, HasSubstr("needs your agreement"));
    EXPECT_EQ(lock_id_on(*server, repo, path), theirs) << "the other machine's lock stays";
    EXPECT_EQ(st.content(repo, path), "original");
  }
}

// The server releases by path, ending whatever lock of the user's stands
// there when the request arrives. A revert or a lock release of a file
// this workspace does not hold (never held here, or held until an
// administrator's force release) sends no release for it: such a request,
// held at the double while the user's other machine checks the file out,
// would end that machine's lock. The file is reverted all the same, and a
// lock this workspace holds, named beside it, is given back.
TEST_F(FileCommands, AReleaseGoesOnlyForALockTheServerListsWithThisWorkspacesId) {
  struct Row {
    const char* name;
    bool held_first;
  };
  const Row rows_[] = {{"never held here", false}, {"held here until an administrator's force release", true}};
  struct Road {
    const char* name;
    bool with_own;  // a lock of this workspace's is named beside it
  };
  const Road roads[] = {{"revert_files", true}, {"release_lock", false}};
  auto& st = server->state();
  const std::string release = "/api/locks/" + std::to_string(repo) + "/release";
  int serial = 0;
  for (const Row& row : rows_) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + " of a file " + row.name);
      const std::string n = std::to_string(++serial);
      const std::string mine = "mine" + n + ".txt";
      const std::string path = "free" + n + ".txt";
      synced(mine, "original");
      synced(path, "original");
      ASSERT_EQ(call("checkout_files", R"({"paths":[")" + mine + R"("]})").text, "null");
      if (row.held_first) {
        ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
        ASSERT_TRUE(st.force_release(repo, path));
      }
      // Each release is held at the double while the user's other machine
      // checks the file out.
      std::string theirs;
      server->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = FaultKind::Delay,
                         .before = [&](const std::string&) {
                           if (lock_id_on(*server, repo, path).empty())
                             theirs = st.add_lock({.repository_id = repo, .path = path, .user_id = alice});
                         }});
      server->clear_requests();
      const Answer answer = road.with_own
                                ? call(road.name, R"({"paths":[")" + mine + R"(",")" + path + R"("]})")
                                : call(road.name, R"({"path":")" + path + R"("})");
      server->clear_faults();
      EXPECT_EQ(answer.text, "null");
      // No release went: the other machine takes it now.
      if (theirs.empty()) theirs = st.add_lock({.repository_id = repo, .path = path, .user_id = alice});
      EXPECT_EQ(lock_id_on(*server, repo, path), theirs) << "the other machine's lock stays";
      for (const auto& sent : server->requests()) {
        if (sent.target == release) {
          EXPECT_THAT(sent.body, ::testing::Not(HasSubstr(path)));
        }
      }
      EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path));
      if (road.with_own) {
        EXPECT_EQ(ws.mode(path), 0444) << "reverted";
        EXPECT_TRUE(lock_id_on(*server, repo, mine).empty()) << "this workspace's own lock is given back";
        EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(mine));
      } else {
        ASSERT_EQ(call("revert_files", R"({"paths":[")" + mine + R"("]})").text, "null");
      }
      ASSERT_TRUE(st.force_release(repo, path));
    }
  }
}

// A Force Sync gives back this workspace's lock on a file and fetches it;
// while it fetches, the same workspace checks the file out again (its other
// window: a second process of the profile). The check-out's record waits
// for the sync, which holds the workspace; it stands whole all the same:
// the file listed, locked and writable, never the read-only copy the sync
// put in place of a file checked out meanwhile.
TEST_F(FileCommands, AFileCheckedOutAgainWhileAForceSyncFetchesItStaysWritable) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  ASSERT_EQ(ws.mode("X.txt"), 0644);
  const Answer asked = call("sync_paths_at_risk", R"({"paths":["X.txt"]})");
  ASSERT_TRUE(asked.ok) << asked.text;
  const json question = json::parse(asked.text);
  ASSERT_EQ(question["paths"], json::array({"X.txt"}));
  // Whether a command holds the workspace's lists (a check-out recording
  // its answer does).
  const auto lists_held = [this] {
    const int fd = ::open((ws / ".quarvell/checkouts.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  // The sync's fetch of X is held at the double until the check-out has its
  // answer and records it (or has answered).
  std::future<Answer> again;
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .times = 1, .before = [&](const std::string&) {
                       again = std::async(std::launch::async,
                                          [this] { return call("checkout_files", R"({"paths":["X.txt"]})"); });
                       EXPECT_TRUE(testing::wait_on(lists_held, testing::returned(again)));
                     }});
  const Answer synced_ = call("sync_files", json{{"paths", {"X.txt"}},
                                                 {"force", true},
                                                 {"overwrite", question["paths"]},
                                                 {"overwriteStamps", question["stamps"]}}
                                                .dump());
  ASSERT_TRUE(synced_.ok) << synced_.text;
  ASSERT_TRUE(again.valid()) << "the sync never fetched X";
  ASSERT_EQ(again.get().text, "null");
  EXPECT_FALSE(lock_id_on(*server, repo, "X.txt").empty());
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt"));
  EXPECT_EQ(ws.mode("X.txt") & 0200U, 0200U) << "checked out, and read-only";
  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
}

// Another profile (its own settings folder) that lost its ledger meets a
// folder it shares with this one and takes this profile's check-outs out of
// the shared list, which vouches for nothing there. This profile's next
// command of any kind, not only a lock command, lists them again from its
// own ledger; the other profile, whose ledger no longer knows them, leaves
// them listed.
TEST_F(FileCommands, AListEmptiedByAnotherProfileIsMendedAtThisProfilesNextCommandOfAnyKind) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  save("X.txt", "edited", 1700000000);
  TempWorkspace other_home{false};
  std::filesystem::create_directories(other_home / ".config/com.quarvell.Quarvell");
  const auto as_profile = [&](const std::filesystem::path& home_root) {
    handle->write()->dirs = state::UserDirs::with_home(home_root);
  };
  struct Row {
    const char* name;
    const char* command;
    const char* args;
  };
  const Row table[] = {
      {"file list", "list_files", "{}"},
      {"sync", "sync_files", "{}"},
      {"pending sync count", "check_pending_sync", "{}"},
  };
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // The other profile starts with no ledger; its check-out of a file of
    // its own meets the folder this profile marked as carried in.
    const std::string theirs = "theirs" + std::to_string(++serial) + ".txt";
    synced(theirs, "original");
    std::filesystem::remove(files::account_ledger_file(other_home / ".config/com.quarvell.Quarvell",
                                                       std::string("alice"), server->base_url())
                                .file);
    as_profile(other_home.root());
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + theirs + R"("]})").text, "null");
    ASSERT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt")) << "the other profile kept X.txt";

    as_profile(home.root());
    const Answer answer = call(row.command, row.args);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
    EXPECT_EQ(ws.read("X.txt"), "edited");
    EXPECT_EQ(ws.mode("X.txt"), 0644);

    as_profile(other_home.root());
    EXPECT_EQ(rows(call("list_files"))["X.txt"]["is_locked"], true);
    as_profile(home.root());
    EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt")) << "taken out again by the other";
    EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "locked");
  }
}

// What an older client left is carried into the ledger once, and right:
// (a) two workspaces' lists naming one file give it to one of them, and the
// other's list stops naming it (its syncs then fetch the file again); (b) a
// check-out whose answer the older client never had is the workspace's
// while the user holds the lock.
TEST_F(FileCommands, AnOlderClientsListsAndAsksAreCarriedInOnceAndRight) {
  TempWorkspace second;
  auto& st = server->state();
  const std::string day_ago = records::format_rfc3339({st.now() - 86400, 0});
  for (const char* path : {"X.txt", "Y.txt"}) {
    synced(path, "original");
    st.add_lock({.repository_id = repo, .path = path, .user_id = alice, .acquired_at = day_ago});
  }
  second.write("X.txt", "original");
  second.chmod("X.txt", 0444);
  ContentHash hash;
  hash.update("original");
  files::WrittenBaseline written{"X.txt", st.file(repo, "X.txt")->current_revision, {}, hash.hex()};
  ASSERT_EQ(::stat((second / "X.txt").c_str(), &written.status), 0);
  ASSERT_TRUE(files::record_written_files(second.root(), {written}));
  testing::write_text(ws / ".quarvell/checkouts_ws-1.json", R"(["X.txt"])");
  testing::write_text(ws / ".quarvell/asked_checkouts_ws-1.json", R"(["Y.txt"])");
  testing::write_text(second / ".quarvell/checkouts_ws-2.json", R"(["X.txt"])");

  auto listed = rows(call("list_files"));
  EXPECT_EQ(listed["X.txt"]["status"], "locked");
  EXPECT_EQ(listed["Y.txt"]["status"], "locked");
  EXPECT_THAT(files::load_checkouts(ws.root(), "ws-1"), ElementsAre("X.txt", "Y.txt"));
  in_workspace(second.root(), "ws-2");
  EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], "tracked") << "held by the user elsewhere";
  EXPECT_TRUE(files::load_checkouts(second.root(), "ws-2").empty());

  in_workspace(ws.root(), "ws-1");
  for (const char* path : {"X.txt", "Y.txt"}) save(path, std::string("edited ") + path, 1700000000);
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt","Y.txt"],"message":"m","deletePaths":[]})").text, "null");
  EXPECT_EQ(st.content(repo, "Y.txt"), "edited Y.txt");
  st.put_file(repo, "X.txt", "bob's revision", "bob");
  in_workspace(second.root(), "ws-2");
  ASSERT_TRUE(call("sync_files", "{}").ok);
  EXPECT_EQ(second.read("X.txt"), "bob's revision");
}

// A list that cannot be written after a commit (its rename refused once)
// is mended from the ledger by the next command: the committed file leaves
// the list, and a teammate's revision of it reaches the next sync.
TEST_F(FileCommands, AListThatCouldNotBeWrittenAfterACommitIsMendedByTheNextCommand) {
  synced("X.txt", "original");
  ASSERT_EQ(call("checkout_files", R"({"paths":["X.txt"]})").text, "null");
  save("X.txt", "edited", 1700000000);
  std::atomic<int> refused{0};
  server->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = FaultKind::Delay,
                     .times = 1, .after = [&](const std::string&) {
                       files::set_checkout_list_write_seam([&]() -> Result<void> {
                         if (refused.fetch_add(1) > 0) return {};
                         return std::unexpected(file_error_text("the rename was refused"));
                       });
                     }});
  EXPECT_EQ(call("checkin_files", R"({"paths":["X.txt"],"message":"m","deletePaths":[]})").text, "null");
  files::set_checkout_list_write_seam({});
  ASSERT_GE(refused.load(), 1) << "no list was written after the commit";
  EXPECT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt")) << "the list was written after all";
  ASSERT_EQ(server->state().content(repo, "X.txt"), "edited");

  server->state().put_file(repo, "X.txt", "bob's revision", "bob");
  const Answer synced_next = call("sync_files", "{}");
  ASSERT_TRUE(synced_next.ok) << synced_next.text;
  EXPECT_EQ(ws.read("X.txt"), "bob's revision");
  EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"));
}

// A check-out or a revert the server carried out, whose answer the ledger
// cannot record (the settings disk full), is not told as failed: the
// workspace is as the answer says, and the next command settles the request
// the ledger kept from the server's locks.
TEST_F(FileCommands, ACheckoutOrRevertWhoseLedgerCannotBeSavedAfterItsAnswerIsNotToldAsFailed) {
  struct Row {
    const char* command;
    const char* pattern;
    bool checked_out;
  };
  const Row table[] = {
      {"checkout_files", "/api/files/{repo}/checkout", true},
      {"revert_files", "/api/locks/{repo}/release", false},
  };
  synced("X.txt", "original");
  for (const Row& row : table) {
    SCOPED_TRACE(row.command);
    // From the request on, the ledger cannot be written; the file stays as
    // the request left it.
    ledger_unwritable_from(row.pattern);
    EXPECT_EQ(call(row.command, R"({"paths":["X.txt"]})").text, "null");
    ledger_put_back();
    EXPECT_EQ(files::load_checkouts(ws.root(), "ws-1").contains("X.txt"), row.checked_out);
    EXPECT_EQ(ws.mode("X.txt"), row.checked_out ? 0644 : 0444);
    EXPECT_EQ(rows(call("list_files"))["X.txt"]["status"], row.checked_out ? "locked" : "tracked");
    EXPECT_EQ(server->state().lock_count(repo), row.checked_out ? 1U : 0U);
  }
}

// A check-out the server answered lists its file before the ledger records
// the answer; when that record is lost (a full settings disk, a kill), the
// next settle decides the request from the server's locks, and the list
// follows what it decides: a lock that ended, or was taken again on another
// machine, leaves the list, and a teammate's revision reaches the file.
TEST_F(FileCommands, ACheckoutListedButNeverRecordedLeavesTheListWhenItsSettleGivesItNoLock) {
  struct Row {
    const char* name;
    bool taken_elsewhere;
  };
  const Row table[] = {
      {"the lock ended at the server and the request's reach has passed", false},
      {"the lock ended and was taken again on another machine", true},
  };
  auto& st = server->state();
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "listed" + std::to_string(++serial) + ".txt";
    synced(path, "original");
    ledger_unwritable_from("/api/files/{repo}/checkout");
    EXPECT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    ledger_put_back();
    ASSERT_TRUE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    ASSERT_NO_FATAL_FAILURE(end_lock_at_server(*server, engine, *handle->read()->token, repo, path));
    if (row.taken_elsewhere)
      st.add_lock({.repository_id = repo, .path = path, .user_id = alice,
                   .acquired_at = records::format_rfc3339({st.now() + 600, 0})});
    else
      st.set_clock_offset(200);

    auto listed = rows(call("list_files"));
    EXPECT_EQ(listed[path]["status"], "tracked");
    EXPECT_EQ(listed[path]["is_locked"], row.taken_elsewhere);
    EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    st.put_file(repo, path, "bob's revision", "bob");
    const Answer synced_next = call("sync_files", "{}");
    st.set_clock_offset(0);
    ASSERT_TRUE(synced_next.ok) << synced_next.text;
    EXPECT_EQ(ws.read(path), "bob's revision");
  }
}

// A ledger that is there but cannot be read (damaged, something else in
// its place) has the next command of any kind settle, not only a lock
// command: the ledger is set aside, and the list it knew vouches for
// nothing, so neither the file list nor a sync goes on trusting it.
TEST_F(FileCommands, ALedgerThatCannotBeReadIsSeenToByTheNextListOrSync) {
  struct Row {
    const char* name;
    void (*spoil)(const std::filesystem::path& ledger);
    const char* command;
  };
  const Row table[] = {
      {"garbage, then a file list",
       [](const std::filesystem::path& ledger) {
         std::filesystem::remove(ledger);
         std::ofstream(ledger) << "{not a ledger";
       },
       "list_files"},
      {"a FIFO in its place, then a sync",
       fifo_in_place, "sync_files"},
  };
  int serial = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string path = "spoiled" + std::to_string(++serial) + ".txt";
    synced(path, "original");
    ASSERT_EQ(call("checkout_files", R"({"paths":[")" + path + R"("]})").text, "null");
    ASSERT_NO_FATAL_FAILURE(row.spoil(ledger_file().file));

    const Answer answer = call(row.command, "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(files::load_checkouts(ws.root(), "ws-1").contains(path));
    EXPECT_EQ(rows(call("list_files"))[path]["status"], "tracked");
    EXPECT_TRUE(std::filesystem::is_regular_file(ledger_file().file));
  }
}

// A hold of one repository's entries writes every other repository's
// entries again, each once, however they were written: by this client
// (`{"repo":…` first, kept as text unread), or otherwise (other key order,
// other spacing), before, among or after the others.
TEST_F(FileCommands, AHoldOfOneRepositoryKeepsEveryEntryOfTheOthersOnce) {
  const std::string r = std::to_string(repo);
  const std::string fast_a = R"({"repo":"S","path":"a","holder":"ws-9"})";
  const std::string fast_c = R"({"repo":"S","path":"c","holder":"ws-9"})";
  const std::string ours = R"({"repo":")" + r + R"(","path":"X.txt","holder":"ws-1"})";
  struct Row {
    const char* name;
    std::string odd;  // S's entry of "b"
    bool odd_first;
  };
  const Row table[] = {
      {"other key order, among the others", R"({"path":"b","repo":"S","holder":"ws-9"})", false},
      {"other spacing, first", R"({ "repo": "S", "path": "b", "holder": "ws-9" })", true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string locks = row.odd_first ? row.odd + "," + fast_a + "," + ours + "," + fast_c
                                            : fast_a + "," + ours + "," + row.odd + "," + fast_c;
    std::ofstream(ledger_file().file, std::ios::trunc) << R"({"imported":["ws-1"],"locks":[)" << locks << "]}";
    {
      auto held = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0), r);
      ASSERT_TRUE(held) << error_message(held.error());
      held->entry(r, "X.txt").holder = "ws-2";
      ASSERT_TRUE(held->save());
    }
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(ledger_file().file);
    const json written = json::parse(in);
    for (const json& entry : written["locks"])
      entries.emplace_back(entry["repo"].get<std::string>() + ":" + entry["path"].get<std::string>(),
                           entry["holder"].get<std::string>());
    EXPECT_THAT(entries, UnorderedElementsAre(std::pair{std::string("S:a"), std::string("ws-9")},
                                              std::pair{std::string("S:b"), std::string("ws-9")},
                                              std::pair{std::string("S:c"), std::string("ws-9")},
                                              std::pair{r + ":X.txt", std::string("ws-2")}));
  }
}

// A ledger that cannot be written is named in the error, so that the user
// knows which file of the settings folder to see to.
TEST_F(FileCommands, ALedgerThatCannotBeWrittenIsNamed) {
  auto held = files::LedgerHold::acquire(ledger_file(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << error_message(held.error());
  std::filesystem::create_directories(ledger_file().file / "in the way");
  held->entry(std::to_string(repo), "X.txt").holder = "ws-1";
  const Result<void> saved = held->save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(error_message(saved.error()), HasSubstr("the ledger of the account's locks"));
  EXPECT_THAT(error_message(saved.error()), HasSubstr(ledger_file().file.filename().string()));
}

TEST_F(FileCommands, DismissedPathsRoundTrip) {
  EXPECT_EQ(call("get_dismissed_paths").text, "[]");
  EXPECT_EQ(call("set_dismissed_paths", R"({"paths":["b","a","b"]})").text, "null");
  EXPECT_EQ(call("get_dismissed_paths").text, R"(["b","a","b"])");
  ws.write(".quarvell/dismissed.json", "{}");
  EXPECT_EQ(call("get_dismissed_paths").text, "[]");
  handle->write()->token.reset();  // no sign-in needed
  EXPECT_EQ(call("set_dismissed_paths", R"({"paths":[]})").text, "null");
  EXPECT_EQ(ws.read(".quarvell/dismissed.json"), "[]");
}

}  // namespace
}  // namespace quarvell
