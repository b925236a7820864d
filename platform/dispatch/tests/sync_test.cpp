/*
 * Checks semaphores and groups, mostly on the virtual time of the fixture's TaskEnvironment.
 * Blocks wait on queues while the test thread moves the clock with advance() or lets ready work
 * finish with runUntilIdle(), then reads what the blocks wrote. The blocks capture locals by
 * reference, so a test has to drain them before those locals go out of scope. In some tests the
 * test thread itself does the waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

constexpr int64_t kSecond = Clock::kNanosPerSecond;

class SyncTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env;
};

TEST_F(SyncTest, SemaphoreCountsAndTries) {
  auto sem = DispatchSemaphore::create(2);
  EXPECT_TRUE(sem->wait(0));
  EXPECT_TRUE(sem->wait(0));
  // The two waits above used up the initial count of 2, so a zero timeout fails at once, and so
  // does a negative one.
  EXPECT_FALSE(sem->wait(0));
  EXPECT_FALSE(sem->wait(-5));
  EXPECT_FALSE(sem->signal()) << "nobody waits";
  // The signal that woke nobody still raised the count from 0 to 1, and this wait takes it.
  EXPECT_TRUE(sem->wait(0));
}

TEST_F(SyncTest, TimedWaitInABlockEndsWhenVirtualTimePassesItsDeadline) {
  auto queue = DispatchQueue::create("test.waiter");
  auto sem = DispatchSemaphore::create(0);
  int result = -1;
  int64_t wokeAfter = -1;
  const int64_t start = Clock::monotonicNanos();
  queue->async([&] {
    result = sem->wait(3 * kSecond) ? 1 : 0;
    wokeAfter = Clock::monotonicNanos() - start;
  });
  env.runUntilIdle();  // the blocked thread counts as idle
  EXPECT_EQ(result, -1);
  // Stops one nanosecond short of the 3 s deadline, so the block must still be waiting.
  env.advance(2.999999999);
  EXPECT_EQ(result, -1);
  env.advance(1);
  EXPECT_EQ(result, 0);
  // The clock now stands at 3.999999999 s, yet the block saw exactly 3 s: an advance stops at a
  // deadline on its way and lets the woken block run before it goes on.
  EXPECT_EQ(wokeAfter, 3 * kSecond);
}

TEST_F(SyncTest, BlockWaitsForASignalFromAnotherQueue) {
  auto waiter = DispatchQueue::create("test.waiter");
  auto signaller = DispatchQueue::create("test.signaller");
  auto sem = DispatchSemaphore::create(0);
  std::vector<int> order;  // each entry written before the signal or after the wait
  int result = -1;
  waiter->async([&] { result = sem->wait(10 * kSecond) ? 1 : 0; order.push_back(2); });
  signaller->after(kSecond, [&] {
    order.push_back(1);
    sem->signal();
  });
  env.advance(1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The timed-out deadline of the finished wait no longer matters.
  env.advance(20);
  EXPECT_EQ(result, 1);
}

TEST_F(SyncTest, ManyBlockedBlocksDoNotStarveThePool) {
  // More blocked blocks than pool threads; the signals come from blocks queued behind
  // them, on serial queues and on a global queue alike.
  constexpr int kBlocked = 64;
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global queue" : "serial queues");
    auto sem = DispatchSemaphore::create(0);
    std::atomic<int> done{0};
    for (int i = 0; i < kBlocked; ++i) {
      auto queue = global ? DispatchQueue::global(0) : DispatchQueue::create("test.blocked");
      queue->async([&] {
        sem->wait();
        ++done;
      });
    }
    auto signaller = global ? DispatchQueue::global(0) : DispatchQueue::create("test.signaller");
    // The 64 signals are queued after the 64 waits. A pool whose threads were all held by blocked
    // blocks would not reach them, and the count below would fall short.
    for (int i = 0; i < kBlocked; ++i) signaller->async([&] { sem->signal(); });
    env.runUntilIdle();
    EXPECT_EQ(done.load(), kBlocked);
  }
}

TEST_F(SyncTest, TestThreadTimedWaitDrivesVirtualTime) {
  auto sem = DispatchSemaphore::create(0);
  auto queue = DispatchQueue::create("test.late");
  const int64_t start = Clock::monotonicNanos();
  // Nobody signals here. A timed wait on the test thread moves the virtual clock to its own
  // deadline, with no advance() needed.
  EXPECT_FALSE(sem->wait(4 * kSecond));
  EXPECT_EQ(Clock::monotonicNanos() - start, 4 * kSecond);

  queue->after(kSecond, [&] { sem->signal(); });
  EXPECT_TRUE(sem->wait(30 * kSecond));
  // 4 s from the wait that timed out plus 1 s until the signal: the second wait ends at the signal
  // and does not run the clock on to its 30 s limit.
  EXPECT_EQ(Clock::monotonicNanos() - start, 5 * kSecond);
}

TEST_F(SyncTest, TestThreadWaitAcceptsASignalFromAThreadOfItsOwn) {
  auto sem = DispatchSemaphore::create(0);
  // This thread belongs to no queue, so the environment may have nothing pending when the wait
  // begins; the untimed wait must still hold out for the signal.
  std::thread other([&] { sem->signal(); });
  EXPECT_TRUE(sem->wait());
  other.join();
}

TEST_F(SyncTest, GroupNotifiesOnceEmptyAndWaits) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::create("test.group");
  auto notifyQueue = DispatchQueue::create("test.notify");
  std::atomic<int> work{0};
  int notified = 0;
  int workSeenByNotify = -1;
  for (int i = 0; i < 10; ++i) group->async(queue, [&] { ++work; });
  // Holds the group open after the ten blocks are done, so the notification cannot come before the
  // matching leave at 2 s.
  group->enter();
  queue->after(2 * kSecond, [&] { group->leave(); });
  group->notify(notifyQueue, [&] {
    ++notified;
    workSeenByNotify = work.load();
  });
  env.advance(1);
  EXPECT_EQ(notified, 0);
  env.advance(1);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(workSeenByNotify, 10);
  EXPECT_TRUE(group->wait(0));

  // Empty group: notify runs at once, on its queue, not inside the call.
  bool ranOnQueue = false;
  group->notify(notifyQueue, [&] { ranOnQueue = notifyQueue->isCurrent(); });
  env.runUntilIdle();
  EXPECT_TRUE(ranOnQueue);
}

TEST_F(SyncTest, GroupWaitTimesOutOnVirtualTime) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::create("test.group-wait");
  group->enter();
  int result = -1;
  queue->async([&] { result = group->wait(5 * kSecond) ? 1 : 0; });
  env.advance(4);
  EXPECT_EQ(result, -1);
  // 4 s + 1 s lands exactly on the deadline, which already counts as timed out.
  env.advance(1);
  EXPECT_EQ(result, 0);
  // The timed-out wait left the group entered; this leave balances it, and then even a zero
  // timeout succeeds.
  group->leave();
  EXPECT_TRUE(group->wait(0));
}

TEST(SyncDeathTest, GroupLeaveWithoutEnterStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new group has nothing entered, so its first leave already breaks the balance.
  EXPECT_DEATH(DispatchGroup::create()->leave(), "left more often than entered");
}

}  // namespace
}  // namespace platform
