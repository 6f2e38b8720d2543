// Clone and create against the test double, with real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "commands/clone.h"
#include "commands/sync.h"
#include "files/snapshots.h"
#include "ignore/default_ignore.h"
#include "judged_by_bytes.h"
#include "support/on_first_read.h"
#include "support/run_records.h"
#include "support/wait_on.h"
#include "workspace/workspace_config.h"
#include "transfer_fixture.h"

namespace quarvell::commands {
namespace {

using fake_server::FaultKind;
using Json = nlohmann::json;

// Each test starts with a signed-in client, no open workspace and a target folder that is not
// there yet. The fake server, the repository and the events sink come from the base fixture.
class Clone : public testing::WorkspaceTest {
 protected:
  // The current repository and the open workspaces are cleared after signing in, so whatever a
  // test later finds there was put there by the call under test. The missing "parent" level means
  // a clone has to make two folders, not one.
  void SetUp() override {
    WorkspaceTest::SetUp();
    handle = signed_in_state();
    handle->write()->current_repo.reset();
    handle->write()->open_workspaces.clear();
    target = folder.path() / "parent" / "game";
  }
  // Left out, the workspace name falls back to the repository's name, "game", and the files are
  // downloaded. Passing true for skip binds the folder without fetching anything.
  Result<std::string> clone(std::optional<std::string> name = std::nullopt, std::optional<bool> skip = std::nullopt) {
    return clone_repository(*handle, &events, repo_id, "game", target.string(), name, skip);
  }
  // This helper returns a value, so a failed read cannot stop the test through ASSERT. It records
  // the failure and hands back a default config, and the caller's comparisons still run.
  workspace::WorkspaceConfig config_of(const std::filesystem::path& at) {
    auto tree = workspace::read_config_tree(workspace::config_path(at));
    EXPECT_TRUE(tree.has_value());
    return tree ? workspace::read_workspace_config(*tree) : workspace::WorkspaceConfig{};
  }
  state::AppStateHandle handle;
  std::filesystem::path target;
};

TEST_F(Clone, DownloadsTheLatestRevisionsAndOpensTheWorkspace) {
  server->state().put_file(repo, "Content/Hero.uasset", "hero 1");
  // Hero.uasset has two revisions and Game.ini is put last. A baseline must carry its own file's
  // latest revision (hero), while the workspace as a whole records the newest one (ini), so mixing
  // the two up fails here.
  const auto hero = server->state().put_file(repo, "Content/Hero.uasset", "hero 2");
  const auto ini = server->state().put_file(repo, "Config/Game.ini", "[game]");

  auto reply = clone("My Game");
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  const Json record = Json::parse(*reply);
  EXPECT_EQ(record["workspace_name"], "My Game");
  EXPECT_EQ(record["id"], repo_id);
  EXPECT_EQ(record["name"], "game");
  EXPECT_EQ(record["server_url"], server->base_url());
  EXPECT_EQ(record["local_path"], target.string());
  EXPECT_EQ(record["last_synced_revision"], ini);
  EXPECT_FALSE(record["last_synced"].is_null());

  EXPECT_EQ(testing::read_file(target / "Content/Hero.uasset"), "hero 2");
  // The mask 0222 picks the write bits of owner, group and others. Mode 0444 gives 0 and passes;
  // mode 0644 gives 0200 and fails, so a downloaded file has to be read-only.
  EXPECT_EQ(testing::mode_of(target / "Content/Hero.uasset") & 0222u, 0u);
  const auto baselines = files::load_snapshots(target);
  EXPECT_EQ(files::snapshot_revision(baselines, "Content/Hero.uasset"), hero);
  EXPECT_EQ(files::snapshot_revision(baselines, "Config/Game.ini"), ini);

  const auto config = config_of(target);
  EXPECT_EQ(config.repository_id, repo_id);
  EXPECT_EQ(config.repository_name, "game");
  EXPECT_EQ(config.server_url, server->base_url());
  EXPECT_EQ(config.owner, "alice");
  EXPECT_EQ(config.workspace_name, "My Game");
  // The workspace id is made during the clone, so the test cannot know it beforehand. It checks
  // instead that the reply, the config on disk and the state in memory agree on one id.
  EXPECT_EQ(config.workspace_id, record["workspace_id"].get<std::string>());
  EXPECT_EQ(config.last_synced_revision, ini);
  EXPECT_EQ(testing::read_file(target / ".quarvellignore"), ignore::kDefaultIgnoreText);

  auto s = handle->read();
  ASSERT_TRUE(s->current_repo.has_value());
  EXPECT_EQ(s->current_repo->workspace_id, config.workspace_id);
  EXPECT_EQ(s->open_workspaces.size(), 1u);
}

TEST_F(Clone, SkippingTheDownloadAsksTheServerNothing) {
  server->state().put_file(repo, "a.txt", "a");
  auto reply = clone(std::nullopt, true);
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  // Not even the file listing may be requested, which is why the recorded revision stays 0
  // although the repository has a file.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(Json::parse(*reply)["last_synced_revision"], 0);
  EXPECT_EQ(Json::parse(*reply)["workspace_name"], "game");
  EXPECT_FALSE(std::filesystem::exists(target / "a.txt"));
  EXPECT_EQ(config_of(target).last_synced_revision, 0);
}

TEST_F(Clone, AnEmptyRepositoryRecordsRevisionZero) {
  auto reply = clone();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Json::parse(*reply)["last_synced_revision"], 0);
  // The raw tree is read because WorkspaceConfig gives 0 both for a stored zero and for a missing
  // key. Only the tree shows that an empty repository gets the key written, whereas a cancelled
  // download leaves it out.
  auto tree = workspace::read_config_tree(workspace::config_path(target));
  ASSERT_TRUE(tree.has_value());
  // table() gives a null pointer when the value is not a table, so this has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(tree->at("workspace").table(), nullptr);
  EXPECT_EQ(tree->at("workspace").table()->at("last_synced_revision"), state::TomlValue(std::int64_t{0}));
}

TEST_F(Clone, AFolderThatIsAlreadyAWorkspaceIsRefused) {
  // Skipping the download is enough here, since the binding alone makes the folder a workspace.
  ASSERT_TRUE(clone(std::nullopt, true).has_value());
  // The whole config text is kept, so a refused clone that rewrote the file with, say, a new
  // workspace id would be noticed.
  const std::string before = testing::read_file(workspace::config_path(target));
  auto again = clone(std::nullopt, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_message(again.error()),
            "Server error: This folder is already a Quarvell repository - use \"Open Local Repository\" instead.");
  EXPECT_EQ(testing::read_file(workspace::config_path(target)), before) << "the binding is kept";
}

TEST_F(Clone, AFolderNotNamedFromTheRootIsRefusedForCloneAndCreate) {
  // Such a path means wherever the client happens to run.
  struct InFolder {
    // A default member initializer runs before the constructor's body, so this holds the folder in
    // use before the change.
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& at) { std::filesystem::current_path(at); }
    // The working directory belongs to the whole process. Restoring it in a destructor also covers
    // the ASSERT lines, which return from the test early, so later tests do not inherit it.
    ~InFolder() { std::filesystem::current_path(before); }
  } in_folder(folder.path());
  // From the test folder the three spellings all lead to the same "game" folder, so one existence
  // check after the loop covers them. The last one shows that a path with ".." in it is refused as
  // well.
  for (const std::string path : {"game", "./game", "parent/../game"}) {
    SCOPED_TRACE(path);
    // The helper clone() passes the absolute target, so the function is called directly here.
    auto cloned = clone_repository(*handle, &events, repo_id, "game", path, std::nullopt, true);
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(error_message(cloned.error()), "Invalid path: the workspace folder must be an absolute path: " + path);
  }
  auto created = create_repository_from_folder(*handle, &events, ".", "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(error_message(created.error()), "Invalid path: the workspace folder must be an absolute path: .");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "game"));
  // Had "." been accepted, the binding would have landed in the test folder itself, not in a
  // subfolder.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / ".quarvell"));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(handle->read()->current_repo.has_value());
}

TEST_F(Clone, AnExistingIgnoreFileStays) {
  // The file is empty on purpose: it must count as existing by its presence, not by having
  // content. Otherwise the default text would replace a user's choice to ignore nothing.
  testing::write_file(target / ".quarvellignore", "");
  ASSERT_TRUE(clone(std::nullopt, true).has_value());
  EXPECT_EQ(testing::read_file(target / ".quarvellignore"), "");
}

TEST_F(Clone, OnlyFilesThatArrivedGetBaselines) {
  server->state().put_file(repo, "ok.txt", "ok");
  server->state().put_file(repo, "broken.txt", "new");
  testing::write_file(target / "broken.txt", "old local copy");
  // The query limits the fault to one path, so ok.txt arrives as usual. The clone as a whole still
  // succeeds, and the failed file shows only through its missing baseline.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Status,
                     .status = 500, .query = {{"path", "broken.txt"}}});
  ASSERT_TRUE(clone().has_value());
  const auto baselines = files::load_snapshots(target);
  // snapshot_revision gives 0 for a path without a baseline, so above 0 means recorded and 0 means
  // not recorded.
  EXPECT_GT(files::snapshot_revision(baselines, "ok.txt"), 0);
  EXPECT_EQ(files::snapshot_revision(baselines, "broken.txt"), 0) << "the old copy is not the server's revision";
  EXPECT_EQ(testing::read_file(target / "broken.txt"), "old local copy");
}

// A clone into a folder that already holds files named like the part files
// of a killed run, with the id of a process that has ended, keeps them.
// A clone of many files leaves their baselines folded into the store, not
// as journal lines that every later read of the workspace applies again.
TEST_F(Clone, ACloneOfManyFilesLeavesItsBaselinesFolded) {
  constexpr int kFiles = 250;
  for (int k = 0; k < kFiles; ++k) server->state().put_file(repo, "Content/F" + std::to_string(k) + ".uasset", "x");
  ASSERT_TRUE(clone().has_value());
  // load_snapshots returns the baselines wherever they are stored, so the counts below cannot show
  // the folding. Only the presence of the store and the absence of the journal do.
  EXPECT_TRUE(std::filesystem::exists(target / ".quarvell/snapshots.json"));
  EXPECT_FALSE(std::filesystem::exists(target / ".quarvell/snapshots.journal"));
  const auto baselines = files::load_snapshots(target);
  EXPECT_EQ(baselines.files.size(), static_cast<std::size_t>(kFiles));
  // The right number of baselines does not prove that they fit the files. Each one is compared
  // with its file, because a mismatch would make an untouched download count as a user's edit.
  for (int k = 0; k < kFiles; ++k)
    EXPECT_FALSE(files::is_locally_modified(target, "Content/F" + std::to_string(k) + ".uasset", baselines)) << k;
}

TEST_F(Clone, FilesNamedLikePartFilesOfEndedProcessesStay) {
  // The process behind this id has ended, so no living owner protects the files. They must stay
  // because nothing but their names ties them to a run.
  const std::string pid = testing::ended_process_id();
  server->state().put_file(repo, "Content/Hero.uasset", "hero");
  // Both name forms are covered, with and without a trailing counter. The files lie in Content,
  // where Hero.uasset lands, so a clearing of that folder would come across them.
  const std::vector<std::string> users = {"Content/draft.uasset.qrpart." + pid,
                                          "Content/draft.uasset.qrpart." + pid + ".3"};
  for (const std::string& path : users) testing::write_file(target / path, "the user's " + path);
  ASSERT_TRUE(clone().has_value());
  EXPECT_EQ(testing::read_file(target / "Content/Hero.uasset"), "hero");
  for (const std::string& path : users) EXPECT_EQ(testing::read_file(target / path), "the user's " + path);
}

// A file made while the clone holds its body is kept as the user left it,
// without a baseline of the server's revision.
TEST_F(Clone, AFileMadeWhileTheCloneDownloadsItIsKept) {
  server->state().put_file(repo, "made.txt", "server made");
  // Made while the server holds the file's body.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .query = {{"path", "made.txt"}}, .before = [&](const std::string&) {
                       testing::write_file(target / "made.txt", "made while it downloaded");
                     }});
  auto reply = clone();
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(testing::read_file(target / "made.txt"), "made while it downloaded");
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(target), "made.txt"), 0);
}

// A file the user makes after the clone judged its path free is not written
// over, also while the clone still judges other paths (here one it must
// read in full).
TEST_F(Clone, AFileMadeAfterItsPathWasJudgedFreeIsKept) {
  server->state().put_file(repo, "a.txt", "server a");
  const auto big = server->state().put_file(repo, "m.bin", "server m");
  // With a baseline that can be settled only by comparing bytes, the clone has to open m.bin, and
  // that read is the moment the hook below waits for.
  testing::make_judged_by_bytes(target, "m.bin", big);
  testing::OnFirstRead make(target / "m.bin", [&] { testing::write_file(target / "a.txt", "made by the user"); });
  auto reply = clone();
  // This comes before the check of the reply, so a run in which the hook never fired is reported
  // as such and not as a puzzling failure about a.txt.
  ASSERT_TRUE(make.fired()) << "the clone never read m.bin";
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(testing::read_file(target / "a.txt"), "made by the user");
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(target), "a.txt"), 0);
  EXPECT_EQ(testing::read_file(target / "m.bin"), "server m") << "the same bytes as its baseline: replaced";
}

// A clone into a folder that already holds a file at a listed path writes
// nothing over it; the first sync keeps it too and names it, so the user
// can let it be replaced.
TEST_F(Clone, AFileAlreadyAtAListedPathStaysAndTheFirstSyncNamesIt) {
  server->state().put_file(repo, "Content/Maps/Main.umap", "server map");
  server->state().put_file(repo, "Config/Game.ini", "server ini");
  testing::write_file(target / "Content/Maps/Main.umap", "my own map");
  auto reply = clone();
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(testing::read_file(target / "Content/Maps/Main.umap"), "my own map");
  EXPECT_EQ(testing::read_file(target / "Config/Game.ini"), "server ini");
  // No baseline is recorded for the kept file. With one, a later sync would take the user's own
  // map for an edit of the server's revision.
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(target), "Content/Maps/Main.umap"), 0);

  // No workspace has to be opened first: the successful clone has already made this one current in
  // the handle.
  auto synced = sync_files(*handle, &events, std::nullopt, false, {});
  ASSERT_TRUE(synced.has_value()) << error_message(synced.error());
  EXPECT_THAT(synced->kept, ::testing::ElementsAre("Content/Maps/Main.umap"));
  EXPECT_EQ(testing::read_file(target / "Content/Maps/Main.umap"), "my own map");
}

// A file kept because it was already at a listed path is one the server
// lists: the clearing of a killed run's part files in its folder leaves it,
// also when its name is that of such a part file.
TEST_F(Clone, AKeptFileNamedLikeAPartFileOfAnEndedRunStays) {
  // As the first local of the test it is destroyed last, after everything below that is set up
  // while it is in place.
  const testing::ScopedRunRecords records;
  const std::string ended = testing::ended_run(testing::RunSteps()
                                                   .folder(target / "Content")
                                                   .note(target / "Content")
                                                   .part(target / "Content", "Hero.uasset",
                                                         "in the folder before the clone"));
  // The id becomes part of file names below, so a failed setup has to stop here before paths are
  // built from it.
  ASSERT_TRUE(is_run_id(ended));
  const auto kept = target / "Content" / ("Hero.uasset.qrpart." + ended);
  // This shows that the ended run really left its part file. Without it, the later checks could
  // pass or fail on a file that never existed.
  ASSERT_TRUE(std::filesystem::exists(kept));
  // The same name is now both a part file of an ended run and a path the server lists.
  // Hero.uasset, listed next to it, makes the clone download into that very folder.
  server->state().put_file(repo, "Content/Hero.uasset.qrpart." + ended, "server copy");
  server->state().put_file(repo, "Content/Hero.uasset", "hero");
  auto reply = clone();
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(testing::read_file(target / "Content/Hero.uasset"), "hero");
  ASSERT_TRUE(std::filesystem::exists(kept)) << "a listed path is never cleared";
  EXPECT_EQ(testing::read_file(kept), "in the folder before the clone");
}

// A clone killed part-way leaves a bound folder: the first sync there takes
// none of the files the clone put in place for the user's edits, keeps the
// file that was in the folder before and an edit made since, and what the
// killed run left of its own (its folder of downloads) is gone.
TEST_F(Clone, AfterAKilledCloneTheFirstSyncTakesNoLandedFileForAnEdit) {
  const testing::ScopedRunRecords records;
  std::vector<std::string> early;
  for (int k = 0; k < 4; ++k) {
    early.push_back("Content/early" + std::to_string(k) + ".txt");
    server->state().put_file(repo, early.back(), "early " + std::to_string(k));
  }
  server->state().put_file(repo, "Content/Maps/Main.umap", "server map");
  testing::write_file(target / "Content/Maps/Main.umap", "my own map");
  server->state().put_file(repo, "late.txt", "late");
  // late.txt is held until the client goes: the clone cannot end before the
  // kill, and the early files land whatever the load.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Stall,
                     .query = {{"path", "late.txt"}}});
  // The clone runs in a child process because it has to be killed outright. The child has its own
  // state, so the handle of this test knows nothing of the new workspace.
  const pid_t pid = start_client({"clone", target.string()});
  ASSERT_GT(pid, 0);
  // The child's progress is read from the baselines it writes to disk. A path counts only once its
  // baseline is recorded, which is what the later sync relies on.
  const auto all_recorded = [&] {
    const files::FileSnapshots recorded = files::load_snapshots(target);
    return std::all_of(early.begin(), early.end(), [&](const std::string& p) { return recorded.files.contains(p); });
  };
  // The wait ends when the four baselines are there or when the child has gone, whichever comes
  // first. It is an EXPECT so that a failure still goes on to kill_child and leaves no client
  // running.
  EXPECT_TRUE(testing::wait_on(all_recorded, testing::child_ended(pid))) << "the clone ended before the early files landed";
  // A fatal failure inside a called function returns only from that function. This wrapper makes
  // the test stop as well.
  ASSERT_NO_FATAL_FAILURE(kill_child(pid, "the clone"));
  for (std::size_t k = 0; k < early.size(); ++k)
    ASSERT_EQ(testing::read_file(target / early[k]), "early " + std::to_string(k));
  EXPECT_FALSE(std::filesystem::exists(target / "late.txt"));
  // This file has a baseline, so the change counts as an edit. The other three early files stay as
  // the clone left them, and the sync must tell the two cases apart.
  testing::write_file(target / early[0], "edited after the kill");

  // Without this the sync would run into the same stall when it asks for late.txt.
  server->clear_faults();
  // The binding was written before the downloads were finished, so even a killed clone leaves a
  // workspace id to open the folder with.
  const workspace::WorkspaceConfig bound = config_of(target);
  records::Repository opened;
  ASSERT_TRUE(bound.workspace_id.has_value());
  opened.workspace_id = *bound.workspace_id;
  opened.workspace_name = bound.workspace_name.value_or("game");
  opened.id = repo_id;
  opened.name = "game";
  opened.server_url = server->base_url();
  opened.local_path = target;
  // The repository record is put together from the config on disk and set as current, since the
  // clone that would have done so ran in the killed process.
  handle->write()->current_repo = opened;
  auto synced = sync_files(*handle, &events, std::nullopt, false, {});
  ASSERT_TRUE(synced.has_value()) << error_message(synced.error());
  // The match is exact: the edited early file is not listed as kept, because it has a baseline. In
  // the same way, late.txt alone in the downloads proves that no early file was fetched again.
  EXPECT_THAT(synced->kept, ::testing::ElementsAre("Content/Maps/Main.umap"));
  EXPECT_THAT(synced->downloaded_paths, ::testing::ElementsAre("late.txt"));
  EXPECT_EQ(testing::read_file(target / "Content/Maps/Main.umap"), "my own map");
  EXPECT_EQ(testing::read_file(target / early[0]), "edited after the kill");
  const files::FileSnapshots recorded = files::load_snapshots(target);
  EXPECT_TRUE(files::is_locally_modified(target, early[0], recorded));
  // The loop starts at 1 because early[0] was edited above and is expected to differ.
  for (std::size_t k = 1; k < early.size(); ++k)
    EXPECT_FALSE(files::is_locally_modified(target, early[k], recorded)) << early[k];
  for (const std::string& entry : testing::tree_of(target)) {
    EXPECT_EQ(entry.find(".qrpart."), std::string::npos) << entry;
    EXPECT_EQ(entry.find(".tmp-"), std::string::npos) << entry;
    EXPECT_FALSE(entry.starts_with(".quarvell/incoming")) << entry;
  }
}

TEST_F(Clone, ACancelledDownloadLeavesNoTab) {
  server->state().put_file(repo, "a.txt", "a");
  // The delay keeps the download open, so the clone comes back through the cancel and not by
  // finishing first.
  server->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Delay,
                     .delay = testing::kHangGuard});
  std::thread canceller([&] {
    // The cancel has to wait until the request has reached the server. Sent earlier, it could find
    // no download under way, and the clone would run on.
    wait_for_request("/api/files/" + repo_id + "/content");
    // Not knowing the new workspace's id, a Cancel of every download.
    ASSERT_TRUE(cancel_download(*handle).has_value());
  });
  auto reply = clone();
  // The join comes before the first ASSERT. An ASSERT that returned with the thread still joinable
  // would destroy it and end the whole process.
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_code(reply.error().kind), "CANCELLED");
  EXPECT_FALSE(handle->read()->current_repo.has_value());
  EXPECT_EQ(config_of(target).last_synced_revision, 0);
  // The binding stays on disk after a cancel, but without a synced revision. The line above cannot
  // show that, since it reads 0 for a missing key too.
  auto tree = workspace::read_config_tree(workspace::config_path(target));
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(tree->at("workspace").table()->contains("last_synced_revision"));
}

TEST_F(Clone, NeedsASignIn) {
  handle->write()->token.reset();
  auto reply = clone();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::NotAuthenticated);
  // The refusal has to come before any folder is made, so a client that is not signed in leaves
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Creating repositories needs an administrator.
class Create : public Clone {
 protected:
  // The base setup signs in an ordinary user, so the token and the user record are both replaced
  // by those of a new administrator. The write handle is local, so it is released before the test
  // body asks for the state.
  void SetUp() override {
    Clone::SetUp();
    const auto boss = server->state().add_user({.username = "boss", .password = "pw", .role = "admin"});
    auto s = handle->write();
    s->token = server->state().mint_token(boss, std::nullopt);
    s->user = records::CurrentUser{std::to_string(boss), "boss", std::nullopt, "admin", false};
  }
};

TEST_F(Create, MakesTheRepositoryFromATrimmedNameAndBindsTheFolder) {
  // This also makes the target itself, which create needs: unlike clone, it refuses a folder that
  // does not exist.
  std::filesystem::create_directories(target / ".quarvell");  // a state folder without binding is fine
  testing::write_file(target / "mine.txt", "local work");
  auto reply = create_repository_from_folder(*handle, &events, target.string(), "  tools \t");
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  const auto sent = server->requests();
  // The count is an ASSERT because sent[0] is read next. A single request also means that mine.txt
  // was not uploaded, which fits the recorded revision 0.
  ASSERT_EQ(sent.size(), 1u) << "one request, no download";
  EXPECT_EQ(sent[0].target, "/api/repositories");
  EXPECT_EQ(Json::parse(sent[0].body)["name"], "tools");
  const Json record = Json::parse(*reply);
  EXPECT_EQ(record["name"], "tools");
  EXPECT_EQ(record["last_synced_revision"], 0);
  // The fixture already has a repository, so a different id shows that a new one was made and
  // bound.
  EXPECT_NE(record["id"], repo_id);
  const auto config = config_of(target);
  EXPECT_EQ(config.repository_id, record["id"].get<std::string>());
  EXPECT_EQ(config.workspace_name, "tools");
  EXPECT_EQ(testing::read_file(target / "mine.txt"), "local work");
}

TEST_F(Create, RefusesBeforeAskingTheServer) {
  testing::write_file(folder.path() / "a-file", "x");
  std::filesystem::create_directories(folder.path() / "bound/.quarvell");
  // A bare table header without any id is enough: the config file's presence makes the folder a
  // workspace, not its content.
  testing::write_file(folder.path() / "bound/.quarvell/config.toml", "[repository]\n");
  struct Row {
    std::string name;
    std::string path;
    std::string repo_name;
    std::string message;
  };
  // Each row breaks one rule and keeps its other inputs valid, so the expected message can come
  // only from that rule.
  const std::vector<Row> rows = {
      {"blank name", target.string(), " \t ", "Server error: Repository name is required"},
      {"missing folder", (folder.path() / "none").string(), "x",
       "Repository not found: Folder does not exist: " + (folder.path() / "none").string()},
      {"a file, not a folder", (folder.path() / "a-file").string(), "x",
       "Repository not found: Folder does not exist: " + (folder.path() / "a-file").string()},
      {"already a workspace", (folder.path() / "bound").string(), "x",
       "Server error: This folder is already a Quarvell repository - use \"Open Local Repository\" instead."},
  };
  // The blank-name row points at target. With the folder in place, the name is the only thing
  // wrong there.
  std::filesystem::create_directories(target);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = create_repository_from_folder(*handle, &events, row.path, row.repo_name);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(error_message(reply.error()), row.message);
  }
  // One check after the loop covers the four rows, since a request sent by any of them would still
  // be in the list.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace quarvell::commands
