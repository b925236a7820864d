#include "daemon/bluetooth/VKBluetoothFacilities.h"

#include "platform/runtime/wiring.h"

VKBluetoothFacilities VKBluetoothFacilities::inForce() {
  VKBluetoothFacilities facilities;
  return facilities;
}

void VKBluetoothFacilities::requireAll() const {}
