/*
 * Checks log_ignored through a captured log: a success writes nothing, and a failure writes one
 * warning that gives the action, the error and the reason it may be passed over.
 */
#include "core/ignored.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "unit/log_capture.h"

namespace quarvell {
namespace {

TEST(LogIgnored, AFailureIsLoggedWithTheReasonItMayBeLetGoAndSuccessIsSilent) {
  testing::LogCapture log;
  log_ignored(target_logger("quarvell::state"), Result<void>{}, "saving the open tabs", "an older layout returns");
  EXPECT_TRUE(log.lines().empty());

  log_ignored(target_logger("quarvell::state"), std::unexpected(file_error_text("disk full\n")), "saving the open tabs",
              "an older layout returns");
  // ASSERT ends the test here on a wrong count, because the checks below index the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  EXPECT_TRUE(log.lines()[0].text.starts_with("saving the open tabs failed: File error: disk full"));
  EXPECT_TRUE(log.lines()[0].text.ends_with("; an older layout returns")) << log.text();
}

}  // namespace
}  // namespace quarvell
