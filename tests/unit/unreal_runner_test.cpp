// The engine script runner against scripts that print awkward output,
// ignore stop signals, and leave processes behind: every line arrives in
// order, a stop ends the whole group, nothing leaks into or out of the run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/text.h"
#include "unit/log_capture.h"
#include "unit/unreal_fake_engine.h"
#include "unreal/build_runner.h"

namespace quarvell::unreal {
namespace {

using testing::OutputRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr StopTimes kQuickStop{.term_grace = std::chrono::milliseconds(400),
                               .drain_grace = std::chrono::milliseconds(400),
                               .probe = std::chrono::milliseconds(20)};
// Batches that keep every line, for the tests of what the lines are.
constexpr OutputBatching kEveryLine{.max_records = std::size_t{1} << 30, .max_bytes = std::size_t{1} << 40};

// A page that has not taken the last build-output event while `behind`.
class SlowPage final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override { events.emit(event, std::move(payload_json)); }
  std::size_t pending(std::string_view) const override { return behind.load() ? 1 : 0; }
  testing::RecordingEvents events;
  std::atomic<bool> behind{true};
};

class ScriptRunner : public ::testing::Test {
 protected:
  fs::path script(const std::string& body) {
    const fs::path path = dir.path() / ("script" + std::to_string(scripts++) + ".sh");
    testing::write_script(path, body);
    return path;
  }
  Result<int> run(const fs::path& path, const BuildContext* with = nullptr, const StopTimes& times = kQuickStop) {
    return run_build_process({path, {}, dir.path()}, &events, with, times, kEveryLine);
  }
  // Starts a run on a thread; its result lands in `result`.
  std::thread start(const fs::path& path, Result<int>& result, const StopTimes& times = kQuickStop) {
    return std::thread([this, path, &result, times] { result = run(path, &context, times); });
  }
  bool saw(const std::string& data) {
    for (const auto& r : testing::output_records(events))
      if (r.data == data) return true;
    return false;
  }

  testing::TempDir dir{"quarvell-runner"};
  testing::RecordingEvents events;
  testing::LogCapture log;
  BuildContext context{std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<state::StopChannel>()};
  int scripts = 0;
};

TEST_F(ScriptRunner, LinesArriveInOrderWithLineEndsRemoved) {
  struct Case {
    std::string name;
    std::string printf_text;  // the script's standard output, as printf format
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"CRLF, LF and no final line end", "a\\r\\nb\\nc", {"a", "b", "c"}},
      {"empty lines are lines", "\\n\\nx\\n", {"", "", "x"}},
      {"a carriage return inside a line stays", "p\\rq\\r\\n", {"p\rq"}},
      {"a lone carriage return at the end stays", "tail\\r", {"tail\r"}},
      {"bytes that are not UTF-8 are replaced", "bad \\377\\376 end\\nafter\\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD end", "after"}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto code = run(script("printf '" + c.printf_text + "'\n"));
    ASSERT_TRUE(code.has_value()) << code.error().detail;
    EXPECT_EQ(*code, 0);
    std::vector<OutputRecord> expected;
    for (const auto& line : c.lines) expected.push_back({"stdout", line});
    expected.push_back({"exit", "0"});
    EXPECT_EQ(testing::output_records(events), expected);
  }
}

TEST_F(ScriptRunner, LongLinesComeInPiecesAndManyLinesOnBothStreamsArriveWhole) {
  // A line far longer than the read buffer and than a line may be, and
  // enough output on standard error to fill its pipe while standard output
  // is also written.
  auto code = run(script("i=0\n"
                         "long=$(head -c 100000 /dev/zero | tr '\\0' x)\n"
                         "echo \"$long\"\n"
                         "seq 1 20000 >&2\n"
                         "echo done\n"));
  ASSERT_TRUE(code.has_value());
  const auto out = testing::records_of(events, "stdout");
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0].data, std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(out[1].data, std::string(100000 - kMaxLineBytes, 'x'));
  EXPECT_EQ(out[2].data, "done");
  const auto err = testing::records_of(events, "stderr");
  ASSERT_EQ(err.size(), 20000U);
  for (std::size_t i = 0; i < err.size(); ++i) ASSERT_EQ(err[i].data, std::to_string(i + 1));
  EXPECT_EQ(testing::output_records(events).back(), (OutputRecord{"exit", "0"}));
}

// Tens of thousands of lines in well under a second: a handful of events,
// the first at once and then at most one an interval, holding every line
// in order.
TEST_F(ScriptRunner, LinesGoOutInBatchesOfAtMostOneEventAnInterval) {
  const auto started = std::chrono::steady_clock::now();
  auto code = run(script("for k in 0 1 2 3 4; do seq $((k*6000+1)) $((k*6000+6000)); sleep 0.1; done\n"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code.has_value());
  const auto out = testing::records_of(events, "stdout");
  ASSERT_EQ(out.size(), 30000U);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].data, std::to_string(i + 1));
  EXPECT_EQ(testing::output_records(events).back(), (OutputRecord{"exit", "0"}));
  const auto sent = events.named(kBuildOutputEvent);
  // One at the start, one an interval, and the final one.
  EXPECT_LE(sent.size(), static_cast<std::size_t>(elapsed / kEveryLine.interval) + 2);
  for (const auto& e : sent) EXPECT_EQ(nlohmann::json::parse(e.payload).at("dropped"), 0) << e.payload;
}

// While the page has not taken the last event, the lines gather within the
// bounds: the newest are kept, the count of the others goes with them, and
// the final record is never what is dropped.
TEST_F(ScriptRunner, APageThatDoesNotKeepUpGetsTheNewestLinesAndHowManyWereDropped) {
  struct Case {
    std::string name;
    OutputBatching limits;
    std::size_t kept;  // the records of the one event, the final one included
  };
  // The JSON text of a record of a 100-byte line.
  constexpr std::size_t kRecord = std::string_view(R"({"stream":"stdout","data":""})").size() + 100;
  const std::vector<Case> cases{
      {"at most so many records", {.interval = std::chrono::milliseconds(20), .max_records = 100}, 100},
      // 19 lines and the shorter final record.
      {"at most so many bytes", {.interval = std::chrono::milliseconds(20), .max_bytes = 20 * kRecord}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowPage page;
    const auto path = script("seq -f '%0100.0f' 1 5000\n");
    auto code = run_build_process({path, {}, dir.path()}, &page, nullptr, kQuickStop, c.limits);
    ASSERT_TRUE(code.has_value());
    const auto sent = page.events.named(kBuildOutputEvent);
    ASSERT_EQ(sent.size(), 1U) << "nothing goes while the page is behind but the end";
    const auto batch = nlohmann::json::parse(sent[0].payload);
    const auto& lines = batch.at("lines");
    ASSERT_EQ(lines.size(), c.kept);
    EXPECT_EQ(batch.at("dropped"), 5001 - c.kept);
    for (std::size_t i = 0; i + 1 < c.kept; ++i) {
      char expected[128];
      std::snprintf(expected, sizeof expected, "%0100zu", 5000 - (c.kept - 1) + i + 1);
      ASSERT_EQ(lines[i].at("data"), expected);
    }
    EXPECT_EQ(lines.back(), (nlohmann::json{{"stream", "exit"}, {"data", "0"}}));
  }
}

// A script that prints megabytes without a line end: every event holds at
// most a line's bound of whole characters, and together they are the output.
TEST_F(ScriptRunner, OutputWithoutALineEndComesInPiecesOfWholeCharacters) {
  auto code = run(script("i=0\nwhile [ $i -lt 40000 ]; do printf 'ab\\303\\251\\342\\202\\254\\360\\237\\216\\256'; "
                         "i=$((i+1)); done\n"));
  ASSERT_TRUE(code.has_value());
  const std::string unit = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE";  // 1, 2, 3 and 4 bytes a character
  std::string joined;
  const auto out = testing::records_of(events, "stdout");
  ASSERT_GT(out.size(), 1U);
  for (const auto& r : out) {
    ASSERT_LE(r.data.size(), kMaxLineBytes);
    ASSERT_TRUE(is_valid_utf8(r.data));
    joined += r.data;
  }
  std::string expected;
  for (int i = 0; i < 40000; ++i) expected += unit;
  EXPECT_TRUE(joined == expected) << "no character was cut and replaced";
}

// The cuts of a line beyond the bound (8 bytes here), fed whole and one
// byte at a time: pieces of at most the bound, each before the first byte
// of a character; a line at the bound and the CR of a CRLF stay one line.
TEST(LineSplitter, ALineBeyondTheBoundGoesInPiecesCutBetweenCharacters) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"at the bound", "12345678\n", {"12345678"}},
      {"one beyond", "123456789\n", {"12345678", "9"}},
      {"at the bound with CRLF", "12345678\r\nz\n", {"12345678", "z"}},
      {"a CR inside a long line stays", "1234567\r9\n", {"1234567\r", "9"}},
      {"twice the bound", "1234567812345678\n", {"12345678", "12345678"}},
      {"a 2-byte character across the cut", "1234567\xC3\xA9z\n", {"1234567", "\xC3\xA9z"}},
      {"a 4-byte character across the cut", "12345\xF0\x9F\x8E\xAE\n", {"12345", "\xF0\x9F\x8E\xAE"}},
      {"bytes that are not UTF-8 are cut at the bound", "1234\x80\x80\x80\x80\x80\x80\n",
       {"1234\x80\x80\x80\x80", "\x80\x80"}},
      {"no line end at all", "abcdefghijklmnopqrs", {"abcdefgh", "ijklmnop", "qrs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool bytewise : {false, true}) {
      LineSplitter splitter(8);
      std::vector<std::string> lines;
      const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
      if (bytewise) {
        for (const char byte : c.input) splitter.feed(std::string_view(&byte, 1), keep);
      } else {
        splitter.feed(c.input, keep);
      }
      splitter.finish(keep);
      EXPECT_EQ(lines, c.lines) << (bytewise ? "byte by byte" : "whole");
    }
  }
}

TEST_F(ScriptRunner, ANonUtf8LineNeverStopsTheBuild) {
  // The script keeps writing long after the bad line; had the pipe been
  // closed, its next write would end that writer with SIGPIPE and the build
  // would fail (exit 9 here).
  auto code = run(script("printf 'caf\\351\\n'\nseq 1 50000 || exit 9\nprintf 'err \\377\\n' >&2\n"
                         "seq 1 50000 >&2 || exit 9\nexit 0\n"));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const auto out = testing::records_of(events, "stdout");
  ASSERT_EQ(out.size(), 50001U);
  EXPECT_EQ(out.front().data, "caf\xEF\xBF\xBD");
  EXPECT_EQ(out.back().data, "50000");
  const auto err = testing::records_of(events, "stderr");
  ASSERT_EQ(err.size(), 50001U);
  EXPECT_EQ(err.back().data, "50000");
  for (const auto& r : testing::output_records(events)) EXPECT_TRUE(is_valid_utf8(r.data));
}

TEST_F(ScriptRunner, TheExitCodeEndsTheRecords) {
  struct Case {
    std::string body;
    int code;
  };
  for (const Case& c : {Case{"exit 3\n", 3}, Case{"kill -9 $$\n", -1}, Case{"exit 0\n", 0}}) {
    SCOPED_TRACE(c.body);
    events.clear();
    auto code = run(script(c.body), &context);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    EXPECT_THAT(testing::output_records(events), ElementsAre(OutputRecord{"exit", std::to_string(c.code)}));
    EXPECT_EQ(context.running_builds->load(), 0U);
  }
}

TEST_F(ScriptRunner, AMissingScriptIsReportedBeforeAnythingStarts) {
  auto code = run(dir.path() / "Build.sh", &context);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), file_error_text("Script not found: " + (dir.path() / "Build.sh").string()));
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(context.running_builds->load(), 0U);
}

TEST_F(ScriptRunner, AStopEndsAScriptThatIgnoresTerminateByForce) {
  // The script and a child of its group both ignore SIGTERM.
  const fs::path child_pid = dir.path() / "child.pid";
  const fs::path path = script("trap '' TERM\n(trap '' TERM; sleep 60) &\necho $! > '" + child_pid.string() +
                               "'\necho ready\nwhile :; do sleep 1; done\n");
  Result<int> result = 0;
  std::thread runner = start(path, result);
  ASSERT_TRUE(testing::eventually([&] { return saw("ready"); }));
  context.stop->send();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, -1);
  EXPECT_THAT(testing::output_records(events),
              ElementsAre(OutputRecord{"stdout", "ready"}, OutputRecord{"stderr", "--- Cancelling build... ---"},
                          OutputRecord{"stderr", "--- Build did not stop, forcing... ---"},
                          OutputRecord{"cancelled", "-1"}));
  const pid_t child = std::stoi(testing::read_text(child_pid));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(child, 0) != 0; })) << "a member of the group survived";
  EXPECT_EQ(context.running_builds->load(), 0U);
  EXPECT_THAT(testing::zombie_children(), ::testing::IsEmpty());
}

TEST_F(ScriptRunner, AScriptThatExitsOnTerminateIsNotForced) {
  // The shell's own note about its killed `sleep` is not what is tested.
  const fs::path path = script("exec 2>/dev/null\ntrap 'exit 143' TERM\necho ready\nwhile :; do sleep 0.05; done\n");
  Result<int> result = 0;
  // The full grace: a group that empties in time is never forced, however
  // slow the machine.
  std::thread runner = start(path, result, StopTimes{});
  ASSERT_TRUE(testing::eventually([&] { return saw("ready"); }));
  context.stop->send();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 143);
  EXPECT_THAT(testing::output_records(events),
              ElementsAre(OutputRecord{"stdout", "ready"}, OutputRecord{"stderr", "--- Cancelling build... ---"},
                          OutputRecord{"cancelled", "143"}));
}

TEST_F(ScriptRunner, OneStopEndsEveryRunningScriptAndNotALaterOne) {
  const fs::path path = script("echo ready\nexec sleep 60\n");
  Result<int> first = 0, second = 0;
  std::thread a = start(path, first);
  std::thread b = start(path, second);
  ASSERT_TRUE(testing::eventually([&] {
    return testing::records_of(events, "stdout").size() == 2 && context.running_builds->load() == 2;
  }));
  context.stop->send();
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, -1);
  EXPECT_EQ(*second, -1);
  EXPECT_EQ(testing::records_of(events, "cancelled").size(), 2U);

  // A run that starts after the stop runs to its end.
  events.clear();
  auto later = run(script("sleep 0.2\necho finished\n"), &context);
  ASSERT_TRUE(later.has_value());
  EXPECT_THAT(testing::output_records(events),
              ElementsAre(OutputRecord{"stdout", "finished"}, OutputRecord{"exit", "0"}));
}

TEST_F(ScriptRunner, AProcessThatLeftTheGroupAndKeepsThePipeIsGivenUpAfterTheGrace) {
  const fs::path escaped_pid = dir.path() / "escaped.pid";
  auto code = run(script("setsid sh -c 'echo $$ > \"" + escaped_pid.string() + "\"; exec sleep 30' &\n"
                         "while [ ! -s '" + escaped_pid.string() + "' ]; do sleep 0.01; done\necho bye\n"));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_THAT(testing::output_records(events), ElementsAre(OutputRecord{"stdout", "bye"}, OutputRecord{"exit", "0"}));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "build output readers still open after the process exited; a descendant escaped the process "
                      "group and kept the pipe"));
  ::kill(std::stoi(testing::read_text(escaped_pid)), SIGKILL);
}

TEST_F(ScriptRunner, TheScriptGetsNoDescriptorOfTheClient) {
  // A descriptor some library opened without close-on-exec, and the pipes of
  // another run that is going on at the same time.
  const int opened = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(opened, 0);
  constexpr int kStray = 50;
  ASSERT_EQ(::dup2(opened, kStray), kStray);
  ::close(opened);
  Result<int> other = 0;
  std::thread busy = start(script("echo ready\nexec sleep 60\n"), other);
  ASSERT_TRUE(testing::eventually([&] { return saw("ready"); }));

  auto code = run(script("for fd in /proc/$$/fd/*; do echo \"fd ${fd##*/}\"; done\n"));
  context.stop->send();
  busy.join();
  ::close(kStray);
  ASSERT_TRUE(code.has_value());
  std::set<int> fds;
  for (const auto& r : testing::records_of(events, "stdout"))
    if (r.data.starts_with("fd ")) fds.insert(std::stoi(r.data.substr(3)));
  // The three standard ones, the folder the shell is listing (the lowest
  // free number) and the shell's own descriptor of the script file.
  ASSERT_EQ(fds.size(), 5U) << ::testing::PrintToString(fds);
  EXPECT_THAT(fds, ::testing::IsSupersetOf({0, 1, 2, 3}));
  EXPECT_FALSE(fds.contains(kStray));
  EXPECT_GE(*fds.rbegin(), 10) << "the fifth is the shell's script descriptor";
}

TEST_F(ScriptRunner, TheScriptStartsWithDefaultSignalHandling) {
  // The client ignores SIGPIPE for itself; a script's pipelines must still
  // end their writers the usual way.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto code = run(script("yes | head -n 1 > /dev/null\ngrep SigIgn /proc/self/status\n"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  bool found = false;
  for (const auto& r : testing::records_of(events, "stdout")) {
    if (!r.data.starts_with("SigIgn:")) continue;
    found = true;
    const unsigned long long ignored = std::stoull(r.data.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << r.data;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quarvell::unreal
