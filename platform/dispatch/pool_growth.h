#pragma once

// When the worker pool adds a thread beyond its width and when such a thread leaves.
// Pure: the caller passes the time, so the rule is tested on a fake clock. Not for use
// outside platform/dispatch.

#include <cstdint>

namespace platform::dispatch_internal {

class PoolGrowthRule {
 public:
  // Queued work must have waited this long with no thread free and no block taken
  // before a thread is added; the next one needs as long again.
  static constexpr int64_t kSpawnAfterNanos = 50'000'000;
  // A thread beyond the width that found nothing to do for this long leaves.
  static constexpr int64_t kRetireAfterNanos = 5'000'000'000;

  // One look at the pool: whether work waits with no thread free to take it, and how
  // many entries workers have taken so far. True when a thread is to be added now.
  bool shouldSpawn(int64_t now, bool starving, uint64_t dequeued) {
    if (!starving) {
      waiting_ = false;
      return false;
    }
    if (!waiting_ || dequeued != dequeued_) {
      // Starts waiting now, or a worker took something: the workers are not all stuck.
      waiting_ = true;
      since_ = now;
      dequeued_ = dequeued;
      return false;
    }
    if (now - since_ < kSpawnAfterNanos) return false;
    since_ = now;
    return true;
  }

  // When a spawn could next fall due; meaningful while starving.
  int64_t nextLook() const { return since_ + kSpawnAfterNanos; }

  // Whether an idle worker that has waited `idleNanos` for work leaves: only threads
  // beyond the width of those not blocked in a wait.
  static bool shouldRetire(int64_t idleNanos, int total, int blocked, int width) {
    return idleNanos >= kRetireAfterNanos && total - blocked > width;
  }

 private:
  bool waiting_ = false;
  int64_t since_ = 0;
  uint64_t dequeued_ = 0;
};

}  // namespace platform::dispatch_internal
