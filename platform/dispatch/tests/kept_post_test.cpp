// A pool worker keeps the first post of the block it runs and takes it when the block
// returns. The rule for handing a kept post on is checked on a fake clock; the pool's
// behaviour on real threads, where every wait has a bound so that a post left behind
// fails the test instead of hanging it.

#include "platform/dispatch/kept_post.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform::dispatch_internal {
namespace {

constexpr int64_t kUs = 1'000;
constexpr int64_t kBound = 10 * Clock::kNanosPerSecond;

TEST(KeptPostRuleTest, HandsOnOnlyAPostKeptForTheWholeDelay) {
  struct Case {
    const char* name;
    int64_t handOffAfter;
    int64_t keptAt, now;
    bool due;
  };
  const int64_t d = KeptPostRule::kHandOffAfterNanos;
  const std::vector<Case> cases = {
      {"just kept", d, 1000, 1000, false},
      {"a moment short", d, 1000, 1000 + d - 1, false},
      {"exactly the delay", d, 1000, 1000 + d, true},
      {"long past", d, 1000, 1000 + 100 * d, true},
      {"never handed on", KeptPostRule::kNever, 0, KeptPostRule::kNever - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeptPostRule(c.handOffAfter).handOffDue(c.now, c.keptAt), c.due);
  }
}

TEST(KeptPostRuleTest, WatchesWhilePostsAreKeptAndSleepsOnceQuiet) {
  struct Look {
    int64_t at;                   // us
    std::optional<int64_t> oldest;  // us
    uint64_t kept;
    int64_t next;  // us, or kNever
  };
  constexpr int64_t never = KeptPostRule::kNever;
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"an idle pool is never looked at", {{0, std::nullopt, 0, never}, {900, std::nullopt, 0, never}}},
      {"a kept post is looked at when it falls due",
       {{0, 100, 1, 400}, {400, 250, 2, 550}}},
      {"a post overdue already is looked at now", {{1000, 100, 1, 1000}}},
      {"a chain of kept posts taken in time keeps it looking, once quiet it sleeps",
       {{0, 0, 1, 300}, {300, std::nullopt, 9, 600}, {600, std::nullopt, 20, 900},
        {900, std::nullopt, 20, never}}},
      {"a post kept after a quiet look starts it again",
       {{0, std::nullopt, 3, 300}, {300, std::nullopt, 3, never}, {5000, 4990, 4, 5290}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptPostRule rule(300 * kUs);
    for (const auto& look : c.looks) {
      SCOPED_TRACE(look.at);
      const auto oldest = look.oldest ? std::optional<int64_t>(*look.oldest * kUs) : std::nullopt;
      const int64_t next = rule.nextLook(look.at * kUs, oldest, look.kept);
      EXPECT_EQ(next, look.next == never ? never : look.next * kUs);
    }
  }
}

TEST(KeptPostRuleTest, NeverHandingOnNeedsNoWatcher) {
  KeptPostRule rule(KeptPostRule::kNever);
  EXPECT_EQ(rule.nextLook(0, int64_t{0}, 1), KeptPostRule::kNever);
}

// Sets how long a kept post may wait for its block, and puts the pool's own back.
class KeptPostPoolTest : public ::testing::Test {
 protected:
  void keepUntilTheBlockReturns() { setKeptPostHandOffNanos(KeptPostRule::kNever); }
  void TearDown() override { setKeptPostHandOffNanos(KeptPostRule::kHandOffAfterNanos); }
};

// A flag set by one thread and waited for, with a bound, outside the dispatch layer's
// waits: the pool cannot see the waiter block.
class ForeignFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST_F(KeptPostPoolTest, ABlockThatPostsAndReturnsRunsThePostOnItsOwnThread) {
  keepUntilTheBlockReturns();
  auto serial = DispatchQueue::create("test.kept.from");
  auto next = DispatchQueue::create("test.kept.to");
  auto global = DispatchQueue::global(0);
  struct Case {
    const char* name;
    DispatchQueueRef from, to;
  };
  const std::vector<Case> cases = {
      {"serial to serial", serial, next},
      {"serial to global", serial, global},
      {"global to serial", global, next},
  };
  constexpr int kSteps = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::thread::id> threads;  // of every step, in order
    auto done = DispatchSemaphore::create();
    std::function<void(int)> step = [&](int i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
      }
      if (i + 1 == kSteps) {
        done->signal();
        return;
      }
      (i % 2 == 0 ? c.to : c.from)->async([&step, i] { step(i + 1); });
    };
    c.from->async([&] { step(0); });
    ASSERT_TRUE(done->wait(kBound));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(threads.size(), static_cast<size_t>(kSteps));
    for (int i = 1; i < kSteps; ++i) EXPECT_EQ(threads[i], threads[0]) << "step " << i;
  }
}

TEST_F(KeptPostPoolTest, OnlyTheFirstPostOfABlockWaitsForIt) {
  keepUntilTheBlockReturns();
  // The poster waits, where the pool cannot see it, for all but its kept post to
  // start; then each of them waits for all to have started.
  constexpr int kFanOut = 3;
  std::atomic<int> started{0};
  std::atomic<int> together{0};
  std::atomic<bool> spreadWhilePosterRan{false};
  ForeignFlag laterStarted, allStarted;
  auto group = DispatchGroup::create();
  group->enter();
  DispatchQueue::create("test.kept.fan")->async([&] {
    for (int i = 0; i < kFanOut; ++i) {
      group->async(DispatchQueue::global(0), [&] {
        const int n = started.fetch_add(1) + 1;
        if (n == kFanOut - 1) laterStarted.set();
        if (n == kFanOut) allStarted.set();
        if (allStarted.waitFor(std::chrono::seconds(5))) together.fetch_add(1);
      });
    }
    spreadWhilePosterRan = laterStarted.waitFor(std::chrono::seconds(5));
    group->leave();
  });
  ASSERT_TRUE(group->wait(kBound));
  EXPECT_TRUE(spreadWhilePosterRan.load());
  EXPECT_EQ(together.load(), kFanOut);
}

TEST_F(KeptPostPoolTest, AWaitOfOursHandsTheKeptPostToAnotherThread) {
  keepUntilTheBlockReturns();
  auto queue = DispatchQueue::create("test.kept.waiter");
  auto other = DispatchQueue::create("test.kept.waited");
  struct Case {
    const char* name;
    std::function<bool()> postAndWait;  // true when what was posted ran within the bound
  };
  const std::vector<Case> cases = {
      {"semaphore",
       [&] {
         auto ran = DispatchSemaphore::create();
         other->async([ran] { ran->signal(); });
         return ran->wait(kBound);
       }},
      {"group",
       [&] {
         auto group = DispatchGroup::create();
         group->async(other, [] {});
         return group->wait(kBound);
       }},
      {"sync behind it on the queue posted to",
       [&] {
         bool ran = false;
         other->async([&ran] { ran = true; });
         other->sync([] {});
         return ran;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> finished{false};
    auto done = DispatchSemaphore::create();
    queue->async([&] {
      finished = c.postAndWait();
      done->signal();
    });
    ASSERT_TRUE(done->wait(2 * kBound));
    EXPECT_TRUE(finished.load());
  }
}

TEST_F(KeptPostPoolTest, ANextBlockHandsOnWhatThePreviousOneKept) {
  keepUntilTheBlockReturns();
  auto queue = DispatchQueue::create("test.kept.busy");
  auto other = DispatchQueue::create("test.kept.behind");
  ForeignFlag ran;
  std::atomic<bool> sawIt{false};
  auto done = DispatchSemaphore::create();
  // Both blocks queued before either runs, so that one worker runs them in turn.
  queue->suspend();
  queue->async([&] { other->async([&] { ran.set(); }); });
  queue->async([&] {
    sawIt = ran.waitFor(std::chrono::seconds(10));
    done->signal();
  });
  queue->resume();
  ASSERT_TRUE(done->wait(2 * kBound));
  EXPECT_TRUE(sawIt.load());
}

TEST_F(KeptPostPoolTest, ABlockThatBlocksElsewhereHasItsKeptPostHandedOnSoon) {
  // The pool's own delay: only the watchdog can see this block is not returning.
  auto queue = DispatchQueue::create("test.kept.stuck");
  auto other = DispatchQueue::create("test.kept.rescued");
  ForeignFlag ran;
  std::atomic<bool> sawIt{false};
  std::thread::id poster, runner;
  auto done = DispatchSemaphore::create();
  queue->async([&] {
    poster = std::this_thread::get_id();
    other->async([&] {
      runner = std::this_thread::get_id();
      ran.set();
    });
    sawIt = ran.waitFor(std::chrono::seconds(10));
    done->signal();
  });
  ASSERT_TRUE(done->wait(2 * kBound));
  EXPECT_TRUE(sawIt.load());
  EXPECT_NE(runner, poster);
}

TEST_F(KeptPostPoolTest, EveryPostRunsOnceAndEachPostersOrderHolds) {
  // A tree of steps over a few queues: each step posts three numbered markers to one
  // queue (the first kept, the others not) and two further steps.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept until the block returns" : "the pool's delay");
    if (keep) keepUntilTheBlockReturns();
    if (!keep) setKeptPostHandOffNanos(KeptPostRule::kHandOffAfterNanos);
    constexpr int kQueues = 6;
    constexpr int kDepth = 9;
    constexpr int kSteps = (1 << kDepth) - 1;
    std::vector<DispatchQueueRef> queues;
    for (int i = 0; i < kQueues; ++i) queues.push_back(DispatchQueue::create("test.kept.tree"));
    std::mutex mutex;
    std::map<int, std::vector<std::pair<int, int>>> seen;  // queue -> (step, marker)
    std::atomic<int> left{kSteps * 4};
    auto done = DispatchSemaphore::create();
    auto finishOne = [&] {
      if (left.fetch_sub(1) == 1) done->signal();
    };
    std::function<void(int, int)> step = [&](int id, int depth) {
      const int q = id % kQueues;
      const int to = (id * 7 + 1) % kQueues;
      for (int marker = 0; marker < 3; ++marker) {
        queues[to]->async([&, to, id, marker] {
          {
            std::lock_guard<std::mutex> lock(mutex);
            seen[to].push_back({id, marker});
          }
          finishOne();
        });
      }
      if (depth + 1 < kDepth) {
        queues[(q + 1) % kQueues]->async([&step, id, depth] { step(2 * id + 1, depth + 1); });
        queues[(q + 2) % kQueues]->async([&step, id, depth] { step(2 * id + 2, depth + 1); });
      }
      finishOne();
    };
    queues[0]->async([&] { step(0, 0); });
    ASSERT_TRUE(done->wait(kBound));
    std::lock_guard<std::mutex> lock(mutex);
    std::map<int, int> markers;  // step -> markers seen
    for (const auto& [queue, entries] : seen) {
      std::map<int, int> lastMarker;
      for (const auto& [id, marker] : entries) {
        ++markers[id];
        const auto last = lastMarker.find(id);
        EXPECT_EQ(last == lastMarker.end() ? -1 : last->second, marker - 1)
            << "queue " << queue << " step " << id;
        lastMarker[id] = marker;
      }
    }
    ASSERT_EQ(markers.size(), static_cast<size_t>(kSteps));
    for (const auto& [id, count] : markers) EXPECT_EQ(count, 3) << "step " << id;
    EXPECT_EQ(left.load(), 0);
  }
}

class KeptPostVirtualTimeTest : public KeptPostPoolTest {
 protected:
  testing::TaskEnvironment env;
};

TEST_F(KeptPostVirtualTimeTest, AChainOfKeptPostsEndsWithinOneRunUntilIdle) {
  keepUntilTheBlockReturns();
  auto first = DispatchQueue::create("test.kept.virtual.a");
  auto second = DispatchQueue::create("test.kept.virtual.b");
  int steps = 0;  // the test body and the blocks never overlap
  std::function<void()> step = [&] {
    if (++steps < 200) (steps % 2 ? second : first)->async(step);
  };
  first->async(step);
  env.runUntilIdle();
  EXPECT_EQ(steps, 200);
  // Nothing kept runs beside the test body once the environment went idle.
  first->async(step);
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_EQ(steps, 200);
  env.runUntilIdle();
  EXPECT_EQ(steps, 201);
}

}  // namespace
}  // namespace platform::dispatch_internal
