/*
 * Checks the rules of dispatch queues: order, no overlap, suspension, target chains, sync, delayed
 * blocks and the main queue. Fixture tests post blocks, let runUntilIdle run them without moving
 * the virtual clock, or advance to move it, and then read the results on the test thread. Blocks
 * mostly write to locals captured by reference, so a test must drain its queues before it returns.
 * The death tests make a wrong call in a child process and match its message, and the real-time
 * tests use bounded waits or runMain in place of an environment.
 */
#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

class QueueTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env;
};

// Records the order of events from any thread.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(n);
  }
};

TEST_F(QueueTest, AsyncRunsInOrderAndNeverInline) {
  auto queue = DispatchQueue::create("test.order");
  Recorder rec;
  for (int i = 0; i < 100; ++i) queue->async([&rec, i] { rec.add(i); });
  env.runUntilIdle();
  ASSERT_EQ(rec.order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rec.order[i], i);

  // A block posting to its own queue does not run the new block inside itself.
  bool innerRan = false;
  // Starts as true so that the check fails if the outer block never ran. The queue is serial, so
  // the inner block cannot start before the outer returns.
  bool innerRanBeforeReturn = true;
  queue->async([&] {
    queue->async([&] { innerRan = true; });
    innerRanBeforeReturn = innerRan;
  });
  env.runUntilIdle();
  EXPECT_TRUE(innerRan);
  EXPECT_FALSE(innerRanBeforeReturn);
}

TEST_F(QueueTest, SerialQueueNeverOverlapsItself) {
  auto queue = DispatchQueue::create("test.serial");
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  for (int i = 0; i < 200; ++i) {
    queue->async([&] {
      int now = ++inside;
      int seen = maxInside.load();
      // With one block inside at a time, now is 1 in each run; an overlap would make it 2 and
      // leave that in maxInside for good.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      --inside;
    });
  }
  env.runUntilIdle();
  EXPECT_EQ(maxInside.load(), 1);
}

TEST_F(QueueTest, SuspendHoldsOnlyItsOwnBlocksInOrder) {
  auto root = DispatchQueue::create("test.root");
  auto gate = DispatchQueue::create("test.gate", {.initiallyInactive = true}, root);
  Recorder rec;
  gate->async([&] { rec.add(1); });
  gate->async([&] { rec.add(2); });
  root->async([&] { rec.add(100); });
  env.runUntilIdle();
  EXPECT_EQ(rec.order, std::vector<int>{100});
  EXPECT_TRUE(gate->isSuspended());

  gate->async([&] { rec.add(3); });
  gate->resume();
  env.runUntilIdle();
  EXPECT_EQ(rec.order, (std::vector<int>{100, 1, 2, 3}));

  // Counted: two suspends need two resumes.
  gate->suspend();
  gate->suspend();
  gate->async([&] { rec.add(4); });
  // One of the two suspensions is still in force, so 4 stays held and the order keeps its four
  // entries 100, 1, 2, 3.
  gate->resume();
  env.runUntilIdle();
  EXPECT_EQ(rec.order.size(), 4u);
  gate->resume();
  env.runUntilIdle();
  EXPECT_EQ(rec.order.back(), 4);
}

TEST_F(QueueTest, BlockSuspendingItsOwnQueueHoldsTheBlocksBehindIt) {
  auto queue = DispatchQueue::create("test.self-suspend");
  Recorder rec;
  queue->async([&] {
    rec.add(1);
    queue->suspend();
  });
  // These may be queued before or after the first block runs; either way they must be held,
  // including those already waiting behind it.
  for (int i = 2; i <= 50; ++i) queue->async([&rec, i] { rec.add(i); });
  env.runUntilIdle();
  EXPECT_EQ(rec.order, std::vector<int>{1});
  queue->resume();
  env.runUntilIdle();
  ASSERT_EQ(rec.order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rec.order[i], i + 1);
}

TEST_F(QueueTest, GateQueueNeverOverlapsItsTarget) {
  auto root = DispatchQueue::create("test.root");
  std::vector<DispatchQueueRef> gates;
  for (int i = 0; i < 4; ++i) gates.push_back(DispatchQueue::create("test.gate", {}, root));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto work = [&] {
    // The root and its four gates share this counter. A block that enters while another is inside
    // sees 2 or more.
    if (++inside != 1) overlapped = true;
    --inside;
  };
  for (int i = 0; i < 100; ++i) {
    root->async(work);
    for (auto& g : gates) g->async(work);
  }
  env.runUntilIdle();
  EXPECT_FALSE(overlapped.load());
}

TEST_F(QueueTest, IsCurrentAndCurrentSeeThroughTargets) {
  auto root = DispatchQueue::create("test.root");
  auto gate = DispatchQueue::create("test.gate", {}, root);
  auto other = DispatchQueue::create("test.other");
  // Each flag starts as the opposite of what is expected, so a block that never ran fails the
  // test.
  bool rootInGate = false, gateInGate = false, otherInGate = true, gateInRoot = true;
  DispatchQueueRef currentInGate;
  gate->async([&] {
    rootInGate = root->isCurrent();
    gateInGate = gate->isCurrent();
    otherInGate = other->isCurrent();
    currentInGate = DispatchQueue::current();
  });
  // The relation goes one way: a gate's block also occupies the root, but a root's block does not
  // count as running on the gate.
  root->async([&] { gateInRoot = gate->isCurrent(); });
  env.runUntilIdle();
  EXPECT_TRUE(rootInGate);
  EXPECT_TRUE(gateInGate);
  EXPECT_FALSE(otherInGate);
  EXPECT_FALSE(gateInRoot);
  EXPECT_EQ(currentInGate, gate);
  EXPECT_EQ(DispatchQueue::current(), nullptr);
  EXPECT_FALSE(root->isCurrent());
}

TEST_F(QueueTest, SyncFromOutsideAndAcrossQueues) {
  auto a = DispatchQueue::create("test.a");
  auto b = DispatchQueue::create("test.b");
  int value = 0;
  // sync returns after its block has run, so value can be read with no call to runUntilIdle.
  a->sync([&] { value = 1; });
  EXPECT_EQ(value, 1);
  // From a block of one queue onto another, and back onto a third.
  auto c = DispatchQueue::create("test.c");
  a->async([&] {
    b->sync([&] {
      c->sync([&] { value = 2; });
    });
  });
  env.runUntilIdle();
  EXPECT_EQ(value, 2);
  a->sync({});  // an empty block is ignored
}

TEST_F(QueueTest, SyncWaitsBehindQueuedBlocks) {
  auto queue = DispatchQueue::create("test.fifo");
  Recorder rec;
  queue->async([&] { rec.add(1); });
  queue->sync([&] { rec.add(2); });
  EXPECT_EQ(rec.order, (std::vector<int>{1, 2}));
}

// A sync onto a free queue runs on the caller's thread, holding the queue and its
// target chain meanwhile: what is posted to them then runs after it, and still runs.
TEST_F(QueueTest, SyncOntoAFreeQueueRunsOnTheCallersThreadAndHoldsItsChain) {
  auto caller = DispatchQueue::create("test.caller");
  auto root = DispatchQueue::create("test.root");
  auto gate = DispatchQueue::create("test.gate", {}, root);
  struct Case {
    const char* name;
    DispatchQueueRef target;
  };
  for (const Case& c : {Case{"root queue", root}, Case{"gate queue", gate}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::thread::id callerThread, blockThread;
    bool rootCurrent = false, callerCurrent = false;
    DispatchQueueRef current;
    caller->async([&] {
      callerThread = std::this_thread::get_id();
      c.target->sync([&] {
        blockThread = std::this_thread::get_id();
        rootCurrent = root->isCurrent();
        callerCurrent = caller->isCurrent();
        current = DispatchQueue::current();
        // The sync holds the root, and in the gate case the gate too, so 3 and 4 wait until it
        // returns and 1 is recorded first. Both need the root, where 3 was posted first.
        root->async([&] { rec.add(3); });
        c.target->async([&] { rec.add(4); });
        rec.add(1);
      });
      rec.add(2);
    });
    env.runUntilIdle();
    EXPECT_EQ(blockThread, callerThread);
    EXPECT_TRUE(rootCurrent);
    EXPECT_TRUE(callerCurrent);
    EXPECT_EQ(current, c.target);
    ASSERT_EQ(rec.order.size(), 4u);
    EXPECT_EQ(rec.order[0], 1);
    // The caller goes on beside the blocks posted meanwhile; those keep their order.
    std::vector<int> later(rec.order.begin() + 1, rec.order.end());
    // Once the sync returns, the caller's 2 races with 3 and 4, so 1, 3, 2, 4 is as good as 1, 2,
    // 3, 4. Sorting checks that all arrived; the search below checks 3 before 4.
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, (std::vector<int>{2, 3, 4}));
    EXPECT_LT(std::find(rec.order.begin(), rec.order.end(), 3), std::find(rec.order.begin(), rec.order.end(), 4));
  }
}

// A queue that is busy, suspended or whose target is busy is not taken from under its
// blocks: the sync waits its turn as any block does.
TEST_F(QueueTest, SyncOntoAQueueThatIsNotFreeWaitsItsTurn) {
  auto caller = DispatchQueue::create("test.caller");
  auto root = DispatchQueue::create("test.root");
  auto gate = DispatchQueue::create("test.gate", {}, root);
  auto suspended = DispatchQueue::create("test.suspended");
  struct Case {
    const char* name;
    DispatchQueueRef busy;    // held by a block that waits
    DispatchQueueRef target;  // what the caller syncs onto
  };
  for (const Case& c : {Case{"busy queue", root, root}, Case{"busy target", root, gate},
                        Case{"suspended queue", nullptr, suspended}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto release = DispatchSemaphore::create(0);
    if (c.busy) {
      c.busy->async([&] {
        // The bound is in virtual time, which runUntilIdle does not move, so the block holds its
        // queue until the signal.
        release->wait(10 * Clock::kNanosPerSecond);
        rec.add(1);
      });
    } else {
      c.target->suspend();
    }
    caller->async([&] {
      c.target->sync([&] { rec.add(2); });
      rec.add(3);
    });
    env.runUntilIdle();
    EXPECT_TRUE(rec.order.empty());
    if (c.busy) {
      release->signal();
    } else {
      // No block holds a suspended queue, so the test thread records 1 itself and the same
      // expected order serves each case.
      rec.add(1);
      c.target->resume();
    }
    env.runUntilIdle();
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3}));
  }
}

TEST_F(QueueTest, AfterRunsExactlyOnDeadline) {
  auto queue = DispatchQueue::create("test.after");
  int64_t ranAt = -1;
  const int64_t start = Clock::monotonicNanos();
  queue->after(Clock::secondsToNanos(0.5), [&] { ranAt = Clock::monotonicNanos() - start; });
  // One nanosecond short of the 500,000,000 at which the block falls due; the next advance adds
  // that nanosecond.
  env.advance(0.499999999);
  EXPECT_EQ(ranAt, -1);
  env.advance(0.000000001);
  EXPECT_EQ(ranAt, 500'000'000);
}

TEST_F(QueueTest, AfterBlocksFireInDeadlineOrder) {
  auto q1 = DispatchQueue::create("test.q1");
  auto q2 = DispatchQueue::create("test.q2");
  Recorder rec;
  // Posted as 3, 1, 2, 0 over two queues, so the expected order can come from the deadlines but
  // not from the order of posting.
  q1->after(Clock::secondsToNanos(3), [&] { rec.add(3); });
  q2->after(Clock::secondsToNanos(1), [&] { rec.add(1); });
  q1->after(Clock::secondsToNanos(2), [&] {
    rec.add(2);
    // Posted while time stands at 2 s: due at 2.5 s, before the 3 s block.
    q2->after(Clock::secondsToNanos(0.5), [&] { rec.add(25); });
  });
  q2->after(0, [&] { rec.add(0); });
  env.advance(10);
  EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2, 25, 3}));
  EXPECT_EQ(env.elapsedMonotonicNanos(), 10 * Clock::kNanosPerSecond);
}

TEST_F(QueueTest, MainQueueDrainsUnderEnvironment) {
  bool ran = false;
  auto worker = DispatchQueue::create("test.worker");
  worker->async([&] { DispatchQueue::main()->async([&] { ran = DispatchQueue::main()->isCurrent(); }); });
  env.runUntilIdle();
  EXPECT_TRUE(ran);
}

TEST_F(QueueTest, GlobalQueuesAreSharedAndRunEverything) {
  EXPECT_EQ(DispatchQueue::global(9), DispatchQueue::global(9));
  // Different identifiers may lead to the same queue, and an unknown one, like 12345 below, gives
  // null instead of a new queue.
  EXPECT_EQ(DispatchQueue::global(0), DispatchQueue::global(0x15));
  EXPECT_NE(DispatchQueue::global(9), DispatchQueue::global(2));
  EXPECT_EQ(DispatchQueue::global(12345), nullptr);
  ASSERT_TRUE(DispatchQueue::global(0)->isConcurrent());

  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) DispatchQueue::global(0)->async([&] { ++count; });
  env.runUntilIdle();
  EXPECT_EQ(count.load(), 50);
}


// The outer sync takes the free queue, so the inner one would wait for a block that cannot end
// before it. The pattern also asks for the queue's name in the message.
TEST(QueueDeathTest, SyncOntoItselfStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::create("test.self-sync");
        queue->sync([&] { queue->sync([] {}); });
      },
      "deadlock.*test\\.self-sync");
}

// While the gate's block runs it holds the root as well, so this sync waits for itself just as a
// direct one would.
TEST(QueueDeathTest, SyncFromGateOntoItsTargetStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto root = DispatchQueue::create("test.registry");
        auto gate = DispatchQueue::create("test.gate", {}, root);
        gate->sync([&] { root->sync([] {}); });
      },
      "deadlock.*test\\.registry");
}

// Here the gate is idle, but its blocks need the root, which the calling block holds. The message
// must name the gate, the queue synced onto.
TEST(QueueDeathTest, SyncFromTargetOntoItsGateStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto root = DispatchQueue::create("test.registry");
        auto gate = DispatchQueue::create("test.gate-below", {}, root);
        root->sync([&] { gate->sync([] {}); });
      },
      "deadlock.*test\\.gate-below");
}

// An empty block is ignored on a queue free to take it, but the deadlock check still applies, so
// the mistake shows even with nothing to run.
TEST(QueueDeathTest, EmptySyncStillChecksTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::create("test.empty-sync");
        queue->sync([&] { queue->sync({}); });
      },
      "deadlock.*test\\.empty-sync");
}

// A fresh queue has no suspension to undo, so one resume is already too many.
TEST(QueueDeathTest, OverResumeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DispatchQueue::create("test.over-resume")->resume(), "test\\.over-resume");
}

// A process-wide queue made before any environment serves one environment after
// another, and real time in between.
TEST(QueueAcrossEnvironmentsTest, SingletonQueueKeepsWorking) {
  static DispatchQueueRef singleton = DispatchQueue::create("test.singleton");
  singleton->sync([] {});
  for (int round = 0; round < 3; ++round) {
    testing::TaskEnvironment env;
    int ran = 0;
    singleton->after(Clock::kNanosPerSecond, [&] { ++ran; });
    singleton->async([&] { ++ran; });
    // Time does not move here, so just the async block runs; the delayed one, though posted first,
    // waits for the one-second advance.
    env.runUntilIdle();
    EXPECT_EQ(ran, 1);
    env.advance(1);
    EXPECT_EQ(ran, 2);
  }
  std::atomic<bool> ran{false};
  singleton->sync([&] { ran = true; });
  EXPECT_TRUE(ran.load());
}

// Without an environment: real threads, real time, runMain on this thread.
TEST(QueueRealTimeTest, RunMainServesTheMainQueueUntilStopped) {
  auto worker = DispatchQueue::create("test.real");
  std::atomic<int> steps{0};
  worker->async([&] {
    ++steps;
    DispatchQueue::main()->async([&] {
      ++steps;
      stopMain();
    });
  });
  runMain();
  EXPECT_EQ(steps.load(), 2);
  // Waits behind the worker's block, which may still be returning from its post when runMain ends.
  worker->sync([] {});
}

// A worker's post that finds no thread free leaves the thread's making to the watchdog;
// the entry must still run when the posting block then waits where the pool cannot see
// it (run on its own, as ctest runs it, the pool is fresh and takes that way).
TEST(QueueRealTimeTest, WorkPostedBeforeAForeignWaitStillRuns) {
  auto poster = DispatchQueue::create("test.real.poster");
  auto other = DispatchQueue::create("test.real.other");
  auto done = DispatchSemaphore::create(0);
  std::atomic<bool> sawIt{false};
  poster->async([&] {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    other->async([&] {
      // Notifying under the lock matters: cv lives on the poster's stack, and a notified poster
      // cannot leave its wait and destroy it until the lock is released.
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    sawIt = cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; });
    done->signal();
  });
  // Twice the inner bound, so an entry that never runs shows up as sawIt being false and not as a
  // timeout here.
  ASSERT_TRUE(done->wait(20 * Clock::kNanosPerSecond));
  EXPECT_TRUE(sawIt.load());
}

// From a thread outside the pool, a sync onto a free queue runs right there, and what
// it posts to that queue runs once it is done.
TEST(QueueRealTimeTest, SyncFromOutsideRunsOnTheCallingThread) {
  auto queue = DispatchQueue::create("test.real.sync");
  auto done = DispatchSemaphore::create(0);
  std::thread::id ran;
  std::atomic<bool> postedRanInside{false};
  std::atomic<bool> inside{false};
  queue->sync([&] {
    inside = true;
    ran = std::this_thread::get_id();
    queue->async([&] {
      // If the post ran inline, or at once on another thread, inside could still be true here; it
      // is cleared as the sync block's last act.
      postedRanInside = inside.load();
      done->signal();
    });
    inside = false;
  });
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_TRUE(done->wait(10 * Clock::kNanosPerSecond));
  EXPECT_FALSE(postedRanInside.load());
}

}  // namespace
}  // namespace platform
