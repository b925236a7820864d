/*
 * Checks the key bag through its shared accessor, first with the default backend and then with a
 * simulated one in force. Tests drive the simulation object directly and read the results through
 * KeyBag::shared(), which shows that the two are connected. State changes are visible as soon as
 * the call returns, while observer calls and notifications arrive on a queue, so tests run the
 * task environment until idle before counting them.
 */
#include "platform/keybag/keybag.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/notify/notify.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/task_environment.h"

namespace platform::keybag {
namespace {

TEST(KeyBag, DefaultBackendIsUnlocked) {
  EXPECT_TRUE(KeyBag::shared()->hasUnlockedSinceBoot());
  EXPECT_EQ(KeyBag::shared()->lockState(), LockState::Unlocked);
}

// Members are built in order and destroyed in reverse, so the queue is created after the task
// environment and goes away before it.
class SimulatedKeyBagTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env_;
  DispatchQueueRef queue_ = DispatchQueue::create("keybag.test");
};

TEST_F(SimulatedKeyBagTest, FirstUnlockLastsUntilReboot) {
  keybag::sim::SimulatedKeyBag bag;
  // Fetched once after the simulation is in place; the same pointer must see every later change.
  auto shared = KeyBag::shared();
  EXPECT_FALSE(shared->hasUnlockedSinceBoot());
  EXPECT_EQ(shared->lockState(), LockState::Locked);
  bag.unlock();
  // Locking again must not undo the first unlock, and that is what separates
  // hasUnlockedSinceBoot() from lockState().
  bag.lock();
  EXPECT_TRUE(shared->hasUnlockedSinceBoot());
  EXPECT_EQ(shared->lockState(), LockState::Locked);
  bag.reboot();
  EXPECT_FALSE(shared->hasUnlockedSinceBoot());
}

TEST_F(SimulatedKeyBagTest, ObserversHearEachChangeLaterOnTheirQueue) {
  keybag::sim::SimulatedKeyBag bag;
  std::vector<LockState> heard;
  auto token = KeyBag::shared()->addLockStateObserver(queue_, [&](LockState s) {
    EXPECT_TRUE(queue_->isCurrent());
    heard.push_back(s);
  });
  queue_->suspend();  // holds deliveries back, whatever the workers do
  bag.unlock();
  // The queue is suspended, so this holds however fast the workers are.
  EXPECT_TRUE(heard.empty()) << "never inside the call";
  bag.unlock();  // no change, nothing told
  bag.lock();
  queue_->resume();
  env_.runUntilIdle();
  // Three calls give two entries: the second unlock() found the bag already unlocked and queued
  // nothing.
  EXPECT_EQ(heard, (std::vector<LockState>{LockState::Unlocked, LockState::Locked}));

  queue_->suspend();
  bag.unlock();
  // The delivery is already queued here. Removal destroys the callback, so the queued task finds
  // its weak pointer expired and the count stays at 2.
  KeyBag::shared()->removeLockStateObserver(token);
  queue_->resume();
  env_.runUntilIdle();
  EXPECT_EQ(heard.size(), 2u) << "removed before delivery";
}

TEST_F(SimulatedKeyBagTest, SystemRebootRebootsTheKeyBag) {
  system::sim::SimulatedSystem device;
  // Starts unlocked so that both checks after the reboot show a real change; a default bag would
  // pass them without one.
  keybag::sim::SimulatedKeyBag bag(/*unlockedSinceBoot=*/true);
  EXPECT_TRUE(KeyBag::shared()->hasUnlockedSinceBoot());
  device.reboot();
  EXPECT_FALSE(KeyBag::shared()->hasUnlockedSinceBoot());
  EXPECT_EQ(KeyBag::shared()->lockState(), LockState::Locked);
}

}  // namespace
}  // namespace platform

namespace platform::keybag {
namespace {

TEST_F(SimulatedKeyBagTest, ExtendedStatesPostTheLockStatusAndMapOntoTheLockState) {
  keybag::sim::SimulatedKeyBag bag(true);
  int posts = 0;
  int token = notify::kInvalidToken;
  ASSERT_EQ(notify::registerDispatch(keybag::kLockStatusNotification, &token, queue_, [&](int) { ++posts; }),
            notify::kStatusOK);
  struct Step {
    int32_t extended;
    LockState state;
  };
  // Starting from 0, each of the five steps differs from the one before, so each posts once; 4
  // shows a state outside the unlocked set mapping to Locked.
  for (const Step& step : {Step{3, LockState::Unlocked}, Step{1, LockState::Locked}, Step{6, LockState::Unlocked},
                           Step{4, LockState::Locked}, Step{0, LockState::Unlocked}}) {
    bag.setExtendedLockState(step.extended);
    EXPECT_EQ(KeyBag::shared()->extendedLockState(), step.extended);
    EXPECT_EQ(KeyBag::shared()->lockState(), step.state) << step.extended;
  }
  bag.setExtendedLockState(0);  // no change, no post
  bag.lock();
  EXPECT_EQ(KeyBag::shared()->extendedLockState(), keybag::kExtendedLockStateLocked);
  env_.runUntilIdle();
  // Five posts from the steps, none from repeating 0, and one from lock() moving 0 to 1 make 6.
  EXPECT_EQ(posts, 6);
  notify::cancel(token);
}

// A passcode is set in every extended state except the one that says there is none,
// locked or not; the host's default key bag has no passcode.
TEST_F(SimulatedKeyBagTest, APasscodeIsSetUnlessTheStateSaysThereIsNone) {
  // Read before the simulation exists, so this asks the default key bag.
  EXPECT_FALSE(KeyBag::shared()->isPasscodeSet());
  keybag::sim::SimulatedKeyBag bag(true);
  for (const auto& [extended, set] : std::vector<std::pair<int32_t, bool>>{{0, true}, {1, true}, {3, false}, {6, true}}) {
    SCOPED_TRACE(extended);
    bag.setExtendedLockState(extended);
    EXPECT_EQ(KeyBag::shared()->isPasscodeSet(), set);
  }
}

TEST_F(SimulatedKeyBagTest, LockAssertionsAreRecordedCountedAndCanBeRefused) {
  keybag::sim::SimulatedKeyBag bag(true);
  ErrorRef error;
  auto granted = KeyBag::shared()->createDeviceLockAssertion("RemoteProfile", 600, &error);
  ASSERT_TRUE(granted);
  // Success has to leave the error null, not merely return an assertion.
  EXPECT_FALSE(error);
  EXPECT_EQ(bag.liveLockAssertionCount(), 1u);
  bag.refuseLockAssertions(Error::make("test.keybag", 9));
  EXPECT_FALSE(KeyBag::shared()->createDeviceLockAssertion("RemoteProfile", 600, &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is("test.keybag", 9));
  // This is the last reference, so the assertion's destructor runs here and takes the live count
  // from 1 to 0.
  granted.reset();
  EXPECT_EQ(bag.liveLockAssertionCount(), 0u);
  // Two, because the refused request is recorded along with the granted one.
  ASSERT_EQ(bag.lockAssertionRequests().size(), 2u);
  EXPECT_EQ(bag.lockAssertionRequests()[0].type, "RemoteProfile");
  EXPECT_EQ(bag.lockAssertionRequests()[0].timeoutSeconds, 600);
}

TEST(SimulatedKeyBagDeathTest, SimulationsEndedOutOfOrderStopTheProcessNamingTheFacility) {
  // The threadsafe style runs the statement in a freshly started process, which avoids forking
  // while other threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto outer = std::make_unique<sim::SimulatedKeyBag>();
        auto inner = std::make_unique<sim::SimulatedKeyBag>();
        outer.reset();
      },
      "KeyBag: an override was undone out of order");
}

TEST(KeyBag, DefaultBackendGrantsAssertionsAndDerivesTheExtendedState) {
  ErrorRef error;
  EXPECT_TRUE(KeyBag::shared()->createDeviceLockAssertion("RemoteProfile", 600, &error));
  // An empty type is turned down by the default backend too, with the same error code the
  // simulation uses.
  EXPECT_FALSE(KeyBag::shared()->createDeviceLockAssertion("", 600, &error));
  EXPECT_TRUE(error && error->is(keybag::kErrorDomain, keybag::kErrorBadArgument));
  EXPECT_EQ(KeyBag::shared()->extendedLockState(), keybag::kExtendedLockStateUnlocked);
}

}  // namespace
}  // namespace platform::keybag
