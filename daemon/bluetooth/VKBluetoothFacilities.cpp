#include "daemon/bluetooth/VKBluetoothFacilities.h"

#include "platform/runtime/wiring.h"

VKBluetoothFacilities VKBluetoothFacilities::inForce() {
  VKBluetoothFacilities facilities;
  facilities.keyBag = platform::keybag::KeyBag::shared();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::shared();
  return facilities;
}

void VKBluetoothFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("VKBluetoothFacilities", keyBag);
  VESK_REQUIRE_WIRED("VKBluetoothFacilities", deviceAttributes);
}
