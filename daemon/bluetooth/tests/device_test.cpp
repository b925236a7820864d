/*
 * Checks how an EPDevice turns signal strength and names into range, displayable, proximate and
 * expiry answers. The range tests call the static threshold functions directly. The fixture tests
 * put a simulated phone on the air, wrap its peripheral in an EPDeviceInfo and let that info make
 * the devices. Sightings and expiry questions run as blocks on the factory queue, while
 * env.advance moves the clock that the dates are measured by.
 */
#include "daemon/bluetooth/EPDevice.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/prefs/preferences.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;

const platform::UUID kPhoneID = *platform::UUID::fromString("D4D4D4D4-2222-3333-4444-555555555555");

// The lower bounds are exclusive and the upper one is inclusive: -80 is out of range and -79 is
// in, -53 is not proximate and -52 is, 20 passes both and 21 fails both. A plain "stronger than
// the threshold" check would let 21 and 127 through.
TEST(EPDeviceRangeTest, DefaultThresholds) {
  struct Case {
    int rssi;
    bool inRange, proximate;
  };
  for (const Case& c : {Case{-81, false, false}, Case{-80, false, false}, Case{-79, true, false},
                        Case{-53, true, false}, Case{-52, true, true}, Case{20, true, true}, Case{21, false, false},
                        Case{127, false, false}}) {
    SCOPED_TRACE(c.rssi);
    EXPECT_EQ(EPDevice::isInRangeWithRSSI(Value(c.rssi)), c.inRange);
    EXPECT_EQ(EPDevice::isProximateWithRSSI(Value(c.rssi)), c.proximate);
  }
  // A missing RSSI reads as 0.
  EXPECT_TRUE(EPDevice::isInRangeWithRSSI(Value()));
  EXPECT_EQ(EPDevice::minRSSIInteger(), -80);
  EXPECT_EQ(EPDevice::proxRSSIInteger(), -53);
}

// With -70 and -30 stored before the first question, -75 is out of range and -69 in, while -40 is
// not proximate and -29 is. Storing -90 afterwards would bring -75 into range if the preference
// were read again, so the child exits with 0 only when the old figure holds.
TEST(EPDeviceRangeDeathTest, ThresholdPreferencesAreReadOnceAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the thresholds are not fixed yet.
  EXPECT_EXIT(
      {
        platform::testing::TaskEnvironment env;
        platform::testing::TempDir temp;
        temp.usePlatformDirectories();
        auto store = platform::PreferencesStore::shared();
        store->setValue("com.orvix.Preferences", "MinimumRSSIValue", Value(-70));
        store->setValue("com.orvix.Preferences", "MinimumProxRSSIValue", Value(-30));
        bool ok = !EPDevice::isInRangeWithRSSI(Value(-75)) && EPDevice::isInRangeWithRSSI(Value(-69)) &&
                  !EPDevice::isProximateWithRSSI(Value(-40)) && EPDevice::isProximateWithRSSI(Value(-29));
        store->setValue("com.orvix.Preferences", "MinimumRSSIValue", Value(-90));
        ok = ok && !EPDevice::isInRangeWithRSSI(Value(-75)) && EPDevice::minRSSIInteger() == -70;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class EPDeviceTest : public ::testing::Test, public AirFixtureBase {
 protected:
  // The phone's own name differs from the names the tests advertise, so a test can tell which of
  // the two a device took. A failed lookup ends the setup before the info is built from the
  // peripheral.
  void SetUp() override {
    theFactory(env);
    air->addPhone(kPhoneID, -60)->setName(std::string("GapName"));
    phone = knownPeripheral(env, kPhoneID);
    ASSERT_TRUE(phone.peripheral);
    info = EPDeviceInfo::initWithPeer(phone.peripheral);
  }
  // The block writes to a local by reference, so this relies on onFactoryQueue having run it
  // before returning.
  EPDeviceRef makeDevice(int rssi, const char* name) {
    EPDeviceRef device;
    onFactoryQueue(env, [&] { device = info->newPeripheralDeviceWithAdvertisementData_withRSSI(advertisement(name), Value(rssi)); });
    return device;
  }
  KnownPeripheral phone;
  // Makes the fixture's devices and is kept here because they depend on it: reset() on it takes
  // their peripheral away and expires them.
  std::shared_ptr<EPDeviceInfo> info;
};

// A reading of -95 lies under the default bound of -80, so the whole sighting is dropped: name,
// RSSI and both dates keep the values of the first one at -60.
TEST_F(EPDeviceTest, SightingOutOfRangeChangesNothing) {
  auto device = makeDevice(-60, "Adv");
  EXPECT_EQ(device->name(), "Adv");
  EXPECT_TRUE(device->displayable());
  EXPECT_FALSE(device->proximate());
  double seen = device->lastDiscoveredDate();
  EXPECT_NE(seen, 0);
  // Time has to pass here, or a date wrongly rewritten by the second sighting would equal the
  // first one.
  env.advance(2.0);
  onFactoryQueue(env, [&] {
    device->updateWithPeripheral_withAdvertisementData_withRSSI(phone.peripheral, advertisement("Other"), Value(-95));
  });
  EXPECT_EQ(device->name(), "Adv");
  EXPECT_EQ(device->RSSI(), Value(-60));
  EXPECT_EQ(device->lastDiscoveredDate(), seen);
  EXPECT_EQ(device->lastDisplayableDate(), seen);

  // Without a local name the peripheral's own name counts.
  onFactoryQueue(env, [&] {
    device->updateWithPeripheral_withAdvertisementData_withRSSI(phone.peripheral, advertisement(nullptr), Value(-40));
  });
  EXPECT_EQ(device->name(), "GapName");
  // The reading of -40 is above -53, so this sighting also makes the device proximate, and it
  // stamps the proximate and the discovered date with the same time.
  EXPECT_TRUE(device->proximate());
  EXPECT_EQ(device->displayableName(), "GapName");
  EXPECT_EQ(device->lastProximateDate(), device->lastDiscoveredDate());
}

// At -20 the signal alone would be enough for proximate, so the missing name is what keeps the
// device from being either displayable or proximate.
TEST_F(EPDeviceTest, PeerWithoutAnyNameIsNeverDisplayable) {
  air->addPhone(*platform::UUID::fromString("E5E5E5E5-2222-3333-4444-555555555555"), -20);
  auto nameless = knownPeripheral(env, *platform::UUID::fromString("E5E5E5E5-2222-3333-4444-555555555555"));
  EPDeviceRef device;
  bool displayabilityExpired = false;
  // Expiry is asked in the block that makes the device, so no time has passed: a device that never
  // was displayable counts as expired from the start.
  onFactoryQueue(env, [&] {
    device = EPDevice::newDeviceWithInfo_withAdvertisementData_withRSSI(EPDeviceInfo::initWithPeer(nameless.peripheral),
                                                                       advertisement(nullptr), Value(-20));
    displayabilityExpired = device->isDisplayabilityExpired();
  });
  EXPECT_FALSE(device->displayable());
  EXPECT_FALSE(device->proximate());
  EXPECT_TRUE(displayabilityExpired);
}

TEST_F(EPDeviceTest, ExpiryFollowsTheLatestSighting) {
  auto device = makeDevice(-60, "Adv");
  // The expiry questions are asked on the factory queue, where the device lives.
  auto ask = [&](const EPDeviceRef& d, bool (EPDevice::*question)()) {
    bool answer = false;
    onFactoryQueue(env, [&] { answer = (d.get()->*question)(); });
    return answer;
  };
  EXPECT_FALSE(ask(device, &EPDevice::isExpired));
  // Five seconds exactly still count as current; the further 0.01 s below tips both answers to
  // expired.
  env.advance(5.0);
  EXPECT_FALSE(ask(device, &EPDevice::isExpired));
  EXPECT_FALSE(ask(device, &EPDevice::isDisplayabilityExpired));
  EXPECT_TRUE(ask(device, &EPDevice::isProximateExpired));  // never proximate
  env.advance(0.01);
  EXPECT_TRUE(ask(device, &EPDevice::isExpired));
  EXPECT_TRUE(ask(device, &EPDevice::isDisplayabilityExpired));

  // A peer the info has let go is expired at once.
  auto fresh = makeDevice(-60, "Adv");
  onFactoryQueue(env, [&] { info->reset(); });
  EXPECT_TRUE(ask(fresh, &EPDevice::isExpired));
  EXPECT_FALSE(fresh->isPeripheral());
}

TEST_F(EPDeviceTest, DescriptionAndDeallocLine) {
  platform::testing::LogCapture logs;
  auto device = makeDevice(-60, "Adv");
  EXPECT_NE(device->description().find(kPhoneID.string() + " name=Adv"), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check.
  EXPECT_EQ(device->description().rfind("EPDevice[", 0), 0u);
  // This drops the test's reference, and the log line must follow at once, which also shows that
  // nothing else keeps the device alive.
  device.reset();
  EXPECT_TRUE(logs.contains("dealloc EPDevice["));
}

}  // namespace
