/*
 * Checks dispatch timers and persistent timers, first on virtual time and at the end once on real
 * time. The fixture gives the tests a serial queue and an event log that handlers append to; a
 * test schedules, moves the clock with advance() or simulateSleep(), and compares the log or a
 * counter. Because virtual time moves only when told to, fire times can be compared to the
 * nanosecond. The real-time test checks which handlers ran, not their order.
 */
#include "platform/dispatch/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/semaphore.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

constexpr int64_t kSecond = Clock::kNanosPerSecond;

class TimerTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env;
  DispatchQueueRef queue = DispatchQueue::create("test.timers");
  std::vector<std::string> events;  // touched only on `queue`
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDeadlineOnItsQueue) {
  auto timer = DispatchTimer::create(queue);
  int64_t firedAt = -1;
  bool onQueue = false;
  const int64_t start = Clock::monotonicNanos();
  timer->setEventHandler([&] {
    events.push_back("fire");
    firedAt = Clock::monotonicNanos() - start;
    onQueue = queue->isCurrent();
  });
  timer->schedule(2 * kSecond);
  // The clock reaches 5 s, past the deadline at 2 s, while the timer still has its initial
  // suspension.
  env.advance(5);
  EXPECT_TRUE(events.empty()) << "created inactive: nothing before resume()";

  // Scheduling again replaces the deadline that has passed, so resume() delivers nothing for it;
  // the new one is 5 + 2 = 7 s.
  timer->schedule(2 * kSecond);
  timer->resume();
  // Brings the clock to 6.5 s, half a second before the deadline.
  env.advance(1.5);
  EXPECT_TRUE(events.empty());
  env.advance(10);
  EXPECT_EQ(events, std::vector<std::string>{"fire"});
  EXPECT_EQ(firedAt, 7 * kSecond);
  EXPECT_TRUE(onQueue);
}

TEST_F(TimerTest, RepeatingFiresEveryIntervalInOrderWithOtherTimers) {
  auto timer = DispatchTimer::create(queue);
  timer->setEventHandler([&] { events.push_back("tick"); });
  timer->schedule(kSecond, kSecond);
  timer->resume();
  queue->after(2500 * 1000 * 1000LL, [&] { events.push_back("after"); });
  env.advance(3);
  // The ticks come at 1, 2 and 3 s and the delayed block at 2.5 s, so it lands between the second
  // and third tick.
  EXPECT_EQ(events, (std::vector<std::string>{"tick", "tick", "after", "tick"}));
}

TEST_F(TimerTest, CancelRunsTheCancelHandlerOnceAndStopsEvents) {
  auto timer = DispatchTimer::create(queue);
  int cancels = 0;
  timer->setEventHandler([&] { events.push_back("tick"); });
  timer->setCancelHandler([&] {
    ++cancels;
    events.push_back(queue->isCurrent() ? "cancel-on-queue" : "cancel-elsewhere");
  });
  timer->schedule(kSecond, kSecond);
  timer->resume();
  env.advance(2);
  // Two ticks are in by now, at 1 and 2 s. The later cancel() calls find the timer already
  // cancelled and post no second handler.
  timer->cancel();
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  env.advance(5);
  timer->cancel();
  env.runUntilIdle();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"tick", "tick", "cancel-on-queue"}));
}

TEST_F(TimerTest, CancelFromTheEventHandlerSuppressesQueuedFires) {
  auto timer = DispatchTimer::create(queue);
  int fires = 0, cancels = 0;
  timer->setEventHandler([&] {
    ++fires;
    // The handler can cancel its own timer because it is called without the timer's lock. The fire
    // at 1 s is already armed by then, and cancel() disarms it.
    timer->cancel();
  });
  timer->setCancelHandler([&] { ++cancels; });
  // Without the cancel, a start of 0 and an interval of 1 s would give fires at 0, 1, 2 and so on
  // up to 10 s.
  timer->schedule(0, kSecond);
  timer->resume();
  env.advance(10);
  EXPECT_EQ(fires, 1);
  EXPECT_EQ(cancels, 1);
}

TEST_F(TimerTest, DestroyingALiveTimerCancelsIt) {
  int cancels = 0;
  {
    auto timer = DispatchTimer::create(queue);
    timer->setEventHandler([&] { events.push_back("tick"); });
    timer->setCancelHandler([&] { ++cancels; });
    // The timer goes out of scope before this deadline. Its cancel handler is still delivered,
    // since the block that cancel() posts keeps the shared state alive.
    timer->schedule(kSecond);
    timer->resume();
  }
  env.advance(5);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(cancels, 1);
}

TEST_F(TimerTest, SuspendedTimerDeliversAMissedFireOnResume) {
  auto timer = DispatchTimer::create(queue);
  timer->setEventHandler([&] { events.push_back("tick"); });
  timer->schedule(kSecond);
  timer->resume();
  // Suspending leaves the deadline at 1 s armed; when it passes, the fire is noted as missed, and
  // resume() then posts the event.
  timer->suspend();
  env.advance(5);
  EXPECT_TRUE(events.empty());
  timer->resume();
  env.runUntilIdle();
  EXPECT_EQ(events, std::vector<std::string>{"tick"});
}

TEST_F(TimerTest, PersistentTimerOf300SecondsFiresUnderAdvanceInMicroseconds) {
  int fired = 0;
  double interval = 0;
  auto timer = PersistentTimer::create(
      300, "com.vesk.test.lockout", queue,
      [&](PersistentTimer& t) {
        ++fired;
        interval = t.interval();
        EXPECT_TRUE(queue->isCurrent());
      },
      {{Value("key"), Value("value")}});
  timer->setMinimumEarlyFireProportion(1.0);
  // -1 stands for no pending fire, here before schedule() and below after the single fire.
  EXPECT_EQ(timer->fireBootNanos(), -1);
  // Virtual time stands still between this reading and schedule(), so the fire time can be
  // compared exactly.
  const int64_t boot = Clock::bootNanos();
  timer->schedule();
  EXPECT_EQ(timer->fireBootNanos(), boot + 300 * kSecond);

  const auto realStart = std::chrono::steady_clock::now();
  // One nanosecond short of 300 s; the next advance supplies it, which pins the fire to its exact
  // deadline.
  env.advance(299.999999999);
  EXPECT_EQ(fired, 0);
  env.advance(0.000000001);
  const auto realElapsed = std::chrono::steady_clock::now() - realStart;
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(interval, 300);
  EXPECT_EQ(timer->fireBootNanos(), -1);
  // The clock jumps to the deadline instead of waiting for it, so 300 virtual seconds take under
  // one real second.
  EXPECT_LT(realElapsed, std::chrono::seconds(1));
  env.advance(1000);
  EXPECT_EQ(fired, 1) << "fires once unless it repeats";
}

TEST_F(TimerTest, SleepFiresPersistentTimersButNotDispatchTimers) {
  auto dispatchTimer = DispatchTimer::create(queue);
  dispatchTimer->setEventHandler([&] { events.push_back("dispatch"); });
  dispatchTimer->schedule(10 * kSecond);
  dispatchTimer->resume();
  auto persistent = PersistentTimer::create(10, "com.vesk.test.sleep", queue,
                                            [&](PersistentTimer&) { events.push_back("persistent"); });
  persistent->schedule();

  const int64_t mono = Clock::monotonicNanos();
  const double wall = Clock::wallNow();
  // Sleep moves wall time on by 60 s and leaves monotonic time where it was. The persistent timer
  // comes due, while the dispatch timer, which counts monotonic time, is still 10 s away.
  env.simulateSleep(60);
  EXPECT_EQ(events, std::vector<std::string>{"persistent"});
  EXPECT_EQ(Clock::monotonicNanos(), mono);
  EXPECT_DOUBLE_EQ(Clock::wallNow(), wall + 60);

  // Awake again, monotonic time catches up with the dispatch timer.
  env.advance(10);
  EXPECT_EQ(events, (std::vector<std::string>{"persistent", "dispatch"}));
}

TEST_F(TimerTest, PersistentTimerRepeatsAndStopsWhenInvalidated) {
  int fired = 0;
  auto timer = PersistentTimer::create(
      60, "com.vesk.test.repeat", queue, [&](PersistentTimer&) { ++fired; }, {}, /*repeats=*/true);
  timer->schedule();
  env.advance(180);
  // Fires at 60, 120 and 180 s; the last falls on the very end of the advance and counts.
  EXPECT_EQ(fired, 3);
  // Time moves in steps from deadline to deadline, so every period of a sleep fires.
  env.simulateSleep(600);
  // 600 s of sleep hold ten periods of 60 s, so 3 + 10 = 13.
  EXPECT_EQ(fired, 13);
  timer->invalidate();
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  env.advance(600);
  EXPECT_EQ(fired, 13);
  timer->schedule();  // an invalidated timer stays invalid
  env.advance(600);
  EXPECT_EQ(fired, 13);
}

TEST_F(TimerTest, RescheduleRestartsTheCountAndDroppedTimerNeverFires) {
  int fired = 0;
  auto timer = PersistentTimer::create(100, "com.vesk.test.restart", queue,
                                       [&](PersistentTimer&) { ++fired; });
  timer->schedule();
  env.advance(60);
  // The count starts over at 60 s, which moves the fire from 100 s to 160 s: nothing has fired at
  // 120 s, and the last advance of 40 s reaches it.
  timer->schedule();
  env.advance(60);
  EXPECT_EQ(fired, 0);
  env.advance(40);
  EXPECT_EQ(fired, 1);

  timer->schedule();
  // Drops the test's reference while a fire is pending; the schedule must not keep the timer alive
  // or call its handler.
  timer.reset();
  env.advance(500);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, EarlyFireProportionIsClamped) {
  auto timer = PersistentTimer::create(1, "com.vesk.test.clamp", queue, [](PersistentTimer&) {});
  // A value within 0 to 1 passes unchanged and the others go to the nearer end. NaN compares false
  // with everything, so plain range comparisons would let it through; it has to come out as 1.
  const struct {
    double in, out;
  } cases[] = {{0.5, 0.5}, {-1, 0}, {2, 1}, {std::nan(""), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    timer->setMinimumEarlyFireProportion(c.in);
    EXPECT_EQ(timer->minimumEarlyFireProportion(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Without an environment the timer thread serves real time; short delays keep it quick.
TEST(RealTimeTimerTest, AfterTimersAndPersistentTimersAllFire) {
  // With a virtual clock in force no time would pass by itself and the delays below would not run
  // out, so no TaskEnvironment may be alive here.
  ASSERT_FALSE(Clock::isVirtual());
  auto queue = DispatchQueue::create("test.real-timers");
  auto done = DispatchSemaphore::create(0);
  std::vector<std::string> events;  // touched only on `queue`
  constexpr int64_t kMilli = 1'000'000;
  queue->after(3 * kMilli, [&] { events.push_back("after-3ms"); });
  queue->after(1 * kMilli, [&] { events.push_back("after-1ms"); });
  auto timer = DispatchTimer::create(queue);
  timer->setEventHandler([&] { events.push_back("timer-2ms"); });
  timer->setCancelHandler([&] { done->signal(); });
  timer->schedule(2 * kMilli);
  timer->resume();
  auto persistent = PersistentTimer::create(0.005, "com.vesk.test.real", queue, [&](PersistentTimer&) {
    events.push_back("persistent-5ms");
    // Cancelling leads to the cancel handler, which signals `done`; the test thread therefore
    // wakes after the persistent timer's event has been recorded.
    timer->cancel();
  });
  persistent->schedule();
  ASSERT_TRUE(done->wait(10 * Clock::kNanosPerSecond));
  // An empty sync() on the serial queue returns after the blocks queued ahead of it, so the test
  // thread does not read `events` while one of them is writing.
  queue->sync([] {});
  // The order depends on how the test thread was scheduled while it set them up; only
  // the virtual-time tests above pin it down.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"after-1ms", "after-3ms", "persistent-5ms", "timer-2ms"}));
  EXPECT_FALSE(DispatchSemaphore::create(0)->wait(kMilli)) << "a real timed wait times out";
}

}  // namespace
}  // namespace platform
