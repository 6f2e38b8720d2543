/*
 * Gates concurrent uploads with an atomic slot count and tunes that count from measured
 * throughput. Workers take and return slots through the active counter and sleep on a generation
 * counter, while finished chunks add their bytes to an open window. Closing the window makes a
 * sample, which is compared with the newest one taken at a smaller slot count to double, settle or
 * step back. Once settled, samples are still recorded but the slot count no longer changes.
 */
#include "adaptive/adaptive_concurrency.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/log.h"

namespace quarvell::adaptive {

namespace {
spdlog::logger& log() { return target_logger("quarvell::adaptive"); }
constexpr double kMiB = 1'048'576.0;
}  // namespace

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// A setting of 0 becomes 1, so the gate can always admit a caller; 16 starts at 8 of 16, and 100
// at 8 of 32. The clock member is declared before the sample time, which is read through it here.
AdaptiveConcurrency::AdaptiveConcurrency(std::uint32_t configured, MonotonicClock clock)
    : max_slots_(std::min(std::max(configured, 1U), kSlotCap)),
      clock_(std::move(clock)),
      slots_(std::min(std::max(configured, 1U), kStartCap)),
      last_sample_at_(clock_()) {
  log().info("Adaptive upload: starting at {} slots (max {})", slots_.load(), max_slots_);
}

void AdaptiveConcurrency::acquire() {
  for (;;) {
    // Registered for the notice before the last look at the counters, so a
    // release in between is not missed.
    const std::uint64_t notice = released_.load();
    std::uint32_t active = active_.load();
    while (active < slots_.load()) {
      // A failed exchange reloads the counter, so the loop tests the limit again before another
      // try.
      if (active_.compare_exchange_weak(active, active + 1)) return;
    }
    released_.wait(notice);
  }
}

void AdaptiveConcurrency::release() {
  active_.fetch_sub(1);
  // The slot is given back before the generation moves, so a waiter that sees the new generation
  // also finds the slot free.
  released_.fetch_add(1);
  released_.notify_all();
}

bool AdaptiveConcurrency::record_success(std::uint64_t bytes) {
  bytes_since_sample_.fetch_add(bytes);
  return completions_since_sample_.fetch_add(1) + 1 >= kSampleEvery;
}

AdaptivePhase AdaptiveConcurrency::phase() const {
  std::scoped_lock lock(phase_mutex_);
  return phase_;
}

std::vector<ThroughputSample> AdaptiveConcurrency::samples() const {
  std::scoped_lock lock(samples_mutex_);
  return samples_;
}

void AdaptiveConcurrency::take_sample() {
  std::scoped_lock lock(samples_mutex_, phase_mutex_, last_sample_mutex_);
  // The window closes even when the sample is then dropped: its bytes are
  // not carried into the next one.
  const std::uint64_t bytes = bytes_since_sample_.exchange(0);
  completions_since_sample_.store(0);
  const auto now = clock_();
  const double elapsed = std::chrono::duration<double>(now - last_sample_at_).count();
  last_sample_at_ = now;
  if (elapsed < kMinWindowSeconds) return;

  const std::uint32_t cur = slots_.load();
  const double tp = static_cast<double>(bytes) / elapsed;
  samples_.push_back({cur, tp});
  if (phase_ != AdaptivePhase::SlowStart) return;

  const ThroughputSample* prev = nullptr;
  for (auto it = samples_.rbegin() + 1; it != samples_.rend(); ++it) {
    if (it->slots < cur) {
      prev = &*it;
      break;
    }
  }
  const std::uint32_t doubled = std::min(2 * cur, max_slots_);
  if (prev == nullptr) {
    if (doubled > cur) {
      slots_.store(doubled);
      log().info("Adaptive: initial probe {} -> {} ({:.1f} MB/s)", cur, doubled, tp / kMiB);
    }
    return;
  }
  // 100 MB/s at 8 slots and 120 MB/s at 16 give 0.2, which doubles again. The floor of 1 byte/s
  // keeps an earlier sample of zero from dividing by zero.
  const double improvement = (tp - prev->bytes_per_sec) / std::max(prev->bytes_per_sec, 1.0);
  if (improvement >= kScaleUpThreshold) {
    if (doubled > cur) {
      slots_.store(doubled);
      log().info("Adaptive: scaling up {} -> {} (improvement: {:.1f}%)", cur, doubled, improvement * 100);
    } else {
      phase_ = AdaptivePhase::Steady;
      log().info("Adaptive: reached max concurrency {} ({:.1f} MB/s)", cur, tp / kMiB);
    }
  } else if (improvement >= 0) {
    phase_ = AdaptivePhase::Steady;
    log().info("Adaptive: plateau at {} slots ({:.1f} MB/s, +{:.1f}%)", cur, tp / kMiB, improvement * 100);
  } else {
    // Uploads already running are not stopped; acquire admits nobody until the active count falls
    // below the lowered limit.
    slots_.store(prev->slots);
    phase_ = AdaptivePhase::Steady;
    log().info("Adaptive: throughput regressed, reverting {} -> {} ({:.1f}%)", cur, prev->slots, improvement * 100);
  }
}

}  // namespace quarvell::adaptive
