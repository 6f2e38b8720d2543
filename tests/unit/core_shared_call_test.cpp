/*
 * Checks that SharedCall lets callers with the same key share one run, while another key runs by
 * itself. Threads started with std::async make the overlapping calls, and latches and the waiting
 * count fix their order, so no test depends on sleeps. A run's result, value or exception, reaches
 * everyone who waited on it, and a later call runs afresh.
 */
#include "core/shared_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarvell {
namespace {

// Holds the first caller's call open until `callers - 1` others wait on it.
struct HeldRun {
  SharedCall<std::string, std::vector<std::string>> shared;
  std::atomic<int> runs{0};
  std::latch started{1};

  // The run ends only once joiners others wait on the key, so that many must really come or it
  // spins forever; 0 lets it return at once.
  std::vector<std::string> call(const std::string& key, std::size_t joiners) {
    return shared.run(key, [&, joiners] {
      ++runs;
      started.count_down();
      while (shared.waiting(key) < joiners) std::this_thread::yield();
      return std::vector<std::string>{"Content/A.uasset", "Content/B.uasset"};
    });
  }
};

TEST(SharedCall, CallersAskingWhileARunIsUnderWayWaitForItAndEachGetsTheWholeValue) {
  HeldRun held;
  auto first = std::async(std::launch::async, [&] { return held.call("repo 7", 2); });
  // Past this point the first call is known to be the one running, so the next two can only join
  // it.
  held.started.wait();
  auto second = std::async(std::launch::async, [&] { return held.call("repo 7", 2); });
  auto third = std::async(std::launch::async, [&] { return held.call("repo 7", 2); });
  const std::vector<std::string> expected{"Content/A.uasset", "Content/B.uasset"};
  EXPECT_EQ(first.get(), expected);
  EXPECT_EQ(second.get(), expected);
  EXPECT_EQ(third.get(), expected);
  EXPECT_EQ(held.runs.load(), 1);

  // Nothing is kept once a run has ended: the next caller runs it again.
  EXPECT_EQ(held.call("repo 7", 0), expected);
  EXPECT_EQ(held.runs.load(), 2);
}

TEST(SharedCall, ADifferentKeyRunsOnItsOwnBesideARunUnderWay) {
  SharedCall<std::string, int> shared;
  std::latch other_done{1};
  auto first = std::async(std::launch::async, [&] {
    return shared.run("server A", [&] {
      other_done.wait();
      return 1;
    });
  });
  // Would wait forever if "server B" joined the run of "server A".
  EXPECT_EQ(shared.run("server B", [] { return 2; }), 2);
  // Released only after "server B" has returned, so the first run cannot finish before then.
  other_done.count_down();
  EXPECT_EQ(first.get(), 1);
}

TEST(SharedCall, AFailureOfTheRunReachesEveryCallerAndTheNextCallRunsAgain) {
  SharedCall<std::string, int> shared;
  std::latch started{1};
  auto first = std::async(std::launch::async, [&] {
    // The return type is spelled out because a body that only throws would be deduced as void.
    return shared.run("repo", [&]() -> int {
      started.count_down();
      while (shared.waiting("repo") < 1) std::this_thread::yield();
      throw std::runtime_error("connection reset");
    });
  });
  started.wait();
  // This function would return 5, but the caller joins the failing run and gets its exception
  // instead.
  auto second = std::async(std::launch::async, [&] { return shared.run("repo", [] { return 5; }); });
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(shared.run("repo", [] { return 6; }), 6);
}

}  // namespace
}  // namespace quarvell
