/*
 * Checks that a power assertion is held only while three conditions meet: a device is connected, a
 * sync is active and the key bag has been unlocked once since boot. The tests change the simulated
 * key bag and paired sync, drain the environment so that notifications arrive, and read the result
 * from the activity getters, the live assertion names and the log. Calls into the object go
 * through its queue, and the last test shows that leaving the queue ends the process.
 */
#include "daemon/foundation/VKSyncPowerAssertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/foundation/testing/ScopedFoundationProcessObjects.h"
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
  // The body runs before any member is destroyed, so env_ can still finish the work that releasing
  // the assertion leaves behind. The global power state is reset after that, not before.
  ~VKSyncPowerAssertionTest() override {
    assertion_.reset();
    env_.runUntilIdle();
    platform::power::testing::reset();
  }

  // Sources already set when this is called count as the initial state, so a test chooses between
  // start and change by setting them before or after it.
  void create() {
    const auto facilities = VKFoundationFacilities::inForce();
    assertion_ = VKSyncPowerAssertion::initWithQueue(queue_, power_.objects().powerAssertion, facilities.keyBag,
                                                     facilities.pairedSync);
    ASSERT_NE(assertion_, nullptr);
  }
  // Its entries belong to its queue.
  void setIsConnected(bool connected) {
    queue_->dispatchSync([&] { assertion_->setIsConnected(connected); });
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
  // Members are built in order, so the simulated key bag and paired sync exist when the facilities
  // are read here. Keep this below them.
  ScopedFoundationProcessObjects power_{VKFoundationFacilities::inForce()};
  std::shared_ptr<VKSyncPowerAssertion> assertion_;
};

TEST_F(VKSyncPowerAssertionTest, WithNoSyncAtStartTheSyncActivityIsTakenAndDroppedAgain) {
  create();
  EXPECT_FALSE(assertion_->holdsSyncActiveActivity());
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("+syncActive"));
  EXPECT_TRUE(log_.contains("-syncActive"));
}

// Setting the state before creation is the point: the same activity that is dropped when idle must
// be kept.
TEST_F(VKSyncPowerAssertionTest, WithASyncRunningAtStartTheSyncActivityStays) {
  sync_.setState({ps::kSessionStateSyncing, {"photos"}});
  create();
  EXPECT_TRUE(assertion_->holdsSyncActiveActivity());
}

TEST_F(VKSyncPowerAssertionTest, TheAssertionFollowsItsThreeSources) {
  create();
  setIsConnected(true);
  // The repeated call must not count twice, since a single false further down has to release the
  // assertion.
  setIsConnected(true);
  sync_.setState({ps::kSessionStateSyncing, {"x", "y"}});
  env_.runUntilIdle();
  EXPECT_TRUE(liveAssertionNames().empty()) << "not unlocked since boot yet";
  EXPECT_FALSE(assertion_->holdsFirstUnlockedActivity());

  keybag_.unlock();
  env_.runUntilIdle();
  EXPECT_TRUE(assertion_->holdsFirstUnlockedActivity());
  // The name is a fixed prefix followed by the session labels joined with dots, so "x" and "y"
  // give "x.y". They were set before the unlock and must not be lost while the assertion was still
  // held back.
  EXPECT_EQ(liveAssertionNames(), std::vector<std::string>{"com.orvix.veskregistry.x.y"})
      << "the suffix of the last session is already stored";

  // A new session replaces the name while the assertion is held: one entry is live, not two.
  sync_.setState({ps::kSessionStateSyncing, {"z"}});
  env_.runUntilIdle();
  EXPECT_EQ(liveAssertionNames(), std::vector<std::string>{"com.orvix.veskregistry.z"});

  setIsConnected(false);
  env_.runUntilIdle();
  EXPECT_TRUE(liveAssertionNames().empty());
  EXPECT_FALSE(assertion_->holdsConnectedActivity());

  // Connected and unlocked again, but idle: two of the three conditions are not enough.
  setIsConnected(true);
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

// Creation observes the key bag even when it is already unlocked. The next notification ends the
// observation, even though here it reports a lock, because the first unlock has already been seen.
TEST_F(VKSyncPowerAssertionTest, KeyBagIsObservedUntilANotificationAfterTheFirstUnlock) {
  keybag_.unlock();
  create();
  EXPECT_EQ(keybag_.observerCount(), 1u) << "still observed though already unlocked";
  keybag_.lock();
  env_.runUntilIdle();
  EXPECT_EQ(keybag_.observerCount(), 0u);
}

// The same lock notification without an earlier unlock must leave the observer in place, or the
// first unlock would be missed.
TEST_F(VKSyncPowerAssertionTest, ALockedNotificationKeepsWaiting) {
  create();
  keybag_.lock();
  env_.runUntilIdle();
  EXPECT_EQ(keybag_.observerCount(), 1u);
  EXPECT_FALSE(assertion_->holdsFirstUnlockedActivity());
}

TEST_F(VKSyncPowerAssertionTest, CheckIfSyncCompleteAppliesNowAndCompletesOnTheQueueLater) {
  create();
  sync_.setState({ps::kSessionStateSyncing, {}});
  bool completedOnQueue = false;
  bool completedInline = false;
  queue_->dispatchSync([&] {
    assertion_->checkIfSyncCompleteWithCompletion([&] { completedOnQueue = queue_->queue()->isCurrent(); });
    // Copied while still inside the queue's block, to show that the completion did not run within
    // the call itself.
    completedInline = completedOnQueue;
  });
  EXPECT_FALSE(completedInline);
  EXPECT_TRUE(assertion_->holdsSyncActiveActivity());
  env_.runUntilIdle();
  EXPECT_TRUE(completedOnQueue);
  // A null completion has to be accepted as well.
  queue_->dispatchSync([&] { assertion_->checkIfSyncCompleteWithCompletion(nullptr); });
}

TEST_F(VKSyncPowerAssertionTest, AnEntryCalledOffItsQueueStopsTheProcessNamingIt) {
  // The threadsafe style runs the test afresh in a new process for the dying statement, instead of
  // relying on a fork of one that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  create();
  EXPECT_DEATH(assertion_->setIsConnected(true), "VKSyncPowerAssertion::setIsConnected: must run on queue");
}

}  // namespace
