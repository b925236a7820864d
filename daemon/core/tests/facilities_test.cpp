// An unwired dependency of the daemon stops the process at start with its name, never as a
// null found later.

#include <gtest/gtest.h>

#include "daemon/core/tests/daemon_fixture.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/unwired.h"

namespace daemon_test {
namespace {

TEST(CoreFacilitiesDeathTest, AMissingFacilityIsNamed) {
  platform::testing::TempDir temp;
  temp.usePlatformDirectories();
  platform::testing::expectEachLeftOutNamed(VKCoreFacilities::inForce(), "VKCoreFacilities", {
      {"keyBag", &VKCoreFacilities::keyBag},
      {"deviceIdentity", &VKCoreFacilities::deviceIdentity},
      {"deviceAttributes", &VKCoreFacilities::deviceAttributes},
      {"http", &VKCoreFacilities::http},
      {"aggregateMetrics", &VKCoreFacilities::aggregateMetrics},
      {"preferences", &VKCoreFacilities::preferences},
      {"userNotifications", &VKCoreFacilities::userNotifications},
      {"entitlements", &VKCoreFacilities::entitlements},
  });
}

TEST(CoreProcessObjectsDeathTest, AnObjectTheEntryDidNotMakeIsNamed) {
  EXPECT_DEATH(VKPairingDaemon::sharedInstance(), "VKPairingDaemon is not wired");
  EXPECT_DEATH(VKActiveDeviceAssertionManager::sharedInstance(), "VKActiveDeviceAssertionManager is not wired");
  EXPECT_DEATH(VKTermsAcknowledgementRegistryService::sharedInstance(),
               "VKTermsAcknowledgementRegistryService is not wired");
}

// A key bag that stays as it was made, handed in without being put in force.
class FixedKeyBag : public platform::keybag::KeyBag {
 public:
  explicit FixedKeyBag(bool unlocked) : unlocked_(unlocked) {}
  bool hasUnlockedSinceBoot() const override { return unlocked_; }
  platform::keybag::LockState lockState() const override {
    return unlocked_ ? platform::keybag::LockState::Unlocked : platform::keybag::LockState::Locked;
  }
  ObserverToken addLockStateObserver(platform::DispatchQueueRef, Observer) override { return 1; }
  void removeLockStateObserver(ObserverToken) override {}

 private:
  bool unlocked_;
};

using HandedFacilitiesTest = StartUpChainFixture<VKPairingDaemon>;

// The one in force says "never unlocked"; the daemon and the terms service it would make
// answer from the key bag they were handed.
TEST_F(HandedFacilitiesTest, TheDaemonAndTheTermsServiceAskTheKeyBagTheyWereHanded) {
  platform::keybag::sim::SimulatedKeyBag inForce(false);
  for (bool unlocked : {true, false}) {
    SCOPED_TRACE(unlocked ? "handed an unlocked key bag" : "handed a locked key bag");
    VKDaemonFacilities facilities = daemonFacilities();
    facilities.core.keyBag = std::make_shared<FixedKeyBag>(unlocked);
    daemon_ = VKPairingDaemon::create(facilities);
    env_.runUntilIdle();
    bool daemonSaw = !unlocked;
    onDaemon([&] { daemonSaw = daemon_->isDeviceUnlocked(); });
    EXPECT_EQ(daemonSaw, unlocked);
    auto terms = VKTermsAcknowledgementRegistryService::create(VKQueue::registryDaemonQueue()->queue(),
                                                              facilities.core.keyBag,
                                                              facilities.core.deviceAttributes,
                                                              facilities.core.entitlements);
    EXPECT_EQ(terms->deviceUnlocked(), unlocked);
    releaseDaemon();
  }
}

}  // namespace
}  // namespace daemon_test
