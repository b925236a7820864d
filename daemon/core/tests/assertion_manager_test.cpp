/*
 * Tests how the manager counts assertions for one device at a time, and what it shows outside: a
 * published state, observer calls and log lines. The fixture builds a new manager with one
 * counting observer for each test, and take() requests assertions with a fixed process ID and
 * name. Time is moved by hand through the task environment, so the expiry test does not wait.
 */
#include "daemon/core/VKActiveDeviceAssertionManager.h"

#include <gtest/gtest.h>

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;

const UUID kWatchA = *UUID::fromString("11111111-2222-3333-4444-555555555555");
const UUID kWatchB = *UUID::fromString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

class CountingObserver : public VKActiveDeviceAssertionManagerObserver {
 public:
  void activeDeviceAssertionManagerChangedState() override { ++changes; }
  int changes = 0;
};

class AssertionManagerTest : public ::testing::Test {
 protected:
  AssertionManagerTest() {
    // The directories and the notification state are set up before the manager is created, so it
    // does not start from what an earlier test published.
    temp_.usePlatformDirectories();
    platform::notify::testing::reset();
    manager_ = VKActiveDeviceAssertionManager::create();
    manager_->addObserver(observer_);
  }

  uint64_t publishedState() const {
    return platform::notify::testing::stateForName(kVKActiveDeviceAssertionTokenName);
  }

  std::optional<std::string> take(const std::optional<UUID>& id) {
    return manager_->takeAssertionForPairingID_requestorPID_processName(id, 42, "setupd");
  }

  // Members are destroyed in reverse order, so the manager goes first and the task environment
  // last.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::testing::LogCapture logs_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::shared_ptr<VKActiveDeviceAssertionManager> manager_;
};

TEST_F(AssertionManagerTest, FirstTakeAndLastReleaseAloneChangeTheState) {
  EXPECT_EQ(publishedState(), 0u);
  auto first = take(kWatchA);
  auto second = take(kWatchA);
  ASSERT_TRUE(first && second);
  // Equal arguments still give different identifiers, so each take can be released on its own. The
  // identifier also carries the pairing ID, process ID and process name.
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->find("-" + kWatchA.string() + "-42-setupd"), std::string::npos);
  EXPECT_EQ(publishedState(), 1u);
  EXPECT_EQ(observer_->changes, 1);
  EXPECT_TRUE(manager_->assertionTransaction());

  // The second assertion is still held, so neither the state nor the observer count moves.
  manager_->releaseAssertionWithIdentifier(*first);
  EXPECT_EQ(publishedState(), 1u);
  EXPECT_EQ(observer_->changes, 1);

  // Releasing an unknown identifier writes the usual log line but leaves the held assertion in
  // place.
  manager_->releaseAssertionWithIdentifier("not-held");
  EXPECT_TRUE(logs_.contains("Switch assertion not-held released"));
  EXPECT_TRUE(manager_->hasActiveAssertion());

  manager_->releaseAssertionWithIdentifier(*second);
  EXPECT_EQ(publishedState(), 0u);
  // Two takes and two effective releases give two changes: one for the first take and one for the
  // last release.
  EXPECT_EQ(observer_->changes, 2);
  EXPECT_FALSE(manager_->assertionTransaction());
  EXPECT_FALSE(manager_->assertedPairingID());
  EXPECT_FALSE(manager_->outstandingAssertions());
  EXPECT_FALSE(manager_->assertionExpiryTimer());
}

TEST_F(AssertionManagerTest, AssertionsForAnotherDeviceAreRefusedWhileOneIsHeld) {
  auto held = take(kWatchA);
  ASSERT_TRUE(held);
  // The timer is kept for comparison, because a refused take must not replace it and so prolong
  // the assertion already held.
  const auto timer = manager_->assertionExpiryTimer();
  EXPECT_FALSE(take(kWatchB));
  EXPECT_FALSE(take(std::nullopt));
  EXPECT_EQ(manager_->assertionExpiryTimer(), timer);
  EXPECT_EQ(manager_->activeAssertions(), std::vector<std::string>{*held});

  manager_->releaseAllAssertions();
  // An absent pairing ID is a device of its own: equal only to another absent one.
  auto anonymous = take(std::nullopt);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(take(std::nullopt));
  EXPECT_FALSE(take(kWatchA));
  manager_->releaseAllAssertions();
  EXPECT_TRUE(take(kWatchA));
}

TEST_F(AssertionManagerTest, EverythingIsReleasedTwentyMinutesAfterTheLatestTake) {
  take(kWatchA);
  // The second take restarts the 1200 seconds. It comes at 1000, so expiry moves from 1200 to
  // 2200, and the next step stops at 2199, one second short.
  env_.advance(1000);
  take(kWatchA);
  env_.advance(1199);
  EXPECT_TRUE(manager_->hasActiveAssertion());
  env_.advance(1);
  EXPECT_FALSE(manager_->hasActiveAssertion());
  EXPECT_TRUE(logs_.contains("Switch assertion timed out!"));
  EXPECT_EQ(publishedState(), 0u);
  EXPECT_EQ(observer_->changes, 2);
}

TEST_F(AssertionManagerTest, NotificationFailuresAreLoggedAndAssertionsStillWork) {
  // Registration fails just while this second manager is created. The fixture's own manager
  // registered earlier.
  platform::notify::testing::setRegistrationFailure(kVKActiveDeviceAssertionTokenName, true);
  auto manager = VKActiveDeviceAssertionManager::create();
  platform::notify::testing::setRegistrationFailure(kVKActiveDeviceAssertionTokenName, false);
  EXPECT_EQ(manager->notifyToken(), -1);
  EXPECT_TRUE(logs_.contains("Failed to register short lived token with status: (1000000)"));
  EXPECT_TRUE(manager->takeAssertionForPairingID_requestorPID_processName(kWatchA, 1, "x"));
  // The manager still has token -1, so publishing the state fails and is logged, yet the assertion
  // is granted.
  EXPECT_TRUE(logs_.contains("Failed to set token state with status:"));
  EXPECT_TRUE(manager->hasActiveAssertion());
}

}  // namespace
