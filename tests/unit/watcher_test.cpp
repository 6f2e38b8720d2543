// The file watcher: which paths count, the debounce of a burst into one
// event, the slot's start, stop and release, and the inotify stream
// following folders as they appear.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait_on.h"
#include "unit/log_capture.h"
#include "unit/workspace_scratch.h"
#include "watcher/file_watcher.h"

namespace quarvell::watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class RecordingSink final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload), Clock::now()});
  }
  struct Event {
    std::string name;
    std::string payload;
    Clock::time_point at;
  };
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

using testing::eventually;
using testing::touched_until_seen;

// Until the loop has taken every message sent so far and then a whole quiet
// period passed without a new one: after that, no event can still come.
void wait_until_settled(const LoopProbe& probe) {
  ASSERT_TRUE(eventually([&] {
    const auto seen = probe.messages.load();
    const auto quiet = probe.quiet_periods.load();
    if (seen == 0) return false;
    if (!eventually([&] { return probe.quiet_periods.load() > quiet; })) return false;
    return probe.messages.load() == seen;
  }));
}

TEST(WatcherFilter, JudgesThePathBelowTheWatchedFolder) {
  struct Case {
    std::string root;
    std::string path;
    bool counts;
  };
  const std::vector<Case> cases{
      {"/home/u/game", "/home/u/game/Content/Hero.uasset", true},
      {"/home/u/game", "/home/u/game/.quarvell/config.toml", false},
      {"/home/u/game", "/home/u/game/.quarvellignore", false},
      {"/home/u/game", "/home/u/game/Sub/.quarvell/x", false},
      {"/home/u/game", "/home/u/game", true},
      // The workspace itself lies under a folder whose name holds the word.
      {"/home/u/.quarvell-work/game", "/home/u/.quarvell-work/game/Content/Hero.uasset", true},
      {"/home/u/.quarvell-work/game/", "/home/u/.quarvell-work/game/Content/Hero.uasset", true},
      {"/home/u/.quarvell-work/game", "/home/u/.quarvell-work/game/.quarvell/snapshots.json", false},
      // Only the state folder and the ignore file themselves are the
      // client's: names that merely hold the word are the user's files.
      {"/home/u/game", "/home/u/game/.quarvell", false},
      {"/home/u/game", "/home/u/game/.quarvell/x", false},
      {"/home/u/game", "/home/u/game/.quarvellish", true},
      {"/home/u/game", "/home/u/game/.quarvell-tools/x.txt", true},
      {"/home/u/game", "/home/u/game/Docs/my.quarvell.notes", true},
      {"/home/u/game", "/home/u/game/Docs/.quarvellignore.bak", true},
      {"/", "/.quarvell/x", false},
      {"/", "/Docs/my.quarvell.notes", true},
      {"/home/u/game", "/home/u/game.quarvell/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(counts_as_change(c.root, c.path), c.counts) << c.root << " " << c.path;
}

TEST(WatcherFilter, TellsWhichChangesMayChangeTheProject) {
  struct Case {
    std::string path;
    bool project;
  };
  const std::vector<Case> cases{
      {"/w/Game.uproject", true},
      {"/w/Source", true},
      {"/w/Source/Game/Game.Build.cs", true},
      {"/w/Game/Game.uproject", true},
      {"/w/Game/Source/Game/Hero.cpp", true},
      {"/w/a/b/Game.uproject", true},
      {"/w/a/b/Source/x.cpp", true},
      // Deeper than a project file is looked for.
      {"/w/a/b/c/Game.uproject", false},
      {"/w/a/b/c/Source/x.cpp", false},
      {"/w/Content/Hero.uasset", false},
      {"/w/Content/Source.uasset", false},
      {"/w/.uproject", false},
      {"/w/Game.uproject.bak", false},
      {"/w/SourceArt/x.psd", false},
      {"/w", false},
  };
  for (const Case& c : cases) EXPECT_EQ(touches_project("/w", c.path), c.project) << c.path;
  EXPECT_TRUE(touches_project("/w/", "/w/Game.uproject"));
}

TEST(WatchLoop, ABurstThatTouchesTheProjectSaysSoInItsEventAndTheNextBurstStartsAfresh) {
  auto channel = std::make_shared<Channel>();
  auto probe = std::make_shared<LoopProbe>();
  RecordingSink sink;
  std::thread loop(watch_loop, channel, "/w", &sink, 100ms, probe);
  // A burst with the project file among other changes.
  channel->push({{"/w/Content/a.uasset", "/w/Game.uproject"}, std::nullopt});
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 1; }));
  channel->push({{"/w/Content/b.uasset"}, std::nullopt});
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 2; }));
  // A "Source" below the workspace's own folder is no change at all.
  channel->push({{"/w/.quarvell/Source/x"}, std::nullopt});
  channel->push({{"/w/Source/Game/Game.Build.cs"}, std::nullopt});
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 3; }));
  channel->close();
  loop.join();
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, R"({"project_changed":true})");
  EXPECT_EQ(events[1].payload, "null");
  EXPECT_EQ(events[2].payload, R"({"project_changed":true})");
}

TEST(WatchLoop, ABurstWithShortGapsGivesOneEventAQuietPeriodAfterItsLastChange) {
  constexpr auto kQuiet = 1000ms;
  auto channel = std::make_shared<Channel>();
  auto probe = std::make_shared<LoopProbe>();
  RecordingSink sink;
  std::thread loop(watch_loop, channel, "/w", &sink, kQuiet, probe);

  // Twelve changes 150 ms apart span longer than the quiet period, so only a
  // wait that starts again after each change gives a single event. Paths of
  // the workspace's own folder in between still restart the wait.
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 12; ++i) {
    // Taken before the push: the loop may see the change before push returns.
    sent.push_back(Clock::now());
    channel->push({{i % 3 == 2 ? "/w/.quarvell/x" : "/w/Content/a" + std::to_string(i)}, std::nullopt});
    std::this_thread::sleep_for(150ms);
  }
  sent.push_back(Clock::now());
  channel->push({{}, std::string("stream error")});
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 1; }));
  // A sentinel change: the next event is its own, so a split burst would
  // have shown up as an extra event before it.
  channel->push({{"/w/sentinel"}, std::nullopt});
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 2; }));
  channel->close();
  loop.join();

  for (std::size_t i = 1; i < sent.size(); ++i) {
    if (sent[i] - sent[i - 1] >= kQuiet) GTEST_SKIP() << "the machine stalled longer than the quiet period";
  }
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "fs-changed");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_GE(events[0].at - sent.back(), kQuiet);
}

TEST(WatchLoop, ChangesOfTheOwnFolderOnlyGiveNoEventAndClosingDropsAPendingChange) {
  auto channel = std::make_shared<Channel>();
  auto probe = std::make_shared<LoopProbe>();
  RecordingSink sink;
  std::thread loop(watch_loop, channel, "/w", &sink, 100ms, probe);
  channel->push({{"/w/.quarvell/config.toml", "/w/.quarvellignore"}, std::nullopt});
  channel->push({{}, std::nullopt});
  wait_until_settled(*probe);
  EXPECT_TRUE(sink.events().empty());

  // A change the loop has not yet reported when the watch goes.
  auto closing = std::make_shared<Channel>();
  RecordingSink quiet_sink;
  std::thread slow(watch_loop, closing, "/w", &quiet_sink, std::chrono::milliseconds(3600s), nullptr);
  closing->push({{"/w/a"}, std::nullopt});
  closing->close();
  slow.join();
  EXPECT_TRUE(quiet_sink.events().empty());
  channel->close();
  loop.join();
}

// A burst larger than the channel holds keeps the memory bounded: what
// comes past the bound is dropped and stands for a change of the whole
// folder, once, after what was held; so a change that was among the
// dropped still makes the page reload.
TEST(WatchLoop, ABurstPastTheChannelsBoundIsDroppedAsOneChangeOfTheFolder) {
  const auto message = [](const std::string& path) { return platform::FsMessage{{path}, std::nullopt}; };
  // Each message weighs 1 + 13 bytes: four fit in 60.
  Channel channel("/w", 60);
  for (int k = 0; k < 100; ++k) channel.push(message("/w/Content/" + std::to_string(k % 10) + "_"));
  std::vector<std::vector<std::string>> taken;
  platform::FsMessage out;
  while (channel.try_pop(out)) taken.push_back(out.paths);
  EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{
                       {"/w/Content/0_"}, {"/w/Content/1_"}, {"/w/Content/2_"}, {"/w/Content/3_"}, {"/w"}}));
  // Taken, the room is there again, and the drop is not reported twice.
  channel.push(message("/w/Content/x_"));
  ASSERT_TRUE(channel.try_pop(out));
  EXPECT_EQ(out.paths, std::vector<std::string>{"/w/Content/x_"});
  EXPECT_FALSE(channel.try_pop(out));

  // Only the dropped messages held a change that counts.
  auto full = std::make_shared<Channel>("/w", 60);
  for (int k = 0; k < 4; ++k) full->push(message("/w/.quarvell/" + std::to_string(k)));
  full->push(message("/w/Game.uproject"));
  auto probe = std::make_shared<LoopProbe>();
  RecordingSink sink;
  std::thread loop(watch_loop, full, "/w", &sink, 100ms, probe);
  ASSERT_TRUE(eventually([&] { return probe->emitted.load() == 1; }));
  full->close();
  loop.join();
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].payload, "null");
}

class WatcherSlot : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  testing::TempDir dir;
  RecordingSink sink;
  testing::LogCapture log;
  std::shared_ptr<LoopProbe> probe = std::make_shared<LoopProbe>();
};

TEST_F(WatcherSlot, FollowsFoldersAsTheyAppearAndFoldersThatWereThere) {
  const fs::path root = folder(".quarvell-work/game");
  testing::write_text(root / "old/deeper/a.txt", "1");
  FileWatcherState watcher(200ms, probe);
  watcher.start_watching(root.string(), &sink);
  EXPECT_EQ(watcher.watched_path(), root.string());

  // The tree below is walked off this thread: touch until it is seen.
  ASSERT_TRUE(touched_until_seen([&] { testing::write_text(root / "old/deeper/a.txt", "2"); },
                                 [&] { return !sink.events().empty(); }));

  fs::create_directories(root / "new/inner");
  ASSERT_TRUE(eventually([&] { return sink.events().size() >= 2; }));
  const auto before = sink.events().size();
  testing::write_text(root / "new/inner/b.txt", "x");
  ASSERT_TRUE(eventually([&] { return sink.events().size() > before; }));
  for (const auto& event : sink.events()) EXPECT_EQ(event.name, "fs-changed");
}

TEST_F(WatcherSlot, ANewModuleOnDiskIsReportedAsAChangeOfTheProject) {
  const fs::path root = folder("game");
  testing::write_text(root / "Game.uproject", "{}");
  FileWatcherState watcher(200ms, probe);
  watcher.start_watching(root.string(), &sink);
  // The tree below is walked off this thread: touch until it is seen.
  ASSERT_TRUE(touched_until_seen([&] { testing::write_text(root / "Content/a.uasset", "1"); },
                                 [&] { return !sink.events().empty(); }));
  EXPECT_EQ(sink.events().back().payload, "null");
  const auto before = sink.events().size();
  testing::write_text(root / "Source/Game/Game.Build.cs", "// module");
  ASSERT_TRUE(eventually([&] { return sink.events().size() > before; }));
  EXPECT_EQ(sink.events().back().payload, R"({"project_changed":true})");
}

TEST_F(WatcherSlot, ChangesInTheWorkspaceFolderOwnFilesGiveNoEvent) {
  const fs::path root = folder("game");
  fs::create_directories(root / ".quarvell");
  FileWatcherState watcher(200ms, probe);
  watcher.start_watching(root.string(), &sink);
  testing::write_text(root / ".quarvell/config.toml", "[repository]\n");
  testing::write_text(root / ".quarvellignore", "Saved/\n");
  wait_until_settled(*probe);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(WatcherSlot, StopAndFailedStartLeaveNothingWatched) {
  const fs::path root = folder("game");
  {
    FileWatcherState watcher(3600s, probe);
    watcher.stop_watching();  // nothing watched: nothing logged
    EXPECT_TRUE(log.texts().empty());

    watcher.start_watching(root.string(), &sink);
    testing::write_text(root / "a.txt", "x");
    watcher.stop_watching();
    EXPECT_EQ(watcher.watched_path(), std::nullopt);

    watcher.start_watching(root.string(), &sink);
    watcher.start_watching((dir.path() / "missing").string(), &sink);
    EXPECT_EQ(watcher.watched_path(), std::nullopt);
  }
  EXPECT_TRUE(sink.events().empty());
  const std::vector<std::string> expected{
      "File watcher started on " + root.string(),
      "File watcher stopped",
      "File watcher thread exiting",
      "File watcher started on " + root.string(),
      "File watcher thread exiting",
      "Failed to watch directory " + (dir.path() / "missing").string() + ": No such file or directory (os error 2)",
  };
  EXPECT_EQ(log.texts(), expected);
}

TEST_F(WatcherSlot, DeleteReleasesOnlyAWatchInsideOrAroundTheWorkspace) {
  const fs::path parent = folder("p");
  const fs::path workspace = folder("p/ws");
  const fs::path inner = folder("p/ws/Content");
  const fs::path other = folder("p/ws2");
  struct Case {
    fs::path watched;
    fs::path deleted;
    bool released;
  };
  const std::vector<Case> cases{
      {workspace, workspace, true}, {parent, workspace, true},  {inner, workspace, true},
      {other, workspace, false},    {workspace, other, false},  {workspace, workspace.string() + "/", true},
  };
  FileWatcherState watcher(3600s, probe);
  for (const Case& c : cases) {
    watcher.start_watching(c.watched.string(), &sink);
    watcher.release_watcher_for_delete(c.deleted);
    EXPECT_EQ(watcher.watched_path().has_value(), !c.released) << c.watched << " " << c.deleted;
  }
}

}  // namespace
}  // namespace quarvell::watcher
