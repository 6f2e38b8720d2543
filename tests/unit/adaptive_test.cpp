/*
 * Tests how AdaptiveConcurrency picks its start values, moves its slots and phase from throughput
 * samples, and lets threads in and out. The sampling tests replace real time with a clock they
 * move by hand: each window records successes, advances the clock and takes a sample, so every
 * rate is exact. The threading tests use the default clock and real threads, and record no
 * successes, so the slots keep their start value.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adaptive/adaptive_concurrency.h"
#include "unit/log_capture.h"

namespace quarvell::adaptive {
namespace {

using namespace std::chrono_literals;
using spdlog::level::info;

constexpr std::uint64_t kMiB = 1'048'576;

// The function from fn() reads this object through its pointer, so the clock must stay in place
// and outlive the controller using it; the tests declare it first.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Four successes of `bytes` in all, `window` after the last sample, then
// the sample.
void window(AdaptiveConcurrency& c, FakeClock& clock, std::uint64_t bytes, std::chrono::duration<double> length) {
  // Only the fourth success reports a sample as due. The count must start afresh in each window,
  // even after a dropped one, or these expectations fail on the next call.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(c.record_success(0));
  EXPECT_TRUE(c.record_success(bytes));
  clock.now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(length);
  c.take_sample();
}

TEST(AdaptiveConcurrency, StartValuesFollowTheSetting) {
  struct Row {
    std::uint32_t configured, max, start;
  };
  // 0 is raised to 1 and 100 is cut to 32; the start is the maximum, but at most 8.
  for (const Row& row : {Row{0, 1, 1}, Row{1, 1, 1}, Row{5, 5, 5}, Row{16, 16, 8}, Row{100, 32, 8}}) {
    SCOPED_TRACE(row.configured);
    testing::LogCapture log;
    AdaptiveConcurrency c(row.configured);
    EXPECT_EQ(c.max_slots(), row.max);
    EXPECT_EQ(c.slots(), row.start);
    EXPECT_EQ(c.phase(), AdaptivePhase::SlowStart);
    EXPECT_TRUE(log.has(info, "Adaptive upload: starting at " + std::to_string(row.start) + " slots (max " +
                                  std::to_string(row.max) + ")"));
  }
}

TEST(AdaptiveConcurrency, SampleSequences) {
  struct Step {
    std::uint64_t bytes;
    double seconds;
  };
  struct Row {
    std::string name;
    std::uint32_t configured;
    std::vector<Step> steps;
    std::uint32_t slots;
    AdaptivePhase phase;
    std::vector<std::string> lines;  // after the start line
  };
  // Rates are bytes / 1,048,576 per second, and changes compare with the previous sample: 50 then
  // 40 is -20.0%. In the 0 B/s row, 1 byte in 2 s is 0.5 B/s, and 50.0% is (0.5 - 0) / 1: only the
  // divisor becomes 1. In the last row, 10.0 MB/s shows that the dropped window leaves neither its
  // 50 MiB nor its 0.05 s behind.
  const std::vector<Row> rows = {
      {"probe then plateau", 16, {{50 * kMiB, 1}, {55 * kMiB, 1}}, 16, AdaptivePhase::Steady,
       {"Adaptive: initial probe 8 -> 16 (50.0 MB/s)", "Adaptive: plateau at 16 slots (55.0 MB/s, +10.0%)"}},
      {"probe then regress; later samples change nothing", 16,
       {{50 * kMiB, 1}, {40 * kMiB, 1}, {500 * kMiB, 1}}, 8, AdaptivePhase::Steady,
       {"Adaptive: initial probe 8 -> 16 (50.0 MB/s)", "Adaptive: throughput regressed, reverting 16 -> 8 (-20.0%)"}},
      {"probe, scale up, then blocked by the maximum", 100,
       {{10 * kMiB, 1}, {20 * kMiB, 1}, {30 * kMiB, 1}}, 32, AdaptivePhase::Steady,
       {"Adaptive: initial probe 8 -> 16 (10.0 MB/s)", "Adaptive: scaling up 16 -> 32 (improvement: 100.0%)",
        "Adaptive: reached max concurrency 32 (30.0 MB/s)"}},
      {"already at the maximum: the first sample changes nothing", 5, {{10 * kMiB, 1}}, 5,
       AdaptivePhase::SlowStart, {}},
      {"a previous sample of 0 B/s counts as 1 B/s", 100, {{0, 1}, {1, 2}}, 32, AdaptivePhase::SlowStart,
       {"Adaptive: initial probe 8 -> 16 (0.0 MB/s)", "Adaptive: scaling up 16 -> 32 (improvement: 50.0%)"}},
      {"a window under 0.1 s is dropped and its bytes forgotten", 16,
       {{50 * kMiB, 0.05}, {10 * kMiB, 1}}, 16, AdaptivePhase::SlowStart,
       {"Adaptive: initial probe 8 -> 16 (10.0 MB/s)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    // Must exist before the controller, whose constructor logs the start line that is removed
    // below.
    testing::LogCapture log;
    AdaptiveConcurrency c(row.configured, clock.fn());
    for (const Step& step : row.steps) window(c, clock, step.bytes, std::chrono::duration<double>(step.seconds));
    EXPECT_EQ(c.slots(), row.slots);
    EXPECT_EQ(c.phase(), row.phase);
    auto lines = log.texts();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, row.lines);
  }
}

TEST(AdaptiveConcurrency, ShortWindowsAreNotSampled) {
  FakeClock clock;
  AdaptiveConcurrency c(16, clock.fn());
  window(c, clock, kMiB, std::chrono::duration<double>(0.099));
  EXPECT_TRUE(c.samples().empty());
  window(c, clock, 3 * kMiB, std::chrono::duration<double>(0.1));
  ASSERT_EQ(c.samples().size(), 1U);
  // 3 MiB in 0.1 s is 30 MiB/s, filed under the 8 slots in force during the window, not the count
  // chosen from it.
  EXPECT_EQ(c.samples()[0], (ThroughputSample{8, 30.0 * kMiB}));
}

TEST(AdaptiveConcurrency, UploadsInFlightNeverExceedTheSlotsAndNoWaiterIsLeftBehind) {
  AdaptiveConcurrency gate(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        gate.acquire();
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Counted out before the release; the other way round, a newly admitted thread could make
        // the count 3 with only 2 slots taken.
        inside.fetch_sub(1);
        gate.release();
      }
    });
  }
  for (auto& t : threads) t.join();  // a lost wake-up would hang here
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(gate.active(), 0U);
}

TEST(AdaptiveConcurrency, AWaiterIsWokenByTheLastRelease) {
  AdaptiveConcurrency gate(1);
  // Takes the only slot, so the waiter cannot get in before the release below.
  gate.acquire();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    gate.acquire();
    got = true;
    gate.release();
  });
  // Whether the waiter is already asleep or not, the release lets it in.
  gate.release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace quarvell::adaptive
