/*
 * Checks how EPUnlockAssertionManager turns the key bag's lock state into availability, and when
 * it takes and drops a key bag lock assertion. The first handle makes it listen and look at the
 * current state; later changes reach it as notifications, and the fixture drains pending work
 * after each step. Two figures are compared throughout: lockAssertionRequests() grows with the
 * requests made, while liveLockAssertionCount() shows what is held now.
 */
#include "daemon/bluetooth/EPUnlockAssertionManager.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/tests/test_support.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::keybag::kExtendedLockStateLocked;
using platform::keybag::kExtendedLockStateNoPasscode;
using platform::keybag::kExtendedLockStateUnlocked;

class UnlockAssertionTest : public ::testing::Test {
 protected:
  platform::testing::TaskEnvironment env;
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.unlock");
  // Needs the queue and the simulated key bag, so both are declared above it. Members are built in
  // declaration order and destroyed in reverse, which also lets the handle go before the manager.
  std::shared_ptr<EPUnlockAssertionManager> manager = EPUnlockAssertionManager::initWithQueue(queue, platform::keybag::KeyBag::shared());
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPUnlockAssertion> handle;

  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
  void takeHandle() {
    onQueue([&] { handle = manager->newUnlockAssertionWithDelegate(owner); });
  }
  void moveTo(int32_t state) {
    keyBag.setExtendedLockState(state);
    env.runUntilIdle();
  }
  EPResourceAvailability availability() const { return handle->availability(); }
};

TEST_F(UnlockAssertionTest, FollowsTheLockStateAndHoldsOneAssertionPerUsablePeriod) {
  env.runUntilIdle();
  EXPECT_EQ(manager->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_TRUE(keyBag.lockAssertionRequests().empty()) << "nothing is asked without a handle";

  takeHandle();
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsAvailable);
  ASSERT_EQ(keyBag.lockAssertionRequests().size(), 1u);
  EXPECT_EQ(keyBag.lockAssertionRequests()[0].type, "RemoteProfile");
  EXPECT_EQ(keyBag.lockAssertionRequests()[0].timeoutSeconds, 600);
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 1u);

  moveTo(kExtendedLockStateNoPasscode);  // 0 -> 3 keeps what is held
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 1u);
  // State 6 counts as usable as well, so the assertion from the first period is kept.
  moveTo(6);
  EXPECT_EQ(keyBag.lockAssertionRequests().size(), 1u) << "not taken again while held";

  moveTo(kExtendedLockStateLocked);
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 0u);

  moveTo(kExtendedLockStateUnlocked);
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsAvailable);
  // Two requests in total but one live: the first assertion was released on locking, and the new
  // usable period asked for its own.
  EXPECT_EQ(keyBag.lockAssertionRequests().size(), 2u);
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 1u);

  std::vector<EPResourceAvailability> heard;
  for (const auto& c : owner->calls) heard.push_back(c.availability);
  // Taking the handle and four moves give three calls: available on taking it, becoming available
  // on locking, available on unlocking. The moves to NoPasscode and 6 stay within the usable
  // period and are not announced.
  EXPECT_EQ(heard, (std::vector<EPResourceAvailability>{1, 0, 1}));
}

TEST_F(UnlockAssertionTest, WithoutPasscodeNoAssertionIsTaken) {
  // Starting without a passcode differs from moving there with an assertion held, as in the test
  // above: the resource is available at once and no assertion is requested.
  keyBag.setExtendedLockState(kExtendedLockStateNoPasscode);
  takeHandle();
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_TRUE(keyBag.lockAssertionRequests().empty());
}

TEST_F(UnlockAssertionTest, ARefusedAssertionCarriesTheKeyBagsErrorUntilALaterNotification) {
  keyBag.refuseLockAssertions(platform::Error::make("test.keybag", 42));
  takeHandle();
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(handle->error());
  EXPECT_TRUE(handle->error()->is("test.keybag", 42));

  keyBag.refuseLockAssertions(nullptr);
  // Lifting the refusal changes nothing for the handle by itself; the next state change makes the
  // manager ask again, succeed and clear the error.
  moveTo(6);
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsAvailable);
  EXPECT_FALSE(handle->error());
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 1u);
}

TEST_F(UnlockAssertionTest, TheLastHandleReleasesTheAssertionAndStopsListening) {
  platform::testing::LogCapture logs;
  takeHandle();
  ASSERT_EQ(keyBag.liveLockAssertionCount(), 1u);
  onQueue([&] { handle.reset(); });
  EXPECT_EQ(keyBag.liveLockAssertionCount(), 0u);
  EXPECT_EQ(manager->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_TRUE(logs.contains("EPUnlockAssertionManager: Releasing lock assertion"));

  logs.clear();
  moveTo(kExtendedLockStateLocked);
  moveTo(kExtendedLockStateUnlocked);
  EXPECT_FALSE(logs.contains("HoddleLockStatusNotification received"));
  // Still the single request from takeHandle(): a full lock and unlock goes unheard once no handle
  // is left.
  EXPECT_EQ(keyBag.lockAssertionRequests().size(), 1u);
}

TEST_F(UnlockAssertionTest, AFailedRegistrationIsFinalWhileHandlesLive) {
  platform::notify::testing::setRegistrationFailure(platform::keybag::kLockStatusNotification, true);
  takeHandle();
  // Registration would work from here on, but the live handle keeps the failure, since the manager
  // does not retry until it is needed afresh.
  platform::notify::testing::setRegistrationFailure(platform::keybag::kLockStatusNotification, false);
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(handle->error());
  EXPECT_TRUE(handle->error()->is(EPUnlockAssertionManager::kErrorDomain, 1));
  EXPECT_EQ(handle->error()->localizedDescription(),
            "Failed to register notify block for kHoddleLockStatusNotifyToken");
  EXPECT_TRUE(keyBag.lockAssertionRequests().empty());

  // Gone and taken again, the manager registers anew.
  onQueue([&] { handle.reset(); });
  takeHandle();
  EXPECT_EQ(availability(), EPResourceAvailabilityResourceIsAvailable);
}

}  // namespace
