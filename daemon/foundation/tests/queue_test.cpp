/*
 * Checks the process's named serial queues and the table that keeps one wrapper per dispatch
 * queue. Tests post blocks, let a TaskEnvironment run them or move its clock, and then look at
 * what the blocks recorded. The named queues outlive a single test, so a test that resumes a gate
 * has to suspend it again. Misuse that ends the process is checked in child processes, as is most
 * of the bulletin choice, which is made once per process.
 */
#include "daemon/foundation/VKQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/foundation/VKPreferences.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/time/clock.h"

namespace {

using platform::testing::LogCapture;
using platform::testing::TaskEnvironment;

TEST(VKQueueTest, PairingQueueHoldsBlocksUntilResumedThenRunsThemInOrder) {
  TaskEnvironment env;
  // The queue is expected to start suspended, which is why the two blocks below stay unrun even
  // after the environment goes idle.
  auto gate = VKQueue::qlnPairingQueue();
  std::vector<int> order;
  gate->dispatchAsync([&] { order.push_back(1); });
  gate->dispatchAsync([&] { order.push_back(2); });
  env.runUntilIdle();
  EXPECT_TRUE(order.empty());

  gate->resume();
  gate->dispatchAsync([&] { order.push_back(3); });
  env.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  gate->suspend();  // leave it as the process found it
}

TEST(VKQueueTest, GateQueueBlocksNeverOverlapRegistryDaemonWork) {
  TaskEnvironment env;
  auto registry = VKQueue::registryDaemonQueue();
  auto gate = VKQueue::delayPairingRequestQueue();
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ran{0};
  auto work = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another block is
    // between its add and its sub at this moment.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    // Stay inside the block a while, so an overlap would be seen.
    for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    inFlight.fetch_sub(1);
    ran.fetch_add(1);
  };
  for (int i = 0; i < 200; ++i) {
    registry->dispatchAsync(work);
    gate->dispatchAsync(work);
  }
  env.runUntilIdle();
  EXPECT_EQ(ran.load(), 400);
  EXPECT_FALSE(overlapped.load());
}

TEST(VKQueueTest, DispatchAfterRunsExactlyTheDelayLater) {
  TaskEnvironment env;
  auto queue = VKQueue::serialQueueWithLabel("com.orvix.test.after");
  const int64_t start = platform::Clock::monotonicNanos();
  int64_t ranAt = -1;
  // The delay is in seconds and the clock in nanoseconds. Nothing may run at 0.4 s. The second
  // advance ends at 0.6 s, yet the block must read exactly 500,000,000 ns, so the clock has to
  // stop at the due time on its way.
  queue->dispatchAfter_withBlock(0.5, [&] { ranAt = platform::Clock::monotonicNanos(); });
  env.advance(0.4);
  EXPECT_EQ(ranAt, -1);
  env.advance(0.2);
  EXPECT_EQ(ranAt - start, 500'000'000);
}

TEST(VKQueueTest, EmptyBlocksAreIgnored) {
  TaskEnvironment env;
  auto queue = VKQueue::serialQueueWithLabel("com.orvix.test.empty");
  queue->dispatchAsync({});
  queue->dispatchAfter_withBlock(1.0, {});
  queue->dispatchSync({});
  // Moves past the 1.0 s delay, so a delayed empty block that had been kept would come due inside
  // the test.
  env.advance(2);
  SUCCEED();
}

using VKQueueDeathTest = ::testing::Test;

TEST(VKQueueDeathTest, SyncFromTheQueueItselfStopsTheProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = VKQueue::registryDaemonQueue();
        queue->dispatchSync([queue] { queue->dispatchSync([] {}); });
      },
      "registryDaemonQueue");
}

// The gate targets the registry queue, so a block on the gate already occupies that queue, and
// waiting for it from inside would never end. The expected message names the target, not the gate.
TEST(VKQueueDeathTest, SyncFromAGateQueueOntoItsTargetStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto gate = VKQueue::firstUnlockQueue();
        gate->dispatchSync([] { VKQueue::registryDaemonQueue()->dispatchSync([] {}); });
      },
      "registryDaemonQueue");
}

// An empty block is otherwise skipped without effect, but the check for waiting on the current
// queue has to come before that skip.
TEST(VKQueueDeathTest, SyncWithAnEmptyBlockStillChecksTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = VKQueue::registryDaemonQueue();
        queue->dispatchSync([queue] { queue->dispatchSync({}); });
      },
      "registryDaemonQueue");
}

TEST(VKQueueTableTest, OneWrapperPerQueueAndTheCreationIsLoggedOnce) {
  TaskEnvironment env;
  LogCapture capture;
  auto dispatchQueue = platform::DispatchQueue::create("com.orvix.test.table");
  auto table = VKQueueTable::sharedTable();
  EXPECT_EQ(table->objectForKeyedSubscript(dispatchQueue), nullptr);

  auto first = table->queueWithDispatchQueue(dispatchQueue);
  auto second = table->queueWithDispatchQueue(dispatchQueue);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(table->objectForKeyedSubscript(dispatchQueue), first);
  EXPECT_EQ(capture.count("Created queue "), 1u);
  EXPECT_EQ(first->label(), "com.orvix.test.table");

  // Both wrapper references are still held here, so the nullptr below shows that removal drops the
  // table's entry without waiting for the wrapper to die.
  table->removeQueue(dispatchQueue.get());
  env.runUntilIdle();
  EXPECT_EQ(table->objectForKeyedSubscript(dispatchQueue), nullptr);
}

TEST(VKQueueTableTest, MainAndGlobalQueuesAreWrappedOnce) {
  TaskEnvironment env;
  EXPECT_EQ(VKQueue::mainQueue(), VKQueue::mainQueue());
  EXPECT_EQ(VKQueue::globalQueueWithIdentifier(9), VKQueue::globalQueueWithIdentifier(9));
  EXPECT_NE(VKQueue::globalQueueWithIdentifier(9), VKQueue::mainQueue());
}

TEST(VKQueueTableTest, EnumerationStopsAtTheFirstNo) {
  TaskEnvironment env;
  for (const char* label : {"com.orvix.test.e1", "com.orvix.test.e2", "com.orvix.test.e3"}) {
    VKQueue::serialQueueWithLabel(label);
  }
  int calls = 0;
  // Returning true asks for the next queue. The first call returns 1 < 2, the second 2 < 2, which
  // is false and ends the walk although three queues were just added.
  VKQueueTable::sharedTable()->enumerateQueuesWithBlock([&](const platform::DispatchQueueRef&) {
    ++calls;
    return calls < 2;
  });
  EXPECT_EQ(calls, 2);
}

TEST(VKQueueTest, NamedQueuesCarryTheirLabelsAndTargets) {
  TaskEnvironment env;
  struct Case {
    VKQueueRef queue;
    const char* label;
    bool targetsRegistry;
  };
  const auto registry = VKQueue::registryDaemonQueue();
  const Case cases[] = {
      {registry, "com.orvix.veskregistry.registryDaemonQueue", false},
      {VKQueue::qlnPairingQueue(), "com.orvix.veskregistry.pairingqln", true},
      {VKQueue::firstUnlockQueue(), "com.orvix.veskregistry.firstUnlock", true},
      {VKQueue::delayPairingRequestQueue(), "com.orvix.veskregistry.delayPairingRequest", true},
      {VKQueue::switchCompletionBlockQueue(), "com.orvix.veskregistry.switchCompletionBlocks",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.queue->label(), c.label);
    EXPECT_EQ(c.queue->queue()->qos(), platform::QoS::UserInitiated);
    // Comparing against the flag tests both directions: three queues must target the registry
    // queue, while the registry queue itself and the switch completion queue must not.
    EXPECT_EQ(c.queue->queue()->target() == registry->queue(), c.targetsRegistry);
  }
  EXPECT_EQ(VKQueue::firstUnlockQueue(), VKQueue::firstUnlockQueue());
}

// The first call asks the policy and fixes the answer for the process, a null queue included, so
// the second policy comes too late. The test needs that first call to be its own.
TEST(VKQueueTest, BulletinQueueIsDecidedAtItsFirstCall) {
  TaskEnvironment env;
  VKQueue::setNearbyWatchBulletinPolicy([] { return false; });
  EXPECT_EQ(VKQueue::nearbyWatchBulletinQueue(), nullptr);
  VKQueue::setNearbyWatchBulletinPolicy([] { return true; });
  EXPECT_EQ(VKQueue::nearbyWatchBulletinQueue(), nullptr);
}

TEST(VKQueueTest, BulletinQueueExistsWhenWantedAtItsFirstCall) {
  // The decision is per process, so make it in a freshly started child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status, because failed expectations inside it would not
  // reach the parent. Zero needs a queue, the right label and the same wrapper on a second call.
  EXPECT_EXIT(
      {
        TaskEnvironment env;
        VKQueue::setNearbyWatchBulletinPolicy([] { return true; });
        auto queue = VKQueue::nearbyWatchBulletinQueue();
        std::exit(queue && queue->label() == "com.orvix.veskregistry.bulletin" &&
                          queue == VKQueue::nearbyWatchBulletinQueue()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The default decision: an internal install whose preference asks for the bulletins.
// Each case decides in a freshly started child, since the decision is per process.
struct BulletinCase {
  const char* name;
  bool internalInstall;
  // Empty means nothing is written to the preferences, which is a different case from a stored
  // false.
  std::optional<platform::Value> preference;
  bool expectQueue;
};

void PrintTo(const BulletinCase& c, std::ostream* os) { *os << c.name; }

class VKQueueBulletinPolicyTest : public ::testing::TestWithParam<BulletinCase> {};

TEST_P(VKQueueBulletinPolicyTest, FollowsTheInstallAndThePreference) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BulletinCase& c = GetParam();
  EXPECT_EXIT(
      {
        TaskEnvironment env;
        platform::testing::TempDir dir;
        dir.usePlatformDirectories();
        platform::system::sim::SimulatedSystem system;
        system.setInternalInstall(c.internalInstall);
        if (c.preference) {
          // The value has to be stored and settled before nearbyWatchBulletinQueue is first
          // called, since that call fixes the decision.
          auto preferences = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
          preferences->setObject_forKeyedSubscript(*c.preference, "notifyActiveWatchChanges");
          preferences->synchronize();
          env.runUntilIdle();
        }
        std::exit((VKQueue::nearbyWatchBulletinQueue() != nullptr) == c.expectQueue ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The last argument turns the case name into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, VKQueueBulletinPolicyTest,
    ::testing::Values(BulletinCase{"InternalWithPreference", true, platform::Value(true), true},
                      BulletinCase{"InternalPreferenceOff", true, platform::Value(false), false},
                      BulletinCase{"InternalNoPreference", true, std::nullopt, false},
                      BulletinCase{"CustomerWithPreference", false, platform::Value(true), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
