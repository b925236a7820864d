// Who takes a ready entry of the pool and when a worker that ran dry spins: the rules on
// the pool's counts alone, then the pool on real threads. An entry must always have a
// thread that will look at it; beyond that, every thread woken or made for an entry
// someone else takes is waste.

#include "platform/dispatch/pool_takers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"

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

// Threads outside the pool post at once onto a cold pool while its workers block in our
// waits: entries counted as seen by threads still starting, spinning or just woken must
// each be taken all the same. Every wait has a bound, so an entry left behind fails the
// test instead of hanging it.
TEST(PoolTakersOnRealThreadsTest, EveryPostFromOutsideRunsOnceWhileWorkersBlock) {
  constexpr int kPosters = 4;
  constexpr int kPairs = 50;   // per poster: a block that waits, and the one that ends its wait
  constexpr int kQueues = 8;
  constexpr int kPlainPerPair = 3;
  constexpr int64_t kBound = 10 * Clock::kNanosPerSecond;
  std::vector<DispatchQueueRef> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(DispatchQueue::create("test.takers"));
  constexpr int kBlocks = kPosters * kPairs * (2 + kPlainPerPair);
  std::vector<std::atomic<int>> ran(kBlocks);
  std::atomic<int> left{kBlocks};
  std::atomic<int> timedOut{0};
  auto done = DispatchSemaphore::create();
  auto finish = [&](int id) {
    ran[id].fetch_add(1);
    if (left.fetch_sub(1) == 1) done->signal();
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPairs; ++i) {
        const int base = (p * kPairs + i) * (2 + kPlainPerPair);
        auto gate = DispatchSemaphore::create();
        DispatchQueue::global(0)->async([&, gate, base] {
          if (!gate->wait(kBound)) timedOut.fetch_add(1);
          finish(base);
        });
        for (int k = 0; k < kPlainPerPair; ++k) {
          queues[(base + k) % kQueues]->async([&, base, k] { finish(base + 2 + k); });
        }
        queues[(base + kPlainPerPair) % kQueues]->async([&, gate, base] {
          gate->signal();
          finish(base + 1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(done->wait(kBound)) << left.load() << " blocks never ran";
  EXPECT_EQ(timedOut.load(), 0);
  for (int id = 0; id < kBlocks; ++id) EXPECT_EQ(ran[id].load(), 1) << "block " << id;

  // Then one post at a time, each finding the pool going quiet or asleep: a count of
  // threads coming that is never given back would leave one of them to nobody.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto ranOne = DispatchSemaphore::create();
    queues[i % kQueues]->async([ranOne] { ranOne->signal(); });
    ASSERT_TRUE(ranOne->wait(kBound));
  }
}

}  // namespace
}  // namespace platform::dispatch_internal
