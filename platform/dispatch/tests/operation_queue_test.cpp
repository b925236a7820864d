/*
 * Exercises operation queues: dependencies within and across queues, suspension, the concurrency
 * limit, cancellation and waiting. Most tests run on the virtual clock of a TaskEnvironment:
 * runUntilIdle lets whatever can run do so without moving time, while waiting for a queue to
 * finish moves time on when its operations are blocked on timers. Operations write to the
 * fixture's Journal from their own threads, and the test thread then compares positions in it. The
 * last test has no fixture, since its environment must live in the child process that dies.
 */
#include "platform/dispatch/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/timer.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

constexpr int64_t kSecond = Clock::kNanosPerSecond;

// Tests read entries directly, without the mutex, so they must first let the operations that write
// to it finish or go idle.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(e));
  }
  // Gives the first match. A missing entry yields SIZE_MAX and so compares as later than any real
  // one: EXPECT_LT fails if its left entry is missing but not if its right one is.
  size_t indexOf(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == e) return i;
    }
    return SIZE_MAX;
  }
};

class OperationQueueTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env;
  Journal journal;

  // Two entries per operation let a test check that one ended before another started. The block
  // holds the fixture pointer, so it must run before the fixture is destroyed.
  OperationRef step(const std::string& name) {
    return Operation::withBlock([this, name] {
      journal.add(name + ".start");
      journal.add(name + ".end");
    });
  }
};

TEST_F(OperationQueueTest, DependenciesHoldOperationsBack) {
  auto queue = OperationQueue::create("test.ops", OperationQueue::kDefaultMaxConcurrentOperationCount,
                                      /*suspended=*/true);
  // d depends on b and c, which depend on a; added in the reverse order.
  auto a = step("a"), b = step("b"), c = step("c"), d = step("d");
  b->addDependency(a);
  c->addDependency(a);
  d->addDependency(b);
  d->addDependency(c);
  for (auto& op : {d, c, b, a}) queue->addOperation(op);
  env.runUntilIdle();
  EXPECT_TRUE(journal.entries.empty()) << "created suspended";
  EXPECT_EQ(queue->operationCount(), 4u);

  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  // Four operations with two entries apiece. With all eight present, no comparison below can pass
  // through the SIZE_MAX of a missing entry.
  ASSERT_EQ(journal.entries.size(), 8u);
  EXPECT_LT(journal.indexOf("a.end"), journal.indexOf("b.start"));
  EXPECT_LT(journal.indexOf("a.end"), journal.indexOf("c.start"));
  EXPECT_LT(journal.indexOf("b.end"), journal.indexOf("d.start"));
  EXPECT_LT(journal.indexOf("c.end"), journal.indexOf("d.start"));
  EXPECT_EQ(queue->operationCount(), 0u);
  EXPECT_TRUE(d->isFinished());
}

TEST_F(OperationQueueTest, DependencyOnAnotherQueue) {
  auto first = OperationQueue::create("test.first", -1, /*suspended=*/true);
  auto second = OperationQueue::create("test.second");
  auto a = step("a"), b = step("b");
  b->addDependency(a);
  second->addOperation(b);
  first->addOperation(a);
  // The second queue is running, yet b has to stay put because its dependency sits in the
  // suspended first queue.
  env.runUntilIdle();
  EXPECT_FALSE(b->isFinished());
  first->setSuspended(false);
  second->waitUntilAllOperationsAreFinished();
  EXPECT_LT(journal.indexOf("a.end"), journal.indexOf("b.start"));
}

TEST_F(OperationQueueTest, NeverMoreThanTheMaximumAtOnceAndOperationsMayBlock) {
  constexpr int kMax = 5;
  auto queue = OperationQueue::create("test.max", kMax);
  auto timers = DispatchQueue::create("test.op-timers");
  std::atomic<int> running{0}, maxRunning{0}, finished{0};
  for (int i = 0; i < 12; ++i) {
    queue->addOperationWithBlock([&, i] {
      const int now = ++running;
      int seen = maxRunning.load();
      // Raises the recorded maximum. A failed exchange reloads seen, so the loop ends once another
      // thread has stored a value at least as high as now.
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      // Blocks its thread until a timer on a dispatch queue lets it go.
      auto sem = DispatchSemaphore::create(0);
      timers->after((i + 1) * kSecond, [sem] { sem->signal(); });
      sem->wait();
      --running;
      ++finished;
    });
  }
  // Time stands still here, so the five operations that got in stay blocked on their timers and
  // the other seven wait outside.
  env.runUntilIdle();
  EXPECT_EQ(running.load(), kMax);
  EXPECT_EQ(finished.load(), 0);
  queue->waitUntilAllOperationsAreFinished();  // drives virtual time from this thread
  EXPECT_EQ(finished.load(), 12);
  EXPECT_EQ(maxRunning.load(), kMax);
}

TEST_F(OperationQueueTest, CancelledOperationsFinishWithoutRunning) {
  auto queue = OperationQueue::create("test.cancel", 1, /*suspended=*/true);
  auto a = step("a"), b = step("b"), c = step("c");
  c->addDependency(b);
  queue->addOperation(a);
  queue->addOperation(b);
  queue->addOperation(c);
  b->cancel();
  EXPECT_TRUE(b->isCancelled());
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(journal.indexOf("b.start"), SIZE_MAX);
  EXPECT_NE(journal.indexOf("c.start"), SIZE_MAX) << "a cancelled dependency still counts as finished";
  EXPECT_TRUE(b->isFinished());

  auto d = step("d");
  auto gate = OperationQueue::create("test.cancel2", 1, true);
  gate->addOperation(d);
  gate->cancelAllOperations();
  env.runUntilIdle();
  EXPECT_FALSE(d->isFinished()) << "a suspended queue finishes nothing, cancelled or not";
  gate->setSuspended(false);
  gate->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(d->isFinished());
  EXPECT_EQ(journal.indexOf("d.start"), SIZE_MAX);
}

TEST_F(OperationQueueTest, SubclassMainAndAddingTwiceIsIgnored) {
  struct Counting : Operation {
    std::atomic<int>* runs;
    explicit Counting(std::atomic<int>* r) : runs(r) {}
    void main() override { ++*runs; }
  };
  std::atomic<int> runs{0};
  auto op = std::make_shared<Counting>(&runs);
  auto queue = OperationQueue::create("test.subclass");
  queue->addOperation(op);
  // This add may meet the operation still queued, running or finished; the one after
  // waitUntilFinished surely meets a finished one. Neither may run it again.
  queue->addOperation(op);
  op->waitUntilFinished();
  queue->addOperation(op);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.load(), 1);
}

// The shape of a recovery step: the operation's thread waits on a semaphore that a
// timer on a management queue signals, while the step itself blocks on a queue of its
// own for longer than the timer allows.
TEST_F(OperationQueueTest, StepThatBlocksTooLongIsEndedByTheStartTimer) {
  auto management = DispatchQueue::create("test.management");
  auto queue = OperationQueue::create("test.steps", 5);
  const int64_t start = Clock::monotonicNanos();
  int64_t endedAt = -1;
  std::atomic<int> cancelHandlerRuns{0};
  std::atomic<bool> stepReturned{false};
  queue->addOperationWithBlock([&] {
    auto waitObject = DispatchSemaphore::create(0);
    auto stepQueue = DispatchQueue::create("test.step");
    auto timer = DispatchTimer::create(management);
    timer->setEventHandler([&journal = journal, waitObject] {
      journal.add("start timed out");
      waitObject->signal();
    });
    timer->setCancelHandler([&cancelHandlerRuns] { ++cancelHandlerRuns; });
    timer->schedule(20 * kSecond);
    // Arming the timer and posting the step from one management block starts both at virtual time
    // 0: the timer falls due at 20 s, the step's wait ends at 30 s.
    management->async([timer, stepQueue, &stepReturned] {
      timer->resume();
      stepQueue->async([timer, &stepReturned] {
        DispatchSemaphore::create(0)->wait(30 * kSecond);  // start: that takes 30 s
        stepReturned = true;
        timer->cancel();
      });
    });
    waitObject->wait();
    endedAt = Clock::monotonicNanos() - start;
  });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(endedAt, 20 * kSecond);
  EXPECT_FALSE(stepReturned.load());
  EXPECT_EQ(journal.entries, std::vector<std::string>{"start timed out"});

  // The wait above stopped at 20 s; ten more reach 30 s. Letting the step return here also keeps
  // stepReturned alive for the block that writes it.
  env.advance(10);  // the late return cancels a timer that has already fired
  EXPECT_TRUE(stepReturned.load());
  EXPECT_EQ(cancelHandlerRuns.load(), 1);
  EXPECT_EQ(journal.entries.size(), 1u);
}

TEST(OperationQueueDeathTest, TestThreadWaitThatCanNeverEndStopsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child, rather than carrying on from a
  // bare fork, which copies the calling thread alone. In the child, a suspended queue holds an
  // operation nobody will release.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_internal::setStallLimitMillis(0);
        testing::TaskEnvironment env;
        auto queue = OperationQueue::create("test.stuck", -1, /*suspended=*/true);
        queue->addOperationWithBlock([] {});
        queue->waitUntilAllOperationsAreFinished();
      },
      "deadlock");
}

}  // namespace
}  // namespace platform
