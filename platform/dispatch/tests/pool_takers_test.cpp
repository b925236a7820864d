// Who takes a ready entry of the pool and when a worker that ran dry spins: the rules on
// the pool's counts alone. An entry must always have a thread that will look at it;
// beyond that, every thread woken or made for an entry someone else takes is waste.

#include "platform/dispatch/pool_takers.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dispatch_internal {
namespace {

TEST(PoolTakerRuleTest, EveryEntryHasOneThreadComingAndNoMore) {
  struct Case {
    const char* name;
    PoolCounts counts;
    Taker expected;
  };
  // ready, idle, pendingWakes, spinning, starting, total, blocked, width
  const std::vector<Case> cases = {
      {"a spinner will see it", {1, 0, 0, 1, 0, 2, 0, 4}, Taker::Coming},
      {"a thread still starting will see it", {1, 0, 0, 0, 1, 1, 0, 4}, Taker::Coming},
      {"a woken worker has not looked yet", {1, 1, 1, 0, 0, 2, 0, 4}, Taker::Coming},
      {"one of each coming for three entries", {3, 1, 1, 1, 1, 4, 0, 4}, Taker::Coming},
      {"second entry beside one spinner wakes a sleeper", {2, 1, 0, 1, 0, 3, 0, 4}, Taker::Wake},
      {"second entry beside a starting thread wakes a sleeper", {2, 1, 0, 0, 1, 3, 0, 4}, Taker::Wake},
      {"nobody coming, one asleep", {1, 1, 0, 0, 0, 2, 0, 4}, Taker::Wake},
      {"the only sleeper is already woken", {2, 1, 1, 0, 0, 2, 0, 4}, Taker::Make},
      {"nobody at all yet", {1, 0, 0, 0, 0, 0, 0, 4}, Taker::Make},
      {"second entry while the first thread starts", {2, 0, 0, 0, 1, 1, 0, 4}, Taker::Make},
      {"all busy at the width", {1, 0, 0, 0, 0, 4, 0, 4}, Taker::Watchdog},
      {"blocked workers leave room below the width", {1, 0, 0, 0, 0, 4, 2, 4}, Taker::Make},
      {"starting threads fill the width too", {3, 0, 0, 0, 2, 4, 0, 4}, Taker::Watchdog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PoolTakerRule::forReady(c.counts), c.expected);
  }
}

TEST(PoolTakerRuleTest, SpinsOnlyBesideALikelyPosterWithACpuToSpare) {
  struct Case {
    const char* name;
    int runningOthers;
    bool outsidePosting;
    int cpus;
    bool spins;
  };
  const std::vector<Case> cases = {
      {"one CPU: the spinner only delays the worker that posts", 1, false, 1, false},
      {"one CPU: the spinner only delays the outside poster", 0, true, 1, false},
      {"nobody likely to post", 0, false, 15, false},
      {"two CPUs, one worker running", 1, false, 2, true},
      {"two CPUs, an outside thread posting", 0, true, 2, true},
      {"two CPUs, both taken by running workers", 2, false, 2, false},
      {"many CPUs, a few running", 3, false, 15, true},
      {"every CPU taken by running workers", 15, true, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PoolTakerRule::shouldSpin(c.runningOthers, c.outsidePosting, c.cpus), c.spins);
  }
}

}  // namespace
}  // namespace platform::dispatch_internal
