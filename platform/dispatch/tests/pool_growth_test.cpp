// The pool's growth rule on a fake clock: threads beyond the width come at most one per
// 50 ms of work held up with no progress, and idle ones beyond the width leave.

#include "platform/dispatch/pool_growth.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dispatch_internal {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Look {
  int64_t at;  // ms
  bool starving;
  uint64_t dequeued;
};

// Times (ms) at which the rule adds a thread over a sequence of looks.
std::vector<int64_t> spawnTimes(const std::vector<Look>& looks) {
  PoolGrowthRule rule;
  std::vector<int64_t> spawned;
  for (const auto& look : looks) {
    if (rule.shouldSpawn(look.at * kMs, look.starving, look.dequeued)) spawned.push_back(look.at);
  }
  return spawned;
}

// A look every millisecond from `from` to `to`, as posts into a stuck pool cause.
std::vector<Look> stuckEveryMs(int64_t from, int64_t to, uint64_t dequeued = 7) {
  std::vector<Look> looks;
  for (int64_t t = from; t <= to; ++t) looks.push_back({t, true, dequeued});
  return looks;
}

TEST(PoolGrowthRuleTest, AddsAtMostOneThreadPerFiftyMillisecondsOfStuckWork) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
    std::vector<int64_t> expected;
  };
  std::vector<Look> interrupted = stuckEveryMs(0, 30);
  interrupted.push_back({31, false, 7});  // a worker came free: the wait starts over
  for (const auto& l : stuckEveryMs(32, 90)) interrupted.push_back(l);
  std::vector<Look> progressing;
  for (int64_t t = 0; t <= 200; ++t) progressing.push_back({t, true, static_cast<uint64_t>(t)});
  const std::vector<Case> cases = {
      {"40 posts 1 ms apart into a stuck pool", stuckEveryMs(0, 40), {}},
      {"stuck 45 ms", stuckEveryMs(0, 45), {}},
      {"stuck 50 ms", stuckEveryMs(0, 50), {50}},
      {"stuck 175 ms", stuckEveryMs(0, 175), {50, 100, 150}},
      {"one look at the start, one late", {{0, true, 7}, {400, true, 7}}, {400}},
      {"free worker restarts the wait", interrupted, {82}},
      {"busy but taking work", progressing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawnTimes(c.looks), c.expected);
  }
}

TEST(PoolGrowthRuleTest, NextLookIsWhenASpawnFallsDue) {
  PoolGrowthRule rule;
  EXPECT_FALSE(rule.shouldSpawn(10 * kMs, true, 1));
  EXPECT_EQ(rule.nextLook(), 60 * kMs);
  EXPECT_FALSE(rule.shouldSpawn(59 * kMs, true, 1));
  EXPECT_TRUE(rule.shouldSpawn(rule.nextLook(), true, 1));
  EXPECT_EQ(rule.nextLook(), 110 * kMs);
}

TEST(PoolGrowthRuleTest, OnlyIdleThreadsBeyondTheWidthRetire) {
  struct Case {
    const char* name;
    int64_t idle;
    int total, blocked, width;
    bool retires;
  };
  const int64_t enough = PoolGrowthRule::kRetireAfterNanos;
  const std::vector<Case> cases = {
      {"beyond the width, idle long enough", enough, 5, 0, 4, true},
      {"beyond the width, idle briefly", enough - 1, 5, 0, 4, false},
      {"at the width", enough, 4, 0, 4, false},
      {"extra threads stand in for blocked ones", enough, 6, 2, 4, false},
      {"more extra threads than blocked ones", enough, 7, 2, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PoolGrowthRule::shouldRetire(c.idle, c.total, c.blocked, c.width), c.retires);
  }
}

}  // namespace
}  // namespace platform::dispatch_internal
