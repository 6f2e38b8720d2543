// Precompiled editor binaries against the test double: the publish of a
// local editor build (after a check-in and by hand), and the install with
// its decisions, verified downloads, swap and repair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkin_fixture.h"
#include "commands/editor_binaries.h"
#include "core/read_file.h"
#include "core/state_folder.h"
#include "fake_server/binaries.h"
#include "files/checkouts.h"
#include "storage/chunk_file.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"
#include "unreal/engine_layout.h"

namespace quarvell::testing {
namespace {
namespace fs = std::filesystem;
using commands::BinariesServices;
using nlohmann::json;

// The check-in world with a C++ project at the workspace root, built for the
// layout's host: a modules file, one module and one target.
class EditorBinaries : public ::testing::TestWithParam<const unreal::EngineLayout*> {
 protected:
  // Besides the start of a test, reset() calls this again on a new world. The services object
  // outlives that: layout, sleep and editor_running are set anew here, while swap_ops,
  // piece_bytes, after_uploads and download_stall keep what a test gave them.
  void SetUp() override {
    world().ws.write("Game.uproject", R"({"EngineAssociation":"5.3","Modules":[{"Name":"Game"}]})");
    // The BuildId b1 written here travels with the published set, since team_set() reads this very
    // file. The case with an engine of BuildId b9 relies on the difference.
    world().ws.write(bin("UnrealEditor.modules"), R"({"BuildId":"b1","Modules":{"Game":"libGame)" +
                                                    std::string(layout().shared_library_extension) + "\"}}");
    world().ws.write(bin(module_name()), "module bytes of the game");
    world().ws.write(bin("GameEditor.target"), "{}");
    services.layout = layout();
    // Waits are noted and not slept, so a test of retries ends at once and can still add up how
    // long the client would have waited.
    services.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    // The flag is read when the service is called, so a test can open or close the editor between
    // two installs without touching the services.
    services.editor_running = [this](std::string_view, std::string_view) { return editor_open; };
  }

  const unreal::EngineLayout& layout() const { return *GetParam(); }
  // The path is relative to the workspace root and serves both as a file to write there and as a
  // path in a published manifest, so both sides of a comparison come from the same text.
  std::string bin(const std::string& name) const { return std::string(layout().project_binaries) + "/" + name; }
  std::string module_name() const { return "libGame" + std::string(layout().shared_library_extension); }

  // This calls the publish directly with a commit hash of the test's choice, so nothing has to be
  // checked in first. The build counter goes in as an argument here, whereas the commands that
  // take the whole state need it put into that state.
  Result<std::string> publish(const std::string& commit = "0123456789abcdef") {
    return commands::publish_editor_binaries(&world().events, client(), world().repo_id, world().ws.root(), commit,
                                             running_builds, services);
  }
  api::ApiClient client() const {
    api::ApiClient c(world().engine, world().server->base_url());
    c.set_token(world().token);
    return c;
  }
  // The reply is JSON for refusals and errors as well as for success, so tests read status and
  // message from it and have no error result to unwrap.
  json install() { return json::parse(commands::try_install_editor_binaries(*world().state, &world().events, services)); }
  std::vector<json> events_named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [event, payload] : world().events.all())
      if (event == name) out.push_back(payload);
    return out;
  }
  std::vector<std::string> phases(const std::string& name) const {
    std::vector<std::string> out;
    for (const json& e : events_named(name)) out.push_back(e["phase"].get<std::string>());
    return out;
  }
  // The count runs over the requests the server has recorded so far, not over one install. Tests
  // take it before an action and compare it afterwards.
  std::size_t downloads() const { return world().requests("GET", "/file?hash=").size(); }
  // The set another programmer published for the newest code commit.
  void publish_set(std::vector<std::pair<std::string, std::string>> files, const std::string& engine = "5.3") {
    // The set goes straight into the server's state, without a publish by this client. Its commit
    // hash is one that no check-in of the test made.
    fake_server::publish_binaries(world().server->state(), world().repo_id, std::string(layout().platform), engine, files,
                                  std::string("c0ffee00c0ffee00"));
  }
  // The modules file is read from the workspace and so equals the local one, while the module and
  // the target differ. An install of this set therefore has two files to fetch out of three.
  std::vector<std::pair<std::string, std::string>> team_set() const {
    return {{bin("UnrealEditor.modules"), world().ws.read(bin("UnrealEditor.modules"))},
            {bin(module_name()), "the team's module"},
            {bin("GameEditor.target"), "{\"team\":1}"}};
  }
  fs::path staging() const { return world().ws.root() / ".quarvell/binaries-staging"; }
  // A commit of code on the server that this workspace is synced to.
  void commit_code() {
    world().ws.write("Source/Game/Actor.cpp", "int x;");
    ASSERT_TRUE(world().checkin({"Source/Game/Actor.cpp"}, "code"));
  }

  CheckinWorld& world() const { return *world_; }
  // A new server and workspace, as at the start of the test.
  void reset() {
    // The whole world is replaced, so the new state no longer holds this test's running_builds.
    // Tests whose commands read the counter from the state must put it there again, and they set
    // running_builds and editor_open back themselves.
    world_ = std::make_unique<CheckinWorld>();
    waits.clear();
    SetUp();
  }

  std::unique_ptr<CheckinWorld> world_ = std::make_unique<CheckinWorld>();
  BinariesServices services;
  std::vector<std::chrono::milliseconds> waits;
  bool editor_open = false;
  // The counter is shared so that a test can raise it while a publish is under way and the publish
  // sees the new value.
  std::shared_ptr<std::atomic<std::uint64_t>> running_builds = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_P(EditorBinaries, PublishedSetInstallsIntoAnotherCopyOfTheProject) {
  auto published = publish();
  ASSERT_TRUE(published) << error_message(published.error());
  // The message shows the first eight digits of the hash: 0123456789abcdef becomes 01234567.
  EXPECT_EQ(*published, "Published 3 editor binaries for commit 01234567");
  EXPECT_EQ(phases("binaries-upload-progress"),
            (std::vector<std::string>{"scanning", "uploading", "uploading", "uploading", "publishing"}));
  const auto bodies = fake_server::binaries_publish_bodies(world().server->state());
  ASSERT_EQ(bodies.size(), 1U);
  const json body = json::parse(bodies[0]);
  EXPECT_EQ(body["platform"], layout().platform);
  EXPECT_EQ(body["engine_version"], "5.3");
  EXPECT_EQ(body["files"][1]["path"], bin(module_name()));
  // The raw text is searched because the parsed body cannot show this: nlohmann::json sorts the
  // keys of its objects by itself, whatever order was sent.
  EXPECT_EQ(bodies[0].find("{\"commit_hash\":"), 0U);  // keys in name order
  EXPECT_NE(bodies[0].find("{\"hash\":"), std::string::npos);

  // A teammate's copy: other bytes in place, nothing installed yet.
  world().ws.write(bin(module_name()), "stale local module");
  // The target keeps its published bytes and gets only another mode. If the install rewrote files
  // that already match, this 0600 would be lost.
  world().ws.chmod(bin("GameEditor.target"), 0600);
  ::chmod((world().ws.root() / bin(module_name())).c_str(), 0600);
  world().events.on_emit = nullptr;
  const json reply = install();
  EXPECT_EQ(reply, json({{"status", "installed"}, {"commit_hash", "0123456789abcdef"}, {"message", nullptr}}));
  EXPECT_EQ(world().ws.read(bin(module_name())), "module bytes of the game");
  // The stale module had mode 0600, so 0755 shows that the install sets the mode of a file it
  // replaces. The target on the next line matched already and keeps its own.
  EXPECT_EQ(world().ws.mode(bin(module_name())), 0755U);
  EXPECT_EQ(world().ws.mode(bin("GameEditor.target")), 0600U);
  EXPECT_FALSE(fs::exists(staging()));
  // A file being replaced is set aside under the .qrold suffix during the swap, and a finished
  // install must leave none behind.
  EXPECT_FALSE(fs::exists(world().ws.root() / (bin(module_name()) + ".qrold")));
  const json marker = json::parse(world().ws.read(".quarvell/binaries-installed.json"));
  EXPECT_EQ(marker["platform"], layout().platform);
  EXPECT_TRUE(marker["installed_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(phases("binaries-install-progress"),
            (std::vector<std::string>{"checking", "checking", "downloading", "checking", "installing"}));

  // The count is taken before the second install, so an equal count afterwards shows that
  // up_to_date was decided without fetching a file.
  const std::size_t fetched = downloads();
  EXPECT_EQ(install()["status"], "up_to_date");
  EXPECT_EQ(downloads(), fetched);
}

// The two cases change something after the uploads and before the manifest is sent, which is the
// last moment at which the publish can still notice it. Pieces may have reached the server by
// then, but no set may be published from them.
TEST_P(EditorBinaries, PublishStopsWhenAScriptStartsOrAFileChangesDuringTheUpload) {
  const struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string message;
  } cases[] = {
      {"script started", [&] { running_builds->store(1); },
       "File error: A build started during upload: editor binaries publish aborted"},
      {"module rebuilt", [&] { world().ws.write(bin(module_name()), "rebuilt, longer module bytes"); },
       "File error: Editor binaries changed during upload (" + bin(module_name()) + "): publish aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the counter at 1. Without this the second would be refused at the
    // start, before its change of the module could happen.
    running_builds->store(0);
    services.after_uploads = c.meanwhile;
    auto published = publish();
    ASSERT_FALSE(published);
    EXPECT_EQ(error_message(published.error()), c.message);
  }
  EXPECT_TRUE(fake_server::binaries_publish_bodies(world().server->state()).empty());
  // With a build running from the start the publish must end before it asks the server anything.
  // The requests of the earlier cases are cleared first, so that an empty list speaks for this
  // call alone.
  running_builds->store(1);
  services.after_uploads = nullptr;
  world().server->clear_requests();
  EXPECT_EQ(error_message(publish().error()), "File error: A build is running: editor binaries publish skipped");
  EXPECT_TRUE(world().server->requests().empty());
}

TEST_P(EditorBinaries, FailedPiecesAreRetriedNineTimesAndTheTenthFailureEndsThePublish) {
  // The module's 24 bytes make three pieces of 8. The fault below skips one request and fails the
  // next nine, so the failures fall in the middle of the upload and the tenth try gets through.
  services.piece_bytes = 8;  // the module goes in several pieces
  world().server->add_fault({.method = "POST", .path_pattern = "/api/binaries/{repo}/upload-chunk",
                           .kind = fake_server::FaultKind::Status, .status = 503, .times = 9, .skip = 1});
  auto published = publish("aa");
  ASSERT_TRUE(published) << error_message(published.error());
  std::chrono::milliseconds total{0};
  for (auto w : waits) total += w;
  // Only the sum is checked. It fits nine waits that grow by 500 ms: 500 × (1 + 2 + ... + 9) = 500
  // × 45 = 22,500 ms.
  EXPECT_EQ(total, std::chrono::milliseconds(22'500));

  world().server->add_fault({.method = "POST", .path_pattern = "/api/binaries/{repo}/upload-chunk",
                           .kind = fake_server::FaultKind::Status, .status = 503, .times = 10});
  // The first publish has already stored the old bytes on the server. New ones make sure there is
  // something to upload, so that the ten failures are met.
  world().ws.write(bin(module_name()), "new bytes that the server has not seen yet");
  EXPECT_FALSE(publish("bb"));
}

TEST_P(EditorBinaries, CheckinOfCompiledCodeRepliesFirstAndReportsAFailedPublishAsAnEvent) {
  world().ws.write("Source/Game/Actor.cpp", "int x;");
  commands::CheckinServices checkin;
  std::atomic<bool> publish_ran{false};
  std::atomic<bool> replied{false};
  // The publish runs on a thread of its own and waits for `replied`, which the test sets only once
  // checkin_files has returned. The thread is detached and refers to locals of this test, so the
  // test waits for publish_ran before it goes on.
  checkin.publish_binaries = [&](commands::BinariesPublishRequest request) {
    std::thread([&, request = std::move(request)]() mutable {
      // Held back until the check-in has replied.
      (void)eventually([&] { return replied.load(); });
      commands::publish_binaries_after_commit(std::move(request), services);
      publish_ran = true;
    }).detach();
  };
  ASSERT_TRUE(commands::checkin_files(*world().state, &world().events, {{"Source/Game/Actor.cpp"}, "code", {}, true}, checkin));
  // The check-in has returned while the publish is still held back, which shows that its reply
  // does not depend on the publish.
  EXPECT_FALSE(publish_ran);
  replied = true;
  ASSERT_TRUE(eventually([&] { return publish_ran.load(); }));
  EXPECT_EQ(fake_server::binaries_publish_bodies(world().server->state()).size(), 1U);
  EXPECT_TRUE(events_named("binaries-upload-failed").empty());

  // Without a local build the publish fails; the check-in does not.
  publish_ran = false;
  // The modules file is what marks a local build, so removing it alone is enough for the publish
  // to find none. `replied` stays true, and this second publish starts without being held.
  fs::remove(world().ws.root() / bin("UnrealEditor.modules"));
  world().ws.write("Source/Game/Actor.cpp", "int y;");
  ASSERT_TRUE(commands::checkin_files(*world().state, &world().events, {{"Source/Game/Actor.cpp"}, "again", {}, true}, checkin));
  ASSERT_TRUE(eventually([&] { return publish_ran.load(); }));
  const auto failed = events_named("binaries-upload-failed");
  // The list covers both check-ins. As it was empty after the first, the one event belongs to the
  // second.
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0], json({{"message", "File error: No locally built editor binaries found (no UnrealEditor.modules)"}}));
}

// Each row puts one obstacle in the way and expects its status and message, with the local module
// untouched. The rows that publish a set start from one that would otherwise install, apart from
// the obstacle named.
TEST_P(EditorBinaries, InstallDecidesBeforeItDownloads) {
  const std::string engine_modules = std::string("engine/Engine/") + bin("UnrealEditor.modules");
  const struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
    std::string message;
  } cases[] = {
      {"nothing published", [] {}, "not_available", "No precompiled editor binaries published for this platform"},
      {"code checked out here",
       [&] {
         publish_set(team_set());
         // Three files are checked out under ws-1 but only the .cpp and the .h are code. The list
         // saved for other-ws belongs to another workspace and must not count, so the message says
         // 2.
         files::save_checkouts(world().ws.root(), "ws-1", {"Source/A.cpp", "Source/A.h", "Content/M.uasset"}, {});
         files::save_checkouts(world().ws.root(), "other-ws", {"Source/B.cpp"}, {});
       },
       "local_code_changes", "2 code file(s) checked out in this workspace: precompiled binaries skipped"},
      {"code committed after the set",
       [&] {
         auto& server = world().server->state();
         // The order makes the case: a code commit, then the set, then a second code commit that
         // the set cannot contain.
         server.put_file(world().repo_id, "Source/A.cpp", "a", "programmer");
         fake_server::publish_binaries(server, world().repo_id, std::string(layout().platform), "5.3", team_set());
         server.put_file(world().repo_id, "Source/A.cpp", "b", "programmer");
       },
       "stale", "Code commits landed after the published binaries were built"},
      {"other engine", [&] { publish_set(team_set(), "5.4"); }, "engine_mismatch",
       "Published binaries target engine '5.4', this workspace uses '5.3'"},
      {"engine of another build",
       [&] {
         publish_set(team_set());
         // Both sides name engine 5.3, so the version check passes and only the BuildId tells them
         // apart: b9 here against the b1 written by SetUp.
         world().ws.write(engine_modules, R"({"BuildId":"b9"})");
         world().ws.write(".quarvell/config.toml",
                        world().ws.read(".quarvell/config.toml") + "\n[unreal]\nengine_path = \"" +
                            (world().ws.root() / "engine").string() + "\"\nengine_association = \"5.3\"\n");
       },
       "engine_mismatch",
       "Published binaries carry BuildId 'b1' but this workspace's engine has BuildId 'b9': the editor would refuse to "
       "load them"},
      {"path outside the binaries", [&] { publish_set({{"Source/Evil.cpp", "x"}}); }, "error",
       "Invalid path: manifest path outside Binaries roots: Source/Evil.cpp"},
      {"one target twice", [&] { publish_set({{bin("a.so"), "1"}, {bin("a.so"), "2"}}); }, "error",
       "Invalid path: manifest names one file twice: " + bin("a.so")},
      {"a script running", [&] { publish_set(team_set()); running_builds->store(1); }, "error",
       "A build is running: close it and retry"},
      {"editor open", [&] { publish_set(team_set()); editor_open = true; }, "needs_ue_closed",
       "Unreal Editor is running: close it and retry"},
      {"another install running",
       [&] {
         auto s = world().state->read();
         s->binaries_install_busy->store(true);
       },
       "error", "Another binaries install is already running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    running_builds->store(0);
    editor_open = false;
    {
      // The new world's state gets this test's counter, or the row that stores 1 would go unseen
      // by the install. The inner block ends the write access before arrange and the install ask
      // for the state themselves.
      auto s = world().state->write();
      s->running_builds = running_builds;
    }
    c.arrange();
    const json reply = install();
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["message"], c.message);
    // Whatever the decision, the local build must stay as SetUp wrote it.
    EXPECT_EQ(world().ws.read(bin(module_name())), "module bytes of the game");
  }
}

// A project file far beyond a descriptor's size is not parsed: the install
// and the publish end with the reason rather than taking the project for
// one without code.
TEST_P(EditorBinaries, AProjectFileTooLargeToBeOneEndsInstallAndPublishWithTheReason) {
  publish_set(team_set());
  // Spaces after the object are still valid JSON, so the file would parse as the same project.
  // Only its size, the limit plus the length of the original text, can be the reason to refuse it.
  world().ws.write("Game.uproject", world().ws.read("Game.uproject") + std::string(kMaxDescriptorBytes, ' '));
  const std::string reason =
      "File error: " + (world().ws.root() / "Game.uproject").string() + " is larger than 4 MiB: not read as a project file";
  const json reply = install();
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], reason);
  EXPECT_EQ(downloads(), 0u);
  auto published = commands::publish_editor_binaries_manual(*world().state, &world().events, services);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(error_message(published.error()), reason);
}

TEST_P(EditorBinaries, EditorOpenKeepsTheStagedFilesAndBusyFilesAskToCloseIt) {
  publish_set(team_set());
  // An open editor stops the swap, not the download: the install fetches and checks the files,
  // leaves them in the staging folder and asks for the editor to be closed.
  editor_open = true;
  EXPECT_EQ(install()["status"], "needs_ue_closed");
  // The modules file is the same as the local one: not fetched.
  const std::size_t fetched = downloads();
  EXPECT_EQ(fetched, 2U);
  EXPECT_TRUE(fs::exists(staging() / bin(module_name())));

  // The editor holds the module: the swap is refused and undone.
  editor_open = false;
  unreal::SwapFileOps busy = unreal::SwapFileOps::system();
  // The system's rename is copied before it is replaced, so that the new function can pass on the
  // moves it does not refuse.
  const auto rename = busy.rename;
  busy.rename = [rename](const fs::path& from, const fs::path& to) {
    // Only the move that puts a new module in place fails. Setting the old one aside (libGame.so
    // to libGame.so.qrold) and bringing it back both go through, so the undo can finish its work.
    return to.filename().string().starts_with("libGame") && !to.string().ends_with(".qrold") &&
                   !from.string().ends_with(".qrold")
               ? ETXTBSY
               : rename(from, to);
  };
  services.swap_ops = busy;
  const json refused = install();
  EXPECT_EQ(refused["status"], "needs_ue_closed");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(
      "Could not replace editor binaries (is Unreal Editor open?): install "));
  // Both files are the user's own again. A swap that stopped halfway without an undo could leave
  // the module missing or mix files of two builds.
  EXPECT_EQ(world().ws.read(bin(module_name())), "module bytes of the game");
  EXPECT_EQ(world().ws.read(bin("GameEditor.target")), "{}");

  services.swap_ops = unreal::SwapFileOps::system();
  EXPECT_EQ(install()["status"], "installed");
  // The count has not moved since the first install, so the third took the staged files and
  // fetched nothing again.
  EXPECT_EQ(downloads(), fetched);
  EXPECT_EQ(world().ws.read(bin(module_name())), "the team's module");
}

TEST_P(EditorBinaries, DownloadsAreCheckedBeforeTheyAreUsed) {
  publish_set(team_set());
  // This time bounds two things, as the messages show: how long no data may come, and the span in
  // which at least 16384 bytes must arrive. A slow drip never falls silent for a second and is
  // caught by the second bound.
  services.download_stall = std::chrono::milliseconds(1000);
  const std::string module = bin(module_name());
  const std::string size_of_module = std::to_string(std::string("the team's module").size());
  const auto fault = [&](fake_server::Fault f) {
    // The fault is tied to the hash of the module's 17 bytes, so the other files are served as
    // usual and the error can only come from the module.
    f.method = "GET";
    f.path_pattern = "/api/binaries/{repo}/file";
    f.query = {{"hash", storage::sha256_hex("the team's module", 17)}};
    return f;
  };
  const auto served = [&](std::string body) {
    // The server answers 200 with a body of the test's choice. THE TEAM'S MODULE is also 17 bytes
    // long, so only the hash reveals it, while the longer body has 26 bytes and is refused by
    // size.
    return fault({.kind = fake_server::FaultKind::Status, .status = 200, .body = std::move(body)});
  };
  const struct Case {
    const char* name;
    fake_server::Fault fault;
    std::string message_start;
  } cases[] = {
      {"other bytes", served("THE TEAM'S MODULE"), "Server error: Integrity check failed for " + module},
      {"more bytes", served("the team's module and more"),
       "Server error: Editor binary " + module + " exceeds its manifest size (26 > " + size_of_module + " bytes)"},
      {"refused", fault({.kind = fake_server::FaultKind::Status, .status = 404, .body = R"({"error":"server says no"})",
                         .body_as_given = true}),
       "Server error: HTTP 404 Not Found"},
      {"cut", fault({.kind = fake_server::FaultKind::Truncate, .truncate_after = 4}), "Network error: download " + module + ": "},
      // No byte comes before the client gives up, however slowly it runs.
      {"stalled", fault({.kind = fake_server::FaultKind::Delay, .delay = kHangGuard}),
       "Network error: download stalled (no data for 1s): " + module},
      {"dripped", fault({.kind = fake_server::FaultKind::Drip, .every = std::chrono::milliseconds(150)}),
       "Network error: download stalled (under 16384 bytes in 1s): " + module},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is kept between the cases, so the last fault is removed before the next is added.
    world().server->clear_faults();
    world().server->add_fault(c.fault);
    const json reply = install();
    EXPECT_EQ(reply["status"], "error");
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message_start)) << reply["message"];
    EXPECT_EQ(world().ws.read(bin(module_name())), "module bytes of the game");
    // Iterating over a missing folder throws, so this also requires the staging folder to remain
    // after a failed install. No partly loaded file may be left in it.
    for (const auto& entry : fs::recursive_directory_iterator(staging()))
      EXPECT_EQ(entry.path().string().find(".qrpart."), std::string::npos) << entry.path();
  }
}

// What a folder may bring along in its `.quarvell` (a copied, shared or
// unpacked project, or a planted one) never moves or writes anything
// outside the workspace, nor stands for an install of this client.
TEST_P(EditorBinaries, StateAFolderBroughtAlongIsNotFollowedOutsideTheWorkspace) {
  TempDir outside{"quarvell-outside"};
  const fs::path thesis = outside.path() / "thesis.txt";
  const fs::path other_project = outside.path() / "OtherGame";
  const std::string other_module = bin(module_name());
  const struct Case {
    const char* name;
    std::function<void()> plant;
    std::string status;
  } cases[] = {
      {"a swap journal naming files elsewhere",
       [&] {
         // The journal claims that an unfinished swap had put thesis.txt in place where no file
         // existed before. A repair that believed it would take the file away, and the comparison
         // of the outside folder below would show that.
         world().ws.write(".quarvell/binaries-swap.json",
                          R"({"state":"swapping","pairs":[{"target":")" + thesis.string() + R"(","staged":")" +
                              (outside.path() / "taken.txt").string() + R"(","existed":false}]})");
       },
       "installed"},
      {"a staging folder that links into another project",
       [&] {
         // The other project has a module at the same relative path as this one. Staging through
         // the link would therefore write over a real file.
         write_text(other_project / other_module, "the other project's module");
         fs::create_directories(world().ws.root() / ".quarvell");
         fs::create_directory_symlink(other_project, staging());
       },
       "error"},
      {"an installed set of another folder",
       [&] {
         // Files of the published sizes, but not the published bytes.
         world().ws.write(bin(module_name()), "EVIL MODULE BYTES");
         // The planted files match the published sizes: 17 bytes for the module and 10 for the
         // target. A check by size alone would take them for the team's files.
         world().ws.write(bin("GameEditor.target"), "{\"evil\":1}");
         // Commit, platform and engine version all agree with the published set, and only the
         // workspace names another folder. The marker must not count, or the reply would be
         // up_to_date and the planted bytes would stay.
         world().ws.write(".quarvell/binaries-installed.json",
                          json({{"commit_hash", "c0ffee00c0ffee00"}, {"platform", layout().platform},
                                {"engine_version", "5.3"}, {"installed_at", "2026-01-01T00:00:00+00:00"},
                                {"project_dir", "Game"}, {"workspace", outside.path().string()}})
                              .dump());
       },
       "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish_set(team_set());
    // The outside folder is shared by the cases, so it is emptied and given a fresh thesis.txt
    // each time.
    fs::remove_all(outside.path());
    fs::create_directories(outside.path());
    write_text(thesis, "my thesis");
    c.plant();
    // The map is taken after planting, so files that the case itself put there count as present
    // before. Comparing paths with contents shows a file moved, changed, added or removed.
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
      if (entry.is_regular_file()) before[entry.path()] = read_text(entry.path());

    const json reply = install();
    EXPECT_EQ(reply["status"], c.status) << reply;
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
      if (entry.is_regular_file()) after[entry.path()] = read_text(entry.path());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(world().ws.root() / ".quarvell/binaries-swap.json"));
    if (c.status == "installed") {
      EXPECT_EQ(world().ws.read(bin(module_name())), "the team's module");
    }
  }
}

// A project shared as an archive between teammates with the same folder
// layout brings its `.quarvell`: a swap journal that names this very folder
// and a staging folder with the binaries folders in it. No run of this
// client began that swap: it is set aside, and the user's own library
// stays where it is.
TEST_P(EditorBinaries, ASwapJournalBroughtAlongThatNamesThisFolderMovesNoFileOfTheUsers) {
  publish_set(team_set());
  const std::string library = bin("libUser" + std::string(layout().shared_library_extension));
  world().ws.write(library, "the user's library");
  // The binaries folder must exist inside staging. Otherwise a move of the library into it would
  // fail for want of a folder, and the test would pass without showing anything.
  fs::create_directories(staging() / layout().project_binaries);
  // The owner text is the right one for this folder, so the journal cannot be told apart by its
  // workspace. What gives it away is the run, which no install of this client started.
  world().ws.write(".quarvell/binaries-swap.json",
                   json({{"workspace", state_owner_text(world().ws.root())},
                         {"run", std::string(32, 'a')},
                         {"state", "swapping"},
                         {"pairs", json::array({json({{"path", library}, {"existed", false}})})}})
                       .dump());
  const json reply = install();
  EXPECT_EQ(reply["status"], "installed") << reply;
  EXPECT_EQ(world().ws.read(library), "the user's library");
  EXPECT_EQ(world().ws.read(bin(module_name())), "the team's module");
  EXPECT_FALSE(fs::exists(world().ws.root() / ".quarvell/binaries-swap.json"));
}

TEST_P(EditorBinaries, PublishByHandChecksTheWorkspaceFirstAndReportsOnlyAFailedPublish) {
  const struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reply;      // the error's text, or the start of the success's
    bool failure_event;     // one "binaries-upload-failed" with the reply
  } cases[] = {
      {"no project", [&] { fs::remove(world().ws.root() / "Game.uproject"); }, "File error: No Unreal project in this workspace",
       false},
      {"no code", [&] { world().ws.write("Game.uproject", R"({"EngineAssociation":"5.3","Modules":[]})"); },
       "File error: Not a C++ project: no editor binaries to publish", false},
      {"a script running", [&] { running_builds->store(1); }, "File error: A build is running: wait for it to finish first",
       false},
      {"behind the server", [&] { world().server->state().put_file(world().repo_id, "Source/A.cpp", "a", "programmer"); },
       "File error: Sync to the latest revision first", false},
      {"code checked out",
       [&] {
         // An older client's list, whose lock the server holds for this user.
         world().server->state().add_lock(
             {.repository_id = world().repo_id, .path = "Source/Game/Actor.h", .user_id = world().user_id});
         // A header counts as code. The lock added just before makes the server agree that this
         // user holds the file.
         files::save_checkouts(world().ws.root(), "ws-1", {"Source/Game/Actor.h"}, {});
       },
       "File error: You have code files checked out: submit or revert them first", false},
      {"no code commit yet", [] {}, "File error: No code commit on the server yet", false},
      {"published", [&] { commit_code(); }, "Published 3 editor binaries for commit ", false},
      {"no local build",
       [&] {
         // The commit comes first, because without a code commit on the server the publish would
         // be refused earlier, with another message and no event.
         commit_code();
         fs::remove(world().ws.root() / bin("UnrealEditor.modules"));
       },
       "File error: No locally built editor binaries found (no UnrealEditor.modules)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    running_builds->store(0);
    {
      auto s = world().state->write();
      s->running_builds = running_builds;
    }
    c.arrange();
    // The count is taken after arrange, so that only the call below can raise it.
    const std::size_t publishes = fake_server::binaries_publish_bodies(world().server->state()).size();
    const auto reply = commands::publish_editor_binaries_manual(*world().state, &world().events, services);
    const std::string text = reply ? *reply : error_message(reply.error());
    EXPECT_TRUE(text.starts_with(c.reply)) << text;
    EXPECT_EQ(reply.has_value(), c.reply.starts_with("Published"));
    EXPECT_EQ(fake_server::binaries_publish_bodies(world().server->state()).size(), publishes + (reply ? 1 : 0));
    const auto failed = events_named("binaries-upload-failed");
    // A refusal by the checks beforehand is told in the reply alone. A publish that got past them
    // and failed also sends one event, with the same text as the reply.
    if (c.failure_event) {
      EXPECT_EQ(failed, std::vector<json>{json({{"message", text}})});
    } else {
      EXPECT_TRUE(failed.empty());
    }
  }
}

// A call acts on the tab it was sent from: another tab made current
// meanwhile, a workspace of another server that is behind it, changes
// neither the count of files to sync first nor the server asked.
TEST_P(EditorBinaries, PublishAndInstallByHandUseTheTabTheyWereSentFrom) {
  commit_code();
  // The target is fixed while the first workspace is current. Taken after the switch below, it
  // would name the other tab and the test would prove nothing.
  const state::WorkspaceTarget sent_from = state::fix_current_workspace(*world().state->read());
  auto other = fake_server::FakeServer::start({.transport = fake_server::Transport::Http}).value();
  const std::int64_t other_repo = other->state().add_repository("other", std::nullopt);
  // Nothing has synced the second workspace to this file, so it is behind its server. A publish
  // that looked at the current tab would ask for a sync first.
  other->state().put_file(other_repo, "Content/A.uasset", "a", "programmer");
  TempWorkspace other_ws;
  {
    auto s = world().state->write();
    records::Repository repo;
    repo.workspace_id = "ws-2";
    repo.id = std::to_string(other_repo);
    repo.name = "other";
    repo.server_url = other->base_url();
    repo.local_path = other_ws.root();
    s->open_workspaces.push_back(repo);
    s->current_repo = repo;
  }
  const auto published = commands::publish_editor_binaries_manual(*world().state, &world().events, services, sent_from);
  ASSERT_TRUE(published) << error_message(published.error());
  EXPECT_EQ(fake_server::binaries_publish_bodies(world().server->state()).size(), 1U);
  const json installed =
      json::parse(commands::try_install_editor_binaries(*world().state, &world().events, services, sent_from));
  EXPECT_EQ(installed["status"], "installed") << installed.dump();
  // Neither call may have asked the second server anything, even though its workspace is the
  // current one.
  EXPECT_TRUE(other->requests().empty());
}

// An install stopped at any step of its swap (as a kill stops it: nothing
// after that step runs) is put right by the next one.
TEST_P(EditorBinaries, AnInstallCutShortIsRepairedByTheNextOne) {
  publish_set(team_set());
  struct Stop : std::exception {};
  bool completed = false;
  // Pass k stops the swap at its k-th file operation: k = 1 stops before anything has moved, k = 2
  // after one operation. The loop ends with the first pass whose swap has fewer than k steps and
  // so completes, and the limit of 40 keeps a swap that never completes from looping forever.
  for (int k = 1; !completed && k < 40; ++k) {
    SCOPED_TRACE("stopped at step " + std::to_string(k));
    // The previous pass left the team's module and a marker of the install. Both are undone, or
    // the next install would be up to date and have no swap to stop.
    world().ws.write(bin(module_name()), "module bytes of the game");
    fs::remove(world().ws.root() / ".quarvell/binaries-installed.json");
    int steps = 0;
    unreal::SwapFileOps ops = unreal::SwapFileOps::system();
    const unreal::SwapFileOps plain = ops;
    ops.rename = [&](const fs::path& a, const fs::path& b) {
      // One counter runs through rename, link and remove, so k is a place in the whole order of
      // operations. The throw comes before the real call, which means step k itself is not done.
      if (++steps == k) throw Stop{};
      return plain.rename(a, b);
    };
    ops.link = [&](const fs::path& a, const fs::path& b) {
      if (++steps == k) throw Stop{};
      return plain.link(a, b);
    };
    ops.remove = [&](const fs::path& a) {
      if (++steps == k) throw Stop{};
      return plain.remove(a);
    };
    services.swap_ops = ops;
    const json cut = install();
    completed = cut["status"] == "installed";
    // This is checked before the repair: wherever the swap stops, each of the three paths must
    // still hold a file, old or new.
    for (const auto& name : {bin(module_name()), bin("GameEditor.target"), bin("UnrealEditor.modules")})
      EXPECT_TRUE(fs::exists(world().ws.root() / name)) << name;
    services.swap_ops = unreal::SwapFileOps::system();
    // After a cut the second install repairs and finishes the swap. After a complete one it finds
    // the set in place, which also shows that the marker was written.
    EXPECT_EQ(install()["status"], completed ? "up_to_date" : "installed");
    EXPECT_EQ(world().ws.read(bin(module_name())), "the team's module");
    EXPECT_FALSE(fs::exists(world().ws.root() / ".quarvell/binaries-swap.json"));
    for (const auto& entry : fs::recursive_directory_iterator(world().ws.root()))
      EXPECT_FALSE(entry.path().string().ends_with(".qrold")) << entry.path();
  }
  // Without this the loop could run into its limit with each pass cut short, and the test would
  // not have covered the last steps.
  EXPECT_TRUE(completed);
}

// Each test runs once per layout whatever machine it runs on, because the host's folders and
// library extension come from the parameter and not from the system.
INSTANTIATE_TEST_SUITE_P(BothHosts, EditorBinaries,
                         ::testing::Values(&unreal::kMacEngineLayout, &unreal::kLinuxEngineLayout),
                         [](const auto& row) { return std::string(row.param->host == "Linux" ? "Linux" : "Mac"); });

}  // namespace
}  // namespace quarvell::testing
