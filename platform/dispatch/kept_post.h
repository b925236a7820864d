#pragma once

// When a pool worker's kept post goes to another thread after all. A worker that posts
// while running a block keeps the block's first post for itself, to take when the block
// returns; a block that then runs long, or blocks where the pool cannot see it, must not
// hold that post up for more than a short while. Pure: the caller passes the time, so
// the rule is tested on a fake clock. Not for use outside platform/dispatch.

#include <cstdint>
#include <limits>
#include <optional>

namespace platform::dispatch_internal {

class KeptPostRule {
 public:
  // Far beyond a step that posts the next one and returns, far below what a user or a
  // peer would notice.
  static constexpr int64_t kHandOffAfterNanos = 300'000;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  explicit KeptPostRule(int64_t handOffAfterNanos = kHandOffAfterNanos)
      : handOffAfter_(handOffAfterNanos) {}

  // Whether a post kept since `keptAt` goes to another thread now.
  bool handOffDue(int64_t now, int64_t keptAt) const {
    return handOffAfter_ != kNever && now - keptAt >= handOffAfter_;
  }

  // One look of the watcher: when the oldest post still kept was kept (none: nullopt),
  // and how many posts were kept so far. Returns when to look next; kNever: not until
  // woken. While posts are kept it looks again each time one falls due, and once more
  // after the last, so that a chain of kept posts costs it no wake per step; a pool
  // with nothing kept since the last look is left asleep.
  int64_t nextLook(int64_t now, std::optional<int64_t> oldestKeptAt, uint64_t kept) {
    if (handOffAfter_ == kNever) return kNever;
    const bool quiet = kept == seen_;
    seen_ = kept;
    if (oldestKeptAt) {
      const int64_t due = *oldestKeptAt + handOffAfter_;
      return due > now ? due : now;
    }
    return quiet ? kNever : now + handOffAfter_;
  }

  int64_t handOffAfter() const { return handOffAfter_; }

 private:
  int64_t handOffAfter_;
  uint64_t seen_ = 0;
};

}  // namespace platform::dispatch_internal
