// checkin_files and cancel_upload as the page calls them.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "integration/checkin_fixture.h"
#include "main/dispatch.h"
#include "main/task_pool.h"

namespace quarvell::app {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

Answer call(testing::CheckinWorld& w, std::string_view name, const std::string& args, TaskPool& pool) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  CommandContext context{std::string(name), w.state, &w.events, nullptr};
  EXPECT_TRUE(invoke_handler(context, name, args, reply, pool));
  return future.get();
}

TEST(CheckinDispatch, CheckInAndCancelAnswerThroughTheCommandTable) {
  testing::CheckinWorld w;
  TaskPool pool;
  w.ws.write("Source/Door.cpp", "int door;");
  const Answer cancelled = call(w, "cancel_upload", "{}", pool);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_TRUE(w.state->read()->upload_cancel->load());

  const Answer done =
      call(w, "checkin_files", R"({"paths":["Source/Door.cpp"],"message":"Door","deletePaths":[],"compiledOk":null})", pool);
  EXPECT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, "null");
  EXPECT_EQ(w.server->state().content(w.repo_id, "Source/Door.cpp"), "int door;");

  const Answer missing = call(w, "checkin_files", R"({"paths":[],"message":"m"})", pool);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `deletePaths` for command `checkin_files`: command checkin_files missing required key "
            "deletePaths");

  // A failure is the command's error object.
  const Answer failed = call(w, "checkin_files", R"({"paths":[],"message":"m","deletePaths":["nowhere.txt"]})", pool);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"({"code":"SERVER_ERROR","error":"Server error: nowhere.txt is not on the server"})");
}

}  // namespace
}  // namespace quarvell::app
