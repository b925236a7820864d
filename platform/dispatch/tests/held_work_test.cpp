// Under a TaskEnvironment posted work runs only while the test thread is inside the
// environment, so the test body can look at state shared with queues without locks.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

constexpr int64_t kSecond = Clock::kNanosPerSecond;

class HeldWorkTest : public ::testing::Test {
 protected:
  // A fixture member, so it exists before the test body starts and outlives the queues and
  // counters local to it.
  testing::TaskEnvironment env;
};

// Every way of posting work, each handing `block` to its own kind of queue.
struct Poster {
  const char* name;
  std::function<void(std::function<void()> block)> post;
};

// The queues are static: created on the first call, shared by later ones, and usable from lambdas
// that capture nothing.
std::vector<Poster> posters() {
  static auto serial = DispatchQueue::create("test.held.serial");
  static auto target = DispatchQueue::create("test.held.target");
  static auto gate = DispatchQueue::create("test.held.gate", {}, target);
  static auto operations = OperationQueue::create("test.held.operations");
  return {
      {"serial", [](auto block) { serial->async(std::move(block)); }},
      {"gate onto target", [](auto block) { gate->async(std::move(block)); }},
      {"global", [](auto block) { DispatchQueue::global(0)->async(std::move(block)); }},
      {"main", [](auto block) { DispatchQueue::main()->async(std::move(block)); }},
      {"operation", [](auto block) { operations->addOperationWithBlock(std::move(block)); }},
      {"after zero", [](auto block) { serial->after(0, std::move(block)); }},
  };
}

// Posts one block through each poster, first from the test thread and then from another, and
// expects it to stay held until runUntilIdle().
TEST_F(HeldWorkTest, PostedWorkWaitsForTheTestThreadFromAnyPoster) {
  for (const auto& poster : posters()) {
    SCOPED_TRACE(poster.name);
    for (bool fromOutsideThread : {false, true}) {
      SCOPED_TRACE(fromOutsideThread ? "posted from an outside thread" : "posted by the test");
      int ran = 0;  // deliberately unsynchronised: the test body and blocks never overlap
      if (fromOutsideThread) {
        // The join ends only the posting; the block itself must still be held afterwards.
        std::thread([&] { poster.post([&] { ++ran; }); }).join();
      } else {
        poster.post([&] { ++ran; });
      }
      // Yielding repeatedly gives a worker that wrongly started the block many chances to show
      // itself.
      for (int i = 0; i < 2000; ++i) {
        std::this_thread::yield();
        ASSERT_EQ(ran, 0) << "ran beside the test body";
      }
      env.runUntilIdle();
      EXPECT_EQ(ran, 1);
    }
  }
}

// Two queues handing `hops` back and forth until it reaches `until`.
struct PingPong {
  DispatchQueueRef a = DispatchQueue::create("test.held.ping");
  DispatchQueueRef b = DispatchQueue::create("test.held.pong");
  int hops = 0;
  int until = 1000;
  // Each hop counts first, then posts to the queue picked by parity: hop 1 goes to b, hop 2 to a,
  // and hop 1000 posts nothing. The function captures this, so the object must stay in place until
  // the chain ends.
  std::function<void()> ping = [this] {
    if (++hops < until) ((hops % 2) ? b : a)->async(ping);
  };
  void start() { a->async(ping); }
};

// Only the first hop is posted from the test body; the other 999 are posted by running blocks, so
// a runUntilIdle() that ran just what was queued at its start would stop short.
TEST_F(HeldWorkTest, WorkThatPostsMoreFinishesBeforeRunUntilIdleReturns) {
  PingPong chain;
  int& hops = chain.hops;
  chain.start();
  env.runUntilIdle();
  EXPECT_EQ(hops, 1000);
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::yield();
    ASSERT_EQ(hops, 1000);
  }
}

TEST_F(HeldWorkTest, SyncFromTheTestBodyRunsTheQueueAndReturnsIdle) {
  auto queue = DispatchQueue::create("test.held.sync");
  auto other = DispatchQueue::create("test.held.follow-up");
  std::vector<std::string> order;
  PingPong chain;
  queue->async([&] { order.push_back("queued first"); });
  queue->sync([&] {
    order.push_back("sync block");
    other->async([&] { order.push_back("posted by the sync block"); });
    // Starts a chain on two queues unrelated to the one being synced, to show that sync drains
    // them as well.
    chain.start();
  });
  // Follow-ups ran before sync returned: nothing is left running beside the test.
  EXPECT_EQ(order, (std::vector<std::string>{"queued first", "sync block", "posted by the sync block"}));
  EXPECT_EQ(chain.hops, chain.until);
}

TEST_F(HeldWorkTest, NestedSyncFromABlockOntoAnotherQueue) {
  auto outer = DispatchQueue::create("test.held.outer");
  auto inner = DispatchQueue::create("test.held.inner");
  std::vector<int> order;
  outer->async([&] {
    order.push_back(1);
    inner->sync([&] {
      EXPECT_TRUE(inner->isCurrent());
      order.push_back(2);
    });
    order.push_back(3);
  });
  // The outer block was only posted, so nothing has run and the vector can be read without a lock.
  EXPECT_TRUE(order.empty());
  env.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // The same from the test body, one level further out.
  outer->sync([&] { inner->sync([&] { order.push_back(4); }); });
  // The 4 is there without another runUntilIdle(), since sync from the test body runs the work
  // itself.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(HeldWorkTest, SemaphoreWaitInTheTestBodyForWorkOnAQueue) {
  auto queue = DispatchQueue::create("test.held.signaller");
  auto sem = DispatchSemaphore::create(0);
  PingPong chain;
  queue->async([&] {
    sem->signal();
    chain.start();
  });
  // The signalling block is still held here, so the wait itself has to let it run; otherwise no
  // unit would ever come.
  EXPECT_TRUE(sem->wait(kSecond));
  EXPECT_EQ(chain.hops, chain.until) << "the wait returns with the environment idle";

  // Timed out on virtual time when nothing signals.
  const int64_t start = Clock::monotonicNanos();
  // The first wait took the only unit, so this one can end only by its deadline.
  EXPECT_FALSE(sem->wait(kSecond));
  // Exact equality works because virtual time moves straight to the deadline; a real clock would
  // overshoot.
  EXPECT_EQ(Clock::monotonicNanos() - start, kSecond);
}

TEST_F(HeldWorkTest, BlockWokenByTheTestBodyGoesOnAtTheNextRunUntilIdle) {
  auto queue = DispatchQueue::create("test.held.waiter");
  auto sem = DispatchSemaphore::create(0);
  int stage = 0;
  queue->async([&] {
    stage = 1;
    sem->wait();
    stage = 2;
  });
  env.runUntilIdle();
  // Stage 1 shows the block has started and is held up at its wait.
  ASSERT_EQ(stage, 1);
  // True means a waiting thread received the unit. Had the block not reached its wait, signal()
  // would have stored the unit and returned false.
  EXPECT_TRUE(sem->signal());
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::yield();
    ASSERT_EQ(stage, 1) << "went on beside the test body";
  }
  env.runUntilIdle();
  EXPECT_EQ(stage, 2);
}

// Cancels after the operation is queued but before anything can run. It must still end as
// finished, although its block was skipped.
TEST_F(HeldWorkTest, OperationCancelledWhileHeldNeverRuns) {
  auto operations = OperationQueue::create("test.held.cancel");
  bool ran = false;
  auto op = Operation::withBlock([&] { ran = true; });
  operations->addOperation(op);
  op->cancel();
  env.runUntilIdle();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(op->isFinished());
}

TEST_F(HeldWorkTest, TimerWorkRunsInsideAdvanceOnly) {
  auto queue = DispatchQueue::create("test.held.timer");
  int fired = 0;
  queue->after(kSecond, [&] { ++fired; });
  // Half a second leaves the timer short of its one-second deadline; the second half reaches it
  // exactly, and the block runs before advance() returns.
  env.advance(0.5);
  EXPECT_EQ(fired, 0);
  env.advance(0.5);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace platform
