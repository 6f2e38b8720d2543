// The download, sync and history commands answer through the dispatch,
// with their arguments read by their page keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/file_stamp.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "transfer_fixture.h"

namespace quarvell::app {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

class TransfersDispatch : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    base.state = signed_in_state();
    base.events = &events;
  }
  Answer call(std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(invoke_handler(base, name, args, reply, pool)) << name;
    return future.get();
  }
  TaskPool pool;
  CommandContext base;
};

TEST_F(TransfersDispatch, EveryCommandAnswers) {
  const auto rev = server->state().put_file(repo, "a.txt", "a");
  const std::string clone_to = (folder.path() / "clone").string();
  testing::write_file(root / "mine.txt", "mine", 0644);
  // The stamp a question about it carries, which the answer sends back.
  const std::string mine_stamp = stamp_token(stamp_of(root / "mine.txt"));
  struct Row {
    std::string name;
    std::string args;
    bool ok;
    std::string starts;
  };
  const std::vector<Row> rows = {
      {"check_pending_sync", "{}", true, "1"},
      {"sync_files", R"({"paths":null,"force":null})", true,
       R"({"downloaded":1,"skipped":0,"total_server_files":1,"downloaded_paths":["a.txt"],"removed":0,"failed":[],"kept":[],)"
       R"("kept_stamps":[]})"},
      // The user's own file: a forced sync asks, and writes nothing without consent.
      {"sync_paths_at_risk", R"({"paths":["a.txt","mine.txt"]})", true,
       R"({"paths":["mine.txt"],"stamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})"},
      {"sync_files", R"({"paths":["a.txt","mine.txt"],"force":true})", false,
       R"({"code":"FILE_ERROR","error":"File error: Not synced: 1 file checked out, modified or locked by you would )"
       R"(be overwritten: mine.txt"})"},
      {"sync_files", R"({"paths":["a.txt"],"force":true,"overwrite":"a.txt"})", false,
       "invalid args `overwrite` for command `sync_files`: "},
      {"get_repository_history", R"({"limit":null})", true, R"([{"commit_hash":)"},
      {"get_file_history", R"({"path":"a.txt"})", true, R"([{"commit_hash":)"},
      {"get_revision_content", R"({"path":"a.txt","revision":)" + std::to_string(rev) + "}", true,
       R"({"text":"a","size":1,"is_binary":false,"too_large":false})"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) + R"(,"saveTo":"b.txt"})",
       true, "null"},
      {"download_commit_files", R"({"commitHash":"c","files":[{"path":"a.txt","revision":)" + std::to_string(rev) +
                                    R"(}],"mode":"commit"})",
       true, "1"},
      {"download_commit_files", R"({"commitHash":"c","files":{},"mode":"commit"})", false,
       "invalid args `files` for command `download_commit_files`: "},
      // The user's own file stands where the restore would write.
      {"restore_paths_at_risk",
       R"({"commitHash":"","files":[{"path":"a.txt","revision":1},{"path":"mine.txt","revision":1}],"mode":"commit"})",
       true, R"({"paths":["mine.txt"],"stamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) + R"(,"saveTo":"mine.txt"})",
       false,
       R"({"code":"FILE_ERROR","error":"File error: Not restored: 1 file checked out or modified here would be )"
       R"(overwritten: mine.txt"})"},
      // A name without the question's stamp agrees to nothing.
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"]})",
       false, R"({"code":"FILE_ERROR","error":"File error: Not restored: 1 file)"},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"],"overwriteStamps":"s1"})",
       false, "invalid args `overwriteStamps` for command `download_file_revision`: "},
      {"download_file_revision", R"({"path":"a.txt","revision":)" + std::to_string(rev) +
                                     R"(,"saveTo":"mine.txt","overwrite":["mine.txt"],)" +
                                     R"("overwriteStamps":[{"path":"mine.txt","stamp":")" + mine_stamp + R"("}]})",
       true, "null"},
      {"download_commit_files", R"({"commitHash":"c","files":[],"mode":"commit","overwrite":"mine.txt"})", false,
       "invalid args `overwrite` for command `download_commit_files`: "},
      {"cancel_download", "{}", true, "null"},
      {"cancel_download", R"({"workspaceId":"ws-1"})", true, "null"},
      {"cancel_download", R"({"workspaceId":7})", false, "invalid args `workspaceId` for command `cancel_download`: "},
      {"clone_repository",
       R"({"repoId":")" + repo_id + R"(","repoName":"game","localPath":")" + clone_to + R"(","skipDownload":true})",
       true, R"({"workspace_id":")"},
      {"create_repository_from_folder", R"({"localPath":"/nowhere","name":"  "})", false,
       R"({"code":"SERVER_ERROR","error":"Server error: Repository name is required"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args);
    const Answer answer = call(row.name, row.args);
    EXPECT_EQ(answer.ok, row.ok) << answer.text;
    EXPECT_THAT(answer.text, ::testing::StartsWith(row.starts));
  }
  EXPECT_EQ(testing::read_file(root / "b.txt"), "a");
  EXPECT_EQ(testing::read_file(root / "mine.txt"), "a") << "replaced once agreed";
}

}  // namespace
}  // namespace quarvell::app
