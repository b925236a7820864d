/*
 * Feeds a device collection with sightings of two simulated phones and one connected central, and
 * checks which events its delegate hears and in what order. New devices are reported during the
 * sighting itself, while changes to known ones wait for the next pass of the purge timer. Tests
 * therefore advance virtual time between steps and drain the recorded events with take() before
 * the next expectation.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPDevice.h"
#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Value;
using Events = std::vector<std::string>;

const platform::UUID kPhoneID = *platform::UUID::fromString("A1A1A1A1-2222-3333-4444-555555555555");
const platform::UUID kOtherID = *platform::UUID::fromString("B2B2B2B2-2222-3333-4444-555555555555");

class DeviceCollectionTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    theFactory(env);
    air->addPhone(kPhoneID, -60)->setName(std::string("Phone"));
    air->addPhone(kOtherID, -60);
    phone = knownPeripheral(env, kPhoneID);
    other = knownPeripheral(env, kOtherID);
    ASSERT_TRUE(phone.peripheral);
    onFactoryQueue(env, [&] { collection = EPDeviceCollection::initWithDelegate(delegate); });
  }
  void TearDown() override {
    // Clearing also stops the purge timer, so no later pass is left to run for this collection.
    onFactoryQueue(env, [&] { collection->clear(); });
  }
  // Acts like one scan result: a known peer is updated in place and an unknown one is offered as
  // new. The result is null when the collection refuses a new peer, as it does at -90. Leaving out
  // the name gives an advertisement without one.
  EPDeviceRef sight(const KnownPeripheral& p, int rssi, const char* name = nullptr) {
    EPDeviceRef device;
    onFactoryQueue(env, [&] {
      auto known = collection->devicesDictionary().find(p.peripheral->identifier());
      if (known != collection->devicesDictionary().end()) {
        device = known->second;
        device->updateWithPeripheral_withAdvertisementData_withRSSI(p.peripheral, advertisement(name), Value(rssi));
      } else {
        device = collection->newDeviceWithPeripheral_withAdvertisementData_withRSSI(p.peripheral, advertisement(name),
                                                                                    Value(rssi));
      }
    });
    return device;
  }

  std::shared_ptr<RecordingCollectionDelegate> delegate = std::make_shared<RecordingCollectionDelegate>();
  std::shared_ptr<EPDeviceCollection> collection;
  KnownPeripheral phone, other;
};

TEST_F(DeviceCollectionTest, NewPeripheralReportsAppearThenDisplayableThenProximate) {
  EXPECT_FALSE(sight(phone, -90, "Phone"));  // out of range: nothing recorded
  EXPECT_TRUE(collection->devicesDictionary().empty());
  EXPECT_TRUE(delegate->take().empty());

  ASSERT_TRUE(sight(phone, -60, "Phone"));
  EXPECT_EQ(delegate->take(), (Events{"appear", "displayable"}));
  EXPECT_TRUE(collection->hasPurgeTimer());

  // At -40 the peer counts as proximate at once, while -60 above was enough only for appearing and
  // being displayable.
  ASSERT_TRUE(sight(other, -40, "Other"));
  EXPECT_EQ(delegate->take(), (Events{"appear", "displayable", "proximate"}));
  EXPECT_EQ(collection->displayableDevices().size(), 2u);
  EXPECT_EQ(collection->proximateDevices().size(), 1u);

  // A known peer coming closer is reported by the next pass.
  sight(phone, -45, "Phone");
  EXPECT_TRUE(delegate->take().empty());
  env.advance(1.0);
  EXPECT_EQ(delegate->take(), (Events{"proximate"}));
}

TEST_F(DeviceCollectionTest, UnseenDeviceLosesProximityThenDisplayabilityThenDisappears) {
  platform::testing::LogCapture logs;
  ASSERT_TRUE(sight(phone, -40, "Phone"));
  delegate->take();
  // The sighting is at 0 s. The pass at 5 s keeps the device, and the one at 6 s drops it with all
  // three events together, in the reverse of the order in which they were gained.
  env.advance(5.0);
  EXPECT_TRUE(delegate->take().empty());  // exactly 5 s old is still fresh
  env.advance(1.0);
  EXPECT_EQ(delegate->take(), (Events{"unproximate", "undisplayable", "disappear"}));
  EXPECT_TRUE(collection->devicesDictionary().empty());
  EXPECT_TRUE(collection->proximateDevices().empty());
  EXPECT_FALSE(collection->hasPurgeTimer());
  EXPECT_TRUE(logs.contains("EPDeviceCollection: Device " + kPhoneID.string() + " Phone has expired"));
  // The summary is logged when the last device leaves, and counts distinct devices rather than
  // sightings.
  EXPECT_TRUE(logs.contains("During the last discovery 1 unique devices were seen in about"));
  env.advance(5.0);
  EXPECT_TRUE(delegate->take().empty());  // the timer stopped with the last device
}

TEST_F(DeviceCollectionTest, UnnamedDeviceAppearsButIsNeverDisplayable) {
  // The signal is stronger than the -40 that made a named peer proximate, yet only the appearance
  // is reported, so proximity needs a name too.
  ASSERT_TRUE(sight(other, -30));
  EXPECT_EQ(delegate->take(), (Events{"appear"}));
  env.advance(6.0);
  // States that were never reached are not withdrawn: there is no unproximate or undisplayable
  // event before the disappearance.
  EXPECT_EQ(delegate->take(), (Events{"disappear"}));
}

TEST_F(DeviceCollectionTest, ClearRaisesNoEventsAndTheNextSightingIsANewDevice) {
  auto first = sight(phone, -60, "Phone");
  delegate->take();
  onFactoryQueue(env, [&] { collection->clear(); });
  EXPECT_TRUE(delegate->take().empty());
  EXPECT_TRUE(collection->devicesDictionary().empty());
  EXPECT_FALSE(collection->hasPurgeTimer());
  auto second = sight(phone, -60, "Phone");
  // first is still held, so the new object cannot reuse its address and comparing the pointers is
  // meaningful.
  EXPECT_NE(first, second);
  EXPECT_EQ(delegate->take(), (Events{"appear", "displayable"}));
  // Equal peers, different objects.
  EXPECT_TRUE(first->isEqual(second.get()));
  EXPECT_EQ(first->hash(), second->hash());
  EPDeviceRef third;
  onFactoryQueue(env, [&] { third = collection->newDeviceWithPeer(other.peripheral); });
  EXPECT_FALSE(first->isEqual(third.get()));
}

TEST_F(DeviceCollectionTest, CollectionThatNeverHeldADeviceLogsNothing) {
  platform::testing::LogCapture logs;
  // The discovery summary depends on having held a device, so clearing an unused collection stays
  // silent.
  onFactoryQueue(env, [&] { collection->clear(); });
  EXPECT_FALSE(logs.contains("During the last discovery"));
}

TEST_F(DeviceCollectionTest, CentralPeerExpiresSixtySecondsAfterItConnected) {
  auto central = std::make_shared<TestCentral>(*platform::UUID::fromString("C3C3C3C3-2222-3333-4444-555555555555"));
  EPDeviceRef device;
  // A connected central comes with no advertisement and no signal strength, so it can appear but
  // has nothing to make it displayable or proximate.
  onFactoryQueue(env, [&] { device = collection->newDeviceWithPeer(central); });
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->isPeripheral());
  EXPECT_EQ(delegate->take(), (Events{"appear"}));
  // The 5 s limit for advertised peers does not apply here: at 59 s the central is still listed,
  // and at 61 s it is gone.
  env.advance(59.0);
  EXPECT_TRUE(delegate->take().empty());
  EXPECT_NE(collection->devicesDictionary().count(device->uuid()), 0u);
  env.advance(2.0);
  EXPECT_EQ(delegate->take(), (Events{"disappear"}));
}

}  // namespace
