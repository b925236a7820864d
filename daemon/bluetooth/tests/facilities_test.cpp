/*
 * Checks that VKBluetoothFacilities::inForce() picks up the shared key bag and device attributes,
 * and that leaving one out stops the process with that facility's name. The simulations are
 * created first in each test, so that they are in force when it is called.
 */
#include "daemon/bluetooth/VKBluetoothFacilities.h"

#include <gtest/gtest.h>

#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/unwired.h"

namespace {

TEST(BluetoothFacilitiesTest, InForceTakesTheSimulationsInForce) {
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
  const auto facilities = VKBluetoothFacilities::inForce();
  EXPECT_EQ(facilities.keyBag, platform::keybag::KeyBag::shared());
  EXPECT_EQ(facilities.deviceAttributes, platform::deviceattributes::DeviceAttributes::shared());
  facilities.requireAll();
}

TEST(BluetoothFacilitiesDeathTest, AMissingFacilityStopsTheProcessWithItsName) {
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
  // Each row pairs a facility's name with its member, so a new facility needs a row here too.
  platform::testing::expectEachLeftOutNamed(VKBluetoothFacilities::inForce(), "VKBluetoothFacilities", {
      {"keyBag", &VKBluetoothFacilities::keyBag},
      {"deviceAttributes", &VKBluetoothFacilities::deviceAttributes},
  });
}

}  // namespace
