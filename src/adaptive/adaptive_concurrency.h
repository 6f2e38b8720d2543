// How many chunk uploads run at once: the controller starts at
// min(c, 8) slots, doubles while measured throughput improves by at least
// 15 %, settles when it stops improving, and steps back to the last smaller
// slot count when throughput falls. The user's setting c only bounds it
// from above (at most 32). One controller lives for one upload run.
//
//   AdaptiveConcurrency gate(16);          // 8 slots, may grow to 16
//   gate.acquire();  ...upload...  gate.release();
//   if (gate.record_success(length)) gate.take_sample();   // driver only
//
// The gate is atomics plus a wake-up generation: `release` wakes every
// waiter, raising `slots` wakes nobody (waiters see it at the next release).
// Only the driving thread records successes and takes samples. The clock
// is injectable so that tests can walk the sampling rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quarvell::adaptive {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

enum class AdaptivePhase : std::uint8_t { SlowStart, Steady };

struct ThroughputSample {
  std::uint32_t slots = 0;
  double bytes_per_sec = 0;
  bool operator==(const ThroughputSample&) const = default;
};

class AdaptiveConcurrency {
 public:
  static constexpr std::uint32_t kSlotCap = 32;
  static constexpr std::uint32_t kStartCap = 8;
  static constexpr std::uint32_t kSampleEvery = 4;
  static constexpr double kMinWindowSeconds = 0.1;
  static constexpr double kScaleUpThreshold = 0.15;

  // Logs "Adaptive upload: starting at {} slots (max {})".
  explicit AdaptiveConcurrency(std::uint32_t configured, MonotonicClock clock = steady_now);

  // Blocks until the caller holds a slot.
  void acquire();
  // Gives a slot back and wakes every waiter; once per `acquire`.
  void release();

  // Counts one finished chunk of `bytes` (uncompressed); true when a sample
  // is due (every fourth success).
  bool record_success(std::uint64_t bytes);
  // Closes the sample window and applies the rules (see the .cpp).
  void take_sample();

  [[nodiscard]] std::uint32_t slots() const { return slots_.load(); }
  [[nodiscard]] std::uint32_t active() const { return active_.load(); }
  [[nodiscard]] std::uint32_t max_slots() const { return max_slots_; }
  [[nodiscard]] AdaptivePhase phase() const;
  [[nodiscard]] std::vector<ThroughputSample> samples() const;

 private:
  const std::uint32_t max_slots_;
  MonotonicClock clock_;
  std::atomic<std::uint32_t> slots_;
  std::atomic<std::uint32_t> active_{0};
  std::atomic<std::uint64_t> released_{0};  // the wake-up notice
  std::atomic<std::uint64_t> bytes_since_sample_{0};
  std::atomic<std::uint32_t> completions_since_sample_{0};
  // Taken in this order by take_sample.
  mutable std::mutex samples_mutex_;
  std::vector<ThroughputSample> samples_;
  mutable std::mutex phase_mutex_;
  AdaptivePhase phase_ = AdaptivePhase::SlowStart;
  mutable std::mutex last_sample_mutex_;
  std::chrono::steady_clock::time_point last_sample_at_;
};

}  // namespace quarvell::adaptive
