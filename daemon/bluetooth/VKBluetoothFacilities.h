#pragma once

#include <memory>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"
#include "platform/runtime/facilities.h"

// The platform facilities daemon/bluetooth uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
#define VK_BLUETOOTH_FACILITIES(required, optional)                                     \
  /* The lock state and device-lock assertions (the unlock-assertion manager). */       \
  required(platform::keybag::KeyBag, keyBag)                                            \
  /* The device's identity (the pairing metadata the phone reads, the UDID tracker). */ \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)

struct VKBluetoothFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKBluetoothFacilities, VK_BLUETOOTH_FACILITIES)
};
