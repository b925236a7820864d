#include "daemon/foundation/VKSyncPowerAssertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/power/power.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace ps = platform::pairedsync;

namespace {

class VKSyncPowerAssertionTest : public ::testing::Test {
 protected:
  VKSyncPowerAssertionTest() { platform::power::testing::reset(); }
  ~VKSyncPowerAssertionTest() override {
    assertion_.reset();
    env_.runUntilIdle();
    platform::power::testing::reset();
  }

  void create() {
    assertion_ = VKSyncPowerAssertion::initWithRegistry_withQueue(nullptr, queue_);
    ASSERT_NE(assertion_, nullptr);
  }
  std::vector<std::string> liveAssertionNames() const {
    std::vector<std::string> names;
    for (const auto& a : platform::power::PowerAssertionService::shared()->liveAssertions()) names.push_back(a.name);
    return names;
  }

  // The power assertion holds a keep-alive token, whose marker goes into the state directory.
  void SetUp() override { dir_.usePlatformDirectories(); }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  std::shared_ptr<VKQueue> queue_ = VKQueue::serialQueueWithLabel("syncpowerassertion.test");
  platform::keybag::sim::SimulatedKeyBag keybag_;
  ps::sim::SimulatedPairedSync sync_;
  std::shared_ptr<VKSyncPowerAssertion> assertion_;
};

TEST_F(VKSyncPowerAssertionTest, WithNoSyncAtStartTheSyncActivityIsTakenAndDroppedAgain) {
  create();
  EXPECT_FALSE(assertion_->holdsSyncActiveActivity());
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("+syncActive"));
  EXPECT_TRUE(log_.contains("-syncActive"));
}

TEST_F(VKSyncPowerAssertionTest, WithASyncRunningAtStartTheSyncActivityStays) {
  sync_.setState({ps::kSessionStateSyncing, {"photos"}});
  create();
  EXPECT_TRUE(assertion_->holdsSyncActiveActivity());
}

TEST_F(VKSyncPowerAssertionTest, TheAssertionFollowsItsThreeSources) {
  create();
  assertion_->setIsConnected(true);
  assertion_->setIsConnected(true);
  sync_.setState({ps::kSessionStateSyncing, {"x", "y"}});
  env_.runUntilIdle();
  EXPECT_TRUE(liveAssertionNames().empty()) << "not unlocked since boot yet";
  EXPECT_FALSE(assertion_->holdsFirstUnlockedActivity());

  keybag_.unlock();
  env_.runUntilIdle();
  EXPECT_TRUE(assertion_->holdsFirstUnlockedActivity());
  EXPECT_EQ(liveAssertionNames(), std::vector<std::string>{"com.orvix.veskregistry.x.y"})
      << "the suffix of the last session is already stored";

  sync_.setState({ps::kSessionStateSyncing, {"z"}});
  env_.runUntilIdle();
  EXPECT_EQ(liveAssertionNames(), std::vector<std::string>{"com.orvix.veskregistry.z"});

  assertion_->setIsConnected(false);
  env_.runUntilIdle();
  EXPECT_TRUE(liveAssertionNames().empty());
  EXPECT_FALSE(assertion_->holdsConnectedActivity());

  assertion_->setIsConnected(true);
  sync_.setState({ps::kSessionStateIdle, {}});
  env_.runUntilIdle();
  EXPECT_FALSE(assertion_->holdsSyncActiveActivity());
  EXPECT_TRUE(liveAssertionNames().empty());

  // A session without labels names the assertion with an empty suffix.
  sync_.setState({ps::kSessionStateSyncing, {}});
  env_.runUntilIdle();
  EXPECT_EQ(liveAssertionNames(), std::vector<std::string>{"com.orvix.veskregistry."});
}

TEST_F(VKSyncPowerAssertionTest, FirstUnlockedIsNeverReleased) {
  keybag_.unlock();
  create();
  EXPECT_TRUE(assertion_->holdsFirstUnlockedActivity());
  keybag_.lock();
  env_.runUntilIdle();
  keybag_.unlock();
  env_.runUntilIdle();
  EXPECT_TRUE(assertion_->holdsFirstUnlockedActivity());
}

TEST_F(VKSyncPowerAssertionTest, KeyBagIsObservedUntilANotificationAfterTheFirstUnlock) {
  keybag_.unlock();
  create();
  EXPECT_EQ(keybag_.observerCount(), 1u) << "still observed though already unlocked";
  keybag_.lock();
  env_.runUntilIdle();
  EXPECT_EQ(keybag_.observerCount(), 0u);
}

TEST_F(VKSyncPowerAssertionTest, ALockedNotificationKeepsWaiting) {
  create();
  keybag_.lock();
  env_.runUntilIdle();
  EXPECT_EQ(keybag_.observerCount(), 1u);
  EXPECT_FALSE(assertion_->holdsFirstUnlockedActivity());
}

TEST_F(VKSyncPowerAssertionTest, CheckIfSyncCompleteAppliesNowAndCompletesOnTheQueue) {
  create();
  sync_.setState({ps::kSessionStateSyncing, {}});
  bool completedOnQueue = false;
  const auto caller = std::this_thread::get_id();
  assertion_->checkIfSyncCompleteWithCompletion([&] {
    completedOnQueue = queue_->queue()->isCurrent() && std::this_thread::get_id() != caller;
  });
  EXPECT_TRUE(assertion_->holdsSyncActiveActivity());
  env_.runUntilIdle();
  EXPECT_TRUE(completedOnQueue);
  assertion_->checkIfSyncCompleteWithCompletion(nullptr);
}

TEST(VKSyncPowerAssertionSharedTest, MadeOnceAndLaterArgumentsIgnored) {
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture log;
  // The shared instance outlives this test: locked and idle, it holds no activity that
  // could complete another test's group.
  platform::keybag::sim::SimulatedKeyBag keybag;
  ps::sim::SimulatedPairedSync sync;
  // The instance lives for the process; under --gtest_repeat an earlier run made it.
  static const auto queue = VKQueue::serialQueueWithLabel("syncpowerassertion.shared");
  static int runs = 0;
  if (runs++ == 0) {
    EXPECT_EQ(VKSyncPowerAssertion::sharedInstanceIfCreated(), nullptr);
  }
  auto first = VKSyncPowerAssertion::sharedInstanceWithRegistry_withQueue(nullptr, queue);
  auto second = VKSyncPowerAssertion::sharedInstanceWithRegistry_withQueue(
      nullptr, VKQueue::serialQueueWithLabel("other"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->queue(), queue);
  EXPECT_EQ(VKSyncPowerAssertion::sharedInstanceIfCreated(), first);
  env.runUntilIdle();
  EXPECT_FALSE(first->holdsFirstUnlockedActivity());
  EXPECT_FALSE(first->holdsSyncActiveActivity());
}

}  // namespace
